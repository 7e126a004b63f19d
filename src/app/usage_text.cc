/*
 * Defines the console texts as constant character arrays; nothing here runs. The short usage text
 * exists once as a macro, from which both of its arrays are built, so they can differ only in the
 * leading line end. The long help text is written out on its own, so an option that is added or
 * renamed has to be edited there and in the macro separately. The include is needed for more than
 * consistency: a const array at namespace scope is local to its file unless an extern declaration
 * comes first, and the header supplies that declaration.
 */
#include "app/usage_text.h"

namespace app {

// This is a macro and not a constant because the compiler joins neighbouring string literals only,
// and an array cannot be joined to a literal that way. Each line but the last must end in a
// backslash with nothing after it, or the definition stops there. The list of /cmd= values is
// split over two literals and the first has no \r\n, so it prints as one long line; a literal
// added without \r\n likewise runs into the next one. A quote inside the text has to be written as
// \".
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

// The macro expands to a single literal, which gives the array its length, including the closing
// zero byte. The header declares the array without a size, so code elsewhere cannot use sizeof on
// it and has to find the end by the zero byte. The help text below follows the same pattern,
// except that its literals stand directly in the initializer and need no backslashes. Its
// descriptions are aligned with spaces, so a longer option name means realigning its line by hand
// within the width given below.
const char kUsageText[] = OLX_USAGE_BODY;

// Every option the parser takes, one line each, grouped; lines of at most
// 79 columns. Options of the window front end, which do nothing here, are
// named at the end.
const char kHelpText[] =
    "Usage: olx [/cmd=COMMAND] [options] SOURCE... /to=DESTINATION\r\n"
    "       olx /cmd=delete|verify_read|verify_check [options] SOURCE...\r\n"
    "Options are written /name or --name, a value as /name=VALUE; a switch takes\r\n"
    "=FALSE or =0 to be turned off. A lone -- ends the options.\r\n"
    "\r\n"
    "Commands:\r\n"
    "  /cmd=diff            copy what is missing or differs in size or time; default\r\n"
    "  /cmd=noexist_only    copy only what is missing at the destination\r\n"
    "  /cmd=update          copy what is missing or newer at the source\r\n"
    "  /cmd=force_copy      copy everything, overwriting what is there\r\n"
    "  /cmd=exist_diff      like diff, but only onto files that already exist\r\n"
    "  /cmd=exist_update    like update, but only onto files that already exist\r\n"
    "  /cmd=sync            mirror: copy like diff, delete what the source lacks\r\n"
    "  /cmd=sync_update     mirror, copying like update\r\n"
    "  /cmd=move            copy, deleting each source once its copy is good\r\n"
    "  /cmd=move_noexist    move only what is missing at the destination\r\n"
    "  /cmd=delete          delete the sources\r\n"
    "  /cmd=verify          compare two trees by their data; writes nothing\r\n"
    "  /cmd=verify_read     print the digest record stored with each file\r\n"
    "  /cmd=verify_check    check each file against its stored record\r\n"
    "  /cmd=test            drive test (settings key test_mode=1); the source is\r\n"
    "                       w=SIZE,DIRS,FILES[,OPT[,LOOP]] or r=[OPT[,LOOP]]\r\n"
    "  /to=DIR              the destination; with a trailing / sources go in as\r\n"
    "                       themselves\r\n"
    "  /job=NAME            run the job NAME of the settings file\r\n"
    "  /srcfile=FILE        take the sources from FILE, one path a line\r\n"
    "  /srcfile_w=FILE      the same from a UTF-16 file\r\n"
    "  /error_stop          stop the run at its first error\r\n"
    "  /no_exec             run nothing: print the usage text (/no_ui: end with 0)\r\n"
    "  /ox_shell_ext1       read further arguments from standard input\r\n"
    "  --help, -h           this text\r\n"
    "  --version            the version\r\n"
    "  /selfinfo            the version, the system and the xxHash code in use\r\n"
    "\r\n"
    "Selection:\r\n"
    "  /include=PATTERNS    only what matches (patterns separated by ;)\r\n"
    "  /exclude=PATTERNS    leave out what matches; a trailing / matches directories\r\n"
    "  /from_date=DATE      only files written since DATE (YYYYMMDD [HHMMSS], -7D)\r\n"
    "  /to_date=DATE        only files written until DATE\r\n"
    "  /min_size=SIZE       only files of SIZE or more (100, 1K, 100M, 2G)\r\n"
    "  /max_size=SIZE       only files of SIZE or less\r\n"
    "  /skip_empty_dir=0    with a filter, make empty directories all the same\r\n"
    "  /reparse=FALSE       follow symbolic links instead of copying them as links\r\n"
    "  /time_allow=MS       times up to MS milliseconds apart count as equal\r\n"
    "  /dlsvt=MODE          allow a one-hour shift of times: none, auto (on volumes\r\n"
    "                       without native times) or always\r\n"
    "\r\n"
    "Verification:\r\n"
    "  /verify              read each copy back and compare its digest\r\n"
    "  /verifyinfo          store each verified file's digest in user.ox_verify\r\n"
    "\r\n"
    "Extended data:\r\n"
    "  /acl                 copy owner, group, POSIX ACLs and security.* attributes\r\n"
    "  /stream              copy the user.* extended attributes\r\n"
    "  /linkdest[=N]        keep hard links (N: a link table of N, 300000 or more)\r\n"
    "  /recreate            make each overwritten file anew instead of in place\r\n"
    "  /wipe_del            delete: overwrite the data first (also /overwrite_del)\r\n"
    "\r\n"
    "Speed:\r\n"
    "  /speed=LEVEL         full, autoslow, suspend, or 1 (slowest) to 9\r\n"
    "  /auto_slow           start slowed down and speed up step by step\r\n"
    "  /low_io              read and write at background I/O priority\r\n"
    "  /bufsize=MIB         the copy buffer's size in MiB\r\n"
    "  /disk_mode=MODE      same: take source and destination for one drive, diff:\r\n"
    "                       for two, auto: as found\r\n"
    "  /force_start[=N]     start at once, also on busy drives (N: up to N runs)\r\n"
    "  /estimate            count everything first, then copy\r\n"
    "  /progress            a status line on a terminal: percentages, rate, time\r\n"
    "                       left, the current file\r\n"
    "\r\n"
    "Logs and settings:\r\n"
    "  /json=FILE           write the result as a JSON document to FILE (-: to\r\n"
    "                       standard output)\r\n"
    "  /filelog[=NAME]      the file log: on, FALSE, or appended to NAME\r\n"
    "  /logfile=PATH        where the run log is\r\n"
    "  /log=FALSE           no run log\r\n"
    "  /postproc=TITLE      the finish action to end with (FALSE: none)\r\n"
    "  /no_ui               no header or result block on the console\r\n"
    "  /ini=NAME            the settings file NAME in the settings directory\r\n"
    "\r\n"
    "Ignored on Linux: /balloon /open_window /auto_close /force_close\r\n"
    "  /no_confirm_del /no_confirm_stop /updated /new. Not available: /upd_only\r\n"
    "  and /runas= (no updater, no elevation) end with an error.\r\n";
// The literal \r\n and the first literal of the macro are joined at compile time, so this text
// begins with an empty line end followed by "Usage: olx" and continues exactly like kUsageText. It
// is a second complete array, not a pointer into the first, so either can be printed by itself
// with one call and no joining at run time. The space between the literal and the macro name must
// stay: without it the name would be read as a suffix of the literal and would not be expanded.
const char kUsageTextAfterError[] = "\r\n" OLX_USAGE_BODY;

}  // namespace app
