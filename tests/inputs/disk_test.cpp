// Positional reads with the keep-going check, and the read-ahead window.
#include "core/disk.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. After a failed open the context comes back with no file set.
std::unique_ptr<ArchiveReadContext> context_for(const fs::path& path) {
  auto ctx = std::make_unique<ArchiveReadContext>();
  auto f = os::File::open_read(path);
  EXPECT_TRUE(f.ok());
  if (f) ctx->file = std::move(*f);
  return ctx;
}

TEST(ReadExactAt, PiecesOfSixteenMiBWithTheKeepGoingCheckBeforeEach) {
  TempDir dir;
  // 40 MiB is read as pieces of 16, 16 and 8 MiB, hence the three calls expected in the full run.
  const size_t size = (40u << 20);
  auto data = test::make_data(size, 11, false);
  test::write_file(dir / "big", data);
  auto ctx = context_for(dir / "big");
  int calls = 0;
  // Answers true once and then false, so the read stops before its second piece.
  ctx->keep_going = [&] { return ++calls < 2; };
  ctx->serialise = true;
  std::vector<uint8_t> buf(size);
  auto r = read_exact_at(*ctx, 0, buf.data(), size);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cancelled");
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (16u << 20), data.begin())) << "the first piece stays";

  calls = 0;
  ctx->keep_going = [&] { return ++calls > 0; };
  ASSERT_TRUE(read_exact_at(*ctx, 0, buf.data(), size).ok());
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(buf == data);
  calls = 0;
  // With nothing to read there is no piece, so the check is not called at all.
  ASSERT_TRUE(read_exact_at(*ctx, 5, buf.data(), 0).ok());
  EXPECT_EQ(calls, 0);
  // Just 10 of the 20 bytes exist; a short read is an error here, not a partial result.
  auto past = read_exact_at(*ctx, size - 10, buf.data(), 20);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(), "unexpected end of file");
}

TEST(ReadAheadReader, WindowsDoubleWhileReadingOnAndShrinkAfterAJump) {
  TempDir dir;
  auto data = test::make_data(200u << 10, 12, false);
  test::write_file(dir / "f", data);
  auto ctx = context_for(dir / "f");
  ReadAheadReader r(*ctx, data.size());
  std::vector<std::pair<uint64_t, size_t>> refills;  // window start, size asked
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  uint64_t last_start = UINT64_MAX;
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    // The start moves when the window is refilled. Reads of 4 KiB are far smaller than a window,
    // so no refill slips by unrecorded.
    if (r.window_start() != last_start) {
      refills.push_back({r.window_start(), r.window_size()});
      last_start = r.window_start();
    }
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_TRUE(got == data);
  // The 200 KiB file takes windows of 64, 128 and 256 KiB starting at 0, 64 and 192 KiB. The last
  // one asks for 256 but finds the remaining 8.
  std::vector<std::pair<uint64_t, size_t>> expected = {{0, 64u << 10}, {64u << 10, 128u << 10}, {192u << 10, 256u << 10}};
  EXPECT_EQ(refills, expected);
  EXPECT_EQ(r.window_length(), 8u << 10);

  // A seek inside the window is served without a refill; one back to the
  // start refills with a small window.
  r.seek(195u << 10);
  ASSERT_TRUE(r.read(buf, 10).ok());
  EXPECT_EQ(r.window_start(), 192u << 10);
  EXPECT_EQ(std::memcmp(buf, data.data() + (195u << 10), 10), 0);
  // Offset 1000 lies before the window at 192 KiB, so this read refills, starting exactly there
  // and back at 64 KiB.
  r.seek(1000);
  ASSERT_TRUE(r.read(buf, 10).ok());
  EXPECT_EQ(r.window_start(), 1000u);
  EXPECT_EQ(r.window_size(), 64u << 10);
  EXPECT_EQ(std::memcmp(buf, data.data() + 1000, 10), 0);
}

}  // namespace
}  // namespace quelva
