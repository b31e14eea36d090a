// The four commands run as a script would run them (standard input not a
// terminal): results on standard output, the error line on the error
// stream, exit codes, and what lands on disk.
#include <gtest/gtest.h>


#include "tests/cli/run_quelva.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// Archives are built with ordinary command-line tools, then listed, tested and extracted by the
// program, and its exit code and text are compared with expected strings. Most tests start from
// the small tree of make_tree, so the same counts and sizes come back across formats. Where a run
// gets text on standard input, that text is an answer the program must not take: with no terminal
// it has to decide or fail without asking. Each test works in a fresh temporary folder and is
// skipped when the program or a needed tool cannot run.
#define QV_REQUIRE_PROGRAM() \
  if (!can_run_program()) GTEST_SKIP() << "the program cannot run as a child here"

// src/a.txt (6 bytes), src/docs/b.txt (1536 bytes), src/docs/empty.txt.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "src/docs");
  write_file(root / "src/a.txt", "alpha\n");
  // With the 6 bytes of a.txt the tree holds 1542 bytes, which print as 1.5 KiB in the totals
  // below.
  write_file(root / "src/docs/b.txt", std::string(1536, 'b'));
  write_file(root / "src/docs/empty.txt", "");
}

// "Label N files, D dirs, SIZE in S.SSs (RATE/s)..." with the time made fixed.
TEST(CliCommands, ListTestExtractTarFamilies) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("tar", "gzip", "xz", "zstd", "bzip2");
  TempDir dir;
  make_tree(dir.path());
  // -C src makes the stored names start at a.txt and docs, without src/, as the table expects.
  ASSERT_EQ(run_shell("tar cf t.tar -C src a.txt docs", dir.path()), 0);
  ASSERT_EQ(run_shell("gzip -kc t.tar > t.tar.gz && xz -kc t.tar > t.tar.xz && zstd -qc t.tar > t.tar.zst && "
                      "bzip2 -kc t.tar > t.tar.bz2",
                      dir.path()),
            0);
  // Size and packed are right-aligned columns 12 characters wide. A tar row leaves packed blank,
  // because compression covers the whole stream and not single files. The last line counts files
  // only, not the docs/ folder.
  const std::string table =
      "        size        packed  name\n"
      "         6 B                a.txt\n"
      "       <dir>                docs/\n"
      "     1.5 KiB                docs/b.txt\n"
      "         0 B                docs/empty.txt\n"
      "3 files, 1.5 KiB\n";
  for (const char* name : {"t.tar", "t.tar.gz", "t.tar.xz", "t.tar.zst", "t.tar.bz2"}) {
    SCOPED_TRACE(name);
    ProgramRun l = run_quelva({"list", name}, dir.path());
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ(l.out, table);
    ProgramRun t = run_quelva({"test", name}, dir.path());
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(without_time(t.out), "OK 3 files, 1 dirs, 1.5 KiB in T\n");
    EXPECT_EQ(t.err, "");
    ProgramRun x = run_quelva({"extract", name, "-o", "out"}, dir.path());
    EXPECT_EQ(x.code, 0) << x.err;
    EXPECT_EQ(without_time(x.out), "Extracted 3 files, 1 dirs, 1.5 KiB in T\n  -> out\n");
    EXPECT_EQ(read_text(dir / "out/docs/b.txt"), std::string(1536, 'b'));
    // The next archive extracts to the same folder; files left there would be kept as existing,
    // and the count would be 0 files instead of 3.
    fs::remove_all(dir / "out");
  }
}

