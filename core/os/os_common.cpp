// The parts of the OS layer that are the same on every system: moving the
// owning handles, the read-exact loop over positional reads, and reading a
// line of bytes from a C stream.
#include "core/os/os.h"

#include <cerrno>
#include <cstdio>

namespace quelva::os {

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
