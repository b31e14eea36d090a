/*
 * Turns packed RAR 5 data into the bytes of a file. unpack_rar5 loops over blocks: a header gives
 * the block's end, optional tables replace the current ones, and decode_rar5_block writes literals
 * and matches until the block or the output ends. Bit position, output position, recent distances
 * and tables carry over from block to block. Filters are recorded with their output range along
 * the way and applied after the last block, because later matches copy unfiltered bytes. Decoders
 * are lent from a shared list, so their tables and buffers are reused between files.
 */
#include "core/rar5/unpack.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quelva {

// --- block headers ----------------------------------------------------------------

std::optional<Rar5BlockHeader> read_rar5_block_header(Rar5Bits& bits) {
  bits.align();
  const uint8_t flags = static_cast<uint8_t>(bits.bits(8));
  const uint8_t check = static_cast<uint8_t>(bits.bits(8));
  const unsigned size_bytes = ((flags >> 3) & 3) + 1;
  if (size_bytes == 4) return std::nullopt;
  // The check byte is the XOR of 0x5A, the flags and the size bytes: flags 0xC7 and one size byte
  // 0x10 need 0x8D.
  uint8_t sum = 0x5A ^ flags;
  uint64_t size = 0;
  for (unsigned i = 0; i < size_bytes; ++i) {
    const uint8_t b = static_cast<uint8_t>(bits.bits(8));
    sum ^= b;
    size |= uint64_t(b) << (8 * i);
  }
  if (sum != check) return std::nullopt;
  Rar5BlockHeader h;
  h.flags = flags;
  // The last byte holds (flags & 7) + 1 bits; the header end is >= 24 bits,
  // so a size of 0 cannot wrap.
  h.end_bit = bits.pos + size * 8 - 8 + (flags & 7) + 1;
  return h;
}

// --- Huffman tables ----------------------------------------------------------------

namespace {

// The payload of main symbol s: literal byte, special symbol, or a match
// length slot as (base << 4 | extra bits).
uint32_t main_command(uint32_t s) {
  if (s < 256) return s << 8 | kRar5Literal;
  if (s < 262) return s << 8 | kRar5Special;
  // Slots 0 to 7 are the lengths 2 to 9. From 8 on, four slots share one count of extra bits: slot
  // 13 has 2 extra bits and base 2 + (5 << 2) = 22, so it covers 22 to 25, and slot 14 starts at
  // 26.
  const uint32_t slot = s - 262;
  uint32_t base, extra;
  if (slot < 8) {
    base = slot + 2;
    extra = 0;
  } else {
    extra = slot / 4 - 1;
    base = 2 + ((4 + (slot & 3)) << extra);
  }
  return (base << 4 | extra) << 8 | kRar5Length;
}

}  // namespace

HuffmanTable::HuffmanTable(unsigned alphabet, unsigned quick_bits, bool main_commands)
    : alphabet_(alphabet), quick_bits_(quick_bits), main_(main_commands), sorted_(alphabet),
      quick_(size_t(1) << quick_bits) {}

// The low 8 bits hold the code length, which is at least 1 for a real code, so an entry of 0 can
// stand for no quick answer.
uint32_t HuffmanTable::entry_of(uint32_t symbol, unsigned length) const {
  const uint32_t payload = main_ ? main_command(symbol) : symbol;
  return payload << 8 | length;
}

