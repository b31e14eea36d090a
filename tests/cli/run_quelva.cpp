/*
 * Starts the program under test with fork and exec, then watches it against a deadline so that a
 * stuck child cannot hold up the tests. The plain runs share one path: the child's streams are
 * pointed at temporary files, the parent polls for its end, and the files are read back
 * afterwards. A terminal session instead keeps the master side of a pseudo-terminal open and
 * gathers what arrives into one growing buffer, which the matching, echo and exit waits all feed
 * through the same read step. On Windows every entry point is a stub that reports failure at once.
 */
#include "tests/cli/run_quelva.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#if defined(__linux__)
#include <pty.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "tests/support/test_support.h"

namespace quelva::test {

fs::path quelva_program() { return QUELVA_CLI_PATH; }

std::string without_time(const std::string& text) {
  // Needs exactly two decimals and a bracketed text ending in "/s", so other uses of " in " stay.
  // What follows is kept: "4.5 MiB in 0.12s (37.5 MiB/s), kept 2 existing" becomes "4.5 MiB in T,
  // kept 2 existing".
  return std::regex_replace(text, std::regex(R"( in [0-9]+\.[0-9][0-9]s \([^)]*/s\))"), " in T");
}

#ifdef _WIN32

bool can_run_program() { return false; }
ProgramRun run_quelva(const std::vector<std::string>&, const fs::path&, const std::optional<std::string>&) {
  return {};
}
ProgramRun run_quelva_interrupted(const std::vector<std::string>&, const fs::path&, const std::function<bool()>&,
                                  bool& interrupted) {
  interrupted = false;
  return {};
}
// The process id keeps its initial -1, so started() is false.
PtySession::PtySession(const std::vector<std::string>&, const fs::path&, const std::optional<fs::path>&) {}
PtySession::~PtySession() = default;
bool PtySession::expect(const std::string&, int) { return false; }
bool PtySession::wait_for_no_echo(int) { return false; }
void PtySession::send(const std::string&) {}
void PtySession::send_eof() {}
int PtySession::wait(int) { return -1; }
int PtySession::pump(int) { return -1; }

#else

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait for ever".
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Signal dispositions and the blocked-signal mask survive fork and exec. A
// test program started as a background job of a non-interactive shell
// (`ctest ... &`, a CI step) has SIGINT and SIGQUIT ignored; the program
// runs as if started at a terminal: default actions, nothing blocked.
void as_started_at_a_terminal() {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs in the forked child and does not return. Failures leave through _exit, which skips the exit
// handlers and stream buffers copied from the test process; 126 means the folder could not be
// entered, 127 that the program could not be started.
[[noreturn]] void exec_program(const std::vector<std::string>& args, const fs::path& cwd) {
  as_started_at_a_terminal();
  if (::chdir(cwd.c_str()) != 0) ::_exit(126);
  std::vector<std::string> argv_strings;
  argv_strings.push_back(quelva_program().native());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only after the last string is added, since growing the vector could
  // move the strings they point into.
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// A child ended by a signal has no exit code and gives -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

bool can_run_program() { return fs::exists(quelva_program()); }

namespace {

// Files rather than pipes carry the output, so the child cannot block on a full pipe while the
// parent only polls. `ready` and `interrupted` are given together or are both null.
ProgramRun run_child(const std::vector<std::string>& args, const fs::path& cwd,
                     const std::optional<std::string>& input, const std::function<bool()>* ready,
                     bool* interrupted) {
  TempDir io;
  const fs::path in_path = io / "stdin", out_path = io / "stdout", err_path = io / "stderr";
  // Written before the fork, so the input is complete when the child opens it.
  if (input) write_file(in_path, *input);
  ProgramRun run;
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    int in = ::open(input ? in_path.c_str() : "/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(125);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setsid();  // no controlling terminal: the program must not find a console
    exec_program(args, cwd);
  }
  if (interrupted) *interrupted = false;
  // Bounded: a program that hangs fails its test instead of stalling the run.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  int status = -1;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An interrupted waitpid is tried again; any other error ends the loop with `status` still -1,
    // which reads as no normal exit.
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      run.err = "the program did not end within 120 s\n";
      return run;
    }
    // `*interrupted` doubles as the "already sent" mark, so SIGINT goes out at most once and
    // `ready` is not called again. A child that ended before this check leaves it false.
    if (ready && !*interrupted && (*ready)()) {
      ::kill(pid, SIGINT);
      *interrupted = true;
      continue;
    }
    ::usleep(ready ? 200 : 2000);
  }
  run.code = exit_code_of(status);
  run.out = read_text(out_path);
  run.err = read_text(err_path);
  return run;
}

}  // namespace

ProgramRun run_quelva(const std::vector<std::string>& args, const fs::path& cwd,
                      const std::optional<std::string>& input) {
  return run_child(args, cwd, input, nullptr, nullptr);
}

ProgramRun run_quelva_interrupted(const std::vector<std::string>& args, const fs::path& cwd,
                                  const std::function<bool()>& ready, bool& interrupted) {
  return run_child(args, cwd, std::nullopt, &ready, &interrupted);
}

PtySession::PtySession(const std::vector<std::string>& args, const fs::path& cwd,
                       const std::optional<fs::path>& stdout_file) {
  struct winsize size {};
  size.ws_col = 200;
  size.ws_row = 50;
#if defined(__linux__)
  const pid_t pid = ::forkpty(&master_, nullptr, nullptr, &size);
#else
  const pid_t pid = -1;  // the terminal tests run on Linux only
#endif
  if (pid < 0) return;
  if (pid == 0) {
    if (stdout_file) {
      int out = ::open(stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0) ::_exit(125);
      ::dup2(out, 1);
    }
    exec_program(args, cwd);
  }
  // Set in the parent only; after a failed fork it stays -1 and the destructor has no child to
  // kill.
  pid_ = pid;
}

PtySession::~PtySession() {
  // A child already collected by wait() is left alone, as the system may have given its process id
  // to another process.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (master_ >= 0) ::close(master_);
}

int PtySession::pump(int timeout_ms) {
  struct pollfd p {
    master_, POLLIN, 0
  };
  int r = ::poll(&p, 1, timeout_ms);
  // A signal during the poll counts as "nothing came", so callers go on until their own deadline.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return -1;  // EIO: the program has closed the terminal
  // The terminal turns "\n" into "\r\n"; dropping "\r" byte by byte works even when a pair is
  // split over two reads.
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] != '\r') output_.push_back(buf[i]);
  return 1;
}

