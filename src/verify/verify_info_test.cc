#include "verify/verify_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "digest/digest.h"
#include "os/fd.h"
#include "os/fs_ops.h"
#include "os/xattr.h"
#include "testutil/testutil.h"

namespace verify {
namespace {

using digest::TDigest;

// Digest of `data` as TDigest computes it (the empty-input value for "").
std::string DigestOf(int type, const std::string& data) {
  TDigest d;
  EXPECT_TRUE(d.Init(type));
  uint8_t v[digest::kMaxDigestSize] = {};
  if (data.empty()) {
    d.GetZeroVal(v);
  } else {
    EXPECT_TRUE(d.Update(data.data(), static_cast<uint32_t>(data.size())));
    EXPECT_TRUE(d.GetVal(v));
  }
  return std::string(reinterpret_cast<char*>(v), TDigest::DigestSize(type));
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string Hex(const std::string& s) { return digest::DigestToHex(Bytes(s), s.size()); }

// Sets TZ for the life of the object so that local times are predictable.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

struct MountGuard {
  std::string dir;
  ~MountGuard() {
    if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

class VerifyInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = os::UniqueFd(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
    if (!testutil::TakesUserXattrs(tmp_.path()))
      GTEST_SKIP() << "the temporary directory takes no user attributes";
  }

  // Creates `name` with `data` and a last-write time with sub-second digits.
  void MakeFile(const std::string& name, const std::string& data) {
    testutil::WriteFile(tmp_ / name, data);
    ASSERT_TRUE(os::SetTimesAt(dir_.get(), name.c_str(), -1, kMtime, 0, 42));
  }

  os::EntryInfo Stat(const std::string& name) {
    os::EntryInfo e;
    EXPECT_TRUE(os::StatAt(dir_.get(), name.c_str(), false, &e)) << name;
    return e;
  }

  // The record stored with `name`, or "" when none can be read.
  std::string Record(const std::string& name) {
    std::string v;
    os::GetXattrAt(dir_.get(), name.c_str(), false, kVerifyAttr, os::kXattrMaxValue, &v);
    return v;
  }

  // A digest function over the file's real contents that counts its calls.
  DigestFn Hasher(const std::string& name, int* calls, bool fail = false) {
    return [this, name, calls, fail](int type, uint8_t* out) {
      ++*calls;
      if (fail) return false;
      std::string d = DigestOf(type, testutil::ReadFile(tmp_ / name));
      std::memcpy(out, d.data(), d.size());
      return true;
    };
  }

  CheckOutcome Check(const std::string& name, CheckMode mode, int* calls, bool fail = false) {
    return CheckVerifyInfoAt(dir_.get(), name.c_str(), false, mode, Stat(name).size,
                             Hasher(name, calls, fail));
  }

  static constexpr int64_t kMtime = 132224078451234567LL;  // 2020-01-02 03:04:05.1234567 UTC
  testutil::TempDir tmp_;
  os::UniqueFd dir_;
};

TEST(VerifyInfoFormat, ExactTextOfBothForms) {
  ScopedTz tz("UTC");
  const int64_t now = 133486382450000000LL;  // 2024-01-02 03:04:05 UTC
  const std::string src("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  const std::string dst("\xfe\xdc\xba\x98\x76\x54\x32\x10", 8);
  RecordInput in;
  in.type = digest::DIGEST_XXH64;
  in.src_digest = Bytes(src);
  in.dst_digest = Bytes(dst);
  in.size = 1234567890123LL;
  in.mtime = 132224078451234567LL;
  EXPECT_EQ(
      "{done=20240102-030405(0x1da3d285848c080), ftime=20200102-030405(0x1d5c1194ad6d707), "
      "size=1234567890123, xxhash=0123456789abcdef}",
      FormatVerifyInfo(in, now));
  in.done = false;
  EXPECT_EQ(
      "{error=20240102-030405(0x1da3d285848c080), ftime=20200102-030405(0x1d5c1194ad6d707), "
      "size=1234567890123, xxhash(src=0123456789abcdef, dst=fedcba9876543210)}",
      FormatVerifyInfo(in, now));

  // Local times follow the zone; the FILETIME values do not.
  ScopedTz tokyo("JST-9");
  in.done = true;
  EXPECT_EQ(
      "{done=20240102-120405(0x1da3d285848c080), ftime=20200102-120405(0x1d5c1194ad6d707), "
      "size=1234567890123, xxhash=0123456789abcdef}",
      FormatVerifyInfo(in, now));
}

// Every digest a run can be set to (hash_mode3 0-3 and 5-8) is written with
// real file data, read back to the same values, and checks good. MD5
// (hash_mode3 0) included: its records parse like the others.
TEST_F(VerifyInfoTest, EveryDigestRoundTripsAndChecksGood) {
  const std::string data = testutil::PatternData(300000, 7);
  for (int mode : {0, 1, 2, 3, 5, 6, 7, 8}) {
    int type = digest::DigestTypeFromVerifyFlags(digest::VerifyFlagFromHashMode(mode));
    std::string name = std::string("f_") + digest::DigestName(type);
    SCOPED_TRACE(name);
    MakeFile(name, data);
    std::string dig = DigestOf(type, data);
    RecordInput in;
    in.type = type;
    in.src_digest = Bytes(dig);
    in.size = static_cast<int64_t>(data.size());
    in.mtime = kMtime;
    int64_t t0 = os::NowFileTime();
    os::UniqueFd fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(WriteStatus::kWritten, WriteVerifyInfo(fd.get(), in));
    int64_t t1 = os::NowFileTime();

    std::string text;
    bool too_long = true;
    ASSERT_TRUE(ReadVerifyInfo(fd.get(), &text, &too_long));
    EXPECT_FALSE(too_long);

    VerifyInfo r;
    ASSERT_TRUE(ParseVerifyInfo(text, &r)) << text;
    EXPECT_EQ(type, r.type);
    EXPECT_EQ(dig, std::string(reinterpret_cast<char*>(r.digest), dig.size()));
    EXPECT_EQ(300000, r.size);
    EXPECT_EQ(kMtime, r.file_time);
    EXPECT_GE(r.done_time, t0);
    EXPECT_LE(r.done_time, t1);
    // Stored exactly as formatted, the digest under its lower-case name.
    EXPECT_EQ(FormatVerifyInfo(in, r.done_time), text);
    EXPECT_NE(
        std::string::npos,
        text.find(", size=300000, " + std::string(digest::DigestName(type)) + "=" + Hex(dig) + "}"))
        << text;

    int calls = 0;
    CheckOutcome c = Check(name, CheckMode::kCheck, &calls);
    EXPECT_EQ(kLineVerifyOK, c.kind);
    EXPECT_EQ(1, calls);
    EXPECT_FALSE(c.list_failure);
    EXPECT_EQ("  VerifyOK: /d/" + name + " : " + text + "\r\n", c.Line("/d/" + name));

    c = Check(name, CheckMode::kRead, &calls);
    EXPECT_EQ(kLineInfo, c.kind);
    EXPECT_EQ(1, calls);  // listing never hashes
    EXPECT_EQ("  Info: /d/" + name + " : " + text + "\r\n", c.Line("/d/" + name));
  }
}

// Writing the record leaves the last-write time as it was, to the
// nanosecond, through a descriptor and through a name; a file without its
// owner's write bit gets the record and keeps its mode.
TEST_F(VerifyInfoTest, WritingKeepsTimesAndMode) {
  const std::string data = testutil::PatternData(5000, 3);
  std::string dig = DigestOf(digest::DIGEST_XXH3, data);
  RecordInput in;
  in.type = digest::DIGEST_XXH3;
  in.src_digest = Bytes(dig);
  in.size = 5000;
  in.mtime = kMtime;

  MakeFile("a", data);
  MakeFile("b", data);
  ASSERT_EQ(0, ::chmod((tmp_ / "b").c_str(), 0444));
  os::EntryInfo a0 = Stat("a"), b0 = Stat("b");
  ::usleep(20000);  // a changed time would differ from the one before
  {
    os::UniqueFd fd(::openat(dir_.get(), "a", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(WriteStatus::kWritten, WriteVerifyInfo(fd.get(), in));
  }
  EXPECT_EQ(WriteStatus::kWritten, WriteVerifyInfoAt(dir_.get(), "b", in));
  for (auto [name, before] : {std::pair{"a", a0}, std::pair{"b", b0}}) {
    SCOPED_TRACE(name);
    os::EntryInfo after = Stat(name);
    EXPECT_EQ(before.mtime, after.mtime);
    EXPECT_EQ(before.mtime_rem, after.mtime_rem);
    EXPECT_EQ(before.mode, after.mode);
    EXPECT_EQ(before.size, after.size);
    VerifyInfo r;
    EXPECT_TRUE(ParseVerifyInfo(Record(name), &r));
  }
  // A second write replaces the record.
  in.size = 1;
  EXPECT_EQ(WriteStatus::kWritten, WriteVerifyInfoAt(dir_.get(), "a", in));
  VerifyInfo r;
  ASSERT_TRUE(ParseVerifyInfo(Record("a"), &r));
  EXPECT_EQ(1, r.size);

  // A symbolic link itself takes no user attributes: a plain failure.
  ASSERT_EQ(0, ::symlink("a", (tmp_ / "ln").c_str()));
  EXPECT_EQ(WriteStatus::kFailed, WriteVerifyInfoAt(dir_.get(), "ln", in));
  EXPECT_EQ(EPERM, errno);
}

// Permission to store the record is the file's write permission: an owner
// who may not write gets the write bit for the moment; anyone else fails.
TEST_F(VerifyInfoTest, ReadOnlyFileOfAnotherUser) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to act as another user";
  const uid_t kUser = 65534;
  const std::string data = "abc";
  std::string dig = DigestOf(digest::DIGEST_SHA1, data);
  RecordInput in;
  in.type = digest::DIGEST_SHA1;
  in.src_digest = Bytes(dig);
  in.size = 3;
  in.mtime = kMtime;
  MakeFile("mine", data);
  MakeFile("theirs", data);
  ASSERT_EQ(0, ::chmod(tmp_.path().c_str(), 0755));
  ASSERT_EQ(0, ::chown((tmp_ / "mine").c_str(), kUser, kUser));
  ASSERT_EQ(0, ::chmod((tmp_ / "mine").c_str(), 0444));
  ASSERT_EQ(0, ::chmod((tmp_ / "theirs").c_str(), 0444));
  os::UniqueFd mine(::openat(dir_.get(), "mine", O_RDONLY | O_CLOEXEC));
  os::UniqueFd theirs(::openat(dir_.get(), "theirs", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(mine && theirs);
  os::EntryInfo before = Stat("mine");
  if (::seteuid(kUser) != 0) GTEST_SKIP() << "cannot switch to uid " << kUser;
  WriteStatus st_mine = WriteVerifyInfo(mine.get(), in);
  WriteStatus st_theirs = WriteVerifyInfo(theirs.get(), in);
  int err_theirs = errno;
  ASSERT_EQ(0, ::seteuid(0));
  EXPECT_EQ(WriteStatus::kWritten, st_mine);
  EXPECT_EQ(WriteStatus::kFailed, st_theirs);
  EXPECT_EQ(EACCES, err_theirs);
  os::EntryInfo after = Stat("mine");
  EXPECT_EQ(before.mode, after.mode);
  EXPECT_EQ(before.mtime, after.mtime);
  EXPECT_EQ(before.mtime_rem, after.mtime_rem);
  EXPECT_NE("", Record("mine"));
  EXPECT_EQ("", Record("theirs"));
}

TEST(VerifyInfoParse, Pieces) {
  VerifyInfo r;
  // Blanks before pieces, upper-case hex, unknown pieces and the order of
  // pieces do not matter.
  ASSERT_TRUE(
      ParseVerifyInfo("{ size=42,\tsha1=DA39A3EE5E6B4B0D3255BFEF95601890AFD80709, "
                      "extra=1, ftime=x(0xAbC), done=0x10}",
                      &r));
  EXPECT_EQ(42, r.size);
  EXPECT_EQ(0xabc, r.file_time);
  EXPECT_EQ(0x10, r.done_time);
  EXPECT_EQ(digest::DIGEST_SHA1, r.type);
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", digest::DigestToHex(r.digest, 20));

  // A short digest fills what it has and leaves the rest zero.
  ASSERT_TRUE(ParseVerifyInfo("{md5=0102}", &r));
  EXPECT_EQ(digest::DIGEST_MD5, r.type);
  EXPECT_EQ("01020000000000000000000000000000", digest::DigestToHex(r.digest, 16));
  EXPECT_EQ(0, r.size);

  struct Bad {
    const char* why;
    std::string text;
  };
  const Bad bad[] = {
      {"empty", ""},
      {"braces only", "{}"},
      {"no opening brace", "xxh3=00}"},
      {"no closing brace", "{xxh3=00"},
      {"brace not last", "{xxh3=00} "},
      {"done without 0x", "{done=20240101-000000(1234), xxh3=00}"},
      {"ftime without 0x", "{ftime=20240101-000000, xxh3=00}"},
      {"no digest", "{done=x(0x1), ftime=x(0x2), size=3}"},
      {"digest named none", "{size=0, none=}"},
      {"failed form", "{error=x(0x1), ftime=x(0x2), size=3, xxh3(src=00, dst=01)}"},
      {"unknown digest", "{crc32=00000000}"},
      {"name not at the start of a piece", "{x xxh3=00}"},
      {"too long", "{xxh3=00, pad=" + std::string(kMaxRecordSize, 'p') + "}"},
  };
  for (const Bad& b : bad) {
    r.type = 99;
    EXPECT_FALSE(ParseVerifyInfo(b.text, &r)) << b.why;
    EXPECT_EQ(digest::DIGEST_NONE, r.type) << b.why;
  }
  // 512 bytes exactly is still a record.
  std::string edge = "{xxh3=00, pad=";
  edge += std::string(kMaxRecordSize - edge.size() - 1, 'p') + "}";
  ASSERT_EQ(kMaxRecordSize, edge.size());
  EXPECT_TRUE(ParseVerifyInfo(edge, &r));
}

// Records that are broken, forged, of another digest or truncated, checked
// against a real file: each gives its line kind; only records that parse
// and match the size lead to hashing; the file is never written to.
TEST_F(VerifyInfoTest, CheckOutcomes) {
  ScopedTz tz("UTC");
  const std::string data = testutil::PatternData(70000, 11);
  const std::string xxh3 = DigestOf(digest::DIGEST_XXH3, data);
  const std::string sha256 = DigestOf(digest::DIGEST_SHA256, data);
  std::string forged = xxh3;
  forged[5] ^= 1;
  auto record = [&](bool done, int type, const std::string& src, int64_t size,
                    const std::string& dst = "") {
    RecordInput in;
    in.done = done;
    in.type = type;
    in.src_digest = Bytes(src);
    in.dst_digest = dst.empty() ? nullptr : Bytes(dst);
    in.size = size;
    in.mtime = kMtime;
    return FormatVerifyInfo(in, 133486382450000000LL);
  };
  const std::string good = record(true, digest::DIGEST_XXH3, xxh3, 70000);
  // The XXH3 value under the SHA-256 name.
  std::string renamed = good;
  renamed.replace(renamed.find(", xxh3="), 7, ", sha256=");
  const std::string too_long =
      good.substr(0, good.size() - 1) + ", pad=" + std::string(kMaxRecordSize, 'p') + "}";

  struct Case {
    const char* why;
    std::string stored;  // "-" for no record at all
    uint32_t kind;
    bool hashed;
    bool list_failure;
  };
  const Case cases[] = {
      {"good", good, kLineVerifyOK, true, false},
      {"another digest", record(true, digest::DIGEST_SHA256, sha256, 70000), kLineVerifyOK, true,
       false},
      {"forged digest", record(true, digest::DIGEST_XXH3, forged, 70000), kLineVerifyNG, true,
       true},
      {"digest of another kind", renamed, kLineVerifyNG, true, true},
      {"digest cut short", good.substr(0, good.size() - 9) + "}", kLineVerifyNG, true, true},
      {"size differs", record(true, digest::DIGEST_XXH3, xxh3, 69999), kLineSizeNG, false, true},
      {"failed form", record(false, digest::DIGEST_XXH3, xxh3, 70000, forged), kLineInfoErr, false,
       false},
      {"truncated", good.substr(0, good.size() / 2), kLineInfoErr, false, false},
      {"closing brace lost", good.substr(0, good.size() - 1), kLineInfoErr, false, false},
      {"longer than a record", too_long, kLineInfoErr, false, false},
      {"garbage", std::string("\x01\xff{}\n", 5), kLineInfoErr, false, false},
      {"empty value", "", kLineNoInfo, false, false},
      {"no record", "-", kLineNoInfo, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string name = "c" + std::to_string(n++);
    MakeFile(name, data);
    if (c.stored != "-") {
      ASSERT_TRUE(os::SetXattrAt(dir_.get(), name.c_str(), false, kVerifyAttr, c.stored));
    }
    os::EntryInfo before = Stat(name);
    struct stat st0, st1;
    ASSERT_EQ(0, ::fstatat(dir_.get(), name.c_str(), &st0, 0));
    int calls = 0;
    CheckOutcome o = Check(name, CheckMode::kCheck, &calls);
    EXPECT_EQ(c.kind, o.kind);
    EXPECT_EQ(c.hashed ? 1 : 0, calls);
    EXPECT_EQ(c.list_failure, o.list_failure);
    if (c.kind == kLineVerifyNG) {
      EXPECT_EQ(Hex(DigestOf(o.record.type, data)),
                digest::DigestToHex(o.digest, TDigest::DigestSize(o.record.type)));
    }
    std::string line = o.Line("/src/" + name);
    if (c.kind == kLineNoInfo) {
      EXPECT_EQ("  NoInfo: /src/" + name + ":\r\n", line);
    } else {
      // A stored line break shows escaped, so that it starts no line.
      std::string shown;
      for (char ch : c.stored.substr(0, kMaxRecordSize))
        shown += ch == '\n' ? std::string("\\n") : std::string(1, ch);
      EXPECT_EQ(std::string("  ") + LinePrefix(c.kind) + "/src/" + name + " : " + shown + "\r\n",
                line);
    }
    // Nothing was written: times (change time included) and the record stay.
    os::EntryInfo after = Stat(name);
    EXPECT_EQ(before.mtime, after.mtime);
    EXPECT_EQ(before.mtime_rem, after.mtime_rem);
    ASSERT_EQ(0, ::fstatat(dir_.get(), name.c_str(), &st1, 0));
    EXPECT_EQ(st0.st_ctim.tv_sec, st1.st_ctim.tv_sec);
    EXPECT_EQ(st0.st_ctim.tv_nsec, st1.st_ctim.tv_nsec);
    EXPECT_EQ(c.stored == "-" ? "" : c.stored, Record(name));
  }
}

TEST_F(VerifyInfoTest, ReadErrorsAndEmptyFiles) {
  // The file cannot be read in full: ReadErr, with the record shown.
  const std::string data = "some bytes";
  std::string dig = DigestOf(digest::DIGEST_XXH64, data);
  RecordInput in;
  in.type = digest::DIGEST_XXH64;
  in.src_digest = Bytes(dig);
  in.size = static_cast<int64_t>(data.size());
  in.mtime = kMtime;
  MakeFile("r", data);
  ASSERT_EQ(WriteStatus::kWritten, WriteVerifyInfoAt(dir_.get(), "r", in));
  int calls = 0;
  CheckOutcome o = Check("r", CheckMode::kCheck, &calls, /*fail=*/true);
  EXPECT_EQ(kLineReadErr, o.kind);
  EXPECT_EQ(1, calls);
  EXPECT_FALSE(o.list_failure);
  EXPECT_EQ("  ReadErr: r : " + Record("r") + "\r\n", o.Line("r"));

  // Empty files: the digest of empty input checks good, and so does the
  // XXH3 value that old records of empty files carry; any other value not.
  struct Empty {
    int type;
    std::string hex;
    uint32_t kind;
  };
  const Empty empties[] = {
      {digest::DIGEST_XXH3, Hex(DigestOf(digest::DIGEST_XXH3, "")), kLineVerifyOK},
      {digest::DIGEST_MD5, Hex(DigestOf(digest::DIGEST_MD5, "")), kLineVerifyOK},
      {digest::DIGEST_XXH3, "07fd4e968e916ae11f17545bce1061f1", kLineVerifyOK},
      {digest::DIGEST_XXH3, "07fd4e968e916ae11f17545bce1061f2", kLineVerifyNG},
      {digest::DIGEST_SHA256, "07fd4e968e916ae11f17545bce1061f1", kLineVerifyNG},
  };
  int n = 0;
  for (const Empty& e : empties) {
    std::string name = "e" + std::to_string(n++);
    SCOPED_TRACE(name);
    MakeFile(name, "");
    std::string text = std::string(
                           "{done=20240101-000000(0x1), ftime=20240101-000000(0x2), "
                           "size=0, ") +
                       digest::DigestName(e.type) + "=" + e.hex + "}";
    ASSERT_TRUE(os::SetXattrAt(dir_.get(), name.c_str(), false, kVerifyAttr, text));
    o = Check(name, CheckMode::kCheck, &calls);
    EXPECT_EQ(e.kind, o.kind);
  }
}

// A record on a link's target is read through the link only when links are
// followed; the link itself has none.
TEST_F(VerifyInfoTest, LinksAreReadOnlyWhenFollowed) {
  const std::string data = "linked";
  std::string dig = DigestOf(digest::DIGEST_XXH3, data);
  RecordInput in;
  in.type = digest::DIGEST_XXH3;
  in.src_digest = Bytes(dig);
  in.size = 6;
  MakeFile("t", data);
  ASSERT_EQ(WriteStatus::kWritten, WriteVerifyInfoAt(dir_.get(), "t", in));
  ASSERT_EQ(0, ::symlink("t", (tmp_ / "ln").c_str()));
  std::string text;
  bool too_long;
  EXPECT_FALSE(ReadVerifyInfoAt(dir_.get(), "ln", false, &text, &too_long));
  ASSERT_TRUE(ReadVerifyInfoAt(dir_.get(), "ln", true, &text, &too_long));
  EXPECT_EQ(Record("t"), text);
  int calls = 0;
  CheckOutcome o =
      CheckVerifyInfoAt(dir_.get(), "ln", true, CheckMode::kCheck, 6, Hasher("t", &calls));
  EXPECT_EQ(kLineVerifyOK, o.kind);
}

// A volume without user attributes (ramfs, mounted by the test as root)
// gets no record; the write says so as "unsupported", and checking finds no
// record.
TEST(VerifyInfoVolume, NoUserAttributes) {
  testutil::TempDir tmp;
  std::string mnt = tmp / "ram";
  testutil::MakeDirs(mnt);
  if (::mount("ramfs", mnt.c_str(), "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "mounting a ramfs is not permitted";
  MountGuard guard{mnt};
  testutil::WriteFile(mnt + "/f", "data");
  std::string dig = DigestOf(digest::DIGEST_XXH3, "data");
  RecordInput in;
  in.type = digest::DIGEST_XXH3;
  in.src_digest = Bytes(dig);
  in.size = 4;
  {
    os::UniqueFd fd(::open((mnt + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(WriteStatus::kUnsupported, WriteVerifyInfo(fd.get(), in));
    EXPECT_TRUE(os::XattrUnsupported(errno));
  }
  EXPECT_EQ(WriteStatus::kUnsupported, WriteVerifyInfoAt(AT_FDCWD, (mnt + "/f").c_str(), in));
  int calls = 0;
  CheckOutcome o = CheckVerifyInfoAt(AT_FDCWD, (mnt + "/f").c_str(), false, CheckMode::kCheck, 4,
                                     [&](int, uint8_t*) { return ++calls, true; });
  EXPECT_EQ(kLineNoInfo, o.kind);
  EXPECT_EQ(0, calls);
}

TEST(VerifyInfoLine, PrefixOrderAndLayout) {
  struct Case {
    uint32_t bits;
    const char* prefix;
  };
  const Case cases[] = {
      {0, ""},
      {kLineInfo, "Info: "},
      {kLineNoInfo, "NoInfo: "},
      {kLineVerifyOK, "VerifyOK: "},
      {kLineSizeNG, "SizeNG: "},
      {kLineVerifyNG, "VerifyNG: "},
      {kLineReadErr, "ReadErr: "},
      {kLineInfoErr, "InfoErr: "},
      {kLineSymlink, "Symlink/etc: "},
      {kLineInfo | kLineVerifyOK, "VerifyOK: "},  // the first in table order wins
      {kLineSymlink | kLineSizeNG, "Symlink/etc: "},
      {kLineInfoErr | kLineReadErr | kLineIndent2, "ReadErr: "},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.prefix, LinePrefix(c.bits)) << c.bits;

  const std::string text = "{x}";
  EXPECT_EQ("/src/dir/:\r\n", FormatVerifyLine("/src/dir/", nullptr, 0));
  EXPECT_EQ(" Info: /a : {x}\r\n", FormatVerifyLine("/a", &text, kLineInfo | kLineIndent1));
  EXPECT_EQ("    NoInfo: /a:\r\n", FormatVerifyLine("/a", nullptr, kLineNoInfo | kLineIndent4));
  EXPECT_EQ("  Symlink/etc: /l:\r\n", FormatVerifyLine("/l", nullptr, kLineSymlink | kLineIndent2));
  // The text shown ends at a NUL and after 512 bytes.
  const std::string nul("{a\0b}", 5);
  EXPECT_EQ("  InfoErr: /a : {a\r\n", FormatVerifyLine("/a", &nul, kLineInfoErr | kLineIndent2));
  // A line break in the record is shown escaped and adds no line.
  const std::string breaks = "{a\r\nb\n}";
  EXPECT_EQ("  InfoErr: /a : {a\\r\\nb\\n}\r\n",
            FormatVerifyLine("/a", &breaks, kLineInfoErr | kLineIndent2));
  const std::string longer(600, 'z');
  EXPECT_EQ("InfoErr: /a : " + std::string(512, 'z') + "\r\n",
            FormatVerifyLine("/a", &longer, kLineInfoErr));
}

}  // namespace
}  // namespace verify
