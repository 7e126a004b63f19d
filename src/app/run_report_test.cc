/*
 * Builds RunReport values by hand, turns them into text with RunReportJson and parses that text
 * back with nlohmann::json, so the checks see the document as a reader would. The first test
 * follows odd byte strings through the text fields and their _hex twins, the second covers the
 * outcome, the counters and the record check results, and the last one the time fields. The cases
 * share no state, and each report sets only the fields it needs, leaving the rest at their
 * defaults.
 */
#include "app/run_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace app {

namespace {

using nlohmann::json;

using testutil::Unhex;

// The bytes a text field stands for: its _hex twin when there is one.
std::string BytesOf(const json& obj, const std::string& key) {
  // The twin is looked for first because the plain field has lost its invalid bytes to U+FFFD by
  // then. The key itself must exist, as operator[] on a const json object does not add a missing
  // one.
  if (obj.contains(key + "_hex")) return Unhex(obj[key + "_hex"]);
  return obj[key];
}

TEST(RunReportTest, NamesOfAnyBytesRoundTrip) {
  RunReport r;
  r.version = "1.0";
  r.started = true;
  r.mode = engine::MODE_COPY;
  r.over_write = engine::OW_DIFF;
  // A hex escape takes in all hex digits that follow it, so the characters after these escapes
  // matter: the t in \xe9t ends the escape, while a letter from a to f would be swallowed by it.
  const std::string odd[] = {
      "/data/plain",
      "/data/new\nline \"quoted\" back\\slash \t\x01\x1f",
      "/data/latin1 \xe9t\xe9",              // not UTF-8
      "/data/cut \xe5\x86",                  // a sequence cut short
      "/data/overlong \xc0\xaf",             // not the shortest form
      "/data/caf\xc3\xa9 \xf0\x9f\x93\xb7",  // valid UTF-8
  };
  for (const std::string& s : odd) r.options.sources.push_back(s);
  // The byte 0xff occurs nowhere in valid UTF-8, so this single field needs a twin too.
  r.options.destination = "/dst/\xff";
  engine::ErrorRecord e;
  e.line = "OpenFile(Permission denied 13) : /data/latin1 \xe9t\xe9";
  e.operation = "OpenFile";
  e.path = "/data/latin1 \xe9t\xe9";
  e.code = 13;
  r.errors.push_back(e);

  const json j = json::parse(RunReportJson(r));
  ASSERT_EQ(j["sources"].size(), std::size(odd));
  ASSERT_TRUE(j.contains("sources_hex"));
  for (size_t i = 0; i < std::size(odd); ++i) {
    // sources_hex runs parallel to sources, with null at each entry that is already exact, so the
    // index i fits both arrays.
    if (j["sources_hex"][i].is_null()) {
      EXPECT_EQ(j["sources"][i], odd[i]) << i;
    } else {
      EXPECT_EQ(Unhex(j["sources_hex"][i]), odd[i]) << i;
    }
  }
  EXPECT_TRUE(j["sources_hex"][0].is_null());
  EXPECT_TRUE(j["sources_hex"][1].is_null()) << "control bytes are valid UTF-8";
  EXPECT_FALSE(j["sources_hex"][2].is_null());
  // Each 0xe9 becomes its own U+FFFD (ef bf bd) and the t between them survives.
  EXPECT_EQ(j["sources"][2], "/data/latin1 \xef\xbf\xbdt\xef\xbf\xbd");
  EXPECT_EQ(BytesOf(j, "destination"), "/dst/\xff");
  const json& err = j["errors"][0];
  EXPECT_EQ(BytesOf(err, "path"), e.path);
  EXPECT_EQ(BytesOf(err, "message"), e.line);
  // The symbolic name is derived from code 13, since the record itself holds only the number.
  EXPECT_EQ(err["errno"], "EACCES");
  EXPECT_EQ(err["code"], 13);
  EXPECT_FALSE(j.contains("arguments_hex")) << "only where needed";
}

TEST(RunReportTest, OutcomeAndCounters) {
  struct Case {
    bool started, cancelled, stopped;
    int exit_status;
    const char* want;
  } cases[] = {
      {true, false, false, 0, "ok"},          {true, false, false, 255, "errors"},
      {true, false, true, 255, "stopped"},    {true, true, false, 255, "cancelled"},
      {false, true, false, 255, "cancelled"}, {false, false, false, 255, "refused"},
  };
  for (const Case& c : cases) {
    RunReport r;
    r.started = c.started;
    r.cancelled = c.cancelled;
    r.stopped = c.stopped;
    r.exit_status = c.exit_status;
    r.total.writeFiles = 7;
    const json j = json::parse(RunReportJson(r));
    EXPECT_EQ(j["outcome"], c.want);
    EXPECT_EQ(j["exit_status"], c.exit_status);
    EXPECT_EQ(j["schema_version"], kSchemaVersion);
    // A run that never started has no counters, only why it did not.
    if (c.started) {
      EXPECT_EQ(j["counters"]["written_files"], 7);
    } else {
      // The report did set writeFiles to 7, so the null comes from `started` alone.
      EXPECT_TRUE(j["counters"].is_null());
    }
  }
  // Record checks carry their outcomes by kind.
  RunReport r;
  r.started = true;
  r.mode = engine::MODE_VERIFY_CHECK;
  r.check_kinds[2] = 5;  // VerifyOK
  r.check_kinds[4] = 1;  // VerifyNG
  const json j = json::parse(RunReportJson(r));
  EXPECT_EQ(j["verify_outcomes"]["VerifyOK"], 5);
  EXPECT_EQ(j["verify_outcomes"]["VerifyNG"], 1);
  // A kind that was not counted still appears, as 0.
  EXPECT_EQ(j["verify_outcomes"]["NoInfo"], 0);
  EXPECT_EQ(j["mode"], "verify_check");
}

TEST(RunReportTest, TimesAreUtc) {
  // 2024-05-01 10:00:00.123 UTC.
  const int64_t ft = 116444736000000000LL + (1714557600LL * 1000 + 123) * 10000;
  // A FILETIME counts 100 ns units, 10000 to the millisecond; 116444736000000000 is the start of
  // 1970 on that scale.
  EXPECT_EQ(IsoUtc(ft), "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(IsoUtc(116444736000000000LL), "1970-01-01T00:00:00.000Z");
  RunReport r;
  r.start_filetime = ft;
  // 1500 ms later, so .123 becomes 1.623 seconds past the minute; the ticks below are 2500 - 1000
  // = 1500 ms apart as well.
  r.end_filetime = ft + 10000 * 1500;
  r.start_tick_ms = 1000;
  r.end_tick_ms = 2500;
  const json j = json::parse(RunReportJson(r));
  EXPECT_EQ(j["start_time"], "2024-05-01T10:00:00.123Z");
  EXPECT_EQ(j["end_time"], "2024-05-01T10:00:01.623Z");
  EXPECT_DOUBLE_EQ(j["elapsed_seconds"].get<double>(), 1.5);
}

}  // namespace

}  // namespace app
