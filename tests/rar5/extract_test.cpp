// RAR 5 archives through the engine entry: the native decoders take what
// they can verify, the UnRAR library everything else, and the statistics
// line tells which route each file took.
#include <gtest/gtest.h>

#include "core/lib.h"
#include "tests/rar5/rar5_fixture.h"

namespace quelva {
namespace {

using test::TempDir;

// Builds small archives with the rar command, extracts them through extract_archive and compares
// what comes out with the source files. Each test also matches parts of the captured statistics
// text, because correct bytes alone would not show which decoder produced them. All extraction
// goes through one helper, which returns the result together with what the run wrote to stderr.
// Damage, passwords, solid archives and volumes are reached by changing the rar switches or
// patching the finished archive.
struct Run {
  CoreResult<Summary> result;
  std::string stats;
};

// Options come by value, so the caller's copy keeps its own conflict policy. Overwriting lets a
// test extract twice into one folder, as the password loop does with outp. The capture has to
// start before the extraction, since the statistics are read back from stderr.
Run extract(const fs::path& archive, const std::optional<fs::path>& out, Options o = {}) {
  test::ScopedEnv stats("QUELVA_STATS", "1");
  o.conflict = ConflictPolicy::overwrite();
  testing::internal::CaptureStderr();
  auto r = extract_archive(archive, out, o);
  return {std::move(r), testing::internal::GetCapturedStderr()};
}

TEST(Rar5Extract, EachFileByItsRoute) {
  QV_REQUIRE_TOOLS("rar", "unrar");
  TempDir dir;
  fs::create_directories(dir / "src/sub");
  for (int i = 0; i < 4; ++i)
    test::write_file(dir / "src/sub" / ("s" + std::to_string(i)), test::make_data(40000 + i, i, true));
  test::write_file(dir / "src/big", test::make_data(3u << 20, 9, true));
  // The link is the one entry the native path does not support: it accounts for the last 1 in the
  // statistics line and is left out of the file count of 5.
  ASSERT_EQ(test::run_shell("ln -s sub/s0 src/link", dir.path()), 0);
  // -ol keeps the link as a link, and -ep1 drops the src prefix, so the output can be compared
  // under names such as sub/s0.
  test::make_rar(dir.path(), "-m3 -ol -r -ep1", "a.rar", "src/*");
  // A decode budget of 2 MiB sends the 3 MiB file to the engine.
  test::ScopedEnv budget("QUELVA_BUDGET_MB", "2");
  Options o;
  o.threads = 4;
  auto r = extract(dir / "a.rar", dir / "out", o);
  ASSERT_TRUE(r.result.ok()) << format_core_error(r.result.error());
  EXPECT_EQ(r.result->files, 5u);
  EXPECT_EQ(r.result->dirs, 1u);
  for (const char* f : {"sub/s0", "sub/s1", "sub/s2", "sub/s3", "big"})
    EXPECT_TRUE(test::read_file(dir / "out" / f) == test::read_file(dir / "src" / f)) << f;
  EXPECT_NE(r.stats.find("rar5: 4 files by Quelva's decoder, 1 big files by the engine (multithreaded), 0 failed "
                         "the check, 1 not supported -> unRAR\n"),
            std::string::npos)
      << r.stats;
  // With QUELVA_NO_RAR5 nothing is native.
  test::ScopedEnv no_native("QUELVA_NO_RAR5", "");
  // The new folder makes sure that the bytes compared below come from this second run and not from
  // the first.
  auto all = extract(dir / "a.rar", dir / "out2", o);
  ASSERT_TRUE(all.result.ok());
  EXPECT_EQ(all.stats.find("rar5:"), std::string::npos);
  EXPECT_TRUE(test::read_file(dir / "out2/big") == test::read_file(dir / "src/big"));
}

TEST(Rar5Extract, GivenBackFilesMeetTheLibrarysVerdict) {
  QV_REQUIRE_TOOLS("rar", "unrar");
  TempDir dir;
  test::write_file(dir / "good", test::make_data(30000, 1, true));
  test::write_file(dir / "bad", test::make_data(30000, 2, true));
  test::make_rar(dir.path(), "-m3", "d.rar", "good bad");
  auto a = test::read_native(dir / "d.rar");
  const Rar5File* bad = test::find_file(a, "bad");
  auto bytes = test::read_file(dir / "d.rar");
  // Flips one bit halfway through the packed data of bad. Sizes and headers stay as they were, so
  // the archive still parses and only the content of this file is affected. Without volumes the
  // data lies in one piece, so the offset can be counted from the first.
  bytes[bad->pieces[0].offset + bad->packed_size / 2] ^= 0x20;
  test::write_file(dir / "d.rar", bytes);
  // The native check fails, the library's too: the run names the file.
  auto r = extract(dir / "d.rar", dir / "out");
  ASSERT_FALSE(r.result.ok());
  EXPECT_TRUE(r.result.error().is(CoreErrorKind::Damaged)) << format_core_error(r.result.error());
  // One damaged file fails the run as a whole, yet its neighbour must still be written in full.
  EXPECT_TRUE(test::read_file(dir / "out/good") == test::read_file(dir / "good"));
  EXPECT_NE(r.stats.find("1 files by Quelva's decoder, 0 big files by the engine (multithreaded), 1 failed"),
            std::string::npos)
      << r.stats;

  // Encrypted files and headers: right, wrong and missing password.
  test::make_rar(dir.path(), "-m3 -psecret", "p.rar", "good");
  // -p encrypts file data only, while -hp encrypts the headers too, so here even the list of files
  // needs the password. Both kinds must end in the same errors.
  test::make_rar(dir.path(), "-m3 -hpsecret", "h.rar", "good");
  for (const char* archive : {"p.rar", "h.rar"}) {
    Options right;
    right.password = "secret";
    auto ok = extract(dir / archive, dir / "outp", right);
    ASSERT_TRUE(ok.result.ok()) << archive;
    EXPECT_TRUE(test::read_file(dir / "outp/good") == test::read_file(dir / "good"));
    Options wrong;
    wrong.password = "nope";
    auto w = extract(dir / archive, std::nullopt, wrong);
    ASSERT_FALSE(w.result.ok());
    EXPECT_TRUE(w.result.error().is(CoreErrorKind::WrongPassword)) << format_core_error(w.result.error());
    auto none = extract(dir / archive, std::nullopt);
    ASSERT_FALSE(none.result.ok());
    EXPECT_TRUE(none.result.error().is(CoreErrorKind::PasswordRequired)) << format_core_error(none.result.error());
  }
}

TEST(Rar5Extract, SolidArchives) {
  QV_REQUIRE_TOOLS("rar", "unrar");
  TempDir dir;
  test::write_file(dir / "a", test::make_data(20000, 1, true));
  test::write_file(dir / "b", test::make_data(20000, 2, true));
  test::make_rar(dir.path(), "-s -m3", "s.rar", "a b");
  // -m0 stores the files uncompressed; with the solid flag set afterwards, this archive reaches
  // the stored count of the solid statistics line.
  test::make_rar(dir.path(), "-m0", "st.rar", "a b");
  test::mark_solid(dir / "st.rar");
  auto compressed = extract(dir / "s.rar", dir / "o1");
  ASSERT_TRUE(compressed.result.ok());
  EXPECT_NE(compressed.stats.find("rar5: solid archive, 2 files by the engine, 0 stored"), std::string::npos);
  // The engine's own lines: the window (two files of 20000 bytes: under
  // 1 MB), one batch of two blocks.
  EXPECT_NE(compressed.stats.find("engine: window 0 MB, 1 chunks, 2 blocks, phase A "), std::string::npos)
      << compressed.stats;
  // The match stops before the time, which differs from run to run.
  EXPECT_NE(compressed.stats.find("engine: scan done at "), std::string::npos);
  auto stored = extract(dir / "st.rar", dir / "o2");
  ASSERT_TRUE(stored.result.ok());
  EXPECT_NE(stored.stats.find("rar5: solid archive, 0 files by the engine, 2 stored"), std::string::npos);
  for (const char* f : {"a", "b"}) {
    EXPECT_TRUE(test::read_file(dir / "o1" / f) == test::read_file(dir / f));
    EXPECT_TRUE(test::read_file(dir / "o2" / f) == test::read_file(dir / f));
  }
}

TEST(Rar5Extract, VolumesWithAFileSplitAcrossThem) {
  QV_REQUIRE_TOOLS("rar", "unrar");
  TempDir dir;
  test::write_file(dir / "big", test::make_data(600000, 4, false));
  test::write_file(dir / "t.txt", test::make_data(50000, 5, true));
  // -v200k cuts the archive into volumes and -htb records BLAKE2 hashes instead of CRC32, so one
  // archive tests both the joining of pieces and the other checksum kind.
  test::make_rar(dir.path(), "-m3 -v200k -htb", "v.rar", "big t.txt");
  // Only the first volume is named; the others have to be found from it.
  auto r = extract(dir / "v.part1.rar", dir / "out");
  ASSERT_TRUE(r.result.ok()) << format_core_error(r.result.error());
  EXPECT_NE(r.stats.find("rar5: 2 files by Quelva's decoder"), std::string::npos) << r.stats;
  EXPECT_TRUE(test::read_file(dir / "out/big") == test::read_file(dir / "big"));
  EXPECT_TRUE(test::read_file(dir / "out/t.txt") == test::read_file(dir / "t.txt"));
}

}  // namespace
}  // namespace quelva
