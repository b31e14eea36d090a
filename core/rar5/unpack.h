// The RAR 5 decoder: blocks, Huffman tables, LZ symbols and filters.
//
// Packed data (after decryption) is a chain of blocks, each starting on a
// byte boundary with a small header:
//
//   flags (1) | check (1) | size (1-3 bytes LE)
//
// flags bits 0-2 = used bits in the block's last byte - 1, bits 3-4 = size
// bytes - 1, 0x40 = last block, 0x80 = a table block starts the data; check
// = 0x5A ^ flags ^ size bytes. Bits are read most significant first.
//
// A table block replaces the four Huffman codes: main symbols (306: 256
// literals, 256 filter, 257 repeat last match, 258-261 repeat distance
// 0-3, 262-305 length slots of a new match), distance slots (64, or 80 for
// format version 1), the 16 low distance bits and the 44 repeat lengths.
// Their 430 (446) code lengths are themselves coded with a 20-symbol code
// whose lengths come first, 4 bits each (15 escapes a run of zeros). Symbols
// 16/17 repeat the previous length 3+3 bits / 11+7 bits times, 18/19 give
// runs of zeros.
//
// A match: length slot s (< 8: s + 2, else 2 + ((4 + (s & 3)) << b) + b
// bits, b = s / 4 - 1), then a distance slot d (< 4: d + 1, else
// ((2 + (d & 1)) << b) + 1 + extra, b = d / 2 - 1, where extras of 4 bits
// or more end with a low-distance symbol for their lowest 4 bits). Long
// distances lengthen the match: +1 above 0x100, +2 above 0x2000, +3 above
// 0x40000. The four most recent distances are kept for the repeat symbols.
//
// Filters (DELTA, E8, E8E9, ARM) undo transforms the archiver applied to
// ranges of the output; they are applied after the whole file is decoded,
// in the order read, each to its range of at most 4 MiB.
//
// The decoder is one flat pass into a buffer that holds the whole file,
// with two paddings that remove bounds checks from the hot loop: the input
// is followed by kInputPadding zero bytes (loads read 8 bytes anywhere up to
// 32 bytes past the data), and the output by kOutputSlack bytes (a match
// may start just before the end, and copies move up to 16 bytes at a time).
// Damaged data never makes the decoder fail or read out of bounds: it shows
// as a short output or a wrong checksum, which the caller checks.
//
// The pieces (block headers, tables, symbols, filters) are separate so the
// parallel engine can use them on its own window.
#pragma once

#include "core/match_copy.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace quelva {

inline constexpr size_t kRar5InputPadding = 64;
inline constexpr size_t kRar5OutputSlack = 4132;

// --- bits ---------------------------------------------------------------------

// A most-significant-first bit reader over padded input. Loads 8 bytes at
// the current byte; the caller keeps the position within the padding.
struct Rar5Bits {
  const uint8_t* data = nullptr;
  uint64_t pos = 0;  // in bits

  // The next 57 bits, top-aligned in 64 (bits past the data read as the
  // padding): one big-endian load at the current byte, shifted.
  uint64_t peek64() const {
    const uint8_t* p = data + (pos >> 3);
    uint64_t v = (uint64_t(p[0]) << 56) | (uint64_t(p[1]) << 48) | (uint64_t(p[2]) << 40) |
                 (uint64_t(p[3]) << 32) | (uint64_t(p[4]) << 24) | (uint64_t(p[5]) << 16) |
                 (uint64_t(p[6]) << 8) | uint64_t(p[7]);
    return v << (pos & 7);
  }
  // The next 32 bits, top-aligned.
  uint32_t peek32() const { return static_cast<uint32_t>(peek64() >> 32); }
  void skip(unsigned n) { pos += n; }
  // n bits (0..31) as a number; two shifts keep n = 0 free of a branch.
  uint32_t bits(unsigned n) {
    const uint32_t v = (peek32() >> 1) >> (31 - n);
    pos += n;
    return v;
  }
  // n bits (0..56) as a number.
  uint64_t bits64(unsigned n) {
    if (n == 0) return 0;
    uint64_t v = peek64() >> (64 - n);
    pos += n;
    return v;
  }
  void align() { pos = (pos + 7) & ~uint64_t(7); }
};

