// What the standard streams are connected to, and raw writes to them.
#pragma once

#include <cstddef>

namespace os {

enum class OutputKind { kTerminal, kFile, kPipe, kOther, kClosed };

// Classifies descriptor `fd` (a terminal, a regular file, a pipe or socket).
OutputKind ClassifyOutput(int fd);
// Writes all of [data, data+len) to `fd`, retrying short writes and EINTR.
bool WriteAll(int fd, const void* data, size_t len);
bool IsTerminal(int fd);
// Columns of the terminal on `fd`; 0 when it is none or does not say.
int TerminalColumns(int fd);

}  // namespace os
