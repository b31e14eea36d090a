// The questions, asked through a real terminal (a pseudo-terminal): an
// existing output file, a missing part, the password without echo, and the
// pause. Linux only: the terminal comes from forkpty.
#include <gtest/gtest.h>


#include "core/os/os.h"
#include "tests/cli/run_quelva.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// Each test prepares its files in a temporary folder, starts the program in a PtySession and plays
// the user: expect waits for a text, send types an answer, wait gives the exit code. The tests
// count on expect moving past what it matched, since the same prompt text is awaited several times
// in a row. Most sessions send standard output to stdout.txt, which keeps the result lines apart
// from the questions and errors read from the terminal.
const char* const kChoices = "[y]es, [n]o, [a]ll, [s]kip all, [r]ename, [q]uit: ";

// Steps on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// t.tar with three files extracted once into t/, each then changed.
class CliConflict : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_TOOLS("tar");
    fs::create_directories(dir_ / "src");
    // "new 1.txt" is 9 bytes and the "old" written below is 3; the question quotes both sizes.
    for (const char* name : {"1.txt", "2.txt", "3.txt"}) write_file(dir_ / "src" / name, std::string("new ") + name);
    ASSERT_EQ(run_shell("tar cf t.tar -C src 1.txt 2.txt 3.txt", dir_.path()), 0);
    fs::create_directories(dir_ / "t");
    // t/ is where x puts t.tar when no -o is given, so all three entries meet an existing file.
    for (const char* name : {"1.txt", "2.txt", "3.txt"}) write_file(dir_ / "t" / name, "old");
  }
  std::string content(const char* name) { return read_text(dir_ / "t" / name); }

  // GoogleTest builds a new fixture for each test, so no test sees files changed by another.
  TempDir dir_;
};

TEST_F(CliConflict, AnswersPerFileAndForAll) {
  QV_REQUIRE_TERMINAL();
  // One thread writes, so the questions come in archive order.
  PtySession s({"x", "t.tar", "-t", "1"}, dir_.path(), dir_ / "stdout.txt");
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.expect("t/1.txt already exists (3 B; new: 9 B).\n" + std::string(kChoices))) << s.output();
  // Spaces around the answer and its case don't matter, and the whole word works like its letter.
  s.send("  YES \n");
  ASSERT_TRUE(s.expect("t/2.txt already exists (3 B; new: 9 B).\n")) << s.output();
  // Waiting for the end of the question as well puts the next search behind it; the next match of
  // "t/2.txt already exists" is then a new question.
  ASSERT_TRUE(s.expect(kChoices));
  s.send("skip\n");  // not an accepted answer: asked again
  ASSERT_TRUE(s.expect("t/2.txt already exists")) << s.output();
  ASSERT_TRUE(s.expect(kChoices));
  s.send("\n");  // nor is an empty line
  ASSERT_TRUE(s.expect("t/2.txt already exists")) << s.output();
  ASSERT_TRUE(s.expect(kChoices));
  s.send("s\n");  // keep this and every further file
  EXPECT_EQ(s.wait(), 0) << s.output();
  // rest() must hold no question about 3.txt, which the answer for 2.txt has already settled.
  EXPECT_EQ(s.rest().find("already exists"), std::string::npos) << s.output();
  EXPECT_EQ(content("1.txt"), "new 1.txt");
  EXPECT_EQ(content("2.txt"), "old");
  EXPECT_EQ(content("3.txt"), "old");
  // One file of 9 bytes was written and two were kept. The elapsed time differs from run to run,
  // so without_time puts T in its place.
  EXPECT_EQ(without_time(read_text(dir_ / "stdout.txt")),
            "Extracted 1 files, 0 dirs, 9 B in T, kept 2 existing\n  -> t\n");
}

TEST_F(CliConflict, AllOverwritesWithoutAskingAgain) {
  QV_REQUIRE_TERMINAL();
  PtySession s({"x", "t.tar", "-t", "1"}, dir_.path(), dir_ / "stdout.txt");
  ASSERT_TRUE(s.expect(kChoices)) << s.output();
  // A capital letter is accepted, and one answer covers all three files.
  s.send("A\n");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_EQ(count_of(s.output(), "already exists"), 1u) << s.output();
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) EXPECT_EQ(content(name), std::string("new ") + name);
}

