// Positional writes of one entry from several threads; see sink_positional.h.

#include "core/sink_positional.h"

#include <algorithm>

namespace quelva {

namespace {
constexpr uint64_t kReleaseStep = uint64_t(4) << 20;
}  // namespace

PositionalOutput::PositionalOutput(OutputFile out, uint64_t size) : out_(std::move(out)), size_(size) {}

PositionalOutput::~PositionalOutput() {
  // Nobody is left to be told of an error here: the owner has returned one.
  if (out_) static_cast<void>(finish(false));
}

Status PositionalOutput::reserve() {
  if (!out_) return {};
  OutputFile& out = *out_;
  Status st = reserve_output(out, size_);
  if (!st) out_.reset();  // given up by reserve_output
  return st;
}

bool PositionalOutput::share_writes() {
  if (!out_ || !out_->file || written_.load() > 0) return false;
  auto v = os::SharedFileView::map_in_memory(out_->file->file(), size_);
  if (!v.ok()) return false;
  view_ = std::move(v).value();
  return true;
}

bool PositionalOutput::prepare(uint64_t offset, uint64_t n) {
  if (!shares_writes() || stopped()) return false;
  return view_.allocate(out_->file->file(), offset, n);
}

void PositionalOutput::fail(CoreError error) {
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!error_) error_ = std::move(error);
  }
  failed_.store(true);
}

bool PositionalOutput::stopped() const { return failed_.load() || !out_ || out_->shared->is_cancelled(); }

bool PositionalOutput::write_at(uint64_t offset, const uint8_t* data, size_t n) {
  if (failed_.load() || !out_) return false;
  if (offset > size_ || n > size_ - offset) {
    fail(CoreError::raw_io(IoError::with_message(IoKind::Other, "a write past the end of the entry")));
    return false;
  }
  const SinkShared& sh = *out_->shared;
  JobProgress* progress = sh.progress.get();
  // The turn is kept for the whole call, not taken again for every piece:
  // each hand-over wakes a sleeping writer, which on a busy machine waits
  // for a processor while the file stands idle. A pause gives the turn up.
  std::unique_lock<std::mutex> turn(write_mutex_, std::defer_lock);
  // Shared writes let their pages go a few pieces at a time (each release
  // interrupts every processor that runs the process), and all of them
  // when the call returns.
  struct PagesWritten {
    const os::SharedFileView& view;
    uint64_t from, to;
    ~PagesWritten() { view.release(from, to - from); }
    void add(uint64_t end) {
      to = end;
      if (to - from < kReleaseStep) return;
      view.release(from, to - from);
      from = to;
    }
  } pages{view_, offset, offset};
  for (size_t at = 0; at < n;) {
    const size_t piece = std::min(kWritePiece, n - at);
    if (out_->file) {
      if (!turn.owns_lock() && !shares_writes()) turn.lock();
      if (failed_.load()) return false;  // another writer failed meanwhile
      auto w = shares_writes() ? view_.write_at(out_->file->file(), offset + at, data + at, piece)
                               : out_->file->file().write_all_at(offset + at, data + at, piece);
      if (shares_writes()) pages.add(offset + at + piece);
      if (!w) {
        fail(io_error_at(out_->file->final_path(), std::move(w).error()));
        return false;
      }
    }
    at += piece;
    written_.fetch_add(piece);
    if (progress && out_->track_progress) {
      progress->done_bytes.fetch_add(piece);
      counted_.fetch_add(piece);
    }
    if (progress && progress->pause.load() && turn.owns_lock()) turn.unlock();
    if (wait_while_paused(progress) || sh.is_cancelled()) return false;
  }
  return !failed_.load();
}

Status PositionalOutput::finish(bool complete) {
  if (!out_) return {};
  OutputFile out = release();
  std::optional<CoreError> error;
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error = std::move(error_);
  }
  const bool cancelled = out.shared->is_cancelled();
  if (complete && !error && !cancelled && out.written == size_) {
    finish_output(std::move(out));
    return {};
  }
  take_back_progress(out);
  discard_output(std::move(out));
  if (error) return std::move(*error);
  if (cancelled) return CoreError::cancelled();
  return {};
}

OutputFile PositionalOutput::release() {
  view_ = os::SharedFileView();  // every write has returned
  OutputFile out = std::move(*out_);
  out_.reset();
  out.written = written_.load();
  out.counted += counted_.load();
  return out;
}

}  // namespace quelva
