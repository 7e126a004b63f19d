#include "app/path_list_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "os/file.h"
#include "util/path_array.h"
#include "util/utf16_text.h"

namespace app {

bool LoadPathListFile(const std::string& file, PathListEncoding enc, util::PathArray* list) {
  os::ReadFile rf;
  if (!os::OpenForRead(AT_FDCWD, file.c_str(), false, 0, false, &rf)) return false;
  if (!S_ISREG(rf.mode)) {
    errno = S_ISDIR(rf.mode) ? EISDIR : EINVAL;
    return false;
  }
  std::string data;
  data.resize(rf.size);
  int64_t got = os::PreadFull(rf.fd.get(), data.data(), data.size(), 0);
  if (got < 0) return false;
  if (uint64_t(got) != rf.size) {
    errno = EIO;
    return false;
  }

  std::string text;
  std::string_view body(data);
  if (enc == PathListEncoding::kUtf16) {
    if (body.size() >= 2 && uint8_t(body[0]) == 0xff && uint8_t(body[1]) == 0xfe)
      body.remove_prefix(2);
    text = util::Utf16LeToUtf8(body);
  } else {
    if (body.size() > 3 && uint8_t(body[0]) == 0xef && uint8_t(body[1]) == 0xbb &&
        uint8_t(body[2]) == 0xbf)
      body.remove_prefix(3);
    // File names are bytes: text that is not UTF-8 is taken unchanged, so
    // the paths it names are the ones on disk.
    text.assign(body);
  }
  if (list->RegisterMultiPath(text, "\r\n") > 0) return true;
  errno = ENODATA;  // read, but no path in it
  return false;
}

}  // namespace app
