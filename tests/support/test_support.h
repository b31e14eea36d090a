// Helpers shared by the unit tests: scratch folders, files, and fixtures made
// at test time with real tools (skipped where a tool is missing, e.g. under
// wine).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelva::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& data);
void write_file(const fs::path& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> read_file(const fs::path& path);
std::string read_text(const fs::path& path);

// Deterministic bytes: text-like when `compressible`, else pseudo-random.
std::vector<uint8_t> make_data(size_t size, uint64_t seed, bool compressible);

// Whether a program is on PATH (always false on Windows builds).
bool have_tool(const std::string& name);
// Runs a shell command in `cwd`; returns its exit code (-1 when it could not run).
int run_shell(const std::string& command, const fs::path& cwd = {});
// Runs a shell command and returns its standard output, or nothing when it failed.
std::optional<std::string> shell_output(const std::string& command, const fs::path& cwd = {});
// Quotes a path for a POSIX shell.
std::string sh_quote(const fs::path& p);

// A relative path as UTF-8 text with '/' between its parts, on both systems.
std::string generic_utf8(const fs::path& p);

// The conformance corpus folder ($QUELVA_CORPUS), or nothing when unset.
std::optional<fs::path> corpus_dir();

// Writes a file's pages out and asks the system to drop them from its file
// cache; false where it cannot (Windows, or where the call fails). The
// pages may stay anyway (tmpfs): check what you need.
bool drop_from_file_cache(const fs::path& path);
// Leaves a file's pages in the file cache but for those of [offset, offset
// + length): drops them all, then reads the others back in small pieces
// without read-ahead. False where it cannot (as above); check what you need.
bool cache_all_but(const fs::path& path, uint64_t offset, uint64_t length);

// Sets (possibly to an empty value) or removes an environment variable of
// this process, as both getenv and the Windows API see it (Windows has no
// setenv, and its C runtime keeps a copy of the environment of its own).
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// Sets or removes a variable for one scope and restores the old state after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quelva::test

// Skips the current test unless every named tool exists.
#define QV_REQUIRE_TOOLS(...)                                                  \
  do {                                                                        \
    for (const char* qv_tool_ : {__VA_ARGS__})                                \
      if (!::quelva::test::have_tool(qv_tool_)) GTEST_SKIP() << "needs " << qv_tool_; \
  } while (0)
