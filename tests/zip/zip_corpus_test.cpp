// The conformance corpus: every ZIP archive that a peer extracts must give
// the same tree (sizes and CRC-32s); archives the peer rejects must fail
// with an error; nothing may crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/os/os.h"
#include "tests/zip/zip_test_util.h"

namespace quelva::test {
namespace {

struct CorpusRow {
  std::string path, password, expects_error, expected_file;
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, '\t')) out.push_back(f);
  while (out.size() < 24) out.emplace_back();
  return out;
}

std::vector<CorpusRow> zip_rows(const fs::path& corpus) {
  std::ifstream in(corpus / "MANIFEST.tsv");
  std::string line;
  std::getline(in, line);
  std::vector<CorpusRow> rows;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    auto f = split_tabs(line);
    if (f[1] != "zip" || !seen.insert(f[0]).second) continue;
    CorpusRow r;
    r.path = f[0];
    r.password = f[3].substr(0, f[3].find(' '));
    r.expects_error = f[5];
    r.expected_file = f[18];
    rows.push_back(r);
  }
  return rows;
}

struct Expected {
  std::map<std::string, TreeFile> files;  // regular files only
};

Expected read_expected(const fs::path& file) {
  Expected e;
  std::ifstream in(file);
  std::string line;
  bool header = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (!header) {
      header = true;
      continue;
    }
    auto f = split_tabs(line);
    if (f[1] != "file") continue;
    TreeFile t;
    t.size = std::stoull(f[2]);
    t.crc = uint32_t(std::stoul(f[3], nullptr, 16));
    std::string name = f[0];
    std::replace(name.begin(), name.end(), '\\', '/');  // '\' is a separator here
    e.files[name] = t;
  }
  return e;
}

// Opens the archive as the engine does (kind detection included: the
// self-extracting and padded archives are ZIP by their end record) and runs
// the ZIP driver.
CoreResult<Summary> run_driver(const fs::path& archive, const std::optional<fs::path>& dest,
                               const std::optional<std::string>& password) {
  return run_zip(archive, dest, options_with(password));
}

// Where this reader and the peer part ways on purpose.
const std::map<std::string, std::string> kDivergences = {
    // PKWARE strong encryption (not WinZip AES) is not supported.
    {"zip/libarchive/test_read_format_zip_encryption_data.zip", "not supported: PKWARE strong encryption"},
    {"zip/libarchive/test_read_format_zip_encryption_partially.zip", "not supported: PKWARE strong encryption"},
    // The end record's signature is damaged; only a streaming reader gets in.
    {"zip/libarchive/test_read_format_zip_extra_padding.zip", "zip: invalid Zip archive: could not find EOCD"},
};

// Names in legacy code pages (KOI8-R, CP866, Shift-JIS) decode differently
// from tool to tool; for those archives the files are matched by content.
bool names_may_differ(const std::string& path) {
  // The peer also ignores the Unicode Path field, which this reader honours.
  return path.find("filename_") != std::string::npos ||
         path.find("7075_utf8") != std::string::npos;
}

// The name under which a file system finds a file: on Windows names that
// differ only in case (for example "ПРИВЕТ" and "привет") are one file.
std::string name_on_disk(const std::string& name) {
#ifdef _WIN32
  std::wstring w = os::path_from_utf8(name).native();
  if (!w.empty()) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return os::path_to_utf8(os::Path(w));
#else
  return name;
#endif
}

// The expected files as they can land on this system: files whose names
// meet on disk form one group, of which exactly one file is left. The test
// extracts with the overwrite policy and entries are decoded in parallel,
// so the survivor holds the data of one of the group's entries (the last to
// be written), not necessarily the archive's last.
using Content = std::pair<uint64_t, uint32_t>;  // size, CRC-32
std::map<std::string, std::set<Content>> groups_on_disk(const Expected& want) {
  std::map<std::string, std::set<Content>> groups;
  for (auto& [name, t] : want.files) groups[name_on_disk(name)].insert({t.size, t.crc});
  return groups;
}

