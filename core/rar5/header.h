// Reading one RAR 5 header block.
//
// A RAR 5 volume after its 8-byte mark is a chain of header blocks:
//
//   CRC32 (4 bytes LE) | header size (vint) | header bytes ... | data area
//
// The header bytes start with the type and the flags (vints), then the
// extra-area size (flag 0x01) and the data-area size (flag 0x02), then the
// type's own fields; the extra area is the last extra-size bytes of the
// header. The CRC32 covers the size field and the header bytes. A vint holds
// 7 bits per byte, lowest group first, with the top bit set on every byte
// but the last.
//
// After an archive encryption header, every further block of the volume is
// a 16-byte IV followed by the block above encrypted with AES-256-CBC and
// padded to whole AES blocks; the data area follows the padding. That form
// is read by read_rar5_header in core/rar5/mod.h, which decrypts the block
// and hands the bytes to the same parser as the plain form here.
//
// Every field is checked against the end of the data and every sum is
// checked for overflow, so a hostile header can neither read out of bounds
// nor send a walker backwards: the next offset is always past this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quelva {

struct Rar5Header {
  std::vector<uint8_t> bytes;  // the header bytes, from the type field to the end
  uint64_t type = 0;
  uint64_t flags = 0;
  size_t body = 0;             // the type's own fields start here, inside `bytes`
  size_t extra_start = 0;      // the extra area: bytes[extra_start, bytes.size())
  uint64_t data_offset = 0;    // volume offset of the data area
  uint64_t data_size = 0;      // flag 0x02
  uint64_t next_offset = 0;    // volume offset of the next header block
};

// Header types.
inline constexpr uint64_t kRar5MainHeader = 1;
inline constexpr uint64_t kRar5FileHeader = 2;
inline constexpr uint64_t kRar5ServiceHeader = 3;
inline constexpr uint64_t kRar5EncryptionHeader = 4;
inline constexpr uint64_t kRar5EndHeader = 5;

// Header flags.
inline constexpr uint64_t kRar5HasExtra = 0x01;
inline constexpr uint64_t kRar5HasData = 0x02;
inline constexpr uint64_t kRar5SplitBefore = 0x08;
inline constexpr uint64_t kRar5SplitAfter = 0x10;

// The 8-byte mark that opens every RAR 5 volume.
inline constexpr uint8_t kRar5Mark[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

// Reads a RAR 5 variable-length integer of at most 10 bytes from
// data[*pos, end); advances *pos. Nothing when it runs past `end`, past 10
// bytes, or does not fit 64 bits.
std::optional<uint64_t> read_rar5_vint(const uint8_t* data, size_t end, size_t* pos);

// Reads the plain header block whose CRC32 field is at `offset` in
// data[0, size). Nothing when a field runs past the data, the CRC32 does not
// match, the extra area is larger than the header, or the next offset would
// overflow. The data area itself is not checked against `size`.
std::optional<Rar5Header> read_rar5_header(const uint8_t* data, size_t size, uint64_t offset);

// The fields of checked header bytes (type field to end) whose data area
// starts at `data_offset`; the same failures as above.
std::optional<Rar5Header> parse_rar5_header(std::vector<uint8_t> bytes, uint64_t data_offset);

}  // namespace quelva
