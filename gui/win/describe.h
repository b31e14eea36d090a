// Texts about files that several windows show: sizes, and a file's size and
// local modification time as the Replace page describes it; with the
// conversion of Windows file times into timestamps and local civil time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.h"

namespace quelva::gui {

// Below 1024 "N B"; otherwise one decimal and KB, MB, GB or TB:
// 1024 -> "1.0 KB", 1572864 -> "1.5 MB", 2^50 -> "1024.0 TB".
std::string format_size(uint64_t bytes);

// Seconds and nanoseconds since 1970-01-01 UTC, both with the same sign.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The FILETIME (read as a signed count) as a timestamp; nothing outside
// -9999-01-02 01:59:59 UTC .. 9999-12-30 22:00:00 UTC (that last second's
// fractions included).
std::optional<Timestamp> filetime_to_timestamp(FileTime t);

struct CivilTime {
  int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The file time in the system's time zone (UTC when the zone is unknown);
// nothing when out of range.
std::optional<CivilTime> local_time_zone(FileTime t);
// The same at a fixed offset from UTC (seconds east).
std::optional<CivilTime> civil_time_at_offset(FileTime t, int64_t utc_offset_seconds);

// "unknown size" or format_size; then, with a time in range,
// " \u00b7 modified 3 Feb 2024, 14:05" in local time.
std::string describe_file(std::optional<uint64_t> size, std::optional<FileTime> modified);

}  // namespace quelva::gui
