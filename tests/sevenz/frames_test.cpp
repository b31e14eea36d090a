// The Brotli/LZ4 chunk framing of 7z coders, on streams laid out by hand:
// Brotli streams of stored meta-blocks, and the skippable frames in front
// of each chunk.
#include <gtest/gtest.h>

#include "core/sevenz/frames.h"
#include "tests/sevenz/readers.h"

namespace quelva {
namespace {

using Bytes = std::vector<uint8_t>;

using test::OwnedReader;

// A Brotli stream holding `text` in one stored meta-block (window bits 16,
// four length nibbles), then the empty last meta-block.
Bytes brotli_stored(const std::string& text) {
  // Handled apart because size() - 1 would wrap for an empty text. The bits of 0x06 from the
  // lowest: 0 for the window, then 1 and 1 for last and empty.
  if (text.empty()) return {0x06};  // the last meta-block, empty
  // From bit 0: window 0, not last 0, two zero bits for four nibbles, the length minus one in bits
  // 4 to 19, and the stored flag in bit 20. "hello" gives 0x100040, so bytes 40 00 10. The length
  // field limits a text to 65536 bytes.
  const uint32_t bits = (uint32_t(text.size() - 1) << 4) | (1u << 20);
  Bytes b = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16)};
  b.insert(b.end(), text.begin(), text.end());
  // The stored bytes end on a byte boundary, so the last and empty flags are bits 0 and 1 here,
  // with no window bit before them.
  b.push_back(0x03);
  return b;
}

// Appends the low byte first: 0x184D2A50 becomes 50 2A 4D 18.
void le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// One chunk with its skippable frame; `payload` bytes of payload (>= 4).
Bytes framed(const Bytes& chunk, uint32_t payload = 4) {
  Bytes b;
  le32(b, 0x184D2A50);
  le32(b, payload);
  le32(b, uint32_t(chunk.size()));
  // The chunk length already fills four payload bytes; a payload of 8 adds four filler bytes that
  // the reader has to step over.
  for (uint32_t i = 4; i < payload; ++i) b.push_back(0xAA);
  b.insert(b.end(), chunk.begin(), chunk.end());
  return b;
}

// On failure, text keeps what was decoded before the error, and kind has a meaning only then.
struct Read {
  bool ok;
  std::string text;
  IoKind kind = IoKind::Other;
};

Read read_all(const Bytes& input) {
  auto r = make_frame_reader(FrameCodec::Brotli, std::make_unique<OwnedReader>(input));
  if (!r.ok()) return {false, "no reader"};
  std::string out;
  // Smaller than most of the texts, so that decoding has to resume in the middle of a chunk: "one
  // two three" needs at least five reads.
  uint8_t buf[3];
  for (;;) {
    auto got = (*r)->read(buf, sizeof buf);
    if (!got.ok()) return {false, out, got.error().kind()};
    // Zero means the end of all data, so an empty chunk must not surface as a read of zero bytes.
    if (*got == 0) return {true, out};
    out.append(reinterpret_cast<char*>(buf), *got);
  }
}

TEST(SevenzFrames, BrotliFormsAndFraming) {
  auto probe = make_frame_reader(FrameCodec::Brotli, std::make_unique<OwnedReader>(Bytes{}));
  if (!probe.ok()) GTEST_SKIP() << "built without the Brotli decoder";
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // text is compared only for cases that succeed, kind only for those that fail.
  struct Case {
    const char* what;
    Bytes input;
    bool ok;
    std::string text;
    IoKind kind;
  } cases[] = {
      {"empty input", {}, true, "", IoKind::Other},
      {"single form", brotli_stored("hello"), true, "hello", IoKind::Other},
      {"three chunks", cat({framed(brotli_stored("one ")), framed(brotli_stored("two ")), framed(brotli_stored("three"))}),
       true, "one two three", IoKind::Other},
      {"payload of 8 uses its first 4 bytes", framed(brotli_stored("abc"), 8), true, "abc", IoKind::Other},
      {"an empty chunk is skipped", cat({framed(brotli_stored("")), framed(brotli_stored("x"))}), true, "x",
       IoKind::Other},
      {"another skippable magic ends the data",
       cat({framed(brotli_stored("a")), Bytes{0x51, 0x2A, 0x4D, 0x18, 1, 2, 3, 4}}), true, "a", IoKind::Other},
      {"two stray bytes end the data", cat({framed(brotli_stored("a")), Bytes{1, 2}}), true, "a", IoKind::Other},
      {"payload length 3", Bytes{0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 1, 2, 3}, false, "", IoKind::InvalidData},
      {"chunk beyond the end", Bytes{0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 100, 0, 0, 0, 1}, false, "",
       IoKind::UnexpectedEof},
      {"damaged stream", Bytes{0xFF, 0xFF, 0xFF}, false, "", IoKind::InvalidData},
  };
  for (auto& c : cases) {
    Read r = read_all(c.input);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    if (c.ok) EXPECT_EQ(r.text, c.text) << c.what;
    else EXPECT_EQ(r.kind, c.kind) << c.what;
  }
}

}  // namespace
}  // namespace quelva
