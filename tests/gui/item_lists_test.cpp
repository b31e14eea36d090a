// Item-list files, the add queue and the quoting of the elevated relaunch.
#include <gtest/gtest.h>

#include "gui/main/item_lists.h"

namespace quelva::gui {
namespace {

TEST(GuiItemLists, QuotingRules) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\d\a.zip)", R"(C:\d\a.zip)"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      // Backslashes before a quote are doubled and the quote escaped.
      {R"(a\"b)", R"("a\\\"b")"},
      // Trailing backslashes are doubled before the closing quote...
      {R"(C:\my out\)", R"("C:\my out\\")"},
      {R"(C:\my out\\)", R"("C:\my out\\\\")"},
      // ...but only when the argument is quoted at all.
      {R"(C:\out\)", R"(C:\out\)"},
      {R"(a\\b c)", R"("a\\b c")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_windows_arg(c.arg), c.want) << c.arg;
  EXPECT_EQ(join_windows_args({"x", "a b", ""}), R"(x "a b" "")");
}

TEST(GuiItemLists, ElevatedArguments) {
  ExtractJob whole{"/out dir", std::nullopt};
  EXPECT_EQ(elevated_arguments("/d/a.zip", whole, std::nullopt),
            (std::vector<std::string>{"x", "/d/a.zip", "-o", "/out dir"}));
  ExtractJob root_sel{"/o", Selection{{"a"}, ""}};
  EXPECT_EQ(join_windows_args(elevated_arguments("/my d/a.zip", root_sel, Path("/t/e/elevate-7.txt"))),
            R"(x "/my d/a.zip" -o /o --items /t/e/elevate-7.txt --base "")");
  ExtractJob based{"/o", Selection{{"my docs/x"}, "my docs"}};
  EXPECT_EQ(elevated_arguments("/d/a.zip", based, Path("/t/e/elevate-7.txt")).back(), "my docs");
}

TEST(GuiItemLists, LinesRoundTripAndTolerance) {
  std::vector<std::string> items{"docs/a.txt", " lead", "trail ", "ü/名"};
  EXPECT_EQ(join_item_lines(items), "docs/a.txt\n lead\ntrail \nü/名");
  EXPECT_EQ(split_item_lines(join_item_lines(items)), items);
  EXPECT_EQ(split_item_lines("docs/a.txt\r\n\r\n lead\r\n\ntrail \r\nü/名\r\n"), items);
  EXPECT_TRUE(split_item_lines("").empty());
  EXPECT_TRUE(split_item_lines("\n\r\n\n").empty());
  // Only one \r before the line break is a line end.
  EXPECT_EQ(split_item_lines("a\r\r\nb\r"), (std::vector<std::string>{"a\r", "b\r"}));
}

TEST(GuiItemLists, OnlyOwnListFilesAreAccepted) {
  const Path temp = "/tmp/u/Quelva";
  struct Case {
    Path file;
    bool want;
  } cases[] = {
      {"/tmp/u/Quelva/elevate-3f9a/elevate-1234.txt", true},
      {"/tmp/u/Quelva/4321/items-2.txt", true},
      {"/tmp/u/Quelva/elevate-1234.txt", false},          // not in a folder of its own
      {"/tmp/u/Quelva/a/b/items-2.txt", false},           // too deep
      {"/tmp/u/Other/a/items-2.txt", false},              // another folder
      {"/tmp/u/Quelva/a/items-.txt", false},              // no number
      {"/tmp/u/Quelva/a/items-2.txt.lnk", false},
      {"/tmp/u/Quelva/a/notes.txt", false},
      {"/tmp/u/Quelva/a/items-2x.txt", false},
      {"/etc/passwd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_item_list(c.file, temp), c.want) << c.file;
}

TEST(GuiItemLists, AccessDeniedClassification) {
  EXPECT_TRUE(is_access_denied(CoreError::io_at("/x", IoError::from_kind(IoKind::PermissionDenied))));
  EXPECT_TRUE(is_access_denied(CoreError::raw_io(IoError::from_kind(IoKind::PermissionDenied))));
  EXPECT_TRUE(is_access_denied(CoreError::rar(UnrarError{UnrarError::kCreate, UnrarError::Process})));
  EXPECT_FALSE(is_access_denied(CoreError::rar(UnrarError{UnrarError::kBadData, UnrarError::Process})));
  EXPECT_FALSE(is_access_denied(CoreError::io_at("/x", IoError::from_kind(IoKind::NotFound))));
  EXPECT_FALSE(is_access_denied(CoreError::damaged("a.txt")));
  EXPECT_FALSE(is_access_denied(CoreError::cancelled()));
}

TEST(GuiItemLists, MergeAddPaths) {
#ifdef _WIN32
  const std::string d = "C:/d";  // absolute only with a drive
#else
  const std::string d = "/d";
#endif
  auto p = [&](const char* name) { return os::path_from_utf8(d + "/" + name); };
  auto exists = [](const Path& x) { return x.filename() != "gone"; };
  std::vector<Path> own{p("a"), p("b")};
  // Own inputs first; then the queue in file order; repetitions anywhere,
  // relative lines and missing paths are left out.
  std::string queue = d + "/c\n" + d + "/c\n" + d + "/a\nrel/x\n\r\n" + d + "/gone\n" + d + "/e\r\n" + d + "/c\n";
  EXPECT_EQ(merge_add_paths(own, queue, exists), (std::vector<Path>{p("a"), p("b"), p("c"), p("e")}));
  EXPECT_EQ(merge_add_paths(own, "", exists), own);
  EXPECT_EQ(queue_lines({p("a"), p("b c")}), os::path_to_utf8(p("a")) + "\n" + os::path_to_utf8(p("b c")) + "\n");
  EXPECT_EQ(merge_add_paths({}, queue_lines({p("a"), p("b c")}), exists), (std::vector<Path>{p("a"), p("b c")}));
}

}  // namespace
}  // namespace quelva::gui
