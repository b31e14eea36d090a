// Deflate64: streams written by 7-Zip's encoder (ZIP method 9) and crafted
// streams with the symbols only Deflate64 has.
#include <gtest/gtest.h>

#include <cstring>

#include "core/checksum.h"
#include "tests/deflate/deflate_test_util.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

struct ZipMember {
  uint16_t method = 0;
  uint32_t crc = 0;
  std::vector<uint8_t> stream;
  size_t size = 0;
};

uint32_t le(const std::vector<uint8_t>& d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v |= uint32_t(d[at + i]) << (8 * i);
  return v;
}

// The first member of a ZIP archive, from its local header (7-Zip writes the
// sizes there when it can seek).
ZipMember first_member(const std::vector<uint8_t>& zip) {
  ZipMember m;
  if (zip.size() < 30 || le(zip, 0, 4) != 0x04034b50) return m;
  m.method = uint16_t(le(zip, 8, 2));
  m.crc = le(zip, 14, 4);
  size_t packed = le(zip, 18, 4);
  m.size = le(zip, 22, 4);
  size_t start = 30 + le(zip, 26, 2) + le(zip, 28, 2);
  if (start + packed <= zip.size()) m.stream.assign(zip.begin() + start, zip.begin() + start + packed);
  return m;
}

// Long repeats 40-60 KiB back (distance codes 30 and 31) and runs far longer
// than 258 bytes (length symbol 285 with its 16 extra bits).
std::vector<uint8_t> deflate64_data(uint64_t seed) {
  std::vector<uint8_t> block = make_data(50000, seed, false);
  std::vector<uint8_t> text = make_data(10000, seed + 1, true);
  std::vector<uint8_t> d;
  d.insert(d.end(), block.begin(), block.end());
  d.insert(d.end(), text.begin(), text.end());
  d.insert(d.end(), block.begin(), block.end());  // 60,000 bytes back
  d.insert(d.end(), 70000, 'x');
  d.insert(d.end(), text.begin(), text.end());
  for (int i = 0; i < 300; i++)
    for (int b = 0; b < 256; b++) d.push_back(uint8_t(b));
  return d;
}

TEST(Inflate64, DecodesStreamsOf7Zip) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  for (int level : {1, 5, 9}) {
    std::vector<uint8_t> data = deflate64_data(level);
    write_file(dir / "f.bin", data);
    std::filesystem::remove(dir / "a.zip");
    ASSERT_EQ(run_shell("7zz a -tzip -mm=Deflate64 -mx=" + std::to_string(level) + " a.zip f.bin >/dev/null", dir.path()),
              0);
    ZipMember m = first_member(read_file(dir / "a.zip"));
    ASSERT_EQ(m.method, 9);
    ASSERT_EQ(m.size, data.size());
    ASSERT_FALSE(m.stream.empty());
    for (InflateTuning t : all_tunings()) {
      auto got = decode(m.stream, m.size, t, DeflateFormat::Deflate64);
      ASSERT_TRUE(got) << "level " << level << " " << describe(t);
      EXPECT_TRUE(*got == data) << "level " << level << " " << describe(t);
      EXPECT_EQ(crc32_update(0, got->data(), got->size()), m.crc);
    }
    if (level == 9) {
      // At its best level the encoder uses what only Deflate64 has, so the
      // Deflate reading of the same stream does not give the data.
      auto as_deflate = decode(m.stream, m.size);
      EXPECT_FALSE(as_deflate && *as_deflate == data);
    }
  }
}

TEST(Inflate64, LongestMatchAndFarDistances) {
  // 'a', then length symbol 285 with 16 extra bits of 65535 (length 65538)
  // at distance 1.
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_litlen('a');
  w.fixed_litlen(285);
  w.bits(65535, 16);
  w.fixed_dist(0);
  w.fixed_litlen(256);
  auto stream = w.finish();
  for (InflateTuning t : all_tunings()) {
    auto got = decode(stream, 65539, t, DeflateFormat::Deflate64);
    ASSERT_TRUE(got) << describe(t);
    EXPECT_TRUE(std::all_of(got->begin(), got->end(), [](uint8_t b) { return b == 'a'; }));
    EXPECT_FALSE(decode(stream, 65538, t, DeflateFormat::Deflate64)) << describe(t);
  }

  // 49,153 literals (a stored block), then a match at distance 49,153
  // (distance symbol 31, extra 0) of length 3.
  std::vector<uint8_t> lits = make_data(49153, 4, false);
  BitWriter s;
  for (size_t off = 0; off < lits.size(); off += 65535) {
    size_t n = std::min<size_t>(65535, lits.size() - off);
    s.bits(0, 1);
    s.bits(0, 2);
    s.align();
    s.byte(uint8_t(n));
    s.byte(uint8_t(n >> 8));
    s.byte(uint8_t(~n));
    s.byte(uint8_t(~n >> 8));
    for (size_t i = 0; i < n; i++) s.byte(lits[off + i]);
  }
  s.bits(1, 1);
  s.bits(1, 2);
  s.fixed_litlen(257);
  s.fixed_dist(31);
  s.bits(0, 14);
  s.fixed_litlen(256);
  auto far = s.finish();
  for (InflateTuning t : all_tunings()) {
    auto got = decode(far, lits.size() + 3, t, DeflateFormat::Deflate64);
    ASSERT_TRUE(got) << describe(t);
    EXPECT_TRUE(std::equal(lits.begin(), lits.begin() + 3, got->end() - 3));
    // Deflate has no distance symbol 31.
    EXPECT_FALSE(decode(far, lits.size() + 3, t, DeflateFormat::Deflate));
  }
}

}  // namespace
}  // namespace quelva::test
