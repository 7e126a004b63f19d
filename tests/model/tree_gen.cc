/*
 * Draws a source tree as a list of nodes, makes it on disk, puts a destination beside it in a
 * chosen state and edits the source afterwards. GenerateSource touches no files: Builder appends
 * directories, files, links and perhaps a FIFO to a TreeSpec. Materialize replays that list in
 * order, then goes over it backwards for directory modes and for times. MakeDestination and
 * EditSource change real directories, so the source must be made before either runs. Choices come
 * from the caller's Rng, so an added or moved draw changes what the same seed gives from there on.
 */
#include "model/tree_gen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "testutil/scratch_fs.h"
#include "testutil/testutil.h"

namespace model {
namespace {

// Times in this code are nanoseconds in an int64_t. Dividing by this gives the seconds, and the
// remainder the tv_nsec part.
constexpr int64_t kSec = 1000000000;
// 2018-01-01 00:00:00 UTC.
constexpr int64_t kBaseTime = 1514764800 * kSec;

// Names users' trees hold: blanks, a newline, bytes that are not UTF-8,
// letter case twins, shell and pattern characters.
const std::vector<std::string> kNames = {
    "a",
    "b.txt",
    "c.log",
    "x.tmp",
    "with blank.txt",
    " lead",
    "trail ",
    "new\nline",
    "\xff\xfe raw",
    "caf\xc3\xa9.txt",
    "UPPER.TXT",
    "upper.txt",
    "-dash",
    "#hash",
    "cache",
    "keep",
    "data.bin",
    "'quote'",
    "a;b",
    "[br]",
    "star*",
    "q?",
    "%s%n",
    "dir.tmp",
    "tab\tname",
    "k.TMP",
    "deep.txt",
    "\xc3\x28",
    "z",
    "long_name_" + std::string(120, 'n'),
};

// Sizes one below, at and one above 4096, 65536 and 1048576 catch off-by-one errors at block
// edges. The five entries above 1000000 are charged to the budget in PickSize.
const std::vector<uint64_t> kSizes = {
    0,     1,     2,     100,    511,     4095,    4096,    4097,         12345,
    65535, 65536, 65537, 300000, 1048575, 1048576, 1048577, 2097152 + 17, 3145728 + 4099,
};

// The latest result is about 1.7e18 ns, well below the int64_t limit of 9.2e18.
int64_t RandomTime(Rng& rng) {
  // Never a whole second: file systems without fine times round to those,
  // and then a grace of two seconds applies.
  return kBaseTime + int64_t(rng.Range(0, 6ull * 365 * 86400)) * kSec +
         int64_t(rng.Range(1, kSec - 1));
}

// `big_left` is a budget for large files shared by the whole tree, which keeps a run small. From
// 2200000, a size of 1048576 leaves 1151424 and one of 1048577 then leaves 102847, so the next
// large draw is swapped for a small size.
uint64_t PickSize(Rng& rng, uint64_t* big_left) {
  uint64_t s;
  if (rng.Chance(55))
    s = rng.Range(0, 3) == 0 ? rng.Range(0, 64) : rng.Range(1, 20000);
  else
    s = rng.Pick(kSizes);
  if (s >= 1000000) {
    // The small size is not charged, so what is left of the budget stays for a later draw that
    // fits.
    if (*big_left < s) return rng.Range(1, 5000);
    *big_left -= s;
  }
  return s;
}

// The tree under construction. `dirs` holds the directories that can take entries, with "" for the
// root, and `used` the full paths already given out. GenerateSource fills the fields by position
// in braces, so their order matters.
struct Builder {
  Rng& rng;
  const Abilities& can;
  TreeSpec spec;
  std::vector<std::string> dirs{""};
  std::set<std::string> used;