TEST_F(CliConflict, RenameAndNo) {
  QV_REQUIRE_TERMINAL();
  PtySession s({"x", "t.tar", "-t", "1"}, dir_.path(), dir_ / "stdout.txt");
  ASSERT_TRUE(s.expect(kChoices)) << s.output();
  // The answers go to 1.txt, 2.txt and 3.txt in turn, which holds only with the single thread of
  // -t 1.
  s.send("r\n");
  ASSERT_TRUE(s.expect(kChoices)) << s.output();
  s.send("n\n");
  ASSERT_TRUE(s.expect(kChoices)) << s.output();
  s.send("no\n");
  EXPECT_EQ(s.wait(), 0) << s.output();
  // The new content goes under the numbered name and the existing 1.txt stays untouched.
  EXPECT_EQ(read_text(dir_ / "t/1 (1).txt"), "new 1.txt");
  EXPECT_EQ(content("1.txt"), "old");
  EXPECT_EQ(content("2.txt"), "old");
}

TEST_F(CliConflict, QuitAndEndOfInputCancel) {
  QV_REQUIRE_TERMINAL();
  // Both rounds use the same folder: the second gets its question only because the first left the
  // old files in place.
  for (const bool eof : {false, true}) {
    PtySession s({"x", "t.tar", "-t", "1"}, dir_.path(), dir_ / "stdout.txt");
    ASSERT_TRUE(s.expect(kChoices)) << s.output();
    if (eof) {
      // The end of input must have the same outcome as the answer q.
      s.send_eof();
    } else {
      s.send("q\n");
    }
    EXPECT_EQ(s.wait(), 1) << s.output();
    EXPECT_NE(s.output().find("error: extracting t.tar: cancelled\n"), std::string::npos) << s.output();
    // A cancelled run prints no summary.
    EXPECT_EQ(read_text(dir_ / "stdout.txt"), "");
    EXPECT_EQ(content("1.txt"), "old");
  }
}

TEST(CliConsole, MissingPartIsAskedFor) {
  QV_REQUIRE_TERMINAL();
  QV_REQUIRE_TOOLS("tar", "gzip", "split");
  TempDir dir;
  write_file(dir / "big.bin", make_data(3000, 1, false));
  // The parts are numbered from 001 with three digits. Moving 002 away leaves a gap right after
  // the part that is opened.
  ASSERT_EQ(run_shell("tar cf - big.bin | gzip -1 > d.tar.gz && split -b 1000 -d -a 3 --numeric-suffixes=1 d.tar.gz "
                      "d.tar.gz. && mkdir moved elsewhere && mv d.tar.gz.002 moved/",
                      dir.path()),
            0);
  const std::string expected_dir = os::path_to_utf8(dir.path());
  {
    // The archive is given by its full path here, yet the question names the missing part without
    // its folder.
    PtySession s({"t", os::path_to_utf8(dir / "d.tar.gz.001")}, dir.path(), dir / "stdout.txt");
    const std::string question = "\nd.tar.gz.002 (the next part of the archive) isn't in " + expected_dir +
                                 ".\nPath to it or to its folder (Enter to stop): ";
    ASSERT_TRUE(s.expect(question)) << s.output();
    // The answer is taken relative to the working folder. As it names a folder, the part's name is
    // added to it, and the whole question follows again after the refusal.
    s.send("elsewhere\n");  // a folder without the part
    ASSERT_TRUE(s.expect("elsewhere/d.tar.gz.002 isn't there.\n" + question)) << s.output();
    s.send("  \"moved\"  \n");  // quoted, as pasted from a file manager
    EXPECT_EQ(s.wait(), 0) << s.output();
    // 3000 bytes are 2.93 KiB, printed with one decimal.
    EXPECT_EQ(without_time(read_text(dir / "stdout.txt")), "OK 1 files, 0 dirs, 2.9 KiB in T\n");
  }
  {
    PtySession s({"t", "d.tar.gz.001"}, dir.path(), dir / "stdout.txt");
    ASSERT_TRUE(s.expect("(Enter to stop): ")) << s.output();
    s.send(os::path_to_utf8(dir / "moved/d.tar.gz.002") + "\n");  // the part itself
    EXPECT_EQ(s.wait(), 0) << s.output();
  }
  {
    PtySession s({"t", "d.tar.gz.001"}, dir.path(), dir / "stdout.txt");
    ASSERT_TRUE(s.expect("(Enter to stop): ")) << s.output();
    s.send("\n");  // give up
    // Giving up is a failure that names the missing part, unlike q at a conflict, which reports a
    // cancellation.
    EXPECT_EQ(s.wait(), 1) << s.output();
    EXPECT_NE(s.output().find("error: testing d.tar.gz.001: missing part: d.tar.gz.002\n"), std::string::npos)
        << s.output();
  }
}

