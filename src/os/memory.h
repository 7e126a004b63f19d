// Address-space reservation and commitment for large buffers.
#pragma once

#include <cstddef>

namespace os {

constexpr size_t kPageSize = 4096;

// Large pages (transparent huge pages on x86-64).
constexpr size_t kHugePageSize = 2 * 1024 * 1024;

// Reserves `size` bytes of address space with no access. Returns nullptr
// (errno kept) on failure. The range is page aligned.
void* ReserveMemory(size_t size);
// A head for I/O buffers that small runs fill from the start (the engine's
// ring): kept on ordinary pages. A few MiB of data in flight (a sparse
// file's extents, a handful of small files) fit in it.
constexpr size_t kIoSmallHead = 4 * kHugePageSize;

// As ReserveMemory, but the range starts on a kHugePageSize boundary and the
// system is asked to back it with huge pages once committed, except for its
// first `small_head` bytes. Buffers that receive direct I/O gain from this: a
// 1 MiB transfer into one huge page is one segment for the device instead of
// 256. A run that moves little data stays within the head and never pays for
// clearing a huge page.
void* ReserveIoMemory(size_t size, size_t small_head = 0);
// Makes [addr, addr+size) of a reserved range readable and writable.
bool CommitMemory(void* addr, size_t size);
// Returns a reserved range to the system.
void ReleaseMemory(void* addr, size_t size);

}  // namespace os
