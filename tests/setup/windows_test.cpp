// The installer's Windows services and install steps, under wine: registry
// values as the installer writes and reads them, folders created and
// logged, the delete patterns, and the registry step's log entries.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>
#include <knownfolders.h>

#include "setup/install/engine.h"
#include "setup/install/register.h"
#include "setup/install/relaunch.h"
#include "setup/sys/sys.h"
#include "setup/ui/run.h"
#include "tests/support/test_support.h"

namespace quelva::setup {
namespace {

namespace fs = std::filesystem;

// A key of this test process's own under HKCU, removed afterwards.
class TestKey : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart, but the tests of one process share this name, so
  // each of them relies on the previous one's cleanup.
  std::string key = "Software\\QuelvaSetupTest-" + std::to_string(GetCurrentProcessId());
  // gtest runs this after a failed ASSERT too. A leftover tree would break
  // RegistryStepRecordsOnlyTheKeysItCreated, which expects this key itself to be among the newly
  // created ones.
  void TearDown() override { reg_delete_tree(HKEY_CURRENT_USER, key); }

  // The raw type and bytes of a value.
  std::pair<DWORD, std::string> raw(const std::string& sub, const wchar_t* name) {
    HKEY h;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, widen(key + sub).c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    // size goes in as the buffer's capacity and comes back as the number of bytes stored. A value
    // longer than 256 bytes makes the query fail instead of being cut.
    DWORD type = 0, size = 256;
    std::string data(size, '\0');
    EXPECT_EQ(RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size), ERROR_SUCCESS);
    RegCloseKey(h);
    // What remains includes any terminating NUL that was stored, so callers compare exact registry
    // bytes rather than text.
    data.resize(size);
    return {type, data};
  }
};

TEST_F(TestKey, StringsAndDwordsAsTheInstallerStoresThem) {
  ASSERT_TRUE(reg_write_string(HKEY_CURRENT_USER, key, std::string("empty"), "", false).ok());
  // An empty string is stored as its UTF-16 terminator alone: two zero bytes, not a value of
  // length zero.
  EXPECT_EQ(raw("", L"empty"), (std::pair<DWORD, std::string>{REG_SZ, std::string(2, '\0')}));
  // No name means the key's default value, and the last argument selects REG_EXPAND_SZ over
  // REG_SZ. The read below reaches the same value through an empty name.
  ASSERT_TRUE(reg_write_string(HKEY_CURRENT_USER, key, std::nullopt, "d\xC3\xA9", true).ok());
  EXPECT_EQ(raw("", nullptr).first, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(reg_read_string(HKEY_CURRENT_USER, key, std::string()), "d\xC3\xA9");  // empty name: default value
  // Neither a nor a\b exists yet, so the write has to create the whole path. With every byte 0xFF
  // the expected data is the same in any byte order.
  ASSERT_TRUE(reg_write_dword(HKEY_CURRENT_USER, key + "\\a\\b", std::string("n"), 0xFFFFFFFFu).ok());
  EXPECT_EQ(raw("\\a\\b", L"n"), (std::pair<DWORD, std::string>{REG_DWORD, std::string(4, '\xFF')}));

  // Trailing NULs stored with a value are not part of the text.
  HKEY h;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_SET_VALUE, &h), ERROR_SUCCESS);
  // Seven wide characters, 14 bytes: three letters, the three NULs written out and the literal's
  // own terminator. sizeof passes them all to the registry.
  const wchar_t padded[] = L"abc\0\0\0";
  RegSetValueExW(h, L"padded", 0, REG_SZ, reinterpret_cast<const BYTE*>(padded), sizeof padded);
  RegCloseKey(h);
  EXPECT_EQ(reg_read_string(HKEY_CURRENT_USER, key, std::string("padded")), "abc");
  // A missing value and, below, a missing key both read as nullopt, which keeps them distinct from
  // a value that holds an empty string.
  EXPECT_EQ(reg_read_string(HKEY_CURRENT_USER, key, std::string("missing")), std::nullopt);
  EXPECT_EQ(reg_read_string(HKEY_CURRENT_USER, key + "\\nope", std::string("x")), std::nullopt);
  EXPECT_EQ(hkey_from_name("HKLM"), HKEY_LOCAL_MACHINE);
  // Root names are matched with their case, and one that does not match ends up as HKCU instead of
  // an error.
  EXPECT_EQ(hkey_from_name("hklm"), HKEY_CURRENT_USER);
}

