/*
 * Prints digests of the files and directory trees named on a command line. OlxSumMain turns the
 * arguments into options and paths, and Run splits each path into a directory and a last component
 * for Walk, which lists the directory and can descend. A listed file that fits one read can be
 * submitted at once and wait in small_ for its digest; a larger one goes through ReadFile in
 * overlapped units. Both ways share digest_, io_, slots_ and buf_, so small reads are drained
 * before ReadFile starts, which also keeps results in listing order.
 */
#include "hashtool/hash_tool.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/clock.h"
#include "os/dir.h"
#include "os/file.h"
#include "os/path.h"
#include "util/console.h"
#include "util/wildcard.h"
#include "version.h"

namespace hashtool {

namespace {

constexpr uint64_t k32K = 32 * 1024;
constexpr uint64_t kMaxIoUnitKiB = 1024 * 1024;  // 1 GiB
constexpr uint64_t kMaxOvl = 4096;
constexpr size_t kOutFlush = 32 * 1024;

struct WordOption {
  const char* word;
  int type;
};

const WordOption kDigestWords[] = {
    {"xxh", digest::DIGEST_XXH64},         {"xxh3", digest::DIGEST_XXH3},
    {"md5", digest::DIGEST_MD5},           {"sha1", digest::DIGEST_SHA1},
    {"sha256", digest::DIGEST_SHA256},     {"sha512", digest::DIGEST_SHA512},
    {"sha3_256", digest::DIGEST_SHA3_256}, {"sha3_512", digest::DIGEST_SHA3_512},
};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// A whole positive decimal number; false for 0, an empty text or any other
// character.
bool ParseCount(const std::string& text, uint64_t max, uint64_t* out) {
  // 19 digits make at most 9999999999999999999, which still fits in 64 bits, so the sum below
  // cannot overflow before it is compared with max.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v == 0 || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

std::string HashToolUsage() {
  return "  Usage: OlxSum [options] file1(or dir1) [,file2...]\n"
         "       [--(xxh|xxh3|md5|sha1|sha256|sha512|sha3_256|sha3_512)]\n"
         "       [--recur(sive)]\n"
         "       [--non_stop]\n"
         "       [--use_cache]\n"
         "       [--ver(sion)]\n"
         "       [-h|--help]\n";
}

std::string HashToolVersion() {
  return util::Format(
      "OlxSum ver%s%s\n  %s\n%s\n", OLX_VERSION_TEXT, "",
      "prints digests of files and directory trees",
      "  uses xxHash (XXH64, XXH3) and OpenSSL libcrypto (MD5, SHA-1, SHA-2, SHA-3)");
}

std::string HashToolSelfInfo() {
  return util::Format("OlxSum ver%s%s\n  %s\n  build: %s\n  XXH3: %s\n", OLX_VERSION_TEXT, "",
                      "prints digests of files and directory trees", OLX_BUILD_DATE,
                      digest::Xxh3BuildName());
}

// Options count only ahead of the first path: parsing stops at the first argument that is empty or
// lacks a leading '-', or just after "--", and the rest are paths even if they begin with '-'.
// Help, version and self info return at once, so arguments after them are not checked.
ParseResult ParseHashToolArgs(const std::vector<std::string>& args, HashToolOptions* opt,
                              std::vector<std::string>* paths) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') break;
    if (a == "-h" || a == "--help") return ParseResult::kHelp;
    if (a.size() < 2 || a[1] != '-') return ParseResult::kUsage;
    if (a == "--") {
      ++i;
      break;
    }
    std::string w = a.substr(2);
    bool matched = false;
    for (const WordOption& d : kDigestWords) {
      if (w == d.word) {
        opt->digest_type = d.type;
        matched = true;
      }
    }
    if (matched) continue;
    if (StartsWith(w, "recur")) {
      opt->recursive = true;
    } else if (w == "non_stop") {
      opt->stop_on_error = false;
    } else if (w == "use_cache") {
      opt->use_cache = true;
    } else if (StartsWith(w, "verb")) {
      // Has to be tested before "ver", which is a prefix of "verbose" as well.
      opt->verbose = true;
    } else if (StartsWith(w, "ver")) {
      return ParseResult::kVersion;
    } else if (StartsWith(w, "self")) {
      return ParseResult::kSelfInfo;
    } else if (StartsWith(w, "io_unit=")) {
      // The value is in KiB and is rounded up to bytes: 33 gives 65536. The limit of 1 GiB keeps
      // request lengths within 32 bits.
      uint64_t kib;
      if (!ParseCount(w.substr(8), kMaxIoUnitKiB, &kib)) return ParseResult::kUsage;
      // Non-buffered reads need lengths and offsets in whole 32 KiB units.
      opt->io_unit = (kib * 1024 + k32K - 1) / k32K * k32K;
    } else if (StartsWith(w, "ovl=")) {
      uint64_t n;
      if (!ParseCount(w.substr(4), kMaxOvl, &n)) return ParseResult::kUsage;
      opt->ovl = uint32_t(n);
    } else {
      return ParseResult::kUsage;
    }
  }
  for (; i < args.size(); ++i) paths->push_back(args[i]);
  return paths->empty() ? ParseResult::kUsage : ParseResult::kRun;
}

HashTool::HashTool(const HashToolOptions& opt) : opt_(opt) {}

HashTool::~HashTool() { FlushOut(); }

// Gathers output so that a long listing does not cost one write per line. Text stays in out_ until
// 32 KiB are reached, Run ends or the object is destroyed.
void HashTool::Out(const std::string& text) {
  out_ += text;
  if (out_.size() >= kOutFlush) FlushOut();
}

void HashTool::FlushOut() {
  if (out_.empty()) return;
  util::ConsoleWrite(STDOUT_FILENO, out_);
  out_.clear();
}

// Must succeed before anything is hashed. Slot i owns the request slots_[i] and the io_unit bytes
// of buf_ from i * io_unit on, hence the product as buffer size.
bool HashTool::Setup() {
  if (!digest_.Init(opt_.digest_type)) return false;
  size_t total = size_t(opt_.io_unit) * opt_.ovl;
  if (!buf_.Init(total, total, true)) return false;
  io_ = os::NewAsyncIo(opt_.ovl);
  if (!io_) return false;
  slots_.resize(opt_.ovl);
  // Filled from the top down, so that back() hands out slot 0 first.
  for (uint32_t i = opt_.ovl; i-- > 0;) small_free_.push_back(i);
  return true;
}

// Returns 255 when Setup fails and 0 otherwise.
int HashTool::Run(const std::vector<std::string>& paths) {
  if (!Setup()) {
    util::ConsoleErrPrint("olxsum: Can't alloc memory(read buffer %llu x %uKB) (%d)\n",
                          (unsigned long long)opt_.ovl, unsigned(opt_.io_unit / 1024), errno);
    return 255;
  }
  uint64_t start = os::TickMs();
  for (const std::string& arg : paths) {
    std::string full;
    if (!os::FullPath(arg, &full)) {
      if (opt_.stop_on_error) {
        Out(util::Format("GetFullPathNameW(%d) \"%s\"\n", errno, arg.c_str()));
        break;
      }
      continue;
    }
    os::EntryType t;
    if (os::GetEntryType(AT_FDCWD, full.c_str(), true, &t) && t == os::EntryType::kDir) {
      if (full.back() != '/') full += '/';
      full += '*';
    } else if (full.size() > 1 && full.back() == '/') {
      // "name/" that is not a directory names nothing.
      full.pop_back();
    }
    std::string pattern;
    if (!os::FullPath(full, &pattern)) {
      Out(util::Format("GetFullPathNameW2(%d) \"%s\"\n", errno, arg.c_str()));
      if (opt_.stop_on_error) break;
      continue;
    }
    size_t dir_len = os::LastComponentOffset(pattern);
    if (!Walk(pattern, dir_len) && opt_.stop_on_error) break;
  }
  uint64_t ms = os::TickMs() - start;
  double mib = double(bytes_) / 1048576.0;
  // A run of less than one tick would otherwise divide by zero.
  double rate = ms ? mib / (double(ms) / 1000.0) : 0.0;
  Out(util::Format("\nTotal: %lldfiles, %.1fMiB, %.1fsec, %.1fMiB/s\n", (long long)files_, mib,
                   double(ms) / 1000.0, rate));
  FlushOut();
  return 0;
}

// Prints the directory line once for consecutive results from the same directory. The argument has
// to end in '/', since its last character is cut off and put back by the format.
void HashTool::PrintHeader(const std::string& dir_with_slash) {
  if (have_header_ && last_header_ == dir_with_slash) return;
  have_header_ = true;
  last_header_ = dir_with_slash;
  std::string shown = dir_with_slash.substr(0, dir_with_slash.size() - 1);
  Out(util::Format("%s/ :\n", shown.c_str()));
}

// dir_len is the offset of the last component, so `dir` keeps its trailing '/' and names can be
// appended to it directly.
bool HashTool::Walk(const std::string& pattern, size_t dir_len) {
  if (dir_len == 0) {
    Out(util::Format("len <= 0 \"%s\"\n", pattern.c_str()));
    return false;
  }
  const std::string dir = pattern.substr(0, dir_len);
  const std::string mask = pattern.substr(dir_len);
  std::vector<std::string> subdirs;

  // A single named entry; a name like "a[1]" that exists is that entry, not
  // a pattern.
  os::EntryType t;
  const bool exists = !mask.empty() && os::GetEntryType(AT_FDCWD, pattern.c_str(), true, &t);
  if (!util::HasWildcard(mask) || exists) {
    if (!exists) {
      Out(util::Format("\"%s\" not found\n", pattern.c_str()));
      return false;
    }
    if (t == os::EntryType::kFile) {
      PrintHeader(dir);
      HashFile(pattern);
    }
    return true;
  }

  os::DirReader reader;
  if (!reader.Open(AT_FDCWD, dir.c_str(), false)) {
    Out(util::Format("\"%s\" not found\n", pattern.c_str()));
    return false;
  }
  // An empty directory is no error under "*", whereas any other mask that matches nothing is
  // reported as not found.
  const bool match_all = (mask == "*");
  bool any = false;
  bool files_stopped = false;
  os::DirEntry e;
  while (reader.Next(&e)) {
    // With no flags set, fnmatch lets '*' match a leading dot, so hidden names are included.
    if (!match_all && fnmatch(mask.c_str(), e.name, 0) != 0) continue;
    // Set before the type is looked at: a mask that matches just a directory or a FIFO has still
    // found something.
    any = true;
    os::EntryType t = e.type;
    // Some file systems do not give the type in the listing, so it is looked up without following
    // links; a link must still show as one below.
    if (t == os::EntryType::kUnknown) t = os::StatType(reader.fd(), e.name, false);
    if (t == os::EntryType::kSymlink) {
      // A link to a file is hashed as that file; links to directories are
      // not descended into, so a link cycle cannot make the walk endless.
      os::EntryType target;
      // A link whose target cannot be looked up goes on as a file, so that a failing open gets
      // reported and the link does not vanish silently.
      if (!os::GetEntryType(reader.fd(), e.name, true, &target)) target = os::EntryType::kFile;
      if (target == os::EntryType::kDir) continue;
      t = target;
    }
    if (t == os::EntryType::kDir) {
      if (opt_.recursive) subdirs.emplace_back(e.name);
      continue;
    }
    // FIFOs, sockets and devices are not files to hash: opening a FIFO would
    // block.
    if (t != os::EntryType::kFile) continue;
    // After a failure the loop still runs on to collect subdirectories; just the files of this
    // directory are passed over.
    if (files_stopped) continue;
    if (!HashInOrder(dir, dir + e.name) && opt_.stop_on_error) files_stopped = true;
  }
  // The last small files are still in flight here. They have to be finished before the recursion,
  // or their results would come after those of the subdirectories.
  if (!DrainSmall(dir) && opt_.stop_on_error) files_stopped = true;
  if (!any && !match_all) {
    Out(util::Format("\"%s\" not found\n", pattern.c_str()));
    return false;
  }
  // Closed before descending, so that a deep tree does not hold one open directory per level.
  reader.Close();
  for (const std::string& sub : subdirs) {
    std::string p = dir + sub + "/*";
    if (!Walk(p, dir_len + sub.size() + 1) && opt_.stop_on_error) break;
  }
  return true;
}

// Files that fit one read are read with the reads of the files after them in
// flight; the results are printed in the same order as ever. Returns false
// when a file (this one or an earlier small one completed now) failed.
bool HashTool::HashInOrder(const std::string& dir, const std::string& path) {
  os::ReadFile f;
  if (!os::OpenForRead(AT_FDCWD, path.c_str(), !opt_.use_cache, uint32_t(k32K), false, &f)) {
    // Saved first, because draining reads and prints and may overwrite errno.
    int err = errno;
    if (!DrainSmall(dir)) return false;
    PrintHeader(dir);
    Out(util::Format("Can't open \"%s\" (%d)\n", path.c_str(), err));
    return false;
  }
  if (!S_ISREG(f.mode)) return true;
  // These cases cannot or should not be queued: an empty file has nothing to read, a larger one
  // needs several reads, and a single slot allows no overlap. Verbose mode goes this way because
  // ReadFile prints its extra line.
  if (f.size == 0 || f.size > opt_.io_unit || opt_.ovl < 2 || opt_.verbose) {
    if (!DrainSmall(dir)) return false;
    PrintHeader(dir);
    return HashOpened(path, &f);
  }
  if (small_.size() >= opt_.ovl && !CompleteSmall(dir) && opt_.stop_on_error) {
    // An earlier file failed: with stop-on-error the rest of the directory
    // is not looked at, so this one and those in flight are dropped unread.
    AbandonSmall();
    return false;
  }
  // A slot is free here: each entry of small_ holds one of the `ovl` slots, and when all were
  // taken CompleteSmall has just given one back.
  uint32_t slot = small_free_.back();
  small_free_.pop_back();
  Small sm;
  sm.path = path;
  sm.size = f.size;
  sm.slot = slot;
  // The descriptor moves into the queue entry so that it stays open while the read is in flight;
  // it would otherwise close when f goes out of scope.
  sm.fd = std::move(f.fd);
  os::IoRequest& r = slots_[slot];
  r = os::IoRequest();
  r.fd = sm.fd.get();
  r.buf = buf_.Buf() + uint64_t(slot) * opt_.io_unit;
  r.offset = 0;
  // The request covers whole 32 KiB blocks, while min_length holds the real size: a file of 5000
  // bytes asks for 32768 and needs 5000.
  r.length = uint32_t((sm.size + k32K - 1) / k32K * k32K);
  r.min_length = uint32_t(sm.size);
  if (!io_->Submit(&r)) {
    int err = errno;
    // Nothing is in flight for this slot, so it goes back at once; otherwise each failed submit
    // would leave one slot fewer.
    small_free_.push_back(slot);
    if (!DrainSmall(dir)) return false;
    PrintHeader(dir);
    Out(util::Format("ReadFile err (%d) in \"%s\"\n", err, path.c_str()));
    return false;
  }
  small_.push_back(std::move(sm));
  return true;
}

// Finishes the oldest small file. It pairs the front of small_ with the request Reap returns, and
// so relies on Reap handing requests back in the order they were submitted. small_ must not be
// empty.
bool HashTool::CompleteSmall(const std::string& dir) {
  Small sm = std::move(small_.front());
  small_.pop_front();
  os::IoRequest* r = io_->Reap();
  // The slot can be given back before its data is digested, because no new request is submitted
  // until this method has returned.
  small_free_.push_back(sm.slot);
  PrintHeader(dir);
  if (!r || r->error) {
    Out(util::Format("ReadFileWait err (%d) in \"%s\"\n", r ? r->error : EIO, sm.path.c_str()));
    return false;
  }
  // The size was taken at open time; a file that shrank or grew since then gives another count,
  // and no digest is printed for it.
  if (r->transferred != sm.size) {
    Out(util::Format("read size err (%lld of %lld) in \"%s\"\n", (long long)r->transferred,
                     (long long)sm.size, sm.path.c_str()));
    return false;
  }
  digest_.Reset();
  digest_.Update(r->buf, r->transferred);
  uint8_t val[digest::kMaxDigestSize];
  if (!digest_.GetVal(val)) return false;
  bytes_ += sm.size;
  files_ += 1;
  Out(util::Format("  %s <%s>: %s\n", digest::DigestName(digest_.Type()),
                   digest::DigestToHex(val, digest_.Size()).c_str(), sm.path.c_str()));
  return true;
}

// The reads are cancelled first, since they still refer to the slots, buffers and descriptors
// released by the next two steps.
void HashTool::AbandonSmall() {
  io_->CancelAll();
  for (auto& sm : small_) small_free_.push_back(sm.slot);
  small_.clear();
}

// Completes what is in flight, oldest first, and returns false if one of the files failed. Without
// stop-on-error it carries on past a failure; with it, AbandonSmall empties small_ and thereby
// ends the loop.
bool HashTool::DrainSmall(const std::string& dir) {
  bool ok = true;
  while (!small_.empty()) {
    if (!CompleteSmall(dir)) {
      ok = false;
      // With stop-on-error the rest of the directory is not looked at.
      if (opt_.stop_on_error) AbandonSmall();
    }
  }
  return ok;
}

bool HashTool::HashFile(const std::string& path) {
  os::ReadFile f;
  if (!os::OpenForRead(AT_FDCWD, path.c_str(), !opt_.use_cache, uint32_t(k32K), false, &f)) {
    Out(util::Format("Can't open \"%s\" (%d)\n", path.c_str(), errno));
    return false;
  }
  // Replaced by something else since it was listed: not a file to hash.
  if (!S_ISREG(f.mode)) return true;
  return HashOpened(path, &f);
}

// Prints no header; the caller does that beforehand. An empty file skips ReadFile and takes the
// digest of no data from GetZeroVal.
bool HashTool::HashOpened(const std::string& path, os::ReadFile* f) {
  digest_.Reset();
  uint8_t val[digest::kMaxDigestSize];
  if (f->size == 0) {
    digest_.GetZeroVal(val);
  } else {
    if (!ReadFile(f->fd.get(), f->size, path)) return false;
    if (!digest_.GetVal(val)) return false;
  }
  Out(util::Format("  %s <%s>: %s\n", digest::DigestName(digest_.Type()),
                   digest::DigestToHex(val, digest_.Size()).c_str(), path.c_str()));
  return true;
}

// Reads the file in n units with up to k requests in flight and feeds them to digest_, which the
// caller has reset. `size` must not be 0.
bool HashTool::ReadFile(int fd, uint64_t size, const std::string& path) {
  uint64_t u = opt_.io_unit;
  // Slots stay a full io_unit apart in buf_ even when the unit u shrinks below.
  const uint64_t stride = opt_.io_unit;
  uint64_t n = (size + u - 1) / u;
  // Small files use smaller units so that at least half of the slots work;
  // units stay whole multiples of 32 KiB.
  while (2 * n < opt_.ovl && u >= 2 * k32K && u % (2 * k32K) == 0) {
    u /= 2;
    n = (size + u - 1) / u;
  }
  uint64_t k = n < opt_.ovl ? n : opt_.ovl;
  if (opt_.verbose)
    Out(util::Format("  io_unit=%lldKB ovl=%lld\n", (long long)(u / 1024), (long long)k));

  uint64_t issued = 0, done = 0, count = 0;
  bool ok = true;
  while (done < n) {
    while (ok && issued < n && issued - done < k) {
      // The slot is free again because fewer than k units are outstanding: with k = 8, unit 8
      // takes slot 0 once unit 0 has been digested.
      os::IoRequest& r = slots_[issued % k];
      uint64_t off = issued * u;
      // The last unit may be short: for 100000 bytes in units of 32768 the fourth begins at 98304
      // and holds 1696, yet asks for a full 32768.
      uint64_t len = size - off < u ? size - off : u;
      r = os::IoRequest();
      r.fd = fd;
      r.buf = buf_.Buf() + (issued % k) * stride;
      r.offset = off;
      r.length = uint32_t((len + k32K - 1) / k32K * k32K);
      r.min_length = uint32_t(len);
      if (!io_->Submit(&r)) {
        Out(util::Format("ReadFile err (%d) in \"%s\"\n", errno, path.c_str()));
        ok = false;
        break;
      }
      ++issued;
    }
    if (!ok) break;
    // The digest needs the data in file order, so this too relies on Reap returning requests as
    // they were submitted.
    os::IoRequest* r = io_->Reap();
    // Leaves ok set; the units not read make count fall short of size, and the check after the
    // loop reports that.
    if (!r) break;
    ++done;
    if (r->error) {
      Out(util::Format("ReadFileWait err (%d) in \"%s\"\n", r->error, path.c_str()));
      ok = false;
      break;
    }
    digest_.Update(r->buf, r->transferred);
    count += r->transferred;
  }
  // Reads may still be in flight after an early exit, and they would write into slots that the
  // next file uses.
  io_->CancelAll();
  if (!ok) return false;
  if (count != size) {
    Out(util::Format("read size err (%lld of %lld) in \"%s\"\n", (long long)count, (long long)size,
                     path.c_str()));
    return false;
  }
  bytes_ += size;
  files_ += 1;
  return true;
}

int OlxSumMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Running without arguments counts as a usage error, while an explicit --help prints the usage
  // and returns 0.
  if (args.empty()) {
    util::ConsoleWrite(STDERR_FILENO, HashToolVersion() + "\n" + HashToolUsage());
    return 255;
  }
  HashToolOptions opt;
  std::vector<std::string> paths;
  switch (ParseHashToolArgs(args, &opt, &paths)) {
    case ParseResult::kUsage:
      util::ConsoleWrite(STDERR_FILENO, HashToolUsage());
      return 255;
    case ParseResult::kHelp:
      util::ConsoleWrite(STDERR_FILENO, HashToolUsage());
      return 0;
    case ParseResult::kVersion:
      util::ConsoleWrite(STDERR_FILENO, HashToolVersion());
      return 0;
    case ParseResult::kSelfInfo:
      util::ConsoleWrite(STDERR_FILENO, HashToolSelfInfo());
      return 0;
    case ParseResult::kRun:
      break;
  }
  HashTool tool(opt);
  return tool.Run(paths);
}

}  // namespace hashtool
