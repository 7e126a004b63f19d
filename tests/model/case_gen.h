// One case of the model check, drawn from a seed: the command and its
// options, the filters, where source and destination lie (apart, one
// inside the other, reached through a link or a bind mount), the state of
// the destination, edits of the source between runs and what else happens
// during the run (the source edited while a file is being read, a second
// run into the same destination, a destination that fills up or fails).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/filter_model.h"
#include "model/rng.h"
#include "model/tree_gen.h"

namespace model {

enum class Cmd {
  kDiff,
  kNoexistOnly,
  kUpdate,
  kForceCopy,
  kExistDiff,
  kExistUpdate,
  kSync,
  kSyncUpdate,
  kMove,
  kMoveNoexist,
  kDelete,
  kVerify,
  kVerifyRead,
  kVerifyCheck,
};
const char* CmdName(Cmd c);
bool IsMirror(Cmd c);
bool IsMove(Cmd c);
bool IsCopy(Cmd c);  // the six copy commands
bool Writes(Cmd c);  // writes a destination
// The overwrite rule: 1 none, 2 size or time differs, 3 source newer, 5 always.
int Policy(Cmd c);

enum class Layout {
  kApart,
  kDstInsideSrc,      // /to= a directory inside the source
  kSrcInsideDst,      // the source is a directory inside the destination
  kDstThroughLink,    // /to= a path through a link that leads into the source
  kSrcThroughLink,    // the source named through a link into the destination
  kSameThroughBind,   // the destination is a bind mount of the source
  kDstInsideBind,     // the destination lies inside a bind mount of the source
  kSrcInsideDstBind,  // the source lies inside a bind mount of the destination
};
const char* LayoutName(Layout l);

enum class During {
  kNothing,
  kRenameSave,  // a file being read is saved anew (new file renamed over it)
  kAppend,      // a file being read grows
  kRemove,      // a file being read is removed
  kSecondRun,   // another run copies another source into the same destination
  kDiskFull,    // the destination is a small file system that fills up
  kWriteFlip,   // the destination stores a wrong byte of one file
  kWriteFails,  // the destination fails a write of one file
};
const char* DuringName(During d);

struct Case {
  uint64_t seed = 0;
  Cmd cmd = Cmd::kDiff;
  bool acl = false, stream = false, linkdest = false, verify = false, verifyinfo = false;
  bool reparse_false = false;
  Filters filters;
  Layout layout = Layout::kApart;
  bool dst_slash = false;  // "/to=DIR/": the source directory itself goes into DIR
  bool src_slash = true;   // "SRC/" rather than "SRC"
  DestState dest = DestState::kAbsent;
  bool edit_between = false;
  During during = During::kNothing;
  TreeSpec tree;
  uint64_t tree_seed = 0, dest_seed = 0, edit_seed = 0;
  // One side is reached through the fault file system, which shows its own
  // device: olx cannot see that a destination file is a source file under
  // another name (set when the case is laid out).
  bool identity_hidden = false;

  // Links are followed: /reparse=FALSE, which moves and deletes ignore
  // (they always take links as links).
  bool Follows() const;

  // The options after the command word.
  std::vector<std::string> Options() const;
  std::string Summary() const;
};

struct Environment {
  bool root = false;
  bool fuse = false;  // the fault file system can be mounted
};

Case GenerateCase(uint64_t seed, const Environment& env, const std::string& outside);

}  // namespace model
