// CRC-32 against zlib's, over every length around the folding thresholds and
// split at arbitrary points (the incremental form).
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/checksum.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// Checks the CRC-32 functions against a known value, against zlib and against one another: the
// main update, the portable one, the combining of two checksums and the single-byte register step.
// Each test makes its own input, so they can run in any order.
TEST(Crc32, KnownValues) {
  // The array also holds a terminating zero, which the length of 9 leaves out.
  const uint8_t text[] = "123456789";
  EXPECT_EQ(crc32_update(0, text, 9), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
}

TEST(Crc32, MatchesZlibAtEveryLengthAndOffset) {
  std::vector<uint8_t> data = make_data(70000, 7, false);
  // The offsets vary the start address as well as the data, so different alignments are covered.
  for (size_t offset : {0, 1, 3, 15}) {
    for (size_t len = 0; len < 1200; len++) {
      // A nonzero starting value shows that the earlier checksum is carried in, even at length 0,
      // where it must come back unchanged.
      uint32_t want = uint32_t(::crc32(0x12345678u, data.data() + offset, unsigned(len)));
      ASSERT_EQ(crc32_update(0x12345678u, data.data() + offset, len), want) << offset << " " << len;
      ASSERT_EQ(crc32_update_portable(0x12345678u, data.data() + offset, len), want) << offset << " " << len;
    }
  }
  uint32_t want = uint32_t(::crc32(0, data.data(), unsigned(data.size())));
  EXPECT_EQ(crc32_update(0, data.data(), data.size()), want);
}

TEST(Crc32, IncrementalEqualsWhole) {
  std::vector<uint8_t> data = make_data(100000, 9, true);
  const uint32_t whole = crc32_update(0, data.data(), data.size());
  // The ends matter too: 0 makes the first call empty, and 99999 leaves one byte for the second.
  for (size_t split : {size_t(0), size_t(1), size_t(127), size_t(128), size_t(4097), size_t(99999)}) {
    uint32_t c = crc32_update(0, data.data(), split);
    c = crc32_update(c, data.data() + split, data.size() - split);
    EXPECT_EQ(c, whole) << split;
  }
}

TEST(Crc32, CombineAgreesWithZlib) {
  const auto a = make_data(1000, 1, false), b = make_data(70001, 2, false);
  const uint32_t ca = crc32_update(0, a.data(), a.size()), cb = crc32_update(0, b.data(), b.size());
  auto ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  // Combining needs the length of the second part only.
  EXPECT_EQ(crc32_combine(ca, cb, b.size()), crc32_update(0, ab.data(), ab.size()));
  EXPECT_EQ(crc32_combine(ca, 0, 0), ca);
  for (uint64_t len : {1ull, 255ull, 65536ull, 1234567ull})
    EXPECT_EQ(crc32_combine(0x12345678, 0x9abcdef0, len),
              uint32_t(::crc32_combine(0x12345678, 0x9abcdef0, z_off_t(len))));
  // Lengths beyond 32 bits: appending L zero-CRC parts twice is appending 2L.
  for (uint64_t len : {1ull << 33, (1ull << 40) + 12345})
    EXPECT_EQ(crc32_combine(0x12345678, 0, 2 * len), crc32_combine(crc32_combine(0x12345678, 0, len), 0, len));
}

// The raw register step is the table loop of one byte without the inversions.
TEST(Crc32, ByteStepIsOneByteOfTheRegister) {
  for (uint32_t reg : {0u, 0x12345678u, 0xFFFFFFFFu})
    for (int b : {0, 0x41, 0xFF}) {
      const uint8_t byte = uint8_t(b);
      // `crc32_update_portable` inverts on entry and exit, so passing `~reg` and inverting the
      // result exposes the bare register.
      EXPECT_EQ(crc32_byte_step(reg, byte), ~crc32_update_portable(~reg, &byte, 1)) << reg << " " << b;
    }
}

}  // namespace
}  // namespace quelva::test
