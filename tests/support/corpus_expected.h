// Reading the shared corpus's expectations: expected/<archive>.tsv lists the
// tree a reference tool extracted, one row per entry (name, type, size,
// crc32, ...), with '#' comment lines and a header row.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/os/os.h"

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

// A relative path as UTF-8 text with '/' between its parts, on both systems.
inline std::string generic_utf8(const std::filesystem::path& p) {
#ifdef _WIN32
  return os::path_to_utf8(p.generic_wstring());
#else
  return os::path_to_utf8(p);
#endif
}

}  // namespace quelva::test
