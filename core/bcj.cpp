/*
 * Turns absolute branch targets back into relative ones, undoes delta coding and merges the four
 * BCJ2 streams. The kernels work in place and return how many leading bytes are final; bcj_convert
 * picks one and advances the stream position by that count, on which the address arithmetic of the
 * branch kernels depends. BcjFilterReader keeps the undecided tail in front of the next piece it
 * reads, so an instruction cut by a piece boundary is seen whole. Bcj2Reader keeps its own state
 * and decodes straight into the caller's buffer. Addresses are 32-bit and wrap.
 */
#include "core/bcj.h"

#include <algorithm>
#include <cstring>

namespace quelva {

namespace {

// Assembled byte by byte, so neither alignment nor the byte order of the host matters.
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// x86 CALL (E8) and JMP (E9) with a 32-bit displacement. A displacement
// whose top byte is 00 or FF (a near target) was converted, unless the
// bytes just before the opcode look like another candidate's displacement:
// `mask` remembers which of the last positions held E8/E9 and whether
// their fifth byte was 00/FF, and only some patterns allow a conversion.
size_t convert_x86(BcjState& s, uint8_t* buf, size_t n) {
  if (n < 5) return 0;
  // Indexed by the candidates one, two and three bytes back (bits 0, 1 and 2). The true entries
  // are those with at most one of them set, and kBitNumber then tells which displacement byte
  // overlaps that candidate's fifth byte.
  static constexpr bool kAllowed[8] = {true, true, true, false, true, false, false, false};
  static constexpr uint32_t kBitNumber[8] = {0, 1, 2, 2, 3, 3, 3, 3};
  auto near = [](uint32_t b) { return b == 0x00 || b == 0xFF; };
  const uint32_t pos = s.position;
  uint32_t mask = s.x86_mask;
  uint32_t prev = s.x86_prev;
  // Keeps the distance from wrapping into a small number when the last candidate lies far back. A
  // distance of 5 is enough, since the shifts below have pushed out every mask bit by then.
  if (pos - prev > 5) prev = pos - 5;
  size_t i = 0;
  const size_t last = n - 5;
  while (i <= last) {
    // Find the next E8/E9 eight bytes at a time: (b & 0xFE) == 0xE8.
    while (i + 8 <= last + 1) {
      // A byte of `x` is zero exactly where the input byte is E8 or E9, and `zero` is nonzero if
      // there is such a byte. The loop bound keeps all eight bytes at positions where a full
      // five-byte instruction still fits.
      uint64_t w;
      std::memcpy(&w, buf + i, 8);
      uint64_t x = (w & 0xFEFEFEFEFEFEFEFEull) ^ 0xE8E8E8E8E8E8E8E8ull;
      uint64_t zero = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
      if (zero) break;
      i += 8;
    }
    if (i > last) break;
    if ((buf[i] & 0xFE) != 0xE8) {
      ++i;
      continue;
    }
    const uint32_t at = pos + uint32_t(i);
    const uint32_t off = at - prev;
    prev = at;
    if (off > 5) {
      mask = 0;
    } else {
      // Ages the remembered candidates by one byte per step. Masking with 0x77 drops those already
      // three back and stops the low half from running into the high half.
      for (uint32_t k = 0; k < off; ++k) mask = (mask & 0x77) << 1;
    }
    const uint8_t b = buf[i + 4];
    // The last test needs bits 5 to 7 clear: no candidate up to three bytes back may have had 00
    // or FF as its fifth byte.
    if (near(b) && kAllowed[(mask >> 1) & 7] && (mask >> 1) < 0x10) {
      uint32_t src = le32(buf + i + 1);
      uint32_t dest;
      for (;;) {
        // The displacement counts from the end of the five-byte instruction. At 0x1000 a stored
        // 0x1105 gives 0x1105 - 0x1005 = 0x100.
        dest = src - (at + 5);
        if (mask == 0) break;
        const uint32_t j = kBitNumber[(mask >> 1) & 7];
        // If the result byte shared with the earlier candidate is 00 or FF, the bits from that
        // byte's lower neighbours up through it are inverted and the subtraction runs again. With
        // a candidate one byte back, j is 1: bits 16 to 23 are tested and the low 24 bits
        // inverted.
        if (!near((dest >> (24 - 8 * j)) & 0xFF)) break;
        src = dest ^ ((1u << (32 - 8 * j)) - 1);
      }
      buf[i + 1] = uint8_t(dest);
      buf[i + 2] = uint8_t(dest >> 8);
      buf[i + 3] = uint8_t(dest >> 16);
      // Bit 24 is copied through the whole top byte, so the displacement stays a near one.
      buf[i + 4] = (dest >> 24) & 1 ? 0xFF : 0x00;
      i += 5;
      mask = 0;
    } else {
      ++i;
      mask |= 1;
      if (near(b)) mask |= 0x10;
    }
  }
  s.x86_mask = mask;
  s.x86_prev = prev;
  return i;
}

size_t convert_arm(uint32_t pos, uint8_t* buf, size_t n) {
  n &= ~size_t{3};
  for (size_t i = 0; i < n; i += 4) {
    if (buf[i + 3] != 0xEB) continue;
    uint32_t v = uint32_t(buf[i]) | uint32_t(buf[i + 1]) << 8 | uint32_t(buf[i + 2]) << 16;
    // The field counts words, and ARM's program counter reads 8 bytes ahead. At 0x100 a field of
    // 0x50 gives (0x140 - 0x108) >> 2 = 0x0E.
    v = ((v << 2) - (pos + uint32_t(i) + 8)) >> 2;
    buf[i] = uint8_t(v);
    buf[i + 1] = uint8_t(v >> 8);
    buf[i + 2] = uint8_t(v >> 16);
  }
  return n;
}

size_t convert_arm_thumb(uint32_t pos, uint8_t* buf, size_t n) {
  // Without this, n - 4 would wrap and the loop would run past the buffer.
  if (n < 4) return 0;
  size_t i = 0;
  while (i <= n - 4) {
    if ((buf[i + 1] & 0xF8) == 0xF0 && (buf[i + 3] & 0xF8) == 0xF8) {
      uint32_t v = (uint32_t(buf[i + 1] & 7) << 19 | uint32_t(buf[i]) << 11 | uint32_t(buf[i + 3] & 7) << 8 |
                    uint32_t(buf[i + 2]))
                   << 1;
      // The target counts halfwords from 4 bytes past the pair. The pair may start at any even
      // offset, hence the step of 2 when nothing matches.
      uint32_t d = (v - (pos + uint32_t(i) + 4)) >> 1;
      buf[i + 1] = uint8_t(0xF0 | ((d >> 19) & 7));
      buf[i] = uint8_t(d >> 11);
      buf[i + 3] = uint8_t(0xF8 | ((d >> 8) & 7));
      buf[i + 2] = uint8_t(d);
      i += 4;
    } else {
      i += 2;
    }
  }
  return i;
}

size_t convert_arm64(uint32_t pos, uint8_t* buf, size_t n) {
  n &= ~size_t{3};
  for (size_t i = 0; i < n; i += 4) {
    uint32_t w = le32(buf + i);
    const uint32_t p = pos + uint32_t(i);
    if ((w >> 26) == 0x25) {
      // BL counts words, so the position is divided by 4 before the subtraction; the mask lets the
      // 26-bit field wrap without touching the opcode.
      w = 0x94000000u | ((w - (p >> 2)) & 0x03FFFFFFu);
      put_le32(buf + i, w);
    } else if ((w & 0x9F000000u) == 0x90000000u) {
      // ADRP's 21-bit page number is split: its low two bits sit at bits 29 and 30, the rest from
      // bit 5 up.
      uint32_t s = ((w >> 29) & 3) | ((w >> 3) & 0x001FFFFCu);
      // Passes only page numbers within a signed 18-bit range, about 512 MiB either way; others
      // stay as they are.
      if ((s + 0x00020000u) & 0x001C0000u) continue;
      uint32_t d = s - (p >> 12);
      // Bits 21 to 23 are filled with copies of bit 17 of `d`, its sign. At 0x5000 a stored page 7
      // becomes 7 - 5 = 2.
      w = (w & 0x9000001Fu) | ((d & 3) << 29) | ((d & 0x0003FFFCu) << 3) | ((0u - (d & 0x00020000u)) & 0x00E00000u);
      put_le32(buf + i, w);
    }
  }
  return n;
}

size_t convert_powerpc(uint32_t pos, uint8_t* buf, size_t n) {
  n &= ~size_t{3};
  for (size_t i = 0; i < n; i += 4) {
    // Only the relative form that sets the link register passes: primary opcode 18 with low bits
    // 01.
    if ((buf[i] >> 2) != 0x12 || (buf[i + 3] & 3) != 1) continue;
    uint32_t s = be32(buf + i) & 0x03FFFFFCu;
    uint32_t d = s - (pos + uint32_t(i));
    buf[i] = uint8_t(0x48 | ((d >> 24) & 3));
    buf[i + 1] = uint8_t(d >> 16);
    buf[i + 2] = uint8_t(d >> 8);
    buf[i + 3] = uint8_t((d & 0xFF) | 1);
  }
  return n;
}

size_t convert_sparc(uint32_t pos, uint8_t* buf, size_t n) {
  n &= ~size_t{3};
  for (size_t i = 0; i < n; i += 4) {
    // The two patterns are CALLs whose upper displacement bits are all equal, so the value fits in
    // 23 signed bits.
    if (!((buf[i] == 0x40 && (buf[i + 1] & 0xC0) == 0x00) || (buf[i] == 0x7F && (buf[i + 1] & 0xC0) == 0xC0)))
      continue;
    uint32_t s = be32(buf + i) << 2;
    uint32_t d = (s - (pos + uint32_t(i))) >> 2;
    // Bit 22 is the sign and is copied up to bit 29; the top two bits are the CALL opcode again.
    d = (((0u - ((d >> 22) & 1)) << 22) & 0x3FFFFFFFu) | (d & 0x3FFFFFu) | 0x40000000u;
    put_be32(buf + i, d);
  }
  return n;
}

size_t convert_ia64(uint32_t pos, uint8_t* buf, size_t n) {
  // Slots (bit 0: slot 0 ...) that may hold a branch, by bundle template.
  static constexpr uint8_t kSlots[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  n &= ~size_t{15};
  for (size_t i = 0; i < n; i += 16) {
    const uint32_t slots = kSlots[buf[i] & 0x1F];
    const uint32_t p = pos + uint32_t(i);
    for (uint32_t k = 0; k < 3; ++k) {
      if (!((slots >> k) & 1)) continue;
      // A bundle is a 5-bit template and three 41-bit slots. Slot 2 starts at bit 87, which is
      // byte 10 with shift 7, and 7 + 41 = 48 bits is why six bytes are enough for any slot.
      const uint32_t bit = 5 + 41 * k;
      const size_t at = i + bit / 8;
      const uint32_t shift = bit % 8;
      uint64_t raw = 0;
      for (int b = 0; b < 6; ++b) raw |= uint64_t(buf[at + b]) << (8 * b);
      uint64_t x = raw >> shift;
      if (((x >> 37) & 0xF) != 5 || ((x >> 9) & 7) != 0) continue;
      uint32_t s = uint32_t((x >> 13) & 0xFFFFF) | uint32_t((x >> 36) & 1) << 20;
      // Targets count 16-byte bundles, so the subtraction is done in bytes and scaled back.
      uint32_t d = ((s << 4) - p) >> 4;
      x &= ~((uint64_t{0xFFFFF} << 13) | (uint64_t{1} << 36));
      x |= uint64_t(d & 0xFFFFF) << 13;
      x |= uint64_t((d >> 20) & 1) << 36;
      // The bits below the slot belong to its neighbour and are put back unchanged.
      raw = (x << shift) | (raw & ((uint64_t{1} << shift) - 1));
      for (int b = 0; b < 6; ++b) buf[at + b] = uint8_t(raw >> (8 * b));
    }
  }
  return n;
}

size_t convert_riscv(uint32_t pos, uint8_t* buf, size_t n) {
  // An AUIPC pair takes eight bytes, so the last seven at most are left for the next call.
  if (n < 8) return 0;
  size_t i = 0;
  while (i <= n - 8) {
    const uint32_t p = pos + uint32_t(i);
    const uint8_t b0 = buf[i];
    if (b0 == 0xEF) {  // JAL
      // Only JALs that link to x1 or x5 pass.
      if (buf[i + 1] & 0x0D) {
        i += 2;
        continue;
      }
      // The address is stored with its high bits first; the three lines below scatter the
      // difference into JAL's own immediate layout.
      uint32_t a = ((uint32_t(buf[i + 1] & 0xF0) << 13) | (uint32_t(buf[i + 2]) << 9) | (uint32_t(buf[i + 3]) << 1)) - p;
      buf[i + 1] = uint8_t((buf[i + 1] & 0x0F) | ((a >> 8) & 0xF0));
      buf[i + 2] = uint8_t(((a >> 16) & 0x0F) | ((a >> 7) & 0x10) | ((a << 4) & 0xE0));
      buf[i + 3] = uint8_t(((a >> 4) & 0x7F) | ((a >> 13) & 0x80));
      i += 4;
    } else if ((b0 & 0x7F) == 0x17) {  // AUIPC
      uint32_t u = le32(buf + i);
      if (u & 0xE80) {
        uint32_t v = le32(buf + i + 4);
        // Requires that the second word is a 32-bit instruction whose base register is the one
        // AUIPC wrote. Such a pair is turned back into an AUIPC with x2 and the word that followed
        // it.
        if (((u << 8) ^ (v - 3)) & 0xF8003) {
          i += 6;
          continue;
        }
        put_le32(buf + i, (v << 12) | 0x117);
        put_le32(buf + i + 4, (u & 0xFFFFF000u) | (v >> 20));
        i += 8;
      } else {
        uint32_t r = u >> 27;
        // One comparison makes two tests: the low 14 bits of `u` must be 0x3117, or the shifted
        // difference is huge, and the register in `r` must be neither 0 nor 2.
        if (uint32_t((u - 0x3117) << 18) >= (r & 0x1D)) {
          i += 4;
          continue;
        }
        uint32_t a = be32(buf + i + 4) - p;
        put_le32(buf + i + 4, (a << 20) | (u >> 12));
        // The low 12 bits are sign-extended by the second instruction, so the upper part is
        // rounded. For 0x1800 the low part is -0x800 and the upper part becomes 0x2000.
        put_le32(buf + i, 0x17 | (r << 7) | ((a + 0x800) & 0xFFFFF000u));
        i += 8;
      }
    } else {
      i += 2;
    }
  }
  return i;
}

// Each byte adds the output byte `distance` places before it. The first
// `distance` bytes of a call reach back into the history of earlier calls;
// the rest reach into this buffer's own output, 16 bytes at a time when the
// distance allows. The history then takes the last 256 output bytes.
size_t convert_delta(BcjState& s, uint8_t* buf, size_t n) {
  const uint32_t dist = s.delta_distance;
  const uint8_t idx0 = s.delta_index;
  const size_t head = std::min<size_t>(n, dist);
  // The history is a ring filled downwards. From index 0, three bytes go to slots 0, 255 and 254
  // and the index becomes 253; distance 1 then reads slot 254, the newest byte.
  for (size_t i = 0; i < head; ++i) buf[i] = uint8_t(buf[i] + s.delta_history[uint8_t(dist + idx0 - i)]);
  size_t i = head;
  if (dist >= 16) {
    for (; i + 16 <= n; i += 16) {
      // With a distance of at least 16 the source block is already finished output; a shorter one
      // would read bytes not yet converted.
      uint8_t a[16], b[16];
      std::memcpy(a, buf + i, 16);
      std::memcpy(b, buf + i - dist, 16);
      for (int k = 0; k < 16; ++k) a[k] = uint8_t(a[k] + b[k]);
      std::memcpy(buf + i, a, 16);
    }
  }
  for (; i < n; ++i) buf[i] = uint8_t(buf[i] + buf[i - dist]);
  for (size_t j = n > 256 ? n - 256 : 0; j < n; ++j) s.delta_history[uint8_t(idx0 - j)] = buf[j];
  s.delta_index = uint8_t(idx0 - n);
  return n;
}

}  // namespace

size_t bcj_convert(BcjState& s, uint8_t* buf, size_t n) {
  size_t done = 0;
  switch (s.kind) {
    case BcjKind::X86: done = convert_x86(s, buf, n); break;
    case BcjKind::Arm: done = n < 4 ? 0 : convert_arm(s.position, buf, n); break;
    case BcjKind::ArmThumb: done = convert_arm_thumb(s.position, buf, n); break;
    case BcjKind::Arm64: done = n < 4 ? 0 : convert_arm64(s.position, buf, n); break;
    case BcjKind::PowerPc: done = n < 4 ? 0 : convert_powerpc(s.position, buf, n); break;
    case BcjKind::Sparc: done = n < 4 ? 0 : convert_sparc(s.position, buf, n); break;
    case BcjKind::Ia64: done = n < 16 ? 0 : convert_ia64(s.position, buf, n); break;
    case BcjKind::RiscV: done = convert_riscv(s.position, buf, n); break;
    case BcjKind::Delta: done = convert_delta(s, buf, n); break;
  }
  s.position += uint32_t(done);
  return done;
}

// ---------------------------------------------------------------- reader

IoResult<size_t> BcjFilterReader::read(uint8_t* buf, size_t n) {
  constexpr size_t kPiece = 64 * 1024;
  if (n == 0) return size_t(0);
  // Loops because a kernel may finish nothing from a short read; returning 0 then would look like
  // the end of the stream.
  while (ready_pos_ == ready_end_) {
    if (ended_) return size_t(0);
    // Keep the unconverted tail at the front, read behind it.
    const size_t tail = work_.size() - ready_end_;
    if (tail) std::memmove(work_.data(), work_.data() + ready_end_, tail);
    work_.resize(tail + kPiece);
    auto got = inner_->read(work_.data() + tail, kPiece);
    if (!got.ok()) {
      // Drops the unused room but keeps the tail, so a later read can go on from it.
      work_.resize(tail);
      ready_pos_ = ready_end_ = 0;
      return std::move(got).error();
    }
    work_.resize(tail + *got);
    ready_pos_ = 0;
    if (*got == 0) {
      ended_ = true;
      ready_end_ = tail;  // the last, incomplete instruction stays as it is
    } else {
      ready_end_ = bcj_convert(state_, work_.data(), work_.size());
    }
  }
  size_t m = std::min(n, ready_end_ - ready_pos_);
  std::memcpy(buf, work_.data() + ready_pos_, m);
  ready_pos_ += m;
  return m;
}

// ---------------------------------------------------------------- BCJ2

IoResult<void> Bcj2Reader::Input::take(uint8_t* out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (pos == len) {
      QV_TRY_ASSIGN(size_t got, reader->read(buf.data(), buf.size()));
      if (got == 0) return IoError::unexpected_eof();
      pos = 0;
      len = got;
    }
    out[k] = buf[pos++];
  }
  return {};
}

Bcj2Reader::Bcj2Reader(std::unique_ptr<ByteReader> main, std::unique_ptr<ByteReader> call,
                       std::unique_ptr<ByteReader> jump, std::unique_ptr<ByteReader> selector) {
  main_.reader = std::move(main);
  main_.buf.resize(64 * 1024);
  call_.reader = std::move(call);
  call_.buf.resize(8 * 1024);
  jump_.reader = std::move(jump);
  jump_.buf.resize(8 * 1024);
  selector_.reader = std::move(selector);
  selector_.buf.resize(8 * 1024);
  // Half of the 2048 scale: both outcomes start equally likely.
  probs_.fill(1024);
}

IoResult<uint32_t> Bcj2Reader::take_be32(Input& in) {
  uint8_t b[4];
  QV_TRY(in.take(b, 4));
  return be32(b);
}

IoResult<size_t> Bcj2Reader::read(uint8_t* out, size_t n) {
  if (!started_) {
    // `code_` holds 32 bits, so the first of the five bytes is shifted out again.
    for (int k = 0; k < 5; ++k) {
      uint8_t b;
      QV_TRY(selector_.take(&b, 1));
      code_ = (code_ << 8) | b;
    }
    started_ = true;
  }
  size_t produced = 0;
  while (produced < n) {
    // A displacement goes out low byte first and may be spread over several calls. It comes before
    // the main stream is read, so none is lost when that stream ends.
    if (pending_done_ < 4) {
      out[produced++] = uint8_t(pending_ >> (8 * pending_done_++));
      ++out_pos_;
      continue;
    }
    if (main_.pos == main_.len) {
      QV_TRY_ASSIGN(size_t got, main_.reader->read(main_.buf.data(), main_.buf.size()));
      if (got == 0) return produced;
      main_.pos = 0;
      main_.len = got;
    }
    // Plain bytes up to and including the next candidate opcode.
    bool opcode = false;
    uint8_t b = 0;
    while (produced < n && main_.pos < main_.len) {
      b = main_.buf[main_.pos++];
      out[produced++] = b;
      ++out_pos_;
      // The last case is the second byte of a two-byte conditional jump, 0F 80 to 0F 8F. `prev_`
      // isn't updated on a match, because it still selects the probability below.
      if (b == 0xE8 || b == 0xE9 || (prev_ == 0x0F && (b & 0xF0) == 0x80)) {
        opcode = true;
        break;
      }
      prev_ = b;
    }
    if (!opcode) continue;
    uint16_t& p = probs_[b == 0xE8 ? prev_ : b == 0xE9 ? 256 : 257];
    // The range is split in proportion to `p`. At the start this is 0x1FFFFF * 1024 = 0x7FFFFC00.
    // A code below the bound means the target stayed in the main stream, and `p` rises from 1024
    // to 1056; otherwise it falls to 992.
    const uint32_t bound = (range_ >> 11) * p;
    if (code_ < bound) {
      range_ = bound;
      p = uint16_t(p + ((2048 - p) >> 5));
      prev_ = b;
    } else {
      range_ -= bound;
      code_ -= bound;
      p = uint16_t(p - (p >> 5));
      QV_TRY_ASSIGN(uint32_t target, take_be32(b == 0xE8 ? call_ : jump_));
      // `out_pos_` already counts the opcode, so adding 4 gives the end of the instruction.
      pending_ = target - (out_pos_ + 4);
      pending_done_ = 0;
      // These four bytes bypass the loop that sets `prev_`, so the last of them is recorded here.
      prev_ = uint8_t(pending_ >> 24);
    }
    // One byte is enough: `p` stays between 31 and 2017, so either part of the range keeps at
    // least 2^16 and is back at 2^24 or more after the shift.
    if (range_ < (1u << 24)) {
      uint8_t s;
      QV_TRY(selector_.take(&s, 1));
      range_ <<= 8;
      code_ = (code_ << 8) | s;
    }
  }
  return produced;
}

}  // namespace quelva
