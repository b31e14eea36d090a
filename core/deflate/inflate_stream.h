// Streaming Deflate / Deflate64: a whole compressed stream in memory, its
// output handed out in pieces through a reusable window, so that memory does
// not grow with the output and no byte of it is cleared for nothing.
//
// The window holds the last 64 KiB of output (the farthest a Deflate64 match
// reaches; Deflate reaches 32 KiB) followed by room for new output. The fast
// symbol loop runs until its output limit near the end of the window; then
// the new bytes go to the consumer, the last 64 KiB move to the front and the
// loop resumes exactly where it stopped (its reader state is exact). Stored
// blocks are copied straight from the input in window-sized runs.
//
// The input is either whole in memory (a mapped archive, a buffer) or read
// in slices through `InflateSlices`: a buffer of a few MiB that is topped up
// from a read function whenever fewer than kInflateRefillAt bytes are left
// ahead of the reader at a block boundary or when the fast loop reaches its
// input margin. The unread bytes move to the front; the bit buffer, which
// only ever holds bytes that were there, stays as it is.
//
// Slices can also take the input in pieces lent whole by their source (a
// read-ahead thread's chunks): the decoder then reads each piece where it
// lies, and only the few hundred KiB around the seam of two pieces are
// copied into a small stitch buffer, the tail of the one and the head of
// the next, until the reader has passed the seam.
//
// Near the end of the input the careful loop finishes the stream. It cannot
// stop in the middle of a match, so it only runs with at least
// kCarefulRoom bytes of room: more than the last few bytes of any valid
// stream can produce. A stream that fills that room there is reading its
// padding and is damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/deflate/inflate.h"

namespace quelva {

// Receives the next output bytes, in order, and how many bytes at the front
// of the input the decoder will not read again (e.g. to let a mapping's pages
// go); false stops the decode (the consumer keeps its own reason, e.g. a
// write error or a cancel).
using InflateConsumer = std::function<bool(std::span<const uint8_t> bytes, size_t input_done)>;

// Damaged: the stream is invalid. Truncated: the input ended inside it.
// TooLong: more output than the limit. Stopped: the consumer said stop.
// InputFailed: the slices' read function failed (the caller keeps why).
enum class InflateStreamStop : uint8_t { Damaged, Truncated, TooLong, Stopped, InputFailed };

struct InflateStreamError {
  InflateStreamStop stop;
};

// Default window: 64 KiB of history plus 1 MiB of new output. A window that
// stays in the second-level cache lets the consumer's CRC-32 and copies read
// what the decoder just wrote from there: 1 MiB tested about 8% faster end to
// end than 4 MiB (the extra history moves cost little).
inline constexpr size_t kInflateWindowRoom = size_t{1} << 20;

// A reusable window (one thread at a time); allocate it once per thread or
// per large entry.
//
// A consumer that would keep the bytes it is handed (to pass them on
// without a copy) lends the window its buffers instead (`over`): at every
// slide the decoder moves on to the next buffer, copying only the history
// over, and never writes again into one whose bytes it has handed out.
class InflateWindow {
 public:
  static constexpr size_t kHistory = size_t{64} << 10;
  // A fresh buffer of buffer_size(room) bytes, or null (no memory, or the
  // consumer wants to stop: the decode then ends Stopped).
  using NextBuffer = std::function<uint8_t*()>;

  // Nothing when the memory cannot be had; `room` is at least 1 MiB (what
  // the careful loop near the end of the input needs).
  static std::optional<InflateWindow> allocate(size_t room = kInflateWindowRoom);
  // A window over the caller's buffers, each buffer_size(room) bytes; the
  // first is taken when the first decode starts.
  static InflateWindow over(NextBuffer next, size_t room = kInflateWindowRoom);
  static size_t buffer_size(size_t room = kInflateWindowRoom);

  uint8_t* data() { return data_; }
  // Bytes usable for output (history + room), not counting the slack.
  size_t capacity() const { return capacity_; }
  // What the window costs in memory.
  size_t footprint() const { return capacity_ + kOutputSlack; }

  // For the decoder: whether the window moves on to new buffers, and the
  // move itself. After a move data() is the new buffer with the `keep`
  // bytes before `end` of the old one at its front. False when no buffer
  // came.
  bool lends() const { return next_ != nullptr; }
  bool move_on(size_t end, size_t keep);
  // Bytes of the current buffer were handed out: the next decode (a new
  // stream) starts in a fresh one.
  bool handed_out = false;

