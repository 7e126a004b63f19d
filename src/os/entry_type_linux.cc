#include <sys/stat.h>

#include "os/entry_type.h"

namespace os {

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

}  // namespace os
