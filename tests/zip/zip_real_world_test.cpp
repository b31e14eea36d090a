// ZIP archives as they come from the real world: data in front of the
// archive (self-extracting programs, padding, stray bytes), with or without
// offsets adjusted to it, and names that Unix writers store as UTF-8 without
// the UTF-8 flag. The archives go through the engine entry, kind detection
// included.
#include <gtest/gtest.h>

#include "core/lib.h"
#include "core/os/os.h"
#include "tests/zip/zip_test_util.h"

namespace quelva::test {
namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

void make_source(const fs::path& src) {
  write_file(src / "d/a.txt", std::string("alpha\n"));
  write_file(src / "d/sub/b.bin", make_data(50000, 11, false));
  write_file(src / "c.txt", make_data(90000, 12, true));
}

TEST(ZipRealWorld, DataInFrontOfTheArchive) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  make_source(dir / "src");
  // a.zip plain; z64.zip with Zip64 end records (zip -fz; zip -A cannot
  // adjust those).
  ASSERT_EQ(run_shell("zip -qr ../a.zip d c.txt && zip -qr -fz ../z64.zip d c.txt", dir / "src"), 0);
  std::string stub_exe = "MZ" + std::string(4094, '\0');
  auto noise = make_data(70000, 13, false);  // longer than any comment, no signature
  struct Case {
    const char* name;
    const char* zip;
    std::string before;
    bool adjusted;  // offsets rewritten to count from the file's start (zip -A)
  } cases[] = {
      {"one-byte.zip", "a.zip", "x", false},
      {"stub.exe", "a.zip", stub_exe, false},
      {"stub-adjusted.exe", "a.zip", stub_exe, true},
      {"noise.zip", "a.zip", std::string(noise.begin(), noise.end()), false},
      {"noise-adjusted.zip", "a.zip", std::string(noise.begin(), noise.end()), true},
      {"stub64.exe", "z64.zip", stub_exe, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zip = read_file(dir / c.zip);
    std::string data = c.before + std::string(zip.begin(), zip.end());
    write_file(dir / c.name, data);
    if (c.adjusted) {
      ASSERT_EQ(run_shell(std::string("zip -qA ") + c.name, dir.path()), 0);
    }
    auto out = dir / (std::string("out-") + c.name);
    auto r = extract_archive(dir / c.name, out, options_with());
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r.value().files, 3u);
    auto want = read_tree(dir / "src"), got = read_tree(out);
    ASSERT_EQ(got.size(), want.size());
    for (auto& [name, f] : want) {
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_EQ(got[name].size, f.size) << name;
      EXPECT_EQ(got[name].crc, f.crc) << name;
    }
    // A test run reads the same entries.
    auto t = extract_archive(dir / c.name, std::nullopt, options_with());
    ASSERT_TRUE(t.ok()) << error_text(t);
    EXPECT_EQ(t.value().bytes, 6u + 50000u + 90000u);
  }
}

// Without any tool (this one runs under wine too): a stub in front of an
// archive whose offsets count from the archive's own start.
TEST(ZipRealWorld, HandMadeArchiveBehindAStub) {
  TempDir dir;
  ZipBuilder b;
  b.add(ZipBuilder::stored("in/one.txt", bytes("first file")));
  auto deflated = ZipBuilder::stored("two.txt", {});
  auto plain = make_data(20000, 14, true);
  deflated.data = raw_deflate(plain);
  deflated.method = 8;
  deflated.crc = crc_of(plain);
  deflated.uncompressed = plain.size();
  b.add(deflated);
  auto zip = b.build();
  for (size_t stub : {size_t(1), size_t(512), size_t(70000)}) {
    SCOPED_TRACE(stub);
    std::vector<uint8_t> data = make_data(stub, 15, false);
    data[0] = 'M';
    data.insert(data.end(), zip.begin(), zip.end());
    write_file(dir / "s.exe", data);
    auto out = dir / ("out-" + std::to_string(stub));
    auto r = extract_archive(dir / "s.exe", out, options_with());
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(read_text(out / "in/one.txt"), "first file");
    EXPECT_EQ(read_file(out / "two.txt"), plain);
  }
}

