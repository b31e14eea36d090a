// The elevated copy's command line and error file, and the rules by which
// the uninstaller decides what it may remove.
#include <gtest/gtest.h>

#include "setup/install/relaunch.h"
#include "setup/sys/text.h"
#include "setup/uninstall/plan.h"

namespace quelva::setup {
namespace {

using Args = std::vector<std::string>;

// Covers the strings that pass between setup processes and the checks that limit what an uninstall
// removes. On the install side, options become an argument list, then one quoted text that must
// split back unchanged, and an error file carries a failure message back. On the uninstall side,
// predicates judge logged files, shortcuts and registry keys, PATH loses its entry, and a
// temporary copy gets its parameters and the command that deletes it. The functions are fed plain
// values, so no process is started.
TEST(ElevatedRelaunch, ParameterListAndItsQuoting) {
  InstallOptions o;
  o.dir = "C:\\Program Files\\Quelva";
  o.all_users = true;
  o.tasks = {"desktopicon", "addtopath"};
  // DIR, TASKS and ERRFILE clash with switches that are built from the options and from err. Their
  // values here must not show up in the result; only NOTE and UPDATE are passed on.
  o.params = {{"DIR", "D:\\given"}, {"TASKS", "x"}, {"ERRFILE", "C:\\Windows\\evil"}, {"UPDATE", "1"},
              {"NOTE", "a \"b\""}};
  const std::string err = "C:\\Users\\a b\\Temp\\kelto-setup-7-0123456789abcdef\\kelto-setup-7.err";
  Args args = elevated_arguments(o, err);
  // Fixed switches come first, then the tasks in sorted order (addtopath, although given second),
  // then the remaining params by name.
  Args want = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/ELEVATED", "/ALLUSERS", "/DIR=C:\\Program Files\\Quelva",
               "/TASKS=addtopath,desktopicon", "/ERRFILE=" + err, "/NOTE=a \"b\"", "/UPDATE=1"};
  EXPECT_EQ(args, want);
  // The text splits back into exactly these arguments: a folder with blanks
  // is one argument, a value cannot add arguments of its own.
  std::string text = elevated_parameter_text(o, err);
  // The quotes enclose the whole argument, switch name included, because the folder has a blank.
  EXPECT_NE(text.find("\"/DIR=C:\\Program Files\\Quelva\""), std::string::npos) << text;
  EXPECT_EQ(split_arguments(text), want);

