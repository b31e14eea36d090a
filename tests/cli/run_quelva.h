// Runs the built console program as a child process: with its output
// captured, or on a pseudo-terminal so that it sees a console.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quelva::test {

namespace fs = std::filesystem;

// The built program (from the build system).
fs::path quelva_program();
// False where the program cannot be run as a child (the Windows build).
bool can_run_program();

// In a test that needs the program on a pseudo-terminal: skips it where
// there is none to be had.
#if defined(__linux__)
#define QV_REQUIRE_TERMINAL() \
  if (!::quelva::test::can_run_program()) GTEST_SKIP() << "the program cannot run as a child here"
#else
#define QV_REQUIRE_TERMINAL() GTEST_SKIP() << "pseudo-terminals are tested on Linux"
#endif

// `text` with the time and speed of each summary (" in 0.25s (4.0 MiB/s)")
// written " in T", so that it compares with a fixed text.
std::string without_time(const std::string& text);

struct ProgramRun {
  int code = -1;  // exit code; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the program with `args` in `cwd`. Standard input is `input` when
// given, else empty (/dev/null); either way not a terminal. A program still
// running after 120 s is killed (code -1).
ProgramRun run_quelva(const std::vector<std::string>& args, const fs::path& cwd,
                      const std::optional<std::string>& input = std::nullopt);

// As run_quelva, with SIGINT sent to the program once `ready` (polled while
// it runs) first says true; `interrupted` tells whether that happened
// before the program ended.
ProgramRun run_quelva_interrupted(const std::vector<std::string>& args, const fs::path& cwd,
                                  const std::function<bool()>& ready, bool& interrupted);

// The program on a pseudo-terminal: standard input and the error stream
// are the terminal; standard output goes to `stdout_file` when given, else
// to the terminal as well.
class PtySession {
 public:
  PtySession(const std::vector<std::string>& args, const fs::path& cwd,
             const std::optional<fs::path>& stdout_file = std::nullopt);
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads until `text` appears after the point reached by the previous
  // expect; false when the program ends or the time runs out first.
  // The time limits are generous: a passing run takes milliseconds, but a
  // machine busy with builds may hold the program back for seconds.
  bool expect(const std::string& text, int timeout_ms = 60000);
  // Waits until the terminal's echo is off (a password is being read).
  bool wait_for_no_echo(int timeout_ms = 60000);
  // Types `text` at the terminal.
  void send(const std::string& text);
  // Ends the input (as Ctrl-D at the start of a line).
  void send_eof();
  // Waits for the program to end; its exit code.
  int wait(int timeout_ms = 120000);
  // Everything the terminal showed, with "\r" removed.
  const std::string& output() const { return output_; }
  // The output after the end of the last match.
  std::string rest() const { return output_.substr(consumed_); }

 private:
  // Reads what arrives within `timeout_ms`: 1 when something came, 0 when
  // nothing did, -1 at the end of the output.
  int pump(int timeout_ms);

  int pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string output_;
  size_t consumed_ = 0;
};

}  // namespace quelva::test