// --- block headers ----------------------------------------------------------------

struct Rar5BlockHeader {
  uint8_t flags = 0;
  uint64_t end_bit = 0;  // bit position of the end of the block's data
  bool last() const { return flags & 0x40; }
  bool has_tables() const { return flags & 0x80; }
};

// Reads the block header at the next byte boundary; nothing when it is not
// valid (4 size bytes, or a check byte that does not match).
std::optional<Rar5BlockHeader> read_rar5_block_header(Rar5Bits& bits);

// --- Huffman tables ----------------------------------------------------------------

// A canonical code built from code lengths 0..15, with a quick lookup table
// of 2^quick_bits entries: value << 16 | kind flags << 8 | code length, or 0
// for a code longer than quick_bits. For the main table the value is the
// symbol's command (see kRar5Literal/kRar5Length); for the others, the
// symbol.
class HuffmanTable {
 public:
  HuffmanTable(unsigned alphabet, unsigned quick_bits, bool main_commands);
  // Rebuilds the code from `lengths` (alphabet entries). Never fails: any
  // set of lengths, over-subscribed or incomplete, gives some code.
  void build(const uint8_t* lengths);
  // The next symbol (or command); consumes its bits.
  uint32_t decode(Rar5Bits& bits) const {
    const uint32_t peek = bits.peek32();
    const uint32_t e = quick_[peek >> (32 - quick_bits_)];
    if (e & 0xFF) {
      bits.skip(e & 0xFF);
      return e >> 8;
    }
    return decode_long(bits, peek);
  }
  unsigned alphabet() const { return alphabet_; }

 private:
  uint32_t decode_long(Rar5Bits& bits, uint32_t peek) const;
  uint32_t entry_of(uint32_t symbol, unsigned length) const;

  unsigned alphabet_;
  unsigned quick_bits_;
  bool main_;
  uint32_t limit_[16] = {};
  uint32_t first_[16] = {};
  std::vector<uint16_t> sorted_;
  std::vector<uint32_t> quick_;
};

// A decoded main symbol, as HuffmanTable::decode returns it for the main
// table: (value << 8) | kind, kind one of these.
inline constexpr uint32_t kRar5Literal = 0x01;  // value: the byte
inline constexpr uint32_t kRar5Length = 0x02;   // value: length base << 4 | extra bits
inline constexpr uint32_t kRar5Special = 0x00;  // value: the symbol 256..261

inline constexpr unsigned kRar5MainSymbols = 306;
inline constexpr unsigned kRar5LowDistSymbols = 16;
inline constexpr unsigned kRar5RepLenSymbols = 44;
inline constexpr unsigned kRar5MaxDistSymbols = 80;

struct Rar5Tables {
  Rar5Tables();
  HuffmanTable main;
  HuffmanTable dist;
  HuffmanTable low;
  HuffmanTable rep;
  HuffmanTable lengths;  // the code-length code of table blocks
  uint8_t code_lengths[kRar5MainSymbols + kRar5MaxDistSymbols + kRar5LowDistSymbols + kRar5RepLenSymbols] = {};
  unsigned dist_symbols = 64;
};

// Reads a table block (dist_symbols 64 or 80) and rebuilds the tables;
// false when it reads past `limit` (bits) before all lengths are known, or
// starts with a repeat of the previous length.
bool read_huffman_tables(Rar5Bits& bits, uint64_t limit, unsigned dist_symbols, Rar5Tables& t);

// --- LZ and filters --------------------------------------------------------------

