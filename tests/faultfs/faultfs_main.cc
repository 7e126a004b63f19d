// olx_faultfs: a FUSE file system for reliability tests. It passes every
// operation through to a backing directory and, for files chosen by name,
// corrupts or fails reads and writes.
//
//   olx_faultfs [--rules=FILE] BACKING MOUNTPOINT [FUSE options, e.g. -f -o ...]
//
// Every file is opened with direct_io, so each read(2) and write(2) reaches
// this program and nothing is served from the kernel's page cache; O_DIRECT
// opens are accepted and the flag is dropped towards the backing directory.
//
// The rules file is read again before every read and write request (and its
// rules kept, with their counters, for as long as its text stays the same),
// so rules can be changed while mounted; a missing or empty file means no
// faults. One rule per line, '#' starts a comment:
//
//   KIND OFFSET TIMES AFTER NAME
//
// NAME is a path relative to the mount root when it contains '/', else a
// file's base name. TIMES is how often the rule fires before it goes quiet
// (0: every time); the first AFTER requests it would fire on are let through
// untouched and not counted. A request "covers" OFFSET when the bytes it transfers
// include that offset. The kinds:
//
//   flip    a read covering OFFSET returns that byte XOR 0xFF (the backing
//           file keeps its data)
//   eio     a read covering OFFSET fails with EIO
//   short   a read starting before OFFSET and covering it returns only the
//           bytes before OFFSET; a read starting at OFFSET is served in full
//   eof     reads stop at OFFSET as if the file ended there
//   wflip   a write covering OFFSET stores that byte XOR 0xFF
//   weio    a write covering OFFSET fails with EIO, writing nothing
//   enospc  a write covering OFFSET fails with ENOSPC, writing nothing
//   pause   a read covering OFFSET waits, before it is served, for as long
//           as the rule stays in the rules file (a minute at most); while it
//           waits the file
//           RULES.paused exists (so a test can change the backing files at
//           that point and then let the read go on)
//   wpause  the same for a write covering OFFSET
//
// A NAME starting with '/' is a path from the mount root even without a
// further '/'.
//
// Threads: libfuse's worker threads call the operations below concurrently;
// the rules are guarded by a mutex, everything else is per-request or
// per-open-file state.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Descriptor of the backing directory; set once before the mount.
int g_root = -1;
std::string g_rules_path;

enum class Kind { kFlip, kEio, kShort, kEof, kWriteFlip, kWriteEio, kEnospc, kPause, kWritePause };

struct Rule {
  Kind kind;
  uint64_t offset;
  uint64_t times;  // 0: unlimited
  uint64_t after;  // matching requests let through before it fires
  uint64_t passed = 0;
  uint64_t fired = 0;
  std::string name;
};

std::mutex g_rules_mu;
std::string g_rules_text;   // guarded by g_rules_mu
std::vector<Rule> g_rules;  // guarded by g_rules_mu

bool ParseKind(const std::string& s, Kind* k) {
  static const struct {
    const char* name;
    Kind kind;
  } kKinds[] = {
      {"flip", Kind::kFlip},     {"eio", Kind::kEio},         {"short", Kind::kShort},
      {"eof", Kind::kEof},       {"wflip", Kind::kWriteFlip}, {"weio", Kind::kWriteEio},
      {"enospc", Kind::kEnospc}, {"pause", Kind::kPause},     {"wpause", Kind::kWritePause}};
  for (const auto& e : kKinds) {
    if (s == e.name) {
      *k = e.kind;
      return true;
    }
  }
  return false;
}

std::vector<Rule> ParseRules(const std::string& text) {
  std::vector<Rule> rules;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kind;
    Rule r{};
    if (!(ls >> kind >> r.offset >> r.times >> r.after) || !ParseKind(kind, &r.kind)) {
      fprintf(stderr, "olx_faultfs: bad rule: %s\n", line.c_str());
      continue;
    }
    ls >> std::ws;
    std::getline(ls, r.name);
    if (r.name.empty()) continue;
    rules.push_back(r);
  }
  return rules;
}

// Re-reads the rules file; keeps the current rules (and what they have fired)
// when its text is unchanged. Caller holds g_rules_mu.
void RefreshRulesLocked() {
  std::string text;
  if (!g_rules_path.empty()) {
    int fd = open(g_rules_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
      close(fd);
    }
  }
  if (text == g_rules_text) return;
  g_rules_text = text;
  g_rules = ParseRules(text);
}