// Builds a canonical code: shorter codes come first, and symbols of equal length are in ascending
// order. Lengths {2, 1, 2} give sorted_ = {1, 0, 2}, that is code 0 for symbol 1, 10 for symbol 0
// and 11 for symbol 2, with limit_[1] = 0x8000 and limit_[2] = 0x10000.
void HuffmanTable::build(const uint8_t* lengths) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < alphabet_; ++i) count[lengths[i] & 15]++;
  count[0] = 0;
  // limit[k]: the left-aligned (16-bit) end of the codes of length <= k.
  uint64_t u = 0;
  bool fits = true;
  limit_[0] = 0;
  first_[0] = 0;
  for (unsigned k = 1; k < 16; ++k) {
    u += count[k];
    // More codes than k bits can tell apart, such as three codes of length 1; filling ranges could
    // then run past the end of quick_.
    if (u > (uint64_t(1) << k)) fits = false;
    limit_[k] = static_cast<uint32_t>(std::min<uint64_t>(u << (16 - k), UINT32_MAX));
    u *= 2;
    first_[k] = first_[k - 1] + count[k - 1];
  }
  std::fill(sorted_.begin(), sorted_.end(), 0);
  unsigned next[16];
  std::copy(first_, first_ + 16, next);
  for (unsigned s = 0; s < alphabet_; ++s) {
    const unsigned len = lengths[s] & 15;
    if (len) sorted_[next[len]++] = static_cast<uint16_t>(s);
  }

  const unsigned q = quick_bits_;
  if (fits) {
    // Ranges: each code of length k <= q covers 2^(q-k) entries in order.
    size_t at = 0;
    for (unsigned k = 1; k <= q; ++k) {
      const size_t span = size_t(1) << (q - k);
      for (unsigned i = 0; i < count[k]; ++i) {
        const uint32_t e = entry_of(sorted_[first_[k] + i], k);
        std::fill(quick_.begin() + at, quick_.begin() + at + span, e);
        at += span;
      }
    }
    std::fill(quick_.begin() + at, quick_.end(), 0);
    return;
  }
  // A broken code: look every entry up as the long decode would.
  unsigned len = 1;
  for (size_t c = 0; c < quick_.size(); ++c) {
    const uint32_t field = static_cast<uint32_t>(c << (16 - q));
    if (field >= limit_[q]) {
      quick_[c] = 0;
      continue;
    }
    while (len < 15 && field >= limit_[len]) ++len;
    const uint32_t p = first_[len] + ((field - limit_[len - 1]) >> (16 - len));
    quick_[c] = p < alphabet_ ? entry_of(sorted_[p], len) : 0;
  }
}

// The search starts above quick_bits_, as shorter codes are in the quick table. A field that
// matches no code stops at length 15 and still skips 15 bits, so the input keeps moving.
uint32_t HuffmanTable::decode_long(Rar5Bits& bits, uint32_t peek) const {
  const uint32_t field = peek >> 16;
  unsigned len = quick_bits_ + 1;
  while (len < 15 && field >= limit_[len]) ++len;
  uint32_t p = first_[len] + ((field - limit_[len - 1]) >> (16 - len));
  if (p >= alphabet_) p = 0;
  bits.skip(len);
  const uint32_t s = sorted_[p];
  return main_ ? main_command(s) : s;
}

Rar5Tables::Rar5Tables()
    : main(kRar5MainSymbols, 12, true), dist(kRar5MaxDistSymbols, 10, false), low(kRar5LowDistSymbols, 7, false),
      rep(kRar5RepLenSymbols, 9, false), lengths(20, 7, false) {}

