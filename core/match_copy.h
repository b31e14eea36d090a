// The copy at the heart of every LZ77 decoder: `len` bytes from `dist` bytes
// back, where the source may overlap what is being written (a distance
// shorter than the length repeats the last `dist` bytes).
//
// Whole words are copied, never one byte at a time except to seed a short
// pattern:
//   dist >= 16   16 bytes per step: each load reads only bytes written
//                before it (the source stays at least 16 behind);
//   dist 8..15   8 bytes per step, for the same reason;
//   dist 1       one byte repeated: 16 copies of it per store, written
//                inline (a call to memset would make the decoder loops
//                around it keep their state in the few registers a call
//                preserves, and spill the rest);
//   dist 2..7    the pattern is first spread to a whole number of periods
//                of at least 8 bytes, then copied 8 at a time from that
//                far back, which is again a multiple of the period.
// Every route may write up to 15 bytes past the end: the caller's buffer
// must have that much slack, and the bytes there are overwritten later.
#pragma once

#include <cstdint>
#include <cstring>

namespace quelva {

// `dst - dist` must be inside the caller's buffer; dist >= 1.
inline void copy_match(uint8_t* dst, uint64_t dist, uint64_t len) {
  const uint8_t* src = dst - dist;
  uint8_t* const end = dst + len;
  if (dist >= 16) {
    do {
      std::memcpy(dst, src, 16);
      dst += 16;
      src += 16;
    } while (dst < end);
  } else if (dist >= 8) {
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else if (dist == 1) {
    const uint64_t v = *src * uint64_t{0x0101010101010101};
    do {
      std::memcpy(dst, &v, 8);
      std::memcpy(dst + 8, &v, 8);
      dst += 16;
    } while (dst < end);
  } else {
    const unsigned d = static_cast<unsigned>(dist);
    const unsigned period = d * ((8 + d - 1) / d);
    for (unsigned i = 0; i < period; ++i) dst[i] = src[i];
    dst += period;
    src = dst - period;
    while (dst < end) {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    }
  }
}

}  // namespace quelva
