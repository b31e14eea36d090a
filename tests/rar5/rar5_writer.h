// A small RAR 5 writer for tests: compressed streams made of exactly the
// symbols a test names (literals, matches of any length and distance slot,
// the repeat symbols, filter records) under fixed complete Huffman codes,
// wrapped in a one-file archive. `unrar` then serves as the oracle for what
// those symbols mean, independently of `rar`'s choices when compressing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/checksum.h"

namespace quelva::test {

class BitWriter {
 public:
  void put(uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) put_bit((value >> i) & 1);
  }
  void put_bit(unsigned b) {
    if (used_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> used_);
    used_ = (used_ + 1) & 7;
  }
  uint64_t bit_count() const { return bytes_.size() * 8 - (used_ ? 8 - used_ : 0); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  unsigned used_ = 0;
};

// A canonical code from lengths: codes of one length are consecutive and
// shorter codes come first.
struct Code {
  std::vector<uint8_t> len;
  std::vector<uint32_t> code;
  explicit Code(std::vector<uint8_t> lengths) : len(std::move(lengths)), code(len.size()) {
    unsigned count[16] = {};
    for (auto l : len) count[l]++;
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t c = 0;
    for (unsigned k = 1; k < 16; ++k) {
      c = (c + count[k - 1]) << 1;
      next[k] = c;
    }
    for (size_t s = 0; s < len.size(); ++s)
      if (len[s]) code[s] = next[len[s]]++;
  }
  void put(BitWriter& w, unsigned symbol) const { w.put(code[symbol], len[symbol]); }
};

// Complete codes: a lengths of `shorter` bits for the first symbols and
// `shorter` + 1 for the rest, with 2a + b = 2^(shorter + 1).
inline std::vector<uint8_t> two_length_code(unsigned symbols, unsigned shorter) {
  const unsigned a = (1u << (shorter + 1)) - symbols;
  std::vector<uint8_t> l(symbols, uint8_t(shorter + 1));
  for (unsigned i = 0; i < a; ++i) l[i] = uint8_t(shorter);
  return l;
}

struct Rar5Symbols {
  explicit Rar5Symbols(bool v1 = false)
      : dist_symbols(v1 ? 80 : 64), main(two_length_code(306, 8)), dist(two_length_code(dist_symbols, 6)),
        low(std::vector<uint8_t>(16, 4)), rep(two_length_code(44, 5)), cl(two_length_code(20, 4)) {}

  unsigned dist_symbols;
  Code main, dist, low, rep, cl;
  BitWriter w;

