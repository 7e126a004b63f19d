// Address-space reservation and commitment for large buffers.
#pragma once

#include <cstddef>

namespace os {

constexpr size_t kPageSize = 4096;

// Reserves `size` bytes of address space with no access. Returns nullptr
// (errno kept) on failure. The range is page aligned.
void* ReserveMemory(size_t size);
// Makes [addr, addr+size) of a reserved range readable and writable.
bool CommitMemory(void* addr, size_t size);
// Returns a reserved range to the system.
void ReleaseMemory(void* addr, size_t size);

}  // namespace os
