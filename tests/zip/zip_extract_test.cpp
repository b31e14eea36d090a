// Extraction and test runs over archives made at test time by real tools:
// Info-ZIP's zip, 7-Zip and Python's zipfile.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/os/os.h"
#include "core/zip_crypto.h"
#include "tests/zip/zip_test_util.h"

namespace quelva::test {
namespace {

// A small tree: text, random bytes, an empty file, a nested folder. Names
// outside ASCII are tried where the tool marks them as UTF-8; Info-ZIP's
// unmarked ones have their own test (zip_real_world_test).
void make_tree(const fs::path& root, bool ascii_names = true) {
  write_file(root / "t/readme.txt", make_data(70000, 1, true));
  write_file(root / "t/random.bin", make_data(40000, 2, false));
  write_file(root / "t/empty.txt", std::string());
  const char* deep_name = ascii_names ? "name.txt" : "n\xC3\xA4me.txt";
  write_file(root / "t/sub/deep" / os::path_from_utf8(deep_name), make_data(3000, 3, true));
  fs::create_directories(root / "t/emptydir");
}

void expect_same_tree(const fs::path& want, const fs::path& got) {
  auto a = read_tree(want), b = read_tree(got);
  ASSERT_EQ(a.size(), b.size());
  for (auto& [name, f] : a) {
    auto it = b.find(name);
    ASSERT_NE(it, b.end()) << name;
    EXPECT_EQ(it->second.is_dir, f.is_dir) << name;
    EXPECT_EQ(it->second.size, f.size) << name;
    EXPECT_EQ(it->second.crc, f.crc) << name;
  }
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
#endif
}

TEST(ZipTools, InfoZipTreeWithTimes) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  make_tree(dir / "src");
  ASSERT_EQ(run_shell("touch -d '2021-03-04 05:06:07' t/readme.txt", dir / "src"), 0);
  ASSERT_EQ(run_shell("zip -qr ../a.zip t && zip -q0 ../a.zip t/random.bin", dir / "src"), 0);
  auto r = run_zip(dir / "a.zip", dir / "out", options_with());
  ASSERT_TRUE(r.ok()) << error_text(r);
  expect_same_tree(dir / "src", dir / "out");
  EXPECT_EQ(r.value().files, 4u);
  // Info-ZIP's extended timestamp carries the exact second.
  auto want = os::stat(dir / "src/t/readme.txt", true), got = os::stat(dir / "out/t/readme.txt", true);
  ASSERT_TRUE(want.ok() && got.ok());
  EXPECT_EQ(got.value().mtime.value / 10000000, want.value().mtime.value / 10000000);

  // A test run counts the same and creates nothing.
  auto t = run_zip(dir / "a.zip", std::nullopt, options_with());
  ASSERT_TRUE(t.ok()) << error_text(t);
  EXPECT_EQ(t.value().files, 4u);
  EXPECT_EQ(t.value().bytes, 70000u + 40000u + 3000u);
}

TEST(ZipTools, DosTimeWithoutExtraFields) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  write_file(dir / "f.txt", std::string("x"));
  ASSERT_EQ(run_shell("touch -d '2019-07-08 09:10:12' f.txt && zip -qX a.zip f.txt", dir.path()), 0);
  auto r = run_zip(dir / "a.zip", dir / "out", options_with());
  ASSERT_TRUE(r.ok()) << error_text(r);
  auto got = os::stat(dir / "out/f.txt", true);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().mtime, *local_datetime_to_filetime(2019, 7, 8, 9, 10, 12));
}

TEST(ZipTools, PipedInputUsesDataDescriptors) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  // Piped input gets a data descriptor; with -P the password check byte
  // then comes from the DOS time.
  ASSERT_EQ(run_shell("echo hello | zip -q plain.zip - && echo hello | zip -q -P sesame crypt.zip -", dir.path()), 0);
  auto r = run_zip(dir / "plain.zip", dir / "out", options_with());
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(read_text(dir / "out/-"), "hello\n");
  auto c = run_zip(dir / "crypt.zip", dir / "out2", options_with("sesame"));
  ASSERT_TRUE(c.ok()) << error_text(c);
  EXPECT_EQ(read_text(dir / "out2/-"), "hello\n");
}

