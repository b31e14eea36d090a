// 7z archives behind a self-extracting stub: where the scan finds the
// archive (hand-made start headers, decoy signatures, the file's end, the
// scan limit), and whole extractions of archives made by 7zz with stubs of
// other bytes in front.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/checksum.h"
#include "tests/support/stub_fixture.h"

namespace quelva {
namespace {

using test::TempDir;

std::string error_text(const CoreResult<Summary>& r) {
  return r.ok() ? std::string("success") : format_core_error(r.error());
}

void put_le32(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(x >> (8 * i));
}

// A start header naming a next header `next_size` bytes long at
// `next_offset` after it, with a right checksum unless told otherwise.
std::vector<uint8_t> start_header(uint64_t next_offset, uint64_t next_size, bool good_crc = true,
                                  uint8_t major = 0) {
  std::vector<uint8_t> h = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, major, 4};
  h.resize(32);
  put_le32(&h[12], uint32_t(next_offset));
  put_le32(&h[16], uint32_t(next_offset >> 32));
  put_le32(&h[20], uint32_t(next_size));
  put_le32(&h[24], uint32_t(next_size >> 32));
  put_le32(&h[8], crc32_update(0, &h[12], 20) ^ (good_crc ? 0u : 1u));
  return h;
}

TEST(SevenzStubScan, FindsTheFirstSignatureWithAValidStartHeader) {
  const auto limit = static_cast<size_t>(kStubScanLimit);
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    uint64_t extra;  // bytes of the file past `data`
    std::optional<uint64_t> want;
  } cases[] = {
      {"at once", test::join({start_header(100, 20), test::filler(120)}), 0, 0},
      {"behind a stub", test::join({test::filler(4629), start_header(100, 20), test::filler(120)}), 0, 4629},
      {"empty archive", test::join({test::filler(800), start_header(0, 0)}), 0, 800},
      {"decoy signature first", test::join({test::filler(10), start_header(100, 20, false), start_header(5, 5), test::filler(10)}), 0, 42},
      {"next header past the end", test::join({test::filler(10), start_header(100, 21), test::filler(120)}), 0, std::nullopt},
      {"next header in the unread rest", test::join({test::filler(10), start_header(100, 21), test::filler(120)}), 1, 10},
      {"huge next header", test::join({test::filler(10), start_header(1, ~uint64_t(0)), test::filler(120)}), 1u << 30, std::nullopt},
      {"unknown major version", test::join({test::filler(10), start_header(0, 0, true, 1)}), 0, std::nullopt},
      {"start header cut short", test::join({test::filler(10), test::cut_short(start_header(0, 0))}), 0, std::nullopt},
      {"signature beyond the limit", test::join({test::filler(limit - 20), start_header(0, 0)}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_7z_after_stub(c.data.data(), c.data.size(), c.data.size() + c.extra), c.want);
  }
}

// Archives made by 7zz with stubs in front, through the whole engine.
class SevenzBehindStub : public test::StubbedArchives {
 protected:
  void SetUp() override {
    QV_REQUIRE_TOOLS("7zz");
    StubbedArchives::SetUp();
  }

  fs::path make(const std::string& name, const std::string& switches) {
    const std::string cmd = "cd src && 7zz a -bso0 -bsp0 " + switches + " ../" + name + " . >/dev/null";
    EXPECT_EQ(test::run_shell(cmd, dir_.path()), 0) << name;
    return dir_ / name;
  }
};

TEST_F(SevenzBehindStub, ExtractsWhatFollowsTheStub) {
  const fs::path plain = make("plain.7z", "-mx=5");
  const fs::path solid_enc = make("enc.7z", "-mx=3 -ms=on -mhe=on -psecret");
  // A program that handles 7z archives may hold the signature itself.
  const auto decoy = test::join({{'M', 'Z'}, test::filler(3000), {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4}, test::filler(1000)});
  const struct {
    const char* name;
    fs::path archive;
    std::optional<std::string> password;
  } cases[] = {
      {"zeros in front", behind(plain, test::filler(128000, 0), "zeros.exe"), std::nullopt},
      {"decoy signature in the stub", behind(plain, decoy, "decoy.exe"), std::nullopt},
      {"encrypted headers behind bytes", behind(solid_enc, test::filler(70001), "enc.exe"), "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    auto extracted = extract_archive(c.archive, out / "x", options(c.password));
    ASSERT_TRUE(extracted.ok()) << error_text(extracted);
    EXPECT_EQ(extracted->files, 3u);
    for (const char* rel : kFiles) EXPECT_TRUE(test::read_file(out / "x" / rel) == test::read_file(src() / rel)) << rel;
    auto tested = extract_archive(c.archive, std::nullopt, options(c.password));
    EXPECT_TRUE(tested.ok()) << error_text(tested);
  }
}

TEST_F(SevenzBehindStub, AnArchiveBeyondTheScanIsUnrecognized) {
  expect_unrecognized_beyond_the_scan(make("plain.7z", "-mx=1"));
}

}  // namespace
}  // namespace quelva