TEST(CliConsole, PauseWaitsForEnter) {
  QV_REQUIRE_TERMINAL();
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  write_file(dir / "a.txt", "a");
  ASSERT_EQ(run_shell("tar cf t.tar a.txt", dir.path()), 0);
  // No file is given for standard output here, so results and pause text both reach the terminal.
  PtySession s({"t", "missing.tar", "--pause-on-error"}, dir.path());
  ASSERT_TRUE(s.expect("error: testing missing.tar: ")) << s.output();
  ASSERT_TRUE(s.expect("\nPress Enter to close...\n")) << s.output();
  // The wait is bounded: -2 means the program hasn't ended, so a pause that ran out by itself
  // would fail here.
  EXPECT_EQ(s.wait(500), -2);  // still waiting
  s.send("\n");
  // The pause keeps the exit code of the error before it.
  EXPECT_EQ(s.wait(), 1);

  // With --pause a successful run waits as well, and still ends with 0.
  PtySession ok({"t", "t.tar", "--pause"}, dir.path());
  ASSERT_TRUE(ok.expect("OK 1 files")) << ok.output();
  ASSERT_TRUE(ok.expect("Press Enter to close...")) << ok.output();
  ok.send("\n");
  EXPECT_EQ(ok.wait(), 0);
}

// An AES-encrypted ZIP archive with the password "secret".
class CliPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_TOOLS("7zz");
    write_file(dir_ / "a.txt", "alpha\n");
    ASSERT_EQ(run_shell("7zz a -tzip -psecret -mem=AES256 enc.zip a.txt >/dev/null", dir_.path()), 0);
  }
  TempDir dir_;
};

TEST_F(CliPassword, PromptsWithoutEchoAndRetriesThreeTimes) {
  QV_REQUIRE_TERMINAL();
  PtySession s({"t", "enc.zip"}, dir_.path(), dir_ / "stdout.txt");
  const std::string prompt = "Password for enc.zip: ";
  ASSERT_TRUE(s.expect(prompt)) << s.output();
  EXPECT_EQ(s.output().find("Wrong password."), std::string::npos);  // first prompt: none before it
  for (int i = 0; i < 3; ++i) {
    // The first prompt was already matched above; only the later ones follow a refusal.
    if (i > 0) {
      ASSERT_TRUE(s.expect("Wrong password.\n" + prompt)) << s.output();
    }
    // Text typed while the terminal still echoes would show up in the output and fail the last
    // check, so each guess waits until echo is off.
    ASSERT_TRUE(s.wait_for_no_echo());
    s.send("guess" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(s.wait(), 1) << s.output();
  EXPECT_NE(s.output().find("error: testing enc.zip: wrong password\n"), std::string::npos) << s.output();
  // The third wrong guess ends the run without a fourth prompt.
  EXPECT_EQ(count_of(s.output(), prompt), 3u) << s.output();
  EXPECT_EQ(s.output().find("guess"), std::string::npos) << "the password was echoed: " << s.output();
}

TEST_F(CliPassword, RightAnswerOnSecondPrompt) {
  QV_REQUIRE_TERMINAL();
  PtySession s({"x", "enc.zip", "-p", "wrong"}, dir_.path(), dir_ / "stdout.txt");
  // The password from -p is tried first, so even the first prompt comes after a refusal.
  ASSERT_TRUE(s.expect("Wrong password.\nPassword for enc.zip: ")) << s.output();
  ASSERT_TRUE(s.wait_for_no_echo());
  s.send("secret\n");
  EXPECT_EQ(s.wait(), 0) << s.output();
  EXPECT_EQ(read_text(dir_ / "enc/a.txt"), "alpha\n");
  EXPECT_EQ(s.output().find("secret"), std::string::npos);
}

TEST_F(CliPassword, EmptyAnswerCancels) {
  QV_REQUIRE_TERMINAL();
  PtySession s({"t", "enc.zip"}, dir_.path(), dir_ / "stdout.txt");
  ASSERT_TRUE(s.expect("Password for enc.zip: ")) << s.output();
  ASSERT_TRUE(s.wait_for_no_echo());
  // An empty line isn't tried as a password: the error is "cancelled", not "wrong password".
  s.send("\n");
  EXPECT_EQ(s.wait(), 1) << s.output();
  EXPECT_NE(s.output().find("error: testing enc.zip: cancelled\n"), std::string::npos) << s.output();
}

}  // namespace
}  // namespace quelva::test
