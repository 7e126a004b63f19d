// Clang thread-safety annotations; they expand to nothing on other compilers.
#pragma once

#if defined(__clang__)
#define OLX_TSA(x) __attribute__((x))
#else
#define OLX_TSA(x)
#endif

#define CAPABILITY(x) OLX_TSA(capability(x))
#define SCOPED_CAPABILITY OLX_TSA(scoped_lockable)
#define GUARDED_BY(x) OLX_TSA(guarded_by(x))
// Guards the data the pointer leads to; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) OLX_TSA(pt_guarded_by(x))
#define REQUIRES(...) OLX_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OLX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OLX_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) OLX_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OLX_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS OLX_TSA(no_thread_safety_analysis)
