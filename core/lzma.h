// The program's own LZMA and LZMA2 decoder.
//
// LZMA is an LZ77 coder whose literals, lengths and distances are coded bit
// by bit with an adaptive binary range coder (11-bit probabilities, shift-5
// updates). A 12-state machine remembers what the last few symbols were
// (literal, match, rep match, short rep) and selects the probabilities used
// for the next one. LZMA2 wraps LZMA data in chunks of at most 2 MiB output /
// 64 KiB input that may reset the dictionary, the model state or the
// properties, or carry stored bytes.
//
// Layers, bottom up:
//   lzma_decode_run     decodes symbols from an input slice into an
//                       LzmaWindow until an input limit, an output end or
//                       the end marker. It never checks bounds per bit: the
//                       caller guarantees kLzmaPad readable bytes behind the
//                       limit and kLzmaWindowSlack writable bytes behind the
//                       end, and both limits are tested once per symbol.
//   LzmaWindow          output buffer that doubles as the dictionary;
//                       window_reserve hands finished bytes to a consumer and
//                       slides the history down in 4 KiB multiples.
//   decode_lzma2_chunk  one LZMA2 chunk, the unit of serial and segment work.
//   LzmaReader /        ByteReader decoders of a raw LZMA stream with known
//   Lzma2Reader         properties and size (ZIP method 14, 7z LZMA) and of
//                       an LZMA2 stream (7z LZMA2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/io_error.h"
#include "core/reader.h"

namespace quelva {

// Readable zero bytes the caller keeps behind the last input byte that may
// start a symbol (one symbol never consumes this many).
inline constexpr size_t kLzmaPad = 64;
// Longest match.
inline constexpr size_t kLzmaMatchMax = 273;
// Writable bytes behind the output end: a non-strict run may finish a match
// up to kLzmaMatchMax - 1 bytes past the end, and the 16-byte match copy may
// write up to 15 bytes past the match.
inline constexpr size_t kLzmaWindowSlack = kLzmaMatchMax + 64;
// Extra window capacity (beyond dictionary and step) that keeps a step
// possible after compaction: 4096 (rounding of the shift) + the slack.
inline constexpr size_t kLzmaWindowExtra = 4096 + kLzmaWindowSlack;

// The data error every LZMA byte reader reports.
IoError lzma_damaged();
// The error for a window or model that could not be allocated.
IoError lzma_out_of_memory();

struct LzmaProps {
  uint32_t lc = 0;  // literal context bits, 0..8
  uint32_t lp = 0;  // literal position bits, 0..4
  uint32_t pb = 0;  // position bits, 0..4
};

// lc/lp/pb packed as (pb * 5 + lp) * 9 + lc; nothing for 225 and above.
std::optional<LzmaProps> lzma_props_from_byte(uint8_t d);

// Probability model and state of one LZMA stream.
class LzmaDecoder {
 public:
  // Builds the model for `props`; nothing when the literal table cannot be
  // allocated (lc + lp = 12 needs 6 MiB).
  static std::optional<LzmaDecoder> create(LzmaProps props);

  // Starts the model afresh with `props`, reusing the literal table when
  // its size is unchanged (LZMA2 resets state at many chunk boundaries).
  // False when a new literal table could not be allocated.
  bool reset(LzmaProps props);

  const LzmaProps& props() const { return props_; }

  // Model state, exposed for the decoding loop.
  std::vector<uint16_t> probs;  // fixed tables, then the literal table
  uint32_t state = 0;
  uint32_t rep[4] = {0, 0, 0, 0};  // recent distances minus one

