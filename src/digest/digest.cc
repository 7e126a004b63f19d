/*
 * Computes digests through OpenSSL and xxHash libraries opened at run time, and converts between
 * digest types, names, hex text and flags. A TDigest takes Init, then Update calls, then one
 * GetVal; Reset readies it for the next input. Its context is an untyped pointer, and ctx_type_
 * records which library's functions may touch it. The function tables are loaded on first need and
 * shared by the whole process, so a missing library shows up as a failed Init.
 */
#include "digest/digest.h"

#include <openssl/evp.h>
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <type_traits>

#include "os/shared_lib.h"

namespace digest {

namespace {

struct TypeInfo {
  size_t size;
  const char* lower;
  const char* upper;
  const char* display;
};

// Indexed by digest type number, so the rows must keep the order of the DIGEST_ constants. A new
// type also needs the range checks against 8 and the nine-row tables below extended.
const TypeInfo kTypes[] = {
    {0, "none", "NONE", ""},
    {20, "sha1", "SHA1", "SHA-1"},
    {16, "md5", "MD5", "MD5"},
    {32, "sha256", "SHA256", "SHA-256"},
    {8, "xxhash", "XXHASH", "xxHash"},
    {16, "xxh3", "XXH3", "xxHash3(128bit)"},
    {64, "sha512", "SHA512", "SHA-512"},
    {32, "sha3_256", "SHA3_256", "SHA3-256"},
    {64, "sha3_512", "SHA3_512", "SHA3-512"},
};

// An unknown type gets the "none" row, whose size 0 makes the copy loop in GetZeroVal do nothing.
const TypeInfo& Info(int type) { return (type >= 1 && type <= 8) ? kTypes[type] : kTypes[0]; }

// Opens `soname` into `lib` and fills a table of its functions: `fill` is
// called with get(field, "symbol"), which resolves one. True when the
// library and every function were found.
template <typename Fill>
bool LoadTable(os::SharedLib& lib, const char* soname, Fill fill) {
  if (!lib.Open(soname)) return false;
  bool all = true;
  fill([&](auto& fn, const char* name) {
    // decltype(fn) is a reference, which must be stripped to leave the pointer type for the cast.
    // A missing symbol clears all, but the remaining ones are still looked up.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib.Symbol(name));
    all = all && fn != nullptr;
  });
  return all;
}

// The OpenSSL digests, loaded the first time one is asked for: most runs
// use xxHash only and do not load the library at all.
struct Evp {
  // decltype takes the signature from the header without evaluating the name, so these members
  // create no link-time reference to the library.
  decltype(&EVP_sha1) sha1;
  decltype(&EVP_md5) md5;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_sha512) sha512;
  decltype(&EVP_sha3_256) sha3_256;
  decltype(&EVP_sha3_512) sha3_512;
  decltype(&EVP_Digest) digest;
  decltype(&EVP_MD_CTX_new) ctx_new;
  decltype(&EVP_MD_CTX_free) ctx_free;
  decltype(&EVP_DigestInit_ex) init;
  decltype(&EVP_DigestUpdate) update;
  decltype(&EVP_DigestFinal_ex) final;
};

// Null when the library or one of its functions is missing.
const Evp* LoadEvp() {
  static os::SharedLib lib;
  static Evp evp;
  // Initialising a local static runs once, even when threads arrive together, and the outcome is
  // remembered, so a failed load is not retried. lib is static too, because the pointers are
  // usable only while the library stays open.
  static const bool ok = LoadTable(lib, OLX_CRYPTO_SONAME, [](auto get) {
    get(evp.sha1, "EVP_sha1");
    get(evp.md5, "EVP_md5");
    get(evp.sha256, "EVP_sha256");
    get(evp.sha512, "EVP_sha512");
    get(evp.sha3_256, "EVP_sha3_256");
    get(evp.sha3_512, "EVP_sha3_512");
    get(evp.digest, "EVP_Digest");
    get(evp.ctx_new, "EVP_MD_CTX_new");
    get(evp.ctx_free, "EVP_MD_CTX_free");
    get(evp.init, "EVP_DigestInit_ex");
    get(evp.update, "EVP_DigestUpdate");
    get(evp.final, "EVP_DigestFinal_ex");
  });
  return ok ? &evp : nullptr;
}

// xxHash, loaded the first time a run asks for one of its digests, like
// libcrypto: a copy that verifies nothing never reads it from disk. Its
// dispatching entry points pick the vector code for the CPU.
struct Xxh {
  decltype(&XXH64) xxh64;
  decltype(&XXH64_createState) xxh64_new;
  decltype(&XXH64_freeState) xxh64_free;
  decltype(&XXH64_reset) xxh64_reset;
  decltype(&XXH64_update) xxh64_update;
  decltype(&XXH64_digest) xxh64_digest;
  decltype(&XXH3_128bits_dispatch) xxh3;
  decltype(&XXH3_createState) xxh3_new;
  decltype(&XXH3_freeState) xxh3_free;
  decltype(&XXH3_128bits_reset) xxh3_reset;
  decltype(&XXH3_128bits_update_dispatch) xxh3_update;
  decltype(&XXH3_128bits_digest) xxh3_digest;
};

// Null when the library or one of its functions is missing.
const Xxh* LoadXxh() {
  static os::SharedLib lib;
  static Xxh x;
  // Works as in LoadEvp. One absent symbol refuses the whole table, so callers need to test only
  // the returned pointer, not each function.
  static const bool ok = LoadTable(lib, OLX_XXHASH_SONAME, [](auto get) {
    get(x.xxh64, "XXH64");
    get(x.xxh64_new, "XXH64_createState");
    get(x.xxh64_free, "XXH64_freeState");
    get(x.xxh64_reset, "XXH64_reset");
    get(x.xxh64_update, "XXH64_update");
    get(x.xxh64_digest, "XXH64_digest");
    get(x.xxh3, "XXH3_128bits_dispatch");
    get(x.xxh3_new, "XXH3_createState");
    get(x.xxh3_free, "XXH3_freeState");
    get(x.xxh3_reset, "XXH3_128bits_reset");
    get(x.xxh3_update, "XXH3_128bits_update_dispatch");
    get(x.xxh3_digest, "XXH3_128bits_digest");
  });
  return ok ? &x : nullptr;
}

// Null marks a type that OpenSSL does not serve here; Init and EvpZeroTable keep the xxHash types
// away from this call.
const EVP_MD* EvpFor(const Evp& e, int type) {
  switch (type) {
    case DIGEST_SHA1:
      return e.sha1();
    case DIGEST_MD5:
      return e.md5();
    case DIGEST_SHA256:
      return e.sha256();
    case DIGEST_SHA512:
      return e.sha512();
    case DIGEST_SHA3_256:
      return e.sha3_256();
    case DIGEST_SHA3_512:
      return e.sha3_512();
    default:
      return nullptr;
  }
}

bool IsXxh(int type) { return type == DIGEST_XXH64 || type == DIGEST_XXH3; }

// Fills from the last byte backwards, taking the low byte each time: 0x0102030405060708 gives
// out[0] = 0x01 and out[7] = 0x08, whatever the machine's byte order.
void PutBE64(uint64_t v, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = uint8_t(v);
    v >>= 8;
  }
}

