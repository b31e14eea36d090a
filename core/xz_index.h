// The layout of an .xz file, read from its end: streams, their indexes and
// the headers of their blocks.
//
// An .xz file is one or more streams, each optionally followed by stream
// padding (zero bytes, a multiple of four). A stream is
//
//   header  (12)  FD 37 7A 58 5A 00, flags (00, check id), CRC-32 of flags
//   blocks        each: block header, compressed data, zero padding to a
//                 multiple of four, the check of the uncompressed data
//   index         00, record count, per block (unpadded size, uncompressed
//                 size), zero padding to a multiple of four, CRC-32
//   footer  (12)  CRC-32, backward size (index size / 4 - 1), flags, "YZ"
//
// Numbers in the block header and index are little-endian base-128 varints
// of at most nine bytes. The unpadded size of a block is its header,
// compressed data and check, without the padding.
//
// Walking back from the end of the file through footer, index and header
// gives every block's offset and sizes without decoding anything, which is
// what parallel decoding needs. The reader also reads every block header, so
// a caller knows before it starts whether it can decode the whole file.
// Anything that does not add up makes the layout unusable; the caller then
// leaves the file to a sequential decoder, which reports the damage at the
// point where it meets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/lzma_stream.h"
#include "core/result.h"

namespace quelva {

inline constexpr uint8_t kXzCheckNone = 0;
inline constexpr uint8_t kXzCheckCrc32 = 1;
inline constexpr uint8_t kXzCheckCrc64 = 4;
inline constexpr uint8_t kXzCheckSha256 = 10;

inline constexpr uint64_t kXzFilterDelta = 0x03;
inline constexpr uint64_t kXzFilterX86 = 0x04;
inline constexpr uint64_t kXzFilterLzma2 = 0x21;

// Bytes of the check field for check id 0..15.
size_t xz_check_size(uint8_t check);

struct XzFilter {
  uint64_t id = 0;
  std::vector<uint8_t> props;
};

// A parsed block header.
struct XzBlockHeader {
  uint32_t size = 0;  // bytes of the header, a multiple of four (8..1024)
  std::optional<uint64_t> compressed;
  std::optional<uint64_t> uncompressed;
  std::vector<XzFilter> filters;  // 1..4, in encoding order
};

// Parses the block header at the start of `bytes` (which may go on past
// it). Nothing when it is incomplete or invalid: the index indicator 0x00,
// reserved bits set, a bad varint, non-zero padding or a wrong CRC-32.
std::optional<XzBlockHeader> parse_xz_block_header(std::span<const uint8_t> bytes);

struct XzBlock {
  uint64_t offset = 0;        // of the block header in the file
  uint64_t unpadded = 0;      // from the index
  uint64_t uncompressed = 0;  // from the index
  uint8_t check = 0;          // the stream's check id
  XzBlockHeader header;
  // Bytes the block takes in the file (padding included).
  uint64_t stored() const { return (unpadded + 3) & ~uint64_t{3}; }
  uint64_t compressed() const { return unpadded - header.size - xz_check_size(check); }
};

struct XzLayout {
  std::vector<XzBlock> blocks;  // in file order
  uint64_t streams = 0;
  uint64_t uncompressed = 0;  // of all blocks
};

// Largest index read (bytes): about 2 million blocks.
inline constexpr uint64_t kXzMaxIndex = 16u << 20;

// Reads the layout of the `size` bytes that `read_at` reads. A block whose
// header sizes differ from its index record makes the layout unusable; a
// header may leave them out (the index has them). The error is a short reason for the statistics
// line, not a user message.
Result<XzLayout, std::string> read_xz_layout(const ReadAt& read_at, uint64_t size);

}  // namespace quelva
