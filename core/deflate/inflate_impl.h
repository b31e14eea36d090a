// The hot code of the decoder: the table builder, the dynamic block header
// reader and the symbol loops. This file is compiled twice, by inflate.cpp
// (baseline x86-64) and by inflate_bmi2.cpp (with -mbmi2), each time inside
// the namespace named by QV_INFLATE_ISA; it must not call inline functions
// shared with other translation units (they could be merged across builds),
// hence its own small helpers.
//
// Symbol loop design. The bit buffer is 64 bits wide and refilled without a
// branch: 8 bytes are loaded at the next byte position and ORed in above the
// bits still counted; the position advances by the number of whole bytes that
// fitted, so afterwards at least 56 bits are counted. Inside the fast loop all
// 64 bits are then stream bits (the ones above the count are the stream's next
// bits, loaded again by the next refill), so an entry may be peeked as long as
// no more than 64 bits were taken since the last refill. A literal whose
// codeword fits the 11-bit primary table takes at most 11 bits, so up to four
// literals are decoded per refill; a length takes at most 20 bits (Deflate64:
// 31) and a distance 28 (29).
//
// When the block has a pair table (see InflateTables), first-level
// literal/length lookups go through it: its literal entries may stand for
// two literals, and a literal step stores two bytes either way and advances
// by one or two. A pair takes at most 11 bits too, so the four-per-refill
// rule holds. Blocks without one run a loop instance of their own that
// stores one byte per literal: the pair bookkeeping (a 16-bit store and a
// computed advance) on every literal cost about 9% on data whose blocks
// seldom pair.
//
// The bit count lives in a 32-bit register of which only the low 6 bits are
// meaningful: consuming an entry subtracts the whole entry (its low byte is
// the bit count, bits 6 and 7 are zero), which saves masking it, and every
// reader of the count masks it with 63.
//
// Each step peeks the table entry of the next symbol before the current one
// is finished: the distance entry before the refill that precedes the
// distance, the next literal/length entry before the refill after it and
// before the match copy. The table loads then overlap the refills and the
// copies instead of waiting for them. A peeked entry is never consumed before
// the loop stops, so the reader state handed back is exact.
//
// Both ways before a branch. Whether the next symbol is a literal or a
// length is close to a coin toss on binaries and mixed data, and when the
// processor guesses wrong it throws away everything it started after the
// branch. So before each branch on a symbol's kind, the two table loads that
// either way needs first are started: the literal/length entry after a
// literal and the distance entry after a length, both at the bits that
// follow the symbol. They come before the branch, so a wrong guess keeps
// them and the right path goes on at once instead of waiting for a load.
// (Which of the two is garbage depends on the kind; only the right one is
// used. When the symbol is a length, the literal/length entry may read bits
// beyond those loaded, which is harmless for an entry nobody uses.)
// Measured on one thread: 4-8% less time on mixed data and text, no loss on
// logs.
//
// The fast loop checks its limits only every few symbols (so it may pass
// its output limit by three literal steps, six bytes, and a match): while the
// output position is below the expected size minus the longest match, and the input
// position is below the end of the data minus 14 bytes (Deflate64: 21), no
// write can pass kOutputSlack and no load kInputPadding: at most three (four)
// refills of at most 7 bytes run between two checks, counting the one at
// entry. Near the ends the careful loop takes over.

#ifndef QV_INFLATE_ISA
#error "define QV_INFLATE_ISA before including inflate_impl.h"
#endif

#include "core/deflate/inflate_primitives.h"

