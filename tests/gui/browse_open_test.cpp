// Opening entries of the browse window: the plan of one Open (folder,
// target, selection, refused names), its extraction with the real engine,
// the item lists of child extractions, and the removal of temporary folders
// without following links.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/os/os.h"
#include "gui/browse/open_entry.h"
#include "gui/browse/rows.h"
#include "gui/main/item_lists.h"
#include "tests/support/test_support.h"

namespace quelva::gui {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::TempDir;
using test::write_file;

// Makes a listing row with only a name and a size; the other fields keep their defaults. The trees
// below are built from such file rows alone, so their folders exist only because a file's path
// runs through them.
ListEntry file_row(std::string name, uint64_t size = 1) {
  ListEntry e;
  e.name = std::move(name);
  e.size = size;
  return e;
}

// Finds an entry by its full path in the tree, with a linear search. A miss records a failure
// without stopping the test and returns 0, the root's index, which is still valid to index with
// and which plan_open refuses.
EntryIndex at(const std::vector<BrowseEntry>& t, const std::string& path) {
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].path == path) return i;
  ADD_FAILURE() << "no entry " << path;
  return 0;
}

// The names directly in a folder.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error code, a folder that can't be opened gives an empty set instead of an exception.
  // Subfolders and links count as names too.
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(BrowseOpen, PlanNamesFolderTargetAndSelection) {
  // The backslash in the third name acts as a separator: the entry is looked up as "x/y.txt" and
  // its base is "x".
  auto t = build_folder_tree({file_row("top.txt"), file_row("docs/sub/a.txt"), file_row("x\\y.txt")});
  const fs::path temp = "/tmp/Quelva/42";
  struct Case {
    const char* path;
    uint32_t n;
    const char* base;
  } cases[] = {{"top.txt", 1, ""}, {"docs/sub/a.txt", 3, "docs/sub"}, {"x/y.txt", 7, "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const EntryIndex e = at(t, c.path);
    auto job = plan_open(t, e, "/a/archive.zip", temp, c.n, browse_worker_options(std::string("pw"), {}));
    ASSERT_TRUE(job.ok()) << format_core_error(job.error());
    EXPECT_EQ(job->folder, temp / std::to_string(c.n));
    // The target lies directly in the numbered folder, without the entry's own folders:
    // docs/sub/a.txt opened as number 3 goes to /tmp/Quelva/42/3/a.txt. The selection's base,
    // docs/sub, is the part of the path left out.
    EXPECT_EQ(job->target, job->folder / t[e].name);
    EXPECT_EQ(job->archive, fs::path("/a/archive.zip"));
    EXPECT_EQ(job->entry, e);
    ASSERT_TRUE(job->options.selection);
    // The selection still names the file by its full path in the archive; the base alone shortens
    // where it lands.
    EXPECT_EQ(job->options.selection->files, std::vector<std::string>{c.path});
    EXPECT_EQ(job->options.selection->base, c.base);
    EXPECT_EQ(job->options.password, std::optional<std::string>("pw"));
    EXPECT_EQ(job->options.conflict.fixed, ConflictChoice::Overwrite);
  }
}

TEST(BrowseOpen, NamesExtractionRefusesAreRefused) {
  // The tree keeps these names as they are, so at() finds them and the refusal has to come from
  // plan_open, before any job exists. The last row is there only to create the folder ok/dir.
  auto t = build_folder_tree({file_row("a/..."), file_row("a/c:d"), file_row("a/ "), file_row("ok/dir/f")});
  for (const char* path : {"a/...", "a/c:d", "a/ "}) {
    auto job = plan_open(t, at(t, path), "x.zip", "/tmp/q", 1, {});
    ASSERT_FALSE(job.ok()) << path;
    EXPECT_EQ(job.error().kind(), CoreErrorKind::UnsafePath) << path;
  }
  // Folders and the root are not opened as files.
  EXPECT_FALSE(plan_open(t, at(t, "ok/dir"), "x.zip", "/tmp/q", 1, {}).ok());
  EXPECT_FALSE(plan_open(t, 0, "x.zip", "/tmp/q", 1, {}).ok());
  // An index one past the last entry must give an error too, not a read beyond the vector.
  EXPECT_FALSE(plan_open(t, t.size(), "x.zip", "/tmp/q", 1, {}).ok());
}

// Runs planned jobs synchronously. The files written in SetUp carry the same names as the rows in
// open(), so an archive packed from src holds each path that open() can plan.
class BrowseOpenExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "src/docs/a.txt", std::string("alpha\n"));
    write_file(dir_ / "src/docs/b.txt", std::string("beta\n"));
    write_file(dir_ / "src/top.txt", std::string("top\n"));
  }
  // Plans and runs one Open on this thread; the queued result.
  OpenResult open(const fs::path& archive, const std::string& path, uint32_t n,
                  std::optional<std::string> password = std::nullopt, ExtractFn extract = {}) {
    // The tree comes from fixed rows and the archive is not listed, so a test that passes its own
    // extract function needs no archive on disk. The rows' size of 1 is not the files' real size.
    auto t = build_folder_tree({file_row("top.txt"), file_row("docs/a.txt"), file_row("docs/b.txt")});
    auto job = plan_open(t, at(t, path), archive, dir_ / "temp", n, browse_worker_options(password, {}));
    EXPECT_TRUE(job.ok());
    auto shared = std::make_shared<BrowseShared>();
    int notified = 0;
    job->shared = shared;
    // An arbitrary number, checked below to come back unchanged with the result, along with the
    // entry's index.
    job->generation = 5;
    // Capturing a local by reference works because extract_for_open runs on this thread and has
    // notified by the time it returns.
    job->notify = [&] { ++notified; };
    // An empty extract function means the real engine; the tests with packed archives rely on that
    // default.
    extract_for_open(std::move(*job), extract);
    EXPECT_EQ(notified, 1);
    auto results = shared->take_opens();
    EXPECT_EQ(results.size(), 1u);
    // The size check above doesn't stop the test, so this keeps results[0] from being read out of
    // an empty vector.
    if (results.empty()) return {};
    EXPECT_EQ(results[0].generation, 5u);
    EXPECT_EQ(results[0].entry, at(t, path));
    return std::move(results[0]);
  }
  TempDir dir_;
};

