// The setup command line: C runtime splitting, switch parsing and quoting
// arguments back for a child's command line.
#include <gtest/gtest.h>

#include "core/utf8.h"
#include "core/win_args.h"
#include "setup/main/switches.h"
#include "setup/sys/text.h"

namespace quelva::setup {
namespace {

using Args = std::vector<std::string>;

TEST(SetupCommandLine, SplitsByTheCRuntimeRules) {
  struct Case {
    const char* line;
    Args args;
  };
  const Case cases[] = {
      {R"(setup.exe /A  -b)", {"/A", "-b"}},
      {R"("C:\Program Files\setup.exe" /x)", {"/x"}},
      {R"(C:\a"b c"\setup.exe /x)", {"/x"}},  // quotes only toggle in the program's path
      {"setup.exe\t\"/DIR=C:\\Program Files\\App\"", {"/DIR=C:\\Program Files\\App"}},
      {R"(s /DIR="C:\x y\\" /Q)", {"/DIR=C:\\x y\\", "/Q"}},     // 2n backslashes + quote: n, quote ends
      {R"(s a\\\"b)", {"a\\\"b"}},                                // 2n+1: n and a literal quote
      {R"(s a\b\\c\)", {"a\\b\\\\c\\"}},                          // other backslashes literal
      {R"(s "a""b" c)", {"a\"b", "c"}},                           // "" inside quotes
      {R"(s "" x)", {"", "x"}},                                   // an empty quoted argument counts
      {"s", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

TEST(SetupCommandLine, ParsesSwitches) {
  Switches s = parse_switches({"/dir=D:\\Apps", "DIR=ignored", "-Tasks=a", "/TASKS=b", "/silent", "/SILENT=1",
                               "//S", "/", "/DIR=C:\\a=b", "-update=", "plain", "/Norestart"});
  EXPECT_EQ(s.value("DIR"), "C:\\a=b");
  EXPECT_EQ(s.value("TASKS"), "b");
  EXPECT_EQ(s.value("SILENT"), "1");
  EXPECT_EQ(s.value("UPDATE"), "");
  EXPECT_EQ(s.value("ERRFILE"), std::nullopt);
  EXPECT_EQ(s.bare, (std::set<std::string>{"SILENT", "/S", "", "NORESTART"}));
  EXPECT_TRUE(is_silent(s));
  EXPECT_FALSE(has_switch(s, "S"));
  EXPECT_TRUE(has_switch(s, "NORESTART"));

  // /SILENT=1 alone is a named value, not a silent run.
  EXPECT_FALSE(is_silent(parse_switches({"/SILENT=1"})));
  EXPECT_TRUE(is_silent(parse_switches({"-verysilent"})));
  EXPECT_TRUE(is_silent(parse_switches({"/s"})));
}

TEST(SetupCommandLine, QuotesArgumentsForARoundTrip) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"/ELEVATED", "/ELEVATED"},
      {"/DIR=C:\\Program Files\\X", "\"/DIR=C:\\Program Files\\X\""},
      {"a\\ b\\", "\"a\\ b\\\\\""},
      {"\"", "\"\\\"\""},
      {"", "\"\""},
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
      {"C:\\x\\", "C:\\x\\"},  // no blank: unchanged, trailing backslash and all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_windows_arg(c.arg), c.quoted) << c.arg;
    // Whatever quote_windows_arg makes, the C runtime rules split back to the argument.
    EXPECT_EQ(split_command_line(std::string("p ") + quote_windows_arg(c.arg)), Args{c.arg}) << c.arg;
  }
}

TEST(SetupText, SameDirAndTrimming) {
  EXPECT_TRUE(same_dir("C:\\Tools\\", "c:\\tools"));
  EXPECT_FALSE(same_dir("C:/Tools", "C:\\Tools"));
  EXPECT_FALSE(same_dir("C:\\T\xC3\xA9", "C:\\T\xC3\x89"));  // only ASCII folds
  EXPECT_EQ(trim_trailing_backslash("D:\\Apps\\Q\\\\"), "D:\\Apps\\Q");
  EXPECT_EQ(upper_case("dir"), "DIR");
  EXPECT_EQ(lower_case("B.OLD"), "b.old");
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xF0\x9F\x98\x80"));
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xC3"}) EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace quelva::setup
