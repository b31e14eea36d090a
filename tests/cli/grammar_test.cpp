// The command line as users meet it: help and version texts, usage errors
// (exit code 2, nothing on standard output, never a pause) and the aliases.
#include <gtest/gtest.h>

#include "tests/cli/run_quelva.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// Runs the program as a child process and compares its exit code, standard output and error stream
// with the texts below. Help is compared in full, so a changed word, space or column in the
// program needs the same change here; for usage errors the first line counts, followed by a usage
// line somewhere below it. Only the last test needs a real archive, because the other command
// lines end before one is opened. The check here is a macro because GTEST_SKIP returns from the
// function it stands in, which has to be the test itself.
#define QV_REQUIRE_PROGRAM() \
  if (!can_run_program()) GTEST_SKIP() << "the program cannot run as a child here"

// The same text serves two cases: on standard output when help is asked for, on the error stream
// when there are no arguments.
const char* const kTopHelp =
    "Quelva: fast archive extractor (command line)\n"
    "\n"
    "Usage: Quelva [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  extract, x     Extract an archive\n"
    "  list, l        List an archive's contents\n"
    "  test, t        Decode everything and verify checksums without writing files\n"
    "  add, a         Create a ZIP archive from files and folders (with -p, encrypted with AES-256)\n"
    "  help           Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n";

// The last five rows are the same as kCommonRows but written out again, so a change to one of them
// has to be made in both places.
const char* const kExtractHelp =
    "Extract an archive\n"
    "\n"
    "Usage: Quelva extract [OPTIONS] <ARCHIVE> [FILES]...\n"
    "\n"
    "Arguments:\n"
    "  <ARCHIVE>\n"
    "  [FILES]...                 Only these files or folders (archive paths) [default: everything]\n"
    "\n"
    "Options:\n"
    "      --from <FOLDER>        Write the picked entries relative to this archive folder, not with full paths\n"
    "  -o, --output <OUTPUT>      Output directory [default: a folder named after the archive]\n"
    "      --here                 Extract into the folder that contains the archive\n"
    "  -y, --yes                  Overwrite existing files without asking\n"
    "      --skip-existing        Keep existing files without asking\n"
    "      --rename-existing      Extract under a new name (\"file (1).txt\") when a file exists\n"
    "  -t, --threads <THREADS>    Worker threads [default: all logical CPUs] [default: 0]\n"
    "  -p, --password <PASSWORD>  Password for encrypted archives [default: ask when needed]\n"
    "      --pause-on-error       On failure, keep the console open until Enter is pressed\n"
    "      --pause                Always keep the console open until Enter is pressed\n"
    "  -h, --help                 Print help\n";

// A plain pointer to a literal is set before any code runs, so it is ready when the std::string
// constants below are built from it.
const char* const kCommonRows =
    "  -t, --threads <THREADS>    Worker threads [default: all logical CPUs] [default: 0]\n"
    "  -p, --password <PASSWORD>  Password for encrypted archives [default: ask when needed]\n"
    "      --pause-on-error       On failure, keep the console open until Enter is pressed\n"
    "      --pause                Always keep the console open until Enter is pressed\n"
    "  -h, --help                 Print help\n";

// The first literal is wrapped in std::string because two character pointers can't be joined with
// +.
const std::string kListHelp = std::string(
                                  "List an archive's contents\n"
                                  "\n"
                                  "Usage: Quelva list [OPTIONS] <ARCHIVE>\n"
                                  "\n"
                                  "Arguments:\n"
                                  "  <ARCHIVE>\n"
                                  "\n"
                                  "Options:\n") +
                              kCommonRows;

// The first line repeats this command's row in kTopHelp, as it does for the other commands; the
// two change together.
const std::string kTestHelp = std::string(
                                  "Decode everything and verify checksums without writing files\n"
                                  "\n"
                                  "Usage: Quelva test [OPTIONS] <ARCHIVE>\n"
                                  "\n"
                                  "Arguments:\n"
                                  "  <ARCHIVE>\n"
                                  "\n"
                                  "Options:\n") +
                              kCommonRows;

