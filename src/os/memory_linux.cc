#include <sys/mman.h>

#include <cstdint>

#include "os/memory.h"

namespace os {

void* ReserveMemory(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* ReserveIoMemory(size_t size, size_t small_head) {
  // Over-reserve by one huge page and trim both ends to the boundary.
  const size_t span = size + kHugePageSize;
  void* p = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(p);
  const uintptr_t start = (base + kHugePageSize - 1) & ~uintptr_t(kHugePageSize - 1);
  if (start > base) ::munmap(p, start - base);
  const uintptr_t end = start + size;
  if (base + span > end) ::munmap(reinterpret_cast<void*>(end), base + span - end);
  // Only advice: without huge pages the range works as well. The head keeps
  // ordinary pages: a small run touches only its first few pages, while the
  // first touch of a huge page clears 2 MiB, which costs milliseconds when
  // the host has to supply the memory afresh (a virtual machine that handed
  // its free memory back).
  char* head = reinterpret_cast<char*>(start);
  const size_t head_size = size < small_head ? size : small_head;
  if (head_size) ::madvise(head, head_size, MADV_NOHUGEPAGE);
  if (size > head_size) ::madvise(head + head_size, size - head_size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

bool CommitMemory(void* addr, size_t size) {
  return ::mprotect(addr, size, PROT_READ | PROT_WRITE) == 0;
}

void ReleaseMemory(void* addr, size_t size) {
  if (addr) ::munmap(addr, size);
}

}  // namespace os