// Empty-input digests in output byte order, computed once: the xxHash ones
// at first use, the OpenSSL ones when one of them is first asked for.
struct ZeroTable {
  // Rows are indexed by type; those not filled stay zero, as do all of them when the library
  // cannot be loaded.
  uint8_t val[9][kMaxDigestSize] = {};
  ZeroTable() {
    const Xxh* x = LoadXxh();
    if (!x) return;
    // Seed 0 must match the one given to xxh64_reset in Init, or hashing an empty input would
    // yield another value than this table.
    PutBE64(x->xxh64(nullptr, 0, 0), val[DIGEST_XXH64]);
    XXH128_hash_t h = x->xxh3(nullptr, 0);
    // High half first, the same layout GetVal writes.
    PutBE64(h.high64, val[DIGEST_XXH3]);
    PutBE64(h.low64, val[DIGEST_XXH3] + 8);
  }
};

struct EvpZeroTable {
  uint8_t val[9][kMaxDigestSize] = {};
  EvpZeroTable() {
    const Evp* e = LoadEvp();
    if (!e) return;
    for (int t = 1; t <= 8; ++t) {
      unsigned len = 0;
      if (!IsXxh(t)) e->digest("", 0, val[t], &len, EvpFor(*e, t), nullptr);
    }
  }
};