  // The root's "" adds no slash, so a top-level entry is "a" and not "/a", the same form as the
  // keys of a Tree.
  std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }
  // A fresh name in `dir`.
  std::string Name(const std::string& dir, const std::string& stem = "") {
    // With a stem no draw is made and the counter alone finds a free name: "ln0_0", then "ln0_1".
    // Without one, only the first four tries may use kNames. Later tries take "f" and a number, so
    // a directory that has used up the listed names still gets one.
    for (int i = 0;; i++) {
      std::string n = !stem.empty()               ? stem + std::to_string(i)
                      : (i < 4 && rng.Chance(70)) ? rng.Pick(kNames)
                                                  : "f" + std::to_string(rng.Range(0, 999));
      // Whole paths are compared, so the same name may occur in several directories. Case twins
      // count as different names.
      if (!used.count(Join(dir, n))) {
        used.insert(Join(dir, n));
        return Join(dir, n);
      }
    }
  }
  // Adds optional attributes, owner and ACLs. The node's type must be set before the call, since
  // it decides about the default ACL. Links and FIFOs are not passed here: Linux refuses user.*
  // attributes on them.
  void Decorate(Node* n) {
    if (rng.Chance(25)) {
      n->xattrs.push_back(
          {"user.k" + std::to_string(rng.Range(0, 3)), NodeBytes(rng.Next(), rng.Range(0, 40))});
      if (rng.Chance(30)) n->xattrs.push_back({"user.note", "v"});
    }
    // Giving a file to another user needs root. Otherwise uid stays -1 and Materialize leaves the
    // owner alone.
    if (can.root && rng.Chance(12)) {
      n->uid = rng.Chance(50) ? 1234 : 0;
      n->gid = 1234;
    }
    if (can.root && rng.Chance(15)) {
      using testutil::AclEntry;
      // Each entry is a tag, permission bits and, for a named user or group, an id. The kernel
      // wants a mask entry (0x10) as soon as a named one is present.
      n->acl_access = testutil::AclValue({AclEntry{0x01, 6}, AclEntry{0x02, 5, 1234},
                                          AclEntry{0x04, 4}, AclEntry{0x10, 5}, AclEntry{0x20, 4}});
      // Only directories can carry a default ACL; the kernel refuses it on a file.
      if (n->type == Type::kDir && rng.Chance(50))
        n->acl_default =
            testutil::AclValue({AclEntry{0x01, 7}, AclEntry{0x04, 5}, AclEntry{0x08, 5, 1234},
                                AclEntry{0x10, 5}, AclEntry{0x20, 5}});
    }
  }
  void Dir(const std::string& parent) {
    Node n;
    n.type = Type::kDir;
    n.path = Name(parent);
    // 0755 fills three of the eight slots to make it the common case. 0555 forbids new entries,
    // which works because Materialize sets directory modes after the contents exist.
    n.mode = rng.Pick(std::vector<uint32_t>{0755, 0755, 0755, 01777, 02775, 0700, 0555, 0750});
    n.mtime_ns = RandomTime(rng);
    Decorate(&n);
    // From here on later entries can land in this directory. Its node is appended in the same
    // call, so parents always precede their children in the list.
    dirs.push_back(n.path);
    spec.nodes.push_back(n);
  }
  void File(uint64_t* big_left) {
    Node n;
    n.type = Type::kFile;
    n.path = Name(rng.Pick(dirs));
    n.size = PickSize(rng, big_left);
    n.seed = rng.Next();
    // A sparse file needs 4194304 bytes of budget left, so it can only occur with the larger
    // budget of GenerateSource. It is charged just 1 MiB because most of it is holes.
    if (rng.Chance(5) && *big_left >= 4 << 20) {
      // More than 4 MiB keeps the three data pieces that WriteNode writes apart and inside the
      // file.
      n.size = (4 << 20) + rng.Range(1, 4096);
      n.sparse = true;
      *big_left -= 1 << 20;
    }
    n.mode =
        rng.Chance(70)
            ? 0644
            : rng.Pick(std::vector<uint32_t>{0600, 0755, 0444, 04755, 02755, 06711, 01644, 0640});
    n.mtime_ns = RandomTime(rng);
    Decorate(&n);
    // Counts the apparent size, holes included. Group adds its further names without coming
    // through here, so linked data counts once.
    spec.total_bytes += n.size;
    spec.nodes.push_back(n);
  }
  // Makes one file and `count - 1` further names for it. A count of 3 with id 1 gives the file
  // under its own name and two names starting with "ln1_".
  void Group(int count, int id, uint64_t* big_left) {
    File(big_left);
    // A copy and not a reference: the push_back calls below may move the vector's elements.
    Node first = spec.nodes.back();
    spec.nodes.back().group = id;
    for (int i = 1; i < count; i++) {
      Node n = first;
      n.path = Name(rng.Pick(dirs), "ln" + std::to_string(id) + "_");
      n.group = id;
      spec.nodes.push_back(n);
    }
    spec.largest_group = std::max(spec.largest_group, count);
  }
  // A link to a file or directory of the tree (relative), a dangling one, or
  // one out of the tree (absolute).
  void Link(const std::string& outside) {
    Node n;
    n.type = Type::kLink;
    const std::string parent = rng.Pick(dirs);
    n.path = Name(parent);
    n.mtime_ns = RandomTime(rng);
    std::string up;
    // One "../" for each slash in the parent, and one more for a parent that is not the root:
    // "a/b" gives "../../", so a link in a/b reaches the tree's root before the target path is
    // added.
    for (char c : parent) up += c == '/' ? "../" : "";
    if (!parent.empty()) up += "../";
    // `safe_dirs` leaves out the link's own directory and those above it. The second test compares
    // plain text, so for a parent "a;b" it leaves out a sibling "a" as well.
    std::vector<std::string> files, safe_dirs;
    for (const Node& x : spec.nodes) {
      if (x.type == Type::kFile) files.push_back(x.path);
      // Never a directory that holds the link: a run that follows links
      // would go round for ever.
      if (x.type == Type::kDir && (parent + "/").rfind(x.path + "/", 0) != 0 &&
          parent.rfind(x.path, 0) != 0)
        safe_dirs.push_back(x.path);
    }
    // A choice that has no candidate falls through to the next one, and a dangling link can always
    // be made.
    switch (rng.Range(0, 4)) {
      case 0:
        if (!files.empty()) {
          n.target = up + rng.Pick(files);
          break;
        }
        [[fallthrough]];
      case 1:
        // At most one relative link to a directory is made per tree. Two of them could point into
        // each other's directories and form a loop that the ancestor test above does not see.
        if (!safe_dirs.empty() && spec.dir_links == 0) {
          n.target = up + rng.Pick(safe_dirs);
          spec.dir_links++;
          break;
        }
        [[fallthrough]];
      case 2:
        // The generator gives no entry the name "missing", so this target does not exist.
        n.target = "missing/" + std::to_string(rng.Range(0, 99));
        break;
      case 3:
        // The targets here and below are the entries MakeOutside creates, so both functions need
        // the same `outside`, given as an absolute path.
        n.target = outside + "/o.txt";
        break;
      default:
        n.target = outside + "/odir";
        break;
    }
    spec.links++;
    spec.nodes.push_back(n);
  }
  void Fifo() {
    Node n;
    n.type = Type::kFifo;
    n.path = Name(rng.Pick(dirs));
    // Applied by chmod in Materialize, as the umask could take bits from the mode given to mkfifo.
    n.mode = 0644;
    n.mtime_ns = RandomTime(rng);
    spec.nodes.push_back(n);
  }
};

// Returns false so a caller can set `why` and leave in one statement. The text uses the current
// errno, so the call belongs right after the one that failed.
bool Fail(std::string* why, const std::string& what, const std::string& path) {
  *why = what + " " + Printable(path) + ": " + strerror(errno);
  return false;
}

bool WriteNode(const std::string& path, const Node& n, std::string* why) {
  // O_EXCL makes an existing name an error instead of overwriting it. Mode 0600 lets the owner
  // write even when the node's final mode is 0444.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(why, "create", path);
  bool ok = true;
  if (n.sparse) {
    // Data at the start, in the middle and at the end; holes between.
    ok = ftruncate(fd, off_t(n.size)) == 0;
    // For a size of 4194305 the pieces start at 0, 2101248 and 4193305, each 1000 bytes long.
    // Adding the offset to the seed gives each piece different bytes.
    for (uint64_t off : {uint64_t(0), n.size / 2 + 4096, n.size - 1000}) {
      const std::string b = NodeBytes(n.seed + off, std::min<uint64_t>(1000, n.size - off));
      ok = ok && pwrite(fd, b.data(), b.size(), off_t(off)) == ssize_t(b.size());
    }
  } else {
    // The contents go out in a single write, and a short count is a failure. An empty file passes,
    // since writing 0 bytes returns 0.
    const std::string b = NodeBytes(n.seed, n.size);
    ok = write(fd, b.data(), b.size()) == ssize_t(b.size());
  }
  close(fd);
  return ok || Fail(why, "write", path);
}

}  // namespace

