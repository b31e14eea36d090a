#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/records.h"
#include "core/whole.h"

namespace quelva {
namespace {

#ifndef _WIN32
// The system zone is read once per process: pin it to UTC before any test
// can look it up.
const bool utc_zone = [] { return setenv("TZ", "UTC", 1) == 0; }();
#endif

TEST(LocalDatetime, CalendarRulesInAFixedZone) {
  auto utc = [](int64_t) -> int64_t { return 0; };
  struct Case {
    uint16_t y;
    uint8_t mo, d, h, mi, s;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {1980, 1, 1, 0, 0, 0, 119600064000000000ull},
      {1970, 1, 1, 0, 0, 0, 116444736000000000ull},
      {2000, 2, 29, 12, 0, 0, (951825600ull) * 10000000 + 116444736000000000ull},
      {1980, 13, 1, 0, 0, 0, std::nullopt},
      {1980, 0, 1, 0, 0, 0, std::nullopt},
      {1980, 1, 0, 0, 0, 0, std::nullopt},
      {2100, 2, 29, 0, 0, 0, std::nullopt},
      {2001, 2, 29, 0, 0, 0, std::nullopt},
      {1980, 4, 31, 0, 0, 0, std::nullopt},
      {1980, 1, 1, 24, 0, 0, std::nullopt},
      {1980, 1, 1, 0, 60, 0, std::nullopt},
      {1980, 1, 1, 0, 0, 60, std::nullopt},
      {9999, 12, 30, 22, 0, 0, (253402207200ull + 11644473600ull) * 10000000},
      {9999, 12, 30, 22, 0, 1, std::nullopt},
      {9999, 12, 31, 23, 59, 59, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = local_datetime_to_filetime_in(c.y, c.mo, c.d, c.h, c.mi, c.s, utc);
    SCOPED_TRACE(testing::Message() << c.y << "-" << int(c.mo) << "-" << int(c.d) << " " << int(c.h) << ":"
                                    << int(c.mi) << ":" << int(c.s));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->value, *c.want);
    }
  }
}

TEST(LocalDatetime, LastInstantCountsAfterTheOffset) {
  // The bound applies to the UTC instant: at +14 h the last day of 9999
  // still has times before it.
  auto far_east = [](int64_t) -> int64_t { return 14 * 3600; };
  EXPECT_TRUE(local_datetime_to_filetime_in(9999, 12, 31, 12, 0, 0, far_east));
  EXPECT_FALSE(local_datetime_to_filetime_in(9999, 12, 31, 12, 0, 1, far_east));
}

// A zone at +1 h that moves to +2 h at the UTC instant `change`, and back.
int64_t zone_forward(int64_t change, int64_t t) { return t < change ? 3600 : 7200; }
int64_t zone_back(int64_t change, int64_t t) { return t < change ? 7200 : 3600; }

TEST(LocalDatetime, SkippedHourIsCarriedForward) {
  // 2024-03-31 01:00 UTC: local clocks jump from 02:00 to 03:00.
  const int64_t change = 1711846800;
  auto zone = [&](int64_t t) { return zone_forward(change, t); };
  auto in_gap = local_datetime_to_filetime_in(2024, 3, 31, 2, 30, 0, zone);
  ASSERT_TRUE(in_gap);
  // 02:30 read with the offset before the change (+1 h) is 01:30 UTC.
  EXPECT_EQ(in_gap->value, unix_seconds_to_filetime(change + 1800)->value);
  auto after = local_datetime_to_filetime_in(2024, 3, 31, 3, 30, 0, zone);
  EXPECT_EQ(after->value, unix_seconds_to_filetime(change + 1800)->value);
}

TEST(LocalDatetime, RepeatedHourGivesTheEarlierInstant) {
  // 2024-10-27 01:00 UTC: local clocks fall back from 03:00 to 02:00.
  const int64_t change = 1729990800;
  auto zone = [&](int64_t t) { return zone_back(change, t); };
  auto twice = local_datetime_to_filetime_in(2024, 10, 27, 2, 30, 0, zone);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->value, unix_seconds_to_filetime(change - 1800)->value);
}

TEST(LocalDatetime, SystemZone) {
  auto offset = os::utc_offset_at(315532800);
  if (!offset || *offset != 0) GTEST_SKIP() << "the system zone is not UTC";
  EXPECT_EQ(local_datetime_to_filetime(1980, 1, 1, 0, 0, 0)->value, 119600064000000000ull);
  EXPECT_FALSE(local_datetime_to_filetime(2100, 2, 29, 0, 0, 0));
}

TEST(EntryMetaTest, SymlinkModes) {
  EXPECT_TRUE((EntryMeta{std::nullopt, 0xA1FF}).is_symlink());
  EXPECT_FALSE((EntryMeta{std::nullopt, 0x81A4}).is_symlink());
  EXPECT_FALSE((EntryMeta{std::nullopt, 0x41ED}).is_symlink());
  EXPECT_FALSE((EntryMeta{std::nullopt, std::nullopt}).is_symlink());
}

TEST(WorkerCount, Rule) {
  struct Case {
    uint64_t threads;
    unsigned processors;
    size_t want;
  };
  const Case cases[] = {
      {0, 16, 16},  // automatic: one per logical processor
      {0, 0, 1},    // the system reports none: one
      {3, 16, 3},   // the user's count wins
      {64, 4, 64},  // even above the processor count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.processors << " processors");
    EXPECT_EQ(worker_count_for(c.threads, c.processors), c.want);
  }
}

// The automatic count is this machine's processor count, as the standard
// library finds it by its own road.
TEST(WorkerCount, AutomaticIsTheProcessorCount) {
  const unsigned reported = std::thread::hardware_concurrency();
  if (reported == 0) GTEST_SKIP() << "the standard library cannot count the processors";
  EXPECT_EQ(worker_count(0), reported);
  EXPECT_EQ(worker_count(5), 5u);
}

TEST(JobProgressTest, CurrentEntry) {
  JobProgress p;
  EXPECT_EQ(p.current_entry(), "");
  set_current_entry(p, "a/very/long/name.txt");
  set_current_entry(p, "b");
  EXPECT_EQ(p.current_entry(), "b");
}

}  // namespace
}  // namespace quelva
