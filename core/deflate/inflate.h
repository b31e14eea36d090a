// The engine's own Deflate (RFC 1951) and Deflate64 decoder.
//
// The decoder works on whole streams held in memory. It never checks the
// input end or the output end inside its hot loop; instead every buffer it
// touches carries spare bytes, and the types below make that contract hard to
// break:
//
//   - input: the compressed bytes are followed by kInputPadding readable
//     bytes. The bit reader always loads 8 bytes at once and, once it reaches
//     the end of the data, keeps loading the last 8 bytes of the padding.
//     `InflateInput` owns such a buffer (padding zero-filled); `PaddedInput`
//     is a view that can only be made from one, or from a larger buffer that
//     is checked to hold the padding (a mapped archive);
//   - output: kOutputSlack spare bytes follow the expected output, so that
//     match copies may write whole 8- and 16-byte words past a match's end.
//     `InflateOutput` allocates them itself; `inflate_into` takes a caller's
//     buffer and checks that it has them.
//
// Layers, from the top:
//   - `inflate_into` / `inflate_exact`: the block driver. Block headers,
//     stored blocks and the end checks of a stream, on the caller's
//     `InflateState` (or one borrowed from a shared pool).
//   - `inflate_fast_loop`: decodes the symbols of one Huffman block: first
//     the unchecked `fast_symbol_loop`, then a careful loop near the ends.
//   - `load_fixed_tables` / `load_dynamic_tables`: fill an `InflateTables`
//     record, whose entries tell the loops everything about a symbol in one
//     (or, for long codewords, two) lookups.
//   - `BitReader`: the 64-bit little-endian bit buffer all of them share.
//
// Deflate64 (ZIP method 9) is the same format with a 64 KiB window, length
// symbol 285 meaning 3 + 16 extra bits and distance symbols 30 and 31 (14
// extra bits each). Every layer takes a `DeflateFormat`; both formats run
// the same code, instantiated twice.
//
// The hot code exists in two builds, for the baseline x86-64 processor and
// with BMI2 instructions; `has_bmi2` picks one once per process.
//
// Failures carry no message: the decoder only knows that the stream is not
// valid, and callers report that as invalid data of their entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"

namespace quelva {

// Readable bytes required after the compressed data.
inline constexpr size_t kInputPadding = 16;
// Spare bytes required after the expected output.
inline constexpr size_t kOutputSlack = 64;

enum class DeflateFormat : uint8_t { Deflate, Deflate64 };

// The one failure of the decoder: the stream is damaged (or, for the table
// loaders, no valid block header stands at the reader's position).
struct InflateError {};

// ---------------------------------------------------------------------------
// Buffers

// A view of compressed bytes followed by at least kInputPadding readable bytes.
class PaddedInput {
 public:
  // A view of `size` bytes at `offset` inside `buffer`, when the buffer also
  // holds the kInputPadding bytes after them (e.g. a mapped archive).
  static std::optional<PaddedInput> within(std::span<const uint8_t> buffer, size_t offset, size_t size);

  const uint8_t* data() const { return data_; }
  // Length of the compressed data, without the padding.
  size_t size() const { return size_; }

 private:
  friend class InflateInput;
  PaddedInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  size_t size_;
};

// An owned input buffer: `size` bytes for the compressed data, then
// kInputPadding zero bytes. The data part is not cleared (the caller fills
// it, and a cleared copy of a large entry would cost a pass over its
// memory); the padding is.
class InflateInput {
 public:
  // Nothing when the memory cannot be had.
  static std::optional<InflateInput> allocate(size_t size);
  static std::optional<InflateInput> copy_of(std::span<const uint8_t> bytes);

  uint8_t* data() { return buf_.get(); }
  const uint8_t* data() const { return buf_.get(); }
  size_t size() const { return size_; }
  // The compressed-data part, to be filled by the caller.
  std::span<uint8_t> bytes() { return {buf_.get(), size_}; }
  PaddedInput view() const { return PaddedInput(buf_.get(), size_); }

 private:
  InflateInput(std::unique_ptr<uint8_t[]> buf, size_t size) : buf_(std::move(buf)), size_(size) {}
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
};

// An owned output buffer for an expected output of `size` bytes, with
// kOutputSlack spare bytes behind it. Starts zero-filled.
class InflateOutput {
 public:
  static std::optional<InflateOutput> allocate(size_t size);

