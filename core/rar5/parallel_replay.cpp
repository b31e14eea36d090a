// The engine's phase B: the SymbolBuffers, strictly in batch order, become
// output.
//
// Positions are absolute output positions of the run (counted from the
// first byte of the first engine file). The window holds positions
// [base, base + size); everything below `flushed` has been handed to the
// drain thread, plain ranges as lent slices of the window itself, filtered
// ranges copied into 1 MiB blocks. The window keeps the dictionary behind
// the write position and is compacted (or grown) only when room runs out,
// and never before the drain thread has written every lent byte.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/rar5/parallel_internal.h"
#include "core/rar5/unpack.h"

namespace quelva::engine {

namespace {

constexpr uint64_t kFlushStep = 1u << 20;
constexpr size_t kBlockBytes = 1u << 20;
constexpr uint64_t kLiteralRoom = 4100;
constexpr uint64_t kMatchRoom = 32;
// A batch to the drain thread ends after this many messages or bytes.
constexpr size_t kBatchMessages = 256;
constexpr uint64_t kBatchBytes = 1u << 20;

struct PendingFilter {
  uint64_t start = 0;
  uint64_t length = 0;
  uint8_t type = 0;
  uint8_t channels = 0;
};

class PhaseB {
 public:
  explicit PhaseB(EngineRun& run) : run_(run), files_(run.files), buf_(run.window_buffer) {
    dict_ = run.span;
    slack_ = run.slack;
  }

  bool run(double& waited);

 private:
  // --- output to the drain thread ---
  // Messages are grouped into batches: a channel item each, so the drain
  // thread and phase B wake each other once per batch, not per file. The
  // batch goes before phase B waits for anything.
  bool send(DrainMessage m) {
    // A block counts with its capacity, the memory it holds, so that a
    // batch holds at most one (as many blocks are in flight as before).
    out_bytes_ += m.size + m.block.capacity();
    out_.push_back(std::move(m));
    if (out_.size() >= kBatchMessages || out_bytes_ >= kBatchBytes) return send_batch();
    return true;
  }
  bool send_batch() {
    if (out_.empty()) return true;
    DrainBatch next;
    next.reserve(kBatchMessages);
    out_bytes_ = 0;
    return run_.drain.send(std::exchange(out_, std::move(next)));
  }
  bool send_mark(DrainMessage::Kind kind, uint64_t file) {
    DrainMessage m;
    m.kind = kind;
    m.file = file;
    return send(std::move(m));
  }
  bool rotate_output_block() {
    if (block_.empty()) return true;
    std::vector<uint8_t> next;
    if (auto back = run_.recycle.try_recv()) {
      next = std::move(*back);
      next.clear();
    } else {
      next.reserve(kBlockBytes);
    }
    DrainMessage m;
    m.kind = DrainMessage::Kind::Block;
    m.file = cur_;
    m.block = std::exchange(block_, std::move(next));
    return send(std::move(m));
  }
  bool flush_plain_range(uint64_t from, uint64_t to) {
    if (from >= to) return true;
    if (!rotate_output_block()) return false;
    sent_ += to - from;
    DrainMessage m;
    m.kind = DrainMessage::Kind::Slice;
    m.file = cur_;
    m.data = buf_.data() + (from - base_);
    m.size = static_cast<size_t>(to - from);
    flushed_ = to;
    return send(std::move(m));
  }
  bool flush_decoded_range(uint64_t limit);

  // --- window ---
  bool make_window_room(uint64_t need);
  bool copy_match(uint64_t dist, uint64_t len);

  // --- files ---
  bool close_current();
  bool empty_file(uint64_t index);
  bool switch_output_file(uint64_t target);
  bool finish();

  // Takes the result of batch i; nothing at the end of the scan's batches.
  enum class Take : uint8_t { Got, End, Fail };
  Take take(uint64_t i, std::unique_ptr<SymbolBuffer>& sb, uint64_t& first_file, double& waited);
  bool replay(const SymbolBuffer& sb);

