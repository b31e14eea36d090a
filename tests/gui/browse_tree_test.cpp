// The browse window's folder tree: implicit folders, merged duplicates,
// totals, and packed sizes known only when known below.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/browse/tree.h"

namespace quelva::gui {
namespace {

ListEntry file(std::string name, uint64_t size, std::optional<uint64_t> packed = std::nullopt,
               std::optional<uint64_t> time = std::nullopt) {
  ListEntry e;
  e.name = std::move(name);
  e.size = size;
  e.packed = packed;
  if (time) e.modified = FileTime{*time};
  return e;
}

ListEntry folder(std::string name, std::optional<uint64_t> time = std::nullopt) {
  ListEntry e;
  e.name = std::move(name);
  e.is_dir = true;
  e.size = 999;      // a folder row's own sizes are ignored
  e.packed = 777;
  if (time) e.modified = FileTime{*time};
  return e;
}

// The paths of the tree in entry order.
std::vector<std::string> paths(const std::vector<BrowseEntry>& t) {
  std::vector<std::string> out;
  for (size_t i = 1; i < t.size(); ++i) out.push_back(t[i].path);
  return out;
}

// Checks what must hold for every tree.
void expect_invariants(const std::vector<BrowseEntry>& t) {
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(t[0].is_folder());
  EXPECT_EQ(t[0].path, "");
  std::vector<int> seen(t.size(), 0);
  for (size_t i = 0; i < t.size(); ++i)
    for (EntryIndex c : t[i].children) {
      ASSERT_LT(c, t.size());
      EXPECT_GT(c, i) << "a child comes after its parent";
      EXPECT_EQ(t[c].parent, i);
      ++seen[c];
    }
  for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(seen[i], 1) << t[i].path;
}

TEST(BrowseTree, NoRowsGivesTheRootAlone) {
  auto t = build_folder_tree({});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].size, 0u);
  EXPECT_EQ(t[0].file_count, 0u);
  EXPECT_EQ(t[0].packed_size, std::optional<uint64_t>(0));
  EXPECT_TRUE(t[0].children.empty());
}

TEST(BrowseTree, ImplicitFoldersAreMadeOutermostFirst) {
  auto t = build_folder_tree({file("a/b/c.txt", 10, 4), file("a/d.txt", 5, 3)});
  expect_invariants(t);
  EXPECT_EQ(paths(t), (std::vector<std::string>{"a", "a/b", "a/b/c.txt", "a/d.txt"}));
  EXPECT_EQ(t[0].children, (std::vector<EntryIndex>{1}));
  EXPECT_EQ(t[1].children, (std::vector<EntryIndex>{2, 4}));
  EXPECT_EQ(t[1].name, "a");
  EXPECT_EQ(t[2].name, "b");
  EXPECT_EQ(t[3].name, "c.txt");
  EXPECT_FALSE(t[1].modified);
  EXPECT_FALSE(t[2].modified);
  // Totals.
  EXPECT_EQ(t[0].size, 15u);
  EXPECT_EQ(t[0].file_count, 2u);
  EXPECT_EQ(t[0].packed_size, std::optional<uint64_t>(7));
  EXPECT_EQ(t[1].size, 15u);
  EXPECT_EQ(t[2].size, 10u);
  EXPECT_EQ(t[2].file_count, 1u);
  EXPECT_EQ(t[2].packed_size, std::optional<uint64_t>(4));
}

TEST(BrowseTree, NamesAreNormalised) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;
  } cases[] = {
      {{"dir\\file"}, {"dir", "dir/file"}},
      {{"./dir/file"}, {"dir", "dir/file"}},
      {{"/dir/file/"}, {"dir", "dir/file"}},
      {{"dir\\file", "./dir/file", "/dir/file/"}, {"dir", "dir/file"}},
      {{"/", ".", "", "./", "x"}, {"x"}},
  };
  for (const Case& c : cases) {
    std::vector<ListEntry> rows;
    for (const auto& n : c.names) rows.push_back(file(n, 1));
    auto t = build_folder_tree(rows);
    expect_invariants(t);
    EXPECT_EQ(paths(t), c.want) << c.names.front();
  }
}

