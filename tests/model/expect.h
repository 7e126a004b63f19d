// The model proper: from the case and the two trees before a run, what
// each entry of the destination and of the source must be afterwards, as
// olx's README and usage text describe the commands:
// - a copy command writes a source file when the destination lacks it
//   (the exist_ commands only onto files that exist) or when its overwrite
//   rule says so: noexist_only never, diff when size or modification time
//   differ, update when the source is newer, force_copy and move always; a
//   link where the destination has none (or the other way round) is always
//   written;
// - a mirror (sync, sync_update) copies like diff / update and deletes
//   what the destination has and the source does not, unless the filter
//   leaves that entry out;
// - a move deletes every source it copied (or found equal), never one that
//   the filter left out or that move_noexist kept; a directory goes when
//   everything in it went;
// - delete removes the sources the filter selects; the verify commands
//   write nothing at all;
// - entries of another type than the source's (a directory where the
//   source has a file and the other way round) are reported as errors and
//   left as they are, or (by a mirror) replaced: both are accepted for
//   mirrors (a command that always overwrites must report a file it cannot
//   write over a directory);
// - a destination entry that is the source entry itself (the same file
//   under another name) counts as copied, whatever the command: it is never
//   written, and a move removes only the source's name;
// - with a filter in force, a directory that holds nothing selected need
//   not be made;
// - with /linkdest a name of a source file whose other name was found
//   equal at the destination becomes a link to that destination file, and
//   so takes its attributes;
// - /reparse=FALSE follows links in copies and mirrors; a FIFO is then
//   recreated or left out with an error, a dangling link left out with or
//   without one; moves and deletes take links as links whatever it says.
#pragma once

#include <map>
#include <string>

#include "model/case_gen.h"
#include "model/snapshot.h"

namespace model {

enum class Want {
  kSame,        // unchanged, or still absent
  kCopy,        // a copy of the source entry `from`
  kSameOrCopy,  // either
  kGone,        // removed
  kSameOrGone,  // either
  kDir,         // a directory if present (its attributes are not looked at)
  kAny,         // anything but a torn copy
};
const char* WantName(Want w);

struct Expect {
  struct Item {
    Want want = Want::kSame;
    std::string from;  // source path of a copy
  };
  std::map<std::string, Item> dst;  // paths not named here: kSame
  std::map<std::string, Want> src;  // paths not named here: kSame
  // The run must report an error / may report one.
  bool error_expected = false, error_allowed = false;
  std::string why_error, why_allowed;  // for the report
  // Copies whose source is a link followed (/reparse=FALSE): the followed
  // entries, by source path.
  std::map<std::string, Entry> followed;
};

// `followed` holds, for /reparse=FALSE, what each source link leads to
// (missing: dangling).
Expect ComputeExpect(const Case& c, const Tree& src, const Tree& dst,
                     const std::map<std::string, Entry>& followed);

// The directory part of a path ("" for the top level).
std::string Parent(const std::string& rel);

}  // namespace model
