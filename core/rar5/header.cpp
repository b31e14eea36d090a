/*
 * Decodes one RAR 5 header block into the offsets and sizes that a walker follows.
 * read_rar5_header checks the CRC32 of a plain block and passes the header bytes to
 * parse_rar5_header, which splits off the leading fields and leaves the type's own fields unread.
 * A failure yields nothing, not a partly filled header.
 */
#include "core/rar5/header.h"

#include "core/checksum.h"

namespace quelva {

std::optional<uint64_t> read_rar5_vint(const uint8_t* data, size_t end, size_t* pos) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (*pos >= end) return std::nullopt;
    uint8_t b = data[(*pos)++];
    // The bytes 0x96 0x01 give 0x16 + (1 << 7) = 150.
    uint64_t group = b & 0x7F;
    int shift = 7 * i;
    // The tenth byte may carry only the top bit of a 64-bit value.
    if (shift == 63 && group > 1) return std::nullopt;
    value |= group << shift;
    if ((b & 0x80) == 0) return value;
  }
  // Ten bytes were read and the last still had its top bit set.
  return std::nullopt;
}

std::optional<Rar5Header> parse_rar5_header(std::vector<uint8_t> bytes, uint64_t data_offset) {
  Rar5Header h;
  h.bytes = std::move(bytes);
  const uint8_t* b = h.bytes.data();
  const size_t n = h.bytes.size();
  size_t p = 0;
  auto type = read_rar5_vint(b, n, &p);
  if (!type) return std::nullopt;
  auto flags = read_rar5_vint(b, n, &p);
  if (!flags) return std::nullopt;
  h.type = *type;
  h.flags = *flags;
  uint64_t extra_size = 0;
  if (h.flags & kRar5HasExtra) {
    auto v = read_rar5_vint(b, n, &p);
    if (!v) return std::nullopt;
    extra_size = *v;
  }
  if (h.flags & kRar5HasData) {
    auto v = read_rar5_vint(b, n, &p);
    if (!v) return std::nullopt;
    h.data_size = *v;
  }
  h.body = p;
  if (extra_size > n) return std::nullopt;
  // extra_start can still lie before body when the extra size reaches into the leading fields;
  // parse_file_header refuses such a header.
  h.extra_start = n - static_cast<size_t>(extra_size);
  h.data_offset = data_offset;
  if (h.data_size > UINT64_MAX - data_offset) return std::nullopt;
  h.next_offset = data_offset + h.data_size;
  return h;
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
  // Compared as 64-bit values before the cast to size_t; pos is at most size here, so the
  // subtraction cannot wrap.
  if (*header_size > size - pos) return std::nullopt;
  const size_t header_start = pos;
  const size_t header_end = pos + static_cast<size_t>(*header_size);
  if (crc32_update(0, data + size_field, header_end - size_field) != stored_crc) return std::nullopt;
  // header_end > offset, so the next header always lies strictly further on.
  return parse_rar5_header(std::vector<uint8_t>(data + header_start, data + header_end), header_end);
}

}  // namespace quelva
