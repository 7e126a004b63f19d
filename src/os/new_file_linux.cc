/*
 * Thin wrappers over open and mkdir that leave the question of whether the name is taken to the
 * kernel instead of testing for it first.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "os/new_file.h"

namespace os {

UniqueFd CreateNewForAppend(const std::string& path) {
  int fd;
  do {
    fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool EnsureDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  // stat follows links, so a symlink to a directory is accepted.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace os