TEST(ZipTools, InfoZipPasswords) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  make_tree(dir / "src");
  ASSERT_EQ(run_shell("zip -qr -P 'open sesame' ../a.zip t", dir / "src"), 0);
  auto r = run_zip(dir / "a.zip", dir / "out", options_with("open sesame"));
  ASSERT_TRUE(r.ok()) << error_text(r);
  expect_same_tree(dir / "src", dir / "out");
  EXPECT_EQ(error_text(run_zip(dir / "a.zip", std::nullopt, options_with("wrong"))), "wrong password");
  EXPECT_EQ(error_text(run_zip(dir / "a.zip", std::nullopt, options_with())),
            "the archive is encrypted; a password is required");
}

// A wrong password that happens to pass ZipCrypto's one-byte check is still
// found out (by the decompressor or the CRC-32) and reported as wrong.
TEST(ZipTools, WrongPasswordPassingTheCheckByte) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  write_file(dir / "f.txt", make_data(5000, 8, true));
  ASSERT_EQ(run_shell("zip -q -P right a.zip f.txt", dir.path()), 0);
  auto zip = read_file(dir / "a.zip");
  auto archive = open_zip_mapped(zip.data(), zip.size());
  ASSERT_TRUE(archive.ok());
  const ZipEntry& e = archive.value().entry(0);
  MemoryZipSource src(zip.data(), zip.size());
  uint64_t data = archive.value().data_start(0, src).value();
  const uint8_t check = zipcrypto_check_byte(e.flags, e.dos_time, e.crc32);
  std::string impostor;
  for (int i = 0; i < 100000 && impostor.empty(); ++i) {
    std::string pw = "guess" + std::to_string(i);
    MemoryReader header(zip.data() + data, 12);
    if (read_zipcrypto_header(header, pw, check).ok()) impostor = pw;
  }
  ASSERT_FALSE(impostor.empty());
  EXPECT_EQ(error_text(run_zip(dir / "a.zip", std::nullopt, options_with(impostor))), "wrong password");
  EXPECT_TRUE(run_zip(dir / "a.zip", std::nullopt, options_with("right")).ok());
}

TEST(ZipTools, CancelledRun) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  make_tree(dir / "src");
  ASSERT_EQ(run_shell("zip -qr ../a.zip t", dir / "src"), 0);
  for (const char* kind : {"hdd", "ssd"}) {
    SCOPED_TRACE(kind);
    set_env("QUELVA_DISK", kind);
    Options o = options_with();
    o.progress = std::make_shared<JobProgress>();
    o.progress->cancel = true;
    auto r = run_zip(dir / "a.zip", dir / "out", o);
    set_env("QUELVA_DISK", nullptr);
    EXPECT_EQ(error_text(r), "cancelled");
    EXPECT_FALSE(fs::exists(dir / "out/t/readme.txt"));
  }
}

// Every method and encryption 7-Zip writes into ZIP archives.
TEST(ZipTools, SevenZipMethodsAndEncryption) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  make_tree(dir / "src", false);
  struct Case {
    const char* switches;
    const char* password;
  } cases[] = {
      {"-mm=Deflate", nullptr},
      {"-mm=Deflate64", nullptr},
      {"-mm=BZip2", nullptr},
      {"-mm=LZMA", nullptr},
      {"-mm=PPMd", nullptr},
      {"-mm=Copy", nullptr},
      {"-mm=Deflate -mem=ZipCrypto", "pw1"},
      {"-mm=LZMA -mem=ZipCrypto", "pw2"},
      {"-mm=Deflate -mem=AES256", "pw3"},
      {"-mm=LZMA -mem=AES256", "pw4"},
      {"-mm=Copy -mem=AES128", "pw5"},
      {"-mm=BZip2 -mem=AES192", "pw6"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.switches);
    std::string name = "a" + std::to_string(n++) + ".zip";
    std::string cmd = std::string("7zz a -bd -tzip ") + c.switches + (c.password ? std::string(" -p") + c.password : "") +
                      " ../" + name + " t >/dev/null";
    ASSERT_EQ(run_shell(cmd, dir / "src"), 0);
    std::optional<std::string> pw;
    if (c.password) pw = c.password;
    auto out = dir / ("out" + std::to_string(n));
    auto r = run_zip(dir / os::path_from_utf8(name), out, options_with(pw));
    if (!r.ok()) {
      ADD_FAILURE() << error_text(r);
      continue;
    }
    expect_same_tree(dir / "src", out);
    if (c.password) {
      EXPECT_EQ(error_text(run_zip(dir / os::path_from_utf8(name), std::nullopt, options_with("not it"))),
                "wrong password");
      EXPECT_EQ(error_text(run_zip(dir / os::path_from_utf8(name), std::nullopt, options_with())),
                "the archive is encrypted; a password is required");
    }
  }
}

