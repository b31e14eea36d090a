// Positional output of parallel .xz blocks; see xz_extract.h.
#include "core/xz_extract.h"

#include <mutex>

#include "core/sink_positional.h"

namespace quelva {

namespace {

// The positional output as the block workers' writer. The writes go one at
// a time: the system serialises writes to one file anyway, and waiting on
// this lock sleeps instead of spinning in the kernel, which leaves the
// processors to the decoding.
class BlockWriter final : public PieceWriter {
 public:
  explicit BlockWriter(PositionalOutput& out) : out_(out) {}
  bool write_at(uint64_t offset, const uint8_t* data, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_.write_at(offset, data, n);
  }
  bool concurrent() const override { return true; }
  bool stopped() const override { return out_.stopped(); }

 private:
  PositionalOutput& out_;
  std::mutex mutex_;
};

}  // namespace

Status write_xz_blocks(XzParallelReader& blocks, const Sink& sink, std::string_view name, const EntryMeta& meta) {
  const uint64_t size = blocks.size();
  QV_TRY_ASSIGN(OutputFile opened, open_output(sink, name, size, meta));
  const std::optional<fs::path> path = opened.out_path();
  PositionalOutput out(std::move(opened), size);
  QV_TRY(out.reserve());
  BlockWriter writer(out);
  auto written = blocks.write_all_to(writer);
  if (!written) {
    // Damage or a failed read: the entry is given up, no file stays.
    static_cast<void>(out.finish(false));
    if (path) return io_error_at(*path, std::move(written).error());
    return CoreError::raw_io(std::move(written).error());
  }
  if (!*written) {
    // The first write error, else the cancel.
    Status given_up = out.finish(false);
    if (!given_up.ok()) return given_up;
    return CoreError::cancelled();
  }
  return out.finish(true);
}

}  // namespace quelva
