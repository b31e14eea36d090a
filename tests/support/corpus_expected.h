// Reading the shared corpus's expectations: expected/<archive>.tsv lists the
// tree a reference tool extracted, one row per entry (name, type, size,
// crc32, ...), with '#' comment lines and a header row.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/os/os.h"
#include "tests/support/test_support.h"

namespace quelva::test {

// The tab-separated cells of one line; a trailing tab gives a last empty cell.
inline std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, '\t')) out.push_back(cell);
  if (!line.empty() && line.back() == '\t') out.push_back("");
  return out;
}

// One archive of the corpus's MANIFEST.tsv, by the columns the tests read.
struct ManifestRow {
  std::string path, format, password, volume_set, expects_error, expected;
};

// The manifest's rows of one format (its "format" column), in file order.
inline std::vector<ManifestRow> manifest_rows(const std::filesystem::path& corpus, const std::string& format) {
  std::ifstream manifest(corpus / "MANIFEST.tsv");
  std::string line;
  std::getline(manifest, line);
  const auto header = split_tabs(line);
  auto col = [&](const char* name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const size_t c_path = col("path"), c_format = col("format"), c_password = col("password"),
               c_set = col("volume_set"), c_error = col("peer_expects_error"), c_expected = col("expected_file");
  std::vector<ManifestRow> rows;
  while (std::getline(manifest, line)) {
    auto cells = split_tabs(line);
    if (cells.size() <= c_expected || cells[c_format] != format) continue;
    rows.push_back({cells[c_path], cells[c_format], cells[c_password], cells[c_set], cells[c_error],
                    cells[c_expected]});
  }
  return rows;
}

struct ExpectedRow {
  std::string name, type;
  uint64_t size = 0;
  std::string crc32;
};

inline std::vector<ExpectedRow> read_expected(const std::filesystem::path& tsv) {
  std::vector<ExpectedRow> rows;
  std::ifstream in(tsv);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("name\t", 0) == 0) continue;
    auto cells = split_tabs(line);
    if (cells.size() < 4) continue;
    rows.push_back({cells[0], cells[1], std::stoull(cells[2].empty() ? "0" : cells[2]), cells[3]});
  }
  return rows;
}

// CRC-32 as the expectation files write it: eight lower-case hex digits.
inline std::string crc_hex(const std::vector<uint8_t>& data) {
  uLong crc = crc32(0, data.data(), static_cast<uInt>(data.size()));
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08lx", crc);
  return buf;
}

}  // namespace quelva::test
