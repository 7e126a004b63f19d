// The model check's trees: a source tree made from a seed with what users'
// trees hold (files of many sizes, sparse files, empty and nested
// directories, symbolic links of every kind, hard-link groups, FIFOs, user
// attributes and POSIX ACLs, odd modes, owners and names), the states a
// destination can be in before a run, and edits of the source between runs.
// Everything is drawn from the Rng it is given, so the same seed makes the
// same trees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/rng.h"
#include "model/snapshot.h"

namespace model {

// One entry to make. Parents come before their children.
struct Node {
  std::string path;  // below the tree's root
  Type type = Type::kFile;
  uint64_t size = 0;
  uint64_t seed = 0;  // of the bytes
  bool sparse = false;
  uint32_t mode = 0644;
  int64_t uid = -1, gid = -1;  // -1: the maker's
  int64_t mtime_ns = 0;
  std::string target;  // symbolic link
  int group = -1;      // hard-link group: members after the first are links to it
  std::vector<std::pair<std::string, std::string>> xattrs;  // user.*
  std::string acl_access, acl_default;                      // attribute values
};

struct TreeSpec {
  std::vector<Node> nodes;
  uint64_t total_bytes = 0;
  int largest_group = 0;
  int dir_links = 0, links = 0;
};

// What the machine lets the generator use.
struct Abilities {
  bool root = false;  // owners, ACLs naming other users
};

// A source tree. `outside` is a directory beside the trees that links may
// point into (it holds "o.txt" and "odir/").
TreeSpec GenerateSource(Rng& rng, const Abilities& can, const std::string& outside);

// Makes `spec` below `root` (created). Returns false with `why` set when
// something could not be made.
bool Materialize(const std::string& root, const TreeSpec& spec, std::string* why);
// The bytes of a file node.
std::string NodeBytes(uint64_t seed, uint64_t size);
// Makes the entries "outside" holds.
void MakeOutside(const std::string& outside);

// The state of a destination before the run.
enum class DestState {
  kAbsent,
  kEmpty,
  kOlderCopy,       // a copy, some files older, changed, missing or extra
  kLinkedCopy,      // cp -al: every file is the source file under a second name
  kEditedCopy,      // a copy whose files were edited in place, size and mtime kept
  kOtherTypes,      // a copy with entries of another type than the source's
  kVerifyErrNames,  // a copy with NAME.ox_verify_err beside some files
};
const char* DestStateName(DestState s);

// Makes the destination `dst` from the made source `src` in `state`, and
// adds entries only the destination has (files, directories, a link into
// the source, a hard link to a source file).
bool MakeDestination(Rng& rng, DestState state, const std::string& src, const std::string& dst,
                     std::string* why);

// Edits of the source between runs: a file rewritten with a new time, one
// appended, one saved anew by rename, one removed, one added, one made a
// directory. Returns a line saying what was done.
std::string EditSource(Rng& rng, const std::string& src);

// Sets an entry's modification time (links not followed).
bool SetMtime(const std::string& path, int64_t ns);

}  // namespace model
