// Conformance of the browse window's listing and folder tree over the
// shared corpus ($QUELVA_CORPUS): every archive a reference tool extracted
// lists, and its tree holds every file the tool wrote, at the same path,
// with the same size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/os/os.h"
#include "core/sink.h"
#include "core/volumes.h"
#include "gui/browse/listing.h"
#include "gui/browse/rows.h"
#include "gui/browse/tree.h"
#include "tests/support/corpus_expected.h"
#include "tests/support/test_support.h"

namespace quelva::gui {
namespace {

namespace fs = std::filesystem;
using test::ExpectedRow;
using test::read_expected;
using test::split_tabs;

// Archives whose listing differs from the reference tree on purpose.
const std::map<std::string, std::string> kKnownDifferences = {
    // Names are UTF-8; an invalid byte becomes U+FFFD.
    {"tar/libarchive/test_pax_filename_encoding.tar", "invalid UTF-8 replaced"},
    // Names with drive letters and UNC prefixes are listed as stored; the
    // reference tool rewrote them (an extraction refuses them).
    {"tar/libarchive/test_patterns_4.tar", "names listed as stored"},
    // A hard link lists with its own (empty) size; the tool wrote a copy.
    {"tar/libarchive/test_compat_tar_hardlink_1.tar", "hard link"},
    {"tar/libarchive/test_leading_slash.tar", "hard link"},
    // Damaged data: the header's size is listed; unrar wrote what it could.
    {"rar5/libarchive/test_read_format_rar5_bad_tables.rar", "header size of a damaged entry"},
    {"rar5/libarchive/test_read_format_rar5_loop_bug.rar", "header size of a damaged entry"},
};

// Names in legacy code pages (KOI8-R, CP866, Shift-JIS) decode differently
// from tool to tool; for those archives the files are matched by size.
bool names_may_differ(const std::string& path) {
#ifdef _WIN32
  // RAR 4 names stored as bytes only (UTF-8 from Linux): the library reads
  // them in the OEM code page on Windows, as unrar does there.
  if (path == "rar4/libarchive/test_read_format_rar_unicode.rar" || path == "rar4/rarfile/unicode.rar") return true;
#endif
  return path.rfind("zip/", 0) == 0 &&
         (path.find("filename_") != std::string::npos || path.find("7075_utf8") != std::string::npos);
}

// Archives the engine refuses to read on purpose (the extraction
// conformance tests give the reasons).
const std::set<std::string> kKnownRefusals = {
    "tar/libarchive/test_read_format_tar_V_negative_size.tar",
    "bz2/libarchive/test_compat_bzip2_2.tbz",
    "7z/libarchive/test_read_format_7zip_malformed4.7z",
    "zst/zstd/zeroSeq_2B.zst",
    // The end record's signature is damaged.
    "zip/libarchive/test_read_format_zip_extra_padding.zip",
};

using Row = test::ManifestRow;

std::vector<Row> corpus_rows(const fs::path& corpus, const std::string& format) {
  return test::manifest_rows(corpus, format);
}

class BrowseCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(BrowseCorpus, TreesHoldTheReferenceFiles) {
  auto corpus = test::corpus_dir();
  if (!corpus) GTEST_SKIP() << "QUELVA_CORPUS is not set";
  size_t compared = 0;
  for (const Row& row : corpus_rows(*corpus, GetParam())) {
    const fs::path archive = *corpus / os::path_from_utf8(row.path);
    if (!row.volume_set.empty() && archive.filename() != os::path_from_utf8(row.volume_set)) continue;
    SCOPED_TRACE(row.path);
    std::optional<std::string> password;
    if (!row.password.empty()) password = row.password.substr(0, row.password.find(' '));
    auto listed = list_archive_rows(archive, browse_worker_options(password, VolumeResolver{}));
    if (row.expected.empty() || row.expects_error == "yes") continue;  // only: no crash, no hang
    if (kKnownRefusals.count(row.path)) {
      EXPECT_FALSE(listed.ok());
      continue;
    }
    if (!listed.ok()) {
      ADD_FAILURE() << "listing failed: " << format_core_error(listed.error());
      continue;
    }
    if (kKnownDifferences.count(row.path)) continue;
    auto tree = build_folder_tree(std::move(listed).value());
    std::map<std::string, EntryIndex> by_path;
    for (EntryIndex i = 1; i < tree.size(); ++i) by_path[tree[i].path] = i;

    auto expected = read_expected(*corpus / os::path_from_utf8(row.expected));
    const bool has_tar_rows =
        std::any_of(expected.begin(), expected.end(), [](auto& r) { return r.name.rfind("tar:", 0) == 0; });
    uint64_t files = 0;
    std::multiset<uint64_t> want_sizes, tree_sizes;
    for (const BrowseEntry& e : tree)
      if (!e.is_folder()) tree_sizes.insert(e.size);
    for (const ExpectedRow& r : expected) {
      std::string name = r.name;
      if (name == "<decompressed stream>") {
        if (has_tar_rows) continue;
        name = single_stream_name(archive);
      } else if (name.rfind("tar:", 0) == 0) {
        name = name.substr(4);
      }
      if (r.type != "file") continue;
      ++files;
      if (names_may_differ(row.path)) {
        want_sizes.insert(r.size);
        continue;
      }
      auto it = by_path.find(normalize_entry_name(name));
      if (it == by_path.end()) {
        ADD_FAILURE() << "not in the tree: " << name;
        continue;
      }
      const BrowseEntry& e = tree[it->second];
      EXPECT_FALSE(e.is_folder()) << name;
      EXPECT_EQ(e.size, r.size) << name;
    }
    // Links list as files too: every wanted size is among the tree's.
    if (names_may_differ(row.path))
      EXPECT_TRUE(std::includes(tree_sizes.begin(), tree_sizes.end(), want_sizes.begin(), want_sizes.end()));
    // The root counts every file the tool wrote (links may add to it).
    EXPECT_GE(tree[0].file_count, files);
    ++compared;
  }
  std::printf("%s: %zu archives compared\n", GetParam().c_str(), compared);
  EXPECT_GT(compared, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, BrowseCorpus,
                         ::testing::Values("zip", "rar4", "rar5", "7z", "tar", "gz", "xz", "zst", "bz2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quelva::gui
