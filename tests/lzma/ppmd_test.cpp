// PPMd decoders against archives written by 7-Zip: ZIP method 98 (variant
// I rev. 1) and the 7z PPMd coder (variant H).
#include <gtest/gtest.h>

#include <algorithm>

#include "core/ppmd.h"
#include "tests/lzma/lzma_helpers.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Text with repeats and some binary noise: exercises long contexts,
// escapes to short ones and masked symbols.
std::vector<uint8_t> ppmd_data(size_t size, uint64_t seed) {
  auto text = make_data(size, seed, true);
  auto noise = make_data(size / 16 + 1, seed + 1, false);
  for (size_t i = 0; i < noise.size(); i++) text[(i * 97 + seed) % text.size()] = noise[i];
  return text;
}

struct ZipEntryData {
  uint16_t method = 0;
  uint64_t size = 0;
  std::vector<uint8_t> packed;
};

// The first entry of a ZIP written by 7-Zip (sizes in the local header).
ZipEntryData first_zip_entry(const std::vector<uint8_t>& zip) {
  ZipEntryData e;
  EXPECT_EQ(le32(zip, 0), 0x04034b50u);
  e.method = le16(zip, 8);
  const uint32_t packed = le32(zip, 18);
  e.size = le32(zip, 22);
  const size_t data = 30 + le16(zip, 26) + le16(zip, 28);
  e.packed.assign(zip.begin() + data, zip.begin() + data + packed);
  return e;
}

ZipEntryData make_ppmd_zip(const TempDir& dir, const std::vector<uint8_t>& data, const std::string& params) {
  write_file(dir / "in.bin", data);
  std::filesystem::remove(dir / "a.zip");
  EXPECT_EQ(run_shell("7zz a -bso0 -bsp0 -tzip -mm=PPMd" + params + " a.zip in.bin", dir.path()), 0);
  auto e = first_zip_entry(read_file(dir / "a.zip"));
  EXPECT_EQ(e.method, 98);
  return e;
}

IoResult<std::vector<uint8_t>> decode_zip_ppmd(std::vector<uint8_t> packed, uint64_t size, size_t piece = 65536) {
  QV_TRY_ASSIGN(auto r, new_ppmd_zip_reader(std::make_unique<PieceReader>(std::move(packed), 777), size));
  return read_all(*r, piece);
}

TEST(PpmdZip, DecodesOrdersAndMemorySizes) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  struct Case {
    std::string params;
    size_t size;
  };
  // Small memory with big inputs runs out of memory many times and restarts
  // the model.
  const Case cases[] = {
      {":o=6:mem=16m", 300000}, {":o=2:mem=1m", 200000},  {":o=16:mem=1m", 400000},
      {":o=8:mem=2m", 600000},  {":o=4:mem=256m", 50000}, {":o=3:mem=1m", 2000},
  };
  for (const auto& c : cases) {
    const auto input = ppmd_data(c.size, c.size + 7);
    auto e = make_ppmd_zip(dir, input, c.params);
    ASSERT_EQ(e.size, input.size());
    auto out = decode_zip_ppmd(e.packed, e.size, 1000);
    ASSERT_TRUE(out.ok()) << c.params << ": " << out.error().text();
    EXPECT_TRUE(*out == input) << c.params << " size " << c.size;
  }
}

TEST(PpmdZip, CutOffRestoreMethod) {
  // Restore method 1: when memory runs out the model is cut down instead
  // of restarted (7-Zip's "a=1", its choice at -mx=9).
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  for (const char* params : {":o=12:mem=1m:a=1", ":o=7:mem=1m:a=1", ":o=16:mem=2m:a=1"}) {
    const auto data = ppmd_data(700000, 11);
    auto e = make_ppmd_zip(dir, data, params);
    ASSERT_EQ(le16(e.packed, 0) >> 12, 1) << params;
    auto out = decode_zip_ppmd(e.packed, e.size);
    ASSERT_TRUE(out.ok()) << params << ": " << out.error().text();
    EXPECT_TRUE(*out == data) << params;
  }
}

