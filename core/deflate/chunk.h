// Speculative decoding of a piece of a raw Deflate stream, for the parallel
// inflate (parallel.h).
//
// A worker is handed a stretch of compressed bits that starts somewhere in
// the middle of a stream: it knows neither where the next block starts nor
// the 32 KiB of output before it. `decode_piece` first looks for a bit
// position where decoding can plausibly begin:
//
//   - inside a fixed-Huffman block: for each of the first eight bit offsets,
//     the fixed code is decoded for 16 Ki bits; the first offset that never
//     meets an invalid code, an end-of-block or an impossible distance is
//     taken, and decoding starts where that trial stopped. (Fixed codes
//     resynchronise quickly, so a wrong offset usually lands on the same
//     symbol boundaries as the right one.)
//   - at a dynamic or stored block header, scanning bit by bit: a dynamic
//     header must give complete codes (a strict table load) and its block
//     must decode and be followed by a plausible header; a stored header
//     must have LEN/NLEN complements and be followed by a plausible block.
//
// From there `inflate_speculative` decodes to the first block boundary at or
// after the piece's end. Since the window before the start is unknown, the
// output begins as 16-bit symbols: a value below 0x8000 is a byte, 0x8000 + p
// a placeholder for the byte 32,768 - p positions before the decode's first
// byte. As soon as the last 32 KiB of symbols hold no placeholder, the
// decoder copies them into a byte buffer and goes on in plain bytes with the
// serial decoder's fast loop. Whether the start was right is decided by the
// caller, who also turns the placeholders into bytes once the preceding
// output is known (`resolve_markers`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/deflate/inflate.h"

namespace quelva {

// What follows a bit position of the stream. Only fixed-Huffman blocks are
// ever entered or left in their middle.
enum class BoundaryState : uint8_t {
  AT_HEADER = 0xff,         // a block header
  IN_FIXED_NOT_FINAL = 0,   // more symbols of a fixed block with BFINAL 0
  IN_FIXED_FINAL = 1,       // ... with BFINAL 1
  IN_FIXED_UNKNOWN = 2,     // ... whose BFINAL is not known
};

inline constexpr uint32_t kDeflateWindow = 32768;
// Symbols from 0x8000 on are placeholders for bytes before the decode.
inline constexpr uint16_t kPlaceholderBase = 0x8000;
// How far a decode may run on inside a fixed-Huffman block past its end bit.
inline constexpr uint64_t kOverrunBits = 0x4000;
// The most output one decode call may produce.
inline constexpr uint64_t kOutputCap = 0x10000000;

// Counts the bytes held by piece buffers, so that the pieces in flight of
// one parallel inflate stay within a limit. A growth that would take the
// count above `limit` is refused, and the decode fails.
struct MemoryMeter {
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> peak{0};  // the most ever held
  uint64_t limit = UINT64_MAX;

  bool try_add(uint64_t n, bool may_exceed) {
    uint64_t now = held.fetch_add(n) + n;
    if (!may_exceed && now > limit) {
      held.fetch_sub(n);
      return false;
    }
    uint64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return true;
  }
  void remove(uint64_t n) { held.fetch_sub(n); }
};

// Recycles the large buffers of one parallel inflate. Memory fresh from the
// system costs a page fault per 4 KiB on first touch, about as much as
// decoding into it; reused blocks are already mapped. Holds at most `limit`
// bytes of free blocks; when a block comes back to a full pool, the blocks
// that came back longest ago make room for it, so the pool keeps the sizes
// of the pieces being decoded now. Thread-safe.
class BufferPool {
 public:
  explicit BufferPool(uint64_t limit) : limit_(limit) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // A block of at least n bytes, its size in *got; null when none is free.
  void* take(size_t n, size_t* got);
  // The size to allocate for a request of n bytes when the pool has no
  // block: large requests are rounded up to whole MiB, so that the blocks
  // of pieces of similar sizes can stand in for each other.
  static size_t block_size(size_t n);
  // Keeps the block for reuse, or frees it when the pool is full.
  void give(void* block, size_t size);

 private:
  struct Block {
    void* p;
    size_t size;
  };
  std::mutex mutex_;
  std::deque<Block> free_;  // oldest first
  uint64_t cached_ = 0;
  const uint64_t limit_;
};

// Where the buffers of one decode come from and are charged to: the meter
// (when there is one) and whether they may exceed its limit (the piece the
// caller is waiting for, or the caller's own decodes), and a pool to recycle
// blocks through (when there is one).
struct PieceMemory {
  MemoryMeter* meter = nullptr;
  bool may_exceed = true;
  BufferPool* pool = nullptr;
  // Set when the meter refused a growth (the decode then failed for want of
  // room, not because of the stream).
  std::atomic<bool>* refused = nullptr;
};

// A growable buffer of trivially copyable values whose new space is left
// uninitialised (a decoded piece can be hundreds of MiB; zero-filling it
// first would cost as much as a second pass). Its capacity is charged to a
// MemoryMeter when it has one.
template <typename T>
class PieceBuffer {
 public:
  PieceBuffer() = default;
  PieceBuffer(PieceBuffer&& o) noexcept { swap(o); }
  PieceBuffer& operator=(PieceBuffer&& o) noexcept {
    PieceBuffer(std::move(o)).swap(*this);
    return *this;
  }
  ~PieceBuffer() { reset(); }