bool read_huffman_tables(Rar5Bits& bits, uint64_t limit, unsigned dist_symbols, Rar5Tables& t) {
  uint8_t bl[20];
  for (unsigned i = 0; i < 20;) {
    const uint8_t len = static_cast<uint8_t>(bits.bits(4));
    // 15 is an escape: a following 0 means the length 15 itself, another value n means n + 2 zero
    // lengths, so 15 then 3 gives five zeros.
    if (len == 15) {
      const unsigned zeros = bits.bits(4);
      if (zeros == 0) {
        bl[i++] = 15;
      } else {
        for (unsigned k = 0; k < zeros + 2 && i < 20; ++k) bl[i++] = 0;
      }
    } else {
      bl[i++] = len;
    }
  }
  t.lengths.build(bl);

  const unsigned total = kRar5MainSymbols + dist_symbols + kRar5LowDistSymbols + kRar5RepLenSymbols;
  uint8_t* cl = t.code_lengths;
  for (unsigned i = 0; i < total;) {
    if (bits.pos > limit) return false;
    const uint32_t s = t.lengths.decode(bits);
    if (s < 16) {
      cl[i++] = static_cast<uint8_t>(s);
    } else if (s < 18) {
      // 16 repeats the previous length 3 to 10 times and 17 repeats it 11 to 138 times, so neither
      // can come first; 18 and 19 write zeros with the same counts.
      if (i == 0) return false;
      const unsigned n = s == 16 ? 3 + bits.bits(3) : 11 + bits.bits(7);
      const uint8_t prev = cl[i - 1];
      for (unsigned k = 0; k < n && i < total; ++k) cl[i++] = prev;
    } else {
      const unsigned n = s == 18 ? 3 + bits.bits(3) : 11 + bits.bits(7);
      for (unsigned k = 0; k < n && i < total; ++k) cl[i++] = 0;
    }
  }
  t.dist_symbols = dist_symbols;
  t.main.build(cl);
  // The distance table's alphabet is fixed at its largest; slots the file's
  // format lacks get no code.
  uint8_t dist_lengths[kRar5MaxDistSymbols] = {};
  std::memcpy(dist_lengths, cl + kRar5MainSymbols, dist_symbols);
  t.dist.build(dist_lengths);
  t.low.build(cl + kRar5MainSymbols + dist_symbols);
  t.rep.build(cl + kRar5MainSymbols + dist_symbols + kRar5LowDistSymbols);
  return true;
}

// --- filters ------------------------------------------------------------------------

namespace {

// A number of 1-4 bytes, least significant first; a 2-bit count leads.
uint64_t filter_number(Rar5Bits& bits) {
  const unsigned n = bits.bits(2) + 1;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t(bits.bits(8)) << (8 * i);
  return v;
}

// The data holds each channel's differences in one piece and the output interleaves them, so a
// second buffer is needed. With 2 channels, {1, 2, 3, 4} becomes {255, 253, 253, 249}: each
// difference is subtracted modulo 256, and every channel starts from 0.
void filter_delta(uint8_t* data, size_t n, unsigned channels, std::vector<uint8_t>& scratch) {
  if (channels == 0) channels = 1;
  scratch.assign(n, 0);
  size_t src = 0;
  for (unsigned ch = 0; ch < channels; ++ch) {
    uint8_t v = 0;
    for (size_t i = ch; i < n; i += channels) {
      v = static_cast<uint8_t>(v - data[src++]);
      scratch[i] = v;
    }
  }
  std::memcpy(data, scratch.data(), n);
}

// Whether any of the 8 bytes of x is 0xE8 (or, with e9, 0xE9): the bytes
// equal to the wanted value become zero, and a zero byte is found by the
// borrow it causes. 0xE8 and 0xE9 differ only in the lowest bit.
inline bool has_call_byte(uint64_t x, bool e9) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t v = e9 ? (x | kOnes) ^ (0xE9 * kOnes) : x ^ (0xE8 * kOnes);
  return ((v - kOnes) & ~v & (0x80 * kOnes)) != 0;
}

void filter_e8(uint8_t* data, size_t n, uint32_t offset, bool e9) {
  constexpr int64_t kFileSize = 0x1000000;
  for (size_t i = 0; i + 4 < n;) {
    // Runs without a call byte are passed 8 at a time.
    while (i + 12 < n) {
      uint64_t x;
      std::memcpy(&x, data + i, 8);
      if (has_call_byte(x, e9)) break;
      i += 8;
    }
    const uint8_t b = data[i];
    if (b != 0xE8 && !(e9 && b == 0xE9)) {
      ++i;
      continue;
    }
    uint32_t raw;
    std::memcpy(&raw, data + i + 1, 4);
    const int64_t a = static_cast<int32_t>(raw);
    // The address base is the position after the opcode, modulo 16 MiB. At base 0x100 a stored
    // 0x1500 becomes 0x1400, and -0x10 becomes 0xFFFFF0; values outside the range stay as they
    // are.
    const int64_t o = static_cast<int64_t>((uint64_t(offset) + i + 1) % kFileSize);
    int64_t v = a;
    if (a < 0) {
      if (a + o >= 0) v = a + kFileSize;
    } else if (a < kFileSize) {
      v = a - o;
    }
    if (v != a) {
      const uint32_t w = static_cast<uint32_t>(v);
      std::memcpy(data + i + 1, &w, 4);
    }
    i += 5;
  }
}

