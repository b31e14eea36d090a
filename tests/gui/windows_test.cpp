// Quelva-GUI's Win32 parts under wine: the relaunch quoting through
// CommandLineToArgvW, item-list files, gathering of add requests, the
// write test and the relaunch (through its hooks), the password hand-down
// and the clean-up after an update.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <thread>

#include "gui/main/gather.h"
#include "gui/main/item_lists.h"
#include "gui/main/startup.h"
#include "gui/win/dialogs.h"
#include "tests/support/test_support.h"

namespace quelva::gui {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs the program's Windows start-up code on real files, with hooks in place of the elevation
// check and the elevated launch. split_like_windows puts a dummy program name in front, because
// CommandLineToArgvW parses the first word by other rules, and drops it from the result; the
// relaunch test uses it to see what the elevated copy would receive. The tests on GuiWin each get
// a scratch folder that TMP points to, so item lists, locks and queues land in a Quelva folder of
// their own.
std::vector<std::string> split_like_windows(const std::string& params) {
  std::wstring line = L"prog.exe " + widen(params);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; i++) out.push_back(narrow_lossy(argv[i], wcslen(argv[i])));
  LocalFree(argv);
  return out;
}

TEST(GuiWindows, QuotingRoundTripsThroughCommandLineToArgvW) {
  std::vector<std::string> args{"x",
                                R"(C:\with blanks\a.zip)",
                                "-o",
                                R"(C:\out dir\)",
                                R"(C:\out dir\\)",
                                R"(C:\plain\)",
                                "",
                                "--base",
                                "",
                                R"(say "hi" \"there\")",
                                "tab\tin",
                                "\xC3\xBC \xE5\x90\x8D",
                                R"(\\server\share\x y\)"};
  EXPECT_EQ(split_like_windows(join_windows_args(args)), args);
}

// A scratch temporary folder for the program (GetTempPathW reads TMP).
class GuiWin : public ::testing::Test {
 protected:
  GuiWin() : tmp_("TMP", os::path_to_utf8(dir.path())) {}
  // Hooks outlive the test body, even one left early by an ASSERT, and may refer to its locals, so
  // they are removed before the next test.
  void TearDown() override { set_elevation_hooks({}); }
  Path quelva_temp() const { return dir.path() / "Quelva"; }
  // Writes the bytes unchanged to Quelva/<folder>/<name>, the depth at which read_items_file
  // accepts a list as the program's own.
  Path own_list(const std::string& folder, const std::string& name, const std::string& text) {
    fs::create_directories(quelva_temp() / folder);
    Path p = quelva_temp() / folder / name;
    test::write_file(p, text);
    return p;
  }
  TempDir dir;

 private:
  // Must stay declared after dir: its constructor argument reads dir.path(), and destruction in
  // reverse order restores TMP while dir still exists.
  test::ScopedEnv tmp_;
};

TEST_F(GuiWin, ProgramTempFolderFollowsTmp) {
  EXPECT_EQ(os::path_identity(program_temp_folder()), os::path_identity(quelva_temp()));
}

TEST_F(GuiWin, ReadItemsFileReadsAndDeletesOwnLists) {
  // Both CRLF and LF end a line, the empty line is dropped, blanks around " b " are kept, and the
  // last line counts without a line end: three items.
  Path list = own_list("elevate-00ff", "elevate-42.txt", "docs/a.txt\r\n\r\n b \nc/\xC3\xBC");
  TextResult<std::vector<std::string>> r = read_items_file(list);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"docs/a.txt", " b ", "c/\xC3\xBC"}));
  EXPECT_FALSE(fs::exists(list));
  EXPECT_FALSE(fs::exists(list.parent_path()));  // the elevation folder goes with it

  Path browse = own_list("1234", "items-3.txt", "x");
  ASSERT_TRUE(read_items_file(browse));
  EXPECT_FALSE(fs::exists(browse));
  EXPECT_TRUE(fs::exists(browse.parent_path()));  // the browse window's folder stays
}

