// The add command: name checks, the existing-archive rule, the temporary
// file, levels, threads and AES; every archive it writes is checked by
// other programs (7zz, unzip).
#include <gtest/gtest.h>

#include <cmath>

#include "tests/cli/run_quelva.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// The tests run the built program as a child process, each in its own temporary folder, and judge
// it by exit code, output text and what is left on disk. Paths are given relative to that folder,
// so messages can be compared as exact strings, with the elapsed time replaced by T through
// without_time. The check below is a macro because GTEST_SKIP returns from the function it stands
// in; inside a helper function it would not end the test.
#define QV_REQUIRE_PROGRAM() \
  if (!can_run_program()) GTEST_SKIP() << "the program cannot run as a child here"

// The tree counts as 4 files and 2 folders (in and in/sub) with 6 + 3145745 + 1048576 + 0 =
// 4194327 bytes, printed as 4.0 MiB. The expected summary lines below repeat these numbers, so a
// change here must be carried over to them.
void make_inputs(const fs::path& root) {
  fs::create_directories(root / "in/sub");
  write_file(root / "in/a.txt", "alpha\n");
  // Three full MiB and a 17-byte tail: the last piece is a short one.
  write_file(root / "in/sub/text.txt", make_data(3 * 1048576 + 17, 3, true));  // four pieces
  write_file(root / "in/sub/noise.bin", make_data(1048576, 4, false));         // exactly one piece
  write_file(root / "in/sub/empty.txt", "");
}

TEST(CliAdd, NameCheckTouchesNothing) {
  QV_REQUIRE_PROGRAM();
  TempDir dir;
  write_file(dir / "f.txt", "x");
  // The names probe the end of the string: .zip in the middle, no extension, nothing before the
  // extension, a longer extension, and another format.
  for (const char* name : {"out.zip.bak", "out", ".zip", "out.zipx", "out.7z"}) {
    ProgramRun r = run_quelva({"a", name, "f.txt"}, dir.path());
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, "error: Quelva creates ZIP archives: name it .zip\n") << name;
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  // The extension is compared without regard to case, and the file keeps the spelling it was
  // given.
  ProgramRun upper = run_quelva({"a", "out.ZIP", "f.txt"}, dir.path());
  EXPECT_EQ(upper.code, 0) << upper.err;
  EXPECT_TRUE(fs::exists(dir / "out.ZIP"));
}

TEST(CliAdd, WritesArchivesOthersRead) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("7zz", "unzip");
  TempDir dir;
  make_inputs(dir.path());
  ProgramRun r = run_quelva({"add", "out.zip", "in"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // Must equal the sum of the sizes in make_inputs, since the percentage below is worked out from
  // it.
  const uint64_t input_bytes = 6 + 3 * 1048576 + 17 + 1048576;
  const uint64_t size = fs::file_size(dir / "out.zip");
  // Rounded to the nearest whole number; the program's own figure has to round the same way for
  // the text to match.
  const long pct = std::lround(100.0 * static_cast<double>(size) / static_cast<double>(input_bytes));
  // Only the first line is predictable; the second holds the compressed size.
  const std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(without_time(first), "Added 4 files, 2 dirs, 4.0 MiB in T");
  EXPECT_NE(r.out.find("\n  -> out.zip ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", " + std::to_string(pct) + "% of the original)\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir / "out.zip.quelva-tmp"));

  EXPECT_EQ(run_shell("unzip -tq out.zip >/dev/null", dir.path()), 0);
  EXPECT_EQ(run_shell("7zz t out.zip >/dev/null", dir.path()), 0);
  // The stored names keep the leading in/, so the files land under check/in.
  ASSERT_EQ(run_shell("unzip -q out.zip -d check", dir.path()), 0);
  EXPECT_EQ(read_file(dir / "check/in/sub/text.txt"), read_file(dir / "in/sub/text.txt"));
  EXPECT_EQ(read_file(dir / "check/in/sub/noise.bin"), read_file(dir / "in/sub/noise.bin"));
  EXPECT_TRUE(fs::exists(dir / "check/in/sub/empty.txt"));
}

// One out.zip goes through four runs in a fixed order. The first three must fail and leave its
// text untouched; only the last may replace it.
TEST(CliAdd, ExistingArchiveNeedsYes) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  make_inputs(dir.path());
  write_file(dir / "out.zip", "old archive");
  ProgramRun refused = run_quelva({"a", "out.zip", "in/a.txt"}, dir.path());
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "error: creating out.zip: out.zip: the archive already exists: the archive already exists\n");
  EXPECT_EQ(read_text(dir / "out.zip"), "old archive");

  // A failing input stops before the temporary file exists: the old archive stays.
  ProgramRun bad_input = run_quelva({"a", "-y", "out.zip", "no-such-file"}, dir.path());
  EXPECT_EQ(bad_input.code, 1);
  // rfind with position 0 tests for a prefix, so the system's own wording after it is not pinned.
  EXPECT_EQ(bad_input.err.rfind("error: creating out.zip: no-such-file: ", 0), 0u) << bad_input.err;
  EXPECT_EQ(read_text(dir / "out.zip"), "old archive");
  EXPECT_FALSE(fs::exists(dir / "out.zip.quelva-tmp"));

  // The archive is written under the temporary name first: where that name
  // cannot be created the archive stays untouched.
  fs::create_directories(dir / "out.zip.quelva-tmp");
  ProgramRun blocked = run_quelva({"a", "-y", "out.zip", "in/a.txt"}, dir.path());
  EXPECT_EQ(blocked.code, 1);
  EXPECT_EQ(blocked.err.rfind("error: creating out.zip: out.zip.quelva-tmp: ", 0), 0u) << blocked.err;
  EXPECT_EQ(read_text(dir / "out.zip"), "old archive");
  // Without this the folder would block the next run in the same way.
  fs::remove(dir / "out.zip.quelva-tmp");

  ProgramRun replaced = run_quelva({"a", "-y", "out.zip", "in/a.txt"}, dir.path());
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(run_shell("7zz t out.zip >/dev/null", dir.path()), 0);
  EXPECT_FALSE(fs::exists(dir / "out.zip.quelva-tmp"));
}

