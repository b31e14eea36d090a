// The small helpers every decode loop shares: word loads and stores, the
// careful (clamped) refill, entry decoding and the match copy. Like
// inflate_impl.h this file is included once per processor build, with
// QV_INFLATE_ISA naming the build's namespace; everything here is local to
// the including file, so builds compiled with different flags never share
// code. The parallel inflate's symbol-mode loops include it the same way.

#ifndef QV_INFLATE_ISA
#error "define QV_INFLATE_ISA before including inflate_primitives.h"
#endif

#include <immintrin.h>

#include <cstring>

#include "core/deflate/inflate_isa.h"

#define QV_INLINE inline __attribute__((always_inline))
#define QV_LIKELY(x) __builtin_expect(!!(x), 1)
#define QV_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace quelva::inflate_impl::QV_INFLATE_ISA {
namespace {

using namespace entry_flag;

constexpr unsigned kLitlenMask = (1u << InflateTables::kLitlenBits) - 1;
constexpr unsigned kDistMask = (1u << InflateTables::kDistBits) - 1;
constexpr unsigned kCodeLengthMask = (1u << InflateTables::kCodeLengthBits) - 1;

// For a match distance d of 2 to 7: the smallest multiple of d that is at
// least 8, so that a pattern copied from that far back repeats exactly and an
// 8-byte block never reads bytes it is itself writing.
constexpr uint8_t kPatternPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};

QV_INLINE uint64_t load64(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
QV_INLINE void store64(uint8_t* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }
QV_INLINE void store16(uint8_t* p, uint16_t v) { __builtin_memcpy(p, &v, 2); }
QV_INLINE void copy16(uint8_t* dst, const uint8_t* src) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

// The low (e & 63) bits of v, for a table entry e. BZHI reads the low byte
// of its count, and bits 6 and 7 of an entry are zero.
QV_INLINE uint64_t entry_bits(uint64_t v, TableEntry e) {
#if defined(__BMI2__)
  return _bzhi_u64(v, e);
#else
  return v & ((uint64_t{1} << (e & 63)) - 1);
#endif
}

// The extra value of a length or distance entry e, given the bit buffer b
// from before e's bits were consumed: the bits after the codeword. Bits 12 and
// 13 of such an entry are zero, so (e >> 8) & 63 is its codeword length.
QV_INLINE uint32_t match_extra(uint64_t b, TableEntry e) { return uint32_t(entry_bits(b, e) >> ((e >> 8) & 63)); }
// The same for any entry (code-length entries carry kRepeatPrevious in bit 13).
QV_INLINE uint32_t entry_extra(uint64_t b, TableEntry e) { return uint32_t(entry_bits(b, e) >> ((e >> 8) & 15)); }

QV_INLINE TableEntry make_entry(uint32_t result, unsigned k) {
  return (result & kLiteral) ? result + k : result + k * 0x101;
}

// The clamped refill of the careful paths (see BitReader::refill).
QV_INLINE void refill(BitReader& r) {
  size_t p = r.pos < r.end ? r.pos : r.end;
  r.bitbuf |= load64(r.data + p) << r.bitcount;
  r.pos = p + ((63 - r.bitcount) >> 3);
  r.bitcount |= 56;
}
QV_INLINE void consume(BitReader& r, unsigned n) {
  r.bitbuf >>= n;
  r.bitcount -= n;
}
// Reads one symbol's entry, through a sub-table when needed; the sub-table
// pointer's bits are consumed, the symbol's are not.
QV_INLINE TableEntry read_entry(BitReader& r, const TableEntry* t, unsigned mask) {
  TableEntry e = t[r.bitbuf & mask];
  if (e & kSubtable) {
    consume(r, e & 63);
    e = t[(e >> 16) + (r.bitbuf & ((1u << ((e >> 8) & 15)) - 1))];
  }
  return e;
}

// Copies a match of `length` bytes from `dist` bytes back, front to back (a
// source byte written earlier in the same match is read back, as RFC 1951
// requires), in whole words that may run up to 45 bytes past the match's end.
QV_INLINE void copy_match(uint8_t* op, size_t dist, size_t length) {
  const uint8_t* src = op - dist;
  if (QV_LIKELY(dist >= 16)) {
    copy16(op, src);
    copy16(op + 16, src + 16);
    copy16(op + 32, src + 32);
    if (QV_UNLIKELY(length > 48)) {
      size_t i = 48;
      do {
        copy16(op + i, src + i);
        i += 16;
      } while (i < length);
    }
  } else if (dist >= 8) {
    store64(op, load64(src));
    store64(op + 8, load64(src + 8));
    store64(op + 16, load64(src + 16));
    if (QV_UNLIKELY(length > 24)) {
      size_t i = 24;
      do {
        store64(op + i, load64(src + i));
        i += 8;
      } while (i < length);
    }
  } else if (dist == 1) {
    uint64_t v = 0x0101010101010101ull * src[0];
    size_t i = 0;
    if (length > 24) {
      do {
        store64(op + i, v);
        store64(op + i + 8, v);
        store64(op + i + 16, v);
        store64(op + i + 24, v);
        i += 32;
      } while (i < length);
    } else {
      do {
        store64(op + i, v);
        i += 8;
      } while (i < length);
    }
  } else {
    size_t period = kPatternPeriod[dist];
    size_t first = period < length ? period : length;
    for (size_t i = 0; i < first; i++) op[i] = src[i];
    for (size_t i = period; i < length; i += 8) store64(op + i, load64(op + i - period));
  }
}

}  // namespace
}  // namespace quelva::inflate_impl::QV_INFLATE_ISA
