// Archives behind a self-extracting stub, for the RAR and 7z tests: byte
// building blocks for hand-made files, and a fixture with a small source
// tree whose archives (made by the format's tool) get stubs put in front.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/detect.h"
#include "core/error.h"
#include "core/lib.h"
#include "tests/support/test_support.h"

namespace quelva::test {

inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `v` without its last byte.
inline std::vector<uint8_t> cut_short(std::vector<uint8_t> v) {
  v.pop_back();
  return v;
}

inline std::vector<uint8_t> filler(size_t n, uint8_t byte = 0x90) { return std::vector<uint8_t>(n, byte); }

// The source tree: a.txt, sub/b.bin (random), sub/c.txt (text).
class StubbedArchives : public ::testing::Test {
 protected:
  static constexpr const char* kFiles[] = {"a.txt", "sub/b.bin", "sub/c.txt"};

  void SetUp() override {
    fs::create_directories(dir_ / "src/sub");
    write_file(dir_ / "src/a.txt", "alpha\n");
    write_file(dir_ / "src/sub/b.bin", make_data(300000, 7, false));
    write_file(dir_ / "src/sub/c.txt", make_data(200000, 8, true));
  }

  fs::path src() const { return dir_ / "src"; }

  // `archive` with `stub` in front, as a new file `name`.
  fs::path behind(const fs::path& archive, const std::vector<uint8_t>& stub, const std::string& name) {
    auto bytes = read_file(archive);
    bytes.insert(bytes.begin(), stub.begin(), stub.end());
    write_file(dir_ / name, bytes);
    return dir_ / name;
  }

  // Extracts `archive` with the whole of kStubScanLimit in front of it:
  // nothing is found there.
  void expect_unrecognized_beyond_the_scan(const fs::path& archive) {
    const fs::path far = behind(archive, filler(static_cast<size_t>(kStubScanLimit)), "far.exe");
    TempDir out;
    auto extracted = extract_archive(far, out / "x", options());
    ASSERT_FALSE(extracted.ok());
    EXPECT_TRUE(extracted.error().is(CoreErrorKind::UnknownFormat)) << format_core_error(extracted.error());
  }

  static Options options(std::optional<std::string> password = std::nullopt) {
    Options o;
    o.threads = 4;
    o.password = std::move(password);
    o.conflict = ConflictPolicy::overwrite();
    return o;
  }

  TempDir dir_;
};

}  // namespace quelva::test
