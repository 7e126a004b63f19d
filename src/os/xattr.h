// Extended attributes of files, on an open descriptor or on a name inside a
// directory descriptor. Every function returns false (or -1) with errno kept
// on failure:
//   ENODATA      the attribute is not set,
//   ERANGE       the value is longer than the bound the caller gave,
//   ENOTSUP      the file system does not take attributes of that namespace
//                (EOPNOTSUPP is the same value on Linux; see XattrUnsupported),
//   EPERM/EACCES no right to read or change it (user.* on a symlink is EPERM).
// Any thread; descriptors belong to the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Largest value the kernel stores for one attribute.
constexpr size_t kXattrMaxValue = 65536;

// Whether `err` says that the file system does not support the attribute
// namespace at all (as opposed to this one attribute being absent).
bool XattrUnsupported(int err);

// How SetXattr treats an existing or missing attribute.
enum class XattrSet { kAny, kCreateOnly, kReplaceOnly };

// Reads the value of `attr` into `out` when it is at most `max` bytes long.
bool GetXattrFd(int fd, const char* attr, size_t max, std::string* out);
bool SetXattrFd(int fd, const char* attr, std::string_view value, XattrSet how = XattrSet::kAny);
bool RemoveXattrFd(int fd, const char* attr);
// Names of every attribute the caller may see, in the kernel's order.
bool ListXattrFd(int fd, std::vector<std::string>* names);
// Length of that name list, without the names. Reading it brings the file's
// attributes into memory, so another thread can fetch them ahead of use.
bool XattrListSizeFd(int fd, size_t* size);

// The same on `name` in `dirfd` (AT_FDCWD for a path). A final symbolic link
// is followed only when `follow` is set; otherwise the link itself is meant.
// No descriptor of the entry is opened, so FIFOs and devices are safe.
bool GetXattrAt(int dirfd, const char* name, bool follow, const char* attr, size_t max,
                std::string* out);
bool SetXattrAt(int dirfd, const char* name, bool follow, const char* attr, std::string_view value,
                XattrSet how = XattrSet::kAny);
bool RemoveXattrAt(int dirfd, const char* name, bool follow, const char* attr);
bool ListXattrAt(int dirfd, const char* name, bool follow, std::vector<std::string>* names);

}  // namespace os
