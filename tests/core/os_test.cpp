// The OS layer where the two systems differ most: paths longer than the
// old 260-character limit of Windows, the password prompt at the console
// (Linux only: the console is a pseudo-terminal from forkpty), and the
// large-page hint for decoder windows (Linux only).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/os/os.h"
#include "tests/support/test_support.h"

#if defined(__linux__)
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#endif

namespace quelva {
namespace {

using test::TempDir;

// Deep archive trees must extract: every operation of the layer on a path
// of about 400 characters below the temporary folder.
TEST(OsPaths, PathsLongerThan260CharactersWork) {
  TempDir dir;
  std::vector<os::Path> folders;
  os::Path deep = dir.path();
  for (int i = 0; i < 8; ++i) {
    deep /= std::string(45, static_cast<char>('a' + i));
    folders.push_back(deep);
  }
  ASSERT_GT(os::path_to_utf8(deep).size(), 360u);
  ASSERT_TRUE(os::create_dirs(deep).ok());
  ASSERT_TRUE(os::create_dirs(deep).ok());  // an existing folder is fine

  const os::Path file = deep / "file-with-a-long-name.txt";
  {
    auto f = os::File::create_new(file);
    ASSERT_TRUE(f.ok()) << f.error().text();
    const std::string data = "deep data";
    ASSERT_TRUE(f->write_all(reinterpret_cast<const uint8_t*>(data.data()), data.size()).ok());
  }
  EXPECT_FALSE(os::File::create_new(file).ok());
  auto info = os::stat(file, /*follow=*/true);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->type, os::FileType::Regular);
  EXPECT_EQ(info->size, 9u);
  EXPECT_TRUE(os::exists_no_follow(file));
  ASSERT_TRUE(os::set_readonly(file, true).ok());
  ASSERT_TRUE(os::set_readonly(file, false).ok());

  const os::Path moved = deep / "moved.txt";
  ASSERT_TRUE(os::rename_replace(file, moved).ok());
  auto names = os::list_dir(deep);
  ASSERT_TRUE(names.ok()) << names.error().text();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0], os::Path("moved.txt"));
  {
    auto f = os::File::open_read(moved);
    ASSERT_TRUE(f.ok()) << f.error().text();
    uint8_t buf[9];
    ASSERT_TRUE(f->read_exact_at(0, buf, sizeof buf).ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof buf), "deep data");
  }
  {
    auto f = os::File::create_truncate(moved);
    ASSERT_TRUE(f.ok()) << f.error().text();
  }
  EXPECT_EQ(os::stat(moved, true)->size, 0u);

  ASSERT_TRUE(os::remove_file(moved).ok());
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ASSERT_TRUE(os::remove_dir(*it).ok());
}

// Reserving space keeps the file's size (the writes that follow decide it)
// and, where the file system can, holds the blocks already.
TEST(OsFiles, ReserveKeepsTheSizeAndHoldsTheSpace) {
  TempDir dir;
  const os::Path path = os::Path(dir.path()) / "reserved.bin";
  {
    auto f = os::File::create_new(path);
    ASSERT_TRUE(f.ok()) << f.error().text();
    ASSERT_TRUE(f->reserve(0).ok());
    ASSERT_TRUE(f->reserve(8u << 20).ok());
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(f->write_all(data, sizeof data).ok());
    EXPECT_EQ(*f->size(), 5u);
  }
#if defined(__linux__)
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(8u << 20));
#endif
  auto back = os::File::open_read(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->size(), 5u);
}

