// Conformance: every RAR 1.5-4 and RAR 5 archive of the shared corpus
// ($QUELVA_CORPUS), extracted and tested through the engine entry and
// compared with the tree that unrar extracted (expected/*.tsv). RAR 5 files
// run twice: on the routed path (native decoders, the rest by the UnRAR
// library) and with QUELVA_NO_RAR5 set, everything by the UnRAR library.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/lib.h"
#include "core/os/os.h"
#include "tests/rar/rar_fixture.h"
#include "tests/support/corpus_expected.h"

namespace quelva {
namespace {

using test::TempDir;
using test::crc_hex;
using test::ExpectedRow;
using test::generic_utf8;
using test::read_expected;
using test::split_tabs;

// Entries the engine deliberately leaves out where unrar wrote something,
// by archive, with the reason: hard links and copies of other entries are
// never made (as links are not), so unrar's copies are missing here.
const std::map<std::string, std::set<std::string>> kNotWritten = {
    {"rar5/rarfile/rar5-hlink.rar", {"stest2.txt", "stest3.txt"}},
    {"rar5/rarfile/rar5-dups.rar",
     {"stest2.txt", "stest3.txt", "stest4.txt", "stest5.txt", "stest6.txt", "stest7.txt", "stest8.txt",
      "stest9.txt"}},
    {"rar5/libarchive/test_read_format_rar5_hardlink.rar", {"hardlink.txt"}},
    {"rar5/libarchive/test_read_format_rar5_unicode.rar", {"Ⓗⓐⓡⓓ Ⓛⓘⓝⓚ.txt"}},
};

// Outputs the UnRAR path writes where unrar x writes none, by archive:
// an older version of a file (the library names it "name;n") is written
// under that name; unrar x leaves older versions out unless asked.
const std::map<std::string, std::set<std::string>> kAlsoWritten = {
    {"rar5/libarchive/test_read_format_rar5_extra_field_version.rar", {"bin/2to3;1"}},
    {"rar5/rarfile/rar5-versions.rar", {"versioned.txt;1", "versioned.txt;2"}},
    {"rar4/rarfile/rar3-versions.rar", {"versioned.txt;1", "versioned.txt;2"}},
};

#ifdef _WIN32
// RAR 4 archives whose names are stored as bytes without their Unicode
// form (made on Linux, UTF-8 bytes). The library reads such names in the
// OEM code page on Windows, as unrar does there; the reference tree came
// from unrar on Linux in a UTF-8 locale. On Windows only the files' data
// is compared for these.
const std::set<std::string> kByteNames = {
    "rar4/libarchive/test_read_format_rar_unicode.rar",
    "rar4/rarfile/unicode.rar",
};

// The size and CRC32 of every file below `root`, sorted.
std::vector<std::pair<uint64_t, std::string>> file_data_of(const fs::path& root) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    auto data = test::read_file(it->path());
    out.emplace_back(data.size(), crc_hex(data));
  }
  std::sort(out.begin(), out.end());
  return out;
}
#endif

// The password the peer's test uses: the first word of the column.
std::optional<std::string> corpus_password(const std::string& cell) {
  if (cell.empty()) return std::nullopt;
  const std::string word = cell.substr(0, cell.find(' '));
  // "name:'password'," names passwords per entry: no one password fits.
  if (word.find(':') != std::string::npos) return std::nullopt;
  return word;
}

using CorpusRow = test::ManifestRow;

std::vector<CorpusRow> rar_rows(const fs::path& corpus, const std::string& format) {
  return test::manifest_rows(corpus, format);
}

