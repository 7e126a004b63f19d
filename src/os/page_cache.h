// The page cache's copy of a file, for readers that must see what is on the
// device rather than what was last written through memory.
#pragma once

#include <cstdint>

namespace os {

// Writes the dirty pages of the open file `fd` out, waits for them, and asks
// the system to drop every cached page of it, so that the next reads come
// from the device. Works on a descriptor opened read-only. On file systems
// whose data lives only in memory (tmpfs) nothing can be dropped and the call
// still succeeds. False with errno set when the write-out fails. Any thread.
bool DropCachedPages(int fd);

// Whether at least 7/8 of the first `size` bytes of the open file `fd` are in
// the page cache, asked without reading or blocking. False as well when the
// kernel cannot tell (before Linux 6.5), so callers fall back to the device.
// Any thread.
bool MostlyCached(int fd, uint64_t size);

}  // namespace os