TEST_F(GuiWin, ReadItemsFileRefusesOtherFiles) {
  // Place and name both count: elevate-1.txt lies directly in Quelva with no folder between, while
  // notes.txt is deep enough but wrongly named.
  struct Case {
    Path file;
    std::string want_suffix;
    bool make = true;
  } cases[] = {
      {dir / "victim.txt", ": not an item list written by Quelva"},
      {dir / "Quelva/elevate-1.txt", ": not an item list written by Quelva"},
      {dir / "Quelva/x/notes.txt", ": not an item list written by Quelva"},
      {dir / "Quelva/x/items-9.txt", "", false},  // missing: the system's text
  };
  for (const Case& c : cases) {
    if (c.make) {
      fs::create_directories(c.file.parent_path());
      test::write_file(c.file, std::string("keep"));
    }
    TextResult<std::vector<std::string>> r = read_items_file(c.file);
    ASSERT_FALSE(r) << c.file;
    // rfind with position 0 matches only at the start, so this asks whether the message begins
    // with the path.
    EXPECT_EQ(r.error().rfind(os::path_to_utf8(c.file) + ": ", 0), 0u) << r.error();
    if (!c.want_suffix.empty()) {
      EXPECT_TRUE(r.error().ends_with(c.want_suffix)) << r.error();
      EXPECT_EQ(test::read_text(c.file), "keep");  // never deleted
    }
  }
  // Not UTF-8: an error naming the file, which stays.
  Path bad = own_list("7", "items-1.txt", "a\xFF\xFE");
  TextResult<std::vector<std::string>> r = read_items_file(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(os::path_to_utf8(bad) + ": ", 0), 0u);
  EXPECT_TRUE(fs::exists(bad));
  // A folder of that name is no list.
  fs::create_directories(quelva_temp() / "8" / "items-2.txt");
  EXPECT_FALSE(read_items_file(quelva_temp() / "8" / "items-2.txt"));
  EXPECT_TRUE(fs::is_directory(quelva_temp() / "8" / "items-2.txt"));
}

TEST_F(GuiWin, FolderNeedsAdmin) {
  // Elevated: false at once, nothing is created.
  set_elevation_hooks({[] { return true; }, nullptr});
  EXPECT_FALSE(folder_needs_admin(dir / "never/made"));
  EXPECT_FALSE(fs::exists(dir / "never"));

  // Without elevation the answer comes from trying: the folder is created and a probe file is
  // written into it.
  set_elevation_hooks({[] { return false; }, nullptr});
  // A writable folder: made, probed, and the probe is gone.
  EXPECT_FALSE(folder_needs_admin(dir / "made/here"));
  EXPECT_TRUE(fs::is_directory(dir / "made/here"));
  EXPECT_TRUE(fs::is_empty(dir / "made/here"));
  // A file in the way is no question of rights.
  test::write_file(dir / "file", std::string("x"));
  EXPECT_FALSE(folder_needs_admin(dir / "file/sub"));
  // A probe left by an earlier process with this id: false.
  fs::create_directories(dir / "probed");
  // The process id makes this the name of the program's own probe, so the probe finds it already
  // there; that is not taken for missing rights.
  test::write_file(dir / "probed" / (".Quelva-write-test-" + std::to_string(GetCurrentProcessId())), std::string());
  EXPECT_FALSE(folder_needs_admin(dir / "probed"));
}

// The three vectors grow together, one entry per launch, so their length also counts the launches.
struct RunAsLog {
  std::vector<std::wstring> exe, params, folder;
};