TEST_F(BrowseOpenExtract, OnlyTheEntryIsWrittenIntoItsNumberedFolder) {
  QV_REQUIRE_TOOLS("zip");
  ASSERT_EQ(run_shell("cd src && zip -qr ../a.zip docs top.txt", dir_.path()), 0);
  OpenResult first = open(dir_ / "a.zip", "docs/a.txt", 1);
  ASSERT_TRUE(first.result.ok()) << format_core_error(first.result.error());
  EXPECT_EQ(*first.result, dir_ / "temp/1/a.txt");
  EXPECT_EQ(test::read_text(*first.result), "alpha\n");
  // docs/b.txt sits beside the entry in the archive, so its absence here shows that the selection
  // limits extraction to one file.
  EXPECT_EQ(names_in(dir_ / "temp/1"), std::set<std::string>{"a.txt"});
  // Again: a second folder and a second copy.
  OpenResult again = open(dir_ / "a.zip", "docs/a.txt", 2);
  ASSERT_TRUE(again.result.ok());
  EXPECT_EQ(*again.result, dir_ / "temp/2/a.txt");
  EXPECT_TRUE(fs::exists(dir_ / "temp/1/a.txt"));
  // A top-level entry.
  OpenResult top = open(dir_ / "a.zip", "top.txt", 3);
  ASSERT_TRUE(top.result.ok());
  EXPECT_EQ(test::read_text(dir_ / "temp/3/top.txt"), "top\n");
}

// Only the data is encrypted here. Each failure still arrives as one queued result with one
// notification, which open() checks, and the two kinds stay distinct: no password against a wrong
// one.
TEST_F(BrowseOpenExtract, PasswordErrorsComeBack) {
  QV_REQUIRE_TOOLS("7zz");
  ASSERT_EQ(run_shell("cd src && 7zz a -bso0 -tzip -psecret -mem=AES256 ../e.zip docs top.txt >/dev/null",
                      dir_.path()),
            0);
  OpenResult none = open(dir_ / "e.zip", "docs/b.txt", 1);
  ASSERT_FALSE(none.result.ok());
  EXPECT_EQ(none.result.error().kind(), CoreErrorKind::PasswordRequired);
  OpenResult wrong = open(dir_ / "e.zip", "docs/b.txt", 2, "nope");
  ASSERT_FALSE(wrong.result.ok());
  EXPECT_EQ(wrong.result.error().kind(), CoreErrorKind::WrongPassword);
  OpenResult right = open(dir_ / "e.zip", "docs/b.txt", 3, "secret");
  ASSERT_TRUE(right.result.ok()) << format_core_error(right.result.error());
  EXPECT_EQ(test::read_text(*right.result), "beta\n");
}

TEST_F(BrowseOpenExtract, EngineErrorsAndSuccessesPassThrough) {
  OpenResult failed = open(dir_ / "x.zip", "top.txt", 1, std::nullopt,
                           [](const Path&, const std::optional<Path>&, const Options&) -> CoreResult<Summary> {
                             return CoreError::cancelled();
                           });
  ASSERT_FALSE(failed.result.ok());
  EXPECT_EQ(failed.result.error().kind(), CoreErrorKind::Cancelled);
  // Success with nothing written still reports the target.
  bool saw_selection = false;
  OpenResult empty = open(dir_ / "x.zip", "docs/b.txt", 2, std::nullopt,
                          [&](const Path&, const std::optional<Path>& dest, const Options& o) -> CoreResult<Summary> {
                            // The extractor is given the numbered folder as its destination, not
                            // the target file; the base is what puts b.txt directly inside it.
                            saw_selection = dest == dir_ / "temp/2" && o.selection && o.selection->base == "docs";
                            return Summary{};
                          });
  ASSERT_TRUE(empty.result.ok());
  EXPECT_TRUE(saw_selection);
  EXPECT_EQ(*empty.result, dir_ / "temp/2/b.txt");
}

