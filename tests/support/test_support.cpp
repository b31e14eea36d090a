/*
 * Gives tests scratch folders, files with known bytes, shell commands, and a hold on the file
 * cache and the environment. Folders and changed variables belong to objects whose destructors
 * undo them, so clean-up also happens when a test returns early. have_tool goes through run_shell,
 * and cache_all_but starts from drop_from_file_cache. On Windows have_tool, shell_output and the
 * cache helpers report failure without trying, so callers must be ready to skip.
 */
#include "tests/support/test_support.h"

#include "core/os/os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "core/os/windows_types.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quelva::test {

// The counter tells apart folders made in one process, the random number those of processes
// running side by side. create_directory returns true just when it made the folder itself, so an
// existing one leads to another name rather than to sharing.
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (;;) {
    auto candidate = fs::temp_directory_path() /
                     ("quelva-test-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
}

// Works with error codes throughout, since an exception must not leave a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files behind; make them writable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are passed over because permissions() follows them and would change a target that may
    // lie outside the folder. An entry is changed before increment() steps into it, so a folder
    // without read permission can still be walked.
    std::error_code ec2;
    if (!it->is_symlink(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path_, ec);
}

// ASSERT_TRUE returns from this function alone: the test is marked failed, but its caller runs on.
void write_file(const fs::path& path, const std::string& data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << "writing " << path;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& data) {
  write_file(path, std::string(data.begin(), data.end()));
}

// A file that cannot be opened reads as empty, with no failure reported.
std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
  auto v = read_file(path);
  return std::string(v.begin(), v.end());
}

// The standard fixes mt19937_64's output, so a seed gives the same bytes on each platform. In the
// text case the last word is cut to fit: with size 10, "archive " leaves room for two letters of
// the next word.
std::vector<uint8_t> make_data(size_t size, uint64_t seed, bool compressible) {
  std::vector<uint8_t> out(size);
  std::mt19937_64 rng(seed);
  if (!compressible) {
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
  }
  static const char* words[] = {"archive ", "quelva ", "deflate ", "stream ", "entry ",  "folder ",
                                "the ",     "of ",     "and ",     "data\n",  "1234 ",   "block "};
  size_t i = 0;
  while (i < size) {
    const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
    for (const char* c = w; *c && i < size; ++c) out[i++] = static_cast<uint8_t>(*c);
  }
  return out;
}

bool have_tool(const std::string& name) {
#ifdef _WIN32
  (void)name;
  return false;
#else
  return run_shell("command -v " + name + " >/dev/null 2>&1") == 0;
#endif
}

std::string generic_utf8(const fs::path& p) {
#ifdef _WIN32
  return os::path_to_utf8(p.generic_wstring());
#else
  return os::path_to_utf8(p);
#endif
}

// Inside single quotes the shell treats just the quote itself specially, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string sh_quote(const fs::path& p) {
  std::string s = os::path_to_utf8(p), out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

int run_shell(const std::string& command, const fs::path& cwd) {
  // The folder is quoted but the command goes in as it is, so that its own pipes and redirections
  // work.
  std::string cmd = cwd.empty() ? command : "cd " + sh_quote(cwd) + " && " + command;
  int rc = std::system(cmd.c_str());
#ifdef _WIN32
  return rc;
#else
  if (rc == -1) return -1;
  // system() gives a wait status here, not an exit code; a shell ended by a signal has no exit
  // code and yields -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
}

std::optional<std::string> shell_output(const std::string& command, const fs::path& cwd) {
#ifdef _WIN32
  (void)command;
  (void)cwd;
  return std::nullopt;
#else
  std::string cmd = cwd.empty() ? command : "cd " + sh_quote(cwd) + " && " + command;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // Output already collected is dropped when the command fails, so a caller does not mistake part
  // of it for the whole.
  if (rc != 0) return std::nullopt;
  return out;
#endif
}

std::optional<fs::path> corpus_dir() {
  const std::optional<std::string> v = os::get_env("QUELVA_CORPUS");
  if (!v || v->empty()) return std::nullopt;
#ifdef _WIN32
  // Under wine the variable still holds the Linux path; wine shows the Linux
  // root as drive Z:, so make it absolute there rather than relative to
  // whatever drive the test happens to run on.
  if ((*v)[0] == '/') return os::path_from_utf8("Z:" + *v);
#endif
  return os::path_from_utf8(*v);
}

#ifdef _WIN32
namespace {
// Names and values are UTF-8, as everywhere in the engine; the -A functions
// would read them in the ANSI code page.
std::wstring wide(const std::string& s) { return os::path_from_utf8(s).native(); }
}  // namespace
#endif

bool drop_from_file_cache(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // The order matters: DONTNEED leaves dirty pages in place, so fsync has to write them out first.
  // A length of 0 means up to the file's end.
  const bool ok = ::fsync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
#endif
}

bool cache_all_but(const fs::path& path, uint64_t offset, uint64_t length) {
#ifdef _WIN32
  (void)path, (void)offset, (void)length;
  return false;
#else
  if (!drop_from_file_cache(path)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // Without this, reading the piece before the gap could pull the gap's own pages in by
  // read-ahead.
  bool ok = ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0;
  constexpr uint64_t kPiece = 16384;
  std::vector<uint8_t> piece(kPiece);
  const uint64_t size = uint64_t(::lseek(fd, 0, SEEK_END));
  for (uint64_t at = 0; ok && at < size; at += kPiece) {
    // Skips whole pieces that touch the range, so the gap can be wider than asked: offset 20000
    // with length 100 leaves out bytes 16384 to 32767.
    if (at + kPiece > offset && at < offset + length) continue;
    ok = ::pread(fd, piece.data(), kPiece, off_t(at)) > 0;
  }
  ::close(fd);
  return ok;
#endif
}

void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // _wputenv_s with an empty value removes the variable from the C runtime's
  // copy; the Win32 block keeps it, empty, which is what the engine reads.
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_env(const std::string& name) {
#ifdef _WIN32
  _wputenv_s(wide(name).c_str(), L"");
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
#else
  ::unsetenv(name.c_str());
#endif
}

// old_ is read before the body changes the variable, and through name_, as the parameter has been
// moved from by then.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(os::get_env(name_.c_str())) {
  if (value) set_env(name_, *value);
  else unset_env(name_);
}

ScopedEnv::~ScopedEnv() {
  if (old_) set_env(name_, *old_);
  else unset_env(name_);
}

}  // namespace quelva::test