// Random damage in archives of the methods the reader's own entry reader
// decodes (Deflate64, BZip2, PPMd, ZipCrypto): an error or a result, never
// a crash (the sanitizer build runs this too).
TEST(ZipTools, RandomDamageInLibraryMethods) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  write_file(dir / "src/a.txt", make_data(20000, 31, true));
  write_file(dir / "src/b.txt", make_data(9000, 32, true));
  std::vector<std::vector<uint8_t>> archives;
  for (const char* sw : {"-mm=Deflate64", "-mm=BZip2", "-mm=PPMd", "-mm=Deflate -mem=ZipCrypto -ppw"}) {
    ASSERT_EQ(run_shell(std::string("7zz a -bd -tzip ") + sw + " ../m.zip a.txt b.txt >/dev/null", dir / "src"), 0);
    archives.push_back(read_file(dir / "m.zip"));
    fs::remove(dir / "m.zip");
  }
  uint64_t seed = 777;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (int round = 0; round < 120; ++round) {
    auto bad = archives[round % archives.size()];
    for (int k = 0, flips = 1 + int(next() % 3); k < flips; ++k) bad[next() % bad.size()] ^= uint8_t(1 + next() % 255);
    write_file(dir / "bad.zip", bad);
    (void)run_zip(dir / "bad.zip", std::nullopt, options_with("pw", 2));
  }
}

TEST(ZipTools, PythonLzmaBzip2AndZip64) {
  QV_REQUIRE_TOOLS("python3");
  TempDir dir;
  auto data = make_data(100000, 5, true);
  write_file(dir / "d.bin", data);
  const char* script =
      "import zipfile\n"
      "d = open('d.bin','rb').read()\n"
      "for name, m in (('l.zip', zipfile.ZIP_LZMA), ('b.zip', zipfile.ZIP_BZIP2), ('z.zip', zipfile.ZIP_DEFLATED)):\n"
      "  with zipfile.ZipFile(name, 'w', m) as z:\n"
      "    with z.open('f.bin', 'w', force_zip64=True) as f: f.write(d)\n"
      "    z.writestr('g.txt', 'small')\n";
  write_file(dir / "mk.py", std::string(script));
  ASSERT_EQ(run_shell("python3 mk.py", dir.path()), 0);
  for (const char* name : {"l.zip", "b.zip", "z.zip"}) {
    SCOPED_TRACE(name);
    auto out = dir / (std::string("out-") + name);
    auto r = run_zip(dir / name, out, options_with());
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(read_file(out / "f.bin"), data);
    EXPECT_EQ(read_text(out / "g.txt"), "small");
  }
}

TEST(ZipTools, DamagedAndTruncatedArchives) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  write_file(dir / "big.txt", make_data(200000, 6, true));
  ASSERT_EQ(run_shell("zip -q a.zip big.txt", dir.path()), 0);
  auto zip = read_file(dir / "a.zip");
  auto damaged = zip;
  damaged[30 + 7 + 28 + 500] ^= 0xFF;  // inside the Deflate data
  write_file(dir / "damaged.zip", damaged);
  EXPECT_EQ(error_text(run_zip(dir / "damaged.zip", std::nullopt, options_with())),
            "\"big.txt\" is damaged (checksum mismatch); the archive is corrupt or incomplete");
  auto cut = zip;
  cut.resize(zip.size() / 2);
  write_file(dir / "cut.zip", cut);
  auto r = run_zip(dir / "cut.zip", dir / "out", options_with());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(CoreErrorKind::Zip)) << error_text(r);
}