TEST(ZipCorpus, MatchesPeerTrees) {
  auto corpus = corpus_dir();
  if (!corpus) GTEST_SKIP() << "QUELVA_CORPUS is not set";
  auto rows = zip_rows(*corpus);
  ASSERT_FALSE(rows.empty());
  int compared = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    TempDir out;
    std::optional<std::string> password;
    if (!row.password.empty()) password = row.password;
    auto r = run_driver(*corpus / row.path, out.path(), password);
    if (auto d = kDivergences.find(row.path); d != kDivergences.end()) {
      EXPECT_EQ(error_text(r), d->second);
      continue;
    }
    if (row.expects_error == "yes") {
      EXPECT_FALSE(r.ok()) << "the peer rejects this archive";
      continue;
    }
    if (row.expected_file.empty() || row.expects_error == "maybe") continue;
    if (!r.ok()) {
      ADD_FAILURE() << error_text(r);
      continue;
    }
    Expected want = read_expected(*corpus / row.expected_file);
    auto got = read_tree(out.path());
    const auto groups = groups_on_disk(want);
    size_t got_files = 0;
    for (auto& [n, t] : got) got_files += !t.is_dir;
    EXPECT_EQ(got_files, groups.size());
    if (names_may_differ(row.path)) {
      // Each file extracted must hold the data of a group of its own.
      std::vector<std::set<Content>> unmatched;
      for (auto& [key, contents] : groups) unmatched.push_back(contents);
      for (auto& [n, t] : got) {
        if (t.is_dir) continue;
        auto it = std::find_if(unmatched.begin(), unmatched.end(),
                               [&](const std::set<Content>& c) { return c.count({t.size, t.crc}) > 0; });
        if (it == unmatched.end()) {
          ADD_FAILURE() << "unexpected data in " << n << " (" << t.size << " bytes)";
          continue;
        }
        unmatched.erase(it);
      }
    } else {
      std::map<std::string, const TreeFile*> got_by_disk_name;
      for (auto& [n, t] : got)
        if (!t.is_dir) got_by_disk_name[name_on_disk(n)] = &t;
      for (auto& [key, contents] : groups) {
        auto it = got_by_disk_name.find(key);
        if (it == got_by_disk_name.end()) {
          ADD_FAILURE() << "missing " << key;
          continue;
        }
        EXPECT_TRUE(contents.count({it->second->size, it->second->crc}))
            << key << ": " << it->second->size << " bytes, CRC-32 " << it->second->crc;
      }
    }
    ++compared;
  }
  EXPECT_GT(compared, 40);
}

// A test run of every archive agrees with the peer as the extraction does:
// the archives the peer rejects fail, the ones it extracted pass with one
// file checked per expected file, the divergences fail with their reason;
// the rest (no expected tree, or the peer may reject) end with a result,
// never a crash or a hang.
TEST(ZipCorpus, TestRunsAgreeWithThePeer) {
  auto corpus = corpus_dir();
  if (!corpus) GTEST_SKIP() << "QUELVA_CORPUS is not set";
  int checked = 0;
  for (const auto& row : zip_rows(*corpus)) {
    SCOPED_TRACE(row.path);
    std::optional<std::string> password;
    if (!row.password.empty()) password = row.password;
    auto r = run_driver(*corpus / row.path, std::nullopt, password);
    if (auto d = kDivergences.find(row.path); d != kDivergences.end()) {
      EXPECT_EQ(error_text(r), d->second);
      continue;
    }
    if (row.expects_error == "yes") {
      EXPECT_FALSE(r.ok()) << "the peer rejects this archive";
      continue;
    }
    if (row.expected_file.empty() || row.expects_error == "maybe") {
      if (!r.ok()) std::cerr << "  " << row.path << ": " << error_text(r) << "\n";
      continue;
    }
    if (!r.ok()) {
      ADD_FAILURE() << error_text(r);
      continue;
    }
    // Every entry of the expected tree is checked; names that meet on disk
    // are still separate entries in a test run.
    const Expected want = read_expected(*corpus / row.expected_file);
    EXPECT_GE(r->files, want.files.size());
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

}  // namespace
}  // namespace quelva::test
