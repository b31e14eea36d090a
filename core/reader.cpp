/*
 * Fills a buffer by repeating short reads, and serves reads from memory through an advancing
 * pointer.
 */
#include "core/reader.h"

#include <cstring>

namespace quelva {

IoResult<void> read_exact(ByteReader& r, uint8_t* buf, size_t n) {
  while (n > 0) {
    auto got = r.read(buf, n);
    if (!got) return std::move(got).error();
    // n is above 0 here, so zero bytes can only mean the end.
    if (*got == 0) return IoError::fill_whole_buffer();
    buf += *got;
    n -= *got;
  }
  return {};
}

IoResult<size_t> MemoryReader::read(uint8_t* buf, size_t n) {
  size_t avail = static_cast<size_t>(end_ - p_);
  if (n > avail) n = avail;
  if (n) std::memcpy(buf, p_, n);
  p_ += n;
  return n;
}

}  // namespace quelva