// Uses its own Rng, so a file's bytes depend on its seed and size alone and can be made again
// later. A size of 19 takes two draws for bytes 0 to 15 and one draw for each of the last three.
std::string NodeBytes(uint64_t seed, uint64_t size) {
  std::string s(size, '\0');
  Rng r(seed);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint64_t v = r.Next();
    // The copy follows the machine's byte order, so the same seed gives other bytes on a machine
    // of the other order.
    memcpy(&s[i], &v, 8);
  }
  for (; i < size; ++i) s[i] = char(r.Next());
  return s;
}

void MakeOutside(const std::string& outside) {
  testutil::WriteFile(outside + "/o.txt", "outside the tree\n");
  testutil::WriteFile(outside + "/odir/inner.txt", "inside a directory outside the tree\n");
}

// Directories come first, then files, then hard-link groups, because each step picks parents or
// targets among the nodes already there. A node list in this order can be made from front to back.
TreeSpec GenerateSource(Rng& rng, const Abilities& can, const std::string& outside) {
  Builder b{rng, can, {}, {""}, {}};
  // 7 << 20 is 7340032 bytes, enough for a sparse file or several large ones. The other budget
  // holds two files of about 1 MiB.
  uint64_t big_left = rng.Chance(30) ? 7 << 20 : 2200000;
  const int ndirs = int(rng.Range(0, 6));
  for (int i = 0; i < ndirs; i++) {
    // At most three levels.
    std::vector<std::string> shallow;
    // "a/b" has one slash and may still take a directory, while "a/b/c" has two and may not. The
    // root always qualifies, so `shallow` is never empty.
    for (const std::string& d : b.dirs)
      if (std::count(d.begin(), d.end(), '/') < 2) shallow.push_back(d);
    b.Dir(rng.Pick(shallow));
  }
  const int nfiles = int(rng.Range(1, 16));
  for (int i = 0; i < nfiles; i++) b.File(&big_left);
  if (rng.Chance(30)) {
    const int count = int(rng.Pick(std::vector<uint64_t>{2, 2, 3, 5, 16, 20, 21, 24, 33, 40}));
    b.Group(count, 0, &big_left);
    // The ids 0 and 1 index `group_first` in Materialize, which has room for eight groups.
    if (rng.Chance(30)) b.Group(2, 1, &big_left);
  }
  const int nlinks = int(rng.Range(0, 4));
  for (int i = 0; i < nlinks; i++) b.Link(outside);
  if (rng.Chance(20)) b.Fifo();
  return b.spec;
}

