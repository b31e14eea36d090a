// The .xz layout reader: stream footers and indexes from the end, then the
// block headers they point to. See xz_index.h for the format.
#include "core/xz_index.h"

#include <algorithm>
#include <cstring>

#include "core/checksum.h"

namespace quelva {

namespace {

constexpr size_t kHeaderSize = 12;  // stream header and footer alike
constexpr uint8_t kHeaderMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint64_t kMaxBlocks = kXzMaxIndex / 2;  // a record takes at least two bytes
constexpr size_t kPaddingStep = 64 * 1024;        // stream padding is scanned in these

using Why = Result<XzLayout, std::string>;

uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift, so the result depends on neither alignment nor the
  // host's byte order.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A varint of at most nine bytes at data[*pos], below `end`. Nothing when it
// runs past `end`, is longer, or ends in a redundant zero byte.
std::optional<uint64_t> varint(const uint8_t* data, size_t end, size_t* pos) {
  uint64_t v = 0;
  for (size_t i = 0; i < 9; i++) {
    if (*pos >= end) return std::nullopt;
    const uint8_t b = data[(*pos)++];
    // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. Nine bytes fill 63
    // bits, so the shift never loses any.
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      // 80 00 would be a longer spelling of 0 and is refused; a lone 00 is a valid zero.
      if (b == 0 && i > 0) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// The low four bits of the second byte are the check id, so an accepted stream has an id of 0 to
// 15.
bool valid_stream_flags(const uint8_t* flags) { return flags[0] == 0 && (flags[1] & 0xF0) == 0; }

// The number of zero bytes that end [0, end). Reads in 64 KiB steps.
Result<uint64_t, std::string> trailing_zeros(const ReadAt& read_at, uint64_t end) {
  std::vector<uint8_t> buf(kPaddingStep);
  uint64_t zeros = 0;
  while (zeros < end) {
    const uint64_t n = std::min<uint64_t>(kPaddingStep, end - zeros);
    const uint64_t at = end - zeros - n;
    if (!read_at(at, std::span<uint8_t>(buf.data(), n))) return std::string("read failed");
    for (uint64_t i = n; i-- > 0;) {
      // Scanning runs backward, so the first non-zero byte ends the count. In a step of 8 bytes
      // with the last non-zero one at 5, 8 - 1 - 5 = 2 zeros are added.
      if (buf[i] != 0) return zeros + (n - 1 - i);
    }
    zeros += n;
  }
  return zeros;
}

struct IndexRecord {
  uint64_t unpadded;
  uint64_t uncompressed;
};

// Parses an index of `bytes` (indicator to CRC-32 inclusive).
std::optional<std::vector<IndexRecord>> parse_index(std::span<const uint8_t> bytes, uint64_t blocks_so_far) {
  const size_t n = bytes.size();
  if (n < 8 || n % 4 != 0) return std::nullopt;
  const uint8_t* p = bytes.data();
  // The CRC is checked before any field is parsed, and `end` below keeps the varints out of its
  // four bytes.
  if (crc32_update(0, p, n - 4) != le32(p + n - 4)) return std::nullopt;
  if (p[0] != 0) return std::nullopt;
  size_t pos = 1;
  const size_t end = n - 4;
  auto count = varint(p, end, &pos);
  // The count is held against the bytes that are left before it sizes the reserve below, so a
  // false count cannot ask for a huge allocation. That bound also keeps the sum with the earlier
  // streams' blocks from wrapping.
  if (!count || *count > (end - pos) / 2 || blocks_so_far + *count > kMaxBlocks) return std::nullopt;
  std::vector<IndexRecord> records;
  records.reserve(size_t(*count));
  for (uint64_t i = 0; i < *count; i++) {
    auto unpadded = varint(p, end, &pos);
    auto uncompressed = varint(p, end, &pos);
    if (!unpadded || !uncompressed) return std::nullopt;
    // The smallest block: an 8-byte header and one byte of data; the
    // largest leaves room for the padding in 63 bits.
    if (*unpadded < 5 || *unpadded > (uint64_t{1} << 63) - 4 || *uncompressed > (uint64_t{1} << 63))
      return std::nullopt;
    records.push_back({*unpadded, *uncompressed});
  }
  // More than three bytes left over means that the record count does not account for the whole
  // index.
  if (end - pos > 3) return std::nullopt;  // the padding rounds to four bytes
  for (; pos < end; pos++) {
    if (p[pos] != 0) return std::nullopt;
  }
  return records;
}

}  // namespace

size_t xz_check_size(uint8_t check) {
  if (check == 0) return 0;
  if (check > 15) return 0;
  // Ids go in groups of three, each twice the size of the one before: 1 gives 4 bytes, 4 gives 8
  // and 10 gives 4 << 3 = 32.
  return size_t{4} << ((check - 1) / 3);
}

std::optional<XzBlockHeader> parse_xz_block_header(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes[0] == 0) return std::nullopt;
  XzBlockHeader h;
  // The size byte counts four-byte units less one: 2 means 12 bytes, 255 means 1024.
  h.size = (uint32_t{bytes[0]} + 1) * 4;
  if (bytes.size() < h.size) return std::nullopt;
  const uint8_t* p = bytes.data();
  const size_t end = h.size - 4;
  if (crc32_update(0, p, end) != le32(p + end)) return std::nullopt;
  const uint8_t flags = p[1];
  if (flags & 0x3C) return std::nullopt;
  size_t pos = 2;
  if (flags & 0x40) {
    h.compressed = varint(p, end, &pos);
    // A stored compressed size of zero is refused, while an uncompressed size of zero below is
    // accepted, as for an empty block.
    if (!h.compressed || *h.compressed == 0) return std::nullopt;
  }
  if (flags & 0x80) {
    h.uncompressed = varint(p, end, &pos);
    if (!h.uncompressed) return std::nullopt;
  }
  const size_t filters = (flags & 0x03) + 1;
  for (size_t i = 0; i < filters; i++) {
    XzFilter f;
    auto id = varint(p, end, &pos);
    auto props = varint(p, end, &pos);
    // The property length is compared with what is left before it is added to a pointer or to
    // `pos`, so a huge value cannot run past the header.
    if (!id || !props || *props > end - pos) return std::nullopt;
    f.id = *id;
    f.props.assign(p + pos, p + pos + *props);
    pos += *props;
    h.filters.push_back(std::move(f));
  }
  for (; pos < end; pos++) {
    if (p[pos] != 0) return std::nullopt;
  }
  return h;
}

// Works backward one stream at a time, then goes forward over the collected blocks to read their
// headers. An empty input skips both loops and gives a layout with no blocks.
Result<XzLayout, std::string> read_xz_layout(const ReadAt& read_at, uint64_t size) {
  XzLayout layout;
  std::vector<std::vector<XzBlock>> streams;  // from the last to the first
  uint64_t total_blocks = 0;
  uint64_t end = size;
  while (end > 0) {
    // Stream padding, then the footer.
    auto zeros = trailing_zeros(read_at, end);
    if (!zeros) return std::move(zeros).error();
    if (*zeros % 4 != 0) return Why(std::string("stream padding not a multiple of four"));
    if (*zeros == end) return Why(std::string("no stream before the padding"));
    end -= *zeros;
    // Room for a header and a footer is established here; the subtraction in the index size test
    // below relies on it.
    if (end < 2 * kHeaderSize) return Why(std::string("too short"));
    uint8_t footer[kHeaderSize];
    if (!read_at(end - kHeaderSize, footer)) return Why(std::string("read failed"));
    if (footer[10] != 'Y' || footer[11] != 'Z') return Why(std::string("no stream footer at the end"));
    // The footer's first four bytes are the CRC of the six after them, the backward size and the
    // flags.
    if (crc32_update(0, footer + 4, 6) != le32(footer)) return Why(std::string("bad stream footer"));
    if (!valid_stream_flags(footer + 8)) return Why(std::string("bad stream flags"));
    const uint8_t check = footer[9];
    // Widened before the addition, so that 0xFFFFFFFF does not wrap to 0. A stored 2 means an
    // index of 12 bytes.
    const uint64_t index_size = (uint64_t{le32(footer + 4)} + 1) * 4;
    // Tested before the index buffer is allocated, which limits what a damaged footer can make
    // this reserve.
    if (index_size > kXzMaxIndex) return Why(std::string("index too large"));
    if (index_size > end - 2 * kHeaderSize) return Why(std::string("index larger than the stream"));
    const uint64_t index_start = end - kHeaderSize - index_size;

    std::vector<uint8_t> index(static_cast<size_t>(index_size));
    if (!read_at(index_start, index)) return Why(std::string("read failed"));
    auto records = parse_index(index, total_blocks);
    if (!records) return Why(std::string("bad index"));
    total_blocks += records->size();

    uint64_t blocks_size = 0;
    for (const IndexRecord& r : *records) {
      const uint64_t stored = (r.unpadded + 3) & ~uint64_t{3};
      // blocks_size never exceeds index_start, so the difference cannot wrap. An unpadded size of
      // 21 takes 24 bytes here.
      if (stored > index_start - blocks_size) return Why(std::string("blocks larger than the stream"));
      blocks_size += stored;
    }
    if (index_start - blocks_size < kHeaderSize) return Why(std::string("no room for the stream header"));
    const uint64_t start = index_start - blocks_size - kHeaderSize;

    uint8_t header[kHeaderSize];
    if (!read_at(start, header)) return Why(std::string("read failed"));
    if (std::memcmp(header, kHeaderMagic, 6) != 0) return Why(std::string("no stream header where the index says"));
    if (crc32_update(0, header + 6, 2) != le32(header + 8)) return Why(std::string("bad stream header"));
    // Both ends of a stream carry the same flags; a mismatch means that the index led to another
    // stream's header.
    if (std::memcmp(header + 6, footer + 8, 2) != 0) return Why(std::string("stream header and footer differ"));

    std::vector<XzBlock> blocks;
    blocks.reserve(records->size());
    // The blocks lie back to back after the stream header, so adding up the stored sizes gives
    // each offset and ends exactly at the index.
    uint64_t offset = start + kHeaderSize;
    for (const IndexRecord& r : *records) {
      XzBlock b;
      b.offset = offset;
      b.unpadded = r.unpadded;
      b.uncompressed = r.uncompressed;
      b.check = check;
      offset += b.stored();
      blocks.push_back(std::move(b));
    }
    streams.push_back(std::move(blocks));
    // What lies before this header is the next stream to read. Each pass takes off at least a
    // header and a footer, so the loop ends.
    end = start;
  }

  // Streams were collected last to first, but the blocks inside each are already in file order;
  // only the outer order is turned round.
  for (auto s = streams.rbegin(); s != streams.rend(); ++s) {
    for (XzBlock& b : *s) layout.blocks.push_back(std::move(b));
  }
  layout.streams = streams.size();

  // Every block header, held against its index record.
  uint8_t buf[1024];
  for (XzBlock& b : layout.blocks) {
    // 1024 bytes hold the largest possible header. A shorter block limits the read to its own
    // bytes, so its header cannot be completed from the next block.
    const uint64_t n = std::min<uint64_t>(sizeof buf, b.stored());
    if (!read_at(b.offset, std::span<uint8_t>(buf, n))) return Why(std::string("read failed"));
    auto h = parse_xz_block_header(std::span<const uint8_t>(buf, n));
    if (!h) return Why(std::string("bad block header"));
    // Sizes a header leaves out come from the index (the decoder holds the
    // data to them just the same).
    const uint64_t check = xz_check_size(b.check);
    // At least one byte must remain for compressed data. This comes first because the subtraction
    // below, and later XzBlock::compressed(), would wrap otherwise.
    if (b.unpadded <= h->size + check) return Why(std::string("block header and index differ"));
    if (h->compressed && *h->compressed != b.unpadded - h->size - check)
      return Why(std::string("block header and index differ"));
    if (h->uncompressed && *h->uncompressed != b.uncompressed)
      return Why(std::string("block header and index differ"));
    // XzBlock::compressed() uses the header's size, so it gives the right value only from here on.
    b.header = std::move(*h);
    // An unsigned sum smaller than one of its parts has wrapped. Callers that add up block sizes
    // to get offsets rely on this total fitting 64 bits.
    if (layout.uncompressed + b.uncompressed < layout.uncompressed) return Why(std::string("too large"));
    layout.uncompressed += b.uncompressed;
  }
  return layout;
}

}  // namespace quelva
