/*
 * Holds the fixed list of commands and selects rows from it. BuildModeTable copies the source rows
 * in order, leaving out those the two settings exclude, and FindModeRow looks a command name up in
 * a table passed to it. Positions shift with the settings, so an index is valid only for the table
 * that was searched.
 */
#include "app/mode_table.h"

#include <strings.h>

#include <cstring>

namespace app {

const std::vector<ModeEntry>& SourceModeTable() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::vector<ModeEntry> rows = {
      {10, "Diff (No overwrite)", "noexist_only", kRunModeCopy, kOverwriteNone},
      {11, "Diff (Size/Date)", "diff", kRunModeCopy, kOverwriteDiff},
      {12, "Diff (Newer)", "update", kRunModeCopy, kOverwriteNewer},
      {13, "Copy (Overwrite)", "force_copy", kRunModeCopy, kOverwriteAlways},
      {32, "---", "sep0", kRunModeNone, 0},
      {14, "Exist (Size/Date)", "exist_diff", kRunModeExist, kOverwriteDiff},
      {15, "Exist (Newer)", "exist_update", kRunModeExist, kOverwriteNewer},
      {32, "---", "sep1", kRunModeNone, 0},
      {19, "Sync (Size/Date)", "sync", kRunModeSync, kOverwriteDiff},
      {20, "Sync (Newer)", "sync_update", kRunModeSync, kOverwriteNewer},
      {23, "Move (Size/Date)", "move", kRunModeMove, kOverwriteDiff},
      {25, "Move (Overwrite)", "move", kRunModeMove, kOverwriteAlways},
      {22, "Move (No overwrite)", "move_noexist", kRunModeMove, kOverwriteNone},
      {26, "Delete all", "delete", kRunModeDelete, kOverwriteAlways},
      {32, "---", "sep2", kRunModeNone, 0},
      {29, "Verify", "verify", kRunModeVerify, kOverwriteDiff},
      {30, "OX Verify Info Disp", "verify_read", kRunModeVerifyRead, kOverwriteAlways},
      {31, "OX Verify Info Check", "verify_check", kRunModeVerifyCheck, kOverwriteAlways},
      {28, "Test Write", "test", kRunModeTest, kOverwriteAlways},
      {33, "(Show all modes)", "(all)", kRunModeNone, 0},
      {34, "(customize)", "(custom)", kRunModeNone, 0},
  };
  return rows;
}

// One of rows 23 and 25 is always dropped, which keeps the command "move" unique in the result.
// With both arguments 0, rows 23 and 28 go and 19 of the 21 rows remain.
std::vector<ModeEntry> BuildModeTable(int move_attr, int test_mode) {
  std::vector<ModeEntry> out;
  for (const ModeEntry& e : SourceModeTable()) {
    if (e.string_id == 25 && move_attr != 0) continue;
    if (e.string_id == 23 && move_attr == 0) continue;
    if (e.string_id == 28 && test_mode == 0) continue;
    out.push_back(e);
  }
  return out;
}

bool ModeRowRuns(const ModeEntry& e) {
  return e.string_id != kModeIdSeparator && e.string_id != kModeIdShowAll &&
         e.string_id != kModeIdCustomize;
}

int FindModeRow(const std::vector<ModeEntry>& table, std::string_view name) {
  for (size_t i = 0; i < table.size(); ++i) {
    const ModeEntry& e = table[i];
    if (!ModeRowRuns(e)) continue;
    // The lengths are compared first because strncasecmp looks at name.size() characters only:
    // without that, "sync" would also match "sync_update". Passing the size also means `name`
    // needs no terminating null.
    if (strlen(e.command) == name.size() && strncasecmp(e.command, name.data(), name.size()) == 0)
      return int(i);
  }
  return -1;
}

}  // namespace app
