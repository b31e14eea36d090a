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
#define QV_NOINLINE __attribute__((noinline))
#define QV_LIKELY(x) __builtin_expect(!!(x), 1)
#else
#define QV_ALWAYS_INLINE
#define QV_NOINLINE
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

#if defined(__GNUC__) && defined(__x86_64__)
#define QV_LZMA_X86_TREES 1
// The bit trees in x86-64 code (the two literal trees, the lengths, the
// distance slot), with everything their bits need held in registers for the
// whole tree (GCC, allocating one large function, kept the input pointer, a
// loop count and a probability on the stack here). The arithmetic is that
// of the portable tree walk:
//   range, code          the range decoder; a byte is shifted in when
//                        range < 2^24 (a branch: it is taken about once a
//                        byte);
//   sym                  the node, finally 2^n + the value (0x100 + the
//                        byte for a literal);
//   prob                 this bit's probability, loaded one bit ahead: while
//                        the bit is decided, the probabilities of both
//                        children are loaded and the right one is kept by a
//                        conditional move, so no load sits on the bit chain;
//   bound                (range >> 11) * prob: the code is below it for a 0.
// The carry of `code < bound` is the inverted bit; the conditional moves,
// sbb and the next node (2 * sym + bit = 2 * sym + 1 - carry) take it
// straight from the flags. code - bound is formed with not and lea, which
// leave the flags alone. The probability update is one formula for both
// bits,
//   prob -= (prob - off) >> 5   (arithmetic shift),
// with off = 2017 for a 0 bit and 0 for a 1 bit: that is
// prob + ((2048 - prob) >> 5) and prob - (prob >> 5) respectively.
// The asm blocks are volatile and name no memory: a memory operand for the
// probabilities made GCC keep range, code and ip in memory throughout the
// loop (the ordering that stands in for it is explained at decode_run).

// Pieces shared by both trees; `bound` doubles as the scratch register
// before and after the bit.
#define QV_LZMA_X86_NEXT_BYTE       \
  "movzbl (%[ip]), %k[bound]\n\t" \
  "addq $1, %[ip]\n\t"
#define QV_LZMA_X86_BOUND            \
  "cmpl $0x1000000, %[range]\n\t"   \
  "jae 1f\n\t"                       \
  QV_LZMA_X86_NEXT_BYTE              \
  "shll $8, %[range]\n\t"            \
  "shll $8, %[code]\n\t"             \
  "orl %k[bound], %[code]\n"         \
  "1:\n\t"                           \
  "movl %[range], %k[bound]\n\t"     \
  "shrl $11, %k[bound]\n\t"          \
  "imull %k[prob], %k[bound]\n\t"
// Sets the carry for a 0 bit and moves range and code on.
#define QV_LZMA_X86_DECIDE                     \
  "subl %k[bound], %[range]\n\t"              \
  "cmpl %k[bound], %[code]\n\t"               \
  "cmovbl %k[bound], %[range]\n\t"            \
  "notl %k[bound]\n\t"                        \
  "leal 1(%q[code],%[bound]), %k[bound]\n\t"  \
  "cmovael %k[bound], %[code]\n\t"
// Appends the bit to sym and stores the updated probability at `node`.
#define QV_LZMA_X86_UPDATE(node)                \
  "sbbl %k[bound], %k[bound]\n\t"              \
  "leal (%q[sym],%q[sym]), %k[sym]\n\t"        \
  "sbbl $-1, %k[sym]\n\t"                      \
  "andl $2017, %k[bound]\n\t"                  \
  "negl %k[bound]\n\t"                         \
  "addl %k[prob], %k[bound]\n\t"               \
  "sarl $5, %k[bound]\n\t"                     \
  "subl %k[bound], %k[prob]\n\t"               \
  "movw %w[prob], (%[lp],%q[" node "],2)\n\t"