 private:
  LzmaProps props_;
};

// Where the range decoder continues between runs.
struct RangeDecoderState {
  uint64_t pos = 0;  // index into the caller's input slice
  uint32_t range = 0;
  uint32_t code = 0;
};

// Starts the range decoder on LZMA data: the first byte must be 0 and the
// next four are the initial code. Nothing when fewer than 5 bytes are given
// or the first byte is not 0.
std::optional<RangeDecoderState> start_range_decoder(std::span<const uint8_t> input);

// The output window: decoded bytes stay here as the dictionary.
//
// Indices are buffer indices; base + i is the absolute output offset of
// index i, and base + i - reset_base is its model position (what the
// position state and the literal position bits are computed from).
struct LzmaWindow {
  std::unique_ptr<uint8_t[]> buf;
  uint64_t capacity = 0;
  uint64_t pos = 0;         // next write index
  uint64_t dict_start = 0;  // lowest index a back-reference may reach
  uint64_t reset_base = 0;  // absolute offset of the last dictionary reset
  uint64_t dict_size = 0;   // history that compaction keeps (multiple of 4096)
  uint64_t flushed = 0;     // index up to which bytes were handed out
  uint64_t base = 0;        // absolute offset of index 0

  // A window of `capacity` bytes keeping `dict_size` bytes of history. The
  // buffer is not cleared: the decoder only reads bytes it wrote, and
  // untouched pages of a large dictionary then cost no memory.
  // Out-of-memory error when the buffer cannot be allocated.
  static IoResult<LzmaWindow> create(uint64_t capacity, uint64_t dict_size);

  // Dictionary reset: history before the position becomes unreachable and
  // model positions count from here.
  void reset_dictionary() {
    dict_start = pos;
    reset_base = base + pos;
  }
};

// `n` rounded up to a multiple of 4096.
inline uint64_t round_up_4k(uint64_t n) { return (n + 4095) & ~uint64_t{4095}; }

// Slides the history down when fewer than need + kLzmaWindowSlack bytes are
// free behind the position, keeping at least dict_size bytes of history.
// Bytes not yet handed out are not protected: callers flush first.
void window_compact(LzmaWindow& w, uint64_t need);

// Hands bytes [flushed, pos) to `sink` (a callable taking a
// std::span<const uint8_t> and returning a Result<void, E>), then makes
// room for `need` more bytes. A sink failure is returned unchanged and
// nothing is compacted.
template <class Sink>
auto window_reserve(LzmaWindow& w, uint64_t need, Sink&& sink)
    -> decltype(sink(std::span<const uint8_t>{})) {
  if (w.flushed < w.pos) {
    auto r = sink(std::span<const uint8_t>(w.buf.get() + w.flushed, w.pos - w.flushed));
    if (!r) return r;
    w.flushed = w.pos;
  }
  window_compact(w, need);
  return {};
}

enum class LzmaRunOutcome : uint8_t {
  Stopped,    // input limit passed or output end reached; may continue
  EndMarker,  // end-of-stream marker decoded; nothing written after it
  Corrupt,    // invalid data; decoder, range state and window are undefined
};

// Decodes symbols while the input position is at most `limit` and the
// window position is below `end`.
//
// Preconditions (a caller error, checked once, fatal): input.size() >=
// limit + kLzmaPad and w.capacity >= end + kLzmaWindowSlack.
//
// With `strict`, a match that would cross `end` is Corrupt; without it the
// match is copied whole and the position may pass `end` by up to
// kLzmaMatchMax - 1 bytes (callers cut the surplus). A distance reaching
// before the dictionary start is Corrupt.
LzmaRunOutcome lzma_decode_run(LzmaDecoder& d, RangeDecoderState& rc, std::span<const uint8_t> input,
                               uint64_t limit, LzmaWindow& w, uint64_t end, bool strict);

// The same loop with the portable bit trees everywhere (x86-64 builds
// decode literals, lengths and distance slots with their own code); for
// tests that compare the two.
LzmaRunOutcome lzma_decode_run_portable(LzmaDecoder& d, RangeDecoderState& rc, std::span<const uint8_t> input,
                                        uint64_t limit, LzmaWindow& w, uint64_t end, bool strict);

// ---------------------------------------------------------------- LZMA2

// State that runs from chunk to chunk of one LZMA2 stream.
struct Lzma2Decoder {
  std::vector<uint8_t> scratch;  // a chunk copied with kLzmaPad zeros behind
  std::optional<LzmaDecoder> lzma;
  bool props_known = false;
  LzmaProps props;
};

struct Lzma2ChunkResult {
  enum Kind : uint8_t { EndOfStream, Decoded, Corrupt };
  Kind kind = Corrupt;
  uint64_t consumed = 0;  // Decoded: header + payload bytes
};

// Decodes the chunk at the start of `input` (not empty) into `w`. Callers
// hand decoded bytes out themselves and set w.flushed = w.pos before the
// call; the chunk decoder only compacts. `input` may extend past the chunk
// (then the chunk is decoded in place when kLzmaPad bytes follow it).
Lzma2ChunkResult decode_lzma2_chunk(Lzma2Decoder& dec, std::span<const uint8_t> input, LzmaWindow& w);

// Header length of the chunk with this control byte, or 0 for the end byte
// and invalid control bytes (0x03..0x7F).
inline size_t lzma2_header_size(uint8_t control) {
  if (control == 0x01 || control == 0x02) return 3;
  if (control >= 0xC0) return 6;
  if (control >= 0x80) return 5;
  return 0;
}

// ---------------------------------------------------------------- readers

// Reader of a raw LZMA stream (no header) that yields at most the expected
// size; an end marker ends it earlier.
class LzmaReader final : public ByteReader {
 public:
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  friend IoResult<std::unique_ptr<LzmaReader>> new_lzma_reader(std::unique_ptr<ByteReader>,
                                                               std::span<const uint8_t>, uint64_t);
  LzmaReader(std::unique_ptr<ByteReader> inner, LzmaDecoder dec, LzmaWindow w, uint64_t expected);
  IoResult<void> refill(uint64_t consumed);
  IoResult<void> decode_step();

