// The kind of a file-system entry, as directory listings and stat calls
// report it. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace os {

enum class EntryType : uint8_t { kUnknown, kFile, kDir, kSymlink, kFifo, kSocket, kChar, kBlock };

// The kind that the type bits of an st_mode / stx_mode give.
EntryType EntryTypeFromMode(uint32_t mode);

// The kind in words for messages, with its article: "a directory", ...
const char* EntryTypeText(EntryType type);

}  // namespace os