TEST(PpmdZip, RejectsBadHeaders) {
  auto expect_wrong = [](uint16_t header) {
    std::vector<uint8_t> packed = {uint8_t(header), uint8_t(header >> 8), 0, 0, 0, 0};
    auto r = new_ppmd_zip_reader(std::make_unique<PieceReader>(packed), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(r.error().text(), "Wrong PPMd parameter");
  };
  expect_wrong(0x0000);              // order 1
  expect_wrong(0x2000 | 0x05 | 0x10);  // restore method 2
  // A range coder that starts with 0xFFFFFFFF cannot start.
  std::vector<uint8_t> packed = {0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  auto r = new_ppmd_zip_reader(std::make_unique<PieceReader>(packed), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Could not initialize the range decoder");
  // A missing header is the inner reader's end of data.
  r = new_ppmd_zip_reader(std::make_unique<PieceReader>(std::vector<uint8_t>{0x05}), 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoKind::UnexpectedEof);
}

TEST(PpmdZip, DamagedStreamsFailCleanly) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  const auto data = ppmd_data(100000, 12);
  const auto e = make_ppmd_zip(dir, data, ":o=6:mem=4m");
  int errors = 0;
  // Truncation: the decoder needs bytes past the end.
  for (size_t cut : {size_t{2}, size_t{10}, e.packed.size() / 2, e.packed.size() - 3}) {
    auto out = decode_zip_ppmd(std::vector<uint8_t>(e.packed.begin(), e.packed.begin() + cut), e.size);
    ASSERT_FALSE(out.ok()) << cut;
    EXPECT_EQ(out.error().text(), "damaged PPMd data");
  }
  // Flipped bytes: an error or different bytes, never a crash or a hang.
  // (The range coder's last few bytes may settle nothing still decoded.)
  for (size_t i = 6; i < e.packed.size(); i += e.packed.size() / 25) {
    auto s = e.packed;
    s[i] ^= 0x5A;
    auto out = decode_zip_ppmd(s, e.size);
    if (!out.ok()) {
      errors++;
      EXPECT_EQ(out.error().kind(), IoKind::InvalidData);
    } else if (i + 8 < e.packed.size()) {
      EXPECT_NE(*out, data) << "a flip at " << i << " changed nothing";
    }
  }
  EXPECT_GT(errors, 0);
}

// ---------------------------------------------------------------- 7z

// The packed stream of a one-file 7z archive with an uncompressed header:
// it starts right after the 32-byte signature header. The coder properties
// come from the header, since 7-Zip lowers the memory for small inputs.
struct SevenzStream {
  std::vector<uint8_t> packed;
  uint64_t size = 0;
  uint32_t order = 0, memory = 0;
};

SevenzStream make_ppmd_7z(const TempDir& dir, const std::vector<uint8_t>& data, unsigned order, unsigned mem_mb) {
  write_file(dir / "in.bin", data);
  std::filesystem::remove(dir / "a.7z");
  const std::string m = "-m0=PPMd:o=" + std::to_string(order) + ":mem=" + std::to_string(mem_mb) + "m";
  EXPECT_EQ(run_shell("7zz a -bso0 -bsp0 -t7z -mhc=off " + m + " a.7z in.bin", dir.path()), 0);
  auto listing = shell_output("7zz l -slt a.7z", dir.path());
  SevenzStream s;
  s.size = data.size();
  const auto at = listing->find("Packed Size = ");
  EXPECT_NE(at, std::string::npos);
  const uint64_t packed = std::stoull(listing->substr(at + 14));
  auto file = read_file(dir / "a.7z");
  s.packed.assign(file.begin() + 32, file.begin() + 32 + packed);
  // Coder record: flags 0x23 (3-byte id with properties), id 03 04 01,
  // 5 property bytes.
  const uint8_t coder[] = {0x23, 0x03, 0x04, 0x01, 0x05};
  auto it = std::search(file.begin() + 32 + packed, file.end(), std::begin(coder), std::end(coder));
  EXPECT_NE(it, file.end());
  const size_t props = (it - file.begin()) + sizeof coder;
  s.order = file[props];
  s.memory = le32(file, props + 1);
  return s;
}

TEST(Ppmd7, Decodes7zStreams) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  struct Case {
    unsigned order, mem_mb;
    size_t size;
  };
  // Small memories run out and restart the model.
  const Case cases[] = {{6, 16, 300000}, {2, 1, 200000}, {32, 1, 500000}, {32, 2, 300000}, {8, 1, 1200000}};
  for (const auto& c : cases) {
    const auto data = ppmd_data(c.size, c.order);
    auto s = make_ppmd_7z(dir, data, c.order, c.mem_mb);
    ASSERT_EQ(s.order, c.order);
    auto r = new_ppmd7_reader(std::make_unique<PieceReader>(s.packed, 1000), s.order, s.memory, s.size);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto out = read_all(**r, 4096);
    ASSERT_TRUE(out.ok()) << "o" << c.order << ": " << out.error().text();
    EXPECT_TRUE(*out == data) << "o" << c.order << " mem " << c.mem_mb;
  }
}

TEST(Ppmd7, RejectsBadParameters) {
  const std::vector<uint8_t> zeros(16, 0);
  auto wrong = [&](uint32_t order, uint32_t mem) {
    auto r = new_ppmd7_reader(std::make_unique<PieceReader>(zeros), order, mem, 10);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(r.error().text(), "Wrong PPMd parameter");
  };
  wrong(1, 1 << 20);
  wrong(65, 1 << 20);
  wrong(6, 1000);
  wrong(6, 0xFFFFFFFFu);
  auto r = new_ppmd7_reader(std::make_unique<PieceReader>(std::vector<uint8_t>{1, 0, 0, 0, 0}), 6, 1 << 20, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Could not initialize the range decoder");
  r = new_ppmd7_reader(std::make_unique<FailingReader>(), 6, 1 << 20, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Io error: must not be read");
}

}  // namespace
}  // namespace quelva::test
