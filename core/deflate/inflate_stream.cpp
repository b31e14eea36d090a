// The streaming decoder's block loop; see inflate_stream.h.

#include "core/deflate/inflate_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quelva {

namespace {

// Room the careful loop gets near the end of the input: the last 21 bytes
// of a Deflate64 stream (the fast loop's input margin) produce at most about
// 650 KiB (a 1-bit length code with 16 extra bits is 65,538 bytes).
constexpr size_t kCarefulRoom = size_t{1} << 20;
// Bytes at the end of a slice the fast loop is kept away from.
constexpr size_t kHeldBack = 64;
// A stored block's largest length.
constexpr size_t kStoredMax = 65535;

size_t longest_match(DeflateFormat format) { return format == DeflateFormat::Deflate ? 258 : 65538; }

// The window and the count of what has gone out of it.
class Slider {
 public:
  Slider(InflateWindow& w, const InflateConsumer& consume, uint64_t limit)
      : w_(w), capacity_(w.capacity()), consume_(consume), limit_(limit) {}

  // A window that lends its buffers starts a stream in a fresh one when
  // bytes of the current one went out.
  bool start(InflateStreamStop& stop) {
    if (!w_.lends() || !w_.handed_out) return true;
    if (!w_.move_on(0, 0)) {
      stop = InflateStreamStop::Stopped;
      return false;
    }
    w_.handed_out = false;
    return true;
  }

  // The current buffer: it changes at slides when the window lends.
  uint8_t* out() const { return w_.data(); }
  size_t capacity() const { return capacity_; }

  // Hands out[flushed, pos) to the consumer and keeps the last kHistory
  // bytes at the front (of the next buffer when the window lends); pos
  // moves with them.
  bool slide(size_t& pos, uint64_t input_done, InflateStreamStop& stop) {
    if (!flush(pos, input_done, stop)) return false;
    const size_t keep = std::min(pos, InflateWindow::kHistory);
    if (w_.lends()) {
      if (!w_.move_on(pos, keep)) {
        stop = InflateStreamStop::Stopped;
        return false;
      }
      w_.handed_out = false;
    } else if (pos > InflateWindow::kHistory) {
      std::memmove(w_.data(), w_.data() + pos - keep, keep);
    }
    pos = keep;
    flushed_ = pos;
    return true;
  }

  bool flush(size_t pos, uint64_t input_done, InflateStreamStop& stop) {
    const size_t n = pos - flushed_;
    if (n > limit_ - total_) {
      stop = InflateStreamStop::TooLong;
      return false;
    }
    total_ += n;
    if (n) {
      w_.handed_out = true;
      if (!consume_({w_.data() + flushed_, n}, size_t(input_done))) {
        stop = InflateStreamStop::Stopped;
        return false;
      }
    }
    flushed_ = pos;
    return true;
  }

  uint64_t total() const { return total_; }

 private:
  InflateWindow& w_;
  const size_t capacity_;
  const InflateConsumer& consume_;
  const uint64_t limit_;
  size_t flushed_ = 0;
  uint64_t total_ = 0;
};

// The decoder's input: the bytes in memory now and, when read in slices,
// the way to more of them.
class Feed {
 public:
  Feed(PaddedInput in, InflateSlices* slices) : in_(in), slices_(slices), base_(slices ? slices->offset() : 0) {}

  // A reader over what is in memory now.
  BitReader reader() const {
    BitReader r = BitReader::at_byte(in_, 0);
    bound(r);
    return r;
  }

  const PaddedInput& in() const { return in_; }
  // More input can be had than what is in memory.
  bool can_grow() const { return slices_ && !slices_->input_ended(); }
  // Few bytes are left ahead of the reader.
  bool running_low(const BitReader& r) const {
    return can_grow() && (r.pos >= in_.size() || in_.size() - r.pos < kInflateRefillAt);
  }

  // Lets the input before the reader go, reads more and moves the reader
  // with the rest. The bit buffer is kept as it is: it holds bytes from
  // before r.pos, which stay in memory too (a stored block's header is read
  // from it and its data found by position), and past them at most bytes of
  // the held-back tail or zeros that the next load fills in. False when the
  // read failed.
  bool grow(BitReader& r) {
    if (r.pos > in_.size()) return false;
    const size_t keep = r.pos < 8 ? r.pos : 8;
    slices_->consume(r.pos - keep);
    if (!slices_->fill(slices_->capacity())) return false;
    in_ = slices_->view();
    base_ = slices_->offset();
    r.data = in_.data();
    r.buf_len = in_.size() + kInputPadding;
    r.pos = keep;
    bound(r);
    return true;
  }

  // Input bytes (from the start of the input) that will not be read again:
  // the bit buffer holds at most the 8 bytes before the reader's position.
  uint64_t done(const BitReader& r) const {
    const size_t read = r.pos < r.end ? r.pos : r.end;
    return base_ + (read > 8 ? read - 8 : 0);
  }

