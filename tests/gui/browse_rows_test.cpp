// The browse list's rows: natural order, folders first, every column in
// both directions, search, reselection, focus after a folder change, and
// the status and cell texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/browse/rows.h"
#include "gui/browse/tree.h"

namespace quelva::gui {
namespace {

ListEntry row(std::string name, uint64_t size, std::optional<uint64_t> packed = std::nullopt,
              std::optional<uint64_t> time = std::nullopt, bool dir = false) {
  ListEntry e;
  e.name = std::move(name);
  e.size = size;
  e.packed = packed;
  if (time) e.modified = FileTime{time.value()};
  e.is_dir = dir;
  return e;
}

std::vector<std::string> names(const std::vector<BrowseEntry>& t, const std::vector<EntryIndex>& rows) {
  std::vector<std::string> out;
  for (EntryIndex e : rows) out.push_back(t[e].name);
  return out;
}

// The index of the entry at `path`.
EntryIndex at(const std::vector<BrowseEntry>& t, const std::string& path) {
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].path == path) return i;
  ADD_FAILURE() << "no entry " << path;
  return 0;
}

int sign(int v) { return (v > 0) - (v < 0); }

TEST(BrowseRows, NaturalCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"file2", "file10", -1},
      {"file10", "file9", 1},
      {"a", "b", -1},
      {"B", "a", 1},         // case is ignored before the tie-break
      {"", "a", -1},
      {"a", "", 1},
      {"", "", 0},
      {"abc", "abcd", -1},   // a proper prefix first
      {"007", "7", -1},      // equal numbers: the bytes decide ('0' < '7')
      {"x007y", "x7z", -1},  // the walk goes on after equal numbers
      {"A1", "a01", -1},     // ties broken by the bytes: A1, a01, a1
      {"a01", "a1", -1},
      {"A1", "a1", -1},
      {"a1", "a1", 0},
      {"99999999999999999999999", "100000000000000000000000", -1},  // runs longer than 64 bits
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", -1},  // Été and été: equal up to the bytes
      {"\xC3\xA9", "f", 1},                            // é (U+00E9) sorts after f by code point
      {"\xC3\x97", "\xC3\xB7", -1},                    // × is not lowered; ÷ stays
      {"\xCE\xA3x", "\xCF\x83y", -1},                  // Σx < σy: U+03A3 lowers to U+03C3
      {"\xC4\xB0", "i\xCC\x87", 1},  // İ lowers to i + U+0307, of which i alone is a proper prefix
      {"\xC4\xB0", "i", 1},          // i is a proper prefix of İ's lower form
      {"img9.png", "IMG10.png", -1},
      {"IMG10.png", "img10.png", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(natural_compare(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(natural_compare(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(BrowseRows, TakeDigitRun) {
  std::string s = "ab0123x9";
  size_t pos = 2;
  EXPECT_EQ(take_digit_run(s, pos), "0123");
  EXPECT_EQ(pos, 6u);
  pos = 7;
  EXPECT_EQ(take_digit_run(s, pos), "9");
  EXPECT_EQ(pos, 8u);
}

TEST(BrowseRows, UnicodeCaseAndTrim) {
  EXPECT_EQ(unicode_lower("ABC \xC3\x89T\xC3\x89 \xCE\xA3 \xC4\xB0"), "abc \xC3\xA9t\xC3\xA9 \xCF\x83 i\xCC\x87");
  EXPECT_EQ(unicode_upper("gz stra\xC3\x9F" "e \xEF\xAC\x83"), "GZ STRASSE FFI");
  EXPECT_EQ(unicode_lower("\xFF" "A"), "\xEF\xBF\xBD" "a");  // invalid bytes become U+FFFD
  EXPECT_EQ(trim_unicode_space(" \t\xE3\x80\x80 a b\xC2\xA0\xE2\x80\xA8 "), "a b");
  EXPECT_EQ(trim_unicode_space(" \xC2\xA0 "), "");
  EXPECT_EQ(search_text("  LOG.A "), "log.a");
  EXPECT_EQ(search_text("   "), "");
}

// A folder of mixed entries for the sort cases.
std::vector<BrowseEntry> sort_fixture() {
  return build_folder_tree({
      row("img10.png", 30, 10, 300),
      row("img9.png", 20, std::nullopt, 100),
      row("IMG10.png", 10, 5),
      row("zeta", 0, 0, 50, true),
      row("Alpha/x", 1000, 1),
      row("b.txt", 30, 20, 200),
  });
}

TEST(BrowseRows, SortEveryColumnBothWays) {
  auto t = sort_fixture();
  struct Case {
    SortOrder order;
    std::vector<std::string> want;
  } cases[] = {
      {{kSortName, true}, {"Alpha", "zeta", "b.txt", "img9.png", "IMG10.png", "img10.png"}},
      {{kSortName, false}, {"zeta", "Alpha", "img10.png", "IMG10.png", "img9.png", "b.txt"}},
      // Folders first also by size descending; equal sizes by name ascending.
      {{kSortSize, false}, {"Alpha", "zeta", "b.txt", "img10.png", "img9.png", "IMG10.png"}},
      {{kSortSize, true}, {"zeta", "Alpha", "IMG10.png", "img9.png", "b.txt", "img10.png"}},
      // No packed size: first ascending, last descending.
      {{kSortPacked, true}, {"zeta", "Alpha", "img9.png", "IMG10.png", "img10.png", "b.txt"}},
      {{kSortPacked, false}, {"Alpha", "zeta", "b.txt", "img10.png", "IMG10.png", "img9.png"}},
      // No time: first ascending (the folder Alpha was made, not named).
      {{kSortModified, true}, {"Alpha", "zeta", "IMG10.png", "img9.png", "b.txt", "img10.png"}},
      {{kSortModified, false}, {"zeta", "Alpha", "img10.png", "b.txt", "img9.png", "IMG10.png"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names(t, build_rows(t, 0, "", c.order)), c.want)
        << int(c.order.column) << (c.order.ascending ? " up" : " down");
}

TEST(BrowseRows, PresortedChildrenChangeNoOrder) {
  const auto plain = sort_fixture();
  for (SortOrder pre : {SortOrder{}, SortOrder{kSortSize, false}, SortOrder{kSortModified, true}}) {
    auto t = sort_fixture();
    presort_children(t, pre);
    EXPECT_EQ(t[0].children, build_rows(plain, 0, "", pre));
    for (uint8_t column = 0; column < 4; ++column)
      for (bool up : {true, false})
        EXPECT_EQ(build_rows(t, 0, "", {column, up}), build_rows(plain, 0, "", {column, up}))
            << int(column) << up;
  }
}

TEST(BrowseRows, EntriesWithoutValuesOrderByName) {
  auto t = build_folder_tree({row("b", 1), row("a", 2), row("c", 3, 1)});
  EXPECT_EQ(names(t, build_rows(t, 0, "", {kSortPacked, true})), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(t, build_rows(t, 0, "", {kSortPacked, false})), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(BrowseRows, ColumnClicks) {
  struct Case {
    SortOrder from;
    int click;
    SortOrder want;
  } cases[] = {
      {{kSortName, true}, 1, {kSortSize, false}},  // largest first
      {{kSortSize, false}, 1, {kSortSize, true}},
      {{kSortSize, true}, 0, {kSortName, true}},
      {{kSortName, true}, 0, {kSortName, false}},
      {{kSortName, true}, 3, {kSortModified, false}},
      {{kSortName, true}, 2, {kSortPacked, false}},
      {{kSortPacked, false}, 4, {kSortPacked, false}},  // not a column
      {{kSortPacked, false}, -1, {kSortPacked, false}},
  };
  for (const Case& c : cases) {
    SortOrder got = sort_after_click(c.from, c.click);
    EXPECT_EQ(got.column, c.want.column) << c.click;
    EXPECT_EQ(got.ascending, c.want.ascending) << c.click;
  }
}

TEST(BrowseRows, SearchBelowTheCurrentFolder) {
  auto t = build_folder_tree({
      row("top/data.txt", 1),
      row("top/deep/er/LOG.A", 2),
      row("top/deep/other", 3),
      row("top/deep/A", 0, 0, std::nullopt, true),
      row("outside/data.txt", 4),
      row("atop.bin", 5),
  });
  const EntryIndex top = at(t, "top");
  const std::string needle = search_text(" A ");
  auto got = search_matches(t, top, needle);
  std::vector<std::string> paths;
  for (EntryIndex e : got) paths.push_back(t[e].path);
  // Entry order; never the folder itself, never outside it.
  EXPECT_EQ(paths, (std::vector<std::string>{"top/data.txt", "top/deep/er/LOG.A", "top/deep/A"}));
  // From the root: everything whose name holds "a", never the root.
  EXPECT_EQ(search_matches(t, 0, needle).size(), 5u);
  // Sorted results put folders first.
  EXPECT_EQ(names(t, build_rows(t, top, needle, {})), (std::vector<std::string>{"A", "data.txt", "LOG.A"}));
  // Blank search: the children.
  EXPECT_EQ(names(t, build_rows(t, top, search_text("   "), {})), (std::vector<std::string>{"deep", "data.txt"}));
  EXPECT_TRUE(build_rows(t, top, "zzz", {}).empty());
}

TEST(BrowseRows, ReselectAndFocus) {
  auto t = build_folder_tree({row("a/b/c/f", 1), row("a/x", 1), row("a/b/y", 1), row("g", 1)});
  const EntryIndex a = at(t, "a"), b = at(t, "a/b"), c = at(t, "a/b/c");
  auto rows_a = build_rows(t, a, "", {});
  ASSERT_EQ(names(t, rows_a), (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(rows_to_reselect(rows_a, {at(t, "a/x"), at(t, "g")}), (std::vector<size_t>{1}));
  EXPECT_TRUE(rows_to_reselect(rows_a, {}).empty());
  // Up from a/b/c to a: the row of a/b.
  EXPECT_EQ(row_to_focus_after_enter(t, rows_a, c, a), std::optional<size_t>(0));
  // A jump from a/b/c to the root: the row of a.
  auto rows_root = build_rows(t, 0, "", {});
  EXPECT_EQ(row_to_focus_after_enter(t, rows_root, c, 0), row_of(rows_root, a));
  // Into a child or an unrelated folder: nothing (the caller focuses row 0).
  auto rows_b = build_rows(t, b, "", {});
  EXPECT_EQ(row_to_focus_after_enter(t, rows_b, a, b), std::nullopt);
  EXPECT_EQ(row_to_focus_after_enter(t, rows_root, 0, 0), std::nullopt);
  auto rows_c = build_rows(t, c, "", {});
  EXPECT_EQ(row_to_focus_after_enter(t, rows_c, at(t, "g"), c), std::nullopt);
}

TEST(BrowseRows, StatusTexts) {
  auto t = build_folder_tree({row("d/x", 1000), row("d/sub/y", 24), row("d/z", 2048), row("e", 1)});
  const EntryIndex d = at(t, "d");
  auto rows = build_rows(t, d, "", {});
  EXPECT_EQ(status_left_text(t, rows, {}), "1 folder \u00b7 2 files \u00b7 3.0 KB");
  EXPECT_EQ(status_left_text(t, {}, {}), "0 folders \u00b7 0 files \u00b7 0 B");
  EXPECT_EQ(status_left_text(t, rows, {at(t, "d/x"), at(t, "d/sub")}), "2 selected \u00b7 1.0 KB");
  EXPECT_EQ(status_right_text(t, "data.tar.gz", std::nullopt), "GZ \u00b7 4 files \u00b7 3.0 KB");
  EXPECT_EQ(status_right_text(t, "x", std::string("Opening x...")),
            "Opening x..." + std::string(5, ' ') + " \u00b7 4 files \u00b7 3.0 KB");
  auto packed = build_folder_tree({row("a", 2048, 1024)});
  EXPECT_EQ(status_right_text(packed, "a.zip", std::nullopt), "ZIP \u00b7 1 file \u00b7 2.0 KB \u2192 1.0 KB");
  auto zero = build_folder_tree({row("a", 0, 0)});
  EXPECT_EQ(status_right_text(zero, "a.zip", std::nullopt), "ZIP \u00b7 1 file \u00b7 0 B");
}

TEST(BrowseRows, ExtensionsAndCounts) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"data.tar.gz", "GZ"}, {"a.Zip", "ZIP"}, {"noext", ""}, {".hidden", ""},
               {"..", ""},            {"a.", ""},        {"x.\xC3\x9F", "SS"}};
  for (const Case& c : cases) EXPECT_EQ(archive_extension(c.name), c.want) << c.name;
  EXPECT_EQ(count_text(0, "file"), "0 files");
  EXPECT_EQ(count_text(1, "folder"), "1 folder");
  EXPECT_EQ(count_text(12, "file"), "12 files");
}

TEST(BrowseRows, CellTexts) {
  auto t = build_folder_tree({row("docs/sub/A.TXT", 1536, 700), row("docs/b.txt", 1, std::nullopt), row("README", 3),
                              row("docs/.profile", 1), row("docs/sub", 0, 0, std::nullopt, true)});
  const EntryIndex docs = at(t, "docs"), a = at(t, "docs/sub/A.TXT");
  EXPECT_EQ(name_cell(t, a, docs, false), "A.TXT");
  EXPECT_EQ(name_cell(t, a, docs, true), "sub/A.TXT");
  EXPECT_EQ(name_cell(t, a, 0, true), "docs/sub/A.TXT");
  EXPECT_EQ(name_cell(t, t.size(), 0, false), "");  // a row of an older tree
  EXPECT_EQ(size_cell(t[a]), "1.5 KB");
  EXPECT_EQ(packed_cell(t[a]), "700 B");
  EXPECT_EQ(packed_cell(t[at(t, "docs/b.txt")]), "");
  EXPECT_EQ(packed_cell(t[docs]), "");  // a file below has no packed size
  EXPECT_EQ(modified_cell(t[a]), "");
  EXPECT_EQ(icon_key(t[a]), "txt");
  EXPECT_EQ(icon_key(t[at(t, "docs/b.txt")]), "txt");
  EXPECT_EQ(icon_key(t[at(t, "README")]), "");
  EXPECT_EQ(icon_key(t[at(t, "docs/.profile")]), "");
  EXPECT_EQ(icon_key(t[docs]), "/");
}

TEST(BrowseRows, WorkerOptions) {
  VolumeResolver volumes;
  Options o = browse_worker_options(std::string("pw"), volumes);
  EXPECT_EQ(o.password, std::optional<std::string>("pw"));
  EXPECT_FALSE(o.selection);
  EXPECT_EQ(o.volumes.search, volumes.search);  // the window's shared search
  EXPECT_EQ(o.threads, 0u);
  EXPECT_FALSE(o.progress);
  EXPECT_FALSE(o.conflict.is_ask());
  EXPECT_EQ(o.conflict.fixed, ConflictChoice::Overwrite);
  EXPECT_FALSE(browse_worker_options(std::nullopt, volumes).password);
}

}  // namespace
}  // namespace quelva::gui

namespace quelva::gui {
namespace {

// 100,000 files in one folder: the sort and a search the window runs on its
// thread. The figures go to the README.
TEST(BrowseRows, HundredThousandRowsSortAndSearchQuickly) {
  std::vector<ListEntry> rows;
  rows.reserve(100000);
  for (int i = 0; i < 100000; ++i) rows.push_back(row("File" + std::to_string((i * 7919) % 100000) + ".dat", i));
  auto t = build_folder_tree(std::move(rows));
  auto t0 = std::chrono::steady_clock::now();
  auto sorted = build_rows(t, 0, "", {});
  const double sort_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  t0 = std::chrono::steady_clock::now();
  auto found = build_rows(t, 0, search_text("E99"), {kSortSize, false});
  const double search_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // As the listing thread leaves them: the first rows need one pass.
  presort_children(t);
  t0 = std::chrono::steady_clock::now();
  auto presorted = build_rows(t, 0, "", {});
  const double presorted_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(presorted, sorted);
  std::printf("rows of 100000 entries: sort by name %.1f ms, presorted %.1f ms, search %.1f ms\n", sort_ms,
              presorted_ms, search_ms);
  ASSERT_EQ(sorted.size(), 100000u);
  EXPECT_EQ(t[sorted[0]].name, "File0.dat");
  EXPECT_EQ(t[sorted[1]].name, "File1.dat");
  EXPECT_EQ(t[sorted[10]].name, "File10.dat");
  EXPECT_EQ(t[sorted.back()].name, "File99999.dat");
  // "file99..." names: 99, 990-999, 9900-9999, 99000-99999.
  EXPECT_EQ(found.size(), 1u + 10 + 100 + 1000);
  EXPECT_LT(sort_ms, 5000.0);
  EXPECT_LT(search_ms, 5000.0);
}

}  // namespace
}  // namespace quelva::gui