TEST(BrowseOpen, ItemListFiles) {
  TempDir dir;
  const fs::path temp = dir / "Quelva/77";
  EXPECT_EQ(items_file_path(temp, 2), temp / "items-2.txt");
  auto written = write_items_file(temp, 2, {"docs/a.txt", "top.txt", "with space/x"});
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, temp / "items-2.txt");
  // Lines are joined by a newline with none after the last, and a name with a space is written
  // without quotes.
  EXPECT_EQ(test::read_text(*written), "docs/a.txt\ntop.txt\nwith space/x");
  // The child's start-up accepts exactly these lists.
  EXPECT_TRUE(is_own_item_list(*written, dir / "Quelva"));
  // A file where the folder should be: the system's error, nothing written.
  write_file(dir / "blocked", std::string("x"));
  EXPECT_FALSE(write_items_file(dir / "blocked", 1, {"a"}).ok());
}

TEST(BrowseOpen, RemovalNeverFollowsLinks) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  write_file(outside / "keep.txt", std::string("keep"));
  const fs::path temp = dir / "Quelva/100";
  write_file(temp / "1/a.txt", std::string("a"));
  write_file(temp / "2/deep/er/b.txt", std::string("b"));
  write_file(temp / "items-3.txt", std::string("x"));
  // Windows refuses to delete a read-only file until the attribute is cleared, so removal has to
  // cope with that as well.
  ASSERT_TRUE(os::set_readonly(temp / "1/a.txt", true).ok());
  std::error_code ec;
  fs::create_directory_symlink(outside, temp / "2/link-to-folder", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(outside / "keep.txt", temp / "link-to-file");
  EXPECT_TRUE(remove_tree_no_follow(temp));
  // symlink_status looks at the name itself; a plain exists() would follow a link and report a
  // dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_EQ(test::read_text(outside / "keep.txt"), "keep");
  // Nothing there: nothing to do, and that is success.
  EXPECT_TRUE(remove_tree_no_follow(temp));
  // The folder itself a link: the link goes, its target stays.
  fs::create_directory_symlink(outside, dir / "Quelva/101");
  EXPECT_TRUE(remove_tree_no_follow(dir / "Quelva/101"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Quelva/101")));
  EXPECT_EQ(test::read_text(outside / "keep.txt"), "keep");
}

TEST(BrowseOpen, ClosingKeepsOnlyUnreadItemLists) {
  TempDir dir;
  const fs::path temp = dir / "Quelva/100";
  write_file(temp / "1/a.txt", std::string("a"));
  write_file(temp / "3/deep/b.txt", std::string("b"));
  write_file(temp / "items-2.txt", std::string("docs/a.txt"));
  write_file(temp / "items-x.txt", std::string("not a list name"));
  fs::create_directories(temp / "items-4.txt");  // a folder with a list's name goes too
  // False means the folder is still there, here because items-2.txt is kept. items-x.txt goes
  // because its name has no number.
  EXPECT_FALSE(remove_browse_temp_folder(temp));
  EXPECT_EQ(names_in(temp), std::set<std::string>{"items-2.txt"});
  // Once the child has read (and deleted) its list, the folder goes.
  fs::remove(temp / "items-2.txt");
  EXPECT_TRUE(remove_browse_temp_folder(temp));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(remove_browse_temp_folder(temp));  // nothing there
}

TEST(BrowseOpen, StaleFoldersOfDeadProcessesGo) {
  TempDir dir;
  const fs::path program_temp = dir / "Quelva";
  const fs::path outside = dir / "outside";
  write_file(outside / "keep.txt", std::string("keep"));
  for (const char* name : {"123/1/a.txt", "456/items-1.txt", "77/x", "0123/x", "elevate-5/elevate-9.txt", "99999999999/x"})
    write_file(program_temp / name, std::string("x"));
  write_file(program_temp / "555", std::string("a file named like a pid"));
  std::error_code ec;
  fs::create_directory_symlink(outside, program_temp / "789", ec);  // not everywhere (wine)
  // What must survive: 456 is reported alive, 77 is our own pid, 0123 has a leading zero,
  // 99999999999 doesn't fit in 32 bits, elevate-5 is not a number and 555 is a file. Only 123
  // goes, hence the count of 1.
  std::set<std::string> left{"456", "77", "0123", "elevate-5", "99999999999", "555"};
  // The link named 789 is expected only where it could be created; it must be neither followed nor
  // removed.
  if (!ec) left.insert("789");
  std::vector<uint32_t> asked;
  // The callback answers whether a pid is still running, and records each question so the test can
  // see which folders were considered. Directory order is unspecified, so the record is sorted
  // before comparing.
  const size_t removed = remove_stale_temp_folders(program_temp, 77, [&](uint32_t pid) {
    asked.push_back(pid);
    return pid == 456;
  });
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(names_in(program_temp), left);
  EXPECT_EQ(test::read_text(outside / "keep.txt"), "keep");
  // Only real folders named by a pid other than ours are asked about.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<uint32_t>{123, 456}));
  EXPECT_EQ(browse_temp_folder(program_temp, 4242), program_temp / "4242");
}

}  // namespace
}  // namespace quelva::gui