TEST(BrowseTree, FolderRowsGiveTimesAndNeverSizes) {
  // After its contents: only the time; before: made with its time.
  auto late = build_folder_tree({file("d/x", 3, 2, 50), folder("d/", 100)});
  expect_invariants(late);
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[1].path, "d");
  EXPECT_EQ(late[1].modified, std::optional<FileTime>(FileTime{100}));
  EXPECT_EQ(late[1].size, 3u);
  EXPECT_EQ(late[1].packed_size, std::optional<uint64_t>(2));

  auto early = build_folder_tree({folder("d", 100), file("d/x", 3, 2, 50)});
  EXPECT_EQ(paths(early), paths(late));
  EXPECT_EQ(early[1].modified, std::optional<FileTime>(FileTime{100}));
  EXPECT_EQ(early[1].size, 3u);
  EXPECT_EQ(early[1].file_count, 1u);

  // All folders: zero sizes, zero counts, packed 0.
  auto only = build_folder_tree({folder("a"), folder("a/b"), folder("c")});
  for (const BrowseEntry& e : only) {
    EXPECT_TRUE(e.is_folder());
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.file_count, 0u);
    EXPECT_EQ(e.packed_size, std::optional<uint64_t>(0));
  }
}

TEST(BrowseTree, DuplicatePathsMerge) {
  // The later row's sizes; its time when it has one; counted once.
  auto t = build_folder_tree({file("f", 10, 8, 1), file("f", 20, 9)});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].size, 20u);
  EXPECT_EQ(t[1].packed_size, std::optional<uint64_t>(9));
  EXPECT_EQ(t[1].modified, std::optional<FileTime>(FileTime{1}));
  EXPECT_EQ(t[0].file_count, 1u);
  EXPECT_EQ(t[0].size, 20u);

  auto timed = build_folder_tree({file("f", 10, 8, 1), file("f", 20, std::nullopt, 2)});
  EXPECT_EQ(timed[1].modified, std::optional<FileTime>(FileTime{2}));
  EXPECT_FALSE(timed[1].packed_size);
  EXPECT_FALSE(timed[0].packed_size);

  // A file row naming a folder made for earlier rows lends only its time.
  auto clash = build_folder_tree({file("x/y", 4, 4), file("x", 1000, 1000, 7)});
  ASSERT_EQ(clash.size(), 3u);
  EXPECT_TRUE(clash[1].is_folder());
  EXPECT_EQ(clash[1].size, 4u);
  EXPECT_EQ(clash[1].file_count, 1u);
  EXPECT_EQ(clash[1].modified, std::optional<FileTime>(FileTime{7}));
}

TEST(BrowseTree, RowsBelowAFileHangFromIt) {
  auto t = build_folder_tree({file("x", 5, 5), file("x/y", 3, 1)});
  expect_invariants(t);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_FALSE(t[1].is_folder());
  EXPECT_EQ(t[2].parent, 1u);
  EXPECT_EQ(t[1].size, 8u);
  EXPECT_EQ(t[1].file_count, 2u);
  EXPECT_EQ(t[1].packed_size, std::optional<uint64_t>(6));
}

TEST(BrowseTree, PackedSizeKnownOnlyWhenKnownBelow) {
  auto t = build_folder_tree({file("a/b/part.bin", 100, std::nullopt), file("a/c.txt", 5, 2), file("d.txt", 7, 3)});
  expect_invariants(t);
  // a/b, a and the root lose the packed size; their sizes still add up.
  for (size_t i = 0; i < t.size(); ++i) {
    const BrowseEntry& e = t[i];
    const bool above_unknown = e.path == "" || e.path == "a" || e.path == "a/b" || e.path == "a/b/part.bin";
    EXPECT_EQ(e.packed_size.has_value(), !above_unknown) << e.path;
  }
  EXPECT_EQ(t[0].size, 112u);
  EXPECT_EQ(t[0].file_count, 3u);
}

TEST(BrowseTree, TotalsSaturateInsteadOfWrapping) {
  auto t = build_folder_tree({file("a", UINT64_MAX - 1, UINT64_MAX), file("b", 5, 5)});
  EXPECT_EQ(t[0].size, UINT64_MAX);
  EXPECT_EQ(t[0].packed_size, std::optional<uint64_t>(UINT64_MAX));
}

std::string deep_path(int levels, const std::string& top = "d") {
  std::string p = top + "/";
  for (int i = 1; i < levels; ++i) p += "d/";
  return p + "f";
}