// Sets the access time to the same value. `ns` must not be negative, since the remainder would
// then give a negative tv_nsec, which utimensat refuses.
bool SetMtime(const std::string& path, int64_t ns) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / kSec;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % kSec;
  return utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Materialize(const std::string& root, const TreeSpec& spec, std::string* why) {
  testutil::MakeDirs(root);
  // The path made first for each group id; an empty string means the group has no file yet.
  std::vector<std::string> group_first(8);
  for (const Node& n : spec.nodes) {
    const std::string p = root + "/" + n.path;
    switch (n.type) {
      case Type::kDir:
        // Mode 0700 lets the contents be made whatever the final mode is.
        if (mkdir(p.c_str(), 0700) != 0) return Fail(why, "mkdir", p);
        break;
      case Type::kFile:
        // A further name shares the inode, which already has its owner, attributes and mode, so
        // the `continue` skips those steps.
        if (n.group >= 0 && !group_first[size_t(n.group)].empty()) {
          if (link(group_first[size_t(n.group)].c_str(), p.c_str()) != 0)
            return Fail(why, "link", p);
          continue;
        }
        if (!WriteNode(p, n, why)) return false;
        if (n.group >= 0) group_first[size_t(n.group)] = p;
        break;
      case Type::kLink:
        if (symlink(n.target.c_str(), p.c_str()) != 0) return Fail(why, "symlink", p);
        break;
      case Type::kFifo:
        if (mkfifo(p.c_str(), 0600) != 0) return Fail(why, "mkfifo", p);
        break;
      default:
        break;
    }
    // Links have no attributes or owner to set here, and chmod would follow the link and change
    // its target.
    if (n.type == Type::kLink) continue;
    // Must come before chmod: a change of owner clears the set-id bits of an executable file, so
    // 04755 would end as 0755.
    if (n.uid >= 0 && lchown(p.c_str(), uid_t(n.uid), gid_t(n.gid)) != 0)
      return Fail(why, "chown", p);
    for (const auto& [k, v] : n.xattrs)
      if (lsetxattr(p.c_str(), k.c_str(), v.data(), v.size(), 0) != 0)
        return Fail(why, "setxattr", p);
    // The chmod below rewrites the owner, mask and other entries of this ACL. With mode 0644 the
    // mask drops from 5 to 4, so the named user's 5 is worth 4.
    if (!n.acl_access.empty() && lsetxattr(p.c_str(), "system.posix_acl_access",
                                           n.acl_access.data(), n.acl_access.size(), 0) != 0)
      return Fail(why, "set ACL", p);
    // Files and directories made below this one later inherit from the default ACL, so they can
    // carry an ACL their own node does not name.
    if (!n.acl_default.empty() && lsetxattr(p.c_str(), "system.posix_acl_default",
                                            n.acl_default.data(), n.acl_default.size(), 0) != 0)
      return Fail(why, "set default ACL", p);
    // Directories keep a writable mode until their contents are made.
    if (n.type != Type::kDir && chmod(p.c_str(), n.mode) != 0) return Fail(why, "chmod", p);
  }
  // Modes and times of directories last, deepest first: making an entry
  // changes its directory's time.
  for (auto it = spec.nodes.rbegin(); it != spec.nodes.rend(); ++it) {
    const std::string p = root + "/" + it->path;
    if (it->type == Type::kDir && chmod(p.c_str(), it->mode) != 0) return Fail(why, "chmod", p);
    // One call on the first name is enough, since the group shares one inode and so one time.
    if (it->group >= 0 && p != group_first[size_t(it->group)]) continue;
    if (!SetMtime(p, it->mtime_ns)) return Fail(why, "utimensat", p);
  }
  return true;
}

