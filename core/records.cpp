// Operations on the core records: the shown entry name of a JobProgress and
// the conversion of local calendar times to FILETIME.
#include "core/records.h"

#include <algorithm>

namespace quelva {

std::string JobProgress::current_entry() const {
  std::lock_guard<std::mutex> lock(name_mutex_);
  return current_entry_;
}

void set_current_entry(JobProgress& progress, std::string_view name) {
  std::lock_guard<std::mutex> lock(progress.name_mutex_);
  progress.current_entry_.assign(name.data(), name.size());  // reuses the storage
}

namespace {

constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
// 9999-12-31 23:59:59 UTC plus the widest zone offset, the last time shown.
constexpr int64_t kLastUnixSecond = 253402207200LL;

bool is_leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
  static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<FileTime> unix_seconds_to_filetime(int64_t seconds) {
  if (seconds < -kSecondsFrom1601To1970) return std::nullopt;
  const uint64_t since_1601 = static_cast<uint64_t>(seconds + kSecondsFrom1601To1970);
  if (since_1601 > static_cast<uint64_t>(INT64_MAX) / 10000000ull) return std::nullopt;
  return FileTime{since_1601 * 10000000ull};
}

std::optional<FileTime> local_datetime_to_filetime_in(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                                      uint8_t minute, uint8_t second,
                                                      const std::function<int64_t(int64_t)>& utc_offset_at) {
  if (month < 1 || month > 12) return std::nullopt;
  if (day == 0 || day > days_in_month(year, month)) return std::nullopt;
  if (hour >= 24 || minute >= 60 || second >= 60) return std::nullopt;

  // The wall-clock reading as if it were UTC.
  const int64_t wall = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;

  // The offsets in force a day before and a day after; between them lies at
  // most one change. An instant u = wall - offset is genuine when the zone
  // really has that offset at u.
  const int64_t before = utc_offset_at(wall - 86400);
  const int64_t after = utc_offset_at(wall + 86400);
  int64_t instant;
  const int64_t u_before = wall - before;
  const int64_t u_after = wall - after;
  const bool before_fits = utc_offset_at(u_before) == before;
  const bool after_fits = utc_offset_at(u_after) == after;
  if (before_fits && after_fits) instant = std::min(u_before, u_after);  // repeated hour: the earlier
  else if (before_fits) instant = u_before;
  else if (after_fits) instant = u_after;
  else instant = u_before;  // skipped hour: the offset before the change carries it forward

  if (instant > kLastUnixSecond) return std::nullopt;
  return unix_seconds_to_filetime(instant);
}

std::optional<FileTime> local_datetime_to_filetime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                                   uint8_t minute, uint8_t second) {
  return local_datetime_to_filetime_in(year, month, day, hour, minute, second, [](int64_t t) -> int64_t {
    return os::utc_offset_at(t).value_or(0);
  });
}

}  // namespace quelva
