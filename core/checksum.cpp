// CRC-32: carry-less multiplication folding with a slice-by-8 fallback.
//
// Folding: a CRC is the remainder of the message polynomial modulo P. A
// 128-bit block X followed by D more bits contributes X · x^D, and modulo P
// that equals lo(X) · (x^(D+64) mod P) + hi(X) · (x^D mod P): two carry-less
// 64 × 33-bit products that again fit 128 bits. So 128 bytes are kept in
// eight 16-byte accumulators, each folded across 1024 bits onto the next 128
// bytes of data (with AVX-512 and VPCLMULQDQ: 256 bytes in four 64-byte
// accumulators, folded across 2048 bits); at the end the accumulators are
// folded into one, and the remainder of those 16 bytes plus the tail comes
// from the table loop. The constants are the reflected x^(e-32) mod P,
// shifted left by one to account for the bit order of the reflected product.
#include "core/checksum.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#include <immintrin.h>
#define QV_HAVE_X86 1
#endif

namespace quelva {
namespace {

struct Crc32Tables {
  uint32_t t[8][256];
};

constexpr uint32_t kPolynomial = 0xEDB88320;

constexpr Crc32ByteTable make_byte_table() {
  Crc32ByteTable table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (kPolynomial & (0u - (c & 1)));
    table.entry[i] = c;
  }
  return table;
}

constexpr Crc32Tables make_tables() {
  Crc32Tables tables{};
  const Crc32ByteTable first = make_byte_table();
  for (uint32_t i = 0; i < 256; i++) tables.t[0][i] = first.entry[i];
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t prev = tables.t[k - 1][i];
      tables.t[k][i] = (prev >> 8) ^ tables.t[0][prev & 0xff];
    }
  return tables;
}

constexpr Crc32Tables kTables = make_tables();

// The table loop over the raw register (no inversion).
uint32_t crc_raw_portable(uint32_t state, const uint8_t* p, size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= state;
    state = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
            t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) state = (state >> 8) ^ t[0][(state ^ *p++) & 0xff];
  return state;
}

#if QV_HAVE_X86

enum class CrcPath : uint8_t { Portable, Pclmul, Avx512 };

CrcPath detect_path() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return CrcPath::Portable;
  const unsigned max_leaf = a;
  __cpuid(1, a, b, c, d);
  if (!(c & (1u << 1)) || !(c & (1u << 19))) return CrcPath::Portable;  // PCLMULQDQ, SSE4.1
  const bool osxsave = c & (1u << 27);
#if !defined(QUELVA_NO_AVX512_SPILLS)
  // The build turns this off where the compiler cannot be trusted to keep
  // the stack aligned for 64-byte register spills (GCC for Windows, GCC
  // bug 54412).
  if (max_leaf >= 7 && osxsave) {
    __cpuid_count(7, 0, a, b, c, d);
    const bool avx512f = b & (1u << 16), vpclmul = c & (1u << 10);
    uint32_t xcr0_lo, xcr0_hi;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    // The system saves the SSE, AVX and all AVX-512 register state.
    if (avx512f && vpclmul && (xcr0_lo & 0xE6) == 0xE6) return CrcPath::Avx512;
  }
#else
  (void)max_leaf;
  (void)osxsave;
#endif
  return CrcPath::Pclmul;
}

CrcPath crc_path() {
  static const CrcPath path = detect_path();
  return path;
}

#define QV_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define QV_AVX512_TARGET __attribute__((target("pclmul,sse4.1,avx512f,vpclmulqdq")))

QV_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}
QV_CLMUL_TARGET inline __m128i load16(const uint8_t* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

// Folds the last accumulator over the remaining whole 16-byte blocks; the
// table loop takes the 16 accumulated bytes and the tail.
QV_CLMUL_TARGET uint32_t finish_fold(__m128i acc, const uint8_t* p, size_t n) {
  const __m128i k128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);  // x^96, x^160
  while (n >= 16) {
    acc = _mm_xor_si128(fold(acc, k128), load16(p));
    p += 16;
    n -= 16;
  }
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), acc);
  return crc_raw_portable(crc_raw_portable(0, last, 16), p, n);
}