namespace quelva::inflate_impl::QV_INFLATE_ISA {
namespace {

// ---------------------------------------------------------------------------
// Table building

// Fills a table for a complete code: walks the canonical codewords in order
// of (length, symbol), held bit-reversed since the first codeword bit is read
// first. The primary table is filled at its current size and doubled by
// copying whenever the codeword length grows, so short codes are written once.
bool build_complete(const unsigned* count, const uint16_t* sorted, const uint32_t* results, TableView t) {
  const unsigned B = t.primary_bits;
  TableEntry* table = t.first;
  unsigned len = 1;
  while (count[len] == 0) len++;
  uint32_t cw = 0;  // current codeword, bit-reversed
  const uint16_t* sym = sorted;
  // Advances cw to the next codeword of length L, in reversed bit order.
  auto next_codeword = [](uint32_t c, unsigned L) {
    uint32_t h = 1u << (31 - __builtin_clz(c ^ ((1u << L) - 1)));
    return (c & (h - 1)) | h;
  };

  if (len <= B) {
    uint32_t s = 1u << len;
    for (;;) {
      for (unsigned n = count[len]; n > 0; n--) {
        table[cw] = make_entry(results[*sym++], len);
        if (cw == s - 1) {  // the all-ones codeword: the code is finished
          for (; s < (1u << B); s <<= 1) std::memcpy(table + s, table, s * sizeof(TableEntry));
          return true;
        }
        cw = next_codeword(cw, len);
      }
      // Longer codewords: double the filled part once per length step.
      do {
        len++;
        if (len > B) break;
        std::memcpy(table + s, table, s * sizeof(TableEntry));
        s <<= 1;
      } while (count[len] == 0);
      if (len > B) {
        for (; s < (1u << B); s <<= 1) std::memcpy(table + s, table, s * sizeof(TableEntry));
        break;
      }
    }
    while (count[len] == 0) len++;
  }

  // Codewords longer than the primary width go to sub-tables, one per
  // primary prefix, each as wide as its longest codeword needs.
  const uint32_t primary_mask = (1u << B) - 1;
  uint32_t prefix = ~0u, next_free = 1u << B, sub_start = 0;
  unsigned sub_bits = 0;
  for (;;) {
    for (unsigned left = count[len]; left > 0; left--) {
      if ((cw & primary_mask) != prefix) {
        prefix = cw & primary_mask;
        sub_start = next_free;
        sub_bits = len - B;
        unsigned r = left;
        while (r < (1u << sub_bits) && B + sub_bits < 15) {
          sub_bits++;
          r = 2 * r + count[B + sub_bits];
        }
        if (sub_start + (1u << sub_bits) > t.count) return false;
        table[prefix] = (sub_start << 16) | kSubtable | (sub_bits << 8) | B;
        next_free += 1u << sub_bits;
      }
      TableEntry e = make_entry(results[*sym++], len - B);
      for (uint32_t j = cw >> B; j < (1u << sub_bits); j += 1u << (len - B)) table[sub_start + j] = e;
      if (cw == (1u << len) - 1) return true;
      cw = next_codeword(cw, len);
    }
    do len++;
    while (len <= 15 && count[len] == 0);
    if (len > 15) return false;  // cannot happen for a complete code
  }
}

// Fills a table for an incomplete code: unused codewords decode to kInvalid.
bool build_incomplete(const uint8_t* lengths, unsigned n, const unsigned* count, const uint32_t* results,
                      TableView t) {
  const unsigned B = t.primary_bits;
  TableEntry* table = t.first;
  const uint32_t primary_size = 1u << B, primary_mask = primary_size - 1;
  for (uint32_t i = 0; i < primary_size; i++) table[i] = kInvalid;

  // Canonical codewords, reversed.
  // (count[0] counts the unused symbols and takes no part.)
  uint32_t next_code[16];
  uint32_t code = 0;
  next_code[0] = next_code[1] = 0;
  for (unsigned l = 2; l <= 15; l++) {
    code = (code + count[l - 1]) << 1;
    next_code[l] = code;
  }
  uint16_t reversed[288];
  uint8_t sub_width[1u << 11] = {};  // widest L - B per primary prefix
  for (unsigned s = 0; s < n; s++) {
    unsigned L = lengths[s];
    if (L == 0) continue;
    uint32_t c = next_code[L]++, r = 0;
    for (unsigned i = 0; i < L; i++) r |= ((c >> i) & 1) << (L - 1 - i);
    reversed[s] = uint16_t(r);
    if (L > B) {
      unsigned w = L - B;
      if (w > sub_width[r & primary_mask]) sub_width[r & primary_mask] = uint8_t(w);
    }
  }
  uint32_t next_free = primary_size;
  uint32_t sub_start[1u << 11];
  for (uint32_t p = 0; p < primary_size; p++) {
    unsigned w = sub_width[p];
    if (w == 0) continue;
    if (next_free + (1u << w) > t.count) return false;
    for (uint32_t i = 0; i < (1u << w); i++) table[next_free + i] = kInvalid;
    table[p] = (next_free << 16) | kSubtable | (w << 8) | B;
    sub_start[p] = next_free;
    next_free += 1u << w;
  }
  for (unsigned s = 0; s < n; s++) {
    unsigned L = lengths[s];
    if (L == 0) continue;
    uint32_t r = reversed[s];
    if (L <= B) {
      TableEntry e = make_entry(results[s], L);
      for (uint32_t i = r; i < primary_size; i += 1u << L) table[i] = e;
    } else {
      uint32_t p = r & primary_mask;
      unsigned w = sub_width[p];
      TableEntry e = make_entry(results[s], L - B);
      for (uint32_t i = r >> B; i < (1u << w); i += 1u << (L - B)) table[sub_start[p] + i] = e;
    }
  }
  return true;
}

// The codeword lengths of a code, counted in four quarters of its symbols
// side by side: a real code has long runs of equal lengths, and counting
// them one after another chains every increment through the same counter
// in memory (a store-to-load round trip each), where four quarters make
// four independent chains. The last quarter also takes the one to three
// symbols left over.
struct LengthCounts {
  unsigned quarter;      // symbols in each of the first three quarters
  unsigned part[4][16];  // per quarter, symbols of each length
  unsigned total[16];    // all quarters
};

LengthCounts count_lengths(const uint8_t* lengths, unsigned n) {
  LengthCounts c{};
  const unsigned q = n / 4;
  c.quarter = q;
  for (unsigned i = 0; i < q; i++) {
    c.part[0][lengths[i]]++;
    c.part[1][lengths[q + i]]++;
    c.part[2][lengths[2 * q + i]]++;
    c.part[3][lengths[3 * q + i]]++;
  }
  for (unsigned i = 4 * q; i < n; i++) c.part[3][lengths[i]]++;
  for (unsigned l = 0; l < 16; l++) c.total[l] = c.part[0][l] + c.part[1][l] + c.part[2][l] + c.part[3][l];
  return c;
}

// Builds a decoding table from codeword lengths already counted.
bool build_counted(const uint8_t* lengths, unsigned n, const LengthCounts& c, const uint32_t* results,
                   TableView t, bool* complete) {
  const unsigned* count = c.total;
  // Kraft sum: how many codewords of each length are left unused.
  int32_t left = 1;
  for (unsigned l = 1; l <= 15; l++) {
    left = 2 * left - int32_t(count[l]);
    if (left < 0) return false;
  }
  *complete = (left == 0);
  if (left != 0) return build_incomplete(lengths, n, count, results, t);

  // Symbols sorted by (length, symbol), each quarter placed by its own
  // cursors (see LengthCounts). Unused symbols go behind the used ones,
  // where nothing reads them, instead of costing a branch.
  unsigned at[4][16];
  unsigned next = 0;
  for (unsigned l = 1; l <= 15; l++) {
    for (unsigned k = 0; k < 4; k++) {
      at[k][l] = next;
      next += c.part[k][l];
    }
  }
  for (unsigned k = 0; k < 4; k++) {
    at[k][0] = next;
    next += c.part[k][0];
  }
  uint16_t sorted[288];
  const unsigned q = c.quarter;
  for (unsigned i = 0; i < q; i++) {
    sorted[at[0][lengths[i]]++] = uint16_t(i);
    sorted[at[1][lengths[q + i]]++] = uint16_t(q + i);
    sorted[at[2][lengths[2 * q + i]]++] = uint16_t(2 * q + i);
    sorted[at[3][lengths[3 * q + i]]++] = uint16_t(3 * q + i);
  }
  for (unsigned i = 4 * q; i < n; i++) sorted[at[3][lengths[i]]++] = uint16_t(i);
  return build_complete(count, sorted, results, t);
}

}  // namespace

// Builds a decoding table from codeword lengths (0 = unused, at most 15).
// Fails on an over-subscribed code and when the sub-tables would not fit.
bool build_decode_table(const uint8_t* lengths, unsigned n, const uint32_t* results, TableView t,
                        bool* complete) {
  return build_counted(lengths, n, count_lengths(lengths, n), results, t, complete);
}

// Pairs are worth building when at least a tenth of the primary entries
// would hold one (in 2^-22: entries taken by the first literal times the
// share of the table its second may come from). Measured: +15% on log lines,
// the same on binaries and source text, where the pairs are fewer and the
// table costs about what they save.
constexpr uint64_t kPairsWorthIt = (uint64_t{1} << 22) / 10;

// Fills the pair table from the literal/length primary table. The entry at
// index i decodes the codeword in the low bits of i; a literal of n bits
// leaves bits n..10 of i for the next codeword, and the entry at i >> n
// decodes it whenever that codeword is a literal of at most 11 - n bits (an
// entry of m bits repeats at every index with the same low m bits). Both then
// make one entry of n + m bits. Written without branches: which entries pair
// up is as unpredictable as the code.
void build_literal_pairs(InflateTables& tables) {
  const TableEntry* const t = tables.litlen_table();
  TableEntry* const p = tables.pairs.data();
  constexpr uint32_t B = InflateTables::kLitlenBits;
  for (uint32_t i = 0; i < (1u << B); i++) {
    const TableEntry e = t[i];
    const uint32_t n = e & 63;  // at most 31: the shift stays defined
    const TableEntry f = t[i >> n];
    const uint32_t both = n + (f & 63);
    const TableEntry pair = (e & 0x00FF0000u) | ((f & 0x00FF0000u) << 8) | kLiteral | kLiteralPair | both;
    const bool fits = (e & f & kLiteral) && both <= B;
    p[i] = fits ? pair : e;
  }
}

// Reads a dynamic block header and builds its three tables.
template <DeflateFormat F>
bool load_dynamic_tables(InflateTables& tables, BitReader& r, bool strict) {
  using Traits = FormatTraits<F>;
  tables.fixed_loaded = false;
  tables.fixed64_loaded = false;

  refill(r);
  const unsigned hlit = unsigned(r.bitbuf & 31);
  const unsigned hdist = unsigned((r.bitbuf >> 5) & 31);
  const unsigned hclen = unsigned((r.bitbuf >> 10) & 15);
  consume(r, 14);
  if (hlit >= 30 || hdist + 1 > Traits::kMaxDistCodes) return false;

  uint8_t cl_lengths[19] = {};
  for (unsigned i = 0; i < hclen + 4; i++) {
    refill(r);
    cl_lengths[kCodeLengthOrder[i]] = uint8_t(r.bitbuf & 7);
    consume(r, 3);
  }
  bool complete = false;
  TableView cl_view = tables.code_length();
  if (!build_decode_table(cl_lengths, 19, kCodeLengthResults, cl_view, &complete)) return false;
  if (strict && !complete) return false;

  // The literal/length and distance lengths form one sequence: a run may
  // cross from one into the other. Each symbol stores its value into the 16
  // bytes from the current position (a repeat of a non-zero length is at most
  // 6 long; zero runs rely on the zero fill, and the 16-byte store also wipes
  // what an earlier store left beyond the position).
  const unsigned nlit = hlit + 257, total = nlit + hdist + 1;
  uint8_t lengths[288 + 32 + 16] = {};
  const TableEntry* cl = cl_view.first;
  unsigned i = 0;
  while (i < total) {
    refill(r);  // three symbols of at most 14 bits each per refill
    for (int k = 0; k < 3 && i < total; k++) {
      TableEntry e = cl[r.bitbuf & kCodeLengthMask];
      if (e & kInvalid) return false;
      uint64_t saved = r.bitbuf;
      consume(r, e & 63);
      unsigned run = ((e >> 16) & 0xff) + entry_extra(saved, e);
      uint8_t value;
      if (e & kRepeatPrevious) {
        if (i == 0) return false;
        value = lengths[i - 1];
      } else {
        value = uint8_t(e >> 24);
      }
      std::memset(lengths + i, value, 16);
      i += run;
    }
  }
  if (i > total || lengths[256] == 0) return false;

  const LengthCounts litlen_counts = count_lengths(lengths, nlit);
  if (!build_counted(lengths, nlit, litlen_counts, litlen_results<F>(), tables.litlen(), &complete)) return false;
  const bool litlen_complete = complete;

  // Share of the code space taken by end-of-block and lengths, in 2^-15,
  // and the literals' lengths: all of the code's less those of the others.
  uint32_t other = 0;
  unsigned lit_count[16];
  std::memcpy(lit_count, litlen_counts.total, sizeof lit_count);
  for (unsigned s = 256; s < nlit; s++) {
    if (lengths[s]) other += 32768u >> lengths[s];
    lit_count[lengths[s]]--;
  }
  tables.literal_heavy = other <= 32768 && 32768 - other >= 26000;

  const uint8_t* dist_lengths = lengths + nlit;
  if (!build_decode_table(dist_lengths, hdist + 1, dist_results<F>(), tables.dist(), &complete)) return false;
  if (strict) {
    if (!litlen_complete) return false;
    if (!complete) {
      unsigned used = 0;
      for (unsigned s = 0; s <= hdist; s++) used += dist_lengths[s] != 0;
      if (used > 1) return false;
    }
  }
  // Pairs pay for their table only when they are common: the share of
  // primary entries that would hold a pair, from the literal code lengths
  // (a codeword of n bits takes 2^(11-n) entries).
  uint32_t covered[12] = {};  // entries taken by literals of at most L bits
  for (unsigned l = 1, acc = 0; l <= 11; l++) covered[l] = acc += lit_count[l] << (11 - l);
  uint64_t paired = 0;  // in 2^-22 of the table
  for (unsigned n = 1; n <= 10; n++) paired += uint64_t(lit_count[n] << (11 - n)) * covered[11 - n];
  tables.pairs_active = paired >= kPairsWorthIt;
  if (tables.pairs_active) build_literal_pairs(tables);
  return true;
}

// ---------------------------------------------------------------------------
// Symbol loops

namespace {

template <DeflateFormat F, bool LITERAL_HEAVY, bool PAIRS>
LoopStop symbol_loop(const InflateTables& tables, BitReader& reader, uint8_t* const out, size_t& position,
                     size_t output_limit) {
  using Traits = FormatTraits<F>;
  const TableEntry* const lt = tables.litlen_table();
  const TableEntry* const pt = tables.pair_table();  // first-level lookups
  const TableEntry* const dt = tables.dist_table();
  const uint8_t* in = reader.data + reader.pos;
  const uint8_t* const in_limit =
      reader.data + (reader.end > Traits::kInputMargin ? reader.end - Traits::kInputMargin : 0);
  uint8_t* op = out + position;
  uint8_t* const op_limit = out + output_limit;
  uint64_t bb = reader.bitbuf;
  uint32_t bc = reader.bitcount;
  LoopStop stop = LoopStop::NearEnd;
  TableEntry e;

#define QV_REFILL()                                 \
  do {                                              \
    bb |= load64(in) << (bc & 63);                  \
    in += 7 - ((bc >> 3) & 7);                      \
    bc |= 56;                                       \
  } while (0)
#define QV_NEAR_END() (QV_UNLIKELY(op >= op_limit) || QV_UNLIKELY(in >= in_limit))
  // Stores a literal or, with pairs, a pair of literals (two bytes are
  // stored either way), takes the next entry looked up before and, with
  // LOOK, looks both ways after it (a primary literal or pair takes at most
  // 11 bits, so four in a row leave at least 12 bits to peek from). The
  // fourth literal in a row does not look: a refill and the loop's top
  // follow, which look again.
#define QV_LITERAL(LOOK)                      \
  do {                                        \
    bb = after;                               \
    bc -= e;                                  \
    if constexpr (PAIRS) {                    \
      store16(op, uint16_t(e >> 16));         \
      op += 1 + ((e >> 8) & 1);               \
    } else {                                  \
      *op++ = uint8_t(e >> 16);               \
    }                                         \
    e = if_literal;                           \
    if constexpr (LOOK) QV_LOOK_BOTH_WAYS();  \
  } while (0)
  // The entries after e, looked up both ways before the branch on its kind
  // (see the top of this file); the empty asm keeps the compiler from
  // sinking the loads into the branches.
#define QV_LOOK_BOTH_WAYS()                         \
  do {                                              \
    after = bb >> (e & 63);                         \
    if_literal = pt[after & kLitlenMask];           \
    if_length = dt[after & kDistMask];              \
    __asm__("" : "+r"(if_literal), "+r"(if_length)); \
  } while (0)
  uint64_t after = 0;
  TableEntry if_literal = 0, if_length = 0;

  if (QV_NEAR_END()) goto done;
  QV_REFILL();
  e = pt[bb & kLitlenMask];
  for (;;) {
    QV_LOOK_BOTH_WAYS();
    if (e & kLiteral) {
      QV_LITERAL(true);
      if (e & kLiteral) {
        QV_LITERAL(true);
        if (e & kLiteral) {
          QV_LITERAL(true);
          if (e & kLiteral) {
            QV_LITERAL(false);
            if constexpr (!LITERAL_HEAVY) {
              QV_REFILL();
              if (QV_NEAR_END()) goto done;
              continue;
            }
          }
        }
      }
      if constexpr (LITERAL_HEAVY) {
        // Every literal run ends in a refill, so a length that follows has
        // the bits for its whole match.
        if (QV_NEAR_END()) goto done;
        QV_REFILL();
        continue;
      }
    }

    if (QV_UNLIKELY(e & (kSubtable | kEndOfBlock | kInvalid))) {
      if (e & kSubtable) {
        bb >>= (e & 63);
        bc -= e;
        e = lt[(e >> 16) + (bb & ((1u << ((e >> 8) & 15)) - 1))];
        QV_LOOK_BOTH_WAYS();  // a length's distance entry
        if (e & kLiteral) {
          bb >>= (e & 63);
          bc -= e;
          *op++ = uint8_t(e >> 16);
          QV_REFILL();
          e = pt[bb & kLitlenMask];
          if (QV_NEAR_END()) goto done;
          continue;
        }
      }
      if (e & kEndOfBlock) {
        bb >>= (e & 63);
        bc -= e;
        stop = LoopStop::EndOfBlock;
        goto done;
      }
      if (e & kInvalid) {
        stop = LoopStop::Failed;
        goto done;
      }
    }

    {
      // A length, then its distance.
      if constexpr (F == DeflateFormat::Deflate64) {
        if ((bc & 63) < (e & 63)) QV_REFILL();  // up to 31 bits
      }
      uint64_t saved = bb;
      bb >>= (e & 63);
      bc -= e;
      const size_t length = (e >> 16) + match_extra(saved, e);
      TableEntry d;
      if constexpr (F == DeflateFormat::Deflate) {
        // Peek the distance entry before refilling: since the last refill
        // at most three literals and a length took 53 bits, and all 64 bits
        // of the buffer hold stream bits right after a refill. The refill
        // itself runs without a branch (whether fewer than 28 bits remain is
        // hard to predict) and off the path of the table load.
        d = if_length;
        if constexpr (!LITERAL_HEAVY) QV_REFILL();
      } else {
        QV_REFILL();
        d = dt[bb & kDistMask];
      }
      if (QV_UNLIKELY(d & kSubtable)) {
        bb >>= (d & 63);
        bc -= d;
        d = dt[(d >> 16) + (bb & ((1u << ((d >> 8) & 15)) - 1))];
      }
      if (QV_UNLIKELY(d & kInvalid)) {
        stop = LoopStop::Failed;
        goto done;
      }
      saved = bb;
      bb >>= (d & 63);
      bc -= d;
      const size_t dist = (d >> 16) + match_extra(saved, d);
      // Peek the next entry before the refill, so that its load does not
      // wait for it: at most 48 bits were taken since the last refill.
      e = pt[bb & kLitlenMask];
      QV_REFILL();
      if (QV_UNLIKELY(dist > size_t(op - out))) {
        stop = LoopStop::Failed;
        goto done;
      }
      copy_match(op, dist, length);
      op += length;
      if (QV_NEAR_END()) goto done;
    }
  }

#undef QV_LITERAL
#undef QV_LOOK_BOTH_WAYS
#undef QV_NEAR_END
#undef QV_REFILL

done:
  reader.pos = size_t(in - reader.data);
  reader.bitbuf = bb;
  reader.bitcount = bc & 63;
  position = size_t(op - out);
  return stop;
}

}  // namespace

template <DeflateFormat F>
LoopStop fast_symbol_loop(const InflateTables& tables, BitReader& reader, uint8_t* out, size_t& position,
                          size_t output_limit) {
  if (tables.pairs_active) {
    if (tables.literal_heavy) return symbol_loop<F, true, true>(tables, reader, out, position, output_limit);
    return symbol_loop<F, false, true>(tables, reader, out, position, output_limit);
  }
  if (tables.literal_heavy) return symbol_loop<F, true, false>(tables, reader, out, position, output_limit);
  return symbol_loop<F, false, false>(tables, reader, out, position, output_limit);
}

// The careful loop: one symbol per refill, every limit checked. Runs near the
// ends of the buffers and for small outputs.
template <DeflateFormat F>
bool careful_loop(const InflateTables& tables, BitReader& r, uint8_t* out, size_t& position, size_t size) {
  using Traits = FormatTraits<F>;
  const TableEntry* const lt = tables.litlen_table();
  const TableEntry* const dt = tables.dist_table();
  size_t pos = position;
  bool ok = false;
  for (;;) {
    refill(r);
    TableEntry e = read_entry(r, lt, kLitlenMask);
    if (e & kLiteral) {
      if (pos >= size) break;
      out[pos++] = uint8_t(e >> 16);
      consume(r, e & 63);
      continue;
    }
    if (e & kEndOfBlock) {
      consume(r, e & 63);
      ok = true;
      break;
    }
    if (e & kInvalid) break;
    uint64_t saved = r.bitbuf;
    consume(r, e & 63);
    const size_t length = (e >> 16) + match_extra(saved, e);
    if (r.bitcount < Traits::kMaxDistBits) refill(r);
    TableEntry d = read_entry(r, dt, kDistMask);
    if (d & kInvalid) break;
    saved = r.bitbuf;
    consume(r, d & 63);
    const size_t dist = (d >> 16) + match_extra(saved, d);
    if (dist > pos || length > size - pos) break;
    copy_match(out + pos, dist, length);
    pos += length;
  }
  position = pos;
  return ok;
}

#define QV_INSTANTIATE(F)                                                                                   \
  template bool load_dynamic_tables<F>(InflateTables&, BitReader&, bool);                                  \
  template LoopStop fast_symbol_loop<F>(const InflateTables&, BitReader&, uint8_t*, size_t&, size_t);       \
  template bool careful_loop<F>(const InflateTables&, BitReader&, uint8_t*, size_t&, size_t);
QV_INSTANTIATE(DeflateFormat::Deflate)
QV_INSTANTIATE(DeflateFormat::Deflate64)
#undef QV_INSTANTIATE

}  // namespace quelva::inflate_impl::QV_INFLATE_ISA

#undef QV_INLINE
#undef QV_LIKELY
#undef QV_UNLIKELY
