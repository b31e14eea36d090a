// The streaming decoder's block loop; see inflate_stream.h.

#include "core/deflate/inflate_stream.h"

#include <cstring>
#include <new>

namespace quelva {

namespace {

// Room the careful loop gets near the end of the input: the last 21 bytes
// of a Deflate64 stream (the fast loop's input margin) produce at most about
// 650 KiB (a 1-bit length code with 16 extra bits is 65,538 bytes).
constexpr size_t kCarefulRoom = size_t{1} << 20;
// A stored block's largest length.
constexpr size_t kStoredMax = 65535;

size_t longest_match(DeflateFormat format) { return format == DeflateFormat::Deflate ? 258 : 65538; }

// The window and the count of what has gone out of it.
class Slider {
 public:
  Slider(InflateWindow& w, const InflateConsumer& consume, uint64_t limit)
      : out_(w.data()), capacity_(w.capacity()), consume_(consume), limit_(limit) {}

  uint8_t* out() const { return out_; }
  size_t capacity() const { return capacity_; }

  // Hands out[flushed, pos) to the consumer and keeps the last kHistory
  // bytes at the front; pos moves with them.
  bool slide(size_t& pos, const BitReader& r, InflateStreamStop& stop) {
    if (!flush(pos, r, stop)) return false;
    if (pos > InflateWindow::kHistory) {
      std::memmove(out_, out_ + pos - InflateWindow::kHistory, InflateWindow::kHistory);
      pos = InflateWindow::kHistory;
      flushed_ = pos;
    }
    return true;
  }

  bool flush(size_t pos, const BitReader& r, InflateStreamStop& stop) {
    const size_t n = pos - flushed_;
    if (n > limit_ - total_) {
      stop = InflateStreamStop::TooLong;
      return false;
    }
    total_ += n;
    // The bit buffer holds at most the 8 bytes before the reader's position.
    const size_t read = r.pos < r.end ? r.pos : r.end;
    const size_t input_done = read > 8 ? read - 8 : 0;
    if (n && !consume_({out_ + flushed_, n}, input_done)) {
      stop = InflateStreamStop::Stopped;
      return false;
    }
    flushed_ = pos;
    return true;
  }

  uint64_t total() const { return total_; }

 private:
  uint8_t* const out_;
  const size_t capacity_;
  const InflateConsumer& consume_;
  const uint64_t limit_;
  size_t flushed_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

std::optional<InflateWindow> InflateWindow::allocate(size_t room) {
  if (room < (size_t{2} << 20)) room = size_t{2} << 20;
  const size_t capacity = kHistory + room;
  // Not cleared: every byte is written before it is read.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[capacity + kOutputSlack]);
  if (!buf) return std::nullopt;
  return InflateWindow(std::move(buf), capacity);
}

Result<InflateDone, InflateStreamError> inflate_stream(InflateState& state, InflateWindow& window, PaddedInput input,
                                                       const InflateConsumer& consume, uint64_t limit,
                                                       DeflateFormat format, InflateTuning tuning) {
  InflateTables& tables = state.tables();
  Slider w(window, consume, limit);
  uint8_t* const out = w.out();
  const size_t capacity = w.capacity();
  // The fast loop may pass its limit by up to three literals and a match.
  const size_t out_limit = capacity - longest_match(format) - 16;
  const uint64_t bit_limit = 8 * (uint64_t(input.size()) + 8);
  InflateTuning careful = tuning;
  careful.fast_loop = false;
  InflateStreamStop stop = InflateStreamStop::Damaged;
  const auto damaged = [] { return InflateStreamError{InflateStreamStop::Damaged}; };

  BitReader r = BitReader::at_byte(input, 0);
  size_t pos = 0;
  for (;;) {
    r.refill();
    const bool final_block = r.bitbuf & 1;
    const unsigned type = unsigned(r.bitbuf >> 1) & 3;
    r.consume(3);
    if (type == 0) {
      r.consume(r.bitcount & 7);
      const size_t len = r.bitbuf & 0xffff;
      if ((len ^ ((r.bitbuf >> 16) & 0xffff)) != 0xffff) return damaged();
      const size_t start = (r.pos < r.end ? r.pos : r.end) - r.bitcount / 8 + 4;
      if (start > input.size() || len > input.size() - start) return damaged();
      if (capacity - pos < kStoredMax && !w.slide(pos, r, stop)) return InflateStreamError{stop};
      std::memcpy(out + pos, input.data() + start, len);
      pos += len;
      r.seed(start + len);
    } else if (type == 1 || type == 2) {
      if (type == 1)
        load_fixed_tables(tables, format);
      else if (!load_dynamic_tables(tables, r, false, format))
        return damaged();
      for (;;) {
        if (pos >= out_limit && !w.slide(pos, r, stop)) return InflateStreamError{stop};
        const LoopStop s = fast_symbol_loop(tables, r, out, pos, out_limit, format, tuning.build);
        if (s == LoopStop::EndOfBlock) break;
        if (s == LoopStop::Failed) return damaged();
        if (pos >= out_limit) continue;  // the window is full: slide, go on
        // The input is near its end: finish the block with every limit checked.
        if (capacity - pos < kCarefulRoom && !w.slide(pos, r, stop)) return InflateStreamError{stop};
        if (!inflate_fast_loop(tables, r, out, pos, capacity, format, careful)) return damaged();
        break;
      }
    } else {
      return damaged();
    }
    if (r.bits_consumed() > bit_limit) return damaged();
    if (final_block) break;
  }
  if (!w.flush(pos, r, stop)) return InflateStreamError{stop};
  InflateDone done{};
  done.produced = size_t(w.total());
  const uint64_t bytes = (r.bits_consumed() + 7) / 8;
  done.consumed = bytes < input.size() ? size_t(bytes) : input.size();
  return done;
}

}  // namespace quelva