TEST_F(GuiWin, RelaunchHandsTheSelectionToTheElevatedCopy) {
  auto log = std::make_shared<RunAsLog>();
  // The Win32 error code the fake launch returns, 0 being success. It is shared so that the test
  // can change it after the hook is installed.
  auto answer = std::make_shared<std::atomic<DWORD>>(0);
  std::vector<std::vector<std::string>> lists_seen;
  set_elevation_hooks({nullptr, [log, answer, &lists_seen](const std::wstring& exe, const std::wstring& params,
                                                           const std::wstring& folder) -> DWORD {
                         log->exe.push_back(exe);
                         log->params.push_back(params);
                         log->folder.push_back(folder);
                         // What the elevated copy would read.
                         std::vector<std::string> args = split_like_windows(narrow_lossy(params.data(), params.size()));
                         // i + 1 < size keeps args[i + 1] in range, and unlike size() - 1 it does
                         // not wrap around when args is empty.
                         for (size_t i = 0; i + 1 < args.size(); i++)
                           if (args[i] == "--items") {
                             // Reading deletes the list and its folder, so the contents are kept
                             // in lists_seen for the checks after the launch.
                             TextResult<std::vector<std::string>> r = read_items_file(os::path_from_utf8(args[i + 1]));
                             // An ASSERT cannot be used in a lambda that returns a value, so a
                             // read error becomes an entry that fails the comparison below.
                             lists_seen.push_back(r ? *r : std::vector<std::string>{"unreadable: " + r.error()});
                           }
                         return answer->load();
                       }});
  ExtractJob job{dir / "out dir\\", Selection{{"my docs/a.txt", " b"}, "my docs"}};
  TextResult<Relaunch> r = relaunch_as_admin(dir / "in dir" / "a.zip", job);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Relaunch::Started);
  ASSERT_EQ(log->params.size(), 1u);
  std::vector<std::string> args = split_like_windows(narrow_lossy(log->params[0].data(), log->params[0].size()));
  // Positions 4 and 5 hold --items and the list's path. That path is not known beforehand, so it
  // is checked through lists_seen instead.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0], "x");
  EXPECT_EQ(args[1], os::path_to_utf8(dir / "in dir" / "a.zip"));
  EXPECT_EQ(args[3], os::path_to_utf8(job.output));  // the trailing backslash survives
  EXPECT_EQ(args[6], "--base");
  EXPECT_EQ(args[7], "my docs");
  ASSERT_EQ(lists_seen.size(), 1u);
  EXPECT_EQ(lists_seen[0], job.selection->files);
  EXPECT_TRUE(fs::path(log->exe[0]).is_absolute());
  EXPECT_FALSE(log->folder[0].empty());

  // Declined: the list is not left behind; failed: the system's message.
  answer->store(ERROR_CANCELLED);
  lists_seen.clear();
  // This hook leaves the list unread, so if the folder is empty afterwards, relaunch_as_admin
  // itself removed it.
  set_elevation_hooks({nullptr, [answer](const std::wstring&, const std::wstring&, const std::wstring&) -> DWORD {
                         return answer->load();
                       }});
  r = relaunch_as_admin(dir / "a.zip", job);
  ASSERT_TRUE(r);
  // ERROR_CANCELLED is what Windows reports when the user says no to the elevation prompt: a
  // result of its own, not an error.
  EXPECT_EQ(*r, Relaunch::Declined);
  EXPECT_TRUE(fs::is_empty(quelva_temp()));
  answer->store(ERROR_FILE_NOT_FOUND);
  r = relaunch_as_admin(dir / "a.zip", ExtractJob{dir / "o", std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("couldn't start Quelva as administrator: ", 0), 0u) << r.error();
}

TEST_F(GuiWin, GatherBurstOfThreeGivesOneList) {
  std::vector<Path> inputs;
  for (const char* n : {"x.txt", "y.txt", "z.txt"}) {
    test::write_file(dir / n, std::string(n));
    inputs.push_back(dir / n);
  }
  // One slot per thread, so no lock is needed. A value marks the collector; nullopt means the path
  // was handed to another request.
  std::optional<std::vector<Path>> results[3];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++)
    threads.emplace_back([&, i] {
      // Holds each thread until all three run. Otherwise the first could finish collecting before
      // the last one starts, and there would be two collectors.
      ready++;
      while (ready.load() < 3) std::this_thread::yield();
      results[i] = gather_add_requests({inputs[i]}, false, quelva_temp());
    });
  // All threads are joined before the ASSERTs below: returning with a joinable thread would end
  // the whole program.
  for (std::thread& t : threads) t.join();
  int collectors = 0;
  for (int i = 0; i < 3; i++) {
    if (!results[i]) continue;
    collectors++;
    ASSERT_EQ(results[i]->size(), 3u);
    EXPECT_EQ((*results[i])[0], inputs[i]);  // the collector's own path first
    std::vector<Path> sorted = *results[i];
    // The order of the other two paths depends on the scheduling, so a sorted copy is compared;
    // inputs is already in ascending order.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, inputs);
  }
  EXPECT_EQ(collectors, 1);
  // Nothing is left for the next burst.
  EXPECT_FALSE(fs::exists(quelva_temp() / "add.lock"));
  EXPECT_FALSE(fs::exists(quelva_temp() / "add.queue"));
}

TEST_F(GuiWin, GatherVerbsDoNotMixAndDuplicatesGo) {
  test::write_file(dir / "a", std::string("a"));
  test::write_file(dir / "b", std::string("b"));
  fs::create_directories(quelva_temp());
  // A collector of "add" is at work (fresh lock): an "add-ask" request is not its business.
  test::write_file(quelva_temp() / "add.lock", std::string());
  test::write_file(quelva_temp() / "add.queue", std::string());
  // true is the "add-ask" verb. It returns its own path at once, although add.lock exists.
  std::optional<std::vector<Path>> ask = gather_add_requests({dir / "a"}, true, quelva_temp());
  ASSERT_TRUE(ask);
  EXPECT_EQ(*ask, std::vector<Path>{dir / "a"});
  // Senders to "add" queue their lines, twice the same path among them.
  EXPECT_FALSE(gather_add_requests({dir / "b"}, false, quelva_temp()));
  EXPECT_FALSE(gather_add_requests({dir / "b", dir / "a"}, false, quelva_temp()));
  // Senders append one UTF-8 path per line in order of arrival and remove no duplicates, so the
  // second file stands there twice.
  EXPECT_EQ(test::read_text(quelva_temp() / "add.queue"),
            os::path_to_utf8(dir / "b") + "\n" + os::path_to_utf8(dir / "b") + "\n" + os::path_to_utf8(dir / "a") + "\n");
}

