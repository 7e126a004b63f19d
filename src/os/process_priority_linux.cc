/*
 * Lists the process's threads through /proc/self/task and sets one nice value on them, going on
 * after a refusal and reporting the last one.
 */
#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

#include "os/dir.h"
#include "os/process_priority.h"

namespace os {

bool SetProcessPriorityClass(PriorityClass cls) {
  const int nice = cls == PriorityClass::kIdle ? 19 : cls == PriorityClass::kHigh ? -5 : 0;
  // On Linux the nice value belongs to each thread: walk them all.
  DirReader dir;
  if (!dir.Open(AT_FDCWD, "/proc/self/task", false)) return setpriority(PRIO_PROCESS, 0, nice) == 0;
  bool ok = true;
  int err = 0;
  DirEntry e;
  while (dir.Next(&e)) {
    char* end = nullptr;
    long tid = strtol(e.name, &end, 10);
    if (!end || *end != '\0' || tid <= 0) continue;
    // ESRCH means that the thread ended after it was listed, which is no failure.
    if (setpriority(PRIO_PROCESS, id_t(tid), nice) != 0 && errno != ESRCH) {
      ok = false;
      err = errno;
    }
  }
  if (!ok) errno = err;
  return ok;
}

}  // namespace os