// An n-bit tree, most significant bit first (the plain literal tree, the
// lengths and the distance slot): node 1, then 2 * sym + bit; returns the
// last node, in [2^n, 2^(n+1)). The last bit's loads read nodes 2^n to
// 2^(n+1) - 1, past the tree but inside the model's one array (every tree
// this serves has at least that much behind it), and go unused.
template <int kBits>
QV_ALWAYS_INLINE inline uint32_t tree_x86(uint16_t* lp, uint32_t& range_ref, uint32_t& code_ref,
                                          const uint8_t*& ip_ref) {
  // Copies: the caller's variables given to an asm directly are kept in
  // memory by GCC everywhere else in the loop.
  uint32_t range = range_ref, code = code_ref;
  const uint8_t* ip = ip_ref;
  uint64_t sym, prob, bound, p0, p1;
  __asm__ volatile(
      "movl $1, %k[sym]\n\t"
      "movzwl 2(%[lp]), %k[prob]\n\t"
      ".rept %c[bits]\n\t"
      QV_LZMA_X86_BOUND
      "movzwl (%[lp],%[sym],4), %k[p0]\n\t"
      "movzwl 2(%[lp],%[sym],4), %k[p1]\n\t"
      QV_LZMA_X86_DECIDE
      "cmovael %k[p1], %k[p0]\n\t"
      "movl %k[sym], %k[p1]\n\t"
      QV_LZMA_X86_UPDATE("p1")
      "movl %k[p0], %k[prob]\n\t"
      ".endr"
      : [range] "+r"(range), [code] "+r"(code), [ip] "+r"(ip), [sym] "=&r"(sym), [prob] "=&r"(prob),
        [bound] "=&r"(bound), [p0] "=&r"(p0), [p1] "=&r"(p1)
      : [lp] "r"(lp), [bits] "n"(kBits)
      : "cc");
  range_ref = range;
  code_ref = code;
  ip_ref = ip;
  return static_cast<uint32_t>(sym);
}

// The matched literal (see the loop for the node arithmetic): `m` is the
// match byte shifted left once, its current bit at 0x100; `offs` is 0x100
// while the decoded bits agree with it and 0 from the first that differs;
// the node is offs + (offs & m) + sym. Seven bits load both candidates for
// the next node ahead; the eighth loads nothing (its children would lie
// beyond the table). Thirteen registers in all.
QV_ALWAYS_INLINE inline uint32_t matched_literal_x86(uint16_t* lp, uint32_t match_byte, uint32_t& range_ref,
                                                     uint32_t& code_ref, const uint8_t*& ip_ref) {
  uint32_t range = range_ref, code = code_ref;
  const uint8_t* ip = ip_ref;
  uint64_t m = uint64_t{match_byte} << 1;
  uint64_t sym, offs, prob, bound, o1, a, b, c;
  __asm__ volatile(
      "movl $1, %k[sym]\n\t"
      "movl $0x100, %k[offs]\n\t"
      "movl %k[m], %k[a]\n\t"
      "andl $0x100, %k[a]\n\t"
      "movzwl 0x202(%[lp],%[a],2), %k[prob]\n\t"
      ".rept 7\n\t"
      QV_LZMA_X86_BOUND
      "movl %k[offs], %k[o1]\n\t"
      "andl %k[m], %k[o1]\n\t"  // the offs after a 1 bit: offs & m
      "movl %k[offs], %k[a]\n\t"
      "xorl %k[o1], %k[a]\n\t"  // the offs after a 0 bit: offs & ~m
      "addl %k[o1], %k[offs]\n\t"
      "addl %k[sym], %k[offs]\n\t"  // this node
      "addl %k[m], %k[m]\n\t"
      "movl %k[a], %k[b]\n\t"
      "andl %k[m], %k[b]\n\t"
      "addl %k[a], %k[b]\n\t"
      "leal (%[b],%[sym],2), %k[b]\n\t"
      "movzwl (%[lp],%[b],2), %k[b]\n\t"  // the next node's after a 0 bit
      "movl %k[o1], %k[c]\n\t"
      "andl %k[m], %k[c]\n\t"
      "addl %k[o1], %k[c]\n\t"
      "leal 1(%[c],%[sym],2), %k[c]\n\t"
      "movzwl (%[lp],%[c],2), %k[c]\n\t"  // and after a 1 bit
      QV_LZMA_X86_DECIDE
      "cmovael %k[c], %k[b]\n\t"
      "cmovael %k[o1], %k[a]\n\t"
      QV_LZMA_X86_UPDATE("offs")
      "movl %k[b], %k[prob]\n\t"
      "movl %k[a], %k[offs]\n\t"
      ".endr\n\t"
      QV_LZMA_X86_BOUND
      "movl %k[offs], %k[o1]\n\t"
      "andl %k[m], %k[o1]\n\t"
      "addl %k[o1], %k[offs]\n\t"
      "addl %k[sym], %k[offs]\n\t"
      QV_LZMA_X86_DECIDE
      QV_LZMA_X86_UPDATE("offs")
      : [range] "+r"(range), [code] "+r"(code), [ip] "+r"(ip), [m] "+r"(m), [sym] "=&r"(sym),
        [offs] "=&r"(offs), [prob] "=&r"(prob), [bound] "=&r"(bound), [o1] "=&r"(o1), [a] "=&r"(a),
        [b] "=&r"(b), [c] "=&r"(c)
      : [lp] "r"(lp)
      : "cc");
  range_ref = range;
  code_ref = code;
  ip_ref = ip;
  return static_cast<uint32_t>(sym);
}
#undef QV_LZMA_X86_NEXT_BYTE
#undef QV_LZMA_X86_BOUND
#undef QV_LZMA_X86_DECIDE
#undef QV_LZMA_X86_UPDATE
#endif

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

