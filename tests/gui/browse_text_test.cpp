// The browse window's texts: breadcrumb markup and link ids, the Info text,
// cell texts, the sort a column click chooses, and the child command lines
// with the items of "Extract to".
#include <gtest/gtest.h>

#include "gui/browse/browse_text.h"
#include "gui/browse/rows.h"

namespace quelva::gui {
namespace {

TEST(BrowseText, BreadcrumbMarkup) {
  struct Case {
    std::vector<CrumbFolder> chain;
    std::string want;
  } cases[] = {
      {{{0, "data.zip"}}, "data.zip"},  // the root alone: no link
      {{{0, "data.zip"}, {3, "docs"}}, "<a id=\"0\">data.zip</a>  \u203a  docs"},
      {{{0, "a.7z"}, {1, "x"}, {12, "y z"}},
       "<a id=\"0\">a.7z</a>  \u203a  <a id=\"1\">x</a>  \u203a  y z"},
      // "<" would open a tag: shown as U+2039 in links and in the plain last part.
      {{{0, "<b>.zip"}, {7, "<a id=\"9\">"}, {8, "x<y"}},
       "<a id=\"0\">\u2039b>.zip</a>  \u203a  <a id=\"7\">\u2039a id=\"9\"></a>  \u203a  x\u2039y"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(breadcrumb_markup(c.chain), c.want);
}

TEST(BrowseText, LinkIds) {
  struct Case {
    const char* id;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"17", 17},
      {"+17", 17},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is no digit here
  };
  for (const Case& c : cases) EXPECT_EQ(parse_link_id(c.id), c.want) << "[" << c.id << "]";
}

TEST(BrowseText, Extensions) {
  struct Case {
    const char* name;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"data.tar.gz", "GZ", "gz"}, {"A.TXT", "TXT", "txt"}, {"b.txt", "TXT", "txt"}, {"README", "", ""},
      {".profile", "", ""},        {"..", "", ""},          {"x.", "", ""},          {"a.Zip", "ZIP", "zip"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extension_upper(c.name), c.upper) << c.name;
    EXPECT_EQ(extension_lower(c.name), c.lower) << c.name;
  }
}

TEST(BrowseText, InfoText) {
  InfoFacts f;
  f.archive_path = "C:\\data\\data.tar.gz";
  f.archive_name = "data.tar.gz";
  f.files = 12;
  f.folders = 3;
  f.size = 2 * 1024 * 1024;
  f.packed = 512 * 1024;
  f.archive_file_size = 530000;
  EXPECT_EQ(info_text(f),
            "C:\\data\\data.tar.gz\n\nFormat: GZ\nFiles: 12\nFolders: 3\nSize: 2.0 MB\n"
            "Packed: 512.0 KB (25%)\nArchive file: 517.6 KB");
  // Lines without data are left out; an encrypted archive ends with "Encrypted".
  f.packed.reset();
  f.archive_file_size.reset();
  f.encrypted = true;
  EXPECT_EQ(info_text(f), "C:\\data\\data.tar.gz\n\nFormat: GZ\nFiles: 12\nFolders: 3\nSize: 2.0 MB\nEncrypted");
  // A packed size of 0 is not shown; over a size of 0 the ratio reads 100.
  f.encrypted = false;
  f.packed = 0;
  EXPECT_EQ(info_text(f).find("Packed"), std::string::npos);
  f.size = 0;
  f.packed = 100;
  EXPECT_NE(info_text(f).find("Packed: 100 B (100%)"), std::string::npos);
  // Ratios are whole numbers, cut; a huge archive does not overflow.
  f.size = 3;
  f.packed = 2;
  EXPECT_NE(info_text(f).find("(66%)"), std::string::npos);
  f.size = UINT64_MAX;
  f.packed = UINT64_MAX;
  EXPECT_NE(info_text(f).find("(100%)"), std::string::npos);
  f.archive_name = "README";
  EXPECT_NE(info_text(f).find("\nFormat: \n"), std::string::npos);
}

TEST(BrowseText, ModifiedCells) {
  // 2024-02-03 14:05:59 UTC = 1706969159 s after 1970.
  FileTime t = FileTime(1706969159LL * 10000000 + 116444736000000000LL);
  EXPECT_EQ(modified_text(t, 0), "2024-02-03 14:05");
  EXPECT_EQ(modified_text(t, 3600), "2024-02-03 15:05");
  EXPECT_EQ(modified_text(t, -15 * 3600), "2024-02-02 23:05");
  EXPECT_EQ(modified_text(std::nullopt, 0), "");
  EXPECT_EQ(modified_text(FileTime(INT64_MAX), 0), "");  // past the dates that can be shown
  EXPECT_EQ(modified_text(FileTime(0), 0), "1601-01-01 00:00");
}

TEST(BrowseText, NamesBelowTheFolder) {
  EXPECT_EQ(path_below("docs/a/b.txt", ""), "docs/a/b.txt");
  EXPECT_EQ(path_below("docs/a/b.txt", "docs"), "a/b.txt");
  EXPECT_EQ(path_below("docs/a/b.txt", "docs/a"), "b.txt");
  EXPECT_EQ(path_below("docsx/b.txt", "docs"), "docsx/b.txt");  // a sibling sharing the prefix
}

TEST(BrowseText, EmptyListAndBlankSearch) {
  EXPECT_EQ(empty_list_text(true), "No matches");
  EXPECT_EQ(empty_list_text(false), "This folder is empty");
  for (const char* blank : {"", " ", "   ", "\t \r\n", "\xc2\xa0", "\xe3\x80\x80 "}) EXPECT_TRUE(is_blank(blank));
  for (const char* text : {"a", " a ", "\xc2\xa0x", "_"}) EXPECT_FALSE(is_blank(text)) << text;
}

TEST(BrowseText, ColumnClicks) {
  struct Case {
    SortOrder now;
    int clicked;
    SortOrder want;
  } cases[] = {
      {{0, true}, 0, {0, false}},  // the same column flips
      {{0, false}, 0, {0, true}},
      {{0, true}, 1, {1, false}},  // Size: largest first
      {{1, false}, 1, {1, true}},  // then smallest first
      {{1, true}, 2, {2, false}},
      {{2, true}, 3, {3, false}},
      {{3, false}, 0, {0, true}},  // Name starts ascending
      {{2, false}, 4, {2, false}},  // no such column
      {{2, false}, -1, {2, false}},
  };
  for (const Case& c : cases) {
    SortOrder got = sort_after_click(c.now, c.clicked);
    EXPECT_EQ(got.column, c.want.column) << int(c.now.column) << " " << c.clicked;
    EXPECT_EQ(got.ascending, c.want.ascending) << int(c.now.column) << " " << c.clicked;
  }
}

TEST(BrowseText, ExtractItems) {
  using V = std::vector<std::string>;
  struct Case {
    V selected, shown;
    bool at_root, blank;
    std::optional<V> want;
  } cases[] = {
      // Nothing selected at the root, no search: the whole archive.
      {{}, {"a", "b"}, true, true, std::nullopt},
      // Nothing selected in a subfolder: what it shows.
      {{}, {"d/a", "d/b"}, false, true, V{"d/a", "d/b"}},
      // A search at the root: exactly its results.
      {{}, {"x/a.txt", "y/a.txt"}, true, false, V{"x/a.txt", "y/a.txt"}},
      // A selection wins; consecutive equal paths once.
      {{"a", "a", "b", "a"}, {"a", "b", "c"}, true, true, V{"a", "b", "a"}},
      {{"d/x"}, {"d/x", "d/y"}, false, false, V{"d/x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_items(c.selected, c.shown, c.at_root, c.blank), c.want);
}

TEST(BrowseText, ChildCommandLines) {
  EXPECT_EQ(test_arguments("C:\\a b.zip"), (std::vector<std::string>{"t", "C:\\a b.zip"}));
  EXPECT_EQ(extract_arguments("C:\\a.zip", "D:\\out", std::nullopt, "ignored"),
            (std::vector<std::string>{"x", "C:\\a.zip", "-o", "D:\\out"}));
  EXPECT_EQ(extract_arguments("C:\\a.zip", "D:\\out", "T:\\Quelva\\7\\items-2.txt", ""),
            (std::vector<std::string>{"x", "C:\\a.zip", "-o", "D:\\out", "--items", "T:\\Quelva\\7\\items-2.txt",
                                      "--base", ""}));
  EXPECT_EQ(extract_arguments("a.zip", "o", "l", "docs/sub").back(), "docs/sub");
}

}  // namespace
}  // namespace quelva::gui