struct Rar5Filter {
  uint64_t start = 0;
  uint64_t length = 0;
  uint8_t type = 0;  // 0 DELTA, 1 E8, 2 E8E9, 3 ARM; 4-7 unknown
  uint8_t channels = 0;
};

// Reads a filter record (after symbol 256) at output position `pos`.
Rar5Filter read_filter_record(Rar5Bits& bits, uint64_t pos);

// Transforms data[0, n) in place; `offset` is the position of data[0] in the
// file (mod 2^32). True only for an unknown type.
bool apply_rar5_filter(uint8_t* data, size_t n, uint32_t offset, uint8_t type, unsigned channels,
                       std::vector<uint8_t>& scratch);

// The symbol pieces, shared with the parallel engine.

// Copies `len` bytes from `dist` back (copy_match); a distance before the
// start of the output reads the zeros the window starts with. May write up
// to 15 bytes past the end, which the output slack absorbs.
inline void rar5_copy_match(uint8_t* out, uint64_t pos, uint64_t dist, uint64_t len) {
  if (dist == 0) return;
  if (dist > pos) {
    std::memset(out + pos, 0, static_cast<size_t>(len));
    return;
  }
  copy_match(out + pos, dist, len);
}

inline uint64_t rar5_read_distance(const Rar5Tables& t, Rar5Bits& bits) {
  const uint32_t d = t.dist.decode(bits);
  if (d < 4) return d + 1;
  const unsigned b = d / 2 - 1;
  const uint64_t base = (uint64_t(2 + (d & 1)) << b) + 1;
  if (b < 4) return base + bits.bits(b);
  const uint64_t high = bits.bits64(b - 4) << 4;
  return base + high + t.low.decode(bits);
}

inline uint64_t rar5_length_of_slot(Rar5Bits& bits, uint32_t slot) {
  if (slot < 8) return slot + 2;
  const unsigned b = slot / 4 - 1;
  return 2 + (uint64_t(4 + (slot & 3)) << b) + bits.bits(b);
}

// What a file's decoding carries from block to block.
struct Rar5LzState {
  uint64_t rep[4] = {};
  uint64_t last_length = 0;
  uint64_t pos = 0;  // output position
};

// Decodes symbols into out[] until the bit position reaches `limit` (false)
// or the output position reaches `size` (true). `out` has kRar5OutputSlack
// bytes of room past `size`.
bool decode_rar5_block(const Rar5Tables& t, std::vector<Rar5Filter>& filters, Rar5Bits& bits, uint8_t* out,
                       uint64_t size, uint64_t limit, Rar5LzState& st);

// --- one whole file -----------------------------------------------------------------

// The per-thread state of the single-file decoder: tables, filters, the
// DELTA scratch. Costly to build, so it is reused file after file.
struct Rar5Decoder {
  Rar5Tables tables;
  std::vector<Rar5Filter> filters;
  std::vector<uint8_t> scratch;
};

// Decoders lent out one file at a time and kept for the next: there are
// never more than the threads decoding at once.
class Rar5DecoderLease {
 public:
  Rar5DecoderLease();
  ~Rar5DecoderLease();
  Rar5DecoderLease(const Rar5DecoderLease&) = delete;
  Rar5DecoderLease& operator=(const Rar5DecoderLease&) = delete;
  Rar5Decoder& operator*() { return *d_; }
  Rar5Decoder* operator->() { return d_.get(); }

 private:
  std::unique_ptr<Rar5Decoder> d_;
};

// Decodes a whole file: `in` holds `packed` bytes followed by at least
// kRar5InputPadding zero bytes; `out` has room for `size` +
// kRar5OutputSlack bytes. True when the blocks produced exactly `size`
// bytes (or more, cut) and every filter applied; the checksum is the
// caller's.
bool unpack_rar5(const uint8_t* in, uint64_t packed, uint8_t* out, uint64_t size, bool format_v1,
                 Rar5Decoder& d);

}  // namespace quelva