  void set_memory(PieceMemory memory) { memory_ = memory; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void set_size(size_t n) { size_ = n; }
  std::span<const T> view() const { return {data_, size_}; }
  // Makes the capacity at least n; false when the memory cannot be had.
  bool reserve(size_t n);
  // Frees the memory and returns its charge.
  void reset();
  size_t charged_bytes() const { return capacity_ * sizeof(T); }

 private:
  void swap(PieceBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(memory_, o.memory_);
  }
  void release_block();

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  PieceMemory memory_;
};

// The result of one speculative decode. Its output, in order, is `symbols`
// followed by `bytes` after their first `dup` bytes (which repeat the low
// bytes of the last `dup` symbols, as the window of the byte part).
struct PieceOutput {
  PieceBuffer<uint16_t> symbols;
  PieceBuffer<uint8_t> bytes;
  uint64_t dup = 0;  // 0 (never switched), 32,768, or the known window's length
  uint64_t start_bit = 0;
  uint64_t end_bit = 0;
  bool final_block = false;          // stopped after a block with BFINAL 1
  bool began_mid_block = false;      // entered inside a fixed block
  bool unknown_final_ended = false;  // a block entered with BFINAL unknown reached its end
  BoundaryState end_state = BoundaryState::AT_HEADER;

  uint64_t new_bytes() const { return bytes.size() - dup; }
  uint64_t length() const { return symbols.size() + new_bytes(); }
};

// Decodes from bit `start` (entered in `state`) to the first block boundary
// at or after bit `end`; inside a fixed-Huffman block the decode stops at
// the first symbol boundary at or after `limit`; it always stops after a
// final block. A stored or dynamic block that begins before `end` is
// finished whatever its length. More than `cap` bytes of output fail.
// Nothing on failure (the stream is invalid from `start`).
//
// With `window` (the last min(32 KiB, all) bytes of the output before
// `start`, when the caller knows them) the output is plain bytes from the
// start: `bytes` begins with a copy of the window and `dup` is its length;
// `size_hint` (when not 0) is the output the caller expects, to size the
// buffer once.
std::optional<PieceOutput> inflate_speculative(InflateTables& tables, PaddedInput input, uint64_t start,
                                               BoundaryState state, uint64_t end, uint64_t limit, uint64_t cap,
                                               PieceMemory memory = {}, const std::vector<uint8_t>* window = nullptr,
                                               uint64_t size_hint = 0);

enum class PieceOutcome : uint8_t { Decoded, NoStart, Failed };

struct PieceResult {
  PieceOutcome outcome = PieceOutcome::Failed;
  PieceOutput output;  // when Decoded
};

// The start search and decode of piece `index` of a stream cut into pieces
// of `piece_bits` input bits (the parallel inflate uses 2^24).
PieceResult decode_piece(InflateTables& tables, PaddedInput input, uint64_t index, uint64_t piece_bits,
                         uint64_t cap = kOutputCap, PieceMemory memory = {});

// Whether a block starts at `bit` that decodes completely and is followed
// by a plausible block header (or is the final block, ending at the last
// byte of the data).
bool probe_block_start(InflateTables& tables, PaddedInput input, uint64_t bit);

// The first bit from `from` on (before `end`, at most 8 * input.size())
// where a block header may stand by the tests that need only the bits
// there: BTYPE 10 with HLIT and HDIST below 30 and a code-length code whose
// first (at most 13) lengths are not over-subscribed, or BTYPE 00 with zero
// bits up to the byte boundary and a non-zero LEN matching NLEN after it.
// `end` when there is none. The search for a piece's first block runs the
// full checks only where this stops.
uint64_t next_block_candidate(PaddedInput input, uint64_t from, uint64_t end);

// Whether two stored-block headers, at bits a and b, denote the same block:
// each is BTYPE 00 with zero bits up to the next byte boundary, both reach
// the same boundary, and their BFINAL bits agree.
bool equivalent_stored_headers(PaddedInput input, uint64_t a, uint64_t b);

// Appends one byte per symbol to out[0...]: a byte symbol gives its low 8
// bits, a placeholder the byte it names in `window` (the last bytes of the
// output before the symbols; the window may be shorter than 32 KiB only at
// the start of the stream). False when a placeholder points before the
// start of the stream. out must have room for symbols.size() bytes.
bool resolve_markers(std::span<const uint16_t> symbols, std::span<const uint8_t> window, uint8_t* out);

}  // namespace quelva
