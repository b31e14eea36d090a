// The test helpers themselves, where the platforms differ: environment
// variables (Windows has no setenv and two copies of the environment) and the
// corpus path handed through wine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/os/windows_types.h"

#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

constexpr const char* kName = "QUELVA_HARNESS_PROBE";

// The variable as the operating system holds it (on Windows the Win32 block,
// which the engine reads, not the C runtime's copy).
std::optional<std::string> os_env(const char* name) {
#ifdef _WIN32
  char buf[256];
  SetLastError(0);  // a successful empty read does not clear an old error
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  return std::string(buf, n < sizeof buf ? n : 0);
#else
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

TEST(Harness, SetEnvIsSeenByGetenvAndTheSystem) {
  set_env(kName, "on");
  ASSERT_NE(std::getenv(kName), nullptr);
  EXPECT_STREQ(std::getenv(kName), "on");
  EXPECT_EQ(os_env(kName), std::optional<std::string>("on"));
  unset_env(kName);
  EXPECT_EQ(std::getenv(kName), nullptr);
  EXPECT_EQ(os_env(kName), std::nullopt);
}

TEST(Harness, EmptyValueIsPresent) {
  // Variables such as QUELVA_STATS count when present, even empty; on
  // Windows getenv cannot show that, the system's block can.
  set_env(kName, "");
  EXPECT_EQ(os_env(kName), std::optional<std::string>(""));
  unset_env(kName);
  EXPECT_EQ(os_env(kName), std::nullopt);
}

TEST(Harness, ScopedEnvRestoresWhatWasThere) {
  set_env(kName, "before");
  {
    ScopedEnv unset(kName, std::nullopt);
    EXPECT_EQ(os_env(kName), std::nullopt);
    {
      ScopedEnv inner(kName, "inner");
      EXPECT_EQ(os_env(kName), std::optional<std::string>("inner"));
    }
    EXPECT_EQ(os_env(kName), std::nullopt);
  }
  EXPECT_EQ(os_env(kName), std::optional<std::string>("before"));
  unset_env(kName);
  {
    ScopedEnv empty(kName, "");
    EXPECT_EQ(os_env(kName), std::optional<std::string>(""));
  }
  EXPECT_EQ(os_env(kName), std::nullopt);
}

TEST(Harness, CorpusFolderIsReachable) {
  auto dir = corpus_dir();
  if (!dir) GTEST_SKIP() << "QUELVA_CORPUS is not set";
  // Under wine the Linux path must still name the folder (through drive Z:).
  EXPECT_TRUE(fs::is_directory(*dir)) << dir->string();
}

}  // namespace
}  // namespace quelva::test
