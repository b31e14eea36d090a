// Placeholders, task and switch conditions, wildcards, folder order and the
// small naming rules of the install.
#include <gtest/gtest.h>

#include "setup/install/placeholders.h"
#include "setup/sys/text.h"

namespace quelva::setup {
namespace {

// Exercises the text rules of the install without touching a disk or registry: placeholder
// expansion, argument quoting, PATH editing, task and switch conditions, wildcards and folder
// naming. The tests are tables of input and expected output, with a few direct checks beside them.
// table_for supplies fixed folders and lets a case choose {app}, the value that may hold awkward
// characters. {desktop} is left empty to stand for a folder that could not be found.
PlaceholderTable table_for(const std::string& app) {
  return {{"{app}", app},          {"{pf}", "C:\\PF"},         {"{programs}", "C:\\Start"},
          {"{desktop}", ""},       {"{localappdata}", "C:\\L"}, {"{appdata}", "C:\\R"},
          {"{sys}", "C:\\W\\S32"}, {"{tmp}", "C:\\T"}};
}

TEST(Placeholders, ExpandInOnePass) {
  struct Case {
    const char* app;
    const char* text;
    const char* expanded;
  };
  // Names are case-sensitive and unknown ones stay as written. In {{app}}{nope}{ the first brace
  // starts no known name and is copied, {app} is replaced, and the rest passes through.
  const Case cases[] = {
      {"C:\\X", "{app}\\{app}", "C:\\X\\C:\\X"},
      {"C:\\X", "{App}\\y", "{App}\\y"},
      {"C:\\X", "{desktop}\\x", "\\x"},  // a failed folder lookup is empty
      {"C:\\X", "{appdata}|{app}|{tmp}|{pf}|{sys}|{localappdata}|{programs}",
       "C:\\R|C:\\X|C:\\T|C:\\PF|C:\\W\\S32|C:\\L|C:\\Start"},
      {"C:\\X", "{{app}}{nope}{", "{C:\\X}{nope}{"},
      // A value is never expanded again, whatever it holds.
      {"D:\\odd{tmp}{pf}", "{app}\\a.exe", "D:\\odd{tmp}{pf}\\a.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_placeholders(table_for(c.app), c.text), c.expanded) << c.text;
}

TEST(Placeholders, RunArgumentsAreQuotedAfterExpansion) {
  struct Case {
    const char* app;
    const char* args;
    const char* expanded;
  };
  // Quotes are worked out anew from the expanded value, so the same text gains them under
  // C:\Program Files\Q and not under C:\Q. Empty text means no arguments, while "" is one empty
  // argument and must keep its quotes.
  const Case cases[] = {
      {"C:\\Program Files\\Q", "--open {app}\\a.txt", "--open \"C:\\Program Files\\Q\\a.txt\""},
      {"C:\\Q", "--open {app}\\a.txt", "--open C:\\Q\\a.txt"},
      {"C:\\Program Files\\Q", "\"{app}\\x y\" -z", "\"C:\\Program Files\\Q\\x y\" -z"},
      // A folder name with a quote or a trailing backslash can't add arguments.
      {"C:\\a\" /evil \"b", "{app}", "\"C:\\a\\\" /evil \\\"b\""},
      {"C:\\Q", "", ""},
      {"C:\\Q", "\"\"", "\"\""},
  };
  for (const Case& c : cases) {
    std::string got = expand_args(table_for(c.app), c.args);
    EXPECT_EQ(got, c.expanded) << c.args;
  }
  // Whatever the folder, each argument comes back whole.
  std::string odd = "D:\\we\"ird \\";
  // The odd folder ends in a backslash, which has to be doubled before the closing quote or it
  // would escape that quote and swallow -b.
  EXPECT_EQ(split_arguments(expand_args(table_for(odd), "-a {app} -b")),
            (std::vector<std::string>{"-a", odd, "-b"}));
}

TEST(InstallNames, PathAppendAndUsableFolders) {
  struct Case {
    const char* path;
    std::optional<std::string> updated;
  };
  // An empty optional means the folder is already listed and PATH needs no change. Otherwise one
  // entry goes at the end: a final semicolon is reused, and empty entries in the middle are kept
  // as they were.
  const Case cases[] = {
      {"C:\\A;c:\\p\\", std::nullopt},  // same folder: case and trailing backslash ignored
      {"C:\\A;", "C:\\A;C:\\P"},
      {"", "C:\\P"},
      {"C:\\A", "C:\\A;C:\\P"},
      {"C:\\A;;C:\\B", "C:\\A;;C:\\B;C:\\P"},
      {"C:/P", "C:/P;C:\\P"},  // slashes are not normalised
  };
  for (const Case& c : cases) EXPECT_EQ(path_with(c.path, "C:\\P"), c.updated) << c.path;

  for (const char* ok : {"C:\\Apps\\Q", "d:\\x\\", "\\\\server\\share\\Q", "\\\\?\\C:\\Q"})
    EXPECT_TRUE(is_absolute_install_dir(ok)) << ok;
  // A bare drive root is refused although absolute. C:Q and \Q depend on the current folder or
  // drive, and \\server lacks a share.
  for (const char* bad : {"C:\\", "C:", "C:Q", "relative\\Q", "\\Q", "", "\\\\server", "C:/Q"})
    EXPECT_FALSE(is_absolute_install_dir(bad)) << bad;
}

TEST(Conditions, TasksAndSwitchValues) {
  std::set<std::string> sel = {"desktopicon"};
  // An entry without a task applies whatever is selected; a named task has to match in exact case.
  EXPECT_TRUE(task_selected(std::nullopt, sel));
  EXPECT_TRUE(task_selected("desktopicon", sel));
  EXPECT_FALSE(task_selected("DesktopIcon", sel));
  EXPECT_FALSE(task_selected("unknown", sel));

  using Params = std::map<std::string, std::string>;
  struct Case {
    std::optional<std::string> cond;
    Params params;
    bool match;
  };
  // The condition splits at its first equals sign, so K=a=b wants the value a=b. Values compare as
  // text without regard to case, hence 01 is not 1. A bare name matches only a switch given with
  // an empty value.
  const Case cases[] = {
      {std::nullopt, {}, true},
      {"UPDATE=1", {{"UPDATE", "1"}}, true},
      {"update=yes", {{"UPDATE", "YES"}}, true},
      {"UPDATE=1", {{"UPDATE", "2"}}, false},
      {"UPDATE=1", {{"UPDATE", "01"}}, false},
      {"UPDATE=1", {}, false},
      {"UPDATE", {{"UPDATE", ""}}, true},
      {"UPDATE", {{"UPDATE", "1"}}, false},
      {"K=a=b", {{"K", "A=B"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(if_param_matches(c.cond, c.params), c.match) << c.cond.value_or("(none)");

  // The setup:: prefix is needed: a test body is a member of a class derived from testing::Test,
  // whose own Run would be found first.
  setup::Run launch;
  launch.launch = true;
  launch.task = "t";
  // A launch entry counts only when its task is selected; here nothing is.
  EXPECT_FALSE(any_launch_entry({launch}, {}));
  EXPECT_TRUE(any_launch_entry({setup::Run{}, launch}, {"t"}));
}

TEST(Wildcards, MatchWholeNames) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // A star may match nothing, and a question mark takes one whole character, so it covers the two
  // bytes of \xC3\xA9. The last case has no b to find, which makes a matcher that retries every
  // star position do a great deal of work.
  const Case cases[] = {
      {"*.old", ".old", true},       {"*.old", "x.old", true},   {"*.old", "x.old.bak", false},
      {"?.txt", "a.txt", true},      {"?.txt", ".txt", false},   {"?.txt", "ab.txt", false},
      {"*", "", true},               {"*", "anything", true},    {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},      {"a*b*c", "aXbYcd", false}, {"", "", true},
      {"", "a", false},              {"*.old", "x.OLD", false},  {"?", "\xC3\xA9", true},
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true}, {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(InstallNames, FolderOrderUninstallKeyAndDefaultDir) {
  std::vector<std::string> dirs = {"C:\\A", "C:\\A\\B\\C", "C:\\A\\B", "D:\\Q\\R"};
  sort_deeper_first(dirs);
  // Windows removes a folder only when it is empty, so children must come before parents. The
  // depths here are 5, 4, 4 and 3.
  EXPECT_EQ(dirs, (std::vector<std::string>{"C:\\A\\B\\C", "C:\\A\\B", "D:\\Q\\R", "C:\\A"}));
  EXPECT_EQ(path_depth("C:\\A\\B"), 4u);
  EXPECT_EQ(path_depth("C:\\A"), 3u);
  EXPECT_EQ(path_depth("\\\\srv\\share\\x"), 3u);

  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{ABC}_is1";
  // With no braces, one pair or a doubled opening brace, the id leads to the same key.
  for (const char* id : {"ABC", "{ABC}", "{{ABC}"}) EXPECT_EQ(uninstall_key_path(id), key) << id;

  PlaceholderTable t = table_for("");
  PreviousInstall prev{"E:\\Old", false, std::nullopt};
  // The earlier folder is taken when its flag equals the third argument (both false); with true it
  // is passed over and the manifest's folder is expanded.
  EXPECT_EQ(default_install_dir("{pf}\\Quelva", t, false, &prev), "E:\\Old");
  EXPECT_EQ(default_install_dir("{pf}\\Quelva", t, true, &prev), "C:\\PF\\Quelva");
  EXPECT_EQ(default_install_dir("{app}\\x", t, true, nullptr), "\\x");
}

}  // namespace
}  // namespace quelva::setup