  uint8_t* data() { return buf_.data(); }
  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {buf_.data(), size_}; }
  // The whole buffer, slack included, as `inflate_into` wants it.
  std::span<uint8_t> buffer() { return buf_; }
  // Gives the bytes away as a vector of length size() (no copy).
  std::vector<uint8_t> take() &&;

 private:
  InflateOutput(std::vector<uint8_t> buf, size_t size) : buf_(std::move(buf)), size_(size) {}
  std::vector<uint8_t> buf_;
  size_t size_;
};

// ---------------------------------------------------------------------------
// Bit reader

// A little-endian bit reader over a padded input. The next bit of the stream
// is bit 0 of `bitbuf`. Loads are 8 bytes at min(pos, end); `end` is the
// compressed size + 8, so no load reaches past the padding, and a stream that
// runs past its data reads the padding again and again (and is caught by the
// callers' end checks, 8 × pos − bitcount against the input length).
struct BitReader {
  const uint8_t* data = nullptr;
  size_t buf_len = 0;  // data plus padding
  size_t pos = 0;      // next byte to be loaded into bitbuf
  uint64_t bitbuf = 0;
  size_t end = 0;         // highest index an 8-byte load may start at
  uint32_t bitcount = 0;  // bits of bitbuf that count as loaded, 0..63

  // A reader over `input`, seeded at byte `p` / at bit `bit`.
  static BitReader at_byte(PaddedInput input, size_t p);
  static BitReader at_bit(PaddedInput input, uint64_t bit);

  // Reseeds the reader at byte index p (e.g. behind a stored block).
  void seed(size_t p);
  // Afterwards at least 56 bits are available. No branch on the input end.
  void refill() {
    size_t p = pos < end ? pos : end;
    bitbuf |= load_le64(data + p) << bitcount;
    pos = p + ((63 - bitcount) >> 3);
    bitcount |= 56;
  }
  uint64_t peek(unsigned n) const { return bitbuf & ((uint64_t{1} << n) - 1); }
  void consume(unsigned n) {
    bitbuf >>= n;
    bitcount -= n;
  }
  uint64_t bits_consumed() const { return 8 * uint64_t(pos) - bitcount; }

  static uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // the engine runs on little-endian x86-64 only
  }
};

// The pieces of a block loop, shared by the whole-buffer and the streaming
// decoder.

// The three bits that open a block: BFINAL and BTYPE (0 stored, 1 fixed,
// 2 dynamic, 3 invalid). Refills first; the reader stands after them.
struct BlockHeader {
  bool final_block;
  unsigned type;
};
inline BlockHeader read_block_header(BitReader& r) {
  r.refill();
  const BlockHeader h{bool(r.bitbuf & 1), unsigned(r.bitbuf >> 1) & 3};
  r.consume(3);
  return h;
}

// Whether the reader has run past the data (into the padding, which a valid
// stream never needs): the stream is damaged or cut short.
inline bool read_past_input(const BitReader& r, size_t input_size) {
  return r.bits_consumed() > 8 * (uint64_t(input_size) + 8);
}

// Where a stream whose final block the reader has just finished ends in
// its input: the byte after its last bit, at most the input's size.
inline size_t stream_end(const BitReader& r, size_t input_size) {
  const uint64_t bytes = (r.bits_consumed() + 7) / 8;
  return bytes < input_size ? size_t(bytes) : input_size;
}

// Where a stored block's data lies in the input.
struct StoredBlock {
  size_t start;
  size_t len;
};

// Reads a stored block's header, the reader standing just after the three
// block-header bits: skips to the byte boundary, checks LEN against NLEN and
// that the data lies inside the input. Nothing when the block is damaged.
// The caller copies the data and reseeds the reader at start + len.
std::optional<StoredBlock> read_stored_header(BitReader& r, size_t input_size);

// ---------------------------------------------------------------------------
// Decoding tables