// Each table is a static of its own branch, so asking for an xxHash value does not load OpenSSL,
// nor the reverse. The result points to static storage and must not be freed.
const uint8_t* ZeroOf(int type) {
  if (type < 1 || type > 8) {
    static const uint8_t none[kMaxDigestSize] = {};
    return none;
  }
  if (IsXxh(type)) {
    static const ZeroTable z;
    return z.val[type];
  }
  static const EvpZeroTable z;
  return z.val[type];
}

}  // namespace

TDigest::~TDigest() { Free(); }

// Only the library that made a context may free it, and ctx_type_ tells which. Clearing both
// fields makes a repeated call harmless.
void TDigest::Free() {
  if (!ctx_) return;
  // A context exists only once its library was loaded.
  if (ctx_type_ == DIGEST_XXH64)
    LoadXxh()->xxh64_free(static_cast<XXH64_state_t*>(ctx_));
  else if (ctx_type_ == DIGEST_XXH3)
    LoadXxh()->xxh3_free(static_cast<XXH3_state_t*>(ctx_));
  else if (const Evp* e = LoadEvp())
    e->ctx_free(static_cast<EVP_MD_CTX*>(ctx_));
  ctx_ = nullptr;
  ctx_type_ = DIGEST_NONE;
}

size_t TDigest::DigestSize(int type) { return Info(type).size; }

bool TDigest::Init(int type) {
  updated_ = finalized_ = false;
  if (type < 1 || type > 8) {
    Free();
    type_ = DIGEST_NONE;
    return false;
  }
  // EVP contexts are interchangeable between the OpenSSL types; the xxHash
  // states are not.
  bool reuse = ctx_ && (ctx_type_ == type || (!IsXxh(ctx_type_) && !IsXxh(type)));
  // Going from SHA-256 to MD5 keeps the context; going from XXH64 to XXH3 frees it and makes a new
  // one.
  if (!reuse) Free();
  // Set even if a step below fails. Without a library or memory ctx_ stays null, and Update and
  // GetVal refuse on that.
  type_ = type;
  if (IsXxh(type)) {
    const Xxh* x = LoadXxh();
    if (!x) return false;
    if (type == DIGEST_XXH64) {
      if (!ctx_) ctx_ = x->xxh64_new();
      if (!ctx_) return false;
      // Recorded as soon as the context exists, so Free picks the right function even if the reset
      // fails.
      ctx_type_ = type;
      return x->xxh64_reset(static_cast<XXH64_state_t*>(ctx_), 0) == XXH_OK;
    }
    if (!ctx_) ctx_ = x->xxh3_new();
    if (!ctx_) return false;
    ctx_type_ = type;
    return x->xxh3_reset(static_cast<XXH3_state_t*>(ctx_)) == XXH_OK;
  }
  const Evp* e = LoadEvp();
  if (!e) return false;
  if (!ctx_) ctx_ = e->ctx_new();
  if (!ctx_) return false;
  ctx_type_ = type;
  // Passing the method again is what lets a reused context change its digest.
  return e->init(static_cast<EVP_MD_CTX*>(ctx_), EvpFor(*e, type), nullptr) == 1;
}

bool TDigest::Reset() {
  // A digest fresh from Init is left alone; one that was fed or finished is started again with the
  // same type.
  if (updated_ || finalized_) return Init(type_);
  return type_ != DIGEST_NONE;
}

bool TDigest::Update(const void* data, uint32_t len) {
  // Set ahead of the checks, so even a failed Update makes the next Reset start over.
  updated_ = true;
  if (!ctx_ || type_ == DIGEST_NONE) return false;
  switch (type_) {
    case DIGEST_XXH64:
      return LoadXxh()->xxh64_update(static_cast<XXH64_state_t*>(ctx_), data, len) == XXH_OK;
    case DIGEST_XXH3:
      return LoadXxh()->xxh3_update(static_cast<XXH3_state_t*>(ctx_), data, len) == XXH_OK;
    default:
      // An OpenSSL context exists only once the library was loaded.
      return LoadEvp()->update(static_cast<EVP_MD_CTX*>(ctx_), data, len) == 1;
  }
}

