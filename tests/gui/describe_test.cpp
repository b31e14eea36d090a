// Sizes, file times and the description of a file on the Replace page.
#include <gtest/gtest.h>

#include "gui/win/describe.h"

namespace quelva::gui {
namespace {

TEST(GuiDescribe, FormatSize) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KB"},        {1536, "1.5 KB"},
      {1572864, "1.5 MB"},  {1073741824, "1.0 GB"},     {1ull << 50, "1024.0 TB"}, {UINT64_MAX, "16777216.0 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_size(c.n), c.want) << c.n;
}

FileTime ft(uint64_t v) { return FileTime{v}; }

TEST(GuiDescribe, FiletimeToTimestamp) {
  const uint64_t epoch = os::kFileTimeUnixEpoch;
  EXPECT_EQ(filetime_to_timestamp(ft(epoch)), (Timestamp{0, 0}));
  EXPECT_EQ(filetime_to_timestamp(ft(epoch + 15'000'001)), (Timestamp{1, 500'000'100}));
  // Before 1970 both parts are negative.
  EXPECT_EQ(filetime_to_timestamp(ft(epoch - 15'000'000)), (Timestamp{-1, -500'000'000}));
  EXPECT_EQ(filetime_to_timestamp(ft(0)), (Timestamp{-11644473600, 0}));
  // 9999-12-30 22:00:00 UTC and its last second are in range; the next second is not.
  const int64_t last = 253402207200;
  const uint64_t last_ft = epoch + static_cast<uint64_t>(last) * 10'000'000;
  EXPECT_EQ(filetime_to_timestamp(ft(last_ft + 9'999'999)), (Timestamp{last, 999'999'900}));
  EXPECT_FALSE(filetime_to_timestamp(ft(last_ft + 10'000'000)));
  // A FILETIME with the top bit set counts back from 1601: all ones is
  // 100 ns before it, the smallest value far past the range.
  EXPECT_EQ(filetime_to_timestamp(ft(UINT64_MAX)), (Timestamp{-11644473600, -100}));
  EXPECT_FALSE(filetime_to_timestamp(ft(0x8000000000000000ull)));
}

TEST(GuiDescribe, CivilTime) {
  // 2024-02-03 14:05:09 UTC.
  const uint64_t t = os::kFileTimeUnixEpoch + 1706969109ull * 10'000'000;
  EXPECT_EQ(civil_time_at_offset(ft(t), 0), (CivilTime{2024, 2, 3, 14, 5, 9}));
  EXPECT_EQ(civil_time_at_offset(ft(t), -15 * 3600), (CivilTime{2024, 2, 2, 23, 5, 9}));
  // Half a second before 1970 is the last second of 1969.
  EXPECT_EQ(civil_time_at_offset(ft(os::kFileTimeUnixEpoch - 5'000'000), 0), (CivilTime{1969, 12, 31, 23, 59, 59}));
  EXPECT_EQ(civil_time_at_offset(ft(0), 0), (CivilTime{1601, 1, 1, 0, 0, 0}));
}

TEST(GuiDescribe, DescribeFile) {
  EXPECT_EQ(describe_file(std::nullopt, std::nullopt), "unknown size");
  EXPECT_EQ(describe_file(1023, std::nullopt), "1023 B");
  EXPECT_EQ(describe_file(5, ft(UINT64_MAX >> 1)), "5 B");
  // 3 February 2024, 14:05 in this machine's own zone.
  std::optional<FileTime> local = local_datetime_to_filetime(2024, 2, 3, 14, 5, 0);
  ASSERT_TRUE(local);
  EXPECT_EQ(describe_file(1572864, local), "1.5 MB \xC2\xB7 modified 3 Feb 2024, 14:05");
  std::optional<FileTime> morning = local_datetime_to_filetime(2023, 11, 9, 7, 3, 59);
  ASSERT_TRUE(morning);
  EXPECT_EQ(describe_file(std::nullopt, morning), "unknown size \xC2\xB7 modified 9 Nov 2023, 07:03");
}

}  // namespace
}  // namespace quelva::gui