namespace {

// The symbol loop; kX86Trees picks the x86-64 trees (they hold the same
// arithmetic as the portable ones, which tests compare them with).
// Each copy stays a function of its own: inlined into lzma_decode_run, the
// x86-64 one was allocated worse (a quarter more stack traffic).
template <bool kX86Trees>
QV_NOINLINE
LzmaRunOutcome decode_run(LzmaDecoder& d, RangeDecoderState& rc, std::span<const uint8_t> input, uint64_t limit,
                          LzmaWindow& w, uint64_t end, bool strict) {
  if (!(input.size() >= limit + kLzmaPad && w.capacity >= end + kLzmaWindowSlack)) precondition_failed();
  // The x86-64 trees do not tell the compiler that they read and write
  // probabilities (an asm memory operand there makes GCC keep range, code
  // and ip in memory throughout the loop). No C++ code in the loop reads or
  // writes the nodes of those trees (the asm blocks stay in order, being
  // volatile), so barriers on the way in and out are enough to order them
  // with the code around.
  if constexpr (kX86Trees) __asm__ volatile("" ::: "memory");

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
    if constexpr (kX86Trees) {
#if defined(QV_LZMA_X86_TREES)
      // nbits is a constant at every call.
      if (nbits == 3) return tree_x86<3>(p, range, code, ip) - 8;
      if (nbits == 6) return tree_x86<6>(p, range, code, ip) - 64;
      if (nbits == 8) return tree_x86<8>(p, range, code, ip) - 256;
#endif
    }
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
        if constexpr (kX86Trees) {
#if defined(QV_LZMA_X86_TREES)
          sym = tree_x86<8>(lp, range, code, ip);
#endif
        } else {
          sym = tree(lp, 8);
        }
      } else {
        if (rep0 >= static_cast<uint64_t>(out - dict)) goto corrupt;
        // Matched literal: while the decoded bits agree with the match
        // byte, the probabilities at 0x100 + (match bit << 8) are used;
        // `offs` drops to 0 at the first disagreement, which turns the rest
        // into a plain tree. Only offs, the shifted match byte and the
        // symbol run from bit to bit (a separate match bit, picked like
        // offs, made GCC spill the range to the stack: 4-6% slower).
        if constexpr (kX86Trees) {
#if defined(QV_LZMA_X86_TREES)
          sym = matched_literal_x86(lp, out[-static_cast<ptrdiff_t>(rep0) - 1], range, code, ip);
#endif
        } else {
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
  if constexpr (kX86Trees) __asm__ volatile("" ::: "memory");
  return outcome;

corrupt:
  if constexpr (kX86Trees) __asm__ volatile("" ::: "memory");
  return LzmaRunOutcome::Corrupt;
}

}  // namespace

LzmaRunOutcome lzma_decode_run(LzmaDecoder& d, RangeDecoderState& rc, std::span<const uint8_t> input,
                               uint64_t limit, LzmaWindow& w, uint64_t end, bool strict) {
#if defined(QV_LZMA_X86_TREES)
  return decode_run<true>(d, rc, input, limit, w, end, strict);
#else
  return decode_run<false>(d, rc, input, limit, w, end, strict);
#endif
}

LzmaRunOutcome lzma_decode_run_portable(LzmaDecoder& d, RangeDecoderState& rc, std::span<const uint8_t> input,
                                        uint64_t limit, LzmaWindow& w, uint64_t end, bool strict) {
  return decode_run<false>(d, rc, input, limit, w, end, strict);
}

}  // namespace quelva
