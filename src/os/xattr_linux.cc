#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "os/xattr.h"

namespace os {
namespace {

int SetFlags(XattrSet how) {
  switch (how) {
    case XattrSet::kCreateOnly:
      return XATTR_CREATE;
    case XattrSet::kReplaceOnly:
      return XATTR_REPLACE;
    case XattrSet::kAny:
      break;
  }
  return 0;
}

// A path that reaches `name` in `dirfd` for the path-based calls: the name
// itself when it is absolute or relative to the working directory, else the
// name below the descriptor's /proc/self/fd entry (that link is resolved, the
// final component is then treated as the call says).
std::string PathFor(int dirfd, const char* name) {
  if (dirfd == AT_FDCWD || name[0] == '/') return name;
  char prefix[40];
  std::snprintf(prefix, sizeof(prefix), "/proc/self/fd/%d/", dirfd);
  return std::string(prefix) + name;
}

// A buffer of kXattrMaxValue bytes for each thread: the largest value, and
// the longest name list, the kernel hands out, so either is read without a
// size query before it.
char* Scratch() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(kXattrMaxValue);
  return buf.get();
}

// The kernel takes a buffer of the size a call asks for (and clears it, for
// a value) before it looks at the attribute, so a call asks for this much
// first, which nearly every value and name list fits, and for the whole
// kXattrMaxValue only when that was too small.
constexpr size_t kFirstAsk = 4096;

// `fetch(buf, size)` into the scratch buffer, at most `limit` bytes.
template <typename Fetch>
ssize_t FetchSmallFirst(Fetch fetch, char* buf, size_t limit) {
  if (limit <= kFirstAsk) return fetch(buf, limit);
  ssize_t n = fetch(buf, kFirstAsk);
  if (n < 0 && errno == ERANGE) n = fetch(buf, limit);
  return n;
}

// The value `fetch(buf, size)` reports into `out`, when at most `max` bytes.
template <typename Fetch>
bool GetBounded(Fetch fetch, size_t max, std::string* out) {
  if (max == 0) {
    ssize_t n = fetch(nullptr, 0);
    out->clear();
    if (n < 0) return false;
    if (n > 0) {  // the value does not fit
      errno = ERANGE;
      return false;
    }
    return true;
  }
  char* buf = Scratch();
  ssize_t n = FetchSmallFirst(fetch, buf, max < kXattrMaxValue ? max : kXattrMaxValue);
  if (n < 0) {
    out->clear();
    return false;
  }
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

// Splits the NUL-separated name list that `fetch(buf, size)` fills.
template <typename Fetch>
bool ListNames(Fetch fetch, std::vector<std::string>* names) {
  names->clear();
  char* buf = Scratch();
  ssize_t n = FetchSmallFirst(fetch, buf, kXattrMaxValue);
  if (n < 0) return false;
  size_t start = 0;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    if (buf[i] != '\0') continue;
    if (i > start) names->emplace_back(buf + start, i - start);
    start = i + 1;
  }
  return true;
}

}  // namespace

bool XattrUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

bool GetXattrFd(int fd, const char* attr, size_t max, std::string* out) {
  return GetBounded([&](char* buf, size_t size) { return ::fgetxattr(fd, attr, buf, size); }, max,
                    out);
}

bool SetXattrFd(int fd, const char* attr, std::string_view value, XattrSet how) {
  return ::fsetxattr(fd, attr, value.data(), value.size(), SetFlags(how)) == 0;
}

bool RemoveXattrFd(int fd, const char* attr) { return ::fremovexattr(fd, attr) == 0; }

bool ListXattrFd(int fd, std::vector<std::string>* names) {
  return ListNames([&](char* buf, size_t size) { return ::flistxattr(fd, buf, size); }, names);
}

bool XattrListSizeFd(int fd, size_t* size) {
  ssize_t n = ::flistxattr(fd, nullptr, 0);
  if (n < 0) return false;
  *size = static_cast<size_t>(n);
  return true;
}

bool GetXattrAt(int dirfd, const char* name, bool follow, const char* attr, size_t max,
                std::string* out) {
  if (name[0] == '\0') return GetXattrFd(dirfd, attr, max, out);
  std::string path = PathFor(dirfd, name);
  return GetBounded(
      [&](char* buf, size_t size) {
        return follow ? ::getxattr(path.c_str(), attr, buf, size)
                      : ::lgetxattr(path.c_str(), attr, buf, size);
      },
      max, out);
}

bool SetXattrAt(int dirfd, const char* name, bool follow, const char* attr, std::string_view value,
                XattrSet how) {
  if (name[0] == '\0') return SetXattrFd(dirfd, attr, value, how);
  std::string path = PathFor(dirfd, name);
  int rc = follow ? ::setxattr(path.c_str(), attr, value.data(), value.size(), SetFlags(how))
                  : ::lsetxattr(path.c_str(), attr, value.data(), value.size(), SetFlags(how));
  return rc == 0;
}

bool RemoveXattrAt(int dirfd, const char* name, bool follow, const char* attr) {
  if (name[0] == '\0') return RemoveXattrFd(dirfd, attr);
  std::string path = PathFor(dirfd, name);
  int rc = follow ? ::removexattr(path.c_str(), attr) : ::lremovexattr(path.c_str(), attr);
  return rc == 0;
}

bool ListXattrAt(int dirfd, const char* name, bool follow, std::vector<std::string>* names) {
  if (name[0] == '\0') return ListXattrFd(dirfd, names);
  std::string path = PathFor(dirfd, name);
  return ListNames(
      [&](char* buf, size_t size) {
        return follow ? ::listxattr(path.c_str(), buf, size)
                      : ::llistxattr(path.c_str(), buf, size);
      },
      names);
}

}  // namespace os