  // While more input can come, the reader is told that the data ends
  // kHeldBack bytes early: the fast loop stops at its margin before that
  // and may load (and count) a few bytes past the margin in one symbol, and
  // those must be the stream's own bytes, not the padding.
  void bound(BitReader& r) const {
    const size_t held = can_grow() ? std::min(in_.size(), kHeldBack) : 0;
    r.end = in_.size() - held + 8;
  }

  // The stream has ended at the reader: the slices move behind it.
  void finish(size_t end) {
    if (slices_) slices_->consume(end);
  }

  // The failure of a damaged stream: cut short when the reader has gone
  // past the end of all the input.
  InflateStreamStop damage(const BitReader& r) const {
    return !can_grow() && r.bits_consumed() > 8 * uint64_t(in_.size()) ? InflateStreamStop::Truncated
                                                                        : InflateStreamStop::Damaged;
  }

 private:
  PaddedInput in_;
  InflateSlices* const slices_;
  uint64_t base_;  // input offset of in_.data()[0]
};

Result<InflateDone, InflateStreamError> decode(InflateState& state, InflateWindow& window, Feed& feed,
                                               const InflateConsumer& consume, uint64_t limit, DeflateFormat format,
                                               InflateTuning tuning) {
  InflateTables& tables = state.tables();
  Slider w(window, consume, limit);
  const size_t capacity = w.capacity();
  // The fast loop may pass its limit by three literal steps (six bytes) and a match.
  const size_t out_limit = capacity - longest_match(format) - 16;
  InflateTuning careful = tuning;
  careful.fast_loop = false;
  InflateStreamStop stop = InflateStreamStop::Damaged;

  if (!w.start(stop)) return InflateStreamError{stop};
  BitReader r = feed.reader();
  const auto damaged = [&] { return InflateStreamError{feed.damage(r)}; };
  const auto input_failed = [] { return InflateStreamError{InflateStreamStop::InputFailed}; };
  size_t pos = 0;
  for (;;) {
    // A block header (at most about 300 bytes) or a stored block (64 KiB)
    // always lies whole in memory.
    if (feed.running_low(r) && !feed.grow(r)) return input_failed();
    const BlockHeader h = read_block_header(r);
    if (h.type == 0) {
      const auto stored = read_stored_header(r, feed.in().size());
      if (!stored) return damaged();
      if (capacity - pos < kStoredMax && !w.slide(pos, feed.done(r), stop)) return InflateStreamError{stop};
      std::memcpy(w.out() + pos, feed.in().data() + stored->start, stored->len);
      pos += stored->len;
      r.seed(stored->start + stored->len);
    } else {
      if (!load_block_tables(tables, r, h.type, format, tuning.build)) return damaged();
      for (;;) {
        if (pos >= out_limit && !w.slide(pos, feed.done(r), stop)) return InflateStreamError{stop};
        const LoopStop s = fast_symbol_loop(tables, r, w.out(), pos, out_limit, format, tuning.build);
        if (s == LoopStop::EndOfBlock) break;
        if (s == LoopStop::Failed) return damaged();
        if (pos >= out_limit) continue;  // the window is full: slide, go on
        if (feed.can_grow()) {           // the input margin: read on
          if (!feed.grow(r)) return input_failed();
          continue;
        }
        // The input is near its end: finish the block with every limit checked.
        if (capacity - pos < kCarefulRoom && !w.slide(pos, feed.done(r), stop)) return InflateStreamError{stop};
        if (!inflate_fast_loop(tables, r, w.out(), pos, capacity, format, careful)) return damaged();
        break;
      }
    }
    if (read_past_input(r, feed.in().size())) return damaged();
    if (h.final_block) break;
  }
  if (!w.flush(pos, feed.done(r), stop)) return InflateStreamError{stop};
  InflateDone done{};
  done.produced = size_t(w.total());
  done.consumed = stream_end(r, feed.in().size());
  feed.finish(done.consumed);
  return done;
}

}  // namespace

size_t InflateWindow::buffer_size(size_t room) { return kHistory + std::max(room, kCarefulRoom) + kOutputSlack; }

std::optional<InflateWindow> InflateWindow::allocate(size_t room) {
  const size_t capacity = buffer_size(room) - kOutputSlack;
  // Not cleared: every byte is written before it is read.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[capacity + kOutputSlack]);
  if (!buf) return std::nullopt;
  return InflateWindow(std::move(buf), capacity);
}

InflateWindow InflateWindow::over(NextBuffer next, size_t room) {
  InflateWindow w(nullptr, buffer_size(room) - kOutputSlack);
  w.next_ = std::move(next);
  w.handed_out = true;  // no buffer yet: the first decode takes one
  return w;
}

bool InflateWindow::move_on(size_t end, size_t keep) {
  uint8_t* fresh = next_();
  if (!fresh) return false;
  if (keep) std::memcpy(fresh, data_ + end - keep, keep);
  data_ = fresh;
  return true;
}

Result<InflateDone, InflateStreamError> inflate_stream(InflateState& state, InflateWindow& window, PaddedInput input,
                                                       const InflateConsumer& consume, uint64_t limit,
                                                       DeflateFormat format, InflateTuning tuning) {
  Feed feed(input, nullptr);
  return decode(state, window, feed, consume, limit, format, tuning);
}