// The rows of add's own options come before the common ones and keep their column, so the joined
// text reads as one table.
const std::string kAddHelp =
    std::string(
        "Create a ZIP archive from files and folders (with -p, encrypted with AES-256)\n"
        "\n"
        "Usage: Quelva add [OPTIONS] <ARCHIVE> [FILES]...\n"
        "\n"
        "Arguments:\n"
        "  <ARCHIVE>                  The archive to create (.zip)\n"
        "  [FILES]...                 Files and folders to put in it\n"
        "\n"
        "Options:\n"
        "  -l, --level <LEVEL>        Compression level: 0 (store) to 9 (smallest, slowest) [default: 6]\n"
        "  -y, --yes                  Replace the archive if it already exists\n") +
    kCommonRows;

TEST(CliGrammar, NoArgumentsShowsHelpOnErrorStream) {
  QV_REQUIRE_PROGRAM();
  TempDir dir;
  ProgramRun r = run_quelva({}, dir.path());
  // A missing command counts as a usage error: the code is 2 and standard output stays empty,
  // although the text is the normal help.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kTopHelp);
}

TEST(CliGrammar, HelpTexts) {
  QV_REQUIRE_PROGRAM();
  TempDir dir;
  // Each pair holds the arguments and the full text expected. The alias and the long name of a
  // command must give the same help, whether asked with an option or through the help command.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-h"}, kTopHelp},
      {{"--help"}, kTopHelp},
      {{"help"}, kTopHelp},
      {{"extract", "-h"}, kExtractHelp},
      {{"x", "--help"}, kExtractHelp},
      {{"help", "x"}, kExtractHelp},
      {{"list", "-h"}, kListHelp},
      {{"help", "list"}, kListHelp},
      {{"test", "-h"}, kTestHelp},
      {{"add", "-h"}, kAddHelp},
      {{"help", "a"}, kAddHelp},
      // Help wins over what else is on the line, even an incomplete command.
      {{"x", "-h", "--bogus"}, kExtractHelp},
  };
  for (const auto& [args, help] : cases) {
    ProgramRun r = run_quelva(args, dir.path());
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.out, help) << args[0];
    // Help that was asked for is a success and leaves the error stream empty.
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(CliGrammar, Version) {
  QV_REQUIRE_PROGRAM();
  TempDir dir;
  for (const char* flag : {"-V", "--version"}) {
    ProgramRun r = run_quelva({flag}, dir.path());
    EXPECT_EQ(r.code, 0);
    // The number is written out, so a new version of the program needs a change here.
    EXPECT_EQ(r.out, "Quelva 1.5.4\n");
  }
}