TEST_F(TestKey, RegistryStepWritesAndLogs) {
  // Builds one manifest entry. The fixture's key is put before every sub-key, so whatever the step
  // writes lies under the tree that TearDown deletes.
  auto entry = [&](std::string root, std::string sub, std::optional<std::string> name, RegValue v,
                   RegUninstall u, std::optional<std::string> type = std::nullopt) {
    Registry r;
    r.root = std::move(root);
    r.key = key + sub;
    r.name = std::move(name);
    r.value = std::move(v);
    r.uninstall = u;
    r.type = std::move(type);
    return r;
  };
  // The first two entries are identical, to show that a repeated key is logged once. 7u picks the
  // number form of the value and so REG_DWORD; the last entry is written but must stay out of the
  // uninstall records.
  std::vector<Registry> entries = {
      entry("HKA", "\\{app}", std::nullopt, std::string("{app}\\x.exe"), RegUninstall::Key, "expand"),
      entry("HKA", "\\{app}", std::nullopt, std::string("{app}\\x.exe"), RegUninstall::Key, "expand"),
      entry("HKCU", "\\v", std::string("n"), 7u, RegUninstall::Value),
      entry("HKA", "\\kept", std::string("n"), std::string("1"), RegUninstall::Keep),
  };
  // push_back may be given an element of its own vector, even when it has to reallocate. The copy
  // belongs to a task that the options below do not select.
  entries.push_back(entries[2]);
  entries.back().task = "unselected";
  InstallOptions o;
  o.dir = "C:\\Q";
  PlaceholderTable table = {{"{app}", "C:\\Q"}};
  Log log;
  ASSERT_TRUE(write_registry_values(entries, o, table, log).ok());
  // The key text is used literally; the value is expanded and REG_EXPAND_SZ.
  auto [type, data] = raw("\\{app}", nullptr);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(reg_read_string(HKEY_CURRENT_USER, key + "\\{app}", std::nullopt), "C:\\Q\\x.exe");
  EXPECT_EQ(raw("\\v", L"n").first, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(reg_read_string(HKEY_CURRENT_USER, key + "\\kept", std::string("n")), "1");
  // Five entries leave two records: the duplicates merge into one, Keep adds none, and neither
  // does the entry of the unselected task.
  ASSERT_EQ(log.registry.size(), 2u);
  // HKA has been resolved to HKCU for this per-user run. The last field is true when the whole key
  // is to go, and false when only the named value is.
  EXPECT_EQ(log.registry[0], (RegEntry{"HKCU", key + "\\{app}", std::nullopt, true}));
  EXPECT_EQ(log.registry[1], (RegEntry{"HKCU", key + "\\v", std::string("n"), false}));
}

// The registry step records the keys it had to create, deepest first, and
// only those: an existing key (the hive's Software) never, a second run of
// the same entries nothing more.
TEST_F(TestKey, RegistryStepRecordsOnlyTheKeysItCreated) {
  Registry r;
  r.root = "HKA";
  r.key = key + "\\a\\b";
  r.name = "n";
  r.value = std::string("v");
  Registry beside = r;
  beside.key = key + "\\a\\c";
  // Keep governs the value's uninstall record only: the key made for this entry still appears in
  // created_keys.
  beside.uninstall = RegUninstall::Keep;
  InstallOptions o;
  Log log;
  ASSERT_TRUE(write_registry_values({r, beside}, o, {}, log).ok());
  using Keys = std::vector<RegEntry>;
  // The first entry adds b, a and the test key, deepest first. The second finds a in place and
  // adds only c, after its own parent, so the deepest-first order holds within one entry's keys
  // and not across the list.
  EXPECT_EQ(log.created_keys, (Keys{{"HKCU", key + "\\a\\b", std::nullopt, false},
                                    {"HKCU", key + "\\a", std::nullopt, false},
                                    {"HKCU", key, std::nullopt, false},
                                    {"HKCU", key + "\\a\\c", std::nullopt, false}}));
  ASSERT_TRUE(write_registry_values({r, beside}, o, {}, log).ok());
  EXPECT_EQ(log.created_keys.size(), 4u);
}

std::string win(const fs::path& p) { return p.string(); }

// Text at the API border: UTF-8 and UTF-16 both ways; an unpaired
// surrogate becomes U+FFFD, or nothing in the strict form.
TEST(SetupText, WidenAndNarrow) {
  // A two-byte and a four-byte UTF-8 sequence. The second needs a surrogate pair in UTF-16, so a
  // conversion that handles one unit at a time would fail here.
  const std::string text = "C:\\\xC3\x9C\xF0\x9F\x98\x80";
  EXPECT_EQ(widen(text), L"C:\\\u00DC\U0001F600");
  EXPECT_EQ(narrow(widen(text)), text);
  // The array has no terminator, hence the explicit length of 3 in the calls below.
  const wchar_t lone[] = {L'a', wchar_t(0xD83D), L'b'};
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(narrow({lone, 3}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(narrow_strict({lone, 3}), std::nullopt);
  EXPECT_EQ(narrow_strict(widen(text)), text);
}

TEST(InstallSteps, FoldersAreCreatedAndLoggedDeepestFirst) {
  test::TempDir dir;
  Log log;
  std::string deep = win(dir / "a" / "b");
  ASSERT_TRUE(create_dirs_logged(deep, log).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  // The temporary folder existed before and is not listed. In this order each folder comes before
  // its parent, so each could be removed while its parent still stands.
  EXPECT_EQ(log.dirs, (std::vector<std::string>{deep, win(dir / "a")}));
  ASSERT_TRUE(create_dirs_logged(deep, log).ok());  // existing: nothing more
  EXPECT_EQ(log.dirs.size(), 2u);

  // A regular file where a parent folder is needed makes the creation fail.
  test::write_file(dir / "file", std::string("x"));
  Status blocked = create_dirs_logged(win(dir / "file" / "sub"), log);
  ASSERT_FALSE(blocked.ok());
  // The message must start with the full path asked for, not the part that blocked it. The
  // system's wording after the colon is left unchecked.
  EXPECT_EQ(blocked.error().rfind(win(dir / "file" / "sub") + ": ", 0), 0u) << blocked.error();
  EXPECT_EQ(log.dirs.size(), 2u);
}

TEST(InstallSteps, DeletePatternsTakeOnlyRenamedCopiesOfOurFiles) {
  test::TempDir dir;
  // All but Quelva.exe and notes.txt match *.old. QUELVA-GUI.EXE.OLD must go although its case
  // differs from the packed name, while a.old and B.OLD stay because no packed file is called a or
  // B.
  for (const char* f : {"Quelva.exe", "Quelva.exe.old", "QUELVA-GUI.EXE.OLD", "a.old", "B.OLD", "notes.txt"})
    test::write_file(dir / f, std::string("x"));
  // A folder whose name fits the pattern, and below it a fitting file one level down: both must
  // survive, as only files directly in the pattern's folder are taken.
  fs::create_directories(dir / "c.old");
  fs::create_directories(dir / "sub");
  test::write_file(dir / "sub" / "Quelva.exe.old", std::string("x"));
  Manifest m;
  // The second pattern names a folder that does not exist and the third has no folder at all.
  // Neither may stop the first from being applied.
  m.app.delete_patterns = {"{app}\\*.old", "{app}\\missing\\*.old", "nofolder"};
  for (const char* dest : {"{app}\\Quelva.exe", "{app}\\Quelva-GUI.exe"}) m.packed.push_back({dest, 1, std::nullopt});
  delete_matching_files(m, {{"{app}", win(dir.path())}});
  EXPECT_FALSE(fs::exists(dir / "Quelva.exe.old"));
  EXPECT_FALSE(fs::exists(dir / "QUELVA-GUI.EXE.OLD"));
  for (const char* kept : {"Quelva.exe", "a.old", "B.OLD", "notes.txt", "c.old", "sub/Quelva.exe.old"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
}

// run_install end to end on a tiny payload ("abc" by xz): progress points,
// an unselected file's bytes dropped, the log and the uninstall entry; and a
// payload that does not fit the manifest changes nothing at all.
TEST(InstallEngine, InstallsATinyPayloadAndRefusesOneThatDoesNotFit) {
  static const uint8_t abc_xz[] = {
      0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x04, 0xe6, 0xd6, 0xb4, 0x46, 0x02, 0x00, 0x21, 0x01,
      0x16, 0x00, 0x00, 0x00, 0x74, 0x2f, 0xe5, 0xa3, 0x01, 0x00, 0x02, 0x61, 0x62, 0x63, 0x00, 0x00,
      0x27, 0x76, 0x27, 0x1a, 0x4a, 0x09, 0xd8, 0x2c, 0x00, 0x01, 0x1b, 0x03, 0x0b, 0x2f, 0xb9, 0x10,
      0x1f, 0xb6, 0xf3, 0x7d, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x59, 0x5a};
  test::TempDir dir;
  Manifest m;
  m.app.id = "{QuelvaEngineTest-" + std::to_string(GetCurrentProcessId()) + "}";
  m.app.name = "Engine Test";
  m.app.version = "1";
  // The sizes cut the payload in list order: one.txt owns "a" and two.txt owns "bc". The
  // unselected file's byte still has to be read past, or two.txt would start with "a".
  m.packed = {{"{app}\\one.txt", 1, std::string("unselected")}, {"{app}\\sub\\two.txt", 2, std::nullopt}};
  InstallOptions o;
  o.dir = win(dir / "inst");
  std::vector<double> progress;
  Status done = run_install(m, abc_xz, o, [&](double f) { progress.push_back(f); });
  ASSERT_TRUE(done.ok()) << done.error();
  // Unpacking fills the first 0.9 by bytes handled, dropped ones included: 1 of 3 gives 0.3, 3 of
  // 3 gives 0.9. The doubles are compared exactly, so a reordered calculation in the engine can
  // fail here through rounding alone.
  EXPECT_EQ(progress, (std::vector<double>{0.9 * 1 / 3, 0.9, 0.95, 1.0}));
  EXPECT_FALSE(fs::exists(dir / "inst" / "one.txt"));
  EXPECT_EQ(test::read_text(dir / "inst" / "sub" / "two.txt"), "bc");
  auto log = parse_log(test::read_text(dir / "inst" / "unins000.dat"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->files, std::vector<std::string>{win(dir / "inst" / "sub" / "two.txt")});
  // The install folder is made and logged before the file's own subfolder, so here the parent
  // comes first, unlike the folders of a single create_dirs_logged call.
  EXPECT_EQ(log->dirs, (std::vector<std::string>{win(dir / "inst"), win(dir / "inst" / "sub")}));
  EXPECT_TRUE(fs::exists(dir / "inst" / "unins000.exe"));
  std::string key = uninstall_key_path(m.app.id);
  EXPECT_EQ(reg_read_string(HKEY_CURRENT_USER, key, std::string("InstallLocation")), win(dir / "inst"));
  EXPECT_EQ(reg_read_string(HKEY_CURRENT_USER, key, std::string("DisplayIcon")),
            win(dir / "inst" / "unins000.exe"));
  // This test has no fixture to clean up after it, so it removes the uninstall entry itself.
  reg_delete_tree(HKEY_CURRENT_USER, key);

  // Sizes that sum to less or more than the payload: refused before the
  // install folder is even made.
  for (uint64_t second : {1u, 3u}) {
    // With one.txt's single byte the manifest now claims 2 or 4 bytes against a payload of 3. Each
    // case gets a folder name of its own, so the check that it was never made stands alone.
    m.packed[1].size = second;
    o.dir = win(dir / ("bad" + std::to_string(second)));
    Status bad = run_install(m, abc_xz, o, [](double) {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), second == 1 ? "the setup's payload holds more data than its manifest lists"
                                       : "the setup's payload is shorter than its manifest says");
    EXPECT_FALSE(fs::exists(o.dir));
  }
}

// The elevated copy writes its error only as a new file of the expected
// name, in an existing folder of the expected name.
TEST(ElevatedCopy, ErrorFileOnlyNewAndOnlyWhereExpected) {
  test::TempDir dir;
  const std::string folder = win(dir / error_folder_name(77, "00112233445566ff"));
  const std::string file = folder + "\\" + error_file_name(77);
  EXPECT_FALSE(write_elevated_error_file(file, "x").ok());  // no folder yet
  fs::create_directories(folder);
  ASSERT_TRUE(write_elevated_error_file(file, "D:\\x: denied").ok());
  EXPECT_EQ(test::read_text(file), "D:\\x: denied");
  EXPECT_FALSE(write_elevated_error_file(file, "again").ok());  // never replaced
  EXPECT_EQ(test::read_text(file), "D:\\x: denied");
  const std::string elsewhere = win(dir / "notes.txt");
  EXPECT_FALSE(write_elevated_error_file(elsewhere, "x").ok());
  EXPECT_FALSE(fs::exists(elsewhere));
  // Right folder, wrong file: the number in the file name has to agree with the one in the folder
  // name.
  const std::string other_name = folder + "\\" + error_file_name(78);
  EXPECT_FALSE(write_elevated_error_file(other_name, "x").ok());
  EXPECT_FALSE(fs::exists(other_name));
}

// Scope, folder and tasks of a setup run from the manifest, the command line
// and an earlier installation.
TEST(SetupRun, SettlesScopeFolderAndTasks) {
  Manifest m;
  m.app.dir = "{pf}\\Quelva";
  m.tasks = {{"addtopath", "A", true}, {"desktopicon", "D", false}};
  // Relies on {pf} being the second entry of the placeholder table; reordering that table breaks
  // the expected folders here.
  const std::string pf_user = placeholder_table("", false)[1].second + "\\Quelva";
  // If the folder were empty, the expected and the settled path would both be "\Quelva" and the
  // cases below would pass without proving anything.
  ASSERT_FALSE(placeholder_table("", false)[1].second.empty());  // known, or below the local app data
  const std::string pf_machine = known_folder(FOLDERID_ProgramFiles) + "\\Quelva";
  PreviousInstall user_prev{"E:\\Old", false, std::vector<std::string>{"desktopicon"}};
  // nullopt means the earlier tasks are unknown, which differs from an empty list: the manifest's
  // defaults then apply, here addtopath.
  PreviousInstall machine_prev{"F:\\Old", true, std::nullopt};
  using Tasks = std::set<std::string>;
  struct Case {
    const char* what;
    Scope scope;
    std::vector<std::string> args;
    std::optional<PreviousInstall> prev;
    bool all_users;
    std::string dir;
    Tasks tasks;
  };
  // An earlier install's folder counts only when its scope is the one settled on, but its tasks
  // carry over either way. /TASKS replaces both defaults and earlier tasks; empty items between
  // commas are dropped, while the rest are neither trimmed nor checked against the manifest.
  const Case cases[] = {
      {"machine scope ignores /CURRENTUSER", Scope::Machine, {"/CURRENTUSER"}, {}, true, pf_machine, {"addtopath"}},
      {"user scope ignores /ALLUSERS", Scope::User, {"/ALLUSERS"}, {}, false, pf_user, {"addtopath"}},
      {"ask: /ALLUSERS wins over /CURRENTUSER", Scope::Ask, {"/CURRENTUSER", "/ALLUSERS"}, {}, true, pf_machine,
       {"addtopath"}},
      {"ask: an earlier per-user install", Scope::Ask, {}, user_prev, false, "E:\\Old", {"desktopicon"}},
      {"ask: an earlier all-users install", Scope::Ask, {}, machine_prev, true, "F:\\Old", {"addtopath"}},
      {"other scope: its tasks, not its folder", Scope::Ask, {"/ALLUSERS"}, user_prev, true, pf_machine,
       {"desktopicon"}},
      {"DIR and TASKS", Scope::Ask, {"/DIR=D:\\Apps\\Q\\\\", "/TASKS=desktopicon,,addtopath"}, user_prev, false,
       "D:\\Apps\\Q", {"addtopath", "desktopicon"}},
      {"empty TASKS selects none", Scope::Ask, {"/TASKS="}, {}, false, pf_user, {}},
      {"task names as typed", Scope::Ask, {"/TASKS= Add,x"}, {}, false, pf_user, {" Add", "x"}},
  };
  for (const Case& c : cases) {
    m.app.scope = c.scope;
    Switches sw = parse_switches(c.args);
    InstallOptions o = settle_options(m, sw, c.prev);
    EXPECT_EQ(o.all_users, c.all_users) << c.what;
    EXPECT_EQ(o.dir, c.dir) << c.what;
    EXPECT_EQ(o.tasks, c.tasks) << c.what;
    EXPECT_EQ(o.params, sw.named) << c.what;
    EXPECT_FALSE(o.elevated) << c.what;
  }
  EXPECT_TRUE(settle_options(m, parse_switches({"/elevated"}), std::nullopt).elevated);
}

TEST(SetupRun, EarlierInstallIsFoundInHkcuFirst) {
  const std::string id = "{QuelvaSetupTest-" + std::to_string(GetCurrentProcessId()) + "}";
  const std::string key = uninstall_key_path(id);
  test::TempDir dir;
  Log log;
  log.tasks = {"t1"};
  // The earlier tasks are not in the registry: they are read from this log in the folder that
  // InstallLocation names, so the file must be there before the HKCU entry is looked up.
  ASSERT_TRUE(write_whole_file(dir.path().string() + "\\unins000.dat", *format_log(log)).ok());
  EXPECT_FALSE(find_previous_install(id));
  // This writes to the machine hive, so the test needs an account that may do so.
  ASSERT_TRUE(reg_write_string(HKEY_LOCAL_MACHINE, key, std::string("InstallLocation"), "G:\\M\\", false).ok());
  auto prev = find_previous_install(id);
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->dir, "G:\\M");
  EXPECT_TRUE(prev->machine);
  EXPECT_FALSE(prev->tasks);  // no readable log there
  // The HKLM entry is still present, so the next lookup shows that HKCU wins. Both trailing
  // backslashes must be trimmed from the folder.
  ASSERT_TRUE(
      reg_write_string(HKEY_CURRENT_USER, key, std::string("InstallLocation"), dir.path().string() + "\\\\", false)
          .ok());
  prev = find_previous_install(id);
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->dir, dir.path().string());
  EXPECT_FALSE(prev->machine);
  EXPECT_EQ(prev->tasks, std::vector<std::string>{"t1"});
  reg_delete_tree(HKEY_LOCAL_MACHINE, key);
  reg_delete_tree(HKEY_CURRENT_USER, key);
}

}  // namespace
}  // namespace quelva::setup
#endif