  EngineRun& run_;
  const std::vector<const Rar5File*>& files_;
  os::BigBuffer& buf_;  // the run's: lent slices outlive phase B
  uint64_t base_ = 0, w_ = 0, flushed_ = 0, dict_ = 0, slack_ = 0, next_flush_ = kFlushStep;
  uint64_t rep_[4] = {};
  uint64_t last_ = 0;
  std::deque<PendingFilter> filters_;
  std::vector<uint8_t> filter_buf_, scratch_;
  uint64_t cur_ = 0, cur_start_ = 0, cur_end_ = 0;
  std::vector<uint8_t> block_;
  uint64_t sent_ = 0;
  DrainBatch out_;
  uint64_t out_bytes_ = 0;
};

bool PhaseB::flush_decoded_range(uint64_t limit) {
  const uint64_t c = std::min(w_, limit);
  for (;;) {
    if (filters_.empty() || filters_.front().start >= c) return flush_plain_range(flushed_, c);
    const PendingFilter f = filters_.front();
    if (f.start < flushed_ || f.start + f.length > limit) return false;
    if (f.start + f.length > w_) return flush_plain_range(flushed_, f.start);
    if (!flush_plain_range(flushed_, f.start)) return false;
    filters_.pop_front();
    const uint8_t* src = buf_.data() + (f.start - base_);
    filter_buf_.assign(src, src + f.length);
    if (apply_rar5_filter(filter_buf_.data(), filter_buf_.size(), static_cast<uint32_t>(f.start - cur_start_),
                          f.type, f.channels, scratch_))
      return false;
    for (size_t at = 0; at < filter_buf_.size();) {
      const size_t take = std::min(kBlockBytes - block_.size(), filter_buf_.size() - at);
      block_.insert(block_.end(), filter_buf_.begin() + at, filter_buf_.begin() + at + take);
      at += take;
      if (block_.size() == kBlockBytes && !rotate_output_block()) return false;
    }
    flushed_ = f.start + f.length;
  }
}

bool PhaseB::make_window_room(uint64_t need) {
  if (!flush_decoded_range(cur_end_) || !send_batch()) return false;
  {
    // Lent bytes may be moved only once the drain thread has written them.
    DrainedCounter& d = run_.drained;
    std::unique_lock<std::mutex> lock(d.mutex);
    d.changed.wait(lock, [&] { return d.drained >= sent_ || d.finished; });
  }
  const uint64_t behind = w_ > dict_ ? w_ - dict_ : 0;
  const uint64_t keep = std::max(base_, std::min(flushed_, behind));
  std::memmove(buf_.data(), buf_.data() + (keep - base_), static_cast<size_t>(w_ - keep));
  base_ = keep;
  if (buf_.size() < (w_ - keep) + need) {
    os::BigBuffer bigger = os::BigBuffer::allocate(static_cast<size_t>((w_ - keep) + need + slack_));
    if (bigger.empty()) return false;  // no memory: the run gives its files back
    std::memcpy(bigger.data(), buf_.data(), static_cast<size_t>(w_ - keep));
    buf_ = std::move(bigger);
  }
  return true;
}

bool PhaseB::copy_match(uint64_t dist, uint64_t len) {
  if (buf_.size() < (w_ - base_) + len + kMatchRoom && !make_window_room(len + kMatchRoom)) return false;
  if (dist > w_) {
    std::memset(buf_.data() + (w_ - base_), 0, static_cast<size_t>(len));
  } else {
    if (dist > w_ - base_) return false;  // beyond the kept history
    rar5_copy_match(buf_.data(), w_ - base_, dist, len);
  }
  w_ += len;
  return true;
}

bool PhaseB::close_current() {
  if (w_ < cur_end_) return false;  // the file's data ended early
  w_ = cur_end_;
  if (!flush_decoded_range(cur_end_)) return false;
  if (flushed_ != cur_end_ || !filters_.empty()) return false;
  return rotate_output_block() && send_mark(DrainMessage::Kind::EndFile, cur_);
}

bool PhaseB::empty_file(uint64_t index) {
  if (!rotate_output_block() || !send_mark(DrainMessage::Kind::BeginFile, index)) return false;
  if (files_[index]->unpacked_size != 0) return false;
  return send_mark(DrainMessage::Kind::EndFile, index);
}

bool PhaseB::switch_output_file(uint64_t target) {
  if (target <= cur_ || target >= files_.size()) return false;
  if (!close_current()) return false;
  for (uint64_t k = cur_ + 1; k < target; ++k)
    if (!empty_file(k)) return false;
  cur_ = target;
  cur_start_ = w_;
  cur_end_ = w_ + files_[target]->unpacked_size;
  return rotate_output_block() && send_mark(DrainMessage::Kind::BeginFile, target);
}

PhaseB::Take PhaseB::take(uint64_t i, std::unique_ptr<SymbolBuffer>& sb, uint64_t& first_file, double& waited) {
  EngineShared& sh = run_.shared;
  std::unique_lock<std::mutex> lock(sh.mutex);
  for (bool sent = false;;) {
    if (i < sh.slots.size() && sh.slots[i].state != Slot::State::Pending) break;
    if (sh.scan == ScanState::Failed) return Take::Fail;
    if (sh.scan == ScanState::Finished && i >= sh.batches.size()) return Take::End;
    if (!sent) {
      // The drain thread gets what there is before phase B waits.
      lock.unlock();
      if (!send_batch()) return Take::Fail;
      lock.lock();
      sent = true;
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    sh.slot_changed.wait(lock);
    waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  Slot& slot = sh.slots[i];
  const bool failed = slot.state == Slot::State::Failed;
  slot.state = Slot::State::Taken;
  sb = std::move(slot.buffer);
  first_file = sh.batches[i]->blocks.front().file;
  sh.batches[i].reset();
  sh.consumed = i + 1;
  sh.batch_changed.notify_all();
  return failed ? Take::Fail : Take::Got;
}

bool PhaseB::replay(const SymbolBuffer& sb) {
  const uint64_t R[4] = {rep_[0], rep_[1], rep_[2], rep_[3]};
  const uint64_t L = last_;
  auto resolve = [&](uint64_t a) { return is_placeholder(a) ? R[a & 3] : a; };
  const uint8_t* lit = sb.literals.data();
  const uint8_t* const lit_end = lit + sb.literals.size();
  const SymbolOp* const ops = sb.ops.data();
  const size_t count = sb.ops.size();

  // Match sources are far back in a large window: ask for them kPrefetch
  // ops ahead. Positions here ignore file cuts; it is only a hint.
  constexpr size_t kPrefetch = 32;
  size_t ahead = 0;
  uint64_t ahead_pos = w_;
  auto prefetch_to = [&](size_t limit) {
    for (; ahead < limit; ++ahead) {
      const SymbolOp& a = ops[ahead];
      ahead_pos += a.run;
      const uint32_t kind = a.code >> 28;
      uint64_t len;
      if (kind == 0) {
        len = a.code & 0x0FFFFFFF;
      } else if (kind == (kOpRepeatLast >> 28)) {
        len = L;
      } else {
        continue;
      }
      const uint64_t d = resolve(a.arg);
      if (d <= ahead_pos && ahead_pos - d >= base_ && ahead_pos - d < base_ + buf_.size())
        __builtin_prefetch(buf_.data() + (ahead_pos - d - base_));
      ahead_pos += len;
    }
  };

  for (size_t k = 0; k < count; ++k) {
    const SymbolOp& op = ops[k];
    prefetch_to(std::min(k + kPrefetch, count));
    if (w_ >= next_flush_) {
      if (!flush_decoded_range(cur_end_)) return false;
      next_flush_ = w_ + kFlushStep;
    }
    uint64_t left = op.run;
    if (left > static_cast<uint64_t>(lit_end - lit)) return false;
    const uint32_t kind = op.code >> 28;

    // The common case: literals and a match that both fit in the room and
    // end inside the file, with the source in the window.
    if (kind == 0) {
      const uint64_t len = op.code & 0x0FFFFFFF;
      const uint64_t at = w_ - base_;
      const uint64_t d = resolve(op.arg);
      if (w_ + left + len < cur_end_ && at + left + len + kMatchRoom + 32 <= buf_.size() && d != 0 &&
          d <= at + left) {
        uint8_t* dst = buf_.data() + at;
        if (left <= 32) {
          // Literal buffers keep 32 bytes of room after their last byte.
          std::memcpy(dst, lit, 16);
          std::memcpy(dst + 16, lit + 16, 16);
        } else {
          std::memcpy(dst, lit, static_cast<size_t>(left));
        }
        lit += left;
        rar5_copy_match(buf_.data(), at + left, d, len);
        w_ += left + len;
        continue;
      }
    }

    while (left > 0 && w_ < cur_end_) {
      const uint64_t step = std::min({left, std::max<uint64_t>(slack_ / 2, 1), cur_end_ - w_});
      if ((w_ - base_) + step + kLiteralRoom > buf_.size() && !make_window_room(step + kLiteralRoom)) return false;
      std::memcpy(buf_.data() + (w_ - base_), lit, static_cast<size_t>(step));
      w_ += step;
      lit += step;
      left -= step;
    }
    lit += left;  // past the file's end: cut
    if (kind == (kOpFile >> 28)) {
      if (!switch_output_file(op.arg)) return false;
      continue;
    }
    if (w_ >= cur_end_) continue;
    switch (kind) {
      case 0:
        if (!copy_match(resolve(op.arg), op.code & 0x0FFFFFFF)) return false;
        break;
      case kOpRepeatLast >> 28:
        if (L != 0 && !copy_match(resolve(op.arg), L)) return false;
        break;
      case kOpFilter >> 28: {
        const uint64_t length = op.arg >> 32;
        if (length == 0) break;
        const uint64_t start = w_ + (op.arg & 0xFFFFFFFF);
        if (!filters_.empty() && filters_.back().start > start) return false;
        filters_.push_back({start, length, static_cast<uint8_t>(op.code >> 8), static_cast<uint8_t>(op.code)});
        break;
      }
      case kOpLiterals >> 28: break;
      default: return false;
    }
  }
  for (unsigned k = 0; k < 4; ++k) rep_[k] = resolve(sb.rep[k]);
  last_ = is_placeholder(sb.last_length) ? L : sb.last_length;
  return true;
}

bool PhaseB::finish() {
  if (!close_current()) return false;
  for (uint64_t k = cur_ + 1; k < files_.size(); ++k)
    if (!empty_file(k)) return false;
  return send_batch();
}

bool PhaseB::run(double& waited) {
  cur_end_ = files_[0]->unpacked_size;
  if (!send_mark(DrainMessage::Kind::BeginFile, 0)) return false;
  for (uint64_t i = 0;; ++i) {
    std::unique_ptr<SymbolBuffer> sb;
    uint64_t first_file = 0;
    const Take t = take(i, sb, first_file, waited);
    if (t == Take::Fail) return false;
    if (t == Take::End) break;
    if (first_file > cur_ && !switch_output_file(first_file)) return false;
    if (!replay(*sb)) return false;
    std::lock_guard<std::mutex> lock(run_.pool_mutex);
    run_.pool.push_back(std::move(sb));
  }
  if (!finish()) return false;
  if (run_.stats) {
    double scan = 0;
    {
      std::lock_guard<std::mutex> lock(run_.shared.mutex);
      scan = run_.shared.scan_seconds;
    }
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_.start).count();
    std::fprintf(stderr, "engine: scan done at %.3f s, phase B done at %.3f s, waited %.3f s for phase A\n", scan,
                 now, waited);
    std::fflush(stderr);
  }
  return true;
}

}  // namespace

StageResult replay_rar5_batches(EngineRun& run, double& waited_seconds) {
  try {
    PhaseB b(run);
    if (b.run(waited_seconds)) return StageResult::ok();
  } catch (const std::exception&) {
    // No memory for the window or a block: the run gives its files back.
  }
  return StageResult::data();
}

}  // namespace quelva::engine
