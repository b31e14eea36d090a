// The uninstall log: its exact written form against a golden file, reading
// it back, the rules for continuing an earlier log, and add_unique.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "setup/install/log.h"

namespace quelva::setup {
namespace {

// Reads in binary mode, so line ends reach the comparison unchanged. Without the environment
// variable the path starts at the current directory. A file that cannot be opened gives an empty
// string, which the first test reports as missing.
std::string golden_text() {
  const char* src = std::getenv("QUELVA_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/tests/setup/golden/unins000.dat", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every member, texts that need escapes, a RegEntry with and without a name.
Log golden_log() {
  Log log;
  log.name = "Quelva";
  log.id = "5D19C7A4-2E80-4F3B-8C66-91AE03D27B5F";
  log.machine = false;
  log.tasks = {"addtopath", "desktopicon"};
  // The second path has a quote, a tab, the control byte 0x01, a slash, 0x7F and a two-byte UTF-8
  // character. The hex escapes before '/' and '.' end there because neither is a hex digit; a
  // letter from a to f in that place would be taken into the escape.
  log.files = {"C:\\Users\\a\\Quelva\\Quelva.exe", "C:\\Users\\a\\Quelva\\\"quoted\"\tand\x01/\x7f\xC3\xA9.txt"};
  log.dirs = {"C:\\Users\\a\\Quelva"};
  // Left empty so that the golden file also covers an empty list among filled ones.
  log.shortcuts = {};
  log.registry = {{"HKCU", "Software\\Classes\\Quelva.Archive", std::nullopt, true},
                  {"HKCU", "Software\\Classes\\.zip\\OpenWithProgids", "Quelva.Archive", false}};
  log.paths = {"C:\\Users\\a\\Quelva"};
  log.uninstall_run = {{"C:\\Users\\a\\Quelva\\Quelva.exe", "--bye \"x\"", true, false}};
  return log;
}

TEST(UninstallLog, WritesTheGoldenFormAndReadsItBack) {
  std::string golden = golden_text();
  ASSERT_FALSE(golden.empty()) << "golden file missing";
  auto text = format_log(golden_log());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden);
  // The text ends at the closing brace, without a line break.
  EXPECT_NE(golden.back(), '\n');
  auto back = parse_log(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, golden_log());
}

TEST(UninstallLog, EmptyListsAreWrittenOnOneLine) {
  auto text = format_log(Log{});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\n  \"registry\": [],\n"), std::string::npos) << *text;
  // No comma follows, so `uninstall_run` is the last member here and an empty `created_keys` is
  // not written at all.
  EXPECT_NE(text->find("\n  \"uninstall_run\": []\n}"), std::string::npos) << *text;
}

// The keys an install created come last, only when there are any, and read
// back; a log without them reads as having none.
TEST(UninstallLog, CreatedKeysFollowTheOtherMembers) {
  Log log = golden_log();
  log.created_keys = {{"HKCU", "Software\\Classes\\.tzst\\OpenWithProgids", std::nullopt, false},
                      {"HKCU", "Software\\Classes\\.tzst", std::nullopt, false}};
  auto text = format_log(log);
  ASSERT_TRUE(text);
  // Entries of this list carry just `root` and `key`, in the order given. In `registry`, by
  // contrast, a missing name is written as null.
  const std::string tail =
      "  ],\n  \"created_keys\": [\n    {\n      \"root\": \"HKCU\",\n      \"key\": "
      "\"Software\\\\Classes\\\\.tzst\\\\OpenWithProgids\"\n    },\n    {\n      \"root\": \"HKCU\",\n"
      "      \"key\": \"Software\\\\Classes\\\\.tzst\"\n    }\n  ]\n}";
  // If the text were shorter than `tail`, the unsigned subtraction below would wrap around and
  // `substr` would throw.
  ASSERT_GT(text->size(), tail.size());
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail) << *text;
  auto back = parse_log(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, log);
  auto old = parse_log(golden_text());
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->created_keys.empty());
}

TEST(UninstallLog, InvalidUtf8CannotBeWritten) {
  Log log;
  // The byte 0xFF cannot occur in UTF-8. The whole log is refused, not written with the byte
  // replaced.
  log.files = {"C:\\bad\xFF"};
  EXPECT_FALSE(format_log(log));
}

