// Folder entries of a tar are made by the writer pool while the next
// entries decode. A folder and a file of one name must still meet the
// conflict policy in archive order, a folder below a link in the output
// folder is still refused, and the counts stay right. Each pattern is
// repeated under many names in one tar, so that the writers meet it on
// several threads at once.
#include "core/lib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/os/os.h"
#include "tests/inputs/tar_fixture.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::generic_utf8;
using test::TempDir;

constexpr char kDir[] = "<dir>";
constexpr int kRepeats = 64;

// relative path -> file content, "<dir>" for folders, "<link>" for links.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = generic_utf8(fs::relative(it->path(), root));
    if (it->is_symlink()) {
      out[rel] = "<link>";
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      out[rel] = kDir;
    } else {
      out[rel] = test::read_text(it->path());
    }
  }
  return out;
}

// "@" in `text` replaced by the name of repetition k.
std::string named(const std::string& text, int k) {
  std::string out;
  for (char c : text) out += c == '@' ? "n" + std::to_string(k) : std::string(1, c);
  return out;
}

// One entry: a folder when `data` is kDir, else a file.
struct Entry {
  std::string name;
  std::string data;
};

std::string tar_of(const std::vector<Entry>& pattern) {
  std::string tar;
  for (int k = 0; k < kRepeats; ++k)
    for (const Entry& e : pattern) {
      const std::string name = named(e.name, k);
      tar += e.data == kDir ? test::tar_header(name, '5', test::tar_size(0)) : test::tar_file(name, e.data);
    }
  return tar + test::kTarEnd;
}

struct OrderCase {
  const char* what;
  std::vector<Entry> entries;
  ConflictChoice policy;
  bool ok;
  // Per repetition: what the output holds (a successful run) and the counts.
  std::map<std::string, std::string> tree;
  uint64_t files, dirs, kept;
};

TEST(TarFolders, SameNameMeetsThePolicyInArchiveOrder) {
  using C = ConflictChoice;
  const OrderCase cases[] = {
      // A file, then a folder of its name: only skipping settles it, and the
      // file stays.
      {"file then folder", {{"@", "file"}, {"@/", kDir}}, C::Skip, true, {{"@", "file"}}, 1, 0, 1},
      {"file then folder", {{"@", "file"}, {"@/", kDir}}, C::Overwrite, false, {}, 0, 0, 0},
      {"file then folder", {{"@", "file"}, {"@/", kDir}}, C::Rename, false, {}, 0, 0, 0},
      // A folder, then a file of its name: the folder is there first.
      {"folder then file", {{"@/", kDir}, {"@", "file"}}, C::Skip, true, {{"@", kDir}}, 0, 1, 1},
      {"folder then file", {{"@/", kDir}, {"@", "file"}}, C::Rename, true, {{"@", kDir}, {"@ (1)", "file"}}, 1, 1, 0},
      {"folder then file", {{"@/", kDir}, {"@", "file"}}, C::Overwrite, false, {}, 0, 0, 0},
      // A folder entry after its own files, and an empty folder.
      {"folder after its files",
       {{"@/x", "x"}, {"@/sub/y", "y"}, {"@/", kDir}},
       C::Overwrite,
       true,
       {{"@", kDir}, {"@/x", "x"}, {"@/sub", kDir}, {"@/sub/y", "y"}},
       2,
       1,
       0},
      {"empty folders", {{"@/", kDir}, {"@/inner/", kDir}}, C::Skip, true, {{"@", kDir}, {"@/inner", kDir}}, 0, 2, 0},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", policy " + std::to_string(int(c.policy)));
    TempDir dir;
    test::write_file(dir / "t.tar", tar_of(c.entries));
    Options options;
    options.threads = 8;
    options.conflict = ConflictPolicy{c.policy, nullptr};
    auto s = extract_archive(dir / "t.tar", dir / "out", options);
    if (!c.ok) {
      // Neither a file replaced by a folder nor a folder by a file: the run
      // fails at a name, and whatever came first in the archive stands.
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is(CoreErrorKind::Io)) << format_core_error(s.error());
      const std::string first = c.entries[0].data;
      for (const auto& [path, content] : tree_of(dir / "out"))
        if (path.find('/') == std::string::npos && path.find(' ') == std::string::npos) {
          EXPECT_EQ(content, first) << path;
        }
      continue;
    }
    ASSERT_TRUE(s.ok()) << format_core_error(s.error());
    std::map<std::string, std::string> expected;
    for (int k = 0; k < kRepeats; ++k)
      for (const auto& [path, content] : c.tree) expected[named(path, k)] = content;
    EXPECT_EQ(tree_of(dir / "out"), expected);
    EXPECT_EQ(s->files, c.files * kRepeats);
    EXPECT_EQ(s->dirs, c.dirs * kRepeats);
    EXPECT_EQ(s->kept, c.kept * kRepeats);
  }
}

// An asking policy is asked from the writers, one question per folder that
// a file stands in the way of; a quit answer cancels the run.
TEST(TarFolders, AskedForEachFileInTheWayOfAFolder) {
  for (ConflictChoice answer : {ConflictChoice::Skip, ConflictChoice::Quit}) {
    SCOPED_TRACE(int(answer));
    TempDir dir;
    test::write_file(dir / "t.tar", tar_of({{"@", "file"}, {"@/", kDir}, {"@/", kDir}}));
    auto asked = std::make_shared<std::atomic<int>>(0);
    Options options;
    options.threads = 8;
    options.conflict = ConflictPolicy::ask_with([asked, answer](const ConflictInfo&) {
      asked->fetch_add(1);
      return ConflictAnswer{answer, false};
    });
    auto s = extract_archive(dir / "t.tar", dir / "out", options);
    if (answer == ConflictChoice::Quit) {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is(CoreErrorKind::Cancelled));
      EXPECT_GE(asked->load(), 1);
      continue;
    }
    ASSERT_TRUE(s.ok()) << format_core_error(s.error());
    EXPECT_EQ(asked->load(), 2 * kRepeats);
    EXPECT_EQ(s->kept, uint64_t(2 * kRepeats));
    EXPECT_EQ(s->dirs, 0u);
    for (int k = 0; k < kRepeats; ++k) EXPECT_EQ(test::read_text(dir / "out" / named("@", k)), "file");
  }
}

// A folder entry below a link already in the output folder is refused and
// nothing is made where the link points; the files before it stay.
TEST(TarFolders, FolderBelowALinkInTheOutputIsRefused) {
  for (const char* name : {"link/", "link/sub/", "link/sub/deeper/"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    fs::create_directories(dir / "victim");
    fs::create_directories(dir / "out");
    std::error_code ec;
    fs::create_directory_symlink(dir / "victim", dir / "out" / "link", ec);
    if (ec) GTEST_SKIP() << "no folder links here";
    test::write_file(dir / "t.tar", test::tar_file("before.txt", "b") + test::tar_header(name, '5', test::tar_size(0)) +
                                        test::kTarEnd);
    Options options;
    options.threads = 8;
    options.conflict = ConflictPolicy::overwrite();
    auto s = extract_archive(dir / "t.tar", dir / "out", options);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(CoreErrorKind::UnsafePath)) << format_core_error(s.error());
    EXPECT_TRUE(fs::is_empty(dir / "victim"));
    EXPECT_EQ(test::read_text(dir / "out" / "before.txt"), "b");
  }
}

}  // namespace
}  // namespace quelva
