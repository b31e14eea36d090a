// RAR archives at the console: x, t and l with the right password, a wrong
// one and none (the password prompts through a real terminal), and the
// listing table of a volume set with a file continued over its volumes.
// Each runs on both routes of the engine: routed (native RAR 5 decoders
// first) and with QUELVA_NO_RAR5 set (everything by the UnRAR library).
#include <gtest/gtest.h>


#include "core/os/os.h"
#include "tests/cli/run_quelva.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

constexpr const char* kRoutes[] = {"routed", "unrar"};

// Selects a route for one scope; the program inherits the environment.
class Route {
 public:
  explicit Route(const std::string& route) {
    if (route == "unrar") env_.emplace("QUELVA_NO_RAR5", "1");
  }

 private:
  std::optional<ScopedEnv> env_;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int make_rar(const fs::path& dir, const std::string& args) {
  return run_shell("LC_ALL=C.UTF-8 rar a -idq -y " + args + " >/dev/null", dir);
}

// enc.rar (data encrypted, names readable) and hp.rar (headers encrypted
// too), both with the password "secret", and a volume set.
class CliRar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_tool("rar")) return;
    dir_ = new TempDir;
    const fs::path d = dir_->path();
    write_file(d / "a.txt", "alpha\n");
    fs::create_directories(d / "sub");
    write_file(d / "sub/big.bin", make_data(300000, 5, false));
    ok_ = make_rar(d, "-m3 -psecret enc.rar a.txt") == 0 && make_rar(d, "-m3 -hpsecret hp.rar a.txt") == 0 &&
          make_rar(d, "-m0 -v200k set.rar a.txt sub sub/big.bin") == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    QV_REQUIRE_TOOLS("rar");
    ASSERT_TRUE(ok_) << "rar could not make the fixtures";
  }
  static fs::path dir() { return dir_->path(); }

  static TempDir* dir_;
  static bool ok_;
};
TempDir* CliRar::dir_ = nullptr;
bool CliRar::ok_ = false;

// Each command with the context of its error line.
struct Command {
  const char* name;
  const char* context;
};
constexpr Command kCommands[] = {{"x", "extracting"}, {"t", "testing"}, {"l", "listing"}};

