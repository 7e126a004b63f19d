/*
 * Reads small files into memory under a size limit, and replaces them by way of a temporary file
 * and rename. Both functions report failure by returning false with errno set, so the cleanup in
 * ReplaceFile must preserve it.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "os/fd.h"
#include "os/whole_file.h"

namespace os {

namespace {

// write() may take only part of the data, so the rest is tried again from where it stopped. Empty
// data succeeds without a call.
bool WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, size_t max_size, std::string* out) {
  out->clear();
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal before its type is
  // checked.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    errno = EFBIG;
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    // With 100 bytes and a limit of 1000, the full buffer grows to 1000, the next read returns 0,
    // and the final resize trims it to 100.
    if (got == out->size()) {
      // The file may have grown since fstat; read on up to the limit.
      if (out->size() >= max_size) {
        char extra;
        ssize_t n = read(fd.get(), &extra, 1);
        if (n > 0) {
          errno = EFBIG;
          return false;
        }
        break;
      }
      out->resize(std::min(max_size, out->size() + 65536));
    }
    ssize_t n = read(fd.get(), out->data() + got, out->size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return true;
}

bool ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode) {
  std::string target = path;
  struct stat st;
  bool exists = false;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
      if (real) {
        target = real.get();
        exists = stat(target.c_str(), &st) == 0;
      }
    } else {
      exists = true;
    }
  }
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  mode_t mode = exists ? (st.st_mode & 07777) : new_mode;
  std::string tmp = target + ".tmpXXXXXX";
  int raw = mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return false;
  UniqueFd fd(raw);
  // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask. Flushing
  // before the rename keeps a crash from leaving the new name on incomplete data.
  bool ok = fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), data.data(), data.size()) &&
            fdatasync(fd.get()) == 0;
  if (ok) {
    int rc = close(fd.release());
    ok = rc == 0;
  }
  if (ok && rename(tmp.c_str(), target.c_str()) == 0) return true;
  // unlink may overwrite errno.
  int saved = errno;
  unlink(tmp.c_str());
  errno = saved;
  return false;
}

}  // namespace os
