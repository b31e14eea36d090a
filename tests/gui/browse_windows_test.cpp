// The browse window's child processes under wine: the password reaches a
// child through the inherited pipe and never through its command line or
// environment; a stray handle number is not read; process liveness.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "core/os/os.h"
#include "gui/browse/open_entry.h"
#include "gui/main/startup.h"
#include "gui/win/dialogs.h"
#include "tests/support/test_support.h"

namespace quelva::gui {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr char kReportVariable[] = "QUELVA_BROWSE_CHILD_REPORT";

// The whole environment block as UTF-8 text.
std::string environment_text() {
  wchar_t* block = GetEnvironmentStringsW();
  std::string out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out += narrow_lossy(p, wcslen(p)) + "\n";
  FreeEnvironmentStringsW(block);
  return out;
}

// Run in a child copy of this test program: what start-up finds.
TEST(BrowseChildSide, DISABLED_Report) {
  std::optional<std::string> report = os::get_env(kReportVariable);
  if (!report) GTEST_SKIP() << "only in a child";
  // The environment as the child found it, before start-up cleans it.
  const std::string found = environment_text();
  std::optional<std::string> password = take_password_from_environment();
  const std::wstring line = GetCommandLineW();
  std::string text = (password ? "password:" + *password : std::string("none")) + "\n";
  text += "line:" + narrow_lossy(line.data(), line.size()) + "\n";
  text += std::string("variable:") + (os::get_env("QUELVA_PASSWORD_HANDLE") ? "present" : "gone") + "\n";
  text += "environment:" + found;
  test::write_file(os::path_from_utf8(*report), text);
}

// Starts this program as the child above and returns its report.
std::string run_child(const TempDir& dir, const std::optional<std::string>& password) {
  const fs::path report = dir / "report.txt";
  test::ScopedEnv where(kReportVariable, os::path_to_utf8(report));
  DWORD error = 0;
  std::optional<Path> self = own_program_path(error);
  EXPECT_TRUE(self);
  if (!self) return {};
  TextResult<uint32_t> pid = start_program(
      *self, {"--gtest_filter=BrowseChildSide.DISABLED_Report", "--gtest_also_run_disabled_tests"}, password);
  EXPECT_TRUE(pid) << pid.error();
  if (!pid) return {};
  // Wait for its end; a child already gone cannot be opened, and is done.
  if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, *pid)) {
    EXPECT_EQ(WaitForSingleObject(h, 120000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  EXPECT_FALSE(process_is_running(*pid));
  return test::read_text(report);
}

TEST(BrowseChild, PasswordGoesThroughThePipeOnly) {
  TempDir dir;
  const std::string secret = "s\xC3\xA9same-0451 \"quoted\"";
  // The rest of the environment goes along; a password variable does not.
  test::ScopedEnv mark("QUELVA_BROWSE_MARK", "passed-on");
  test::ScopedEnv stale("QUELVA_PASSWORD", "stale-variable");
  const std::string report = run_child(dir, secret);
  EXPECT_NE(report.find("QUELVA_BROWSE_MARK=passed-on\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("stale-variable"), std::string::npos) << report;
  EXPECT_NE(report.find("password:" + secret + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("variable:gone\n"), std::string::npos) << report;
  // The child found the handle's number, not the password, in its environment.
  EXPECT_NE(report.find("\nQUELVA_PASSWORD_HANDLE="), std::string::npos) << report;
  // Neither the command line nor the environment holds it.
  const size_t line = report.find("line:");
  ASSERT_NE(line, std::string::npos);
  EXPECT_EQ(report.find("s\xC3\xA9same", line), std::string::npos) << report;
  // And the parent's environment is as it was.
  EXPECT_FALSE(os::get_env("QUELVA_PASSWORD_HANDLE"));
}

TEST(BrowseChild, NoPasswordNoPipe) {
  TempDir dir;
  const std::string report = run_child(dir, std::nullopt);
  EXPECT_EQ(report.rfind("none\n", 0), 0u) << report;
  EXPECT_EQ(report.find("QUELVA_PASSWORD_HANDLE"), std::string::npos) << report;
}

TEST(BrowseChild, HandleReading) {
  // A pipe named by the variable: read whole, closed, the variable gone.
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(w, "pw", 2, &written, nullptr));
  CloseHandle(w);
  {
    test::ScopedEnv number("QUELVA_PASSWORD_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(r)));
    EXPECT_EQ(take_password_from_handle(), std::optional<std::string>("pw"));
    EXPECT_FALSE(os::get_env("QUELVA_PASSWORD_HANDLE"));
  }
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(r, &flags)) << "the pipe is closed";

  // A number naming some other handle (a file): not read, not closed.
  TempDir dir;
  test::write_file(dir / "f.txt", std::string("not a password"));
  HANDLE f = CreateFileW((dir / "f.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  for (std::string value : {std::to_string(reinterpret_cast<uintptr_t>(f)), std::string("12x"), std::string(""),
                            std::string("99999999999999999999999")}) {
    test::ScopedEnv number("QUELVA_PASSWORD_HANDLE", value);
    EXPECT_FALSE(take_password_from_handle()) << value;
    EXPECT_FALSE(os::get_env("QUELVA_PASSWORD_HANDLE")) << value;
  }
  EXPECT_TRUE(GetHandleInformation(f, &flags));
  CloseHandle(f);
}

TEST(BrowseChild, ProcessLiveness) {
  EXPECT_TRUE(process_is_running(GetCurrentProcessId()));
  EXPECT_EQ(browse_temp_folder("C:\\t\\Quelva", 12), fs::path("C:\\t\\Quelva") / "12");
}

}  // namespace
}  // namespace quelva::gui
#endif
