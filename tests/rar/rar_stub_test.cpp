// RAR archives behind a self-extracting stub: where the scan finds the
// archive (hand-made first headers, decoy marks, the scan limit), and whole
// extractions of rar's own self-extracting archives and of archives behind
// stubs of other bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "core/checksum.h"
#include "tests/rar/rar_fixture.h"
#include "tests/support/stub_fixture.h"

namespace quelva {
namespace {

using test::cut_short;
using test::filler;
using test::join;
using test::TempDir;

void put_le16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void put_le32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// The RAR 4 mark and main header (type 0x73, 13 bytes, CRC16 from the type on).
std::vector<uint8_t> rar4_start(bool good_crc = true) {
  std::vector<uint8_t> body = {0x73, 0x00, 0x00};  // type, flags
  put_le16(body, 13);
  body.insert(body.end(), 6, 0);  // reserved
  uint16_t crc = uint16_t(crc32_update(0, body.data(), body.size()) & 0xFFFF);
  if (!good_crc) crc ^= 1;
  std::vector<uint8_t> out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  put_le16(out, crc);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The RAR 5 mark and a first header of `type` (1 main, 4 archive encryption).
std::vector<uint8_t> rar5_start(uint8_t type, bool good_crc = true) {
  const std::vector<uint8_t> sized = {0x03, type, 0x00, 0x00};  // size 3: type, flags, archive flags
  uint32_t crc = crc32_update(0, sized.data(), sized.size());
  if (!good_crc) crc ^= 1;
  std::vector<uint8_t> out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
  put_le32(out, crc);
  out.insert(out.end(), sized.begin(), sized.end());
  return out;
}

TEST(RarStubScan, FindsTheFirstMarkWithAValidHeader) {
  const std::vector<uint8_t> bare_mark = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  const auto limit = static_cast<size_t>(kStubScanLimit);
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    std::optional<uint64_t> want;
  } cases[] = {
      {"rar4 at once", rar4_start(), 0},
      {"rar4 behind a stub", join({filler(1000), rar4_start()}), 1000},
      {"rar5 main behind a stub", join({filler(777), rar5_start(1)}), 777},
      {"rar5 encrypted headers", join({filler(64), rar5_start(4)}), 64},
      {"decoy mark first", join({filler(10), bare_mark, filler(50), rar5_start(1)}), 67},
      {"bad rar4 header crc", join({filler(10), rar4_start(false)}), std::nullopt},
      {"bad rar5 header crc", join({filler(10), rar5_start(1, false)}), std::nullopt},
      {"rar5 file header first", join({filler(10), rar5_start(2)}), std::nullopt},
      {"header cut short", join({filler(10), cut_short(rar4_start())}), std::nullopt},
      {"only a mark", join({filler(10), bare_mark}), std::nullopt},
      {"nothing", filler(4096, 0), std::nullopt},
      {"header ends at the limit", join({filler(limit - rar5_start(1).size()), rar5_start(1)}),
       uint64_t(limit - rar5_start(1).size())},
      {"header beyond the limit", join({filler(limit - 8), rar5_start(1)}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_rar_after_stub(c.data.data(), c.data.size()), c.want);
  }
}

// Archives made by rar, with stubs in front, through the whole engine.
class RarBehindStub : public test::StubbedArchives {
 protected:
  void SetUp() override {
    QV_REQUIRE_TOOLS("rar");
    StubbedArchives::SetUp();
  }

  fs::path make(const std::string& name, const std::string& switches) {
    EXPECT_EQ(test::make_rar(src(), dir_ / name, switches), 0) << name;
    return dir_ / name;
  }
};

TEST_F(RarBehindStub, ExtractsWhatFollowsTheStub) {
  const fs::path plain = make("plain.rar", "-r -m3");
  const fs::path solid = make("solid.rar", "-r -m3 -s");
  const fs::path stored = make("stored.rar", "-r -m0");
  // A decoy mark in the stub with no valid header after it. The UnRAR
  // library, which reads these archives, stops at the first mark it meets,
  // so such a file fails cleanly instead of extracting.
  const auto decoy = join({filler(5000, 0x4D), {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00}, filler(3000)});
  const struct {
    const char* name;
    fs::path archive;
    bool extracts;
  } cases[] = {
      {"rar's own sfx", make("own.exe", "-r -m3 -sfx"), true},
      {"zeros in front", behind(plain, filler(128000, 0), "zeros.sfx"), true},
      {"solid behind bytes", behind(solid, filler(70001), "solid.exe"), true},
      {"stored behind a decoy", behind(stored, decoy, "decoy.exe"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool native : {true, false}) {
      SCOPED_TRACE(native ? "native reader on" : "UnRAR only");
      std::optional<test::ScopedEnv> unrar_only;
      if (!native) unrar_only.emplace("QUELVA_NO_RAR5", "");
      TempDir out;
      auto extracted = extract_archive(c.archive, out / "x", options());
      auto tested = extract_archive(c.archive, std::nullopt, options());
      EXPECT_TRUE(test::temporary_files(out.path()).empty());
      if (!c.extracts) {
        EXPECT_FALSE(extracted.ok());
        EXPECT_FALSE(tested.ok());
        if (!extracted.ok()) {
          EXPECT_TRUE(extracted.error().is(CoreErrorKind::Rar)) << test::error_text(extracted);
        }
        continue;
      }
      ASSERT_TRUE(extracted.ok()) << test::error_text(extracted);
      EXPECT_EQ(extracted->files, 3u);
      test::expect_same_tree(src(), out / "x");
      EXPECT_TRUE(tested.ok()) << test::error_text(tested);
    }
  }
}

TEST_F(RarBehindStub, AnArchiveBeyondTheScanIsUnrecognized) {
  expect_unrecognized_beyond_the_scan(make("plain.rar", "-r -m1"));
}

}  // namespace
}  // namespace quelva
