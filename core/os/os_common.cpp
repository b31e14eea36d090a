// The parts of the OS layer that are the same on every system: moving the
// owning handles, the read-exact loop over positional reads, and reading a
// line of bytes from a C stream.
#include "core/os/os.h"

#include <cerrno>
#include <cstdio>

namespace quelva::os {

namespace {

bool is_prefix_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

File::File(File&& o) noexcept : h_(o.h_) { o.h_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

File::~File() { close(); }

IoResult<void> File::read_exact_at(uint64_t offset, uint8_t* buf, size_t n) const {
  while (n > 0) {
    auto got = read_at(offset, buf, n);
    if (!got) return std::move(got).error();
    if (*got == 0) return IoError::unexpected_eof();
    buf += *got;
    n -= *got;
    offset += *got;
  }
  return {};
}

Mapping::Mapping(Mapping&& o) noexcept : data_(o.data_), size_(o.size_), mapping_handle_(o.mapping_handle_) {
  o.data_ = nullptr;
  o.size_ = 0;
  o.mapping_handle_ = 0;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    this->~Mapping();
    data_ = o.data_;
    size_ = o.size_;
    mapping_handle_ = o.mapping_handle_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapping_handle_ = 0;
  }
  return *this;
}

bool windows_name_part_refused(std::string_view part) {
  if (part.empty()) return false;
  // Windows drops a final dot or blank: "a." would land on "a".
  if (part.back() == '.' || part.back() == ' ') return true;
  // A device name stays a device with any extension ("NUL.txt") and with
  // blanks before it ("CON .txt").
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  auto is = [&](std::string_view word) {
    if (stem.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (upper(stem[i]) != word[i]) return false;
    return true;
  };
  if (is("CON") || is("PRN") || is("AUX") || is("NUL") || is("CONIN$") || is("CONOUT$")) return true;
  if (stem.size() == 4 && (is_prefix_ci(stem, "COM") || is_prefix_ci(stem, "LPT"))) {
    const char d = stem[3];
    if (d >= '0' && d <= '9') return true;
  }
  // The superscript digits ¹ ² ³ (UTF-8 C2 B9, C2 B2, C2 B3) make device names too.
  if (stem.size() == 5 && (is_prefix_ci(stem, "COM") || is_prefix_ci(stem, "LPT")) &&
      static_cast<unsigned char>(stem[3]) == 0xC2) {
    const unsigned char d = static_cast<unsigned char>(stem[4]);
    if (d == 0xB9 || d == 0xB2 || d == 0xB3) return true;
  }
  return false;
}

std::optional<std::string> read_line_from(FILE* in) {
  std::string line;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in) && errno == EINTR) {
        std::clearerr(in);
        continue;
      }
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace quelva::os
