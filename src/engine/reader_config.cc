#include "engine/reader_config.h"

#include <algorithm>

#include "engine/open_budget.h"
#include "util/debug.h"

namespace engine {

ReaderConfig ReaderConfig::For(const RunParams& p, bool fold, bool listing_only) {
  ReaderConfig c;
  c.mode = p.mode;
  c.overwrite = p.overWrite;
  c.flags = p.flags;
  c.verify_flags = p.verifyFlags;
  c.debug_flags = p.debugFlags;
  c.dlsvt_mode = p.dlsvtMode;
  c.time_grace = p.timeDiffGrace;
  c.follow = (p.flags & CF_FOLLOW_REPARSE) != 0;
  c.fold = fold;
  c.acl = (p.flags & CF_WITH_ACL) != 0;
  c.streams = (p.flags & CF_WITH_ALTSTREAM) != 0;
  c.skip_verify_stream = (p.verifyFlags & VF_STORE_INFO) &&
                         (p.verifyFlags & (VF_VERIFY | VF_VERIFY_SRC)) && !listing_only;
  c.direct = (p.flags & CF_USE_OSCACHE_READ) == 0;
  c.trace_reads = (p.debugFlags & 0x2) && util::DebugEnabled();
  if (p.maxDirSize) c.dir_max = p.maxDirSize;
  // A batch holds its files open at once: an eighth of the descriptors the
  // process may have, the rest for the writer's files, the read-back, the
  // directories and everything else.
  c.max_batch = int(OpenFileShare(size_t(p.maxOpenFiles > 0 ? p.maxOpenFiles : 256), 8));
  c.max_ovl = std::max<uint32_t>(p.maxOvlNum, 1);
  if (p.maxOvlSize) c.max_ovl_size = p.maxOvlSize;
  if (p.maxClusterSize) c.cluster = p.maxClusterSize;
  return c;
}

}  // namespace engine
