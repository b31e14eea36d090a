// Conformance: the tar, gz, xz, zst, bz2, 7z and split archives of the shared
// corpus ($QUELVA_CORPUS), extracted through the engine entry and compared
// with the trees that reference tools extracted (expected/*.tsv).
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/lib.h"
#include "core/os/os.h"
#include "tests/support/corpus_expected.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::TempDir;
using test::crc_hex;
using test::ExpectedRow;
using test::generic_utf8;
using test::read_expected;
using test::split_tabs;

// Names the engine deliberately writes differently from the reference tool,
// each with the reason.
const std::map<std::string, std::string> kKnownDifferences = {
    // Hard links are counted as skipped, never created; bsdtar made copies.
    {"tar/libarchive/test_leading_slash.tar", "hard link skipped"},
    {"tar/libarchive/test_list_item.tar", "hard link skipped"},
    {"tar/libarchive/test_compat_tar_hardlink_1.tar", "hard link skipped"},
    // Names are UTF-8; an invalid byte becomes U+FFFD.
    {"tar/libarchive/test_pax_filename_encoding.tar", "invalid UTF-8 replaced"},
};

// Archives the engine refuses on purpose, each with the reason.
const std::map<std::string, std::string> kKnownRefusals = {
    // The first header has neither a magic nor a checksum: no tar.
    {"tar/libarchive/test_read_format_tar_V_negative_size.tar", "unrecognized archive format"},
    // Bytes after the last stream are an error, not silently dropped.
    {"bz2/libarchive/test_compat_bzip2_2.tbz", "bzip2: bz2 header missing"},
    // A name with a ".." part is refused in an extraction (a test run
    // rejects no name).
    {"tar/libarchive/test_patterns_4.tar", "unsafe path in archive"},
    // Self-extracting 7z archives: the kind is decided by the signature at
    // offset 0, and an executable stub hides it.
    {"7z/libarchive/test_read_format_7zip_sfx_boundary_pe.exe", "unrecognized archive format"},
    {"7z/libarchive/test_read_format_7zip_sfx_elf.elf", "unrecognized archive format"},
    {"7z/libarchive/test_read_format_7zip_sfx_modified_pe.exe", "unrecognized archive format"},
    {"7z/libarchive/test_read_format_7zip_sfx_pe.exe", "unrecognized archive format"},
    // A header that 7zz refuses too (its peer expects a failure as well).
    {"7z/libarchive/test_read_format_7zip_malformed4.7z", "damaged or unknown 7z header"},
    // libzstd 1.5.4 refuses this golden file too (zstd -t fails).
    {"zst/zstd/zeroSeq_2B.zst", "Src size is incorrect"},
};

// One test per format, so that ctest runs them side by side.
class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, MatchesTheReferenceTrees) {
  const std::string wanted = GetParam();
  auto corpus = test::corpus_dir();
  if (!corpus) GTEST_SKIP() << "QUELVA_CORPUS is not set";
  std::ifstream manifest(*corpus / "MANIFEST.tsv");
  ASSERT_TRUE(manifest.good());
  std::string line;
  std::getline(manifest, line);
  const auto header = split_tabs(line);
  auto col = [&](const char* name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const size_t c_path = col("path"), c_format = col("format"), c_error = col("peer_expects_error"),
               c_expected = col("expected_file"), c_password = col("password");
  size_t compared = 0, refused = 0;
  while (std::getline(manifest, line)) {
    auto cells = split_tabs(line);
    if (cells.size() <= c_expected) continue;
    const std::string& format = cells[c_format];
    if (format != wanted) continue;
    const std::string rel = cells[c_path];
    SCOPED_TRACE(rel);
    TempDir out;
    Options options;
    options.conflict = ConflictPolicy::overwrite();
    options.threads = 2;
    // The password the peer's test uses: the column's first word.
    if (c_password < cells.size() && !cells[c_password].empty())
      options.password = cells[c_password].substr(0, cells[c_password].find(' '));
    auto summary = extract_archive(*corpus / os::path_from_utf8(rel), out / "x", options);
    auto tested = extract_archive(*corpus / os::path_from_utf8(rel), std::nullopt, options);
    if (auto refusal = kKnownRefusals.find(rel); refusal != kKnownRefusals.end()) {
      ASSERT_FALSE(summary.ok());
      EXPECT_NE(format_core_error(summary.error()).find(refusal->second), std::string::npos)
          << format_core_error(summary.error());
      continue;
    }
    EXPECT_EQ(summary.ok(), tested.ok()) << "test run and extraction disagree";

    if (cells[c_expected].empty()) {
      if (cells[c_error] == "yes") {
        EXPECT_FALSE(summary.ok()) << "a damaged archive extracted as a success";
        ++refused;
      }
      continue;
    }
    auto rows = read_expected(*corpus / os::path_from_utf8(cells[c_expected]));
    if (format == "split") {
      // RAR data in split files: the RAR driver's business.
      EXPECT_FALSE(summary.ok());
      continue;
    }
    if (!summary.ok()) {
      ADD_FAILURE() << "failed: " << format_core_error(summary.error());
      continue;
    }
    ++compared;
    // A single stream holding a tar compares with its tar: rows; other
    // single streams with the one decompressed file.
    bool has_tar_rows = std::any_of(rows.begin(), rows.end(), [](auto& r) { return r.name.rfind("tar:", 0) == 0; });
    std::set<std::string> seen;
    for (auto& r : rows) {
      std::string name = r.name;
      if (name == "<decompressed stream>") {
        if (has_tar_rows) continue;
        name = single_stream_name(*corpus / os::path_from_utf8(rel));
      } else if (name.rfind("tar:", 0) == 0) {
        name = name.substr(4);
      }
      fs::path p = out / "x" / os::path_from_utf8(name);
      seen.insert(generic_utf8(os::path_from_utf8(name).lexically_normal()));
      if (r.type == "file") {
        if (!fs::exists(p)) {
          EXPECT_TRUE(kKnownDifferences.count(rel)) << "missing " << name;
          continue;
        }
        auto data = test::read_file(p);
        EXPECT_EQ(data.size(), r.size) << name;
        EXPECT_EQ(crc_hex(data), r.crc32) << name;
      } else if (r.type == "dir") {
        EXPECT_TRUE(fs::is_directory(p)) << "missing folder " << name;
      } else if (r.type == "symlink") {
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << "a symbolic link was created: " << name;
      }
    }
    // Nothing beyond what the reference tool wrote.
    for (auto it = fs::recursive_directory_iterator(out / "x"); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel_out = generic_utf8(fs::relative(it->path(), out / "x"));
      EXPECT_TRUE(seen.count(rel_out) || kKnownDifferences.count(rel)) << "unexpected output " << rel_out;
    }
  }
  if (wanted == "tar") {
    EXPECT_GT(compared, 30u);
  }
  if (wanted == "7z") {
    EXPECT_GT(compared, 40u);
  }
  if (wanted == "xz") {
    EXPECT_GT(compared, 20u);
    EXPECT_GT(refused, 30u);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Corpus, ::testing::Values("tar", "gz", "xz", "zst", "bz2", "split", "7z"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quelva
