// Speculative decoding of a piece of a Deflate stream (see chunk.h).

#include "core/deflate/chunk.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "core/os/os.h"

namespace quelva {

// ---------------------------------------------------------------------------
// Piece buffers

BufferPool::~BufferPool() {
  for (const Block& b : free_) ::operator delete(b.p);
}

void* BufferPool::take(size_t n, size_t* got) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t best = free_.size();
  for (size_t i = 0; i < free_.size(); i++) {
    // Not a block far larger than asked for: it would sit half unused.
    if (free_[i].size >= n && free_[i].size <= 2 * n + (size_t(1) << 20) &&
        (best == free_.size() || free_[i].size < free_[best].size))
      best = i;
  }
  if (best == free_.size()) return nullptr;
  Block b = free_[best];
  free_.erase(free_.begin() + std::ptrdiff_t(best));
  cached_ -= b.size;
  *got = b.size;
  return b.p;
}

size_t BufferPool::block_size(size_t n) {
  constexpr size_t MiB = size_t(1) << 20;
  return n >= MiB && n <= SIZE_MAX - MiB ? (n + MiB - 1) & ~(MiB - 1) : n;
}

void BufferPool::give(void* block, size_t size) {
  std::vector<void*> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size <= limit_) {
      try {
        evicted.reserve(free_.size());
        while (cached_ + size > limit_) {
          evicted.push_back(free_.front().p);
          cached_ -= free_.front().size;
          free_.pop_front();
        }
        free_.push_back({block, size});
        cached_ += size;
        block = nullptr;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  // Unmapping large blocks takes a while: not under the lock.
  for (void* p : evicted) ::operator delete(p);
  if (block) ::operator delete(block);
}

template <typename T>
bool PieceBuffer<T>::reserve(size_t n) {
  if (n <= capacity_) return true;
  size_t got = 0;
  void* fresh = memory_.pool ? memory_.pool->take(n * sizeof(T), &got) : nullptr;
  if (!fresh) {
    got = memory_.pool ? BufferPool::block_size(n * sizeof(T)) : n * sizeof(T);
    fresh = ::operator new(got, std::nothrow);
    if (!fresh) return false;
    // A piece's buffers run to several MiB, written once front to back:
    // large pages take a fraction of the faults, and of the time to free them.
    os::advise_large_pages(fresh, got);
  }
  const size_t fresh_capacity = got / sizeof(T);
  const uint64_t delta = uint64_t(fresh_capacity - capacity_) * sizeof(T);
  if (memory_.meter && !memory_.meter->try_add(delta, memory_.may_exceed)) {
    if (memory_.refused) memory_.refused->store(true);
    if (memory_.pool)
      memory_.pool->give(fresh, got);
    else
      ::operator delete(fresh);
    return false;
  }
  if (size_) std::memcpy(fresh, data_, size_ * sizeof(T));
  release_block();
  data_ = static_cast<T*>(fresh);
  capacity_ = fresh_capacity;
  return true;
}

// Frees the block (to the pool when there is one); the charge is the
// caller's business.
template <typename T>
void PieceBuffer<T>::release_block() {
  if (!data_) return;
  if (memory_.pool)
    memory_.pool->give(data_, capacity_ * sizeof(T));
  else
    ::operator delete(data_);
  data_ = nullptr;
}

template <typename T>
void PieceBuffer<T>::reset() {
  if (memory_.meter && capacity_) memory_.meter->remove(uint64_t(capacity_) * sizeof(T));
  release_block();
  size_ = capacity_ = 0;
}

template class PieceBuffer<uint8_t>;
template class PieceBuffer<uint16_t>;

namespace {

using namespace entry_flag;

constexpr unsigned kLitlenMask = (1u << InflateTables::kLitlenBits) - 1;
constexpr unsigned kDistMask = (1u << InflateTables::kDistBits) - 1;
constexpr unsigned kMaxMatch = 258;
// Initial room of the symbol part, and the least the byte part reserves at
// the switch (more when the output so far suggests a larger piece).
constexpr size_t kInitialSymbols = size_t(1) << 17;
constexpr size_t kBytesAtSwitch = size_t(1) << 20;
// The fixed-Huffman probe decodes this many bits from a candidate.
constexpr uint64_t kFixedProbeBits = 0x4000;
// A probe decodes one block of at most this much output.
constexpr uint64_t kProbeCap = 0x400000;

uint64_t bit_position(const BitReader& r) { return 8 * uint64_t(r.pos) - r.bitcount; }

// The bits of the stream from `bit` on, at least 56 of them.
uint64_t bits_at(PaddedInput in, uint64_t bit) {
  return BitReader::load_le64(in.data() + std::min<uint64_t>(bit / 8, in.size() + 8)) >> (bit % 8);
}

// The entry of the next symbol; a sub-table pointer's bits are consumed.
TableEntry read_entry(BitReader& r, const TableEntry* t, unsigned mask) {
  TableEntry e = t[r.bitbuf & mask];
  if (e & kSubtable) {
    r.consume(e & 63);
    e = t[(e >> 16) + (r.bitbuf & ((1u << ((e >> 8) & 15)) - 1))];
  }
  return e;
}

// The extra value of a length or distance entry, from the bit buffer as it
// was before the entry's bits were consumed.
uint32_t extra_value(uint64_t saved, TableEntry e) {
  return uint32_t((saved & ((uint64_t{1} << (e & 63)) - 1)) >> ((e >> 8) & 63));
}

// More: a careful step ended with the block still going on. Clean: the
// last 32 KiB of symbols hold no placeholder, in the middle of a block.
enum class BlockStop : uint8_t { Ended, AtLimit, Failed, More, Clean };

// One inflate_speculative call.
class Speculator {
 public:
  Speculator(InflateTables& tables, PaddedInput in, uint64_t cap, PieceMemory memory)
      : t_(tables), in_(in), cap_(cap), bit_limit_(8 * (uint64_t(in.size()) + 8)) {
    out_.symbols.set_memory(memory);
    out_.bytes.set_memory(memory);
  }

  std::optional<PieceOutput> run(uint64_t start, BoundaryState state, uint64_t end, uint64_t limit,
                                 const std::vector<uint8_t>* window, uint64_t size_hint);

 private:
  uint64_t length() const { return out_.symbols.size() + out_.bytes.size() - out_.dup; }
  // Whether the decode has read past the compressed data. Besides the bit
  // limit: once the reader's next load would start at its end, it has used
  // bits beyond the data (a decode that stays inside them never gets there),
  // and from then on its refills load the same last bytes again, so the bit
  // position stops growing and the limit alone would never be reached. A
  // decode of garbage (a false start, or a view that ends where reading has
  // got to) would then go on to the output cap.
  bool past_data() const { return bit_position(r_) > bit_limit_ || r_.pos >= r_.end; }
  void switch_to_bytes_if_clean();
  bool stored_block();
  // With `stop_when_clean`, stops (Clean) as soon as the output no longer
  // depends on the unknown window.
  BlockStop symbol_block(bool fixed, uint64_t limit, bool stop_when_clean);
  BlockStop byte_block(bool fixed, uint64_t limit);
  // One symbol with every check, into the byte part.
  BlockStop careful_bytes(bool fixed, uint64_t limit, size_t steps);
  // After the length entry `e` of a match: its extra bits, the distance
  // code and the distance's extra bits. False at an invalid distance code.
  bool read_match(TableEntry e, const TableEntry* dt, size_t* len, size_t* dist);

  InflateTables& t_;
  PaddedInput in_;
  BitReader r_;
  const uint64_t cap_;
  const uint64_t bit_limit_;  // the reader may not go past compressed size + 8 bytes

  PieceOutput out_;
  size_t watermark_ = 0;  // symbol index after the last symbol that may be a placeholder
  bool bytes_mode_ = false;
  uint64_t start_ = 0, end_ = 0;
};

void Speculator::switch_to_bytes_if_clean() {
  if (bytes_mode_ || out_.symbols.size() - watermark_ < kDeflateWindow) return;
  // Room for the rest of the piece at the ratio seen so far (growing the
  // buffer later costs a copy of all of it), but within the cap.
  const uint64_t done_bits = std::max<uint64_t>(bit_position(r_) - start_, 1);
  const uint64_t left_bits = end_ > bit_position(r_) ? end_ - bit_position(r_) : 0;
  const uint64_t guess = std::min<uint64_t>(
      left_bits < (uint64_t(1) << 40) ? out_.symbols.size() * left_bits / done_bits * 9 / 8 : cap_, cap_);
  const size_t room = size_t(std::max<uint64_t>(guess, kBytesAtSwitch)) + 65536 + kOutputSlack;
  if (!out_.bytes.reserve(kDeflateWindow + room)) return;  // stay in symbols
  const uint16_t* last = out_.symbols.data() + out_.symbols.size() - kDeflateWindow;
  uint8_t* b = out_.bytes.data();
  for (uint32_t i = 0; i < kDeflateWindow; i++) b[i] = uint8_t(last[i]);
  out_.bytes.set_size(kDeflateWindow);
  out_.dup = kDeflateWindow;
  bytes_mode_ = true;
}

bool Speculator::stored_block() {
  r_.refill();
  const auto stored = read_stored_header(r_, in_.size());
  if (!stored) return false;
  const size_t start = stored->start;
  const uint32_t len = uint32_t(stored->len);
  if (length() + len > cap_) return false;
  const uint8_t* src = in_.data() + start;
  if (!bytes_mode_) {
    const size_t n = out_.symbols.size();
    if (!out_.symbols.reserve(n + len)) return false;
    uint16_t* s = out_.symbols.data() + n;
    for (uint32_t i = 0; i < len; i++) s[i] = src[i];
    out_.symbols.set_size(n + len);
  } else {
    const size_t n = out_.bytes.size();
    if (!out_.bytes.reserve(n + len + kOutputSlack)) return false;
    if (len) std::memcpy(out_.bytes.data() + n, src, len);
    out_.bytes.set_size(n + len);
  }
  r_.seed(start + len);
  return true;
}

// The symbols of one Huffman block before the switch to bytes. One symbol
// per refill with every check: this part covers only the first 32 KiB or so
// of a piece (until the output no longer depends on the unknown window),
// and it ends there, in the middle of the block: the rest goes at the fast
// loop's speed, in bytes. (Waiting for the block's end made the heads of a
// 294 MiB entry of mixed data 69 MB, in 16-bit symbols at a third of the
// speed, where the window was clean after a fraction of that.)
BlockStop Speculator::symbol_block(bool fixed, uint64_t limit, bool stop_when_clean) {
  const TableEntry* lt = t_.litlen_table();
  const TableEntry* dt = t_.dist_table();
  for (;;) {
    if (fixed && bit_position(r_) >= limit) return BlockStop::AtLimit;
    size_t n = out_.symbols.size();
    if (stop_when_clean && n - watermark_ >= kDeflateWindow) return BlockStop::Clean;
    if (out_.symbols.capacity() - n < kMaxMatch) {
      if (!out_.symbols.reserve(out_.symbols.capacity() + std::max(out_.symbols.capacity(), kInitialSymbols)))
        return BlockStop::Failed;
    }
    uint16_t* s = out_.symbols.data();
    r_.refill();
    TableEntry e = read_entry(r_, lt, kLitlenMask);
    if (e & kLiteral) {
      r_.consume(e & 63);
      s[n] = uint16_t((e >> 16) & 0xff);
      out_.symbols.set_size(n + 1);
    } else if (e & kEndOfBlock) {
      r_.consume(e & 63);
      return BlockStop::Ended;
    } else if (e & kInvalid) {
      return BlockStop::Failed;
    } else {
      size_t len, dist;
      if (!read_match(e, dt, &len, &dist)) return BlockStop::Failed;
      if (dist > n + kDeflateWindow || length() + len > cap_) return BlockStop::Failed;
      if (dist <= n) {
        uint16_t any = 0;
        for (size_t i = 0; i < len; i++) any |= (s[n + i] = s[n + i - dist]);
        if (any & kPlaceholderBase) watermark_ = n + len;
      } else {
        // The source starts before the decode: placeholders for that part.
        for (size_t i = 0; i < len; i++) {
          const size_t k = n + i;
          s[k] = k < dist ? uint16_t(0x10000 - (dist - k)) : s[k - dist];
        }
        watermark_ = n + len;
      }
      out_.symbols.set_size(n + len);
    }
    if (past_data()) return BlockStop::Failed;
  }
}

bool Speculator::read_match(TableEntry e, const TableEntry* dt, size_t* len, size_t* dist) {
  uint64_t saved = r_.bitbuf;
  r_.consume(e & 63);
  *len = (e >> 16) + extra_value(saved, e);
  if (r_.bitcount < 28) r_.refill();
  const TableEntry d = read_entry(r_, dt, kDistMask);
  if (d & kInvalid) return false;
  saved = r_.bitbuf;
  r_.consume(d & 63);
  *dist = (d >> 16) + extra_value(saved, d);
  return true;
}

BlockStop Speculator::careful_bytes(bool fixed, uint64_t limit, size_t steps) {
  const TableEntry* lt = t_.litlen_table();
  const TableEntry* dt = t_.dist_table();
  uint8_t* b = out_.bytes.data();
  size_t n = out_.bytes.size();
  const size_t room_end = out_.bytes.capacity() - kOutputSlack;
  BlockStop stop = BlockStop::Failed;
  for (; steps > 0; steps--) {
    if (fixed && bit_position(r_) >= limit) {
      stop = BlockStop::AtLimit;
      goto done;
    }
    if (room_end - n < kMaxMatch) break;
    r_.refill();
    TableEntry e = read_entry(r_, lt, kLitlenMask);
    if (e & kLiteral) {
      r_.consume(e & 63);
      b[n++] = uint8_t(e >> 16);
    } else if (e & kEndOfBlock) {
      r_.consume(e & 63);
      stop = BlockStop::Ended;
      goto done;
    } else if (e & kInvalid) {
      goto done;
    } else {
      size_t len, dist;
      if (!read_match(e, dt, &len, &dist)) goto done;
      if (dist > n || (n - out_.dup) + out_.symbols.size() + len > cap_) goto done;
      for (size_t i = 0; i < len; i++) b[n + i] = b[n + i - dist];
      n += len;
    }
    if (past_data()) goto done;
  }
  out_.bytes.set_size(n);
  return BlockStop::More;
done:
  out_.bytes.set_size(n);
  return stop;
}

// The symbols of one Huffman block after the switch: rounds of the serial
// decoder's fast loop with careful steps near the limits.
BlockStop Speculator::byte_block(bool fixed, uint64_t limit) {
  for (;;) {
    PieceBuffer<uint8_t>& b = out_.bytes;
    if (b.capacity() - b.size() < 65536 + kOutputSlack) {
      if (!b.reserve(b.capacity() + std::max(b.capacity(), size_t(1) << 20))) return BlockStop::Failed;
    }
    size_t pos = b.size();
    // The fast loop may run while it cannot pass the buffer, the cap or,
    // in a fixed block, the limit bit (at most 11 bits per output byte).
    uint64_t fast_limit = b.capacity() - 325;
    const uint64_t cap_limit = cap_ + out_.dup - out_.symbols.size();
    fast_limit = std::min(fast_limit, cap_limit > kMaxMatch ? cap_limit - kMaxMatch : 0);
    bool fast = true;
    if (fixed) {
      const uint64_t p = bit_position(r_);
      if (p >= limit) return BlockStop::AtLimit;
      const uint64_t remaining = limit - p;
      if (remaining <= 3310)
        fast = false;
      else
        fast_limit = std::min<uint64_t>(fast_limit, pos + remaining / 11 - 300);
    }
    if (fast && pos < fast_limit) {
      switch (fast_symbol_loop(t_, r_, b.data(), pos, size_t(fast_limit))) {
        case LoopStop::EndOfBlock:
          b.set_size(pos);
          return BlockStop::Ended;
        case LoopStop::Failed:
          return BlockStop::Failed;
        case LoopStop::NearEnd:
          break;
      }
      b.set_size(pos);
      if (pos - out_.dup + out_.symbols.size() > cap_) return BlockStop::Failed;
    }
    BlockStop s = careful_bytes(fixed, limit, fast ? 16 : 4096);
    if (s != BlockStop::More) return s;
  }
}

std::optional<PieceOutput> Speculator::run(uint64_t start, BoundaryState state, uint64_t end, uint64_t limit,
                                           const std::vector<uint8_t>* window, uint64_t size_hint) {
  r_ = BitReader::at_bit(in_, start);
  start_ = start;
  end_ = end;
  if (window) {
    // The window is known: plain bytes from the start, behind a copy of it.
    const size_t w = window->size();
    const uint64_t guess = std::min<uint64_t>(size_hint ? size_hint / 8 * 9 : end > start ? (end - start) / 2 : 0, cap_);
    if (!out_.bytes.reserve(w + size_t(std::max<uint64_t>(guess, kBytesAtSwitch)) + 65536 + kOutputSlack))
      return std::nullopt;
    if (w) std::memcpy(out_.bytes.data(), window->data(), w);
    out_.bytes.set_size(w);
    out_.dup = w;
    bytes_mode_ = true;
  } else if (!out_.symbols.reserve(kInitialSymbols)) {
    return std::nullopt;
  }
  out_.start_bit = start;
  out_.began_mid_block = state != BoundaryState::AT_HEADER;
  bool first = true;
  for (;;) {
    bool final_block = false, final_known = true, fixed = false;
    unsigned type;
    if (first && state != BoundaryState::AT_HEADER) {
      type = 1;
      final_block = state == BoundaryState::IN_FIXED_FINAL;
      final_known = state != BoundaryState::IN_FIXED_UNKNOWN;
    } else {
      const BlockHeader h = read_block_header(r_);
      final_block = h.final_block;
      type = h.type;
    }
    const bool entered_unknown = first && state == BoundaryState::IN_FIXED_UNKNOWN;
    first = false;
    switch_to_bytes_if_clean();

    BlockStop stop;
    if (type == 0) {
      stop = stored_block() ? BlockStop::Ended : BlockStop::Failed;
    } else if (type == 3 || (type == 2 && !load_dynamic_tables(t_, r_, false))) {
      stop = BlockStop::Failed;
    } else {
      if (type == 1) load_fixed_tables(t_);
      fixed = type == 1;
      // Only a fixed block may be left in its middle, at `limit`.
      const uint64_t block_limit = fixed ? limit : UINT64_MAX;
      stop = bytes_mode_ ? byte_block(fixed, block_limit) : symbol_block(fixed, block_limit, true);
      if (stop == BlockStop::Clean) {
        // The rest of the block in bytes (or, when the bytes' buffer cannot
        // be had, in symbols to its end).
        switch_to_bytes_if_clean();
        stop = bytes_mode_ ? byte_block(fixed, block_limit) : symbol_block(fixed, block_limit, false);
      }
    }
    if (stop == BlockStop::Failed) return std::nullopt;

    const uint64_t p = bit_position(r_);
    if (past_data() || length() > cap_) return std::nullopt;
    out_.end_bit = p;
    if (stop == BlockStop::AtLimit) {
      out_.end_state = !final_known  ? BoundaryState::IN_FIXED_UNKNOWN
                       : final_block ? BoundaryState::IN_FIXED_FINAL
                                     : BoundaryState::IN_FIXED_NOT_FINAL;
      break;
    }
    if (entered_unknown) {
      out_.unknown_final_ended = true;
      final_block = false;  // taken as not final
    }
    out_.end_state = BoundaryState::AT_HEADER;
    if (final_block) {
      out_.final_block = true;
      break;
    }
    if (p >= end) break;
  }
  return std::move(out_);
}

// Decodes the fixed code from bit c for kFixedProbeBits bits after `s`.
// The bit position where the trial stopped, or nothing when the candidate
// meets an invalid code, an end-of-block, or a distance reaching more than
// 32 KiB before its start.
std::optional<uint64_t> probe_fixed(const InflateTables& tables, PaddedInput in, uint64_t c, uint64_t s) {
  BitReader r = BitReader::at_bit(in, c);
  const TableEntry* lt = tables.litlen_table();
  const TableEntry* dt = tables.dist_table();
  uint64_t n = 0;
  const uint64_t goal = s + kFixedProbeBits;
  for (;;) {
    r.refill();
    TableEntry e = lt[r.bitbuf & kLitlenMask];  // the fixed code has no sub-tables
    if (e & (kInvalid | kEndOfBlock)) return std::nullopt;
    if (e & kLiteral) {
      r.consume(e & 63);
      n++;
    } else {
      uint64_t saved = r.bitbuf;
      r.consume(e & 63);
      const uint64_t len = (e >> 16) + extra_value(saved, e);
      TableEntry d = dt[r.bitbuf & kDistMask];
      if (d & kInvalid) return std::nullopt;
      saved = r.bitbuf;
      r.consume(d & 63);
      const uint64_t dist = (d >> 16) + extra_value(saved, d);
      if (dist > n + kDeflateWindow) return std::nullopt;
      n += len;
    }
    if (bit_position(r) >= goal) return bit_position(r);
  }
}

// Kraft sums of four 3-bit code lengths (low bits first; 0 is unused), in
// units of 1/128: a code-length code is complete when its lengths sum to 128.
constexpr auto kKraft4 = [] {
  std::array<uint16_t, 4096> t{};
  for (unsigned v = 0; v < 4096; v++) {
    for (unsigned i = 0; i < 4; i++) {
      const unsigned len = (v >> (3 * i)) & 7;
      if (len) t[v] += uint16_t(128 >> len);
    }
  }
  return t;
}();

// The Kraft sum of the first `count` (at most 18) 3-bit lengths in `lens`.
unsigned kraft_sum(uint64_t lens, unsigned count) {
  lens &= (uint64_t{1} << (3 * count)) - 1;
  return kKraft4[lens & 4095] + kKraft4[(lens >> 12) & 4095] + kKraft4[(lens >> 24) & 4095] +
         kKraft4[(lens >> 36) & 4095] + kKraft4[(lens >> 48) & 4095];
}

// A dynamic header at p, whose first bits are `bits`: HLIT and HDIST in
// range, a complete code-length code, and a strict table load. Most
// candidates fail on the lengths already in `bits` (13 of them), without
// another load.
bool dynamic_header_plausible(InflateTables& tables, PaddedInput in, uint64_t p, uint64_t bits) {
  if (((bits >> 3) & 31) >= 30 || ((bits >> 8) & 31) >= 30) return false;
  const unsigned hclen = unsigned((bits >> 13) & 15) + 4;
  if (kraft_sum(bits >> 17, std::min(hclen, 13u)) > 128) return false;
  unsigned kraft = kraft_sum(bits_at(in, p + 17), std::min(hclen, 18u));
  if (hclen == 19) {
    const unsigned last = unsigned(bits_at(in, p + 17 + 54) & 7);
    if (last) kraft += 128 >> last;
  }
  if (kraft != 128) return false;
  BitReader r = BitReader::at_bit(in, p + 3);
  return load_dynamic_tables(tables, r, true);
}

bool stored_header_plausible(InflateTables& tables, PaddedInput in, uint64_t p) {
  const uint64_t size = in.size(), total = 8 * size;
  const uint64_t bits = bits_at(in, p);
  if (((bits >> 1) & 3) != 0) return false;
  const uint64_t boundary = (p + 3 + 7) / 8;  // byte index
  const unsigned pad = unsigned(8 * boundary - (p + 3));
  if (pad && ((bits >> 3) & ((1u << pad) - 1)) != 0) return false;
  if (boundary + 4 > size) return false;
  const uint8_t* d = in.data();
  const uint32_t len = d[boundary] | (d[boundary + 1] << 8);
  const uint32_t nlen = d[boundary + 2] | (d[boundary + 3] << 8);
  if (len == 0 || (len ^ nlen) != 0xffff) return false;
  const uint64_t q = 8 * (boundary + 4 + len);
  if (bits & 1) return q == total;
  if (q >= total) return false;
  const uint64_t qb = q / 8;
  if (size - qb >= 5 && d[qb] <= 1) {
    const uint32_t len2 = d[qb + 1] | (d[qb + 2] << 8);
    const uint32_t nlen2 = d[qb + 3] | (d[qb + 4] << 8);
    if (len2 != 0 && (len2 ^ nlen2) == 0xffff && qb + 5 + len2 <= size) return true;
  }
  if (((d[qb] >> 1) & 3) != 2) return false;
  BitReader r = BitReader::at_bit(in, q + 3);
  if (!load_dynamic_tables(tables, r, true)) return false;
  return probe_block_start(tables, in, q);
}

}  // namespace

// The bits are taken 64 positions at a time. For a window of 64 positions
// starting at `base`, bit r of S(k) is stream bit base + r + k, so
// ~S(1) & S(2) marks the positions where BTYPE is 2, and HLIT >= 30 (bits
// 4-7 of the header all set) and HDIST >= 30 (bits 9-12) take two ANDs
// each. Stored headers are looked for the other way round: a LEN/NLEN pair
// at one of the 10 byte boundaries the window's headers can reach is rare,
// and only then are the up to 8 positions before it checked one by one.
// About one position in five survives the masks and gets the Kraft test.
uint64_t next_block_candidate(PaddedInput in, uint64_t p, uint64_t end) {
  while (p < end) {
    const uint64_t base = p & ~uint64_t(63);
    // base / 8 + 16 stays within the data and its padding: base < 8 * size.
    const uint8_t* d = in.data() + base / 8;
    const uint64_t lo = BitReader::load_le64(d), hi = BitReader::load_le64(d + 8);
    const auto S = [&](unsigned k) { return (lo >> k) | (hi << (64 - k)); };  // 1 <= k <= 12
    uint64_t dynamic = ~S(1) & S(2) & ~(S(4) & S(5) & S(6) & S(7)) & ~(S(9) & S(10) & S(11) & S(12));
    uint64_t stored = 0;
    for (unsigned j = 1; j <= 9; j++) {
      uint32_t v;
      std::memcpy(&v, d + j, 4);
      if ((v & 0xffff) == 0 || ((v ^ (v >> 16)) & 0xffff) != 0xffff) continue;
      // Positions whose header ends in byte j - 1: from 8j - 10 to 8j - 3.
      for (unsigned r = 8 * j >= 10 ? 8 * j - 10 : 0; r <= 8 * j - 3 && r < 64; r++) {
        const uint64_t bits = bits_at(in, base + r);
        const unsigned pad = 8 * j - (r + 3);
        if (((bits >> 1) & 3) == 0 && (pad == 0 || ((bits >> 3) & ((1u << pad) - 1)) == 0)) stored |= uint64_t(1) << r;
      }
    }
    uint64_t candidates = (dynamic | stored) & (~uint64_t(0) << (p - base));
    if (end - base < 64) candidates &= (uint64_t(1) << (end - base)) - 1;
    while (candidates) {
      const unsigned r = unsigned(std::countr_zero(candidates));
      const uint64_t q = base + r;
      if (stored >> r & 1) return q;
      const uint64_t bits = bits_at(in, q);
      if (kraft_sum(bits >> 17, std::min(unsigned((bits >> 13) & 15) + 4, 13u)) <= 128) return q;
      candidates &= candidates - 1;
    }
    p = base + 64;
  }
  return end;
}

std::optional<PieceOutput> inflate_speculative(InflateTables& tables, PaddedInput input, uint64_t start,
                                               BoundaryState state, uint64_t end, uint64_t limit, uint64_t cap,
                                               PieceMemory memory, const std::vector<uint8_t>* window,
                                               uint64_t size_hint) {
  Speculator s(tables, input, cap, memory);
  return s.run(start, state, end, limit, window, size_hint);
}

bool probe_block_start(InflateTables& tables, PaddedInput input, uint64_t bit) {
  uint64_t end_bit;
  bool final_block;
  {
    auto block = inflate_speculative(tables, input, bit, BoundaryState::AT_HEADER, bit + 1, UINT64_MAX, kProbeCap);
    if (!block) return false;
    end_bit = block->end_bit;
    final_block = block->final_block;
  }
  const uint64_t size = input.size(), total = 8 * size;
  if (final_block) return (end_bit + 7) / 8 == size;
  if (end_bit + 3 > total) return false;
  const uint64_t bits = bits_at(input, end_bit);
  switch ((bits >> 1) & 3) {
    case 0: {
      const uint64_t boundary = (end_bit + 3 + 7) / 8;
      const uint64_t v = bits_at(input, 8 * boundary);
      return ((v ^ (v >> 16)) & 0xffff) == 0xffff;
    }
    case 1:
      return true;
    case 2: {
      BitReader r = BitReader::at_bit(input, end_bit + 3);
      return load_dynamic_tables(tables, r, true);
    }
    default:
      return false;
  }
}

bool equivalent_stored_headers(PaddedInput input, uint64_t a, uint64_t b) {
  auto header = [&](uint64_t x, uint64_t& boundary, unsigned& final_bit) {
    const uint64_t bits = bits_at(input, x);
    if (((bits >> 1) & 3) != 0) return false;
    boundary = (x + 3 + 7) / 8;
    const unsigned pad = unsigned(8 * boundary - (x + 3));
    if (pad && ((bits >> 3) & ((1u << pad) - 1)) != 0) return false;
    final_bit = unsigned(bits & 1);
    return true;
  };
  uint64_t ba, bb;
  unsigned fa, fb;
  if (8 * uint64_t(input.size()) < std::max(a, b) + 3) return false;
  return header(a, ba, fa) && header(b, bb, fb) && ba == bb && fa == fb;
}

PieceResult decode_piece(InflateTables& tables, PaddedInput input, uint64_t index, uint64_t piece_bits,
                         uint64_t cap, PieceMemory memory) {
  PieceResult result;
  const uint64_t total = 8 * uint64_t(input.size());
  const uint64_t s = index * piece_bits;
  const uint64_t piece_end = std::min(s + piece_bits, total);
  uint64_t start = 0;
  BoundaryState state = BoundaryState::AT_HEADER;
  if (index > 0) {
    bool found = false;
    if (s + 0x4040 < total) {
      load_fixed_tables(tables);
      for (uint64_t c = s; c < s + 8 && !found; c++) {
        if (auto stop = probe_fixed(tables, input, c, s)) {
          start = *stop;
          state = BoundaryState::IN_FIXED_UNKNOWN;
          found = true;
        }
      }
    }
    for (uint64_t p = s; !found; p++) {
      p = next_block_candidate(input, p, piece_end);
      if (p >= piece_end) break;
      const uint64_t bits = bits_at(input, p);
      const unsigned type = unsigned(bits >> 1) & 3;
      if ((type == 2 && dynamic_header_plausible(tables, input, p, bits) && probe_block_start(tables, input, p)) ||
          (type == 0 && stored_header_plausible(tables, input, p))) {
        start = p;
        found = true;
      }
    }
    if (!found) {
      result.outcome = PieceOutcome::NoStart;
      return result;
    }
  }
  auto out = inflate_speculative(tables, input, start, state, piece_end, piece_end + kOverrunBits, cap, memory);
  if (!out) return result;
  result.outcome = PieceOutcome::Decoded;
  result.output = std::move(*out);
  return result;
}

bool resolve_markers(std::span<const uint16_t> symbols, std::span<const uint8_t> window, uint8_t* out) {
  const size_t n = symbols.size(), wl = window.size();
  if (wl >= kDeflateWindow && n >= 65536) {
    // One lookup per symbol: bytes map to themselves, placeholders to the
    // window's last 32 KiB in order.
    std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[65536]);
    if (table) {
      for (unsigned i = 0; i < 256; i++) table[i] = uint8_t(i);
      std::memset(table.get() + 256, 0, kDeflateWindow - 256);
      std::memcpy(table.get() + kDeflateWindow, window.data() + wl - kDeflateWindow, kDeflateWindow);
      const uint16_t* s = symbols.data();
      for (size_t i = 0; i < n; i++) out[i] = table[s[i]];
      return true;
    }
  }
  const size_t lowest = wl >= kDeflateWindow ? 0 : kDeflateWindow - wl;
  for (size_t i = 0; i < n; i++) {
    const uint16_t v = symbols[i];
    if (v < kPlaceholderBase) {
      out[i] = uint8_t(v);
    } else {
      const size_t p = v - kPlaceholderBase;
      if (p < lowest) return false;
      out[i] = window[wl - kDeflateWindow + p];
    }
  }
  return true;
}

}  // namespace quelva
