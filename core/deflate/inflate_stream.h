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
// Near the end of the input the careful loop finishes the stream. It cannot
// stop in the middle of a match, so it only runs with at least
// kCarefulRoom bytes of room: more than the last few bytes of any valid
// stream can produce. A stream that fills that room there is reading its
// padding and is damaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/deflate/inflate.h"

namespace quelva {

// Receives the next output bytes, in order, and how many bytes at the front
// of the input the decoder will not read again (e.g. to let a mapping's pages
// go); false stops the decode (the consumer keeps its own reason, e.g. a
// write error or a cancel).
using InflateConsumer = std::function<bool(std::span<const uint8_t> bytes, size_t input_done)>;

enum class InflateStreamStop : uint8_t { Damaged, TooLong, Stopped };

struct InflateStreamError {
  InflateStreamStop stop;
};

// Default window: 64 KiB of history plus 4 MiB of new output.
inline constexpr size_t kInflateWindowRoom = size_t{4} << 20;

// A reusable window (one thread at a time); allocate it once per thread or
// per large entry.
class InflateWindow {
 public:
  static constexpr size_t kHistory = size_t{64} << 10;
  // Nothing when the memory cannot be had; `room` is at least 2 MiB.
  static std::optional<InflateWindow> allocate(size_t room = kInflateWindowRoom);

  uint8_t* data() { return buf_.get(); }
  // Bytes usable for output (history + room), not counting the slack.
  size_t capacity() const { return capacity_; }
  // What the window costs in memory.
  size_t footprint() const { return capacity_ + kOutputSlack; }

 private:
  InflateWindow(std::unique_ptr<uint8_t[]> buf, size_t capacity) : buf_(std::move(buf)), capacity_(capacity) {}
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_;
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

}  // namespace quelva