TEST(CliGrammar, UsageErrorsExitWithTwo) {
  QV_REQUIRE_PROGRAM();
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    // With nullptr only the "error: " prefix is checked, not the wording, as for the thread count
    // -1.
    const char* message;  // the first line of the error stream
  };
  // Exclusions are tried in both orders where -o meets --here, and the message is the same each
  // time. The byte FF can't occur in UTF-8, and C3 opens a two-byte character whose second byte is
  // absent.
  const Case cases[] = {
      {{"frobnicate", "a.zip"}, "error: unrecognized subcommand 'frobnicate'"},
      {{"-t", "4", "x", "a.zip"}, "error: unexpected argument '-t'"},
      {{"--pause"}, "error: unexpected argument '--pause'"},
      {{"x"}, "error: ARCHIVE is required"},
      {{"x", "a.zip", "--from", "docs"}, "error: --from requires FILES"},
      {{"x", "a.zip", "-o", "d", "--here"}, "error: --output excludes --here"},
      {{"x", "a.zip", "--here", "-o", "d"}, "error: --output excludes --here"},
      {{"x", "a.zip", "-y", "--rename-existing"}, "error: --yes excludes --rename-existing"},
      {{"x", "a.zip", "--rename-existing", "--skip-existing"}, "error: --skip-existing excludes --rename-existing"},
      {{"t", "a.zip", "--pause", "--pause"}, "error: --pause cannot be used more than once"},
      {{"t", "a.zip", "-t", "1", "-t", "2"}, "error: --threads cannot be used more than once"},
      {{"t", "a.zip", "--pause=yes"}, "error: unexpected value 'yes' for --pause (it takes none)"},
      {{"t", "a.zip", "-t", "-1"}, nullptr},
      {{"t", "a.zip", "-t", "2x"}, "error: --threads: '2x' is not a thread count (0 or more)"},
      {{"t", "a.zip", "--threads="}, nullptr},
      {{"t", "a.zip", "-p"}, nullptr},
      {{"a", "a.zip", "-l", "10"}, "error: --level: '10' is not a compression level (0 to 9)"},
      {{"l", "a.zip", "b.zip"}, "error: unexpected argument 'b.zip'"},
      {{"t", "a.zip", "--bogus"}, "error: unexpected argument '--bogus'"},
      {{"x", "a.zip", "f\xFF"}, "error: FILES: the value is not valid UTF-8 text"},
      {{"t", "a.zip", "-p", "\xC3"}, "error: --password: the value is not valid UTF-8 text"},
      {{"help", "nothing"}, "error: unrecognized subcommand 'nothing'"},
      // An empty password would give an unencrypted archive to someone who
      // asked for a protected one.
      {{"a", "a.zip", "-p", "", "f"},
       "error: the password of add must not be empty (leave out -p for an unencrypted archive)"},
  };
  for (const Case& c : cases) {
    // A usage error never pauses, even when --pause is on the line.
    std::vector<std::string> args = c.args;
    // Puts --pause right after the command: "l a.zip b.zip" runs as "l --pause a.zip b.zip". Left
    // alone are rows with a single argument, those starting with help or -t, where the extra word
    // could change which error comes first, and the row that already repeats --pause.
    if (args.size() > 1 && args[0] != "help" && args[0] != "-t" && (args.size() < 3 || args[2] != "--pause"))
      args.insert(args.begin() + 1, "--pause");
    // The line break stands ready as an Enter: should the program pause after all, it can go on,
    // and the check for "Press Enter" fails instead of the test hanging.
    ProgramRun r = run_quelva(args, dir.path(), std::string("\n"));
    // Built from the row as written in the table, without the inserted --pause, so a failure can
    // be found there.
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(r.code, 2) << what;
    EXPECT_EQ(r.out, "") << what;
    // A search backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << what << r.err;
    if (c.message) {
      // Without a line break find gives npos, and substr then takes the whole text.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message) << what;
    }
    EXPECT_NE(r.err.find("\nUsage: Quelva"), std::string::npos) << what;
    EXPECT_EQ(r.err.find("Press Enter"), std::string::npos) << what;
  }
  // The rows for add fail before the archive is created, so no a.zip is left by any of them.
  EXPECT_FALSE(fs::exists(dir / "a.zip"));
}

TEST(CliGrammar, AliasesAndOptionPlacement) {
  QV_REQUIRE_PROGRAM();
  QV_REQUIRE_TOOLS("tar");
  TempDir dir;
  fs::create_directories(dir / "src");
  write_file(dir / "src/a.txt", "alpha\n");
  ASSERT_EQ(run_shell("tar cf t.tar -C src a.txt", dir.path()), 0);

  // The listing by the long command name is the reference that each variant below must match
  // exactly.
  ProgramRun longform = run_quelva({"list", "t.tar"}, dir.path());
  ASSERT_EQ(longform.code, 0) << longform.err;
  // The thread count may stand before or after the archive, carry a plus sign or be joined with =.
  // None of this may change the listing.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"l", "t.tar"}, {"l", "-t", "4", "t.tar"}, {"l", "t.tar", "-t", "+4"}, {"l", "--threads=2", "t.tar"}}) {
    ProgramRun r = run_quelva(args, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, longform.out);
  }
  ProgramRun t = run_quelva({"t", "t.tar"}, dir.path());
  EXPECT_EQ(t.code, 0);
  // "alpha\n" is 6 bytes. Only the start is compared, as the elapsed time follows.
  EXPECT_EQ(t.out.rfind("OK 1 files, 0 dirs, 6 B in ", 0), 0u) << t.out;
  ProgramRun x = run_quelva({"x", "t.tar"}, dir.path());
  EXPECT_EQ(x.code, 0);
  // Without -o the files go into a folder named after the archive, here t.
  EXPECT_EQ(read_text(dir / "t/a.txt"), "alpha\n");
  // A name after the archive that equals a command is an entry name.
  ProgramRun picked = run_quelva({"x", "t.tar", "l", "-o", "picked"}, dir.path());
  // No entry is called l, so nothing is picked. That isn't an error: the run ends with 0 and a.txt
  // is not written.
  EXPECT_EQ(picked.code, 0) << picked.err;
  EXPECT_FALSE(fs::exists(dir / "picked/a.txt"));
}

}  // namespace
}  // namespace quelva::test
