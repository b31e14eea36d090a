// The decoder's driver: buffers, the decoder state and its pool, the choice
// of the processor build, the fixed code, and the block loop of a whole
// stream. The baseline build of the hot code is compiled here too
// (inflate_impl.h).

#include "core/deflate/inflate.h"

#include <cassert>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include "core/deflate/inflate_isa.h"
#include "core/os/os.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#endif

// Decodes whole Deflate and Deflate64 streams by joining the hot functions of a chosen processor
// build to the block headers, buffer checks and working memory around them. decode_stream goes
// block by block: a stored block is copied directly, while a Huffman block first loads the tables
// and then runs inflate_fast_loop over them. One BitReader and one output position pass by
// reference through every step, so each step must leave both exact for the next. The tables must
// match the current block before a symbol loop reads them. The entry points check the output
// slack, and those without a state borrow one from a locked pool and return it after success and
// failure alike.
#define QV_INFLATE_ISA baseline
#include "core/deflate/inflate_impl.h"
#undef QV_INFLATE_ISA

namespace quelva {

namespace {

using inflate_impl::FormatTraits;

// ---------------------------------------------------------------------------
// Processor build

bool detect_bmi2() {
#if defined(__x86_64__) || defined(_M_X64)
  unsigned a, b, c, d;
  // Leaf 0 returns the highest basic leaf in a, so leaf 7 is asked for only where it exists. The
  // same call leaves the vendor name in b, d, c, in that order.
  if (!__get_cpuid(0, &a, &b, &c, &d) || a < 7) return false;
  const bool intel = b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e;  // "GenuineIntel"
  __cpuid_count(7, 0, a, b, c, d);
  // Bit 8 of EBX in leaf 7 is the BMI2 flag.
  if (!(b & (1u << 8))) return false;
  if (intel) {
    // Intel parts without AVX (Pentium, Celeron) are the ones whose BMI2 is
    // missing or slow: require AVX with the YMM state saved by the system.
    __cpuid(1, a, b, c, d);
    // Bit 28 is AVX and bit 27 is OSXSAVE. The second must be tested before xgetbv below, which
    // raises an invalid-opcode fault when the system has not enabled it.
    if (!(c & (1u << 28)) || !(c & (1u << 27))) return false;
    uint32_t xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    // Bits 1 and 2 of XCR0 stand for the XMM and YMM state. Both must be set, hence the comparison
    // with 6 instead of a test for non-zero.
    if ((xcr0_lo & 6) != 6) return false;
  }
  return true;
#else
  return false;
#endif
}

// The hot functions of one processor build and format.
struct Kernels {
  bool (*load_dynamic)(InflateTables&, BitReader&, bool);
  LoopStop (*fast)(const InflateTables&, BitReader&, uint8_t*, size_t&, size_t);
  bool (*careful)(const InflateTables&, BitReader&, uint8_t*, size_t&, size_t);
};

// Takes the addresses of three template instances. Naming the bmi2 ones here is harmless on any
// processor, since only a call executes their instructions.
#define QV_KERNELS(isa, F) \
  Kernels { &inflate_impl::isa::load_dynamic_tables<F>, &inflate_impl::isa::fast_symbol_loop<F>, \
            &inflate_impl::isa::careful_loop<F> }
constexpr Kernels kBaselineDeflate = QV_KERNELS(baseline, DeflateFormat::Deflate);
constexpr Kernels kBaselineDeflate64 = QV_KERNELS(baseline, DeflateFormat::Deflate64);
constexpr Kernels kBmi2Deflate = QV_KERNELS(bmi2, DeflateFormat::Deflate);
constexpr Kernels kBmi2Deflate64 = QV_KERNELS(bmi2, DeflateFormat::Deflate64);
#undef QV_KERNELS

// Turns the run-time format and build into one of four constant tables. The assert guards a forced
// Bmi2 build in debug builds only; Auto cannot trip it.
const Kernels& kernels(DeflateFormat format, InflateBuild build) {
  bool bmi2 = build == InflateBuild::Bmi2 || (build == InflateBuild::Auto && has_bmi2());
  assert(!bmi2 || has_bmi2());
  if (format == DeflateFormat::Deflate) return bmi2 ? kBmi2Deflate : kBaselineDeflate;
  return bmi2 ? kBmi2Deflate64 : kBaselineDeflate64;
}

size_t max_match(DeflateFormat format) {
  return format == DeflateFormat::Deflate ? FormatTraits<DeflateFormat::Deflate>::kMaxMatch
                                          : FormatTraits<DeflateFormat::Deflate64>::kMaxMatch;
}
size_t input_margin(DeflateFormat format) {
  return format == DeflateFormat::Deflate ? FormatTraits<DeflateFormat::Deflate>::kInputMargin
                                          : FormatTraits<DeflateFormat::Deflate64>::kInputMargin;
}

// ---------------------------------------------------------------------------
// The block loop of one stream

bool decode_stream(InflateTables& tables, PaddedInput input, uint8_t* out, size_t size, DeflateFormat format,
                   InflateTuning tuning, InflateDone& done) {
  BitReader r = BitReader::at_byte(input, 0);
  // Counts output across all blocks, so a match in one block can reach back into bytes written by
  // an earlier one.
  size_t pos = 0;
  for (;;) {
    const BlockHeader h = read_block_header(r);
    if (h.type == 0) {
      const auto stored = read_stored_header(r, input.size());
      // `size - pos` cannot wrap, because pos is at most size at the top of every round.
      if (!stored || stored->len > size - pos) return false;
      std::memcpy(out + pos, input.data() + stored->start, stored->len);
      pos += stored->len;
      // The reader still holds bits of the stored data, which were copied and not decoded, so it
      // is reloaded behind them. An empty stored block copies nothing and only moves the reader.
      r.seed(stored->start + stored->len);
    } else if (!load_block_tables(tables, r, h.type, format, tuning.build) ||
               !inflate_fast_loop(tables, r, out, pos, size, format, tuning)) {
      return false;
    }
    // Stands before the final_block test so that the last block is checked too, and keeps pos
    // within size for the next round's subtraction.
    if (read_past_input(r, input.size()) || pos > size) return false;
    if (h.final_block) break;
  }
  done.produced = pos;
  // A partly used last byte counts as consumed: 801 bits give 101 bytes.
  done.consumed = stream_end(r, input.size());
  return true;
}

}  // namespace

bool has_bmi2() {
  // Concurrent first calls wait for a single detection, as the language guarantees for a
  // function-local static.
  static const bool answer = detect_bmi2();
  return answer;
}

// ---------------------------------------------------------------------------
// Buffers

std::optional<PaddedInput> PaddedInput::within(std::span<const uint8_t> buffer, size_t offset, size_t size) {
  // The order of the tests keeps each subtraction from wrapping. With a 100-byte buffer and offset
  // 20, size 64 leaves exactly the 16 padding bytes and passes, while 65 leaves 15 and is refused.
  if (offset > buffer.size() || size > buffer.size() - offset || buffer.size() - offset - size < kInputPadding)
    return std::nullopt;
  return PaddedInput(buffer.data() + offset, size);
}

std::optional<InflateInput> InflateInput::allocate(size_t size) {
  // Without this test the sum below could wrap to a tiny allocation.
  if (size > SIZE_MAX - kInputPadding) return std::nullopt;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size + kInputPadding]);
  if (!buf) return std::nullopt;
  std::memset(buf.get() + size, 0, kInputPadding);
  os::advise_large_pages(buf.get(), size);
  return InflateInput(std::move(buf), size);
}