 private:
  InflateWindow(std::unique_ptr<uint8_t[]> buf, size_t capacity)
      : buf_(std::move(buf)), data_(buf_.get()), capacity_(capacity) {}
  std::unique_ptr<uint8_t[]> buf_;  // when allocated here
  uint8_t* data_;
  size_t capacity_;
  NextBuffer next_;
};

// Compressed input read in slices. `read` fills as much of its buffer as it
// can and returns the count (0 at the end of the input) or nothing when the
// read failed.
inline constexpr size_t kInflateSliceSize = size_t{1} << 20;
inline constexpr size_t kInflateRefillAt = size_t{128} << 10;

class InflateSlices {
 public:
  using Read = std::function<std::optional<size_t>(std::span<uint8_t>)>;
  // A piece of the input lent whole: its bytes, followed by kInputPadding
  // readable bytes, and what keeps them valid.
  struct Piece {
    std::shared_ptr<const void> owner;
    std::span<const uint8_t> bytes;
  };
  // The next piece (empty at the end of the input), or nothing when the
  // read failed.
  using Lend = std::function<std::optional<Piece>()>;
  // Nothing when the memory cannot be had; `capacity` is at least
  // 2 * kInflateRefillAt.
  static std::optional<InflateSlices> allocate(Read read, size_t capacity = kInflateSliceSize);
  // Slices over lent pieces; `capacity` is that of the stitch buffer and
  // the most that fill() makes available at once.
  static std::optional<InflateSlices> lending(Lend lend, size_t capacity = 2 * kInflateRefillAt);

  // Makes at least `n` bytes (at most the capacity) available, fewer only
  // at the end of the input. False when the read failed.
  bool fill(size_t n);
  std::span<const uint8_t> available() const { return {data_ + begin_, len_ - begin_}; }
  // The available bytes with the padding the decoder needs behind them.
  PaddedInput view() const;
  void consume(size_t n) { begin_ += n; }
  // The read function has reported the end: what is available is all.
  bool input_ended() const { return ended_; }
  // Bytes consumed since the start of the input.
  uint64_t offset() const { return base_ + begin_; }
  size_t capacity() const { return capacity_; }

 private:
  InflateSlices(Read read, Lend lend, std::unique_ptr<uint8_t[]> buf, size_t capacity)
      : read_(std::move(read)), lend_(std::move(lend)), buf_(std::move(buf)), data_(buf_.get()), capacity_(capacity) {}
  // The buffer (capacity plus padding, the padding cleared) for either kind.
  static std::optional<InflateSlices> make(Read read, Lend lend, size_t capacity);
  bool fill_lent(size_t n);
  bool take_piece();

  Read read_;
  Lend lend_;
  std::unique_ptr<uint8_t[]> buf_;
  const uint8_t* data_;  // buf_, or the lent piece read in place
  size_t capacity_;
  size_t begin_ = 0, len_ = 0;  // the available bytes are data_[begin_, len_)
  uint64_t base_ = 0;           // input offset of data_[0]
  bool ended_ = false;
  // The lent piece held (none when empty): read in place, or its first
  // `taken_` bytes copied to buf_[piece_at_, ...) behind the tail of the
  // one before.
  Piece piece_;
  size_t piece_at_ = 0, taken_ = 0;
};

// Decodes the raw stream in `input`, handing its output to `consume`. With
// `limit`, more output than that many bytes is TooLong (the caller checks
// the exact size against what it expects). Bytes after the final block are
// not looked at; `consumed` says where the stream ended (rounded up to a
// whole byte), e.g. for a gzip trailer.
Result<InflateDone, InflateStreamError> inflate_stream(InflateState& state, InflateWindow& window, PaddedInput input,
                                                       const InflateConsumer& consume, uint64_t limit = UINT64_MAX,
                                                       DeflateFormat format = DeflateFormat::Deflate,
                                                       InflateTuning tuning = {});

// The same on input read in slices, starting at the slices' current
// position. On success the slices stand at the byte after the stream (e.g.
// a gzip trailer); `consumed` counts from where the call began. The
// consumer's input_done counts from the start of the input.
Result<InflateDone, InflateStreamError> inflate_stream(InflateState& state, InflateWindow& window,
                                                       InflateSlices& input, const InflateConsumer& consume,
                                                       uint64_t limit = UINT64_MAX,
                                                       DeflateFormat format = DeflateFormat::Deflate,
                                                       InflateTuning tuning = {});

}  // namespace quelva