// Works on whole 4-byte words whose top byte is 0xEB, the ARM BL instruction, and subtracts the
// word's own position in words. At offset 0x100, a stored 0x50 becomes 0x50 - 0x40 = 0x10; the
// result wraps at 24 bits.
void filter_arm(uint8_t* data, size_t n, uint32_t offset) {
  for (size_t i = 0; i + 3 < n; i += 4) {
    if (data[i + 3] != 0xEB) continue;
    uint32_t v = data[i] | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16;
    v -= static_cast<uint32_t>(offset + i) / 4;
    data[i] = uint8_t(v);
    data[i + 1] = uint8_t(v >> 8);
    data[i + 2] = uint8_t(v >> 16);
  }
}

}  // namespace

Rar5Filter read_filter_record(Rar5Bits& bits, uint64_t pos) {
  Rar5Filter f;
  f.start = pos + filter_number(bits);
  f.length = filter_number(bits);
  // A length of 0 makes unpack_rar5 skip the filter. The type and channels are still read, so the
  // bits stay in step.
  if (f.length > 0x400000) f.length = 0;
  f.type = static_cast<uint8_t>(bits.bits(3));
  if (f.type == 0) f.channels = static_cast<uint8_t>(bits.bits(5) + 1);
  return f;
}

bool apply_rar5_filter(uint8_t* data, size_t n, uint32_t offset, uint8_t type, unsigned channels,
                       std::vector<uint8_t>& scratch) {
  switch (type) {
    case 0: filter_delta(data, n, channels, scratch); return false;
    case 1: filter_e8(data, n, offset, false); return false;
    case 2: filter_e8(data, n, offset, true); return false;
    case 3: filter_arm(data, n, offset); return false;
    default: return true;
  }
}

// --- LZ --------------------------------------------------------------------------------

namespace {

// Carries out a main command other than a literal at `pos`; returns the
// position after it.
inline uint64_t run_command(const Rar5Tables& t, std::vector<Rar5Filter>& filters, Rar5Bits& bits, uint8_t* out,
                            uint64_t pos, uint32_t c, Rar5LzState& st) {
  const uint32_t v = c >> 8;
  if (c & kRar5Length) {
    uint64_t len = (v >> 4) + bits.bits(v & 15);
    const uint64_t dist = rar5_read_distance(t, bits);
    // Far distances add to the length: 5 at distance 0x3000 becomes 7.
    len += (dist > 0x100) + (dist > 0x2000) + (dist > 0x40000);
    st.rep[3] = st.rep[2];
    st.rep[2] = st.rep[1];
    st.rep[1] = st.rep[0];
    st.rep[0] = dist;
    st.last_length = len;
    rar5_copy_match(out, pos, dist, len);
    return pos + len;
  }
  if (v == 256) {
    filters.push_back(read_filter_record(bits, pos));
    return pos;
  }
  if (v == 257) {
    if (st.last_length == 0) return pos;
    rar5_copy_match(out, pos, st.rep[0], st.last_length);
    return pos + st.last_length;
  }
  // 258..261: a recent distance, moved to the front.
  const unsigned k = v - 258;
  const uint64_t dist = st.rep[k];
  // Taking index 2 from {10, 20, 30, 40} gives {30, 10, 20, 40}.
  for (unsigned i = k; i > 0; --i) st.rep[i] = st.rep[i - 1];
  st.rep[0] = dist;
  const uint64_t len = rar5_length_of_slot(bits, t.rep.decode(bits));
  st.last_length = len;
  rar5_copy_match(out, pos, dist, len);
  return pos + len;
}

}  // namespace

