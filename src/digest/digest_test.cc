/*
 * Compares the digest code with outside sources: command-line tools run on the same data, and
 * known digests written into the tests. Helpers run a whole Init, Update and GetVal pass and
 * return hex, so comparisons are between texts. Other tests take one TDigest through resets and
 * changes of type, try unknown codes and check the name, size and flag tables. The tools must be
 * installed and the OpenSSL library loadable, or the tests fail.
 */
#include "digest/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace digest {

namespace {

// Reading ends the digest, so the caller needs Reset or Init before using d again. Only the first
// Size() bytes of out are filled and converted.
std::string HexOf(TDigest& d) {
  uint8_t out[kMaxDigestSize];
  EXPECT_TRUE(d.GetVal(out));
  return DigestToHex(out, d.Size());
}

// chunk must not be 0, or i would never advance. Empty data makes no Update call at all, so GetVal
// then follows Init directly.
std::string Digest(int type, const std::string& data, size_t chunk) {
  TDigest d;
  EXPECT_TRUE(d.Init(type));
  for (size_t i = 0; i < data.size(); i += chunk) {
    size_t n = std::min(chunk, data.size() - i);
    EXPECT_TRUE(d.Update(data.data() + i, uint32_t(n)));
  }
  return HexOf(d);
}

// First word of a reference tool's output line.
std::string Reference(const std::string& cmd, const std::string& file) {
  // The single quotes keep a path with blanks together as one argument.
  auto r = testutil::Shell(cmd + " '" + file + "'");
  EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
  std::string out = r.out;
  // openssl dgst prints "NAME(file)= hex".
  auto eq = out.find("= ");
  // Skips "= " and leaves out the newline. In "SHA(f)= ab\n" eq is 6 and the newline is at 10, so
  // two characters are taken from position 8.
  if (eq != std::string::npos) return out.substr(eq + 2, out.find('\n') - eq - 2);
  return out.substr(0, out.find(' '));
}

TEST(DigestTest, MatchesReferenceToolsAcrossSizes) {
  testutil::TempDir tmp;
  struct Algo {
    int type;
    const char* cmd;
  };
  const Algo algos[] = {
      {DIGEST_XXH3, "xxh128sum"},
      {DIGEST_XXH64, "xxhsum -H1"},
      {DIGEST_MD5, "md5sum"},
      {DIGEST_SHA1, "sha1sum"},
      {DIGEST_SHA256, "sha256sum"},
      {DIGEST_SHA512, "sha512sum"},
      {DIGEST_SHA3_256, "openssl dgst -sha3-256 -r"},
      {DIGEST_SHA3_512, "openssl dgst -sha3-512 -r"},
  };
  // Sizes sit just below, at and just above 4 KiB, 32 KiB and 1 MiB, where mistakes in block
  // handling tend to show, plus empty input and a large uneven size.
  const size_t sizes[] = {0,     1,     4095,    4096,    4097,    32767,
                          32768, 32769, 1048575, 1048576, 1048577, 3 * 1048576 + 12345};
  for (size_t size : sizes) {
    std::string data = testutil::PatternData(size, uint32_t(size));
    std::string file = tmp / ("f" + std::to_string(size));
    testutil::WriteFile(file, data);
    for (const Algo& a : algos) {
      std::string want = Reference(a.cmd, file);
      // Whole buffer at once and in uneven pieces must agree with the tool.
      EXPECT_EQ(Digest(a.type, data, size ? size : 1), want) << a.cmd << " size " << size;
      // 7919 is odd, so pieces end inside an algorithm's block and the state must carry the
      // remainder over to the next Update.
      EXPECT_EQ(Digest(a.type, data, 7919), want) << a.cmd << " size " << size;
    }
  }
}

TEST(DigestTest, EmptyInputEqualsZeroValue) {
  for (int t = 1; t <= 8; ++t) {
    TDigest d;
    ASSERT_TRUE(d.Init(t));
    uint8_t zero[kMaxDigestSize];
    // Called before the real digest is read from the same object, which also shows that the
    // running state is left alone.
    d.GetZeroVal(zero);
    EXPECT_EQ(HexOf(d), DigestToHex(zero, d.Size())) << DigestName(t);
  }
  TDigest d;
  uint8_t z[kMaxDigestSize];
  ASSERT_TRUE(d.Init(DIGEST_SHA1));
  d.GetZeroVal(z);
  // The loop above would pass if both paths were wrong in the same way; fixed values rule that
  // out.
  EXPECT_EQ(DigestToHex(z, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  ASSERT_TRUE(d.Init(DIGEST_XXH3));
  d.GetZeroVal(z);
  EXPECT_EQ(DigestToHex(z, 16), "99aa06d3014798d86001c324468d497f");
  ASSERT_TRUE(d.Init(DIGEST_XXH64));
  d.GetZeroVal(z);
  EXPECT_EQ(DigestToHex(z, 8), "ef46db3751d8e999");
}

TEST(DigestTest, ResetAndTypeSwitching) {
  TDigest d;
  ASSERT_TRUE(d.Init(DIGEST_SHA256));
  EXPECT_TRUE(d.Reset());  // fresh object: nothing to redo
  ASSERT_TRUE(d.Update("abc", 3));
  std::string first = HexOf(d);
  EXPECT_EQ(first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  uint8_t out[kMaxDigestSize];
  EXPECT_FALSE(d.GetVal(out)) << "a second GetVal without Reset must fail";
  // Works after GetVal because the finished state makes Reset run Init again with the same type.
  ASSERT_TRUE(d.Reset());
  ASSERT_TRUE(d.Update("abc", 3));
  EXPECT_EQ(HexOf(d), first);

  // EVP -> xxHash -> EVP switches must digest with the new algorithm.
  ASSERT_TRUE(d.Init(DIGEST_XXH64));
  ASSERT_TRUE(d.Update("abc", 3));
  EXPECT_EQ(HexOf(d), "44bc2cf5ad770999");
  // The xxHash state cannot serve MD5, so this Init has to release it and create an EVP context.
  ASSERT_TRUE(d.Init(DIGEST_MD5));
  ASSERT_TRUE(d.Update("abc", 3));
  EXPECT_EQ(HexOf(d), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DigestTest, UnknownTypes) {
  // 0 is DIGEST_NONE, 9 lies just past the last code and -1 below the first.
  for (int t : {0, 9, -1}) {
    TDigest d;
    EXPECT_FALSE(d.Init(t));
    // A failed Init leaves no context, so feeding and reading must fail rather than touch a null
    // pointer.
    EXPECT_FALSE(d.Update("x", 1));
    uint8_t out[kMaxDigestSize];
    EXPECT_FALSE(d.GetVal(out));
    EXPECT_EQ(TDigest::DigestSize(t), 0u);
    EXPECT_STREQ(DigestName(t), "none");
    EXPECT_STREQ(DigestNameUpper(t), "NONE");
  }
}

TEST(DigestTest, NamesSizesAndFlagMappings) {
  struct Row {
    int type;
    size_t size;
    const char *lower, *upper, *display;
    int hash_mode;
    uint32_t bit;
  };
  const Row rows[] = {
      {1, 20, "sha1", "SHA1", "SHA-1", 1, 0x02},
      {2, 16, "md5", "MD5", "MD5", 0, 0x01},
      {3, 32, "sha256", "SHA256", "SHA-256", 2, 0x04},
      {4, 8, "xxhash", "XXHASH", "xxHash", 5, 0x20},
      {5, 16, "xxh3", "XXH3", "xxHash3(128bit)", 6, 0x40},
      {6, 64, "sha512", "SHA512", "SHA-512", 3, 0x08},
      {7, 32, "sha3_256", "SHA3_256", "SHA3-256", 7, 0x10},
      {8, 64, "sha3_512", "SHA3_512", "SHA3-512", 8, 0x80},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TDigest::DigestSize(r.type), r.size);
    EXPECT_STREQ(DigestName(r.type), r.lower);
    EXPECT_STREQ(DigestNameUpper(r.type), r.upper);
    EXPECT_STREQ(DigestDisplayName(r.type), r.display);
    EXPECT_EQ(VerifyFlagFromHashMode(r.hash_mode), r.bit);
    // The bit must lead back to the row's type, which closes the chain: mode 1 gives 0x02, and
    // 0x02 gives type 1.
    EXPECT_EQ(DigestTypeFromVerifyFlags(r.bit), r.type);
  }
  EXPECT_EQ(VerifyFlagFromHashMode(4), 0u);
  EXPECT_EQ(DigestTypeFromVerifyFlags(0), DIGEST_XXH64);
  // Priority when several bits are set: MD5 first, XXH3 after SHA3-512.
  EXPECT_EQ(DigestTypeFromVerifyFlags(0x41), DIGEST_MD5);
  // 0xC0 is 0x80 with 0x40, and the higher bit wins here.
  EXPECT_EQ(DigestTypeFromVerifyFlags(0xC0), DIGEST_SHA3_512);
  // 0x60 is 0x40 with 0x20; the XXH64 bit gives way to XXH3.
  EXPECT_EQ(DigestTypeFromVerifyFlags(0x60), DIGEST_XXH3);
}

TEST(DigestTest, HexConversion) {
  uint8_t in[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(DigestToHex(in, 4), "000fa5ff");
  uint8_t out[8] = {};
  // The limit is 8 bytes, but the end of the text stops the reading after 4.
  EXPECT_EQ(HexToDigest("000FA5ff", out, 8), 4u);
  EXPECT_EQ(DigestToHex(out, 4), "000fa5ff");
  EXPECT_EQ(HexToDigest("ab-cd", out, 8), 1u) << "stops at a non-hex character";
  EXPECT_EQ(HexToDigest("abcdef", out, 2), 2u) << "stops at the byte limit";
  EXPECT_EQ(HexToDigest("abc", out, 8), 1u) << "a lone digit is not a byte";
}

}  // namespace

}  // namespace digest
