// The input scan: order, names, stored files, what is left out.
#include <gtest/gtest.h>

#include "core/create.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Runs the input scan on small trees made in temporary folders, and checks how the scanned entries
// are cut into compression jobs. An input's metadata is read first, then its name in the archive
// is worked out, and both go into the tree scan, which fills a list of entries and a summary. The
// job test skips the disk and fills in entries by hand, because job making looks at sizes and
// flags.
struct Scanned {
  std::vector<InputEntry> entries;
  Summary summary;
  // Keeps the scan order, so one comparison checks which entries exist and how they are sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : entries) n.push_back(e.name);
    return n;
  }
};

// Unreadable metadata ends the scan early, but with a failure recorded, so an empty result cannot
// pass for an input that was skipped. Without an archive path nothing is left out as the output.
Scanned scan(const fs::path& p, const std::optional<fs::path>& archive = std::nullopt) {
  Scanned s;
  auto meta = read_input_meta(p);
  EXPECT_TRUE(meta.ok()) << p;
  if (!meta.ok()) return s;
  auto name = top_level_name(p);
  EXPECT_TRUE(name.ok());
  auto st = scan_input_tree(p, name.value(), meta.value(), archive, s.entries, s.summary);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : format_core_error(st.error()));
  return s;
}

TEST(Scan, PreOrderWithChildrenInByteOrder) {
  TempDir t;
  write_file(t / "photos/b.txt", "b");
  write_file(t / "photos/A.jpg", "jpeg");
  fs::create_directories(t / "photos/c");
  write_file(t / "photos/alpha/x", "x");
  write_file(t / "photos/Zeta", "z");
  const auto s = scan(t / "photos");
  // Names compare by byte, so "Zeta" (0x5a) comes before "alpha" (0x61). Files and folders are
  // sorted together, and a folder's contents follow it at once: "photos/alpha/x" precedes
  // "photos/b.txt". Folder names end in a slash.
  EXPECT_EQ(s.names(), (std::vector<std::string>{"photos/", "photos/A.jpg", "photos/Zeta", "photos/alpha/",
                                                 "photos/alpha/x", "photos/b.txt", "photos/c/"}));
  // The top folder and the empty "c" count too, along with "alpha".
  EXPECT_EQ(s.summary.dirs, 3u);
  EXPECT_TRUE(s.entries[0].is_dir);
  EXPECT_TRUE(s.entries[1].stored);   // A.jpg
  EXPECT_FALSE(s.entries[2].stored);  // Zeta
  EXPECT_EQ(s.entries[1].size, 4u);
  EXPECT_EQ(s.entries[0].size, 0u);
  EXPECT_EQ(s.entries[1].attributes & kAttrDirectory, 0u);
  EXPECT_NE(s.entries[0].attributes & kAttrDirectory, 0u);
  EXPECT_EQ(s.entries[1].path, t / "photos/A.jpg");
}

TEST(Scan, StoredExtensions) {
  struct Case {
    const char* name;
    bool stored;
  };
  // Case is ignored and only the part after the last dot counts, so "a.tar.gz" is judged by "gz".
  // A dot at the very start begins no extension, which is why ".jpg" is not stored.
  const Case cases[] = {{"PHOTO.JPG", true},  {"photo.Jpg", true},  {"a.tar.gz", true}, {"x.whl", true},
                        {"photo.jpg2", false}, {"photo", false},    {".jpg", false},    {"name.", false},
                        {"a.txt", false}};
  for (const Case& c : cases) {
    TempDir t;
    write_file(t / c.name, "data");
    const auto s = scan(t / c.name);
    ASSERT_EQ(s.entries.size(), 1u) << c.name;
    EXPECT_EQ(s.entries[0].stored, c.stored) << c.name;
    EXPECT_EQ(s.entries[0].name, c.name);
  }
  EXPECT_EQ(file_extension("archive.tar.gz"), "gz");
  EXPECT_EQ(file_extension(".profile"), std::nullopt);
  // A trailing dot gives an empty extension, while names without one give no value at all; callers
  // can tell the two apart.
  EXPECT_EQ(file_extension("name."), "");
  EXPECT_EQ(file_extension(".."), std::nullopt);
  EXPECT_EQ(file_extension("README"), std::nullopt);
}

TEST(Scan, LinksAndSpecialFilesAreSkipped) {
  QV_REQUIRE_TOOLS("mkfifo", "ln");
  TempDir t;
  write_file(t / "outside/secret", "s");
  write_file(t / "in/file", "f");
  // Link targets are relative to the folder holding the link, hence "../outside". If links were
  // followed, "secret" would turn up among the names.
  ASSERT_EQ(test::run_shell("ln -s ../outside in/link && ln -s ../outside/secret in/flink && mkfifo in/fifo", t.path()), 0);
  ASSERT_EQ(test::run_shell("ln -s outside top", t.path()), 0);

  auto s = scan(t / "in");
  EXPECT_EQ(s.names(), (std::vector<std::string>{"in/", "in/file"}));
  EXPECT_EQ(s.summary.skipped, 3u);  // two links and the FIFO

  // A link given directly as the input is not followed either: its metadata reads fine, yet it
  // counts as skipped.
  s = scan(t / "top");
  EXPECT_TRUE(s.entries.empty());
  EXPECT_EQ(s.summary.skipped, 1u);
}