// A variable set to nothing (QUELVA_STATS="") is set. On Windows only the
// error code tells "empty" from "missing", and a failed look-up just before
// leaves "not found" behind as the thread's last error.
#if defined(__linux__)
// A file just written is in the cache, every page of it; once its pages are
// dropped, a range of them is not, and reading it brings it back.
TEST(OsMapping, ResidentFollowsTheFileCache) {
  // Wholly in memory: no absent stretch at all.
  auto resident = [](const uint8_t* p, size_t n) { return os::Mapping::absent(p, n, 0).empty(); };
  TempDir dir;
  const os::Path path = dir.path() / "f";
  std::vector<uint8_t> data(3u << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 2654435761u >> 13);
  {
    auto f = os::File::create_truncate(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_all(data.data(), data.size()).ok());
  }
  auto f = os::File::open_read(path);
  ASSERT_TRUE(f.ok());
  auto m = os::Mapping::map(*f);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), data.size());
  EXPECT_TRUE(resident(m->data(), m->size()));
  EXPECT_TRUE(resident(m->data() + 5, 0));
  EXPECT_TRUE(os::Mapping::absent(m->data(), m->size(), 0).empty());
  // The file's own answer, where the system gives one, agrees.
  const bool asks_file = f->cached(0, data.size()).has_value();
  if (asks_file) EXPECT_TRUE(*f->cached(0, data.size()));
  if (!test::drop_from_file_cache(path) || resident(m->data(), m->size()))
    GTEST_SKIP() << "the system keeps the file's pages";
  // Read the last megabyte only, without read-ahead: that range is
  // resident, the first page and the file as a whole are not.
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::vector<uint8_t> tail(1u << 20);
    EXPECT_EQ(::pread(fd, tail.data(), tail.size(), 2u << 20), ssize_t(tail.size()));
    ::close(fd);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), data.begin() + (2u << 20)));
  }
  EXPECT_TRUE(resident(m->data() + (2u << 20), 1u << 20));
  EXPECT_FALSE(resident(m->data() + 100, 4096));
  EXPECT_FALSE(resident(m->data(), m->size()));
  if (asks_file) {
    EXPECT_EQ(f->cached(2u << 20, 1u << 20), true);
    EXPECT_EQ(f->cached((2u << 20) + 100, 5000), true);
    EXPECT_EQ(f->cached(100, 4096), false);
    EXPECT_EQ(f->cached((2u << 20) - 1, 2), false);  // one byte on each side of the edge
    EXPECT_EQ(f->cached(0, data.size()), false);
  }

  // The absent stretches: the first 2 MiB as one, offsets from the start
  // of the range asked and clipped to it; the walk stops past `most`.
  using Stretch = os::Mapping::Stretch;
  auto as_pairs = [](const std::vector<Stretch>& v) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const Stretch& s : v) out.emplace_back(s.offset, s.length);
    return out;
  };
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(as_pairs(os::Mapping::absent(m->data(), m->size(), UINT64_MAX)), (Pairs{{0, 2u << 20}}));
  EXPECT_EQ(as_pairs(os::Mapping::absent(m->data() + 100, (2u << 20) + 4096, UINT64_MAX)),
            (Pairs{{0, (2u << 20) - 100}}));
  EXPECT_EQ(as_pairs(os::Mapping::absent(m->data() + 100, 50, UINT64_MAX)), (Pairs{{0, 50}}));
  EXPECT_TRUE(os::Mapping::absent(m->data() + (2u << 20), 1u << 20, 0).empty());
  EXPECT_EQ(as_pairs(os::Mapping::absent(m->data(), m->size(), 4096)), (Pairs{{0, 8192}}));
}
#endif

#if defined(__linux__)
// The large-page hint covers the 2 MiB-aligned pages inside the range and
// nothing outside it: the system then splits the mapping there, and only
// the inner part carries the hint ("hg" among its flags in smaps).
TEST(OsMemory, LargePageHintStaysInsideTheAlignedPartOfTheRange) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"))
    GTEST_SKIP() << "no transparent huge pages";
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  // The smaps entry of the mapping that holds `at`: its range and whether
  // it carries the hint.
  struct Vma {
    uintptr_t begin = 0, end = 0;
    bool hinted = false;
  };
  auto vma_of = [](uintptr_t at) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Vma found;
    bool inside = false;
    while (std::getline(smaps, line)) {
      uintptr_t b = 0, e = 0;
      char dash = 0;
      std::istringstream head(line);
      if (line.find("VmFlags:") == 0) {
        if (inside) {
          found.hinted = line.find(" hg") != std::string::npos;
          return found;
        }
      } else if (head >> std::hex >> b >> dash >> e && dash == '-') {
        inside = b <= at && at < e;
        if (inside) found = {b, e, false};
      }
    }
    return Vma{};
  };
  struct HintCase {
    const char* name;
    uintptr_t from, size;  // the range, from a 2 MiB boundary
    uintptr_t hinted_from, hinted_to;  // the hinted part (empty: none)
  };
  const HintCase cases[] = {
      {"unaligned ends", 3 * 4096, 6 * kLarge / 2, kLarge, 3 * kLarge},
      {"aligned ends", kLarge, 2 * kLarge, kLarge, 3 * kLarge},
      {"less than one aligned large page", 4096, kLarge, 0, 0},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mapped = 6 * kLarge;
    void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    const uintptr_t base = (reinterpret_cast<uintptr_t>(m) + kLarge - 1) & ~(kLarge - 1);
    os::advise_large_pages(reinterpret_cast<void*>(base + c.from), size_t(c.size));
    const Vma before = vma_of(base + c.from);
    if (c.hinted_to == 0) {
      EXPECT_FALSE(before.hinted);
      EXPECT_FALSE(vma_of(base + c.from + c.size - 1).hinted);
    } else {
      const Vma inner = vma_of(base + c.hinted_from);
      EXPECT_TRUE(inner.hinted);
      EXPECT_EQ(inner.begin, base + c.hinted_from);
      EXPECT_EQ(inner.end, base + c.hinted_to);
      if (c.from < c.hinted_from) EXPECT_FALSE(before.hinted);
      EXPECT_FALSE(vma_of(base + c.hinted_to).hinted);
    }
    // The memory works as before.
    std::memset(reinterpret_cast<void*>(base + c.from), 0x5A, size_t(c.size));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(base + c.from)[c.size - 1], 0x5A);
    ::munmap(m, mapped);
  }
}
#endif

