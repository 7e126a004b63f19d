// The engine's writer thread: a Writer working for the engine object.
#include "engine/ollivex.h"
#include "engine/writer.h"

namespace {

// Gives the Writer its view of the engine by forwarding each call to the Ollivex object. It keeps
// a bare pointer and owns nothing, so the engine must outlive it.
class EngineWriterHost final : public WriterHost {
 public:
  explicit EngineWriterHost(Ollivex* engine) : e_(engine) {}
  ReqQueue& Queue() override { return e_->Queue(); }
  void FillConfig(WriterConfig* cfg) override {
    const PathPrep& p = e_->Paths();
    const RunParams& r = e_->Params();
    cfg->dst_path = p.dst_path();
    cfg->mode = r.mode;
    cfg->flags = r.flags;
    cfg->verify_flags = r.verifyFlags;
    cfg->dst_flags = p.dst_flags();
    cfg->src_flags = p.src_flags();
    cfg->nb_min_size = p.nb_min_size_dst();
    // Zero from the path preparation means no value of its own: the write size then falls back to
    // the run's maxOvlSize, and the sector size below to 4096.
    cfg->max_write = p.max_write() ? p.max_write() : r.maxOvlSize;
    cfg->sector = p.sector_size() ? p.sector_size() : 4096;
    cfg->max_ovl_num = r.maxOvlNum;
    cfg->allow_cont_fsize = r.allowContFsize;
  }
  int ConfirmErr(const char* text, const char* path, uint32_t flags) override {
    return e_->ConfirmErr(text, path, flags);
  }
  void WriteErrLog(const char* text) override { e_->WriteErrLog(text); }
  void WaitCheck() override { e_->WaitCheck(); }
  bool IsAborted() const override { return e_->IsAborted(); }
  TransCounters& Cur() override { return e_->Cur(); }
  // Null while the list is not active, so a caller has to test the pointer before adding to it.
  ListBuf* List() override { return e_->List().Active() ? &e_->List() : nullptr; }
  bool IsExecute() const override { return e_->IsExecute(); }
  bool IsListingOnly() const override { return e_->IsListingOnly(); }

 private:
  Ollivex* e_;
};

}  // namespace

// Runs the writer until the end request or an abort, then gives back the
// requests it still holds.
void Ollivex::WriterMain() {
  {
    // The inner scope destroys the writer, then the host it points to, before ReleaseCurrent runs
    // on the queue.
    EngineWriterHost host(this);
    Writer writer(&host);
    writer.Run();
  }
  queue_.ReleaseCurrent();
}
