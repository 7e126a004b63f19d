#include "util/zero_block.h"

namespace util {

namespace {

// Not const: a zero-initialised object goes to .bss and costs the binary
// nothing, where a const one would be stored in it.
alignas(4096) uint8_t g_zeros[kZeroBlockSize];

}  // namespace

const uint8_t* ZeroBlock() { return g_zeros; }

}  // namespace util