TEST(ZipTools, SelectionWithBaseFolder) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  make_tree(dir / "src");
  ASSERT_EQ(run_shell("zip -qr ../a.zip t", dir / "src"), 0);
  Options o = options_with();
  o.selection = Selection{{"t/sub"}, "t"};
  auto r = run_zip(dir / "a.zip", dir / "out", o);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r.value().files, 1u);
  EXPECT_TRUE(fs::exists(dir / "out/sub/deep/name.txt"));
  EXPECT_FALSE(fs::exists(dir / "out/readme.txt"));
  EXPECT_FALSE(fs::exists(dir / "out/t"));
}

// Both access paths give the same tree: "hdd" reads through the one lock in
// archive order, "ssd" maps the archive.
TEST(ZipTools, BothDiskKinds) {
  QV_REQUIRE_TOOLS("zip");
  EXPECT_EQ(disk_kind_override(std::string("hdd")), DiskKind::Hdd);
  EXPECT_EQ(disk_kind_override(std::string("ssd")), DiskKind::Ssd);
  EXPECT_EQ(disk_kind_override(std::string("HDD")), std::nullopt);
  EXPECT_EQ(disk_kind_override(std::nullopt), std::nullopt);
  TempDir dir;
  make_tree(dir / "src");
  ASSERT_EQ(run_shell("zip -qr ../a.zip t", dir / "src"), 0);
  for (const char* kind : {"hdd", "ssd"}) {
    SCOPED_TRACE(kind);
    set_env("QUELVA_DISK", kind);
    EXPECT_EQ(detect_disk_kind(dir / "a.zip"), std::string(kind) == "hdd" ? DiskKind::Hdd : DiskKind::Ssd);
    auto out = dir / (std::string("out-") + kind);
    auto r = run_zip(dir / "a.zip", out, options_with());
    set_env("QUELVA_DISK", nullptr);
    ASSERT_TRUE(r.ok()) << error_text(r);
    expect_same_tree(dir / "src", out);
  }
}

TEST(ZipTools, SplitIntoNumberedParts) {
  QV_REQUIRE_TOOLS("zip", "split");
  TempDir dir;
  make_tree(dir / "src");
  ASSERT_EQ(run_shell("zip -qr ../a.zip t && cd .. && split -b 20000 -d -a 3 --numeric-suffixes=1 a.zip a.zip.",
                      dir / "src"),
            0);
  ASSERT_TRUE(fs::exists(dir / "a.zip.002"));
  auto r = run_zip(dir / "a.zip.001", dir / "out", options_with());
  ASSERT_TRUE(r.ok()) << error_text(r);
  expect_same_tree(dir / "src", dir / "out");

  // The listing reads the joined parts too.
  auto input = open_input(dir / "a.zip.001", options_with());
  ASSERT_TRUE(input.ok() && input.value().volumes);
  auto rows = list_zip_input(input.value());
  ASSERT_TRUE(rows.ok()) << format_core_error(rows.error());
  size_t files = 0;
  for (auto& row : rows.value()) files += !row.is_dir;
  EXPECT_EQ(files, 4u);
}

TEST(ZipTools, ProgressTotalIsPublished) {
  QV_REQUIRE_TOOLS("zip");
  TempDir dir;
  make_tree(dir / "src");
  ASSERT_EQ(run_shell("zip -qr ../a.zip t", dir / "src"), 0);
  Options o = options_with();
  o.progress = std::make_shared<JobProgress>();
  auto r = run_zip(dir / "a.zip", std::nullopt, o);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(o.progress->total_bytes.load(), 113000u);
  EXPECT_EQ(o.progress->files_done.load(), 4u);
}

}  // namespace
}  // namespace quelva::test