bool NameMatches(const std::string& rule_name, const char* path) {
  if (path == nullptr) return false;  // unlinked while open
  std::string rel = path[0] == '/' ? path + 1 : path;
  if (rule_name[0] == '/') return rel == rule_name.substr(1);
  if (rule_name.find('/') != std::string::npos) return rel == rule_name;
  size_t slash = rel.rfind('/');
  return (slash == std::string::npos ? rel : rel.substr(slash + 1)) == rule_name;
}

// Fires the matching rules of the given kinds whose offsets satisfy `pred`:
// the first one, or every one when `all`. Returns copies of those fired.
template <typename Pred>
std::vector<Rule> Fire(const char* path, std::initializer_list<Kind> kinds, Pred pred,
                       bool all = false) {
  std::vector<Rule> out;
  std::lock_guard<std::mutex> lock(g_rules_mu);
  RefreshRulesLocked();
  for (Rule& r : g_rules) {
    bool kind_ok = false;
    for (Kind k : kinds) kind_ok |= r.kind == k;
    if (!kind_ok || (r.times != 0 && r.fired >= r.times)) continue;
    if (!NameMatches(r.name, path) || !pred(r)) continue;
    if (r.passed < r.after) {
      ++r.passed;
      continue;
    }
    ++r.fired;
    out.push_back(r);
    if (!all) break;
  }
  return out;
}

