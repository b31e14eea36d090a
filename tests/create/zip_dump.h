// A small, independent reader of the ZIP structures the creator writes, so
// tests can check header fields byte by byte (also where no external tool
// exists). It trusts nothing it reads: every access is bounds-checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelva::test {

// Reads ZIP headers out of a byte vector so that tests can compare raw fields. `inspect_zip`
// starts from the end record at the tail, switches to the Zip64 end record if a locator precedes
// it, then walks the central directory and stores one header per entry. `local` later goes from
// such an entry to its local header, using the offset already resolved there. Numbers are
// assembled by `le`, and a wrong signature or a read it finds past the end throws.
inline uint64_t le(const std::vector<uint8_t>& b, uint64_t at, int n) {
  if (at + n > b.size()) throw std::out_of_range("zip_dump: read past the end");
  uint64_t v = 0;
  // Starting at the highest byte makes the first byte the lowest: 50 4b 03 04 gives 0x04034b50.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

struct ExtraField {
  uint16_t id = 0;
  std::vector<uint8_t> data;
};

inline std::vector<ExtraField> parse_extra(const std::vector<uint8_t>& b, uint64_t at, uint64_t len) {
  std::vector<ExtraField> out;
  uint64_t p = at;
  // One to three bytes left over at the end cannot hold an id and a size, and are ignored without
  // an error.
  while (p + 4 <= at + len) {
    ExtraField f;
    f.id = static_cast<uint16_t>(le(b, p, 2));
    const auto size = le(b, p + 2, 2);
    // The stored size leaves out the field's own 4 bytes: with `len` 10, a size of 6 just fits and
    // 7 throws.
    if (p + 4 + size > at + len) throw std::out_of_range("zip_dump: extra field past its end");
    f.data.assign(b.begin() + p + 4, b.begin() + p + 4 + size);
    out.push_back(std::move(f));
    p += 4 + size;
  }
  return out;
}

// Gives the first match if an id occurs twice. The pointer leads into `fields`, so it lasts only
// as long as that vector is left unchanged.
inline const ExtraField* find_extra(const std::vector<ExtraField>& fields, uint16_t id) {
  for (const auto& f : fields)
    if (f.id == id) return &f;
  return nullptr;
}

struct HeaderView {
  uint16_t version_made = 0;  // central only
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t time = 0, date = 0;
  uint32_t crc = 0;
  // Kept as stored, so 0xffffffff stays visible here even when a Zip64 field supplies the real
  // size.
  uint32_t compressed32 = 0, uncompressed32 = 0;
  uint32_t attributes = 0;       // central only
  uint32_t local_offset32 = 0;   // central only
  std::string name;
  std::vector<ExtraField> extra;
  uint64_t data_offset = 0;  // local only: where the entry's data starts
};

// The vectors below run in parallel: index i is the same entry in each of them, in central
// directory order.
struct ArchiveView {
  std::vector<uint8_t> bytes;
  bool zip64_end = false;
  uint64_t entries = 0;
  uint64_t cd_offset = 0;
  uint64_t cd_size = 0;
  // The count from the plain end record, kept even when `entries` is replaced by the Zip64 count.
  uint16_t entries16 = 0;
  std::vector<HeaderView> central;
  // 64-bit values of each central entry after applying its Zip64 field.
  std::vector<uint64_t> compressed, uncompressed, local_offset;

  // Takes an index into the central directory and throws if it is out of range. The sizes it
  // returns are the raw 32-bit ones; no Zip64 field is applied here.
  HeaderView local(size_t i) const {
    HeaderView h;
    const uint64_t at = local_offset.at(i);
    if (le(bytes, at, 4) != 0x04034b50) throw std::runtime_error("zip_dump: no local header");
    h.version_needed = static_cast<uint16_t>(le(bytes, at + 4, 2));
    h.flags = static_cast<uint16_t>(le(bytes, at + 6, 2));
    h.method = static_cast<uint16_t>(le(bytes, at + 8, 2));
    h.time = static_cast<uint16_t>(le(bytes, at + 10, 2));
    h.date = static_cast<uint16_t>(le(bytes, at + 12, 2));
    h.crc = static_cast<uint32_t>(le(bytes, at + 14, 4));
    h.compressed32 = static_cast<uint32_t>(le(bytes, at + 18, 4));
    h.uncompressed32 = static_cast<uint32_t>(le(bytes, at + 22, 4));
    const auto n = le(bytes, at + 26, 2), m = le(bytes, at + 28, 2);
    h.name.assign(bytes.begin() + at + 30, bytes.begin() + at + 30 + n);
    h.extra = parse_extra(bytes, at + 30 + n, m);
    // A local header has 30 fixed bytes, so a 5-byte name and a 20-byte extra field put the data
    // at `at` + 55.
    h.data_offset = at + 30 + n + m;
    return h;
  }
};

// Parses the end records and the central directory of a whole archive.
inline ArchiveView inspect_zip(std::vector<uint8_t> bytes) {
  ArchiveView v;
  v.bytes = std::move(bytes);
  const auto& b = v.bytes;
  if (b.size() < 22) throw std::runtime_error("zip_dump: too short");
  const uint64_t eocd = b.size() - 22;  // the creator writes no comment
  if (le(b, eocd, 4) != 0x06054b50) throw std::runtime_error("zip_dump: no end record");
  v.entries16 = static_cast<uint16_t>(le(b, eocd + 10, 2));
  v.entries = v.entries16;
  v.cd_size = le(b, eocd + 12, 4);
  v.cd_offset = le(b, eocd + 16, 4);
  // The Zip64 locator takes the 20 bytes right before the end record. The first test keeps the
  // unsigned subtraction from wrapping in an archive shorter than 42 bytes.
  if (eocd >= 20 && le(b, eocd - 20, 4) == 0x07064b50) {
    v.zip64_end = true;
    const uint64_t z = le(b, eocd - 20 + 8, 8);
    if (le(b, z, 4) != 0x06064b50) throw std::runtime_error("zip_dump: bad Zip64 end record");
    v.entries = le(b, z + 32, 8);
    v.cd_size = le(b, z + 40, 8);
    v.cd_offset = le(b, z + 48, 8);
  }
  uint64_t p = v.cd_offset;
  for (uint64_t i = 0; i < v.entries; ++i) {
    if (le(b, p, 4) != 0x02014b50) throw std::runtime_error("zip_dump: no central header");
    HeaderView h;
    h.version_made = static_cast<uint16_t>(le(b, p + 4, 2));
    h.version_needed = static_cast<uint16_t>(le(b, p + 6, 2));
    h.flags = static_cast<uint16_t>(le(b, p + 8, 2));
    h.method = static_cast<uint16_t>(le(b, p + 10, 2));
    h.time = static_cast<uint16_t>(le(b, p + 12, 2));
    h.date = static_cast<uint16_t>(le(b, p + 14, 2));
    h.crc = static_cast<uint32_t>(le(b, p + 16, 4));
    h.compressed32 = static_cast<uint32_t>(le(b, p + 20, 4));
    h.uncompressed32 = static_cast<uint32_t>(le(b, p + 24, 4));
    const auto n = le(b, p + 28, 2), m = le(b, p + 30, 2), k = le(b, p + 32, 2);
    h.attributes = static_cast<uint32_t>(le(b, p + 38, 4));
    h.local_offset32 = static_cast<uint32_t>(le(b, p + 42, 4));
    h.name.assign(b.begin() + p + 46, b.begin() + p + 46 + n);
    h.extra = parse_extra(b, p + 46 + n, m);
    uint64_t usize = h.uncompressed32, csize = h.compressed32, off = h.local_offset32;
    // The Zip64 field holds only the values whose 32-bit field is all ones, in this fixed order,
    // so `q` moves on only after a read. If just the offset is saturated, it sits at byte 0, not
    // 16.
    if (const ExtraField* z = find_extra(h.extra, 0x0001)) {
      uint64_t q = 0;
      if (usize == 0xffffffff) usize = le(z->data, q, 8), q += 8;
      if (csize == 0xffffffff) csize = le(z->data, q, 8), q += 8;
      if (off == 0xffffffff) off = le(z->data, q, 8), q += 8;
    }
    v.uncompressed.push_back(usize);
    v.compressed.push_back(csize);
    v.local_offset.push_back(off);
    // Moved last, because `z` points into `h.extra`.
    v.central.push_back(std::move(h));
    p += 46 + n + m + k;
  }
  // With no entries `p` has not moved, so the recorded size must then be 0.
  if (p != v.cd_offset + v.cd_size) throw std::runtime_error("zip_dump: central directory size mismatch");
  return v;
}

}  // namespace quelva::test