// Sets the last write time to now minus the age, in FILETIME's units of 100 ns: 10 * 10'000'000 is
// ten seconds. An ASSERT here leaves only this helper, not the calling test.
void age_file(const Path& p, uint64_t age_100ns) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // The halves are joined to 64 bits first, so that the subtraction can borrow from the high one.
  uint64_t t = ((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime) - age_100ns;
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The null arguments leave the creation and access times as they are.
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
}

TEST_F(GuiWin, GatherStaleLockIsTakenOver) {
  for (const char* n : {"a", "b", "c"}) test::write_file(dir / n, std::string(n));
  fs::create_directories(quelva_temp());
  const Path lock = quelva_temp() / "add.lock";
  test::write_file(lock, std::string());
  test::write_file(quelva_temp() / "add.queue", std::string());
  // Ten seconds old: still fresh, the request waits in the queue.
  age_file(lock, 10 * 10'000'000ull);
  EXPECT_FALSE(gather_add_requests({dir / "a"}, false, quelva_temp()));
  // 31 seconds old: stale; the next request collects and finds the waiting path too.
  age_file(lock, 31 * 10'000'000ull);
  std::optional<std::vector<Path>> r = gather_add_requests({dir / "b"}, false, quelva_temp());
  ASSERT_TRUE(r);
  // Taking over a stale lock keeps the old queue: the collector's own path comes first, then the
  // one that was waiting.
  EXPECT_EQ(*r, (std::vector<Path>{dir / "b", dir / "a"}));
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(GuiWin, GatherWithoutATemporaryFolderWorksAlone) {
  test::write_file(dir / "a", std::string("a"));
  test::write_file(dir / "blocker", std::string("a file where the folder should be"));
  // No folder can be made below a file, so neither lock nor queue is possible; the request then
  // goes on with its own path instead of failing.
  std::optional<std::vector<Path>> r = gather_add_requests({dir / "a"}, false, dir / "blocker" / "Quelva");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<Path>{dir / "a"});
}

TEST_F(GuiWin, PasswordIsTakenFromTheEnvironmentOnce) {
  test::ScopedEnv pw("QUELVA_PASSWORD", "s\xC3\xA9same");
  EXPECT_EQ(take_password_from_environment(), "s\xC3\xA9same");
  // With no buffer the call returns the size needed, terminator included, so even an empty value
  // gives 1. Zero means the variable is gone.
  EXPECT_EQ(GetEnvironmentVariableW(L"QUELVA_PASSWORD", nullptr, 0), 0u);
  // The C runtime keeps its own copy of the environment, which has to be cleared as well.
  EXPECT_EQ(_wgetenv(L"QUELVA_PASSWORD"), nullptr);
  EXPECT_EQ(take_password_from_environment(), std::nullopt);
}

TEST_F(GuiWin, OnlyTheUpdatersOldFilesAreDeleted) {
  // The whole name decides, not the ending: notes.old stays although it ends in .old, and so does
  // a known name with .bak after it.
  struct Case {
    const char* name;
    bool deleted;
  } cases[] = {
      {"Quelva-GUI.exe.old", true}, {"Quelva.exe.old", true}, {"unrar-license.txt.old", true},
      {"notes.old", false},         {".old", false},          {"Quelva-GUI.exe", false},
      {"Quelva-GUI.exe.old.bak", false},
  };
  for (const Case& c : cases) test::write_file(dir / c.name, std::string("x"));
  fs::create_directories(dir / "LICENSE.txt.old");  // a folder of that name stays
  delete_old_files(dir.path());
  for (const Case& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.deleted) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / "LICENSE.txt.old"));
}

TEST_F(GuiWin, AbsoluteArg) {
  WindowsStartServices sys;
  TextResult<Path> a = sys.absolute_arg(L"rel\\x.zip");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, fs::current_path() / L"rel\\x.zip");
  // The ".." is resolved in the text alone, so C:\d need not exist.
  EXPECT_EQ(*sys.absolute_arg(L"C:\\d\\..\\e\\f.zip"), Path(L"C:\\e\\f.zip"));
  TextResult<Path> empty = sys.absolute_arg(L"");
  ASSERT_FALSE(empty);
  // The message is the argument, a colon and the reason; with an empty argument nothing stands
  // before the colon.
  EXPECT_EQ(empty.error(), ": cannot make an empty path absolute");
}

}  // namespace
}  // namespace quelva::gui
#endif