bool decode_rar5_block(const Rar5Tables& t, std::vector<Rar5Filter>& filters, Rar5Bits& bits, uint8_t* out,
                       uint64_t size, uint64_t limit, Rar5LzState& st) {
  uint64_t pos = st.pos;
  bool full = false;
  for (;;) {
    // Tested before the output size: a block that ends just as the output fills returns false, and
    // the caller goes on by the header.
    if (bits.pos >= limit) break;
    if (pos >= size) {
      full = true;
      break;
    }
    uint32_t c = t.main.decode(bits);
    if (c & kRar5Literal) {
      out[pos++] = static_cast<uint8_t>(c >> 8);
      // Far from both ends, a second symbol needs no tests.
      if (bits.pos + 32 >= limit || pos + 2 >= size) continue;
      c = t.main.decode(bits);
      if (c & kRar5Literal) {
        out[pos++] = static_cast<uint8_t>(c >> 8);
        continue;
      }
    }
    pos = run_command(t, filters, bits, out, pos, c, st);
  }
  st.pos = pos;
  return full;
}

// --- decoders lent per file ---------------------------------------------------------------

namespace {

std::mutex g_decoders_mutex;
std::vector<std::unique_ptr<Rar5Decoder>>& spare_decoders() {
  // Not destroyed at exit, so a lease that ends during shutdown still finds the list.
  static auto* spare = new std::vector<std::unique_ptr<Rar5Decoder>>();
  return *spare;
}

}  // namespace

Rar5DecoderLease::Rar5DecoderLease() {
  {
    std::lock_guard<std::mutex> lock(g_decoders_mutex);
    auto& spare = spare_decoders();
    if (!spare.empty()) {
      d_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  if (!d_) d_ = std::make_unique<Rar5Decoder>();
  // A reused decoder still holds the last file's filters and tables; the tables need no reset,
  // since unpack_rar5 requires the first block to bring its own.
  d_->filters.clear();
}

Rar5DecoderLease::~Rar5DecoderLease() {
  // A large DELTA scratch is not kept for the next file.
  if (d_->scratch.capacity() > (1u << 20)) std::vector<uint8_t>().swap(d_->scratch);
  std::lock_guard<std::mutex> lock(g_decoders_mutex);
  spare_decoders().push_back(std::move(d_));
}

// --- one whole file -------------------------------------------------------------------------

bool unpack_rar5(const uint8_t* in, uint64_t packed, uint8_t* out, uint64_t size, bool format_v1,
                 Rar5Decoder& d) {
  d.filters.clear();
  const unsigned dist_symbols = format_v1 ? 80 : 64;
  // The reader may go 128 bits past the data, so the caller's buffer must be padded; 100 packed
  // bytes give a limit of 928.
  const uint64_t limit = packed * 8 + 128;
  Rar5Bits bits{in, 0};
  auto header = read_rar5_block_header(bits);
  if (!header || bits.pos > limit || !header->has_tables()) return false;
  if (!read_huffman_tables(bits, limit, dist_symbols, d.tables)) return false;
  Rar5LzState st;
  for (;;) {
    const uint64_t end = header->end_bit;
    // The header's end comes from the input and may lie beyond the data, so the smaller limit
    // wins. True means the output is full, and the rest of the input is ignored.
    if (decode_rar5_block(d.tables, d.filters, bits, out, size, std::min(end, limit), st)) break;
    if (bits.pos < end) return false;  // the input ended inside the block
    if (header->last()) break;
    bits.align();
    if (bits.pos >= limit) return false;
    header = read_rar5_block_header(bits);
    if (!header) return false;
    if (header->has_tables() && !read_huffman_tables(bits, limit, dist_symbols, d.tables)) return false;
  }
  if (st.pos < size) return false;
  for (const Rar5Filter& f : d.filters) {
    if (f.length == 0) continue;
    // Written as a subtraction so that no sum can overflow: with size 1000, start 900 and length
    // 200, 200 > 100 fails.
    if (f.start > size || f.length > size - f.start) return false;
    // The low 32 bits of the start are enough: the E8 filter uses it modulo 2^24, and the ARM
    // filter keeps 24 bits of a quarter of it.
    if (apply_rar5_filter(out + f.start, static_cast<size_t>(f.length), static_cast<uint32_t>(f.start), f.type,
                          f.channels, d.scratch))
      return false;
  }
  return true;
}

}  // namespace quelva