TEST(ZipRealWorld, PrefixedArchiveSplitIntoNumberedParts) {
  QV_REQUIRE_TOOLS("zip", "split");
  TempDir dir;
  make_source(dir / "src");
  ASSERT_EQ(run_shell("zip -qr ../a.zip d c.txt", dir / "src"), 0);
  auto zip = read_file(dir / "a.zip");
  write_file(dir / "p.exe", "MZ" + std::string(3000, 'z') + std::string(zip.begin(), zip.end()));
  ASSERT_EQ(run_shell("split -b 40000 -d -a 3 --numeric-suffixes=1 p.exe p.exe.", dir.path()), 0);
  auto r = extract_archive(dir / "p.exe.002", dir / "out", options_with());
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r.value().files, 3u);
}

TEST(ZipNames, UnixWritersStoreUtf8WithoutTheFlag) {
  struct Case {
    uint16_t made_by;
    uint16_t flags;
    std::string raw;
    std::string name;
  } cases[] = {
      // Unix and macOS hosts: valid UTF-8 is UTF-8.
      {0x031E, 0, "na\xC3\xAFve.txt", "na\xC3\xAFve.txt"},
      {0x031E, 0, "\xE8\x8A\xB1\xE5\xAD\x90", "\xE8\x8A\xB1\xE5\xAD\x90"},
      {0x1314, 0, "caf\xC3\xA9", "caf\xC3\xA9"},
      // ... and anything else is still code page 437.
      {0x031E, 0, "\x81" "ber", "\xC3\xBC" "ber"},
      {0x031E, 0, "\xC3", "\xE2\x94\x9C"},
      // Other hosts keep code page 437 even for bytes that read as UTF-8.
      {0x0014, 0, "\xC3\xBC", "\xE2\x94\x9C\xE2\x95\x9D"},
      {0x0A3F, 0, "\xC3\xBC", "\xE2\x94\x9C\xE2\x95\x9D"},
      {0x0714, 0, "\xC3\xBC", "\xE2\x94\x9C\xE2\x95\x9D"},
      // The flag decides on every host; invalid bytes become U+FFFD.
      {0x0014, kZipFlagUtf8, "\xC3\xBC", "\xC3\xBC"},
      {0x031E, kZipFlagUtf8, "a\xFF", "a\xEF\xBF\xBD"},
      {0x031E, 0, "plain.txt", "plain.txt"},
  };
  ZipBuilder b;
  for (const auto& c : cases) {
    auto e = ZipBuilder::stored("", bytes("x"));
    e.name.assign(c.raw.begin(), c.raw.end());
    e.made_by = c.made_by;
    e.flags = c.flags;
    b.add(e);
  }
  auto zip = b.build();
  MemoryZipSource src(zip.data(), zip.size());
  auto a = ZipArchive::open(src, true);
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_EQ(a.value().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(a.value().entry(i).name, cases[i].name) << "entry " << i << " made by " << cases[i].made_by;
}

TEST(ZipNames, InfoZipNamesOnLinuxComeOutAsWritten) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  const char* names[] = {"na\xC3\xAFve.txt", "\xE8\x8A\xB1\xE5\xAD\x90/\xE5\x90\x8D.txt", "plain.txt"};
  for (const char* n : names) write_file(dir / "src" / os::path_from_utf8(n), std::string(n));
  // The C locale: Info-ZIP stores the bytes as they are, no flag, no
  // Unicode Path field.
  ASSERT_EQ(run_shell("LC_ALL=C zip -qr ../a.zip .", dir / "src"), 0);
  auto r = extract_archive(dir / "a.zip", dir / "out", options_with());
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r.value().files, 3u);
  for (const char* n : names) {
    auto p = dir / "out" / os::path_from_utf8(n);
    ASSERT_TRUE(fs::exists(p)) << n;
    EXPECT_EQ(read_text(p), n);
  }
}

}  // namespace
}  // namespace quelva::test