Result<InflateDone, InflateStreamError> inflate_stream(InflateState& state, InflateWindow& window,
                                                       InflateSlices& input, const InflateConsumer& consume,
                                                       uint64_t limit, DeflateFormat format, InflateTuning tuning) {
  if (!input.fill(input.capacity())) return InflateStreamError{InflateStreamStop::InputFailed};
  const uint64_t start = input.offset();
  Feed feed(input.view(), &input);
  auto r = decode(state, window, feed, consume, limit, format, tuning);
  if (r.ok()) r->consumed = size_t(input.offset() - start);
  return r;
}

// ---------------------------------------------------------------------------
// Slices

std::optional<InflateSlices> InflateSlices::make(Read read, Lend lend, size_t capacity) {
  capacity = std::max(capacity, 2 * kInflateRefillAt);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[capacity + kInputPadding]);
  if (!buf) return std::nullopt;
  std::memset(buf.get(), 0, kInputPadding);
  return InflateSlices(std::move(read), std::move(lend), std::move(buf), capacity);
}

std::optional<InflateSlices> InflateSlices::allocate(Read read, size_t capacity) {
  return make(std::move(read), nullptr, capacity);
}

std::optional<InflateSlices> InflateSlices::lending(Lend lend, size_t capacity) {
  return make(nullptr, std::move(lend), capacity);
}

bool InflateSlices::fill(size_t n) {
  n = std::min(n, capacity_);
  if (len_ - begin_ >= n || ended_) return true;
  if (lend_) return fill_lent(n);
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, len_ - begin_);
    base_ += begin_;
    len_ -= begin_;
    begin_ = 0;
  }
  while (len_ < n) {
    const std::optional<size_t> got = read_({buf_.get() + len_, capacity_ - len_});
    if (!got) {
      std::memset(buf_.get() + len_, 0, kInputPadding);
      return false;
    }
    if (*got == 0) {
      ended_ = true;
      break;
    }
    len_ += *got;
  }
  // The padding behind the data reads as zeros.
  std::memset(buf_.get() + len_, 0, kInputPadding);
  return true;
}

// Lent pieces. In place, the available bytes are the rest of the piece;
// when more are wanted, that rest is copied into the stitch buffer and
// joined there by the head of the next piece, as much as makes `n`. Once
// the reader has gone past the rest (into the copied head), it goes on in
// the next piece itself. So of every piece only its first and last few
// hundred KiB at most are copied.
bool InflateSlices::fill_lent(size_t n) {
  uint8_t* const buf = buf_.get();
  for (;;) {
    if (data_ == buf && !piece_.bytes.empty() && begin_ >= piece_at_) {
      // Past the seam: into the piece, at the same input offset.
      base_ += piece_at_;
      begin_ -= piece_at_;
      data_ = piece_.bytes.data();
      len_ = piece_.bytes.size();
      if (len_ - begin_ >= n) return true;
    }
    if (data_ != buf) {
      // The rest of the piece in place becomes the stitch buffer's front
      // (fewer than n <= capacity_ bytes).
      const size_t rest = len_ - begin_;
      std::memcpy(buf, data_ + begin_, rest);
      base_ += begin_;
      data_ = buf;
      begin_ = 0;
      len_ = rest;
      piece_ = Piece{};
    } else if (begin_ > 0) {
      std::memmove(buf, buf + begin_, len_ - begin_);
      base_ += begin_;
      piece_at_ -= std::min(piece_at_, begin_);
      len_ -= begin_;
      begin_ = 0;
    }
    // Heads of the next pieces behind it, up to n bytes.
    while (len_ < n) {
      if (piece_.bytes.empty() || taken_ == piece_.bytes.size()) {
        if (!take_piece()) {
          std::memset(buf + len_, 0, kInputPadding);
          return false;
        }
        if (ended_) break;
        continue;
      }
      const size_t k = std::min(piece_.bytes.size() - taken_, n - len_);
      std::memcpy(buf + len_, piece_.bytes.data() + taken_, k);
      len_ += k;
      taken_ += k;
    }
    // The padding behind the data reads as zeros.
    std::memset(buf + len_, 0, kInputPadding);
    return true;
  }
}

// The next lent piece, its head to be copied at len_. False when the lend
// failed; at the end of the input, ended_.
bool InflateSlices::take_piece() {
  piece_ = Piece{};
  std::optional<Piece> next = lend_();
  if (!next) return false;
  if (next->bytes.empty()) {
    ended_ = true;
    return true;
  }
  piece_ = std::move(*next);
  piece_at_ = len_;
  taken_ = 0;
  return true;
}

PaddedInput InflateSlices::view() const {
  // The stitch buffer holds kInputPadding bytes behind its capacity, and a
  // lent piece has them behind its end.
  return *PaddedInput::within({data_, len_ + kInputPadding}, begin_, len_ - begin_);
}

}  // namespace quelva