TEST(CliCommands, SingleStreams) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("gzip", "split");
  TempDir dir;
  write_file(dir / "notes.txt", std::string(5000, 'n'));
  // The numbered parts are cut from a copy, so notes.txt.gz stays whole for the first listing. The
  // suffixes run from 001 and have three digits.
  ASSERT_EQ(run_shell("gzip -k notes.txt && cp notes.txt.gz whole.gz && split -b 20 -d -a 3 --numeric-suffixes=1 "
                      "whole.gz parts.txt.gz.",
                      dir.path()),
            0);
  const uint64_t packed = fs::file_size(dir / "notes.txt.gz");
  ProgramRun l = run_quelva({"l", "notes.txt.gz"}, dir.path());
  EXPECT_EQ(l.code, 0) << l.err;
  // 5000 bytes print as 4.9 KiB. The packed size depends on the gzip in use, so its padding is
  // computed: a two-digit size gets 12 - 2 - 2 = 8 spaces, the last 2 being for " B". This holds
  // while the size stays below 1 KiB and prints in bytes.
  EXPECT_EQ(l.out,
            "        size        packed  name\n"
            "     4.9 KiB  " +
                std::string(12 - std::to_string(packed).size() - 2, ' ') + std::to_string(packed) +
                " B  notes.txt\n1 files, 4.9 KiB\n");
  // Numbered parts: one row, no packed size.
  ProgramRun parts = run_quelva({"l", "parts.txt.gz.001"}, dir.path());
  EXPECT_EQ(parts.code, 0) << parts.err;
  // The name comes from the archive's file name without .gz.001. The gzip header still holds
  // notes.txt, which is not used here.
  EXPECT_EQ(parts.out, "        size        packed  name\n     4.9 KiB                parts.txt\n1 files, 4.9 KiB\n");
  ProgramRun x = run_quelva({"x", "parts.txt.gz.001", "-o", "o"}, dir.path());
  EXPECT_EQ(x.code, 0) << x.err;
  EXPECT_EQ(read_text(dir / "o/parts.txt"), std::string(5000, 'n'));
}

TEST(CliCommands, OutputFolderRules) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  make_tree(dir.path());
  fs::create_directories(dir / "dl");
  ASSERT_EQ(run_shell("tar cf dl/photos.2024.tar -C src a.txt && cp dl/photos.2024.tar dl/.hidden.tar", dir.path()), 0);

  // Without -o the folder is made beside the archive, not in the working folder, and its name is
  // the part before the first dot: photos.2024.tar gives photos.
  ProgramRun named = run_quelva({"x", "dl/photos.2024.tar"}, dir.path());
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_TRUE(fs::exists(dir / "dl/photos/a.txt"));
  EXPECT_NE(named.out.find("\n  -> dl/photos\n"), std::string::npos) << named.out;

  // Nothing stands before the first dot here, so the fixed name extracted is used.
  ProgramRun hidden = run_quelva({"x", "dl/.hidden.tar"}, dir.path());
  EXPECT_EQ(hidden.code, 0) << hidden.err;
  EXPECT_TRUE(fs::exists(dir / "dl/extracted/a.txt"));

  // Run from inside dl: --here unpacks straight into the working folder, shown as a single dot.
  ProgramRun here = run_quelva({"x", "--here", "photos.2024.tar"}, dir / "dl");
  EXPECT_EQ(here.code, 0) << here.err;
  EXPECT_TRUE(fs::exists(dir / "dl/a.txt"));
  EXPECT_NE(here.out.find("\n  -> .\n"), std::string::npos) << here.out;
}

TEST(CliCommands, SelectionAndBaseFolder) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  make_tree(dir.path());
  ASSERT_EQ(run_shell("tar cf t.tar -C src a.txt docs", dir.path()), 0);
  // A selected entry keeps its full stored path below the output folder.
  ProgramRun picked = run_quelva({"x", "t.tar", "docs/b.txt", "-o", "p"}, dir.path());
  EXPECT_EQ(picked.code, 0) << picked.err;
  EXPECT_TRUE(fs::exists(dir / "p/docs/b.txt"));
  EXPECT_FALSE(fs::exists(dir / "p/a.txt"));
  // --from takes the base folder off the stored path, so docs/b.txt lands as b/b.txt and no docs
  // folder appears.
  ProgramRun based = run_quelva({"x", "t.tar", "--from", "docs", "docs", "-o", "b"}, dir.path());
  EXPECT_EQ(based.code, 0) << based.err;
  EXPECT_TRUE(fs::exists(dir / "b/b.txt"));
  EXPECT_FALSE(fs::exists(dir / "b/docs"));
}

