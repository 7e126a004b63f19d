/*
 * Defines the command line help as two constant character arrays made from one macro, so the plain
 * form and the form printed after an error cannot drift apart. Both are complete at compile time
 * and need no set-up before use.
 */
#include "app/usage_text.h"

namespace app {

// A macro is used because the compiler joins neighbouring string literals but cannot join a
// literal with a named array. Each backslash must be the last character of its line, or the macro
// ends there. The pieces of the /cmd= list that carry no \r\n run on into the next piece and print
// as one long line.
#define OLX_USAGE_BODY                                                                         \
  "Usage: olx\r\n"                                                                             \
  "    [/cmd=(diff | noexist_only | update | force_copy | exist_diff | exist_update | sync | " \
  "sync_update | move | move_noexist | delete | verify | verify_read | verify_check)]\r\n"     \
  "\r\n"                                                                                       \
  "    [/include=\"...\"] [/exclude=\"...\"]\r\n"                                              \
  "    [/from_date=\"...\"] [/to_date=\"...\"]\r\n"                                            \
  "    [/min_size=\"...\"] [/max_size=\"...\"]\r\n"                                            \
  "\r\n"                                                                                       \
  "    [/srcfile=pathlist_file] [/srcfile_w=unicode_pathlist_file]\r\n"                        \
  "    [/speed=(full|autoslow|9-1|suspend)] [/auto_slow] [/low_io]\r\n"                        \
  "    [/progress]\r\n"                                                                        \
  "\r\n"                                                                                       \
  "    [/auto_close] [/force_close] [/open_window]\r\n"                                        \
  "    [/error_stop] [/no_exec] [/force_start[=N]]\r\n"                                        \
  "    [/balloon[=true|false]]\r\n"                                                            \
  "    [/no_ui] [/no_confirm_del] [/no_confirm_stop]\r\n"                                      \
  "    [/ini=fname]\r\n"                                                                       \
  "\r\n"                                                                                       \
  "    [/acl] [/stream] [/reparse] [/verify]\r\n"                                              \
  "    [/linkdest] [/recreate]\r\n"                                                            \
  "    [/wipe_del] [/skip_empty_dir]\r\n"                                                      \
  "\r\n"                                                                                       \
  "    [/dlsvt=(none|auto|always)]\r\n"                                                        \
  "    [/verifyinfo]\r\n"                                                                      \
  "    [/time_allow=N(ms)]\r\n"                                                                \
  "    [/disk_mode=(diff|same|auto)]\r\n"                                                      \
  "    [/bufsize=N(MB)] [/estimate]\r\n"                                                       \
  "    [/log] [/filelog] [/logfile=fname] [/utf8]\r\n"                                         \
  "    [/job=jobname] [/postproc=postproc_name]\r\n"                                           \
  "    [--help | -h] [--version]\r\n"                                                          \
  "\r\n"                                                                                       \
  "    from_file_or_dir  [/to=dest_dir]\r\n"

// A const array at namespace scope is private to its source file by default. The extern
// declarations in the included header are what make both arrays visible to other files, so that
// include must stay.
const char kUsageText[] = OLX_USAGE_BODY;
// The space before the macro name matters: without it, the name would be read as a suffix of the
// literal.
const char kUsageTextAfterError[] = "\r\n" OLX_USAGE_BODY;

}  // namespace app
