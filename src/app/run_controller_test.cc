/*
 * Builds option and settings objects by hand, has SetInfo turn them into engine::RunParams, and
 * compares the flag words and converted fields with expected values. The tests reach SetInfo
 * through the helper Fill and look at nothing but the returned params. SpeedWaitTick is checked on
 * its own. Two tests change one options object and one settings object step by step, so their
 * statements depend on the order they stand in, while the table test starts from a new pair for
 * each row.
 */
#include "app/run_controller.h"

#include <gtest/gtest.h>

#include "config/cfg.h"
#include "engine/pacing.h"

namespace app {

namespace {

// Mode and overwrite rule are stored in the params before the call because SetInfo does not get
// them as arguments, yet many expected flags depend on them. The defaults stand for a plain
// command line run with `no_ui` 3, so a test names just the arguments it varies.
engine::RunParams Fill(const RunOptions& o, const config::Cfg& cfg, int mode,
                       int over_write = engine::OW_DIFF, int exec_flags = kExecCommandLine,
                       int no_ui = 3) {
  engine::RunParams p;
  p.mode = mode;
  p.overWrite = over_write;
  SetInfo(o, cfg, exec_flags, no_ui, nullptr, &p);
  return p;
}

TEST(RunControllerTest, SpeedTable) {
  struct {
    int level;
    int32_t wait;
  } cases[] = {{0, engine::kWaitTickSuspend}, {1, 95}, {2, 90}, {5, 55}, {9, 10}, {10, 7}, {11, 0}};
  // The second argument, 7, comes back at level 10 alone. The sampled levels 1, 2, 5 and 9 give
  // fixed waits that fall unevenly: 5 less from level 1 to 2, but 45 less from 5 to 9.
  for (const auto& c : cases) EXPECT_EQ(SpeedWaitTick(c.level, 7), c.wait) << c.level;
}

TEST(RunControllerTest, CopyFlagsFollowOptionsAndSettings) {
  // Table of single conditions and the bit each one sets.
  struct Case {
    const char* what;
    int mode;
    // A plain function pointer is enough because the lambdas capture nothing. Each one edits the
    // baseline built in the loop below, so a row states just its difference from that baseline.
    void (*apply)(RunOptions*, config::Cfg*);
    // May hold several flags joined with |, as the row "prealloc 0" does.
    uint64_t bit;
    bool set;
  } cases[] = {
      {"estimate", engine::MODE_COPY, [](RunOptions* o, config::Cfg*) { o->estimate = 1; },
       engine::CF_PRE_SEARCH, true},
      {"estimate in delete", engine::MODE_DELETE,
       [](RunOptions* o, config::Cfg*) { o->estimate = 1; }, engine::CF_PRE_SEARCH, false},
      {"estimate in verify", engine::MODE_VERIFY,
       [](RunOptions* o, config::Cfg*) { o->estimate = 1; }, engine::CF_PRE_SEARCH, false},
      {"verify is listing only", engine::MODE_VERIFY, [](RunOptions*, config::Cfg*) {},
       engine::CF_LISTING_ONLY, true},
      {"no file log", engine::MODE_COPY, [](RunOptions* o, config::Cfg*) { o->file_log_mode = 0; },
       engine::CF_LISTING, false},
      {"skip empty needs filter", engine::MODE_COPY,
       [](RunOptions* o, config::Cfg*) { o->skip_empty_dir = 1; }, engine::CF_SKIP_EMPTYDIR, false},
      {"skip empty with filter", engine::MODE_COPY,
       [](RunOptions* o, config::Cfg*) {
         // The baseline turns this option off, so both fields must be set here. The row before
         // shows that the option without a filter leaves the flag clear.
         o->skip_empty_dir = 1;
         o->filter_on = true;
       },
       engine::CF_SKIP_EMPTYDIR, true},
      {"same disk", engine::MODE_COPY, [](RunOptions* o, config::Cfg*) { o->disk_mode = 1; },
       engine::CF_FIX_SAMEDISK, true},
      {"test mode is diff disk", engine::MODE_TEST, [](RunOptions*, config::Cfg*) {},
       engine::CF_FIX_DIFFDISK, true},
      {"acl", engine::MODE_COPY, [](RunOptions* o, config::Cfg*) { o->acl = true; },
       engine::CF_WITH_ACL, true},
      {"stream", engine::MODE_COPY, [](RunOptions* o, config::Cfg*) { o->stream = true; },
       engine::CF_WITH_ALTSTREAM, true},
      {"wipe", engine::MODE_DELETE, [](RunOptions* o, config::Cfg*) { o->wipe_delete = true; },
       engine::CF_OVERWRITE_DELETE, true},
      {"wipe nsa", engine::MODE_DELETE,
       [](RunOptions* o, config::Cfg* c) {
         o->wipe_delete = true;
         c->nsa_del = 1;
       },
       engine::CF_OVERWRITE_DELETE_NSA, true},
      {"wipe only deletes", engine::MODE_COPY,
       [](RunOptions* o, config::Cfg*) { o->wipe_delete = true; }, engine::CF_OVERWRITE_DELETE,
       false},
      {"follow links", engine::MODE_COPY, [](RunOptions* o, config::Cfg*) { o->reparse = 0; },
       engine::CF_FOLLOW_REPARSE, true},
      {"never follow in move", engine::MODE_MOVE,
       [](RunOptions* o, config::Cfg*) { o->reparse = 0; }, engine::CF_FOLLOW_REPARSE, false},
      {"serial move", engine::MODE_MOVE, [](RunOptions*, config::Cfg* c) { c->serial_move = 1; },
       engine::CF_SERIAL_MOVE, true},
      {"linkdest", engine::MODE_COPY, [](RunOptions* o, config::Cfg*) { o->linkdest = 1; },
       engine::CF_LINKDEST, true},
      {"no large fetch", engine::MODE_COPY, [](RunOptions*, config::Cfg* c) { c->large_fetch = 0; },
       engine::CF_NO_LARGE_FETCH, true},
      {"del before copy", engine::MODE_SYNC, [](RunOptions*, config::Cfg* c) { c->del_sync = 1; },
       engine::CF_DEL_BEFORE_COPY, true},
      {"del before copy only in sync", engine::MODE_COPY,
       [](RunOptions*, config::Cfg* c) { c->del_sync = 1; }, engine::CF_DEL_BEFORE_COPY, false},
      {"prealloc 0", engine::MODE_COPY, [](RunOptions*, config::Cfg* c) { c->preAlloc2 = 0; },
       engine::CF_PREALLOC_LOCAL | engine::CF_PREALLOC_NET, true},
      {"prealloc 1", engine::MODE_COPY, [](RunOptions*, config::Cfg* c) { c->preAlloc2 = 1; },
       engine::CF_PREALLOC_NET, true},
      {"prealloc 1 not local", engine::MODE_COPY,
       [](RunOptions*, config::Cfg* c) { c->preAlloc2 = 1; }, engine::CF_PREALLOC_LOCAL, false},
      {"prealloc 2", engine::MODE_COPY, [](RunOptions*, config::Cfg* c) { c->preAlloc2 = 2; },
       engine::CF_PREALLOC_LOCAL, true},
      {"default flags", engine::MODE_COPY,
       [](RunOptions*, config::Cfg* c) {
         c->default_copy_flags = int64_t(engine::CF_CASE_SENSITIVE);
       },
       engine::CF_CASE_SENSITIVE, true},
      {"default unflags win", engine::MODE_COPY,
       [](RunOptions* o, config::Cfg* c) {
         // The option asks for the flag and the setting takes it away again, so the row fails if
         // the unflags are applied before the options.
         o->acl = true;
         c->default_copy_unflags = int64_t(engine::CF_WITH_ACL);
       },
       engine::CF_WITH_ACL, false},
  };
  for (const Case& c : cases) {
    // New objects for each row keep one row's changes out of the next.
    config::Cfg cc;
    cc.large_fetch = 1;
    cc.preAlloc2 = 3;
    cc.default_copy_flags = 0;
    cc.default_copy_unflags = 0;
    RunOptions oo;
    oo.file_log_mode = 1;
    // RunOptions starts with 1 here, so it is cleared to make the skip-empty rows set it
    // themselves.
    oo.skip_empty_dir = 0;
    c.apply(&oo, &cc);
    engine::RunParams r = Fill(oo, cc, c.mode);
    // Comparing with the whole mask demands every bit of a combined value: "prealloc 0" passes
    // only if both the local and the net flag are set. A row that expects false passes as soon as
    // one bit of its mask is missing.
    EXPECT_EQ((r.flags & c.bit) == c.bit, c.set) << c.what;
  }
}

TEST(RunControllerTest, VerifyFlags) {
  config::Cfg cfg;
  cfg.hashAdd = 0;
  cfg.hash_mode3 = 6;  // XXH3
  cfg.verifyMode = 0;
  cfg.verifyRemove = 0;
  cfg.verifyTimestamp = 0;
  RunOptions o;
  // A hash is chosen in the settings, but without verification or an added digest no hash bit
  // appears either.
  EXPECT_EQ(Fill(o, cfg, engine::MODE_COPY).verifyFlags, 0u);
  o.verify = true;
  EXPECT_EQ(Fill(o, cfg, engine::MODE_COPY).verifyFlags, engine::VF_VERIFY | engine::VF_XXH3);
  // Delete and test runs never verify.
  EXPECT_EQ(Fill(o, cfg, engine::MODE_DELETE).verifyFlags, 0u);
  EXPECT_EQ(Fill(o, cfg, engine::MODE_TEST).verifyFlags, 0u);

  cfg.verifyMode = 1;
  cfg.verifyRemove = 2;
  cfg.verifyTimestamp = 1;
  cfg.verifyRecopySkip = 1;
  o.verify_info = 1;
  // Full equality also catches surplus bits. The recopy bit depends on the overwrite rule: it is
  // expected with OW_NEWER and must be gone with OW_ALWAYS, though the settings stay the same.
  EXPECT_EQ(Fill(o, cfg, engine::MODE_COPY, engine::OW_NEWER).verifyFlags,
            engine::VF_VERIFY_SRC | engine::VF_FAIL_OLDTIME | engine::VF_STORE_INFO |
                engine::VF_MARK_TIME | engine::VF_RECOPY_SKIP | engine::VF_XXH3);
  EXPECT_EQ(Fill(o, cfg, engine::MODE_COPY, engine::OW_ALWAYS).verifyFlags & engine::VF_RECOPY_SKIP,
            0u);

  // Verify-record commands: listing only, so the verify option is left out.
  o = RunOptions();
  // The options were reset to drop `verify_info` from the step above. `verifyRecopySkip` stays 1
  // in the settings, so the equalities below also show that it adds nothing there.
  o.verify = true;
  cfg.verifyMode = 0;
  cfg.verifyRemove = 0;
  cfg.verifyTimestamp = 0;
  cfg.hashAdd = 0;
  cfg.hash_mode3 = 2;
  EXPECT_EQ(Fill(o, cfg, engine::MODE_VERIFY_READ).verifyFlags,
            engine::VF_INFO_DISP | engine::VF_SHA256);
  EXPECT_EQ(Fill(o, cfg, engine::MODE_VERIFY_CHECK).verifyFlags,
            engine::VF_INFO_CHECK | engine::VF_SHA256);
  // The verify command always verifies.
  o.verify = false;
  // The mask limits the check to these two bits, so others may be present in this mode.
  EXPECT_EQ(Fill(o, cfg, engine::MODE_VERIFY).verifyFlags & (engine::VF_VERIFY | engine::VF_SHA256),
            engine::VF_VERIFY | engine::VF_SHA256);
  // Digest without verification.
  cfg.hashAdd = 1;
  cfg.hash_mode3 = 5;
  EXPECT_EQ(Fill(o, cfg, engine::MODE_COPY).verifyFlags, engine::VF_DIGEST_ONLY | engine::VF_XXH64);
  cfg.hash_mode3 = 4;  // no such digest: no bit
  EXPECT_EQ(Fill(o, cfg, engine::MODE_COPY).verifyFlags, engine::VF_DIGEST_ONLY);
}

TEST(RunControllerTest, FieldMapping) {
  config::Cfg cfg;
  cfg.max_ovlsize = 2;
  cfg.max_ovlnum3 = 4;
  cfg.max_runnum = 3;
  cfg.nonbuf_minsize_ntfs2 = 64;
  cfg.cpuAffinity = 2;
  cfg.driveMap = "sda+sdb,nvme0n1";
  RunOptions o;
  o.bufsize_text = "256";
  o.time_grace_ms = 1500;
  o.ignore_errors = false;
  o.no_confirm_stop = true;
  // The inputs are in the user's units and the params in the engine's. The buffer text "256" and
  // the overlap size 2 are MiB and are shifted left by 20, 64 KiB become 65536 bytes, and 1500 ms
  // become 15000000 units of 100 ns.
  engine::RunParams p = Fill(o, cfg, engine::MODE_COPY);
  EXPECT_EQ(p.ctrlFlags, engine::EF_AUTO_STOP);
  EXPECT_EQ(p.bufSize, 256u << 20);
  EXPECT_EQ(p.maxOvlSize, 2u << 20);
  EXPECT_EQ(p.maxOvlNum, 4u);
  EXPECT_EQ(p.maxRunNum, 3);
  EXPECT_EQ(p.nbMinSizeNtfs, 65536);
  EXPECT_EQ(p.timeDiffGrace, 15000000);
  EXPECT_EQ(p.cpuAffinity, 2);
  EXPECT_STREQ(p.driveMap, "sda+sdb,nvme0n1");
  // With no filter text given, the date bound is 0 and the size bound is -1, which leaves 0 free
  // as a real size limit.
  EXPECT_EQ(p.fromDateFilter, 0);
  EXPECT_EQ(p.maxSizeFilter, -1);
  EXPECT_EQ(p.fileLogFlags, 3u);
  // A delete run gets 1 although the setting is still 2.
  EXPECT_EQ(Fill(o, cfg, engine::MODE_DELETE).cpuAffinity, 1);
  EXPECT_EQ(Fill(o, cfg, engine::MODE_TEST).fileLogFlags, 3u);
  // A listing-only copy writes no file log lines; verify commands do.
  EXPECT_EQ(Fill(o, cfg, engine::MODE_COPY, engine::OW_DIFF, kExecListingOnly).fileLogFlags, 0u);
  EXPECT_EQ(
      Fill(o, cfg, engine::MODE_VERIFY_READ, engine::OW_DIFF, kExecCommandLine, 3).fileLogFlags,
      3u);
  // At `no_ui` 2 a verify-read run writes no file log lines unless `verify_command` is set, which
  // the next check does.
  EXPECT_EQ(
      Fill(o, cfg, engine::MODE_VERIFY_READ, engine::OW_DIFF, kExecCommandLine, 2).fileLogFlags,
      0u);
  o.verify_command = true;
  EXPECT_EQ(
      Fill(o, cfg, engine::MODE_VERIFY_READ, engine::OW_DIFF, kExecCommandLine, 2).fileLogFlags,
      3u);

  // Buffer sizes that are no number become 0 (the engine rejects them).
  for (const char* text : {"abc", "", "-5"}) {
    o.bufsize_text = text;
    EXPECT_EQ(Fill(o, cfg, engine::MODE_COPY).bufSize, 0u) << text;
  }
  // The per-run limit of 9 replaces the 3 from the settings.
  o.run_limit_override = 9;
  EXPECT_EQ(Fill(o, cfg, engine::MODE_COPY).maxRunNum, 9);
}

}  // namespace

}  // namespace app