TEST(CliAdd, ArchiveInsideItsInputIsLeftOut) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("unzip");
  TempDir dir;
  make_inputs(dir.path());
  // The first run puts the archive into the folder that the second run then adds as a whole, so
  // the walk meets its own output file.
  ASSERT_EQ(run_quelva({"a", "in/self.zip", "in/a.txt"}, dir.path()).code, 0);
  ProgramRun again = run_quelva({"a", "-y", "in/self.zip", "in"}, dir.path());
  ASSERT_EQ(again.code, 0) << again.err;
  auto names = shell_output("unzip -Z1 in/self.zip", dir.path());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->find("self.zip"), std::string::npos) << *names;
  // Shows that the listing has content; an empty one would pass the check above as well.
  EXPECT_NE(names->find("in/a.txt"), std::string::npos) << *names;
}

TEST(CliAdd, LinksAreLeftOutAndCounted) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("unzip");
  TempDir dir;
  make_inputs(dir.path());
  // The target is relative to the link, so it resolves to in/a.txt. A program that followed links
  // would count five files instead of four.
  fs::create_symlink("a.txt", dir / "in/link.txt");
  ProgramRun r = run_quelva({"a", "l.zip", "in"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(without_time(r.out.substr(0, r.out.find('\n'))),
            "Added 4 files, 2 dirs, 4.0 MiB in T, skipped 1 links/special entries");
  auto names = shell_output("unzip -Z1 l.zip", dir.path());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->find("link.txt"), std::string::npos) << *names;
}

// No inputs is not an error: the result is a valid archive with no entries.
TEST(CliAdd, EmptyArchive) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  ProgramRun r = run_quelva({"a", "none.zip"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(without_time(r.out.substr(0, r.out.find('\n'))), "Added 0 files, 0 dirs, 0 B in T");
  EXPECT_NE(r.out.find("% of the original)\n"), std::string::npos);
  // With 0 input bytes there is nothing to divide by, and the expected text is a fixed 100%.
  EXPECT_NE(r.out.find(" B, 100% of the original)"), std::string::npos) << r.out;
  EXPECT_EQ(run_shell("7zz t none.zip >/dev/null", dir.path()), 0);
}

TEST(CliAdd, LevelsAndThreads) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  make_inputs(dir.path());
  // Level 0 stores the data as it is, so no entry may show Deflate, even for the compressible
  // text.
  ASSERT_EQ(run_quelva({"a", "store.zip", "-l", "0", "in"}, dir.path()).code, 0);
  auto slt = shell_output("7zz l -slt store.zip", dir.path());
  ASSERT_TRUE(slt.has_value());
  EXPECT_EQ(slt->find("Method = Deflate"), std::string::npos);
  EXPECT_NE(slt->find("Method = Store"), std::string::npos);

  // The archive does not depend on the number of threads.
  ASSERT_EQ(run_quelva({"a", "t1.zip", "-t", "1", "-l", "9", "in"}, dir.path()).code, 0);
  ASSERT_EQ(run_quelva({"a", "t8.zip", "-t", "8", "-l", "9", "in"}, dir.path()).code, 0);
  // Without -t the program picks the thread count itself; the bytes must still be the same.
  ASSERT_EQ(run_quelva({"a", "t0.zip", "-l", "9", "in"}, dir.path()).code, 0);
  EXPECT_EQ(read_file(dir / "t1.zip"), read_file(dir / "t8.zip"));
  EXPECT_EQ(read_file(dir / "t1.zip"), read_file(dir / "t0.zip"));
  EXPECT_EQ(run_shell("7zz t t8.zip >/dev/null", dir.path()), 0);
  auto deflated = shell_output("7zz l -slt t8.zip", dir.path());
  ASSERT_TRUE(deflated.has_value());
  EXPECT_NE(deflated->find("Method = Deflate"), std::string::npos);
  EXPECT_LT(fs::file_size(dir / "t8.zip"), fs::file_size(dir / "store.zip"));
}

TEST(CliAdd, AesEncrypted) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  make_inputs(dir.path());
  // The space in the password shows that it travels as one argument. In the shell commands below,
  // the quotes enclose the whole -p switch for the same reason.
  ProgramRun r = run_quelva({"a", "enc.zip", "-p", "s3cret pass", "-t", "3", "in"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  auto slt = shell_output("7zz l -slt enc.zip", dir.path());
  ASSERT_TRUE(slt.has_value());
  EXPECT_NE(slt->find("AES-256"), std::string::npos) << *slt;
  EXPECT_EQ(run_shell("7zz t '-ps3cret pass' enc.zip >/dev/null", dir.path()), 0);
  // Without this check, an archive whose data was not really encrypted could pass the test above.
  EXPECT_NE(run_shell("7zz t -pwrong enc.zip >/dev/null 2>&1", dir.path()), 0);
  ASSERT_EQ(run_shell("7zz x '-ps3cret pass' -ocheck enc.zip >/dev/null", dir.path()), 0);
  EXPECT_EQ(read_file(dir / "check/in/sub/text.txt"), read_file(dir / "in/sub/text.txt"));
}

}  // namespace
}  // namespace quelva::test