// Compares the extracted tree with unrar's: every file with its size and
// CRC32, every folder, no symbolic link, and nothing else.
void expect_reference_tree(const fs::path& out, const std::vector<ExpectedRow>& rows,
                           const std::set<std::string>& not_written, const std::set<std::string>& also_written) {
  std::set<std::string> seen(also_written.begin(), also_written.end());
  for (const ExpectedRow& r : rows) {
    const fs::path p = out / os::path_from_utf8(r.name);
    seen.insert(generic_utf8(os::path_from_utf8(r.name).lexically_normal()));
    if (r.type == "file") {
      if (not_written.count(r.name)) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << "written after all: " << r.name;
        continue;
      }
      if (!fs::is_regular_file(fs::symlink_status(p))) {
        ADD_FAILURE() << "missing " << r.name;
        continue;
      }
      auto data = test::read_file(p);
      EXPECT_EQ(data.size(), r.size) << r.name;
      EXPECT_EQ(crc_hex(data), r.crc32) << r.name;
    } else if (r.type == "dir") {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(p))) << "missing folder " << r.name;
    } else if (r.type == "symlink") {
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(p))) << "a symbolic link was created: " << r.name;
      seen.erase(generic_utf8(os::path_from_utf8(r.name).lexically_normal()));
    }
  }
  for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = generic_utf8(fs::relative(it->path(), out));
    EXPECT_TRUE(seen.count(rel)) << "unexpected output " << rel;
  }
}

struct Route {
  const char* name;
  bool unrar_only;
};

class RarCorpus : public ::testing::TestWithParam<std::tuple<std::string, Route>> {};

TEST_P(RarCorpus, MatchesUnrarsTrees) {
  const auto& [format, route] = GetParam();
  auto corpus = test::corpus_dir();
  if (!corpus) GTEST_SKIP() << "QUELVA_CORPUS is not set";
  std::optional<test::ScopedEnv> unrar_only;
  // An empty value counts as set.
  if (route.unrar_only) unrar_only.emplace("QUELVA_NO_RAR5", "");
  size_t compared = 0, refused = 0;
  for (const CorpusRow& row : rar_rows(*corpus, format)) {
    const fs::path archive = *corpus / os::path_from_utf8(row.path);
    // A volume set is extracted from its first volume only.
    if (!row.volume_set.empty() && archive.filename() != os::path_from_utf8(row.volume_set)) continue;
    SCOPED_TRACE(row.path);
    Options options;
    options.conflict = ConflictPolicy::overwrite();
    options.threads = 4;
    options.password = corpus_password(row.password);
    TempDir out;
    auto extracted = extract_archive(archive, out / "x", options);
    auto tested = extract_archive(archive, std::nullopt, options);
    // No partly written file is ever left behind, whatever the outcome.
    EXPECT_TRUE(test::temporary_files(out.path()).empty());
    if (row.expected.empty()) {
      // No tool extracted it cleanly: a damaged archive must fail; others
      // only must not crash or hang.
      if (row.expects_error == "yes") {
        EXPECT_FALSE(extracted.ok()) << "a damaged archive extracted as a success";
        EXPECT_FALSE(tested.ok()) << "a damaged archive tested as a success";
        ++refused;
      }
      continue;
    }
    if (!extracted.ok()) {
      ADD_FAILURE() << "failed: " << test::error_text(extracted);
      continue;
    }
    EXPECT_TRUE(tested.ok()) << test::error_text(tested);
    // A test run checks links as files; an extraction skips them.
    if (tested.ok()) {
      EXPECT_EQ(tested->files, extracted->files + extracted->skipped);
    }
    auto rows = read_expected(*corpus / os::path_from_utf8(row.expected));
#ifdef _WIN32
    if (kByteNames.count(row.path)) {
      std::vector<std::pair<uint64_t, std::string>> want;
      for (const ExpectedRow& r : rows)
        if (r.type == "file") want.emplace_back(r.size, r.crc32);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(file_data_of(out / "x"), want);
      ++compared;
      continue;
    }
#endif
    auto missing = kNotWritten.find(row.path);
    auto extra = kAlsoWritten.find(row.path);
    expect_reference_tree(out / "x", rows, missing == kNotWritten.end() ? std::set<std::string>{} : missing->second,
                          extra == kAlsoWritten.end() ? std::set<std::string>{} : extra->second);
    ++compared;
  }
  // The corpus holds this many archives with an expected tree (a guard
  // against a manifest that silently stops matching).
  if (format == "rar4") {
    EXPECT_GE(compared, 35u);
  }
  if (format == "rar5") {
    EXPECT_GE(compared, 40u);
    EXPECT_GE(refused, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RarCorpus,
    ::testing::Values(std::make_tuple(std::string("rar4"), Route{"routed", false}),
                      std::make_tuple(std::string("rar5"), Route{"routed", false}),
                      std::make_tuple(std::string("rar5"), Route{"unrar", true})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace quelva