bool TDigest::GetVal(uint8_t* out) {
  // The value can be taken once per Init or Reset, since EVP_DigestFinal_ex ends the OpenSSL
  // computation. out needs room for DigestSize bytes.
  if (finalized_ || !ctx_ || type_ == DIGEST_NONE) return false;
  finalized_ = true;
  switch (type_) {
    case DIGEST_XXH64:
      PutBE64(LoadXxh()->xxh64_digest(static_cast<XXH64_state_t*>(ctx_)), out);
      return true;
    case DIGEST_XXH3: {
      XXH128_hash_t h = LoadXxh()->xxh3_digest(static_cast<XXH3_state_t*>(ctx_));
      PutBE64(h.high64, out);
      PutBE64(h.low64, out + 8);
      return true;
    }
    default: {
      unsigned len = 0;
      return LoadEvp()->final(static_cast<EVP_MD_CTX*>(ctx_), out, &len) == 1;
    }
  }
}

// Gives the digest of empty input from the tables without touching the running computation; with
// type none, nothing is written.
void TDigest::GetZeroVal(uint8_t* out) const {
  size_t n = DigestSize(type_);
  const uint8_t* z = ZeroOf(type_);
  for (size_t i = 0; i < n; ++i) out[i] = z[i];
}

const char* DigestName(int type) { return Info(type).lower; }
const char* DigestNameUpper(int type) { return Info(type).upper; }
const char* DigestDisplayName(int type) { return Info(type).display; }

std::string DigestToHex(const uint8_t* data, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    // High nibble first: the byte 0xAF becomes "af".
    s[2 * i] = kHex[data[i] >> 4];
    s[2 * i + 1] = kHex[data[i] & 15];
  }
  return s;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stops at the first character that is not a hex digit or after max bytes. An odd last digit is
// dropped: "abc" stores 0xAB and returns 1, so the count tells the caller whether the text was
// complete.
size_t HexToDigest(const char* text, uint8_t* out, size_t max) {
  size_t n = 0;
  while (n < max) {
    int hi = HexDigitValue(text[0]);
    if (hi < 0) break;
    // Read only after text[0] proved to be a digit, so the scan does not step past a terminating
    // NUL.
    int lo = HexDigitValue(text[1]);
    if (lo < 0) break;
    out[n++] = uint8_t(hi << 4 | lo);
    text += 2;
  }
  return n;
}

int DigestTypeFromVerifyFlags(uint32_t f) {
  // The first match wins when several bits are set: 0x03 gives MD5, and 0xC0 gives SHA3-512
  // because 0x80 is tested before 0x40. With none of the tested bits, as for 0x20 alone, the
  // result is XXH64.
  if (f & 0x01) return DIGEST_MD5;
  if (f & 0x02) return DIGEST_SHA1;
  if (f & 0x04) return DIGEST_SHA256;
  if (f & 0x08) return DIGEST_SHA512;
  if (f & 0x10) return DIGEST_SHA3_256;
  if (f & 0x80) return DIGEST_SHA3_512;
  if (f & 0x40) return DIGEST_XXH3;
  return DIGEST_XXH64;
}

// Modes are not digest type numbers: mode 0 becomes 0x01, which DigestTypeFromVerifyFlags turns
// into MD5. Mode 5 gives 0x20 and mode 4 gives 0, and both end as XXH64 there.
uint32_t VerifyFlagFromHashMode(int m) {
  switch (m) {
    case 0:
      return 0x01;
    case 1:
      return 0x02;
    case 2:
      return 0x04;
    case 3:
      return 0x08;
    case 5:
      return 0x20;
    case 6:
      return 0x40;
    case 7:
      return 0x10;
    case 8:
      return 0x80;
    default:
      return 0;
  }
}

// Tests the CPU directly and does not ask the library, so calling it loads nothing.
const char* Xxh3BuildName() {
  // The same order of tests as the library's dispatcher: AVX-512, AVX2, SSE2.
  __builtin_cpu_init();
  // Widest first, because a CPU with AVX-512 normally reports the narrower sets too and the
  // reverse order would stop at SSE2.
  if (__builtin_cpu_supports("avx512f")) return "AVX-512";
  if (__builtin_cpu_supports("avx2")) return "AVX2";
  if (__builtin_cpu_supports("sse2")) return "SSE2";
  return "scalar";
}

}  // namespace digest
