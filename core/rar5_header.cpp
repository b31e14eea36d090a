/*
 * Parses one header block in two stages: the size field is read from the archive bytes and the
 * checksum verified, then type, flags and optional sizes are parsed from a copy of the header
 * bytes. The variable-length reader serves both stages through a cursor it moves past each number.
 * A failed step gives an empty result; success gives the offset where a caller continues the walk.
 */
#include "core/rar5_header.h"

#include <array>

namespace quelva {

namespace {

// CRC-32 (the zlib polynomial), bytewise: headers are small and this keeps
// the header walk free of a compression library.
uint32_t crc32_of(const uint8_t* p, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

std::optional<uint64_t> read_rar5_vint(const uint8_t* data, size_t end, size_t* pos) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (*pos >= end) return std::nullopt;
    uint8_t b = data[(*pos)++];
    uint64_t group = b & 0x7F;
    int shift = 7 * i;
    // The tenth byte may carry only the top bit of a 64-bit value.
    if (shift == 63 && group > 1) return std::nullopt;
    // Bytes 0x96 0x01 give 22 | (1 << 7) = 150.
    value |= group << shift;
    if ((b & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::optional<Rar5Header> read_rar5_header(const uint8_t* data, size_t size, uint64_t offset) {
  if (offset > size || size - offset < 4) return std::nullopt;
  size_t pos = static_cast<size_t>(offset);
  uint32_t stored_crc = uint32_t(data[pos]) | uint32_t(data[pos + 1]) << 8 | uint32_t(data[pos + 2]) << 16 |
                        uint32_t(data[pos + 3]) << 24;
  pos += 4;
  const size_t size_field = pos;
  auto header_size = read_rar5_vint(data, size, &pos);
  if (!header_size) return std::nullopt;
  // Comparing with the bytes left, rather than adding to pos first, keeps a huge size from
  // wrapping the sum below.
  if (*header_size > size - pos) return std::nullopt;
  const size_t header_start = pos;
  const size_t header_end = pos + static_cast<size_t>(*header_size);
  if (crc32_of(data + size_field, header_end - size_field) != stored_crc) return std::nullopt;

  Rar5Header h;
  // Later fields are read against this copy's length, so a number cannot run on into the data
  // area.
  h.bytes.assign(data + header_start, data + header_end);
  const uint8_t* b = h.bytes.data();
  const size_t n = h.bytes.size();
  size_t p = 0;
  auto type = read_rar5_vint(b, n, &p);
  if (!type) return std::nullopt;
  auto flags = read_rar5_vint(b, n, &p);
  if (!flags) return std::nullopt;
  h.type = *type;
  h.flags = *flags;
  if (h.flags & 1) {
    auto v = read_rar5_vint(b, n, &p);
    if (!v) return std::nullopt;
    h.extra_size = *v;
  }
  if (h.flags & 2) {
    auto v = read_rar5_vint(b, n, &p);
    if (!v) return std::nullopt;
    h.data_size = *v;
  }
  h.fields_offset = p;
  // header_end > offset, so the next header always lies strictly further on.
  uint64_t next = static_cast<uint64_t>(header_end);
  // Only overflow is rejected here: a data area may reach past `size`, and a call with the
  // resulting offset then returns nothing.
  if (h.data_size > UINT64_MAX - next) return std::nullopt;
  h.next_offset = next + h.data_size;
  return h;
}

}  // namespace quelva