  o.tasks.clear();
  o.params.clear();
  args = elevated_arguments(o, err);
  // An empty selection is still sent, so the elevated copy can tell that no task was chosen from
  // no word about tasks. The full list is then four fixed switches plus DIR, TASKS and ERRFILE.
  EXPECT_EQ(args[5], "/TASKS=");
  EXPECT_EQ(args.size(), 7u);
}

TEST(ElevatedRelaunch, ErrorFileShapeAndFailureText) {
  const std::string folder = error_folder_name(42, "0123456789abcdef");
  EXPECT_EQ(folder, "kelto-setup-42-0123456789abcdef");
  EXPECT_EQ(error_file_name(42), "kelto-setup-42.err");
  struct Case {
    std::string path;
    bool ok;
  };
  // The path must be absolute and end in a folder and file of the expected shape that carry the
  // same number, 42 in both. The folder also needs its full 16-digit token, and nothing may stand
  // between or after the two names.
  const Case cases[] = {
      {"C:\\Users\\a\\AppData\\Local\\Temp\\" + folder + "\\kelto-setup-42.err", true},
      {"C:\\Windows\\System32\\drivers\\etc\\hosts", false},
      {"C:\\Temp\\kelto-setup-42.err", false},                                   // no folder of its own
      {"C:\\Temp\\" + folder + "\\kelto-setup-43.err", false},                  // another process's name
      {"C:\\Temp\\kelto-setup-42-short\\kelto-setup-42.err", false},            // guessable folder
      {"C:\\Temp\\" + folder + "\\..\\kelto-setup-42.err", false},
      {"relative\\" + folder + "\\kelto-setup-42.err", false},
      {"C:\\Temp\\" + folder + "\\kelto-setup-42.err.lnk", false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptable_error_file(c.path), c.ok) << c.path;

  EXPECT_EQ(elevated_failure_text(2, std::nullopt), "Setup ended with code 2.");
  // Exit codes are printed unsigned; as a signed number this one would read -1073741819.
  EXPECT_EQ(elevated_failure_text(0xC0000005u, std::nullopt), "Setup ended with code 3221225477.");
  EXPECT_EQ(elevated_failure_text(1, std::string("")), "");  // an empty message is the message
  EXPECT_EQ(elevated_failure_text(1, std::string("D:\\x: denied")), "D:\\x: denied");
  // The byte FF can't occur in UTF-8, so the message is dropped and the code reported instead.
  EXPECT_EQ(elevated_failure_text(1, std::string("\xFF")), "Setup ended with code 1.");
}

TEST(UninstallRules, WhatTheLogMayRemove) {
  const std::string app = "C:\\Program Files\\Quelva";
  struct Case {
    const char* path;
    bool below;
  };
  // Below means strictly inside: the folder itself fails, with or without a trailing backslash.
  // Quelva2 shows that a common prefix is not enough, since a separator must follow it. Dot,
  // dot-dot and empty parts are refused, not resolved. Letter case is ignored.
  const Case files[] = {
      {"C:\\Program Files\\Quelva\\Quelva.exe", true},
      {"c:\\program files\\QUELVA\\sub\\x.txt", true},
      {"C:\\Program Files\\Quelva", false},
      {"C:\\Program Files\\Quelva\\", false},
      {"C:\\Program Files\\Quelva2\\x", false},
      {"C:\\Program Files\\Quelva\\..\\other.exe", false},
      {"C:\\Program Files\\Quelva\\.\\x", false},
      {"C:\\Program Files\\Quelva\\a\\\\b", false},
      {"C:/Program Files/Quelva/x", false},
      {"C:\\Windows\\notepad.exe", false},
  };
  for (const Case& c : files) EXPECT_EQ(is_below(c.path, app), c.below) << c.path;
  EXPECT_TRUE(is_below("C:\\Q\\x", "C:\\Q\\\\"));

  EXPECT_TRUE(is_shortcut_path("C:\\Users\\a\\Desktop\\Quelva.lnk"));
  EXPECT_TRUE(is_shortcut_path("C:\\Users\\a\\Desktop\\Quelva.LNK"));
  EXPECT_FALSE(is_shortcut_path("C:\\Windows\\win.ini"));
  // The extension alone does not suffice; the path has to be absolute as well.
  EXPECT_FALSE(is_shortcut_path("Quelva.lnk"));

  // Broad keys are refused, and neither a trailing nor a doubled backslash makes Software\Classes
  // count as deeper. The last path below has three parts too, but doesn't start at Software.
  EXPECT_FALSE(may_delete_tree("Software"));
  EXPECT_FALSE(may_delete_tree("Software\\Classes\\"));
  EXPECT_FALSE(may_delete_tree("Software\\\\Classes"));
  EXPECT_TRUE(may_delete_tree("Software\\Classes\\Quelva.Archive"));
  EXPECT_TRUE(may_delete_tree("software\\Classes\\*\\shell\\Quelva"));
  EXPECT_FALSE(may_delete_tree("SYSTEM\\CurrentControlSet\\Services"));

  Log log;
  log.created_keys = {{"HKCU", "Software\\Classes\\.tzst", std::nullopt, false}};
  // Case and a trailing backslash don't matter, but the hive must agree, and creating a key says
  // nothing about its parent.
  EXPECT_TRUE(key_was_created(log, "HKCU", "software\\classes\\.TZST\\"));
  EXPECT_FALSE(key_was_created(log, "HKLM", "Software\\Classes\\.tzst"));
  EXPECT_FALSE(key_was_created(log, "HKCU", "Software\\Classes"));
}

TEST(UninstallRules, PathValueWithoutTheFolder) {
  struct Case {
    const char* current;
    const char* folder;
    std::optional<std::string> after;
  };
  // The counterpart of path_with: every matching entry goes, whatever its case or trailing
  // backslashes, and empty entries stay. When the only entry matches, the result is empty text,
  // which is a change, unlike the empty optional for a folder that isn't listed.
  const Case cases[] = {
      {"C:\\a;D:\\App\\;;E:\\b", "D:\\App", "C:\\a;;E:\\b"},
      {"C:\\a;E:\\b", "D:\\App", std::nullopt},  // not there: not rewritten
      {"d:\\app", "D:\\App", ""},
      {"D:\\App;C:\\a;D:\\APP\\\\", "D:\\App", "C:\\a"},
      {"D:/App;C:\\a", "D:\\App", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path_without(c.current, c.folder), c.after) << c.current;
}

TEST(UninstallRules, SecondStageAndSelfDeletion) {
  std::string params = second_stage_parameters("C:\\Program Files\\Quelva", {"VERYSILENT", "ELEVATED", "X"});
  // The folder comes first, and each switch name gets its slash back. ELEVATED is not handed on.
  EXPECT_EQ(split_arguments(params), (Args{"/APPDIR=C:\\Program Files\\Quelva", "/VERYSILENT", "/X"}));

  EXPECT_EQ(temporary_copy_name(314), "kelto-uninstall-314.exe");
  for (const char* good : {"kelto-uninstall-314.exe", "kelto-uninstall-1.EXE"})
    EXPECT_TRUE(is_temporary_copy_name(good)) << good;
  // At least one digit and nothing but digits may stand before .exe, and the name must end there.
  for (const char* bad : {"unins000.exe", "kelto-uninstall-.exe", "kelto-uninstall-3a.exe", "kelto-uninstall-3.exe.x"})
    EXPECT_FALSE(is_temporary_copy_name(bad)) << bad;
  std::string folder = private_copy_folder_name(314, "00112233445566ff");
  EXPECT_TRUE(is_private_copy_folder_name(folder));
  // The number is fine, but the token has 4 digits where the generated name has 16.
  EXPECT_FALSE(is_private_copy_folder_name("kelto-uninstall-314-0011"));
  EXPECT_FALSE(is_private_copy_folder_name("Temp"));

  // Windows won't delete a running program, so three pings, about a second apart, give the copy
  // time to exit before del runs. The system folder may come with or without its trailing
  // backslash.
  EXPECT_EQ(self_delete_command("C:\\Windows\\system32\\", "C:\\T\\kelto-uninstall-3.exe", std::nullopt),
            "/c C:\\Windows\\system32\\PING.EXE 127.0.0.1 -n 3 >nul & del /f /q \"C:\\T\\kelto-uninstall-3.exe\"");
  // rmdir without /s removes only an empty folder, so it must follow del.
  EXPECT_EQ(self_delete_command("C:\\Windows\\system32", "C:\\W\\f\\k.exe", std::string("C:\\W\\f")),
            "/c C:\\Windows\\system32\\PING.EXE 127.0.0.1 -n 3 >nul & del /f /q \"C:\\W\\f\\k.exe\" & "
            "rmdir \"C:\\W\\f\"");
}

}  // namespace
}  // namespace quelva::setup