TEST(BrowseTree, DeepPathsWithinTheLimits) {
  // 1,023 folders and the file: at the depth limit, built without recursion.
  auto t = build_folder_tree({file(deep_path(1023), 1, 1)});
  ASSERT_EQ(t.size(), 1025u);
  EXPECT_EQ(t[0].file_count, 1u);
  EXPECT_EQ(t[1023].file_count, 1u);
  EXPECT_EQ(folder_chain(t, 1024).size(), 1025u);
}

TEST(BrowseTree, RowsPastTheLimitsAreLeftOut) {
  // Every folder keeps its full path: a hostile name of n parts would cost
  // n squared bytes. Too deep, too long, or past the budget: left out.
  size_t left_out = 0;
  auto t = build_folder_tree({file(deep_path(1024), 1), file("ok", 2), file(std::string(40000, 'x'), 3)}, {},
                             &left_out);
  EXPECT_EQ(left_out, 2u);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].path, "ok");
  EXPECT_EQ(t[0].size, 2u);

  TreeLimits small;
  small.path_budget = 100;
  // "a/b/c" costs "a" + "a/b" + "a/b/c" = 9 bytes; the rows after it cost
  // their own path only.
  std::vector<ListEntry> rows{file("a/b/c", 1)};
  for (int i = 0; i < 20; ++i) rows.push_back(file("a/b/x" + std::to_string(i), 1));
  auto b = build_folder_tree(rows, small, &left_out);
  // 9 + 6 * 10 (x0..x9) + 7 * k (x10..) <= 100: k = 4.
  EXPECT_EQ(left_out, 6u);
  EXPECT_EQ(b[0].file_count, 15u);
}

TEST(BrowseTree, EnsureFolderTakesTextFromTheGrowingTree) {
  auto t = build_folder_tree({file("deep/one/two/three", 1)});
  t.shrink_to_fit();  // the next append moves every entry
  PathIndex fresh;
  const EntryIndex made = ensure_folder(t, fresh, t[4].path);
  ASSERT_EQ(t.size(), 9u);
  EXPECT_EQ(made, 8u);
  EXPECT_EQ(t[5].path, "deep");
  EXPECT_EQ(t[8].path, "deep/one/two/three");
  EXPECT_EQ(t[8].name, "three");
  EXPECT_EQ(t[8].parent, 7u);
  EXPECT_EQ(ensure_folder(t, fresh, "deep/one"), 6u);
  EXPECT_EQ(ensure_folder(t, fresh, ""), 0u);
}

TEST(BrowseTree, ChainsAndAncestry) {
  auto t = build_folder_tree({file("a/b/c", 1), file("e", 1)});
  EXPECT_EQ(folder_chain(t, 0), (std::vector<EntryIndex>{0}));
  EXPECT_EQ(folder_chain(t, 3), (std::vector<EntryIndex>{0, 1, 2, 3}));
  EXPECT_TRUE(is_below(t, 3, 0));
  EXPECT_TRUE(is_below(t, 3, 1));
  EXPECT_FALSE(is_below(t, 3, 3));
  EXPECT_FALSE(is_below(t, 4, 1));
  EXPECT_FALSE(is_below(t, 0, 0));
  EXPECT_EQ(count_folders(t), 2u);
}

// 100,000 rows in 1,000 folders: the build the window runs on its thread
// when a listing arrives. The figure goes to the README.
TEST(BrowseTree, HundredThousandRowsBuildQuickly) {
  std::vector<ListEntry> rows;
  rows.reserve(100000);
  for (int i = 0; i < 100000; ++i)
    rows.push_back(file("project/module" + std::to_string(i % 1000) + "/src/file" + std::to_string(i) + ".cpp",
                        1000 + i, 500));
  const auto t0 = std::chrono::steady_clock::now();
  auto t = build_folder_tree(std::move(rows));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("folder tree of 100000 rows: %.1f ms\n", ms);
  EXPECT_EQ(t.size(), 1u + 1 + 1000 * 2 + 100000);
  EXPECT_EQ(t[0].file_count, 100000u);
  EXPECT_EQ(t[0].packed_size, std::optional<uint64_t>(50000000));
  // Generous: under sanitizers and load the build still takes well under this.
  EXPECT_LT(ms, 5000.0);
}

}  // namespace
}  // namespace quelva::gui
