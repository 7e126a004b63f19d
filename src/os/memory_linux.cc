#include <sys/mman.h>

#include "os/memory.h"

namespace os {

void* ReserveMemory(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool CommitMemory(void* addr, size_t size) {
  return ::mprotect(addr, size, PROT_READ | PROT_WRITE) == 0;
}

void ReleaseMemory(void* addr, size_t size) {
  if (addr) ::munmap(addr, size);
}

}  // namespace os