// Leaving out a default case lets the compiler warn about a new state without a text.
const char* DestStateName(DestState s) {
  switch (s) {
    case DestState::kAbsent:
      return "absent";
    case DestState::kEmpty:
      return "empty";
    case DestState::kOlderCopy:
      return "older copy";
    case DestState::kLinkedCopy:
      return "hard-linked copy (cp -al)";
    case DestState::kEditedCopy:
      return "copy edited in place, size and mtime kept";
    case DestState::kOtherTypes:
      return "copy with entries of other types";
    case DestState::kVerifyErrNames:
      return "copy with *.ox_verify_err names";
  }
  return "?";
}

namespace {

// Takes a fresh snapshot at each call, so a list does not follow changes made after it. Paths come
// in the map's sorted order, without the root.
std::vector<std::string> ListAll(const std::string& root, Type type) {
  std::vector<std::string> out;
  for (const auto& [rel, e] : Snapshot(root))
    if (!rel.empty() && e.type == type) out.push_back(rel);
  return out;
}

// Standard error is joined to the output so that `why` carries the command's own message. `cmd`
// should be a single command, as the redirection applies only to the last one.
bool Sh(const std::string& cmd, std::string* why) {
  testutil::RunResult r = testutil::Shell(cmd + " 2>&1");
  if (r.status == 0) return true;
  *why = cmd + ": " + r.out;
  return false;
}

// Inside single quotes the shell takes blanks, newlines and pattern characters as they are. A
// quote closes the string, adds an escaped one and opens it again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void Rewrite(const std::string& path, const std::string& bytes, int64_t mtime) {
  struct stat st;
  const bool had = lstat(path.c_str(), &st) == 0;
  // Without O_CREAT a missing file stays missing. The inode is kept, so other hard links to the
  // file see the new bytes too.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    if (write(fd, bytes.data(), bytes.size()) < 0) {
    }
    close(fd);
  }
  if (had) SetMtime(path, mtime);
}

}  // namespace