// The command line: x writes into `out`.
std::vector<std::string> args_for(const Command& cmd, const fs::path& archive, const fs::path& out,
                                  std::vector<std::string> more) {
  std::vector<std::string> args{cmd.name, os::path_to_utf8(archive)};
  if (std::string(cmd.name) == "x") more.insert(more.end(), {"-o", os::path_to_utf8(out)});
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(CliRar, ThreeWrongAnswersEndWithTheWrongPasswordError) {
  QV_REQUIRE_TERMINAL();
  for (const char* route : kRoutes) {
    const Route env(route);
    for (const Command& cmd : kCommands) {
      for (const char* archive : {"enc.rar", "hp.rar"}) {
        // Names of enc.rar are readable: listing it asks nothing.
        if (std::string(cmd.name) == "l" && std::string(archive) == "enc.rar") continue;
        SCOPED_TRACE(std::string(route) + ": " + cmd.name + " " + archive);
        TempDir out;
        PtySession s(args_for(cmd, dir() / archive, out / "x", {}), dir(), out / "stdout.txt");
        const std::string prompt = std::string("Password for ") + archive + ": ";
        ASSERT_TRUE(s.expect(prompt)) << s.output();
        EXPECT_EQ(s.output().find("Wrong password."), std::string::npos);  // none before the first prompt
        for (int i = 0; i < 3; ++i) {
          if (i > 0) {
            ASSERT_TRUE(s.expect("Wrong password.\n" + prompt)) << s.output();
          }
          ASSERT_TRUE(s.wait_for_no_echo());
          s.send("guess" + std::to_string(i) + "\n");
        }
        EXPECT_EQ(s.wait(), 1) << s.output();
        const std::string error =
            std::string("error: ") + cmd.context + " " + os::path_to_utf8(dir() / archive) + ": wrong password\n";
        EXPECT_NE(s.output().find(error), std::string::npos) << s.output();
        EXPECT_EQ(count_of(s.output(), prompt), 3u) << s.output();
        EXPECT_EQ(s.output().find("guess"), std::string::npos) << "the password was echoed";
        EXPECT_FALSE(fs::exists(out / "x" / "a.txt"));
      }
    }
  }
}

TEST_F(CliRar, AWrongPasswordThenTheRightOne) {
  QV_REQUIRE_TERMINAL();
  for (const char* route : kRoutes) {
    const Route env(route);
    for (const Command& cmd : kCommands) {
      SCOPED_TRACE(std::string(route) + ": " + cmd.name);
      TempDir out;
      PtySession s(args_for(cmd, dir() / "hp.rar", out / "x", {"-p", "wrong"}), dir(), out / "stdout.txt");
      ASSERT_TRUE(s.expect("Wrong password.\nPassword for hp.rar: ")) << s.output();
      ASSERT_TRUE(s.wait_for_no_echo());
      s.send("secret\n");
      EXPECT_EQ(s.wait(), 0) << s.output();
      EXPECT_EQ(s.output().find("secret"), std::string::npos);
      const std::string printed = read_text(out / "stdout.txt");
      if (std::string(cmd.name) == "x") {
        EXPECT_EQ(read_text(out / "x/a.txt"), "alpha\n");
      } else if (std::string(cmd.name) == "t") {
        EXPECT_EQ(printed.rfind("OK 1 files, 0 dirs, 6 B in ", 0), 0u) << printed;
      } else {
        EXPECT_EQ(printed, "        size        packed  name\n         6 B          32 B  a.txt\n1 files, 6 B\n");
      }
    }
  }
}

// Without a console nothing is asked: the error comes at once.
TEST_F(CliRar, WithoutAConsoleNothingIsAsked) {
  if (!can_run_program()) GTEST_SKIP() << "the program cannot run as a child here";
  for (const char* route : kRoutes) {
    const Route env(route);
    const struct {
      std::vector<std::string> args;
      int code;
      const char* err;
    } cases[] = {
        {{"t", "hp.rar"}, 1, "error: testing hp.rar: the archive is encrypted; a password is required\n"},
        {{"t", "enc.rar"}, 1, "error: testing enc.rar: the archive is encrypted; a password is required\n"},
        {{"l", "hp.rar"}, 1, "error: listing hp.rar: the archive is encrypted; a password is required\n"},
        {{"t", "hp.rar", "-p", "nope"}, 1, "error: testing hp.rar: wrong password\n"},
        {{"x", "enc.rar", "-p", "nope", "-o", "out-enc"}, 1, "error: extracting enc.rar: wrong password\n"},
        {{"t", "enc.rar", "-p", "secret"}, 0, ""},
        {{"l", "enc.rar"}, 0, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.args[0] + " " + c.args[1]);
      ProgramRun run = run_quelva(c.args, dir());
      EXPECT_EQ(run.code, c.code) << run.err;
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_FALSE(fs::exists(dir() / "out-enc/a.txt"));
  }
}

TEST_F(CliRar, ListingAVolumeSetShowsTheContinuedFileOnce) {
  if (!can_run_program()) GTEST_SKIP() << "the program cannot run as a child here";
  ProgramRun run = run_quelva({"l", "set.part1.rar"}, dir());
  ASSERT_EQ(run.code, 0) << run.err;
  // big.bin runs over both volumes: one row, no packed size.
  EXPECT_EQ(run.out,
            "        size        packed  name\n"
            "         6 B           6 B  a.txt\n"
            "   293.0 KiB                sub/big.bin\n"
            "       <dir>                sub\n"
            "2 files, 293.0 KiB\n");
  // A missing second volume: the listing fails whole, nothing is printed.
  TempDir alone;
  fs::copy_file(dir() / "set.part1.rar", alone / "set.part1.rar");
  ProgramRun missing = run_quelva({"l", "set.part1.rar"}, alone.path());
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error: listing set.part1.rar: missing part: set.part2.rar\n");
}

// The second volume of set.rar lies in another folder: each command asks
// for it once at the console, and finds it from the answer; an empty
// answer ends with the missing part.
TEST_F(CliRar, AMovedVolumeIsAskedForOnce) {
  QV_REQUIRE_TERMINAL();
  TempDir d;
  fs::copy_file(dir() / "set.part1.rar", d / "set.part1.rar");
  fs::create_directories(d / "moved");
  fs::copy_file(dir() / "set.part2.rar", d / "moved/set.part2.rar");
  const std::string question = "set.part2.rar (the next part of the archive) isn't in " +
                               os::path_to_utf8(d.path()) + ".\nPath to it or to its folder (Enter to stop): ";
  for (const char* route : kRoutes) {
    const Route env(route);
    for (const Command& cmd : kCommands) {
      SCOPED_TRACE(std::string(route) + ": " + cmd.name);
      TempDir out;
      {
        PtySession s(args_for(cmd, d / "set.part1.rar", out / "x", {}), d.path(), out / "stdout.txt");
        ASSERT_TRUE(s.expect(question)) << s.output();
        s.send("moved\n");
        EXPECT_EQ(s.wait(), 0) << s.output();
        EXPECT_EQ(count_of(s.output(), question), 1u) << s.output();
      }
      const std::string printed = read_text(out / "stdout.txt");
      if (std::string(cmd.name) == "x") {
        EXPECT_EQ(read_file(out / "x/sub/big.bin"), make_data(300000, 5, false));
      } else if (std::string(cmd.name) == "t") {
        EXPECT_EQ(printed.rfind("OK 2 files, 1 dirs, ", 0), 0u) << printed;
      } else {
        EXPECT_NE(printed.find("   293.0 KiB                sub/big.bin\n"), std::string::npos) << printed;
      }
      {
        PtySession s(args_for(cmd, d / "set.part1.rar", out / "y", {}), d.path(), out / "stdout2.txt");
        ASSERT_TRUE(s.expect(question)) << s.output();
        s.send("\n");  // give up
        EXPECT_EQ(s.wait(), 1) << s.output();
        const std::string error = std::string("error: ") + cmd.context + " " + os::path_to_utf8(d / "set.part1.rar") +
                                  ": missing part: " + os::path_to_utf8(d / "set.part2.rar") + "\n";
        EXPECT_NE(s.output().find(error), std::string::npos) << s.output();
      }
    }
  }
}

}  // namespace
}  // namespace quelva::test
