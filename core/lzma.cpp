// LZMA decoder core: the probability model, the range decoder, the symbol
// loop and the output window. See lzma.h for the layering.
//
// One symbol is decoded as follows (state = 12-state machine, pos_state =
// low pb bits of the model position):
//   is_match[state][pos_state] 0  -> literal: 8-bit tree under the literal
//        context (lp position bits, lc high bits of the previous byte); after
//        a match the tree is steered by the byte at rep0 ("matched literal")
//        until the first bit that differs.
//   is_rep[state] 0               -> match: length, then a 6-bit distance
//        slot under min(len - 2, 3); slots 4..13 add reverse-tree bits, higher
//        slots add direct bits and 4 reverse-tree "align" bits. Distance
//        0xFFFFFFFF is the end marker.
//   is_rep0 0, is_rep0_long 0     -> short rep: one byte at rep0.
//   otherwise                     -> rep match with rep0..rep3 (moved to the
//        front) and a length from the rep length coder.
#include "core/lzma.h"

#include "core/match_copy.h"
#include "core/os/os.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__GNUC__)
#define QV_ALWAYS_INLINE __attribute__((always_inline))
#define QV_LIKELY(x) __builtin_expect(!!(x), 1)
#else
#define QV_ALWAYS_INLINE
#define QV_LIKELY(x) (x)
#endif

