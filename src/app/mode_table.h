// The command table: every copy command olx offers, with the engine mode
// and overwrite rule it stands for.
#pragma once

#include <string_view>
#include <vector>

namespace app {

// Engine modes and overwrite rules as the engine numbers them.
enum RunModeNumber : int {
  kRunModeNone = 0,
  kRunModeCopy = 1,
  kRunModeExist = 2,
  kRunModeSync = 4,
  kRunModeMove = 5,
  kRunModeDelete = 7,
  kRunModeVerify = 8,
  kRunModeVerifyRead = 9,
  kRunModeVerifyCheck = 10,
  kRunModeTest = 11,
};
enum OverwriteNumber : int {
  kOverwriteNone = 1,
  kOverwriteDiff = 2,
  kOverwriteNewer = 3,
  kOverwriteAlways = 5,
};

// String ids of the rows that cannot run: separators and the two entries of
// the window front end's command list.
constexpr int kModeIdSeparator = 32;
constexpr int kModeIdShowAll = 33;
constexpr int kModeIdCustomize = 34;

struct ModeEntry {
  int string_id;
  const char* display_name;  // "Diff (Size/Date)", shown in the run log
  const char* command;       // "diff", the value of /cmd=
  int mode;                  // RunModeNumber, kRunModeNone for rows that cannot run
  int over_write;            // OverwriteNumber
};

// Every row, in display order, before the working table is chosen.
const std::vector<ModeEntry>& SourceModeTable();

// The working table: of the two "move" rows only "Move (Overwrite)" remains
// when `move_attr` is 0 and only "Move (Size/Date)" otherwise; the "test" row
// remains only when `test_mode` is non-zero.
std::vector<ModeEntry> BuildModeTable(int move_attr, int test_mode);

// True for a row that a run can use.
bool ModeRowRuns(const ModeEntry& e);

// Index of the first row that can run whose command equals `name` without
// regard to letter case, or -1.
int FindModeRow(const std::vector<ModeEntry>& table, std::string_view name);

}  // namespace app