// One decoding-table entry:
//   bits 0-5   bits to consume: codeword length within this level plus extra
//              bits; for a sub-table pointer, the primary width
//   bits 8-11  codeword length within this level for non-literals (shifted
//              out before the extra bits are read); sub-table width for a
//              pointer; for literals 0, or kLiteralPair in the pair table
//   bit 12     kLiteral          bit 13  kEndOfBlock / kRepeatPrevious
//   bit 14     kSubtable         bit 15  kInvalid
//   bits 16-31 literal byte, length or distance base, sub-table start; in
//              the code-length table the repeat base (16-23) and the length
//              value (24-31); in a literal pair the first (16-23) and the
//              second literal (24-31)
using TableEntry = uint32_t;

namespace entry_flag {
inline constexpr TableEntry kLiteral = 0x1000;
inline constexpr TableEntry kEndOfBlock = 0x2000;
inline constexpr TableEntry kRepeatPrevious = 0x2000;
inline constexpr TableEntry kSubtable = 0x4000;
inline constexpr TableEntry kInvalid = 0x8000;
// Two literals whose codewords together fit the primary width (pair table only).
inline constexpr TableEntry kLiteralPair = 0x100;
}  // namespace entry_flag

// A table inside an `InflateTables` record: the primary table of 2^primary_bits
// entries, sub-tables behind it. Sub-table starts are relative to `first`.
struct TableView {
  TableEntry* first;
  uint32_t count;
  uint32_t primary_bits;
};

// The three decoding tables of one block, in one array that stays in the
// first-level cache: literal/length (11-bit primary), distance (8-bit
// primary), code-length (7-bit primary). One thread uses a record at a time.
//
// Beside them, the pair table: the literal/length primary table again, where
// a literal whose codeword leaves room for a whole second literal codeword in
// the same 11 bits decodes both at once (kLiteralPair). Only the byte loop
// (fast_symbol_loop) reads it, for its first-level lookups; its sub-table
// pointers lead into the literal/length table. Short literal codes (text,
// most of all) then cost one lookup per two bytes.
struct InflateTables {
  static constexpr uint32_t kLitlenBits = 11, kLitlenCount = 4096;
  static constexpr uint32_t kDistBits = 8, kDistCount = 1280;
  static constexpr uint32_t kCodeLengthBits = 7, kCodeLengthCount = 128;
  static constexpr uint32_t kTotal = kLitlenCount + kDistCount + kCodeLengthCount;

  InflateTables() {
    entries.fill(entry_flag::kInvalid);
    pairs.fill(entry_flag::kInvalid);
  }

  TableView litlen() { return {entries.data(), kLitlenCount, kLitlenBits}; }
  TableView dist() { return {entries.data() + kLitlenCount, kDistCount, kDistBits}; }
  TableView code_length() { return {entries.data() + kLitlenCount + kDistCount, kCodeLengthCount, kCodeLengthBits}; }
  const TableEntry* litlen_table() const { return entries.data(); }
  const TableEntry* dist_table() const { return entries.data() + kLitlenCount; }

  const TableEntry* pair_table() const { return pairs_active ? pairs.data() : entries.data(); }

  alignas(64) std::array<TableEntry, kTotal> entries;
  alignas(64) std::array<TableEntry, size_t{1} << kLitlenBits> pairs;
  // The tables hold the fixed code of Deflate / of Deflate64 (which differ in
  // their length and distance results).
  bool fixed_loaded = false;
  bool fixed64_loaded = false;
  // Literals take most of the literal/length code space: the fast loop
  // refills after every literal run (see fast_symbol_loop).
  bool literal_heavy = false;
  // The pair table is filled for these tables (else it is not used).
  bool pairs_active = false;
};

// Makes the record hold the fixed code; nothing to do when it already does.
void load_fixed_tables(InflateTables& tables, DeflateFormat format = DeflateFormat::Deflate);

// Reads a dynamic block header (the reader stands just after the three block
// header bits) and builds the block's tables; on success the reader stands at
// the block's first symbol. `strict` also rejects incomplete codes (used when
// searching for a block header at an unknown position). False on failure.
[[nodiscard]] bool load_dynamic_tables(InflateTables& tables, BitReader& reader, bool strict,
                                       DeflateFormat format = DeflateFormat::Deflate);

// ---------------------------------------------------------------------------
// Symbol loops

// Which build of the hot code runs. Auto follows has_bmi2(); the others are
// for tests and benchmarks (Bmi2 on a processor without BMI2 is a programming
// error).
enum class InflateBuild : uint8_t { Auto, Baseline, Bmi2 };