TEST(Scan, LeavesOutTheArchiveBeingReplaced) {
  TempDir t;
  write_file(t / "in/out.zip", "old archive");
  write_file(t / "in/sub/out.zip", "another file");
  write_file(t / "in/OUT.ZIP.txt", "t");
  // fs::canonical resolves links and fails on a missing path, so the files are written before this
  // call.
  const auto archive = fs::canonical(t / "in/out.zip");
  const auto s = scan(t / "in", archive);
  // The archive is matched by its whole path and not by file name, so "in/sub/out.zip" stays in.
  EXPECT_EQ(s.names(), (std::vector<std::string>{"in/", "in/OUT.ZIP.txt", "in/sub/", "in/sub/out.zip"}));
  // Given directly as an input it is left out too.
  EXPECT_TRUE(scan(t / "in/out.zip", archive).entries.empty());
}

TEST(Scan, TopLevelNames) {
  TempDir t;
  fs::create_directories(t / "a/b");
  // A trailing slash or "/." does not change the name, whereas ".." names the parent it leads to.
  EXPECT_EQ(top_level_name(t / "a/b").value(), "b");
  EXPECT_EQ(top_level_name(t / "a/b/").value(), "b");
  EXPECT_EQ(top_level_name(t / "a/b/.").value(), "b");
  EXPECT_EQ(top_level_name(t / "a/b/..").value(), "a");
#ifndef _WIN32
  // The root has no last component to use, so a fixed name takes its place.
  EXPECT_EQ(top_level_name("/").value(), "drive");
  // ".." goes through the real folder, which must exist.
  EXPECT_FALSE(top_level_name(t / "missing/..").ok());
#endif
}

TEST(Scan, RefusesNamesLongerThanAZipNameCanBe) {
  TempDir t;
  write_file(t / "f", "x");
  auto meta = read_input_meta(t / "f");
  ASSERT_TRUE(meta.ok());
  std::vector<InputEntry> out;
  Summary summary;
  EXPECT_TRUE(scan_input_tree(t / "f", std::string(65535, 'n'), meta.value(), std::nullopt, out, summary).ok());
  // One byte over the 16-bit name length. The error carries the path on disk, not the overlong
  // archive name, and its text states the limit.
  auto st = scan_input_tree(t / "f", std::string(65536, 'n'), meta.value(), std::nullopt, out, summary);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(st.error().path(), t / "f");
  EXPECT_NE(format_core_error(st.error()).find("65535"), std::string::npos);
}

TEST(Scan, MissingInputIsAnIoErrorWithItsPath) {
  TempDir t;
  auto meta = read_input_meta(t / "nothing");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().kind(), CoreErrorKind::Io);
  EXPECT_EQ(meta.error().path(), t / "nothing");
}

TEST(Jobs, PiecesOfOneMebibyte) {
  std::vector<InputEntry> in(5);
  in[0].size = 0;
  in[1].size = kPieceBytes;
  in[2].is_dir = true;
  in[3].size = kPieceBytes + 1;
  in[4].size = 3 * kPieceBytes - 7;
  auto jobs = make_compress_jobs(in, 6);
  struct Want {
    uint64_t input, offset, length;
    bool first, last;
  };
  // Folders get no job, so index 2 is absent, but an empty file still gets one of length 0 that is
  // both first and last. An exact multiple leaves no empty piece behind. The last input, 3 *
  // kPieceBytes - 7, gives two full pieces and one that is 7 bytes short.
  const Want want[] = {{0, 0, 0, true, true},
                       {1, 0, kPieceBytes, true, true},
                       {3, 0, kPieceBytes, true, false},
                       {3, kPieceBytes, 1, false, true},
                       {4, 0, kPieceBytes, true, false},
                       {4, kPieceBytes, kPieceBytes, false, false},
                       {4, 2 * kPieceBytes, kPieceBytes - 7, false, true}};
  ASSERT_EQ(jobs.size(), std::size(want));
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].input_index, want[i].input) << i;
    EXPECT_EQ(jobs[i].offset, want[i].offset) << i;
    EXPECT_EQ(jobs[i].length, want[i].length) << i;
    EXPECT_EQ(jobs[i].first, want[i].first) << i;
    EXPECT_EQ(jobs[i].last, want[i].last) << i;
  }
  EXPECT_FALSE(in[1].stored);
  // Called for its effect on the entries: a second argument of 0 marks in[1] as stored, which the
  // earlier call with 6 did not.
  make_compress_jobs(in, 0);
  EXPECT_TRUE(in[1].stored);
  // The window does not grow in proportion: 1 gives 8, but 16 gives 68 and not 128.
  EXPECT_EQ(job_window_for(1), 8u);
  EXPECT_EQ(job_window_for(16), 68u);
}

}  // namespace
}  // namespace quelva