TEST(UninstallLog, ReaderRules) {
  std::string golden = golden_text();
  // An extra member anywhere is skipped.
  std::string extra = golden;
  // A replaced length of 0 makes this an insertion, here inside a registry entry. The nested array
  // and object show that a skipped member may hold more than a plain value.
  extra.replace(extra.find("\"tree\": true"), 0, "\"colour\": [1, {}], ");
  // Position 1 is just after the opening brace, so this member comes before all known ones.
  extra.replace(1, 0, "\"future\": null,");
  EXPECT_TRUE(parse_log(extra));
  // A RegEntry without a name reads as null.
  std::string no_name = golden;
  // The first match belongs to `registry[0]`, the entry whose name is empty.
  size_t at = no_name.find("\"name\": null,");
  no_name.erase(at, std::string("\"name\": null,").size());
  auto log = parse_log(no_name);
  ASSERT_TRUE(log);
  EXPECT_FALSE(log->registry[0].name);

  std::string no_paths = golden;
  size_t p = no_paths.find("  \"paths\"");
  // Cuts up to the next key, comma included, so the rest is still valid JSON and the missing
  // member is the one reason to refuse it.
  no_paths.erase(p, no_paths.find("\"uninstall_run\"") - p);
  std::string dup = golden;
  // The original `name` still follows, so the key occurs twice in one object.
  dup.replace(1, 0, "\"name\": \"again\",");
  std::string tree_null = golden;
  // 12 is the length of the replaced text, quotes included. A name may be null, but `tree` may
  // not.
  tree_null.replace(tree_null.find("\"tree\": true"), 12, "\"tree\": null");
  const std::pair<const char*, std::string> bad[] = {
      {"without paths", no_paths},
      {"byte-order mark", "\xEF\xBB\xBF" + golden},
      {"empty", ""},
      {"truncated", golden.substr(0, golden.size() / 2)},
      {"a key twice", dup},
      {"tree null", tree_null},
      {"text after", golden + "x"},
  };
  for (const auto& [what, doc] : bad) EXPECT_FALSE(parse_log(doc)) << what;
}

TEST(UninstallLog, AddUniqueComparesPathsByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Slash direction, doubled separators, "." components, a trailing separator and the case of the
  // drive letter make no difference. The case of other components does, and so does a leading
  // separator.
  const Case cases[] = {
      {"C:\\App\\x.exe", "c:/App//x.exe", true},
      {"C:\\App\\x.exe", "C:\\App\\.\\x.exe\\", true},
      {"C:\\app\\x.exe", "C:\\App\\x.exe", false},
      {"C:\\App", "C:\\App\\x", false},
      {"\\App", "App", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list = {c.a};
    add_unique(list, c.b);
    // A path equal to the first leaves the list at one entry; a different one is appended.
    EXPECT_EQ(list.size(), c.same ? 1u : 2u) << c.a << " vs " << c.b;
  }
}

TEST(UninstallLog, ContinuesOnlyTheSameApplicationsLog) {
  App app;
  app.id = "ABC";
  app.name = "New";
  Log old = golden_log();
  old.id = "ABC";
  // Name, machine flag and tasks come from this call, not from the old log, which had "Quelva" and
  // false. The tasks are given unsorted and come out sorted: "a", "ab", "z".
  Log cont = start_log(old, app, true, {"z", "a", "ab"});
  EXPECT_EQ(cont.name, "New");
  EXPECT_TRUE(cont.machine);
  EXPECT_EQ(cont.tasks, (std::vector<std::string>{"a", "ab", "z"}));
  EXPECT_EQ(cont.files, old.files);
  EXPECT_EQ(cont.registry, old.registry);
  EXPECT_EQ(cont.uninstall_run, old.uninstall_run);  // replaced later by the install

  old.id = "abc";  // differs only in case: another application
  Log fresh = start_log(old, app, false, {});
  // Nothing is carried over from the other application's log, and the id is the one of `app`.
  EXPECT_TRUE(fresh.files.empty() && fresh.registry.empty() && fresh.dirs.empty());
  EXPECT_EQ(fresh.id, "ABC");

  // A registry item differing only in tree is listed again; an equal one not.
  std::vector<RegEntry> regs = {{"HKCU", "K", std::nullopt, false}};
  // The list starts with one entry. This equal one is dropped, the next differs in `tree` and
  // makes two, and the last makes three because an empty name is not the same as no name.
  add_reg_entry(regs, {"HKCU", "K", std::nullopt, false});
  add_reg_entry(regs, {"HKCU", "K", std::nullopt, true});
  add_reg_entry(regs, {"HKCU", "K", std::string(), false});
  EXPECT_EQ(regs.size(), 3u);
}

}  // namespace
}  // namespace quelva::setup
