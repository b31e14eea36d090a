// Reading one RAR 5 header block from archive bytes in memory.
//
// A RAR 5 archive after its 8-byte mark is a chain of header blocks:
//
//   CRC32 (4 bytes LE) | header size (vint) | header bytes ... | data area
//
// where the header bytes start with the type and the flags (vints), then the
// extra-area size (flag bit 0) and the data-area size (flag bit 1). The CRC32
// covers the size field and the header bytes. A vint holds 7 bits per byte,
// lowest group first, with the top bit set on every byte but the last.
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
  std::vector<uint8_t> bytes;  // the header bytes (after the size field)
  uint64_t type = 0;
  uint64_t flags = 0;
  size_t fields_offset = 0;    // type-specific fields, inside `bytes`
  uint64_t extra_size = 0;     // flag bit 0
  uint64_t data_size = 0;      // flag bit 1
  uint64_t next_offset = 0;    // archive offset of the next header block
};

// Header types.
inline constexpr uint64_t kRar5MainHeader = 1;
inline constexpr uint64_t kRar5FileHeader = 2;
inline constexpr uint64_t kRar5ServiceHeader = 3;
inline constexpr uint64_t kRar5EncryptionHeader = 4;
inline constexpr uint64_t kRar5EndHeader = 5;

// The 8-byte mark that opens a RAR 5 archive.
inline constexpr uint8_t kRar5Mark[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};

// Reads a RAR 5 variable-length integer of at most 10 bytes from
// data[*pos, end); advances *pos. Nothing when it runs past `end`, past 10
// bytes, or does not fit 64 bits.
std::optional<uint64_t> read_rar5_vint(const uint8_t* data, size_t end, size_t* pos);

// Reads the header block whose CRC32 field is at `offset` in data[0, size).
// Nothing when a field runs past the data or the CRC32 does not match.
// (Archives with encrypted headers need the header key first; this reader
// handles plain headers.)
std::optional<Rar5Header> read_rar5_header(const uint8_t* data, size_t size, uint64_t offset);

}  // namespace quelva