TEST(OsEnv, EmptyIsSetAndMissingIsNot) {
  test::ScopedEnv empty("QUELVA_TEST_EMPTY", std::string());
  test::ScopedEnv value("QUELVA_TEST_VALUE", std::string("caf\xC3\xA9 1"));
  test::ScopedEnv missing("QUELVA_TEST_MISSING", std::nullopt);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(os::get_env("QUELVA_TEST_MISSING"), std::nullopt);
    EXPECT_EQ(os::get_env("QUELVA_TEST_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(os::get_env("QUELVA_TEST_MISSING"), std::nullopt);
    EXPECT_EQ(os::get_env("QUELVA_TEST_VALUE"), std::optional<std::string>("caf\xC3\xA9 1"));
  }
}

#if defined(_WIN32)
// Every path reaches the system in the form without the length limit, so
// the test above also holds on a system that enforces the limit.
TEST(OsPaths, SystemFormIsAbsoluteNormalisedAndPrefixed) {
  EXPECT_EQ(os::system_path(L"C:\\out\\x\\..\\a/b.txt").native(), L"\\\\?\\C:\\out\\a\\b.txt");
  EXPECT_EQ(os::system_path(L"C:\\out\\name. . ").native(), L"\\\\?\\C:\\out\\name");
  EXPECT_EQ(os::system_path(L"\\\\server\\share\\f").native(), L"\\\\?\\UNC\\server\\share\\f");
  EXPECT_EQ(os::system_path(L"\\\\?\\C:\\as\\..\\is").native(), L"\\\\?\\C:\\as\\..\\is");
  EXPECT_EQ(os::system_path(L"C:\\out\\NUL").native(), L"\\\\.\\NUL");
  const std::wstring relative = os::system_path(L"rel\\file").native();
  EXPECT_EQ(relative.rfind(L"\\\\?\\", 0), 0u);
  EXPECT_EQ(relative.substr(relative.size() - 9), L"\\rel\\file");
  const std::wstring deep = L"C:\\" + std::wstring(300, L'd') + L"\\f";
  EXPECT_EQ(os::system_path(deep).native(), L"\\\\?\\" + deep);
}
#endif

#if defined(__linux__)

using Clock = std::chrono::steady_clock;

// Every wait below is bounded, and generously: a passing run takes
// milliseconds, but a machine busy with several builds and test programs
// at once may hold a process back for seconds.
constexpr auto kPatience = std::chrono::seconds(60);

// Signal dispositions and the blocked-signal mask survive fork and exec. A
// test program started as a background job of a non-interactive shell
// (`ctest ... &`, a CI step) has SIGINT and SIGQUIT ignored, and then Ctrl-C
// at the prompt rightly does nothing. The child asks as a program started
// at a terminal would: default actions, nothing blocked.
void as_started_at_a_terminal() {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Reads `fd` until its writers have all closed it, for at most kPatience.
std::string read_until_closed(int fd) {
  std::string out;
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// waitpid for at most kPatience; -1 (after killing the child) past that.
int wait_bounded(pid_t pid) {
  const auto deadline = Clock::now() + kPatience;
  int status = -1;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    ::usleep(2000);
  }
}

// A child process on a pseudo-terminal that asks read_password("Secret: ")
// with standard input and the error stream away from the terminal, and
// reports the outcome through a pipe: "OK:<line>" or "ERR:<kind number>".
class PromptChild {
 public:
  // With `wait_for_go`, the child asks only after go().
  explicit PromptChild(bool wait_for_go = false) {
    int result[2], go[2];
    if (::pipe(result) != 0 || ::pipe(go) != 0) return;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 200;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      as_started_at_a_terminal();
      ::close(result[0]);
      ::close(go[1]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDERR_FILENO);
      char byte;
      if (wait_for_go && ::read(go[0], &byte, 1) != 1) ::_exit(3);
      auto line = os::read_password("Secret: ");
      const std::string report =
          line ? "OK:" + *line : "ERR:" + std::to_string(static_cast<int>(line.error().kind()));
      (void)!::write(result[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(result[1]);
    ::close(go[0]);
    result_ = result[0];
    go_ = go[1];
  }
  ~PromptChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, result_, go_})
      if (fd >= 0) ::close(fd);
  }

  bool started() const { return pid_ > 0; }
  void go() { (void)!::write(go_, "g", 1); }
  void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

  // Reads the terminal until `text` has appeared; false when the terminal
  // closes or kPatience passes first.
  bool expect(const std::string& text) {
    const auto deadline = Clock::now() + kPatience;
    while (shown_.find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      struct pollfd p {master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      shown_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  bool echo_on() const {
    struct termios t {};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  // The child's wait status; -1 when it has not ended within kPatience (it
  // is then killed).
  int wait() {
    reaped_ = true;
    return wait_bounded(pid_);
  }

  // What the child reported (after wait()).
  std::string report() { return read_until_closed(result_); }

  const std::string& shown() const { return shown_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int result_ = -1;
  int go_ = -1;
  bool reaped_ = false;
  std::string shown_;
};

std::string kind_report(IoKind kind) { return "ERR:" + std::to_string(static_cast<int>(kind)); }

// The prompt shows at the terminal although the error stream goes
// elsewhere, echo is already off when it shows, and the answer comes from
// the terminal although standard input is /dev/null.
TEST(OsPassword, AsksAtTheTerminalWithEchoOff) {
  PromptChild child;
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.expect("Secret: ")) << child.shown();
  EXPECT_FALSE(child.echo_on());
  child.type("hunter2\n");
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(child.report(), "OK:hunter2");
  EXPECT_EQ(child.shown().find("hunter2"), std::string::npos) << child.shown();
  EXPECT_TRUE(child.echo_on());
}

TEST(OsPassword, KeepsWhatWasTypedAhead) {
  PromptChild child(/*wait_for_go=*/true);
  ASSERT_TRUE(child.started());
  child.type("early\n");
  // The whole line echoed, its end too ("\n" shows as "\r\n"): the terminal
  // has taken it in, with echo still on, before the prompt starts.
  ASSERT_TRUE(child.expect("early\r\n")) << child.shown();
  child.go();
  ASSERT_TRUE(child.expect("Secret: ")) << child.shown();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.report(), "OK:early");
}

TEST(OsPassword, EndOfInputIsAnError) {
  PromptChild child;
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.expect("Secret: ")) << child.shown();
  child.type("\x04");  // Ctrl-D at the start of the line
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.report(), kind_report(IoKind::UnexpectedEof));
  EXPECT_TRUE(child.echo_on());
}

// Ctrl-C during the prompt ends the program as Ctrl-C does, and the
// terminal is not left without echo.
TEST(OsPassword, InterruptTurnsEchoBackOn) {
  PromptChild child;
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.expect("Secret: ")) << child.shown();
  ASSERT_FALSE(child.echo_on());
  child.type("par\x03");
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(child.report(), "");
  EXPECT_TRUE(child.echo_on());
}

TEST(OsPassword, NoConsoleIsAnErrorOtherThanEndOfInput) {
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    as_started_at_a_terminal();
    ::setsid();  // a new session without a controlling terminal
    auto line = os::read_password("Secret: ");
    const std::string report = line ? "OK" : std::to_string(static_cast<int>(line.error().kind())) + ":" +
                                                 line.error().text();
    (void)!::write(result[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(result[1]);
  EXPECT_NE(wait_bounded(pid), -1);
  const std::string report = read_until_closed(result[0]);
  ::close(result[0]);
  ASSERT_NE(report, "OK");
  EXPECT_NE(report.rfind(std::to_string(static_cast<int>(IoKind::UnexpectedEof)) + ":", 0), 0u) << report;
  EXPECT_NE(report.find("no console"), std::string::npos) << report;
}

#endif

}  // namespace
}  // namespace quelva