bool MakeDestination(Rng& rng, DestState state, const std::string& src, const std::string& dst,
                     std::string* why) {
  // The absent and empty states end early, so the extra entries at the end go only to destinations
  // that hold a copy.
  if (state == DestState::kAbsent) return true;
  if (state == DestState::kEmpty) {
    testutil::MakeDirs(dst);
    return true;
  }
  testutil::MakeDirs(dst);
  const char* how = state == DestState::kLinkedCopy ? "-al" : "-a";
  // The "/." copies the contents of `src` into the existing `dst`; without it cp would make a
  // directory named after the source inside.
  if (!Sh(std::string("cp ") + how + " " + Quote(src) + "/. " + Quote(dst), why)) return false;
  std::vector<std::string> files = ListAll(dst, Type::kFile);
  std::vector<std::string> dirs = ListAll(dst, Type::kDir);
  std::sort(files.begin(), files.end());
  // Makes one draw per element, so the order of `v` decides which ones a seed picks.
  auto some = [&](std::vector<std::string>& v, int pct) {
    std::vector<std::string> out;
    for (const std::string& f : v)
      if (rng.Chance(unsigned(pct))) out.push_back(f);
    return out;
  };
  // The linked copy takes the default branch: an edit in place would change the source through the
  // shared inode.
  switch (state) {
    case DestState::kOlderCopy:
      for (const std::string& f : some(files, 40)) {
        const std::string p = dst + "/" + f;
        Entry e;
        // Read now and not taken from the snapshot: cp -a keeps hard-link groups, so an earlier
        // round may have changed this file under another name.
        StatEntry(p, &e);
        switch (rng.Range(0, 4)) {
          case 0:  // older, same size
            Rewrite(p, NodeBytes(rng.Next(), e.size),
                    e.mtime_ns - int64_t(rng.Range(1, 1000)) * kSec);
            break;
          case 1:  // newer at the destination
            Rewrite(p, NodeBytes(rng.Next(), e.size + 1),
                    e.mtime_ns + int64_t(rng.Range(1, 1000)) * kSec);
            break;
          case 2:  // other size, same time
            Rewrite(p, NodeBytes(rng.Next(), rng.Range(0, 3000)), e.mtime_ns);
            break;
          case 3:  // missing
            unlink(p.c_str());
            break;
          default:  // other mode
            chmod(p.c_str(), 0600);
            break;
        }
      }
      break;
    case DestState::kEditedCopy:
      for (const std::string& f : some(files, 50)) {
        const std::string p = dst + "/" + f;
        Entry e;
        StatEntry(p, &e);
        // An empty file has no byte to change, and `e.size - 1` would wrap around to a huge value.
        if (e.size == 0) continue;
        const int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
        const char x = 'X';
        if (fd >= 0) {
          if (pwrite(fd, &x, 1, off_t(rng.Range(0, e.size - 1))) < 0) {
          }
          close(fd);
        }
        // The write moved the time to now. Putting it back leaves a file whose size and mtime tell
        // nothing about the changed byte.
        SetMtime(p, e.mtime_ns);
      }
      break;
    case DestState::kOtherTypes: {
      for (const std::string& f : some(files, 35)) {
        const std::string p = dst + "/" + f;
        // The name has to be free before something of another type can take it.
        unlink(p.c_str());
        switch (rng.Range(0, 2)) {
          case 0:
            testutil::WriteFile(p + "/inside.txt", "a directory where the source has a file");
            break;
          case 1:
            if (symlink("elsewhere", p.c_str()) != 0) return Fail(why, "symlink", p);
            break;
          default:
            if (mkfifo(p.c_str(), 0644) != 0) return Fail(why, "mkfifo", p);
            break;
        }
      }
      // Stops after one replacement. The list was made earlier, so once "a" is a file a later
      // "a/b" from it could no longer be handled.
      for (const std::string& d : dirs) {
        if (!rng.Chance(25)) continue;
        const std::string p = dst + "/" + d;
        if (!Sh("rm -rf " + Quote(p), why)) return false;
        testutil::WriteFile(p, "a file where the source has a directory");
        break;
      }
      break;
    }
    case DestState::kVerifyErrNames:
      // The suffix adds 14 bytes, so the longest listed name grows from 130 to 144, within the
      // usual limit of 255.
      for (const std::string& f : some(files, 50))
        testutil::WriteFile(dst + "/" + f + ".ox_verify_err", "kept from an earlier run: " + f);
      break;
    default:
      break;
  }
  // Entries only the destination has.
  if (rng.Chance(60)) testutil::WriteFile(dst + "/only_dst.txt", NodeBytes(rng.Next(), 300));
  if (rng.Chance(30)) testutil::WriteFile(dst + "/only.tmp", "extra, matches *.tmp");
  if (rng.Chance(40)) {
    testutil::WriteFile(dst + "/gone_dir/sub/g.txt", "in a directory the source lacks");
    testutil::WriteFile(dst + "/gone_dir/x.tmp", "tmp in a directory the source lacks");
  }
  // Listed from the source, since the state's changes may have removed or replaced the same names
  // in the destination.
  std::vector<std::string> src_files = ListAll(src, Type::kFile);
  if (!src_files.empty() && rng.Chance(30)) {
    // A link into the source: a mirror removes the link, never what it
    // leads to.
    const std::string to = src + "/" + rng.Pick(src_files);
    symlink(to.c_str(), (dst + "/into_src").c_str());
  }
  if (!src_files.empty() && rng.Chance(25)) {
    // A destination name that is a source file under a second name.
    const std::string f = rng.Pick(src_files);
    // Hard links work only within one file system, so `src` and `dst` must share one for this
    // entry to appear. The linked copy needs the same.
    link((src + "/" + f).c_str(), (dst + "/hardlinked_to_src").c_str());
    if (rng.Chance(50) && state != DestState::kAbsent) {
      // ... and one where the source has another file of that name.
      const std::string other = rng.Pick(src_files);
      const std::string d = dst + "/" + other;
      Entry e;
      // The name is replaced only while it is still a regular file, because the state may have
      // removed it or put another type there. Drawing the same file twice changes nothing.
      if (other != f && StatEntry(d, &e) && e.type == Type::kFile && unlink(d.c_str()) == 0)
        link((src + "/" + f).c_str(), d.c_str());
    }
  }
  return true;
}