// The runs build on each other: the first fills t, then a.txt is changed to "mine" so that each
// later run shows whether it was kept or replaced. The -y run has to come last, since it
// overwrites that marker.
TEST(CliCommands, ConflictFlagsWithoutConsole) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  make_tree(dir.path());
  ASSERT_EQ(run_shell("tar cf t.tar -C src a.txt docs", dir.path()), 0);
  ASSERT_EQ(run_quelva({"x", "t.tar"}, dir.path()).code, 0);
  write_file(dir / "t/a.txt", "mine");

  // No flag and no console: existing files stay and are counted as kept,
  // and no question is written.
  ProgramRun kept = run_quelva({"x", "t.tar"}, dir.path(), std::string("y\n"));
  EXPECT_EQ(kept.code, 0) << kept.err;
  // Only files can be kept: the docs folder is there already but still counts as 1 dirs.
  EXPECT_EQ(without_time(kept.out), "Extracted 0 files, 1 dirs, 0 B in T, kept 3 existing\n  -> t\n");
  EXPECT_EQ(kept.err, "");
  EXPECT_EQ(read_text(dir / "t/a.txt"), "mine");

  ProgramRun skip = run_quelva({"x", "t.tar", "--skip-existing"}, dir.path());
  EXPECT_NE(skip.out.find("kept 3 existing"), std::string::npos);
  EXPECT_EQ(read_text(dir / "t/a.txt"), "mine");

  ProgramRun renamed = run_quelva({"x", "t.tar", "--rename-existing"}, dir.path());
  EXPECT_EQ(renamed.code, 0) << renamed.err;
  // The incoming file takes the numbered name; the one on disk keeps its own.
  EXPECT_EQ(read_text(dir / "t/a (1).txt"), "alpha\n");
  EXPECT_EQ(read_text(dir / "t/a.txt"), "mine");

  ProgramRun yes = run_quelva({"x", "t.tar", "-y"}, dir.path());
  EXPECT_EQ(yes.code, 0) << yes.err;
  // The overwritten files count as extracted, and the kept part disappears from the line.
  EXPECT_EQ(without_time(yes.out), "Extracted 3 files, 1 dirs, 1.5 KiB in T\n  -> t\n");
  EXPECT_EQ(read_text(dir / "t/a.txt"), "alpha\n");
}

TEST(CliCommands, ErrorLines) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("tar", "gzip");
  TempDir dir;
  make_tree(dir.path());
  write_file(dir / "junk.bin", std::string(600, 'j'));
  // The compressed archive must be larger than 20000 bytes, or head would pass it through whole.
  // This file has to compress badly for that; it is stored last, so the cut falls after the
  // smaller entries, which can already be read.
  write_file(dir / "src/noise.bin", make_data(40000, 7, false));
  ASSERT_EQ(
      run_shell("tar cf t.tar -C src a.txt docs noise.bin && gzip -c t.tar | head -c 20000 > cut.tar.gz", dir.path()),
      0);
  // One failing command line and the complete text expected on the error stream.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The whole line is pinned, including the cause that appears twice for a missing file. The junk
  // file exists but is recognized as no format, which gives a different message from a missing
  // one.
  const Case cases[] = {
      {{"x", "nope.zip"},
       "error: extracting nope.zip: nope.zip: No such file or directory (os error 2): No such file or directory (os "
       "error 2)\n"},
      {{"t", "junk.bin"}, "error: testing junk.bin: unrecognized archive format\n"},
      {{"l", "junk.bin"}, "error: listing junk.bin: unrecognized archive format\n"},
  };
  for (const Case& c : cases) {
    ProgramRun r = run_quelva(c.args, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // A listing that fails halfway prints nothing but the error line.
  ProgramRun cut = run_quelva({"l", "cut.tar.gz"}, dir.path());
  EXPECT_EQ(cut.code, 1);
  EXPECT_EQ(cut.out, "");
  EXPECT_EQ(cut.err.rfind("error: listing cut.tar.gz: ", 0), 0u) << cut.err;
  ProgramRun t = run_quelva({"t", "cut.tar.gz"}, dir.path());
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.err.rfind("error: testing cut.tar.gz: ", 0), 0u) << t.err;
}