  std::unique_ptr<ByteReader> inner_;
  LzmaDecoder dec_;
  LzmaWindow w_;
  RangeDecoderState rc_;
  std::vector<uint8_t> in_;  // kInput bytes of data + kLzmaPad zeros
  uint64_t filled_ = 0;
  uint64_t expected_;
  uint64_t read_pos_ = 0;  // window index of the next byte to hand out
  bool rc_started_ = false;
  bool input_at_end_ = false;
  bool finished_ = false;
  std::optional<IoError> error_;  // a failure is repeated, never turned into an end
};

// Builds an LzmaReader from the 5 property bytes (lc/lp/pb byte, then the
// dictionary size, little-endian) and the expected output size. Another
// length, or a first byte of 225 or more, is "damaged LZMA data" (the inner
// reader is released). The window holds max(4096, min(dictionary,
// max(expected, 4096))) rounded to 4 KiB plus 4 MiB + 4433 bytes.
IoResult<std::unique_ptr<LzmaReader>> new_lzma_reader(std::unique_ptr<ByteReader> inner,
                                                      std::span<const uint8_t> props, uint64_t expected_size);

// Reader of an LZMA2 stream, one chunk at a time. It ends at the end byte or
// at the end of its input after a complete chunk.
class Lzma2Reader final : public ByteReader {
 public:
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  friend IoResult<std::unique_ptr<Lzma2Reader>> new_lzma2_reader(std::unique_ptr<ByteReader>, uint32_t);
  Lzma2Reader(std::unique_ptr<ByteReader> inner, LzmaWindow w);
  IoResult<void> next_chunk();

  Lzma2Decoder dec_;
  LzmaWindow w_;
  std::vector<uint8_t> chunk_;
  std::unique_ptr<ByteReader> inner_;
  uint64_t read_pos_ = 0;
  bool finished_ = false;
  std::optional<IoError> error_;  // a failure is repeated, never turned into an end
};

// `dict_size` is the stream's dictionary already limited to its unpacked
// size (0xFFFFFFFF gives 4 GiB). The window holds that rounded to 4 KiB plus
// 8 MiB + 4433 bytes.
IoResult<std::unique_ptr<Lzma2Reader>> new_lzma2_reader(std::unique_ptr<ByteReader> inner, uint32_t dict_size);

}  // namespace quelva