// Tuning knobs for tests and benchmarks; production code uses the defaults.
struct InflateTuning {
  InflateBuild build = InflateBuild::Auto;
  // False runs only the careful loop, to test it on every kind of stream.
  bool fast_loop = true;
};

// Whether the processor has BMI2 (and, on Intel, usable AVX, which the
// processors with a slow or missing BMI2 lack). Worked out once per process.
bool has_bmi2();

// Loads the tables of a Huffman block of `type` 1 (fixed) or 2 (dynamic,
// header read from the reader) with the given processor build. False on a
// damaged header or any other type.
[[nodiscard]] bool load_block_tables(InflateTables& tables, BitReader& reader, unsigned type, DeflateFormat format,
                                     InflateBuild build);

enum class LoopStop : uint8_t { EndOfBlock, Failed, NearEnd };

// The unchecked inner loop: decodes symbols of one Huffman block into
// out[position...] while position < output_limit and the reader's pos is
// below its end minus a margin. Stops with the reader and position exact
// (NearEnd), after the end-of-block code, or on an invalid stream. The caller
// guarantees that out has room for output_limit + the longest match +
// kOutputSlack bytes.
LoopStop fast_symbol_loop(const InflateTables& tables, BitReader& reader, uint8_t* out, size_t& position,
                          size_t output_limit, DeflateFormat format = DeflateFormat::Deflate,
                          InflateBuild build = InflateBuild::Auto);

// Decodes the symbols of one Huffman block: out[position...] up to `size`
// bytes of the stream's total output (out holds size + kOutputSlack bytes).
// On success the reader stands after the end-of-block code.
[[nodiscard]] bool inflate_fast_loop(const InflateTables& tables, BitReader& reader, uint8_t* out,
                                     size_t& position, size_t size, DeflateFormat format = DeflateFormat::Deflate,
                                     InflateTuning tuning = {});

// ---------------------------------------------------------------------------
// Decoder state

// The serial decoder's working memory: one `InflateTables` record on the
// heap (the fixed code stays loaded across streams). A caller that decodes
// many streams keeps one state per thread and passes it to every call; the
// calls without a state borrow one from a small shared pool instead.
//
// Nothing here lives in thread-local storage: with the static mingw-w64
// runtime, thread-local objects whose destructors free memory crash at
// thread exit now and then (with the over-aligned tables, every time), and
// decoding threads come and go with every extraction.
class InflateState {
 public:
  // Nothing when the memory cannot be had.
  static std::optional<InflateState> create();

  InflateTables& tables() { return *tables_; }

 private:
  explicit InflateState(std::unique_ptr<InflateTables> t) : tables_(std::move(t)) {}
  std::unique_ptr<InflateTables> tables_;
};

// ---------------------------------------------------------------------------
// Whole streams

struct InflateDone {
  size_t produced;  // output bytes
  size_t consumed;  // input bytes up to the end of the final block (rounded up)
};

// Decodes the raw stream in `input` into out[0...], producing at most `size`
// bytes; out must hold size + kOutputSlack bytes (a smaller buffer is a
// programming error and fails). Bytes after the final block are not looked at.
// `state` is the caller's; one thread uses it at a time.
Result<InflateDone, InflateError> inflate_into(InflateState& state, PaddedInput input, std::span<uint8_t> out,
                                               size_t size, DeflateFormat format = DeflateFormat::Deflate,
                                               InflateTuning tuning = {});

// Decodes the stream into `out`, which must end up exactly full.
Result<void, InflateError> inflate_exact(InflateState& state, PaddedInput input, InflateOutput& out,
                                         DeflateFormat format = DeflateFormat::Deflate, InflateTuning tuning = {});

// The same on a state borrowed from the shared pool for the call (a lock
// to take it and one to give it back; fails when no state can be had).
Result<InflateDone, InflateError> inflate_into(PaddedInput input, std::span<uint8_t> out, size_t size,
                                               DeflateFormat format = DeflateFormat::Deflate,
                                               InflateTuning tuning = {});
Result<void, InflateError> inflate_exact(PaddedInput input, InflateOutput& out,
                                         DeflateFormat format = DeflateFormat::Deflate, InflateTuning tuning = {});

}  // namespace quelva