namespace quelva {

namespace {

constexpr uint32_t kNumStates = 12;
constexpr uint32_t kProbInit = 1024;  // half of 2^11
constexpr uint32_t kTop = 1u << 24;

// Length coder layout (relative): choice, choice2, low[16][8], mid[16][8],
// high[256].
constexpr uint32_t kLenChoice = 0;
constexpr uint32_t kLenChoice2 = 1;
constexpr uint32_t kLenLow = 2;
constexpr uint32_t kLenMid = kLenLow + 16 * 8;
constexpr uint32_t kLenHigh = kLenMid + 16 * 8;
constexpr uint32_t kLenCoderSize = kLenHigh + 256;

// Probability table layout: every table of the model in one array so that
// the loop addresses all of them from one base pointer.
constexpr uint32_t kIsMatch = 0;
constexpr uint32_t kIsRep = kIsMatch + kNumStates * 16;
constexpr uint32_t kIsRep0 = kIsRep + kNumStates;
constexpr uint32_t kIsRep1 = kIsRep0 + kNumStates;
constexpr uint32_t kIsRep2 = kIsRep1 + kNumStates;
constexpr uint32_t kIsRep0Long = kIsRep2 + kNumStates;
constexpr uint32_t kDistSlot = kIsRep0Long + kNumStates * 16;
constexpr uint32_t kDistSpecial = kDistSlot + 4 * 64;
constexpr uint32_t kAlign = kDistSpecial + 114;
constexpr uint32_t kMatchLen = kAlign + 16;
constexpr uint32_t kRepLen = kMatchLen + kLenCoderSize;
constexpr uint32_t kLiteral = kRepLen + kLenCoderSize;

size_t literal_table_size(const LzmaProps& p) { return size_t{0x300} << (p.lc + p.lp); }

[[noreturn]] void precondition_failed() {
  std::fputs("assertion failed: input.len() >= limit + PAD && w.buf.len() >= end + MATCH_MAX + 64\n", stderr);
  std::abort();
}

}  // namespace

IoError lzma_damaged() { return IoError::invalid_data("damaged LZMA data"); }
IoError lzma_out_of_memory() { return IoError::with_message(IoKind::OutOfMemory, "out of memory"); }

std::optional<LzmaProps> lzma_props_from_byte(uint8_t d) {
  if (d >= 225) return std::nullopt;
  return LzmaProps{d % 9u, (d / 9u) % 5u, d / 45u};
}

std::optional<LzmaDecoder> LzmaDecoder::create(LzmaProps props) {
  LzmaDecoder d;
  if (!d.reset(props)) return std::nullopt;
  return d;
}

bool LzmaDecoder::reset(LzmaProps props) {
  const size_t want = kLiteral + literal_table_size(props);
  try {
    if (probs.size() != want) {
      std::vector<uint16_t>().swap(probs);  // release the old table first
      probs.resize(want);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::fill(probs.begin(), probs.end(), uint16_t{kProbInit});
  props_ = props;
  state = 0;
  rep[0] = rep[1] = rep[2] = rep[3] = 0;
  return true;
}

std::optional<RangeDecoderState> start_range_decoder(std::span<const uint8_t> input) {
  if (input.size() < 5 || input[0] != 0) return std::nullopt;
  RangeDecoderState rc;
  rc.code = (uint32_t{input[1]} << 24) | (uint32_t{input[2]} << 16) | (uint32_t{input[3]} << 8) | input[4];
  rc.range = 0xFFFFFFFFu;
  rc.pos = 5;
  return rc;
}

IoResult<LzmaWindow> LzmaWindow::create(uint64_t capacity, uint64_t dict_size) {
  LzmaWindow w;
  if (capacity > SIZE_MAX / 2) return lzma_out_of_memory();
  // new[] of a trivial type leaves the bytes uninitialised: the pages of a
  // big dictionary are only touched as output reaches them.
  w.buf.reset(new (std::nothrow) uint8_t[capacity]);
  if (!w.buf) return lzma_out_of_memory();
  // Far matches read the dictionary at random, and a window of many MiB is
  // written once from front to back: large pages spare most of the TLB
  // misses of the one and the page faults of the other.
  os::advise_large_pages(w.buf.get(), size_t(capacity));
  w.capacity = capacity;
  w.dict_size = dict_size;
  return w;
}

void window_compact(LzmaWindow& w, uint64_t need) {
  if (w.capacity - w.pos >= need + kLzmaWindowSlack) return;
  const uint64_t shift = w.pos < w.dict_size ? 0 : (w.pos - w.dict_size) & ~uint64_t{4095};
  if (shift == 0) return;
  std::memmove(w.buf.get(), w.buf.get() + shift, w.pos - shift);
  w.pos -= shift;
  w.flushed = w.flushed > shift ? w.flushed - shift : 0;
  w.dict_start = w.dict_start > shift ? w.dict_start - shift : 0;
  w.base += shift;
}

LzmaRunOutcome lzma_decode_run(LzmaDecoder& d, RangeDecoderState& rc, std::span<const uint8_t> input,
                               uint64_t limit, LzmaWindow& w, uint64_t end, bool strict) {
  if (!(input.size() >= limit + kLzmaPad && w.capacity >= end + kLzmaWindowSlack)) precondition_failed();

  uint16_t* const probs = d.probs.data();
  uint16_t* const literal_probs = probs + kLiteral;
  const uint32_t lc = d.props().lc;
  const uint32_t literal_pos_mask = (1u << d.props().lp) - 1;
  const uint32_t pos_mask = (1u << d.props().pb) - 1;

  uint8_t* const buf = w.buf.get();
  uint8_t* out = buf + w.pos;
  uint8_t* const out_end = buf + end;
  const uint8_t* const dict = buf + w.dict_start;
  // Model position of `out` = (out - buf) + model_offset (mod 2^32 is all
  // the masks need).
  const uint32_t model_offset = static_cast<uint32_t>(w.base - w.reset_base);

  const uint8_t* ip = input.data() + rc.pos;
  const uint8_t* const ip_limit = input.data() + limit;
  uint32_t range = rc.range;
  uint32_t code = rc.code;
  uint32_t state = d.state;
  uint32_t rep0 = d.rep[0], rep1 = d.rep[1], rep2 = d.rep[2], rep3 = d.rep[3];

  // One modelled bit. The normalisation reads at most one byte; the limit
  // test per symbol plus the zero padding behind the limit make a per-bit
  // bounds check unnecessary.
  auto bit = [&](uint16_t* p) QV_ALWAYS_INLINE -> uint32_t {
    if (range < kTop) {
      range <<= 8;
      code = (code << 8) | *ip++;
    }
    const uint32_t prob = *p;
    const uint32_t bound = (range >> 11) * prob;
    if (code < bound) {
      range = bound;
      *p = static_cast<uint16_t>(prob + ((2048 - prob) >> 5));
      return 0;
    }
    range -= bound;
    code -= bound;
    *p = static_cast<uint16_t>(prob - (prob >> 5));
    return 1;
  };
  // A bit without a branch on its value, for the trees, whose bits are the
  // least predictable: the selects become conditional moves instead of a
  // mispredicted jump every other bit. `prob` is the value at `p`, loaded
  // ahead by the caller; the updated probability is stored at `p`. Returns
  // all ones for a 1 bit, 0 for a 0 bit. (The portable form of bit_pick1
  // and bit_pick2 below, which x86-64 builds use for every tree bit.)
  [[maybe_unused]] auto bit_mask = [&](uint16_t* p, uint32_t prob) QV_ALWAYS_INLINE -> uint32_t {
    if (range < kTop) {
      range <<= 8;
      code = (code << 8) | *ip++;
    }
    const uint32_t bound = (range >> 11) * prob;
    const uint32_t mask = 0u - static_cast<uint32_t>(code >= bound);
    range = (bound & ~mask) | ((range - bound) & mask);
    code -= bound & mask;
    const uint32_t up = prob + ((2048 - prob) >> 5);
    const uint32_t down = prob - (prob >> 5);
    *p = static_cast<uint16_t>((up & ~mask) | (down & mask));
    return mask;
  };
  // The same bit, which also picks what the bit after it needs: `a`
  // becomes `a1` for a 1 bit and stays otherwise (bit_pick2: `b`
  // likewise); returns the bit. On x86-64 every select is a conditional
  // move on the flags of one compare, so the next bit waits only for the
  // multiply and the compare (a mask takes three dependent steps more);
  // elsewhere the masks of bit_mask. Measured on one thread: 5% less time
  // for the whole decoder. (The two are written out in full on purpose:
  // sharing their parts through further helpers changed GCC's register
  // allocation and cost more than the selects gain.)
  auto bit_pick1 = [&](uint16_t* p, uint32_t prob, uint32_t& a, uint32_t a1) QV_ALWAYS_INLINE -> uint32_t {
#if defined(__GNUC__) && defined(__x86_64__)
    if (range < kTop) {
      range <<= 8;
      code = (code << 8) | *ip++;
    }
    const uint32_t bound = (range >> 11) * prob;
    const uint32_t range_one = range - bound;
    const uint32_t code_one = code - bound;
    const uint32_t down = prob - (prob >> 5);
    uint32_t stored = prob + ((2048 - prob) >> 5);
    uint32_t r = bound;
    uint32_t k = code;
    __asm__("cmpl %[bound], %[k]\n\t"
            "cmovael %[range_one], %[r]\n\t"
            "cmovael %[code_one], %[k]\n\t"
            "cmovael %[down], %[stored]\n\t"
            "cmovael %[a1], %[a]"
            : [r] "+r"(r), [k] "+r"(k), [stored] "+r"(stored), [a] "+r"(a)
            : [bound] "r"(bound), [range_one] "r"(range_one), [code_one] "r"(code_one), [down] "r"(down),
              [a1] "rm"(a1)
            : "cc");
    const uint32_t one = code >= bound;
    range = r;
    code = k;
    *p = static_cast<uint16_t>(stored);
    return one;
#else
    const uint32_t mask = bit_mask(p, prob);
    a = (a & ~mask) | (a1 & mask);
    return mask & 1;
#endif
  };
  auto bit_pick2 = [&](uint16_t* p, uint32_t prob, uint32_t& a, uint32_t a1, uint32_t& b,
                       uint32_t b1) QV_ALWAYS_INLINE -> uint32_t {
#if defined(__GNUC__) && defined(__x86_64__)
    if (range < kTop) {
      range <<= 8;
      code = (code << 8) | *ip++;
    }
    const uint32_t bound = (range >> 11) * prob;
    const uint32_t range_one = range - bound;
    const uint32_t code_one = code - bound;
    const uint32_t down = prob - (prob >> 5);
    uint32_t stored = prob + ((2048 - prob) >> 5);
    uint32_t r = bound;
    uint32_t k = code;
    __asm__("cmpl %[bound], %[k]\n\t"
            "cmovael %[range_one], %[r]\n\t"
            "cmovael %[code_one], %[k]\n\t"
            "cmovael %[down], %[stored]\n\t"
            "cmovael %[a1], %[a]\n\t"
            "cmovael %[b1], %[b]"
            : [r] "+r"(r), [k] "+r"(k), [stored] "+r"(stored), [a] "+r"(a), [b] "+r"(b)
            : [bound] "r"(bound), [range_one] "r"(range_one), [code_one] "r"(code_one), [down] "r"(down),
              [a1] "rm"(a1), [b1] "rm"(b1)
            : "cc");
    const uint32_t one = code >= bound;
    range = r;
    code = k;
    *p = static_cast<uint16_t>(stored);
    return one;
#else
    const uint32_t mask = bit_mask(p, prob);
    a = (a & ~mask) | (a1 & mask);
    b = (b & ~mask) | (b1 & mask);
    return mask & 1;
#endif
  };
  // Walks an n-bit tree (node 1, then 2m + bit) and returns the last node,
  // in [2^n, 2^(n+1)). Each bit's probability sits at a child of the node
  // before: both children are loaded while the bit is still being decided
  // and the right one is selected afterwards, which keeps the load off the
  // chain of dependent bits. The last bit loads nothing (its children lie
  // beyond the tree). The bits are also gathered least significant first
  // into `rev`, for the reverse trees (unused, it costs nothing elsewhere).
  auto tree_walk = [&](uint16_t* p, uint32_t nbits, uint32_t& rev) QV_ALWAYS_INLINE -> uint32_t {
    uint32_t m = 1;
    uint32_t prob = p[1];
    rev = 0;
    for (uint32_t i = 0; i + 1 < nbits; i++) {
      const uint32_t p0 = p[2 * m];
      const uint32_t p1 = p[2 * m + 1];
      uint32_t next = p0;
      const uint32_t one = bit_pick1(p + m, prob, next, p1);
      prob = next;
      rev |= one << i;
      m = 2 * m + one;
    }
    uint32_t unused = 0;  // the last bit picks nothing
    const uint32_t last = bit_pick1(p + m, prob, unused, 0);
    rev |= last << (nbits - 1);
    return 2 * m + last;
  };
  // n-bit tree, most significant bit first; returns the value.
  auto tree = [&](uint16_t* p, uint32_t nbits) QV_ALWAYS_INLINE -> uint32_t {
    uint32_t rev;
    return tree_walk(p, nbits, rev) - (1u << nbits);
  };
  // n-bit tree, least significant bit first; returns the value.
  auto reverse_tree = [&](uint16_t* p, uint32_t nbits) QV_ALWAYS_INLINE -> uint32_t {
    uint32_t rev;
    tree_walk(p, nbits, rev);
    return rev;
  };
  auto length = [&](uint16_t* coder, uint32_t pos_state) QV_ALWAYS_INLINE -> uint32_t {
    if (bit(coder + kLenChoice) == 0) return 2 + tree(coder + kLenLow + (pos_state << 3), 3);
    if (bit(coder + kLenChoice2) == 0) return 10 + tree(coder + kLenMid + (pos_state << 3), 3);
    return 18 + tree(coder + kLenHigh, 8);
  };

  // A hint only: an address outside the window is never read.
  auto prefetch = [](const uint8_t* p) QV_ALWAYS_INLINE {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
  };

  LzmaRunOutcome outcome = LzmaRunOutcome::Stopped;
  while (ip <= ip_limit && out < out_end) {
    const uint32_t model_pos = static_cast<uint32_t>(out - buf) + model_offset;
    const uint32_t pos_state = model_pos & pos_mask;

    if (bit(probs + kIsMatch + (state << 4) + pos_state) == 0) {
      // Literal.
      const uint32_t prev = out > dict ? out[-1] : 0;
      uint16_t* const lp = literal_probs + 0x300 * (((model_pos & literal_pos_mask) << lc) + (prev >> (8 - lc)));
      // Both literal trees load each bit's probability ahead, while the bit
      // before is still being decided (see tree_walk).
      uint32_t sym = 1;
      if (state < 7) {
        sym = tree(lp, 8);
      } else {
        if (rep0 >= static_cast<uint64_t>(out - dict)) goto corrupt;
        // Matched literal: while the decoded bits agree with the match
        // byte, the probabilities at 0x100 + (match bit << 8) are used;
        // `offs` drops to 0 at the first disagreement, which turns the rest
        // into a plain tree. Only offs, the shifted match byte and the
        // symbol run from bit to bit (a separate match bit, picked like
        // offs, made GCC spill the range to the stack: 4-6% slower).
        uint32_t match = out[-static_cast<ptrdiff_t>(rep0) - 1] << 1;
        uint32_t offs = 0x100;
        uint32_t prob = lp[offs + (offs & match) + sym];
        // Seven bits with the next node loaded ahead (the eighth has no
        // next node; its children would lie beyond the 0x300 table). The
        // node is offs + (offs & match) + sym, where `match` has the
        // current match bit at 0x100; a 1 bit keeps offs & match, a 0 bit
        // keeps offs & ~match.
        for (int i = 0; i < 7; i++) {
          const uint32_t offs0 = offs & ~match;
          const uint32_t offs1 = offs & match;
          match <<= 1;
          const uint32_t p0 = lp[offs0 + (offs0 & match) + 2 * sym];
          const uint32_t p1 = lp[offs1 + (offs1 & match) + 2 * sym + 1];
          uint16_t* const node = lp + offs + offs1 + sym;
          uint32_t next = p0;
          offs = offs0;
          const uint32_t one = bit_pick2(node, prob, next, p1, offs, offs1);
          prob = next;
          sym = 2 * sym + one;
        }
        uint32_t unused = 0;
        sym = 2 * sym + bit_pick1(lp + offs + (offs & match) + sym, prob, unused, 0);
      }
      *out++ = static_cast<uint8_t>(sym);
      // 0-3 -> 0, 4-9 -> state - 3, 10-11 -> state - 6, computed rather
      // than looked up: the next symbol's first probability waits for it.
      const uint32_t after = state < 10 ? state - 3 : state - 6;
      state = state < 4 ? 0 : after;
      continue;
    }

    uint32_t len;
    if (bit(probs + kIsRep + state) == 0) {
      // Match with a new distance.
      len = length(probs + kMatchLen, pos_state);
      state = state < 7 ? 7 : 10;
      const uint32_t len_state = len - 2 < 3 ? len - 2 : 3;
      const uint32_t slot = tree(probs + kDistSlot + (len_state << 6), 6);
      uint32_t dist;
      if (slot < 4) {
        dist = slot;
      } else {
        uint32_t footer = (slot >> 1) - 1;
        dist = (2 | (slot & 1)) << footer;
        if (slot < 14) {
          dist += reverse_tree(probs + kDistSpecial + dist - slot - 1, footer);
        } else {
          // Direct bits: half the range each, no probability.
          auto direct_bits = [&](uint32_t n) QV_ALWAYS_INLINE -> uint32_t {
            uint32_t v = 0;
            for (uint32_t i = n; i > 0; i--) {
              if (range < kTop) {
                range <<= 8;
                code = (code << 8) | *ip++;
              }
              range >>= 1;
              const uint32_t below = (code - range) >> 31;  // 1 when code < range
              code -= range & (below - 1);
              v = (v << 1) | (1 - below);
            }
            return v;
          };
          uint32_t direct;
          const uint32_t nbits = footer - 4;
          if (nbits > 8) {
            // A far match: once the source is known to within 4 KiB, touch
            // both pages it may lie in, so that their address translation
            // (a page walk, costly under virtualisation) overlaps the last
            // eight direct bits and the align bits.
            const uint32_t high = direct_bits(nbits - 8);
            const uint32_t near = dist + (high << 12);
            prefetch(out - near - 1);
            prefetch(out - near - 4096);
            direct = (high << 8) | direct_bits(8);
          } else {
            direct = direct_bits(nbits);
          }
          // The source lies within 16 bytes of this: fetch its line while
          // the align bits decode (far matches miss the caches).
          dist += direct << 4;
          prefetch(out - dist - 16);
          prefetch(out - dist - 1);
          dist += reverse_tree(probs + kAlign, 4);
          if (dist == 0xFFFFFFFFu) {
            outcome = LzmaRunOutcome::EndMarker;
            break;
          }
        }
      }
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist;
    } else {
      if (bit(probs + kIsRep0 + state) == 0) {
        if (bit(probs + kIsRep0Long + (state << 4) + pos_state) == 0) {
          // Short rep: one byte at rep0.
          if (rep0 >= static_cast<uint64_t>(out - dict)) goto corrupt;
          *out = out[-static_cast<ptrdiff_t>(rep0) - 1];
          out++;
          state = state < 7 ? 9 : 11;
          continue;
        }
        prefetch(out - rep0 - 1);  // before the length decodes
      } else {
        uint32_t dist;
        if (bit(probs + kIsRep1 + state) == 0) {
          dist = rep1;
        } else {
          if (bit(probs + kIsRep2 + state) == 0) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
        prefetch(out - rep0 - 1);  // before the length decodes
      }
      len = length(probs + kRepLen, pos_state);
      state = state < 7 ? 8 : 11;
    }

    // Copy `len` bytes from rep0 + 1 back.
    if (rep0 >= static_cast<uint64_t>(out - dict)) goto corrupt;
    if (strict && len > static_cast<uint64_t>(out_end - out)) goto corrupt;
    // May write up to 15 bytes past the match (inside the window slack).
    copy_match(out, uint64_t{rep0} + 1, len);
    out += len;
  }

  rc.pos = static_cast<uint64_t>(ip - input.data());
  rc.range = range;
  rc.code = code;
  d.state = state;
  d.rep[0] = rep0;
  d.rep[1] = rep1;
  d.rep[2] = rep2;
  d.rep[3] = rep3;
  w.pos = static_cast<uint64_t>(out - buf);
  return outcome;

corrupt:
  return LzmaRunOutcome::Corrupt;
}

}  // namespace quelva
