// File digests shared by olx and olxsum.
//
// One TDigest holds one running digest of one algorithm, chosen by a type
// code. The object is owned by its user and used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace digest {

enum DigestType : int {
  DIGEST_NONE = 0,
  DIGEST_SHA1 = 1,
  DIGEST_MD5 = 2,
  DIGEST_SHA256 = 3,
  DIGEST_XXH64 = 4,
  DIGEST_XXH3 = 5,
  DIGEST_SHA512 = 6,
  DIGEST_SHA3_256 = 7,
  DIGEST_SHA3_512 = 8,
};

constexpr size_t kMaxDigestSize = 64;

class TDigest {
 public:
  TDigest() = default;
  ~TDigest();
  TDigest(const TDigest&) = delete;
  TDigest& operator=(const TDigest&) = delete;

  // Selects the algorithm and starts a new digest. False for an unknown type
  // or when the context cannot be made.
  bool Init(int type);
  // Starts over with the same type if anything was fed or read; otherwise
  // leaves the object as it is.
  bool Reset();
  bool Update(const void* data, uint32_t len);
  // Writes DigestSize(type) bytes; false (nothing written) when already done.
  bool GetVal(uint8_t* out);
  // The digest of empty input for the current type; the running state is kept.
  void GetZeroVal(uint8_t* out) const;

  int Type() const { return type_; }
  size_t Size() const { return DigestSize(type_); }

  static size_t DigestSize(int type);

 private:
  void Free();

  int type_ = DIGEST_NONE;
  void* ctx_ = nullptr;  // EVP_MD_CTX* or XXH64_state_t* / XXH3_state_t*
  int ctx_type_ = DIGEST_NONE;
  bool updated_ = false;
  bool finalized_ = false;
};

// Lower-case name ("xxh3", "sha256", ... "none").
const char* DigestName(int type);
// Upper-case name ("XXH3", "SHA256", ... "NONE").
const char* DigestNameUpper(int type);
// Display name ("xxHash3(128bit)", "SHA-256", ...; "" for none).
const char* DigestDisplayName(int type);

// Lower-case hexadecimal text of `len` bytes.
std::string DigestToHex(const uint8_t* data, size_t len);
// Value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c);
// Reads hex pairs (either case) into at most `max` bytes, stopping at the
// first character that is not a letter or digit. Returns the bytes read.
size_t HexToDigest(const char* text, uint8_t* out, size_t max);

// Type code for a verify-flag word: the first set bit of 0x01, 0x02, 0x04,
// 0x08, 0x10, 0x80, 0x40 wins; otherwise XXH64.
int DigestTypeFromVerifyFlags(uint32_t verify_flags);
// Digest bit for a `hash_mode3` setting value (0 when the value is invalid).
uint32_t VerifyFlagFromHashMode(int hash_mode);

// The XXH3 build the library dispatches to on this processor:
// "scalar", "SSE2", "AVX2" or "AVX-512".
const char* Xxh3BuildName();

}  // namespace digest