// Eight 16-byte accumulators, 128 bytes per step. Needs at least 128 bytes.
QV_CLMUL_TARGET uint32_t crc_raw_pclmul(uint32_t state, const uint8_t* p, size_t n) {
  const __m128i k1024 = _mm_set_epi64x(0x14a7fe880, 0x1e88ef372);  // x^992, x^1056
  const __m128i k128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);   // x^96, x^160
  __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(int(state)));
  __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
  __m128i x4 = load16(p + 64), x5 = load16(p + 80), x6 = load16(p + 96), x7 = load16(p + 112);
  p += 128;
  n -= 128;
  while (n >= 128) {
    x0 = _mm_xor_si128(fold(x0, k1024), load16(p));
    x1 = _mm_xor_si128(fold(x1, k1024), load16(p + 16));
    x2 = _mm_xor_si128(fold(x2, k1024), load16(p + 32));
    x3 = _mm_xor_si128(fold(x3, k1024), load16(p + 48));
    x4 = _mm_xor_si128(fold(x4, k1024), load16(p + 64));
    x5 = _mm_xor_si128(fold(x5, k1024), load16(p + 80));
    x6 = _mm_xor_si128(fold(x6, k1024), load16(p + 96));
    x7 = _mm_xor_si128(fold(x7, k1024), load16(p + 112));
    p += 128;
    n -= 128;
  }
  __m128i acc = x0;
  acc = _mm_xor_si128(fold(acc, k128), x1);
  acc = _mm_xor_si128(fold(acc, k128), x2);
  acc = _mm_xor_si128(fold(acc, k128), x3);
  acc = _mm_xor_si128(fold(acc, k128), x4);
  acc = _mm_xor_si128(fold(acc, k128), x5);
  acc = _mm_xor_si128(fold(acc, k128), x6);
  acc = _mm_xor_si128(fold(acc, k128), x7);
  return finish_fold(acc, p, n);
}

QV_AVX512_TARGET inline __m512i load64b(const uint8_t* q) { return _mm512_loadu_si512(q); }
QV_AVX512_TARGET inline __m512i fold512(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11));
}

// Four 64-byte accumulators (each four 16-byte lanes), 256 bytes per step.
// Needs at least 256 bytes.
QV_AVX512_TARGET uint32_t crc_raw_avx512(uint32_t state, const uint8_t* p, size_t n) {
  const __m512i k2048 = _mm512_set_epi64(0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a, 0x1322d1430,
                                         0x11542778a, 0x1322d1430, 0x11542778a);  // x^2016, x^2080
  const __m512i k512 = _mm512_set_epi64(0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4, 0x1c6e41596,
                                        0x154442bd4, 0x1c6e41596, 0x154442bd4);  // x^480, x^544
  const __m128i k128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  __m512i x0 = _mm512_xor_si512(load64b(p), _mm512_castsi128_si512(_mm_cvtsi32_si128(int(state))));
  __m512i x1 = load64b(p + 64), x2 = load64b(p + 128), x3 = load64b(p + 192);
  p += 256;
  n -= 256;
  while (n >= 256) {
    x0 = _mm512_xor_si512(fold512(x0, k2048), load64b(p));
    x1 = _mm512_xor_si512(fold512(x1, k2048), load64b(p + 64));
    x2 = _mm512_xor_si512(fold512(x2, k2048), load64b(p + 128));
    x3 = _mm512_xor_si512(fold512(x3, k2048), load64b(p + 192));
    p += 256;
    n -= 256;
  }
  __m512i z = _mm512_xor_si512(fold512(x0, k512), x1);
  z = _mm512_xor_si512(fold512(z, k512), x2);
  z = _mm512_xor_si512(fold512(z, k512), x3);
  uint8_t lanes[64];
  _mm512_storeu_si512(lanes, z);
  __m128i acc = load16(lanes);
  acc = _mm_xor_si128(fold(acc, k128), load16(lanes + 16));
  acc = _mm_xor_si128(fold(acc, k128), load16(lanes + 32));
  acc = _mm_xor_si128(fold(acc, k128), load16(lanes + 48));
  return finish_fold(acc, p, n);
}

#endif

// --- CRC-32 of concatenations ---------------------------------------------------
//
// In the reflected representation, appending n bytes to a message multiplies
// its CRC register by x^(8n) modulo the polynomial; the powers x^(2^k) are
// tabled, so a combine costs one product per bit of n.

// a * b modulo the polynomial (bit 31 is x^0).
uint32_t multiply_mod_poly(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return p;
}

// x^(2^k) modulo the polynomial, for k = 0..31.
struct PowerTable {
  uint32_t v[32];
  PowerTable() {
    uint32_t p = 1u << 30;  // x^1
    for (auto& x : v) {
      x = p;
      p = multiply_mod_poly(p, p);
    }
  }
};

}  // namespace

const Crc32ByteTable kCrc32ByteTable = make_byte_table();

uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2) {
  static const PowerTable powers;
  uint32_t p = 1u << 31;  // x^0
  // x^(8 len2) = the product of x^(2^k) over the bits of len2, shifted by 3.
  for (unsigned k = 3; len2; len2 >>= 1, k++)
    if (len2 & 1) p = multiply_mod_poly(powers.v[k & 31], p);
  return multiply_mod_poly(p, crc1) ^ crc2;
}

uint32_t crc32_update_portable(uint32_t crc, const uint8_t* data, size_t size) {
  return ~crc_raw_portable(~crc, data, size);
}

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
#if QV_HAVE_X86
  if (size >= 256) {
    switch (crc_path()) {
      case CrcPath::Avx512:
        if (size >= 1024) return ~crc_raw_avx512(~crc, data, size);
        [[fallthrough]];
      case CrcPath::Pclmul:
        return ~crc_raw_pclmul(~crc, data, size);
      case CrcPath::Portable:
        break;
    }
  }
#endif
  return ~crc_raw_portable(~crc, data, size);
}

}  // namespace quelva
