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

// WinZip AES data changed after the archive was made, read with the right
// password: the verifier passes and the authentication code fails, which is
// damage (a wrong password would have failed the verifier). A file it was to
// replace stays as it was.
TEST(ZipTools, TamperedAesDataIsDamageNotAWrongPassword) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  write_file(dir / "src/d.bin", make_data(60000, 41, false));
  for (const char* method : {"Deflate", "LZMA", "Copy", "BZip2"}) {
    SCOPED_TRACE(method);
    fs::remove(dir / "t.zip");
    ASSERT_EQ(run_shell(std::string("7zz a -bd -tzip -mm=") + method + " -mem=AES256 -pgood ../t.zip d.bin >/dev/null",
                        dir / "src"),
              0);
    auto bytes = read_file(dir / "t.zip");
    bytes[bytes.size() / 2] ^= 0x5A;  // inside the one entry's encrypted data
    write_file(dir / "t.zip", bytes);
    for (bool test_run : {true, false}) {
      const fs::path out = dir / (std::string("out-") + method);
      if (!test_run) write_file(out / "d.bin", "the user's own bytes");
      Options options = options_with("good");
      if (!test_run) options.conflict = ConflictPolicy::overwrite();
      auto r = run_zip(dir / "t.zip", test_run ? std::nullopt : std::optional<fs::path>(out), options);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is(CoreErrorKind::Damaged)) << error_text(r);
      if (!test_run) EXPECT_EQ(read_text(out / "d.bin"), "the user's own bytes");
    }
  }
}

// Damage inside an entry's data, in archives of the methods the reader's
// own entry reader decodes (Deflate64, BZip2, PPMd, ZipCrypto), at its
// first byte, its middle and near its end (a coder's last few bytes may be
// flush or padding that no decoder needs): the run fails. A plain entry is
// reported damaged; an encrypted one as a wrong password, since a password
// that passes the check byte and gives a CRC mismatch cannot be told from
// damage. (Random damage anywhere is the ZIP fuzz target's work.)
TEST(ZipTools, DamagedDataInLibraryMethods) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  write_file(dir / "src/a.txt", make_data(20000, 31, true));
  write_file(dir / "src/b.txt", make_data(9000, 32, true));
  struct Case {
    const char* switches;
    size_t header;  // bytes before the coded data (the ZipCrypto header)
    CoreErrorKind kind;
  };
  const Case cases[] = {
      {"-mm=Deflate64", 0, CoreErrorKind::Damaged},
      {"-mm=BZip2", 0, CoreErrorKind::Damaged},
      {"-mm=PPMd", 0, CoreErrorKind::Damaged},
      {"-mm=Deflate -mem=ZipCrypto -ppw", 12, CoreErrorKind::WrongPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    ASSERT_EQ(run_shell(std::string("7zz a -bd -tzip ") + c.switches + " ../m.zip a.txt b.txt >/dev/null", dir / "src"),
              0);
    const auto good = read_file(dir / "m.zip");
    fs::remove(dir / "m.zip");
    // a.txt comes first: its data follows the local header's name and extra.
    ASSERT_GT(good.size(), 30u);
    auto le16 = [&](size_t at) { return size_t(good[at]) | size_t(good[at + 1]) << 8; };
    const size_t start = 30 + le16(26) + le16(28);
    const size_t packed = le16(18) | le16(20) << 16;
    ASSERT_GT(packed, c.header + 64);
    ASSERT_LE(start + packed, good.size());
    write_file(dir / "good.zip", good);
    ASSERT_TRUE(run_zip(dir / "good.zip", std::nullopt, options_with("pw", 2)).ok());
    for (size_t at : {c.header, packed / 2, packed - 8}) {
      SCOPED_TRACE(at);
      auto bad = good;
      bad[start + at] ^= 0x5A;
      write_file(dir / "bad.zip", bad);
      auto r = run_zip(dir / "bad.zip", std::nullopt, options_with("pw", 2));
      if (r.ok()) {
        ADD_FAILURE() << "damage in a.txt went unnoticed";
        continue;
      }
      EXPECT_EQ(r.error().kind(), c.kind) << error_text(r);
      if (c.kind == CoreErrorKind::Damaged) {
        EXPECT_EQ(r.error().name(), "a.txt") << error_text(r);
      }
    }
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
