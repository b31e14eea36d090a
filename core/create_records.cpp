// The ZIP records the creator writes: local and central headers with their
// Zip64, NTFS and WinZip AES extra fields, the end records, and MS-DOS
// times. All integers are little-endian.
//
// Zip64 is used sparingly so that old readers keep working: a central header
// carries the Zip64 field only for the values that do not fit in 32 bits
// (0xffffffff itself is reserved as the "look in Zip64" marker, so the limit
// is 0xfffffffe), and the Zip64 end records appear only when the central
// directory's offset or size, or the entry count, need them.
#include <cstring>

#include "core/create.h"

namespace quelva {
namespace {

class ByteWriter {
 public:
  explicit ByteWriter(size_t reserve) { bytes_.reserve(reserve); }
  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

constexpr uint16_t kVersionMadeBy = 63;  // 6.3, host MS-DOS
constexpr uint16_t kVersionDefault = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kVersionAes = 51;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8 = 0x0800;

uint16_t general_flags(std::string_view name, bool encrypted) {
  uint16_t flags = encrypted ? kFlagEncrypted : 0;
  for (unsigned char c : name)
    if (c >= 0x80) return flags | kFlagUtf8;
  return flags;
}

uint16_t version_needed(bool encrypted, bool zip64_field) {
  if (encrypted) return kVersionAes;
  return zip64_field ? kVersionZip64 : kVersionDefault;
}

uint32_t clamp32(uint64_t v) { return v > kZip64Limit ? 0xffffffffu : static_cast<uint32_t>(v); }

IoResult<void> check_name(std::string_view name) {
  if (name.size() > kMaxEntryNameBytes)
    return IoError::with_message(IoKind::InvalidInput, "the name is longer than a ZIP archive allows (65535 bytes)");
  return {};
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// FILETIME to whole Unix seconds, the sub-second part dropped.
int64_t filetime_to_unix(FileTime t) {
  const auto ticks = static_cast<int64_t>(t.value) - static_cast<int64_t>(os::kFileTimeUnixEpoch);
  return floor_div(ticks, 10'000'000);
}

}  // namespace

DosDateTime dos_date_time_at_offset(FileTime t, int64_t utc_offset_seconds) {
  const int64_t local = filetime_to_unix(t) + utc_offset_seconds;
  const int64_t days = floor_div(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  if (year < 1980 || year > 2107) return {};
  const auto hour = static_cast<unsigned>(secs / 3600);
  const auto minute = static_cast<unsigned>(secs / 60 % 60);
  const auto second = static_cast<unsigned>(secs % 60);
  DosDateTime r;
  r.time = static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2);
  r.date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
  return r;
}

DosDateTime dos_date_time(FileTime t) {
  const int64_t unix = filetime_to_unix(t);
  return dos_date_time_at_offset(t, os::utc_offset_at(unix).value_or(0));
}

std::vector<uint8_t> aes_extra_field(uint16_t actual_method) {
  ByteWriter w(11);
  w.u16(0x9901);
  w.u16(7);
  w.u16(2);  // AE-2: the CRC-32 field holds 0, the HMAC protects the data
  w.u8('A');
  w.u8('E');
  w.u8(3);  // AES-256
  w.u16(actual_method);
  return w.take();
}

IoResult<std::vector<uint8_t>> build_local_header(const LocalHeaderFields& f) {
  if (auto ok = check_name(f.name); !ok) return std::move(ok).error();
  const uint16_t extra_len = static_cast<uint16_t>((f.zip64 ? 20 : 0) + (f.encrypted ? 11 : 0));
  ByteWriter w(kLocalHeaderBytes + f.name.size() + extra_len);
  w.u32(0x04034b50);
  w.u16(version_needed(f.encrypted, f.zip64));
  w.u16(general_flags(f.name, f.encrypted));
  w.u16(f.encrypted ? kMethodAes : f.method);
  w.u16(f.dos_time.time);
  w.u16(f.dos_time.date);
  w.u32(f.crc);
  // Without Zip64 the caller guarantees the sizes fit (they are either final
  // and small, or zero placeholders for a file that cannot outgrow them).
  w.u32(f.zip64 ? 0xffffffffu : static_cast<uint32_t>(f.compressed));
  w.u32(f.zip64 ? 0xffffffffu : static_cast<uint32_t>(f.uncompressed));
  w.u16(static_cast<uint16_t>(f.name.size()));
  w.u16(extra_len);
  w.bytes(f.name.data(), f.name.size());
  if (f.zip64) {
    w.u16(0x0001);
    w.u16(16);
    w.u64(f.uncompressed);
    w.u64(f.compressed);
  }
  if (f.encrypted) {
    auto aes = aes_extra_field(f.method);
    w.bytes(aes.data(), aes.size());
  }
  return w.take();
}

IoResult<std::vector<uint8_t>> build_central_header(const CentralHeaderFields& f) {
  if (auto ok = check_name(f.name); !ok) return std::move(ok).error();
  const bool big_uncompressed = f.uncompressed > kZip64Limit;
  const bool big_compressed = f.compressed > kZip64Limit;
  const bool big_offset = f.local_header_offset > kZip64Limit;
  const int zip64_values = big_uncompressed + big_compressed + big_offset;
  const bool zip64 = zip64_values > 0;
  const bool ntfs = f.write_time.value != 0 || f.access_time.value != 0 || f.creation_time.value != 0;
  const size_t extra_len = (zip64 ? 4 + 8 * zip64_values : 0) + (ntfs ? 36 : 0) + (f.encrypted ? 11 : 0);

  ByteWriter w(46 + f.name.size() + extra_len);
  w.u32(0x02014b50);
  w.u16(kVersionMadeBy);
  w.u16(version_needed(f.encrypted, zip64));
  w.u16(general_flags(f.name, f.encrypted));
  w.u16(f.encrypted ? kMethodAes : f.method);
  w.u16(f.dos_time.time);
  w.u16(f.dos_time.date);
  w.u32(f.crc);
  w.u32(clamp32(f.compressed));
  w.u32(clamp32(f.uncompressed));
  w.u16(static_cast<uint16_t>(f.name.size()));
  w.u16(static_cast<uint16_t>(extra_len));
  w.u16(0);  // comment length
  w.u16(0);  // disk number start
  w.u16(0);  // internal attributes
  w.u32(f.attributes);
  w.u32(clamp32(f.local_header_offset));
  w.bytes(f.name.data(), f.name.size());
  if (zip64) {
    w.u16(0x0001);
    w.u16(static_cast<uint16_t>(8 * zip64_values));
    if (big_uncompressed) w.u64(f.uncompressed);
    if (big_compressed) w.u64(f.compressed);
    if (big_offset) w.u64(f.local_header_offset);
  }
  if (ntfs) {
    w.u16(0x000a);
    w.u16(32);
    w.u32(0);  // reserved
    w.u16(0x0001);
    w.u16(24);
    w.u64(f.write_time.value);
    w.u64(f.access_time.value);
    w.u64(f.creation_time.value);
  }
  if (f.encrypted) {
    auto aes = aes_extra_field(f.method);
    w.bytes(aes.data(), aes.size());
  }
  return w.take();
}

std::vector<uint8_t> build_end_records(uint64_t cd_offset, uint64_t cd_size, uint64_t entries) {
  const bool zip64 = cd_offset > kZip64Limit || cd_size > kZip64Limit || entries > kZip64EntryLimit;
  ByteWriter w(zip64 ? 56 + 20 + 22 : 22);
  if (zip64) {
    // The Zip64 end record starts right after the central directory.
    const uint64_t zip64_end_offset = cd_offset + cd_size;
    w.u32(0x06064b50);
    w.u64(44);
    w.u16(kVersionZip64);
    w.u16(kVersionZip64);
    w.u32(0);
    w.u32(0);
    w.u64(entries);
    w.u64(entries);
    w.u64(cd_size);
    w.u64(cd_offset);

    w.u32(0x07064b50);
    w.u32(0);
    w.u64(zip64_end_offset);
    w.u32(1);
  }
  const uint16_t count16 = entries >= 0xffff ? 0xffff : static_cast<uint16_t>(entries);
  w.u32(0x06054b50);
  w.u16(0);
  w.u16(0);
  w.u16(count16);
  w.u16(count16);
  w.u32(cd_size >= 0xffffffff ? 0xffffffffu : static_cast<uint32_t>(cd_size));
  w.u32(cd_offset >= 0xffffffff ? 0xffffffffu : static_cast<uint32_t>(cd_offset));
  w.u16(0);
  return w.take();
}

}  // namespace quelva
