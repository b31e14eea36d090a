#include "core/detect.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/checksum.h"

namespace quelva {

namespace {

constexpr size_t kTarBlock = 512;
constexpr size_t kTarMagic = 257;
constexpr size_t kTarChksum = 148, kTarChksumLen = 8;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool all_zero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The checksum field as a number: octal digits after optional blanks, ended
// by a NUL, a blank or the field's end. Nothing when there are no digits.
std::optional<uint64_t> checksum_field(const uint8_t* block) {
  const uint8_t* p = block + kTarChksum;
  size_t i = 0;
  while (i < kTarChksumLen && p[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < kTarChksumLen && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) v = (v << 3) | uint64_t(p[i] - '0');
  if (digits == 0) return std::nullopt;
  if (i < kTarChksumLen && p[i] != 0 && p[i] != ' ') return std::nullopt;
  return v;
}

bool is_zstd_frame(const uint8_t* p) { return le32(p) == 0xFD2FB528u; }
bool is_skippable_frame(const uint8_t* p) { return (le32(p) & 0xFFFFFFF0u) == 0x184D2A50u; }

// A Zstandard stream that begins with skippable frames: walk them as far as
// the head shows; what follows inside the head must be a real frame.
bool zstd_after_skippable(const uint8_t* head, size_t n) {
  uint64_t pos = 0;
  while (pos + 4 <= n && is_skippable_frame(head + pos)) {
    if (pos + 8 > n) return true;  // the frame goes on past the head
    pos += 8 + uint64_t(le32(head + pos + 4));
  }
  if (pos + 4 > n) return true;  // frames go on past the head, or the data ends
  return is_zstd_frame(head + pos);
}

}  // namespace

const char* archive_kind_name(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Tar: return "tar";
    case ArchiveKind::Gzip: return "gzip";
    case ArchiveKind::Xz: return "xz";
    case ArchiveKind::Zstd: return "zstd";
    case ArchiveKind::Bzip2: return "bzip2";
    case ArchiveKind::Zip: return "zip";
    case ArchiveKind::SevenZip: return "7z";
    case ArchiveKind::Rar: return "rar";
  }
  return "unknown";
}

bool tar_checksum_matches(const uint8_t* block, uint64_t stored) {
  // The whole block summed in one plain loop (which the compiler turns into
  // vector adds), then the checksum field taken out again and counted as
  // the eight blanks it stands for.
  uint32_t unsigned_sum = 0;
  int32_t signed_sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    unsigned_sum += block[i];
    signed_sum += static_cast<int8_t>(block[i]);
  }
  for (size_t i = kTarChksum; i < kTarChksum + kTarChksumLen; ++i) {
    unsigned_sum -= block[i];
    signed_sum -= static_cast<int8_t>(block[i]);
  }
  unsigned_sum += kTarChksumLen * uint32_t(' ');
  signed_sum += static_cast<int32_t>(kTarChksumLen) * ' ';
  return stored == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

bool is_tar_head(const uint8_t* head, size_t n, bool zeros_are_tar) {
  if (n >= kTarMagic + 5 && std::memcmp(head + kTarMagic, "ustar", 5) == 0) return true;
  if (n < kTarBlock) return false;
  if (all_zero(head, kTarBlock)) return zeros_are_tar;
  auto stored = checksum_field(head);
  return stored && tar_checksum_matches(head, *stored);
}

std::optional<ArchiveKind> detect_kind(const uint8_t* head, size_t n) {
  auto starts = [&](std::initializer_list<uint8_t> sig) {
    return n >= sig.size() && std::equal(sig.begin(), sig.end(), head);
  };
  // Order matters: a ZIP file can carry a tar magic at 257, and the RAR mark
  // covers both RAR 4 (…07 00) and RAR 5 (…07 01 00).
  if (starts({0x50, 0x4B, 0x03, 0x04}) || starts({0x50, 0x4B, 0x05, 0x06}) || starts({0x50, 0x4B, 0x07, 0x08}))
    return ArchiveKind::Zip;
  if (starts({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return ArchiveKind::Rar;
  if (starts({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return ArchiveKind::SevenZip;
  if (starts({0x1F, 0x8B})) return ArchiveKind::Gzip;
  if (starts({0x28, 0xB5, 0x2F, 0xFD})) return ArchiveKind::Zstd;
  if (n >= 4 && is_skippable_frame(head) && zstd_after_skippable(head, n)) return ArchiveKind::Zstd;
  if (starts({0x42, 0x5A, 0x68})) return ArchiveKind::Bzip2;
  if (starts({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return ArchiveKind::Xz;
  if (is_tar_head(head, n, true)) return ArchiveKind::Tar;
  return std::nullopt;
}

bool zip_end_in_tail(const uint8_t* tail, size_t n, uint64_t total) {
  constexpr size_t kEndLen = 22;
  if (n < kEndLen || total < n) return false;
  const uint64_t tail_start = total - n;
  for (size_t i = n - kEndLen + 1; i-- > 0;) {
    const uint8_t* e = tail + i;
    if (le32(e) != 0x06054b50u || i + kEndLen + le16(e + 20) > n) continue;
    // Zip64 archives saturate these fields; their own records hold the truth.
    const uint16_t disk = le16(e + 4), cd_disk = le16(e + 6);
    const uint16_t on_disk = le16(e + 8), entries = le16(e + 10);
    const uint32_t cd_size = le32(e + 12);
    const bool zip64 = disk == 0xFFFF || entries == 0xFFFF || cd_size == 0xFFFFFFFFu;
    if (zip64) return true;
    return disk == 0 && cd_disk == 0 && on_disk == entries && cd_size <= tail_start + i;
  }
  return false;
}

namespace {

constexpr uint8_t kRarMark[6] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};

// RAR 4: after the 7-byte mark, the main header (type 0x73): CRC16 (the low
// half of the CRC32 of the header from its type on), type, flags, size.
bool rar4_main_header_at(const uint8_t* p, size_t avail) {
  constexpr size_t kMainHeaderLen = 13;
  if (avail < kMainHeaderLen || p[2] != 0x73) return false;
  const uint16_t size = le16(p + 5);
  if (size < kMainHeaderLen || size > avail) return false;
  return (crc32_update(0, p + 2, size - 2u) & 0xFFFFu) == le16(p);
}

// RAR 5: after the 8-byte mark, a header: CRC32, then a variable-length
// size and the header data (type first), the CRC covering size and data.
bool rar5_first_header_at(const uint8_t* p, size_t avail) {
  if (avail < 6) return false;
  uint64_t size = 0;
  size_t len = 0;
  for (unsigned shift = 0; len < 3; shift += 7) {  // the size takes at most 3 bytes
    if (4 + len >= avail) return false;
    const uint8_t b = p[4 + len++];
    size |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
    if (len == 3) return false;
  }
  if (size == 0 || 4 + len + size > avail) return false;
  const uint8_t type = p[4 + len];
  if (type != 1 && type != 4) return false;  // main, or archive encryption
  return crc32_update(0, p + 4, len + static_cast<size_t>(size)) == le32(p);
}

}  // namespace

std::optional<uint64_t> find_rar_after_stub(const uint8_t* data, size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, kStubScanLimit));
  const uint8_t* end = data + n;
  for (const uint8_t* p = data; (p = std::search(p, end, kRarMark, kRarMark + 6)) != end; ++p) {
    const size_t avail = static_cast<size_t>(end - p);
    if (avail >= 7 && p[6] == 0x00 && rar4_main_header_at(p + 7, avail - 7)) return uint64_t(p - data);
    if (avail >= 8 && p[6] == 0x01 && p[7] == 0x00 && rar5_first_header_at(p + 8, avail - 8)) return uint64_t(p - data);
  }
  return std::nullopt;
}

std::optional<uint64_t> find_7z_after_stub(const uint8_t* data, size_t n, uint64_t total) {
  static constexpr uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  constexpr size_t kStartHeaderLen = 32;
  n = static_cast<size_t>(std::min<uint64_t>(n, kStubScanLimit));
  const uint8_t* end = data + n;
  for (const uint8_t* p = data; (p = std::search(p, end, kSignature, kSignature + 6)) != end; ++p) {
    if (static_cast<size_t>(end - p) < kStartHeaderLen || p[6] != 0) continue;  // major version 0
    if (crc32_update(0, p + 12, 20) != le32(p + 8)) continue;
    const uint64_t next_offset = uint64_t(le32(p + 12)) | uint64_t(le32(p + 16)) << 32;
    const uint64_t next_size = uint64_t(le32(p + 20)) | uint64_t(le32(p + 24)) << 32;
    const uint64_t room = total - uint64_t(p - data) - kStartHeaderLen;  // n <= total
    if (next_offset > room || next_size > room - next_offset) continue;
    return uint64_t(p - data);
  }
  return std::nullopt;
}

}  // namespace quelva
