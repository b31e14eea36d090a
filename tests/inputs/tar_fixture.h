// Hand-made tar blocks for tests that must run without the tar tool (the
// Windows build under wine has none).
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace quelva::test {

// A ustar header block with a valid checksum. `size_field` is the raw text
// of the size field (octal digits, or anything a test wants to try).
inline std::string tar_header(const std::string& name, char type, const std::string& size_field,
                              const std::string& link = "", const char* magic = "ustar\0" "00") {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 124, size_field.data(), std::min<size_t>(size_field.size(), 12));
  std::memcpy(h.data() + 136, "14524770400", 11);  // 1700000000
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, magic, 8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char cks[8];
  std::snprintf(cks, sizeof cks, "%06o", sum);
  std::memcpy(h.data() + 148, cks, 7);
  return h;
}

inline std::string tar_size(size_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(n));
  return buf;
}

inline std::string tar_padded(const std::string& data) {
  return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// A whole entry: header and padded data.
inline std::string tar_file(const std::string& name, const std::string& data) {
  return tar_header(name, '0', tar_size(data.size())) + tar_padded(data);
}

inline const std::string kTarEnd(1024, '\0');

}  // namespace quelva::test