// Makes up to three edits and describes them with printable names. The list is read once at the
// start, and a file may be picked again.
std::string EditSource(Rng& rng, const std::string& src) {
  std::string done;
  std::vector<std::string> files = ListAll(src, Type::kFile);
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    testutil::WriteFile(src + "/added.txt", "added between runs");
    return "added added.txt";
  }
  for (int i = 0, n = int(rng.Range(1, 3)); i < n; i++) {
    const std::string f = rng.Pick(files);
    const std::string p = src + "/" + f;
    Entry e;
    // An earlier round may have removed this file or made it a directory, and then the round is
    // skipped.
    if (!StatEntry(p, &e) || e.type != Type::kFile) continue;
    switch (rng.Range(0, 5)) {
      case 0:
        // Seven seconds is more than the two-second grace mentioned in RandomTime, so the file
        // counts as newer even where times are coarse.
        Rewrite(p, NodeBytes(rng.Next(), e.size), e.mtime_ns + 7 * kSec);
        done += "rewrote " + Printable(f) + " (same size, newer); ";
        break;
      case 1: {
        // Appending keeps the inode, so each name of a hard-link group grows by the same 8 bytes.
        const int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          if (write(fd, "appended", 8) < 0) {
          }
          close(fd);
        }
        done += "appended to " + Printable(f) + "; ";
        break;
      }
      case 2: {
        const std::string tmp = p + ".save~";
        testutil::WriteFile(tmp, NodeBytes(rng.Next(), e.size + 3));
        // The name now leads to a new inode. Other hard links of the old file keep the old bytes,
        // and its mode and attributes do not carry over.
        rename(tmp.c_str(), p.c_str());
        done += "saved " + Printable(f) + " anew by rename; ";
        break;
      }
      case 3:
        unlink(p.c_str());
        done += "removed " + Printable(f) + "; ";
        break;
      case 4:
        unlink(p.c_str());
        testutil::WriteFile(p + "/now_a_dir.txt", "was a file");
        done += "made " + Printable(f) + " a directory; ";
        break;
      default:
        // The round number keeps two additions of one call apart. The picked file is left as it
        // is.
        testutil::WriteFile(src + "/added_" + std::to_string(i) + ".txt",
                            NodeBytes(rng.Next(), 777));
        done += "added a file; ";
        break;
    }
  }
  return done;
}

}  // namespace model