TEST(CliCommands, PauseOnlyWhenAsked) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  make_tree(dir.path());
  ASSERT_EQ(run_shell("tar cf t.tar -C src a.txt", dir.path()), 0);
  // The prompt goes to the error stream, so standard output holds only results. It starts with a
  // line break that sets it apart from an error line before it.
  const std::string pause = "\nPress Enter to close...\n";
  // A successful run must not pause under --pause-on-error, while the plain --pause below stops in
  // that case too.
  ProgramRun ok_quiet = run_quelva({"t", "t.tar", "--pause-on-error"}, dir.path(), std::string("\n"));
  EXPECT_EQ(ok_quiet.code, 0);
  EXPECT_EQ(ok_quiet.err, "");
  ProgramRun ok_pause = run_quelva({"t", "t.tar", "--pause"}, dir.path(), std::string("\n"));
  EXPECT_EQ(ok_pause.code, 0);
  EXPECT_EQ(ok_pause.err, pause);
  ProgramRun failed = run_quelva({"t", "missing.tar", "--pause-on-error"}, dir.path());  // input ends: no wait
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err.rfind("error: testing missing.tar: ", 0), 0u);
  EXPECT_EQ(failed.err.substr(failed.err.size() - pause.size()), pause);
}

TEST(CliCommands, MissingPartWithoutConsoleIsNeverAsked) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("tar", "gzip", "split");
  TempDir dir;
  // The data must stay large enough after gzip for at least three parts of 100 bytes, so that
  // removing the second leaves a gap in the middle and not just a shorter set.
  write_file(dir / "big.txt", make_data(3000, 1, false));
  ASSERT_EQ(run_shell("tar cf - big.txt | gzip -1 > d.tar.gz && split -b 100 -d -a 3 --numeric-suffixes=1 d.tar.gz "
                      "d.tar.gz. && rm d.tar.gz.002",
                      dir.path()),
            0);
  // The text on standard input could pass for the place of the missing part. The exact comparison
  // below also fails if a question was written.
  ProgramRun r = run_quelva({"t", "d.tar.gz.001"}, dir.path(), std::string("somewhere\n"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: testing d.tar.gz.001: missing part: d.tar.gz.002\n");
}

TEST(CliCommands, EncryptedArchiveWithoutConsoleFailsAtOnce) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  make_tree(dir.path());
  ASSERT_EQ(run_shell("7zz a -tzip -psecret -mem=AES256 enc.zip ./src/a.txt >/dev/null", dir.path()), 0);
  // The correct password waits on standard input, so success here would mean that it was read
  // without a terminal.
  ProgramRun r = run_quelva({"x", "enc.zip"}, dir.path(), std::string("secret\n"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: extracting enc.zip: the archive is encrypted; a password is required\n");
  // A wrong password has its own message, different from the one for no password at all.
  ProgramRun wrong = run_quelva({"t", "enc.zip", "-p", "nope"}, dir.path());
  EXPECT_EQ(wrong.err, "error: testing enc.zip: wrong password\n");
  ProgramRun right = run_quelva({"t", "enc.zip", "-p", "secret"}, dir.path());
  EXPECT_EQ(right.code, 0) << right.err;
  EXPECT_EQ(without_time(right.out), "OK 1 files, 0 dirs, 6 B in T\n");
}

TEST(CliCommands, ZipListTestExtract) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("zip", "split");
  TempDir dir;
  make_tree(dir.path());
  // zip -r also stores an entry for the docs folder, which is why its row has a packed size of 0 B
  // where a tar row leaves the column blank.
  ASSERT_EQ(run_shell("cd src && zip -qr ../z.zip a.txt docs", dir.path()), 0);
  ProgramRun l = run_quelva({"l", "z.zip"}, dir.path());
  EXPECT_EQ(l.code, 0) << l.err;
  EXPECT_NE(l.out.find("       <dir>           0 B  docs/\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("3 files, 1.5 KiB\n"), std::string::npos) << l.out;
  // The same archive cut into numbered parts lists the same rows.
  ASSERT_EQ(run_shell("split -b 300 -d -a 3 --numeric-suffixes=1 z.zip parts.zip.", dir.path()), 0);
  // Makes sure of at least three parts, so that the reading crosses more than one boundary.
  ASSERT_TRUE(fs::exists(dir / "parts.zip.003"));
  ProgramRun parts = run_quelva({"l", "parts.zip.001"}, dir.path());
  EXPECT_EQ(parts.code, 0) << parts.err;
  EXPECT_EQ(parts.out, l.out);
  ProgramRun t = run_quelva({"t", "z.zip"}, dir.path());
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(without_time(t.out), "OK 3 files, 1 dirs, 1.5 KiB in T\n");
  // No -o: the folder is named z after the archive.
  ProgramRun x = run_quelva({"x", "z.zip"}, dir.path());
  EXPECT_EQ(x.code, 0) << x.err;
  EXPECT_EQ(read_text(dir / "z/docs/b.txt"), std::string(1536, 'b'));
}

TEST(CliCommands, SevenZipListTestExtract) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  make_tree(dir.path());
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 ../s.7z a.txt docs >/dev/null", dir.path()), 0);
  // -mhe=on encrypts the header with the file names as well, so even a listing cannot work without
  // the password.
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 -psecret -mhe=on ../e.7z a.txt docs >/dev/null", dir.path()), 0);
  ProgramRun l = run_quelva({"l", "s.7z"}, dir.path());
  EXPECT_EQ(l.code, 0) << l.err;
  // 7z rows have no packed size; a folder shows "<dir>".
  for (const char* row : {"         6 B                a.txt\n", "       <dir>                docs\n",
                          "     1.5 KiB                docs/b.txt\n", "         0 B                docs/empty.txt\n"})
    EXPECT_NE(l.out.find(row), std::string::npos) << row << l.out;
  EXPECT_NE(l.out.find("3 files, 1.5 KiB\n"), std::string::npos) << l.out;
  ProgramRun t = run_quelva({"t", "s.7z"}, dir.path());
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(without_time(t.out), "OK 3 files, 1 dirs, 1.5 KiB in T\n");
  ProgramRun x = run_quelva({"x", "s.7z", "-o", "out"}, dir.path());
  EXPECT_EQ(x.code, 0) << x.err;
  EXPECT_EQ(read_text(dir / "out/docs/b.txt"), std::string(1536, 'b'));
  // Encrypted names: listing needs the password too.
  ProgramRun none = run_quelva({"l", "e.7z"}, dir.path(), std::string("secret\n"));
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: listing e.7z: the archive is encrypted; a password is required\n");
  ProgramRun wrong = run_quelva({"l", "e.7z", "-p", "nope"}, dir.path());
  EXPECT_EQ(wrong.err, "error: listing e.7z: wrong password\n");
  ProgramRun right = run_quelva({"l", "e.7z", "-p", "secret"}, dir.path());
  EXPECT_EQ(right.code, 0) << right.err;
  // Once opened with the password, the archive must list exactly like the unencrypted one made
  // from the same files.
  EXPECT_EQ(right.out, l.out);
}

}  // namespace
}  // namespace quelva::test