bool PtySession::expect(const std::string& text, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Searches all output since the last match, not just the newest read, so a text that arrives
    // in two pieces is found.
    const size_t at = output_.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    // The search comes before this check, so text already buffered matches even with a timeout of
    // 0.
    if (Clock::now() >= deadline || pump(std::min(ms_left(deadline), 100)) < 0) return false;
  }
}

bool PtySession::wait_for_no_echo(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct termios t {};
    if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
    if (Clock::now() >= deadline) return false;
    // Paces the loop and keeps the output drained, so a prompt printed before the echo goes off is
    // still there for expect().
    pump(10);
  }
}

void PtySession::send(const std::string& text) {
  size_t done = 0;
  // A write may take only part of the text, so the rest is sent in further rounds.
  while (done < text.size()) {
    ssize_t n = ::write(master_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PtySession::send_eof() { send(std::string(1, '\x04')); }

int PtySession::wait(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Output is read while waiting, because a child that fills the terminal's buffer would block and
  // never end. Returns -2 on a timeout, apart from the -1 of an abnormal end; the child then still
  // runs and is left to the destructor.
  while (!exited_) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      break;
    }
    if (Clock::now() >= deadline) return -2;
    pump(20);
  }
  // The child may leave unread output behind, so this reads on until 50 ms pass in silence or the
  // terminal ends.
  while (pump(50) > 0) {
  }
  return exit_code_of(status_);
}

#endif

}  // namespace quelva::test
