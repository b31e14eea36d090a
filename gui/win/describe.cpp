/*
 * Turns a file's size and modification time into one line of text. The time passes from FILETIME
 * ticks to seconds and nanoseconds around the Unix epoch, then to a calendar date at the local UTC
 * offset. A time outside the supported range becomes an empty optional, which describe_file
 * answers by leaving the date out.
 */
#include "gui/win/describe.h"

#include <cstdio>

#include "core/os/os.h"

namespace quelva::gui {

std::string format_size(uint64_t bytes) {
  char buf[48];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    return buf;
  }
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Stops at the last unit, so a huge size stays in TB with a large number. 1536 bytes are divided
  // once and give "1.5 KB".
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    unit++;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date, and back
// (H. Hinnant's algorithms, exact for every year an int64 holds here).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count towards the previous year, so a leap day falls at the end of the
  // counted year and 1 March is day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Both limits stay about 26 hours inside the years -9999 and 9999, so adding a UTC offset cannot
// push the date out of that range.
const int64_t kMinSeconds = days_from_civil(-9999, 1, 2) * 86400 + 1 * 3600 + 59 * 60 + 59;
const int64_t kMaxSeconds = days_from_civil(9999, 12, 30) * 86400 + 22 * 3600;

// Division in C++ rounds towards zero; this rounds down, so -1 / 86400 gives -1, the day before
// the epoch.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::optional<Timestamp> filetime_to_timestamp(FileTime t) {
  const int64_t v = static_cast<int64_t>(t.value);
  const int64_t offset = static_cast<int64_t>(os::kFileTimeUnixEpoch);
  // |v - offset| cannot overflow: v >= INT64_MIN and offset is far below
  // INT64_MAX, so compute in unsigned arithmetic.
  const bool negative = v < offset;
  const uint64_t d = negative ? static_cast<uint64_t>(offset) - static_cast<uint64_t>(v)
                              : static_cast<uint64_t>(v) - static_cast<uint64_t>(offset);
  int64_t seconds = static_cast<int64_t>(d / 10000000);
  int32_t nanos = static_cast<int32_t>(d % 10000000) * 100;
  // Both parts carry the same sign: 5000000 ticks before the epoch give 0 seconds and -500000000
  // nanoseconds.
  if (negative) seconds = -seconds, nanos = -nanos;
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  return Timestamp{seconds, nanos};
}

std::optional<CivilTime> civil_time_at_offset(FileTime t, int64_t utc_offset_seconds) {
  std::optional<Timestamp> ts = filetime_to_timestamp(t);
  if (!ts) return std::nullopt;
  // Civil time counts whole seconds down: -0.5 s is 23:59:59 of the day before.
  int64_t secs = ts->seconds - (ts->nanos < 0 ? 1 : 0) + utc_offset_seconds;
  int64_t days = floor_div(secs, 86400);
  int64_t rest = secs - days * 86400;
  CivilTime c;
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

std::optional<CivilTime> local_time_zone(FileTime t) {
  std::optional<Timestamp> ts = filetime_to_timestamp(t);
  if (!ts) return std::nullopt;
  // If the offset cannot be determined, the time is shown in UTC.
  return civil_time_at_offset(t, os::utc_offset_at(ts->seconds).value_or(0));
}

// An unknown size is named as such, while a missing or unsupported time is dropped.
std::string describe_file(std::optional<uint64_t> size, std::optional<FileTime> modified) {
  std::string text = size ? format_size(*size) : "unknown size";
  if (!modified) return text;
  std::optional<CivilTime> c = local_time_zone(*modified);
  if (!c) return text;
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[96];
  std::snprintf(buf, sizeof buf, " \xC2\xB7 modified %u %s %04lld, %02u:%02u", c->day, kMonths[c->month - 1],
                static_cast<long long>(c->year), c->hour, c->minute);
  return text + buf;
}

}  // namespace quelva::gui
