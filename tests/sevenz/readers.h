// Readers the 7z tests feed their decoders with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "core/reader.h"

namespace quelva::test {

// A reader over bytes it owns.
class OwnedReader final : public ByteReader {
 public:
  explicit OwnedReader(std::vector<uint8_t> b) : b_(std::move(b)) {}
  IoResult<size_t> read(uint8_t* out, size_t n) override {
    size_t m = std::min(n, b_.size() - pos_);
    std::copy_n(b_.data() + pos_, m, out);
    pos_ += m;
    return m;
  }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

// Everything `r` yields, read `piece` bytes at a time; a read error fails
// the test and ends the reading.
inline std::vector<uint8_t> read_all(ByteReader& r, size_t piece) {
  std::vector<uint8_t> out, buf(piece);
  for (;;) {
    auto got = r.read(buf.data(), buf.size());
    EXPECT_TRUE(got.ok());
    if (!got.ok() || *got == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *got);
  }
}

}  // namespace quelva::test
