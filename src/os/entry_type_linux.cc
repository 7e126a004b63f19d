/*
 * Maps mode bits to a kind and a kind to a phrase, each with a fallback for values it does not
 * know.
 */
#include <sys/stat.h>

#include "os/entry_type.h"

namespace os {

// Each macro compares the whole type field, so the order of tests is free and permissions do not
// matter: 0100644 and 0100600 both give kFile.
EntryType EntryTypeFromMode(uint32_t m) {
  if (S_ISREG(m)) return EntryType::kFile;
  if (S_ISDIR(m)) return EntryType::kDir;
  if (S_ISLNK(m)) return EntryType::kSymlink;
  if (S_ISFIFO(m)) return EntryType::kFifo;
  if (S_ISSOCK(m)) return EntryType::kSocket;
  if (S_ISCHR(m)) return EntryType::kChar;
  if (S_ISBLK(m)) return EntryType::kBlock;
  return EntryType::kUnknown;
}

const char* EntryTypeText(EntryType type) {
  switch (type) {
    case EntryType::kFile:
      return "a file";
    case EntryType::kDir:
      return "a directory";
    case EntryType::kSymlink:
      return "a symbolic link";
    case EntryType::kFifo:
      return "a FIFO";
    case EntryType::kSocket:
      return "a socket";
    case EntryType::kChar:
      return "a character device";
    case EntryType::kBlock:
      return "a block device";
    case EntryType::kUnknown:
      break;
  }
  return "an entry of unknown kind";
}

}  // namespace os
