// The ZIP driver's use of the parallel inflate: a Deflate entry of 64 MiB
// with four threads goes through it (the statistics lines show it) and
// comes out intact; a wrong CRC-32 ends as Damaged from the serial route,
// with no file left behind. Both ways in: straight from the mapped archive
// (solid-state disk) and read by the parallel inflate while it decodes
// (rotating disk).

#include <gtest/gtest.h>

#include "tests/deflate/deflate_test_util.h"
#include "tests/zip/zip_test_util.h"

namespace quelva::test {
namespace {

std::vector<uint8_t> big_entry_data() {
  // Compressible but not trivial: lines of varying numbers.
  std::vector<uint8_t> d;
  d.reserve((64 << 20) + 64);
  uint64_t x = 12345;
  while (d.size() < (64u << 20)) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    std::string line = "2026-12-17 12:00:" + std::to_string((x >> 33) % 60) + " worker " +
                       std::to_string((x >> 40) % 97) + " processed item " + std::to_string(x >> 44) + "\n";
    d.insert(d.end(), line.begin(), line.end());
  }
  d.resize(64u << 20);
  return d;
}

fs::path write_zip(const TempDir& dir, const std::vector<uint8_t>& data, uint32_t crc) {
  ZipBuilder zb;
  ZipBuilder::Entry e;
  const std::string name = "big.log";
  e.name.assign(name.begin(), name.end());
  e.data = zlib_deflate(data, {1});
  e.method = 8;
  e.crc = crc;
  e.uncompressed = data.size();
  zb.add(std::move(e));
  const fs::path path = dir / "a.zip";
  write_file(path, zb.build());
  return path;
}

class ZipParallelInflate : public testing::TestWithParam<const char*> {
 protected:
  ScopedEnv disk_{"QUELVA_DISK", GetParam()};
};

TEST_P(ZipParallelInflate, LargeEntryGoesThroughTheParallelInflate) {
  const auto data = big_entry_data();
  TempDir dir;
  const fs::path zip = write_zip(dir, data, crc_of(data));
  ScopedEnv env("QUELVA_STATS", "1");
  testing::internal::CaptureStderr();
  auto r = run_zip(zip, dir / "out", options_with(std::nullopt, 4));
  const std::string stats = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->files, 1u);
  EXPECT_EQ(r->bytes, data.size());
  EXPECT_NE(stats.find(" pieces, "), std::string::npos) << stats;
  EXPECT_NE(stats.find("output thread busy"), std::string::npos) << stats;
  EXPECT_TRUE(read_file(dir / "out/big.log") == data);
}

TEST_P(ZipParallelInflate, WrongCrcIsDamagedAndLeavesNoFile) {
  const auto data = big_entry_data();
  TempDir dir;
  const fs::path zip = write_zip(dir, data, crc_of(data) ^ 0x100);
  auto r = run_zip(zip, dir / "out", options_with(std::nullopt, 4));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Damaged);
  EXPECT_FALSE(fs::exists(dir / "out/big.log"));
}

INSTANTIATE_TEST_SUITE_P(Disks, ZipParallelInflate, testing::Values("ssd", "hdd"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quelva::test