std::optional<InflateInput> InflateInput::copy_of(std::span<const uint8_t> bytes) {
  auto in = allocate(bytes.size());
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (in && !bytes.empty()) std::memcpy(in->data(), bytes.data(), bytes.size());
  return in;
}

std::optional<InflateOutput> InflateOutput::allocate(size_t size) {
  if (size > SIZE_MAX - kOutputSlack) return std::nullopt;
  try {
    // The vector throws length_error for a size above its maximum and bad_alloc when memory runs
    // out; both become an empty result.
    return InflateOutput(std::vector<uint8_t>(size + kOutputSlack), size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

std::vector<uint8_t> InflateOutput::take() && {
  buf_.resize(size_);  // shrinking keeps the allocation
  // Keeps size() in step with the emptied buffer after the move.
  size_ = 0;
  return std::move(buf_);
}

// ---------------------------------------------------------------------------
// Bit reader

BitReader BitReader::at_byte(PaddedInput input, size_t p) {
  BitReader r;
  r.data = input.data();
  r.buf_len = input.size() + kInputPadding;
  r.end = input.size() + 8;
  r.seed(p);
  return r;
}

BitReader BitReader::at_bit(PaddedInput input, uint64_t bit) {
  BitReader r = at_byte(input, 0);
  const uint64_t byte = bit / 8;
  // Clamps as seed() does, so the load below stays inside the padding.
  const size_t b = byte < r.end ? size_t(byte) : r.end;
  const unsigned shift = unsigned(bit % 8);
  r.bitbuf = load_le64(r.data + b) >> shift;
  r.pos = b + 7;
  // The dropped bits lower the count, which keeps 8 × pos − bitcount equal to the bit asked for.
  // For bit 21: byte 2, shift 5, pos 9, bitcount 51, and 72 − 51 = 21.
  r.bitcount = 56 - shift;
  return r;
}

std::optional<StoredBlock> read_stored_header(BitReader& r, size_t input_size) {
  // Skip to the byte boundary; LEN and NLEN follow, then the data.
  r.consume(r.bitcount & 7);
  const size_t len = r.bitbuf & 0xffff;
  if ((len ^ ((r.bitbuf >> 16) & 0xffff)) != 0xffff) return std::nullopt;
  // Whole bytes still buffered are subtracted from pos to find LEN, then 4 skips LEN and NLEN. For
  // a block opening at byte 0, 53 bits remain after the header and 48 after the skip, so 7 − 6 + 4
  // = 5: one header byte and four length bytes.
  const size_t start = (r.pos < r.end ? r.pos : r.end) - r.bitcount / 8 + 4;
  if (start > input_size || len > input_size - start) return std::nullopt;
  return StoredBlock{start, len};
}

void BitReader::seed(size_t p) {
  const size_t b = p < end ? p : end;
  bitbuf = load_le64(data + b);
  // Eight bytes are loaded but only seven counted. The next refill loads the eighth again and ORs
  // identical bits over it, so nothing is disturbed.
  pos = b + 7;
  bitcount = 56;
}

// ---------------------------------------------------------------------------
// Tables

void load_fixed_tables(InflateTables& tables, DeflateFormat format) {
  const bool d64 = format == DeflateFormat::Deflate64;
  // A record holds one code at a time, and load_dynamic_tables clears both flags before it writes
  // anything. A set flag therefore proves that the tables are still intact, even after a failed
  // dynamic header.
  if (d64 ? tables.fixed64_loaded : tables.fixed_loaded) return;
  uint8_t lengths[288];
  // Symbols 286 and 287 are given lengths too, because the code is complete only with them:
  // 152/256 + 112/512 + 24/128 = 1.
  for (unsigned s = 0; s < 144; s++) lengths[s] = 8;
  for (unsigned s = 144; s < 256; s++) lengths[s] = 9;
  for (unsigned s = 256; s < 280; s++) lengths[s] = 7;
  for (unsigned s = 280; s < 288; s++) lengths[s] = 8;
  bool complete;
  // The fixed code is complete and fits its tables: these cannot fail.
  [[maybe_unused]] bool ok = inflate_impl::baseline::build_decode_table(
      lengths, 288,
      d64 ? inflate_impl::litlen_results<DeflateFormat::Deflate64>()
          : inflate_impl::litlen_results<DeflateFormat::Deflate>(),
      tables.litlen(), &complete);
  assert(ok);
  for (unsigned s = 0; s < 32; s++) lengths[s] = 5;
  ok = inflate_impl::baseline::build_decode_table(lengths, 32,
                                                  d64 ? inflate_impl::dist_results<DeflateFormat::Deflate64>()
                                                      : inflate_impl::dist_results<DeflateFormat::Deflate>(),
                                                  tables.dist(), &complete);
  assert(ok);
  // No two fixed literal codewords (8 or 9 bits) fit 11 bits.
  tables.pairs_active = false;
  // 144 literals of 8 bits take 128 shares each and 112 of 9 bits take 64, so literals hold
  // 25,600, below the 26,000 that load_dynamic_tables asks for.
  tables.literal_heavy = false;  // end-of-block and lengths take 25,600 of 32,768
  tables.fixed_loaded = !d64;
  tables.fixed64_loaded = d64;
}

bool load_dynamic_tables(InflateTables& tables, BitReader& reader, bool strict, DeflateFormat format) {
  return kernels(format, InflateBuild::Auto).load_dynamic(tables, reader, strict);
}

bool load_block_tables(InflateTables& tables, BitReader& reader, unsigned type, DeflateFormat format,
                       InflateBuild build) {
  if (type == 1) {
    load_fixed_tables(tables, format);
    return true;
  }
  // The false accepts incomplete codes, unlike a strict header search. Types 0 and 3 fail here
  // without touching the reader.
  return type == 2 && kernels(format, build).load_dynamic(tables, reader, false);
}

// ---------------------------------------------------------------------------
// Symbol loops

LoopStop fast_symbol_loop(const InflateTables& tables, BitReader& reader, uint8_t* out, size_t& position,
                          size_t output_limit, DeflateFormat format, InflateBuild build) {
  return kernels(format, build).fast(tables, reader, out, position, output_limit);
}

bool inflate_fast_loop(const InflateTables& tables, BitReader& reader, uint8_t* out, size_t& position,
                       size_t size, DeflateFormat format, InflateTuning tuning) {
  // Both this test and the one after the fast loop protect the careful loop, whose `size - pos`
  // would wrap for a position beyond size.
  if (position > size) return false;
  const Kernels& k = kernels(format, tuning.build);
  const size_t longest = max_match(format), margin = input_margin(format);
  // A longest match of 258 and a size of 1000 give 742. An output no larger than one match gives
  // 0, which leaves the whole block to the careful loop.
  const size_t out_limit = size > longest ? size - longest : 0;
  const size_t in_limit = reader.end > margin ? reader.end - margin : 0;
  if (tuning.fast_loop && position < out_limit && reader.pos < in_limit) {
    switch (k.fast(tables, reader, out, position, out_limit)) {
      case LoopStop::EndOfBlock:
        return true;
      case LoopStop::Failed:
        return false;
      case LoopStop::NearEnd:
        break;
    }
    // The fast loop checks its output limit every few symbols only: a stream
    // producing too much can leave the position just past size.
    if (position > size) return false;
  }
  // Takes over at the very symbol where the fast loop stopped, or decodes the entire block when
  // that loop was not entered.
  return k.careful(tables, reader, out, position, size);
}

// ---------------------------------------------------------------------------
// Decoder state and whole streams

namespace {

// The states lent to the calls without one. It grows to the number of
// threads that have decoded at once, and keeps at most kKeep of them.
class StatePool {
 public:
  std::optional<InflateState> take() {
    {
      // The lock covers only the list; creating a new state happens after its release, so an
      // allocation does not hold up other threads.
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        InflateState s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return InflateState::create();
  }

  void give_back(InflateState state) {
    std::lock_guard lock(mutex_);
    if (free_.size() >= kKeep) return;
    try {
      free_.push_back(std::move(state));
    } catch (const std::bad_alloc&) {
      // The state is simply freed.
    }
  }

 private:
  // A record is about 30 KiB, so the idle states together stay under 2 MiB.
  static constexpr size_t kKeep = 64;
  std::mutex mutex_;
  std::vector<InflateState> free_;
};

StatePool& state_pool() {
  static StatePool pool;
  return pool;
}

}  // namespace

std::optional<InflateState> InflateState::create() {
  try {
    return InflateState(std::make_unique<InflateTables>());
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

Result<InflateDone, InflateError> inflate_into(InflateState& state, PaddedInput input, std::span<uint8_t> out,
                                               size_t size, DeflateFormat format, InflateTuning tuning) {
  // Comparing size first keeps the subtraction from wrapping. Debug builds stop at the assert,
  // others return the error.
  if (size > out.size() || out.size() - size < kOutputSlack) {
    assert(!"inflate_into: the output buffer lacks kOutputSlack");
    return InflateError{};
  }
  InflateDone done{};
  if (!decode_stream(state.tables(), input, out.data(), size, format, tuning, done)) return InflateError{};
  return done;
}

Result<void, InflateError> inflate_exact(InflateState& state, PaddedInput input, InflateOutput& out,
                                         DeflateFormat format, InflateTuning tuning) {
  auto done = inflate_into(state, input, out.buffer(), out.size(), format, tuning);
  // Only a short result needs this comparison, since decode_stream already fails when the output
  // would exceed size.
  if (!done.ok() || done->produced != out.size()) return InflateError{};
  return {};
}

Result<InflateDone, InflateError> inflate_into(PaddedInput input, std::span<uint8_t> out, size_t size,
                                               DeflateFormat format, InflateTuning tuning) {
  auto state = state_pool().take();
  if (!state) return InflateError{};
  auto done = inflate_into(*state, input, out, size, format, tuning);
  // The tables go back as they are, so a fixed code loaded last is ready for the next borrower.
  state_pool().give_back(std::move(*state));
  return done;
}

Result<void, InflateError> inflate_exact(PaddedInput input, InflateOutput& out, DeflateFormat format,
                                         InflateTuning tuning) {
  auto state = state_pool().take();
  if (!state) return InflateError{};
  auto done = inflate_exact(*state, input, out, format, tuning);
  state_pool().give_back(std::move(*state));
  return done;
}

}  // namespace quelva
