// 7z archives behind a self-extracting stub: where the scan finds the
// archive (hand-made start headers, decoy signatures, the file's end, the
// scan limit), and whole extractions of archives made by 7zz with stubs of
// other bytes in front.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/checksum.h"
#include "core/detect.h"
#include "core/error.h"
#include "core/lib.h"
#include "tests/support/test_support.h"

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

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> cut_short(std::vector<uint8_t> v) {
  v.pop_back();
  return v;
}

std::vector<uint8_t> filler(size_t n, uint8_t byte = 0x90) { return std::vector<uint8_t>(n, byte); }

TEST(SevenzStubScan, FindsTheFirstSignatureWithAValidStartHeader) {
  const auto limit = static_cast<size_t>(kStubScanLimit);
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    uint64_t extra;  // bytes of the file past `data`
    std::optional<uint64_t> want;
  } cases[] = {
      {"at once", join({start_header(100, 20), filler(120)}), 0, 0},
      {"behind a stub", join({filler(4629), start_header(100, 20), filler(120)}), 0, 4629},
      {"empty archive", join({filler(800), start_header(0, 0)}), 0, 800},
      {"decoy signature first", join({filler(10), start_header(100, 20, false), start_header(5, 5), filler(10)}), 0, 42},
      {"next header past the end", join({filler(10), start_header(100, 21), filler(120)}), 0, std::nullopt},
      {"next header in the unread rest", join({filler(10), start_header(100, 21), filler(120)}), 1, 10},
      {"huge next header", join({filler(10), start_header(1, ~uint64_t(0)), filler(120)}), 1u << 30, std::nullopt},
      {"unknown major version", join({filler(10), start_header(0, 0, true, 1)}), 0, std::nullopt},
      {"start header cut short", join({filler(10), cut_short(start_header(0, 0))}), 0, std::nullopt},
      {"signature beyond the limit", join({filler(limit - 20), start_header(0, 0)}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_7z_after_stub(c.data.data(), c.data.size(), c.data.size() + c.extra), c.want);
  }
}

Options options(std::optional<std::string> password = std::nullopt) {
  Options o;
  o.threads = 4;
  o.password = std::move(password);
  o.conflict = ConflictPolicy::overwrite();
  return o;
}

// Archives made by 7zz with stubs in front, through the whole engine.
class SevenzBehindStub : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_TOOLS("7zz");
    fs::create_directories(dir_ / "src/sub");
    test::write_file(dir_ / "src/a.txt", "alpha\n");
    test::write_file(dir_ / "src/sub/b.bin", test::make_data(300000, 7, false));
    test::write_file(dir_ / "src/sub/c.txt", test::make_data(200000, 8, true));
  }

  fs::path make(const std::string& name, const std::string& switches) {
    const std::string cmd = "cd src && 7zz a -bso0 -bsp0 " + switches + " ../" + name + " . >/dev/null";
    EXPECT_EQ(test::run_shell(cmd, dir_.path()), 0) << name;
    return dir_ / name;
  }

  // `archive` with `stub` in front, as a new file.
  fs::path behind(const fs::path& archive, const std::vector<uint8_t>& stub, const std::string& name) {
    auto bytes = test::read_file(archive);
    bytes.insert(bytes.begin(), stub.begin(), stub.end());
    test::write_file(dir_ / name, bytes);
    return dir_ / name;
  }

  TempDir dir_;
};

TEST_F(SevenzBehindStub, ExtractsWhatFollowsTheStub) {
  const fs::path plain = make("plain.7z", "-mx=5");
  const fs::path solid_enc = make("enc.7z", "-mx=3 -ms=on -mhe=on -psecret");
  // A program that handles 7z archives may hold the signature itself.
  const auto decoy = join({{'M', 'Z'}, filler(3000), {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4}, filler(1000)});
  const struct {
    const char* name;
    fs::path archive;
    std::optional<std::string> password;
  } cases[] = {
      {"zeros in front", behind(plain, filler(128000, 0), "zeros.exe"), std::nullopt},
      {"decoy signature in the stub", behind(plain, decoy, "decoy.exe"), std::nullopt},
      {"encrypted headers behind bytes", behind(solid_enc, filler(70001), "enc.exe"), "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    auto extracted = extract_archive(c.archive, out / "x", options(c.password));
    ASSERT_TRUE(extracted.ok()) << error_text(extracted);
    EXPECT_EQ(extracted->files, 3u);
    for (const char* rel : {"a.txt", "sub/b.bin", "sub/c.txt"})
      EXPECT_TRUE(test::read_file(out / "x" / rel) == test::read_file(dir_ / "src" / rel)) << rel;
    auto tested = extract_archive(c.archive, std::nullopt, options(c.password));
    EXPECT_TRUE(tested.ok()) << error_text(tested);
  }
}

TEST_F(SevenzBehindStub, AnArchiveBeyondTheScanIsUnrecognized) {
  const fs::path plain = make("plain.7z", "-mx=1");
  const fs::path far = behind(plain, filler(static_cast<size_t>(kStubScanLimit)), "far.exe");
  TempDir out;
  auto extracted = extract_archive(far, out / "x", options());
  ASSERT_FALSE(extracted.ok());
  EXPECT_TRUE(extracted.error().is(CoreErrorKind::UnknownFormat)) << error_text(extracted);
}

}  // namespace
}  // namespace quelva
