/*
 * Answers the deleter's filter and listing calls from the run context's current state, and copies
 * the run's settings once into a DeleteConfig.
 */
#include "engine/run_delete_host.h"

namespace engine {

int RunDeleteHost::FilterCheck(const std::string& path, const filter::DepthStack& depth,
                               bool is_dir, int64_t write_time, int64_t size, int parent_state,
                               size_t src) {
  const filter::PathFilter& f = ctx_->Filter();
  // Without an active filter every entry counts as included, whatever parent_state says.
  if (!f.Active()) return filter::kIncluded;
  return f.FilterCheck(path, depth, is_dir, write_time, size, parent_state, src);
}

void RunDeleteHost::ListDeleted(const std::string& path, uint32_t kind, int64_t write_time,
                                int64_t size) {
  ListBuf* l = ctx_->List();
  if (l && l->Active()) l->PutList(path, kind, write_time, size);
}

DeleteConfig DeleteConfigFor(RunContext* ctx, uint32_t sector, uint32_t max_write,
                             int64_t nb_min_size) {
  const RunParams& p = ctx->Params();
  DeleteConfig cfg;
  cfg.mode = p.mode;
  cfg.flags = p.flags;
  cfg.filter_mode = ctx->Filter().Active() ? ctx->Filter().mode() : 0;
  // A limit of 0 or below becomes 256; 40 stays 40.
  cfg.max_open_files = p.maxOpenFiles > 0 ? p.maxOpenFiles : 256;
  // Zero keeps the default DeleteConfig already holds, whereas nb_min_size below is copied even
  // when zero.
  if (sector) cfg.sector = sector;
  if (max_write) cfg.max_write = max_write;
  cfg.nb_min_size = nb_min_size;
  if (p.mode == MODE_SYNC) {
    cfg.keep_dirs = ctx->Paths().mirror_keep();
    const PathPrep* paths = &ctx->Paths();
    // Captures a bare pointer, so the run's PathPrep must outlive every copy of this
    // configuration.
    cfg.shows_source = [paths](int fd) { return paths->MountShowsSource(fd); };
  }
  return cfg;
}

}  // namespace engine
