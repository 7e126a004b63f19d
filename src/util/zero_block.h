// One run of zero bytes that lives as long as the program: the zeros of a
// file's holes are hashed and, where a destination cannot keep holes,
// written from it, without anything being allocated per file. The block is
// page aligned (good for O_DIRECT writes) and never written, so its pages
// are the kernel's shared zero page until read. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace util {

constexpr size_t kZeroBlockSize = 1 << 20;

// kZeroBlockSize zero bytes, aligned to 4096.
const uint8_t* ZeroBlock();

}  // namespace util