  void tables() {
    for (unsigned s = 0; s < 20; ++s) w.put(cl.len[s], 4);
    for (auto l : main.len) cl.put(w, l);
    for (auto l : dist.len) cl.put(w, l);
    for (auto l : low.len) cl.put(w, l);
    for (auto l : rep.len) cl.put(w, l);
  }
  void literal(uint8_t b) { main.put(w, b); }
  void literals(const std::string& s) {
    for (char c : s) literal(static_cast<uint8_t>(c));
  }
  // The length slot of `len` on the given code (main: offset 262).
  void length(const Code& code, unsigned offset, uint64_t len) {
    for (unsigned s = 0; s < 44; ++s) {
      const unsigned b = s < 8 ? 0 : s / 4 - 1;
      const uint64_t base = s < 8 ? s + 2 : 2 + (uint64_t(4 + (s & 3)) << b);
      if (len >= base && len - base < (uint64_t(1) << b)) {
        code.put(w, offset + s);
        w.put(len - base, b);
        return;
      }
    }
    ADD_FAILURE() << "no length slot for " << len;
  }
  // A new match: `len` is the copied length, adjusted for long distances.
  void match(uint64_t len, uint64_t dist_value) {
    len -= (dist_value > 0x100) + (dist_value > 0x2000) + (dist_value > 0x40000);
    length(main, 262, len);
    for (unsigned d = 0; d < dist_symbols; ++d) {
      const unsigned b = d < 4 ? 0 : d / 2 - 1;
      const uint64_t base = d < 4 ? d + 1 : (uint64_t(2 + (d & 1)) << b) + 1;
      if (dist_value >= base && dist_value - base < (uint64_t(1) << b)) {
        dist.put(w, d);
        const uint64_t extra = dist_value - base;
        if (b < 4) {
          w.put(extra, b);
        } else {
          w.put(extra >> 4, b - 4);
          low.put(w, extra & 15);
        }
        return;
      }
    }
    ADD_FAILURE() << "no distance slot for " << dist_value;
  }
  void repeat(unsigned k, uint64_t len) {
    main.put(w, 258 + k);
    length(rep, 0, len);
  }
  void repeat_last() { main.put(w, 257); }
  void filter(uint64_t offset, uint64_t len, unsigned type, unsigned channels = 1) {
    main.put(w, 256);
    for (uint64_t v : {offset, len}) {
      unsigned n = 0;
      while (n < 3 && (v >> (8 * (n + 1)))) ++n;
      w.put(n, 2);
      for (unsigned i = 0; i <= n; ++i) w.put((v >> (8 * i)) & 0xFF, 8);
    }
    w.put(type, 3);
    if (type == 0) w.put(channels - 1, 5);
  }
};

// One block holding the writer's bits (tables included), as the packed data.
inline std::vector<uint8_t> rar5_block(const BitWriter& bits, bool has_tables, bool last = true) {
  const std::vector<uint8_t>& data = bits.bytes();
  const unsigned used = static_cast<unsigned>(bits.bit_count() % 8 == 0 ? 8 : bits.bit_count() % 8);
  const uint64_t size = data.size();
  unsigned nbytes = size < 0x100 ? 1 : size < 0x10000 ? 2 : 3;
  uint8_t flags = uint8_t((used - 1) | ((nbytes - 1) << 3) | (last ? 0x40 : 0) | (has_tables ? 0x80 : 0));
  std::vector<uint8_t> out = {flags, 0};
  uint8_t check = 0x5A ^ flags;
  for (unsigned i = 0; i < nbytes; ++i) {
    out.push_back(uint8_t(size >> (8 * i)));
    check ^= out.back();
  }
  out[1] = check;
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline void put_vint(std::vector<uint8_t>& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(b | (v ? 0x80 : 0));
  } while (v);
}

// A header block: CRC32, size vint, then `body` (type onwards).
inline std::vector<uint8_t> rar5_header_block(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> sized;
  put_vint(sized, body.size());
  sized.insert(sized.end(), body.begin(), body.end());
  const uint32_t crc = crc32_update(0, sized.data(), sized.size());
  std::vector<uint8_t> out = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  out.insert(out.end(), sized.begin(), sized.end());
  return out;
}

// A one-file RAR 5 archive holding `packed` as the data of `name`, with
// the given unpacked size and CRC32; method 3, 4 MiB dictionary.
inline std::vector<uint8_t> rar5_archive(const std::string& name, const std::vector<uint8_t>& packed,
                                         uint64_t unpacked, uint32_t crc, bool v1 = false, unsigned method = 3) {
  std::vector<uint8_t> out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  std::vector<uint8_t> main = {1, 0, 0};  // type, flags, archive flags
  auto m = rar5_header_block(main);
  out.insert(out.end(), m.begin(), m.end());

  std::vector<uint8_t> file;
  put_vint(file, 2);     // type
  put_vint(file, 0x02);  // data area present
  put_vint(file, packed.size());
  put_vint(file, 0x04);  // CRC32 present
  put_vint(file, unpacked);
  put_vint(file, 0x20);  // attributes
  for (int i = 0; i < 4; ++i) file.push_back(uint8_t(crc >> (8 * i)));
  put_vint(file, (v1 ? 1 : 0) | (method << 7) | (5u << 10));
  put_vint(file, 0);  // Windows
  put_vint(file, name.size());
  file.insert(file.end(), name.begin(), name.end());
  auto f = rar5_header_block(file);
  out.insert(out.end(), f.begin(), f.end());
  out.insert(out.end(), packed.begin(), packed.end());

  auto e = rar5_header_block({5, 0, 0});
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

}  // namespace quelva::test