// Path relative to the backing directory ("." for the root).
const char* Rel(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

// A path naming `path` for the xattr calls, which have no *at form.
std::string ProcPath(const char* path) {
  return "/proc/self/fd/" + std::to_string(g_root) + "/" + Rel(path);
}

// Gives a new entry to the caller, as a kernel file system would.
void OwnByCaller(const char* rel) {
  fuse_context* c = fuse_get_context();
  if (c) (void)fchownat(g_root, rel, c->uid, c->gid, AT_SYMLINK_NOFOLLOW);
}

int Err(int rc) { return rc < 0 ? -errno : rc; }

void* FsInit(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->use_ino = 1;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

int FsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return Err(fstat(int(fi->fh), st));
  return Err(fstatat(g_root, Rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int FsReadlink(const char* path, char* buf, size_t size) {
  ssize_t n = readlinkat(g_root, Rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int FsMknod(const char* path, mode_t mode, dev_t rdev) {
  const char* rel = Rel(path);
  int rc;
  if (S_ISREG(mode)) {
    int fd = openat(g_root, rel, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
    rc = fd < 0 ? -1 : close(fd);
  } else {
    rc = mknodat(g_root, rel, mode, rdev);
  }
  if (rc != 0) return -errno;
  OwnByCaller(rel);
  return 0;
}

int FsMkdir(const char* path, mode_t mode) {
  if (mkdirat(g_root, Rel(path), mode) != 0) return -errno;
  OwnByCaller(Rel(path));
  return 0;
}

int FsUnlink(const char* path) { return Err(unlinkat(g_root, Rel(path), 0)); }
int FsRmdir(const char* path) { return Err(unlinkat(g_root, Rel(path), AT_REMOVEDIR)); }

int FsSymlink(const char* target, const char* path) {
  if (symlinkat(target, g_root, Rel(path)) != 0) return -errno;
  OwnByCaller(Rel(path));
  return 0;
}

int FsRename(const char* from, const char* to, unsigned int flags) {
  return Err(renameat2(g_root, Rel(from), g_root, Rel(to), flags));
}

int FsLink(const char* from, const char* to) {
  return Err(linkat(g_root, Rel(from), g_root, Rel(to), 0));
}

int FsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi) return Err(fchmod(int(fi->fh), mode));
  return Err(fchmodat(g_root, Rel(path), mode, 0));
}

int FsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi) return Err(fchown(int(fi->fh), uid, gid));
  return Err(fchownat(g_root, Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int FsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return Err(ftruncate(int(fi->fh), size));
  int fd = openat(g_root, Rel(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = Err(ftruncate(fd, size));
  close(fd);
  return rc;
}

int FsUtimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (fi) return Err(futimens(int(fi->fh), tv));
  return Err(utimensat(g_root, Rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

// O_DIRECT is the kernel's business; the backing file is opened without it
// because this program's buffers carry no alignment.
int BackingFlags(int flags) { return (flags & ~O_DIRECT) | O_CLOEXEC; }

int FsOpen(const char* path, fuse_file_info* fi) {
  int fd = openat(g_root, Rel(path), BackingFlags(fi->flags));
  if (fd < 0) return -errno;
  fi->fh = uint64_t(fd);
  fi->direct_io = 1;
  return 0;
}

int FsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = openat(g_root, Rel(path), BackingFlags(fi->flags) | O_CREAT, mode);
  if (fd < 0) return -errno;
  OwnByCaller(Rel(path));
  fi->fh = uint64_t(fd);
  fi->direct_io = 1;
  return 0;
}

// Holds a read that a pause rule caught until the rule is gone from the
// rules file.
void PauseWhileRuled(const Rule& r) {
  int waits = 0;
  const std::string marker = g_rules_path + ".paused";
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, r.name.data(), r.name.size());
    close(fd);
  }
  // At most a minute: a test that never lets go does not hold the process
  // that reads for ever.
  for (bool held = true; held;) {
    static constexpr int kMaxWaits = 30000;
    if (++waits > kMaxWaits) break;
    usleep(2000);
    std::lock_guard<std::mutex> lock(g_rules_mu);
    RefreshRulesLocked();
    held = false;
    for (const Rule& x : g_rules)
      held |= x.kind == r.kind && x.name == r.name && x.offset == r.offset;
  }
  unlink(marker.c_str());
}

int FsRead(const char* path, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const uint64_t start = uint64_t(off);
  for (const Rule& r : Fire(path, {Kind::kPause}, [&](const Rule& x) {
         return x.offset >= start && x.offset < start + size;
       }))
    PauseWhileRuled(r);
  // An early end trims the request before it is served.
  for (const Rule& r :
       Fire(path, {Kind::kEof}, [&](const Rule& x) { return x.offset < start + size; })) {
    if (r.offset <= start) return 0;
    size = size_t(r.offset - start);
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(int(fi->fh), buf + got, size - got, off_t(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    got += size_t(n);
  }
  auto covers = [&](const Rule& x) { return x.offset >= start && x.offset < start + got; };
  if (!Fire(path, {Kind::kEio}, covers).empty()) return -EIO;
  for (const Rule& r : Fire(path, {Kind::kShort}, [&](const Rule& x) {
         return x.offset > start && x.offset < start + got;
       })) {
    got = size_t(r.offset - start);
  }
  for (const Rule& r : Fire(path, {Kind::kFlip}, covers, /*all=*/true)) {
    if (r.offset < start + got) buf[r.offset - start] ^= char(0xFF);
  }
  return int(got);
}

int FsWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const uint64_t start = uint64_t(off);
  auto covers = [&](const Rule& x) { return x.offset >= start && x.offset < start + size; };
  for (const Rule& r : Fire(path, {Kind::kWritePause}, covers)) PauseWhileRuled(r);
  for (const Rule& r : Fire(path, {Kind::kWriteEio, Kind::kEnospc}, covers))
    return r.kind == Kind::kEnospc ? -ENOSPC : -EIO;
  std::string flipped;
  for (const Rule& r : Fire(path, {Kind::kWriteFlip}, covers, /*all=*/true)) {
    if (flipped.empty()) flipped.assign(buf, size);
    flipped[r.offset - start] ^= char(0xFF);
  }
  if (!flipped.empty()) buf = flipped.data();
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(int(fi->fh), buf + done, size - done, off_t(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? int(done) : -errno;
    done += size_t(n);
  }
  return int(done);
}

int FsStatfs(const char* path, struct statvfs* st) { return Err(fstatvfs(g_root, st)); }

int FsRelease(const char* path, fuse_file_info* fi) {
  close(int(fi->fh));
  return 0;
}

int FsFsync(const char* path, int datasync, fuse_file_info* fi) {
  return Err(datasync ? fdatasync(int(fi->fh)) : fsync(int(fi->fh)));
}

int FsSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return Err(lsetxattr(ProcPath(path).c_str(), name, value, size, flags));
}

int FsGetxattr(const char* path, const char* name, char* value, size_t size) {
  ssize_t n = lgetxattr(ProcPath(path).c_str(), name, value, size);
  return n < 0 ? -errno : int(n);
}

int FsListxattr(const char* path, char* list, size_t size) {
  ssize_t n = llistxattr(ProcPath(path).c_str(), list, size);
  return n < 0 ? -errno : int(n);
}

int FsRemovexattr(const char* path, const char* name) {
  return Err(lremovexattr(ProcPath(path).c_str(), name));
}

// An open directory: the stream and where the next entry comes from.
struct DirHandle {
  DIR* dp = nullptr;
  dirent* entry = nullptr;
  off_t offset = 0;
};

int FsOpendir(const char* path, fuse_file_info* fi) {
  int fd = openat(g_root, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dp = fdopendir(fd);
  if (!dp) {
    int e = errno;
    close(fd);
    return -e;
  }
  fi->fh = reinterpret_cast<uint64_t>(new DirHandle{dp});
  return 0;
}

DirHandle* Dir(fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

int FsReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
              fuse_readdir_flags flags) {
  DirHandle* d = Dir(fi);
  if (offset != d->offset) {
    seekdir(d->dp, offset);
    d->entry = nullptr;
    d->offset = offset;
  }
  for (;;) {
    if (!d->entry) {
      errno = 0;
      d->entry = readdir(d->dp);
      if (!d->entry) return errno ? -errno : 0;
    }
    struct stat st = {};
    st.st_ino = d->entry->d_ino;
    st.st_mode = mode_t(d->entry->d_type) << 12;
    off_t next = telldir(d->dp);
    if (filler(buf, d->entry->d_name, &st, next, fuse_fill_dir_flags(0))) break;
    d->entry = nullptr;
    d->offset = next;
  }
  return 0;
}

int FsReleasedir(const char* path, fuse_file_info* fi) {
  DirHandle* d = Dir(fi);
  closedir(d->dp);
  delete d;
  return 0;
}

int FsFsyncdir(const char* path, int datasync, fuse_file_info* fi) {
  int fd = dirfd(Dir(fi)->dp);
  return Err(datasync ? fdatasync(fd) : fsync(fd));
}

int FsFallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi) {
  if (fi) return Err(fallocate(int(fi->fh), mode, off, len));
  int fd = openat(g_root, Rel(path), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = Err(fallocate(fd, mode, off, len));
  close(fd);
  return rc;
}

off_t FsLseek(const char* path, off_t off, int whence, fuse_file_info* fi) {
  off_t r = lseek(int(fi->fh), off, whence);
  return r < 0 ? -errno : r;
}

fuse_operations MakeOps() {
  fuse_operations ops = {};
  ops.init = FsInit;
  ops.getattr = FsGetattr;
  ops.readlink = FsReadlink;
  ops.mknod = FsMknod;
  ops.mkdir = FsMkdir;
  ops.unlink = FsUnlink;
  ops.rmdir = FsRmdir;
  ops.symlink = FsSymlink;
  ops.rename = FsRename;
  ops.link = FsLink;
  ops.chmod = FsChmod;
  ops.chown = FsChown;
  ops.truncate = FsTruncate;
  ops.utimens = FsUtimens;
  ops.open = FsOpen;
  ops.create = FsCreate;
  ops.read = FsRead;
  ops.write = FsWrite;
  ops.statfs = FsStatfs;
  ops.release = FsRelease;
  ops.fsync = FsFsync;
  ops.setxattr = FsSetxattr;
  ops.getxattr = FsGetxattr;
  ops.listxattr = FsListxattr;
  ops.removexattr = FsRemovexattr;
  ops.opendir = FsOpendir;
  ops.readdir = FsReaddir;
  ops.releasedir = FsReleasedir;
  ops.fsyncdir = FsFsyncdir;
  ops.fallocate = FsFallocate;
  ops.lseek = FsLseek;
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  // Our own arguments come first; the rest (mount point, options) is libfuse's.
  std::vector<char*> fuse_args{argv[0]};
  const char* backing = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    if (strncmp(argv[i], "--rules=", 8) == 0) {
      g_rules_path = argv[i] + 8;
    } else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      fuse_args.push_back(argv[i]);
      fuse_args.push_back(argv[++i]);
    } else if (!backing && argv[i][0] != '-') {
      backing = argv[i];
    } else {
      fuse_args.push_back(argv[i]);
    }
  }
  if (!backing) {
    fprintf(stderr, "usage: %s [--rules=FILE] BACKING MOUNTPOINT [FUSE options]\n", argv[0]);
    return 2;
  }
  g_root = open(backing, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_root < 0) {
    fprintf(stderr, "olx_faultfs: %s: %s\n", backing, strerror(errno));
    return 1;
  }
  umask(0);  // modes arrive with the caller's umask already applied
  fuse_operations ops = MakeOps();
  fuse_args.push_back(nullptr);
  return fuse_main(int(fuse_args.size()) - 1, fuse_args.data(), &ops, nullptr);
}
