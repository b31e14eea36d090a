/*
 * Parses a ZIP archive's directory and opens its entries as checked byte streams. ZipArchive::open
 * finds the end record, reads the central directory in one piece and turns its records into the
 * entry list; open_any does this strictly first, then with searching. open_entry takes an entry
 * from that list, finds its data through the local header and stacks readers for the section,
 * decryption, decompression and the final check. Data moves only as the consumer reads, and the
 * verdict on size, checksum and authentication comes with the read that reaches the end.
 */
#include "core/zip_reader.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "core/checksum.h"
#include "core/deflate/inflate.h"
#include "core/ppmd.h"
#include "core/utf8.h"
#include "core/whole.h"

namespace quelva {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr size_t kEndLen = 22;
constexpr size_t kZip64EndLen = 56;
constexpr size_t kZip64LocatorLen = 20;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter.
// Widening first keeps the shift by 24 out of a signed int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

ZipError io_err(IoError e) { return ZipError::from_io(std::move(e)); }

// The upper half of code page 437.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

}  // namespace

std::string cp437_to_utf8(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(n);
  // ASCII bytes pass unchanged and the others go through the table: 0x81 is index 1, U+00FC, which
  // becomes two bytes, so the output can outgrow the reserved n.
  for (size_t i = 0; i < n; ++i) {
    if (data[i] < 0x80)
      out += char(data[i]);
    else
      append_utf8(out, kCp437High[data[i] - 0x80]);
  }
  return out;
}

std::string zip_entry_name(const uint8_t* raw, size_t n, uint16_t flags, uint8_t host_system) {
  std::string_view bytes(reinterpret_cast<const char*>(raw), n);
  if (flags & kZipFlagUtf8) return utf8_lossy(bytes);
  // Writers on Unix-like systems (Info-ZIP zip on Linux, macOS tools) store
  // the UTF-8 bytes of the file system without setting the flag. Such a name
  // is UTF-8 when it decodes as UTF-8: code-page-437 text with bytes above
  // 0x7F almost never does.
  const bool unix_like = host_system == kZipHostUnix || host_system == kZipHostMacOs;
  if (unix_like && is_valid_utf8(bytes)) return std::string(bytes);
  return cp437_to_utf8(raw, n);
}

IoResult<void> MemoryZipSource::read_at(uint64_t offset, uint8_t* buf, size_t n) {
  // Testing offset first keeps size_ - offset from wrapping, and the subtraction avoids an
  // overflowing offset + n. A range that does not fit copies nothing at all.
  if (offset > size_ || n > size_ - offset) return IoError::unexpected_eof();
  if (n) std::memcpy(buf, data_ + offset, n);
  return {};
}

ZipEncryption ZipEntry::encryption() const {
  // Asked first because WinZip AES entries set the general encryption flag too and would otherwise
  // be taken for ZipCrypto.
  if (has_aes) return WinZipAesEncryption{aes_strength};
  if (is_encrypted()) return ZipCryptoEncryption{zipcrypto_check_byte(flags, dos_time, crc32)};
  return NoEncryption{};
}

bool zip_crc_checked(const ZipEncryption& encryption, uint32_t stored_crc) {
  // AE-2 entries store 0 instead of a CRC-32 and rely on the authentication code. An AES entry
  // with any other stored value is still checked against it.
  return !(std::holds_alternative<WinZipAesEncryption>(encryption) && stored_crc == 0);
}

// --- the readers of an entry's chain ----------------------------------------------------

IoResult<size_t> SectionReader::read(uint8_t* buf, size_t n) {
  // Limited by the request, the rest of the section and 1 MiB, so pos_ cannot pass end_. With 300
  // bytes left and n = 8192, m is 300; at the end it is 0, which signals the end.
  const size_t m = size_t(std::min<uint64_t>({uint64_t(n), end_ - pos_, uint64_t(1) << 20}));
  if (m == 0) return size_t(0);
  auto r = read_at_(pos_, buf, m);
  if (!r.ok()) {
    // The first failure is kept, since later ones may only follow from it. An early end is left
    // out, so route_error does not report it as an archive that could not be read.
    if (failure_ && r.error().kind() != IoKind::UnexpectedEof && !*failure_) *failure_ = r.error();
    return std::move(r).error();
  }
  pos_ += m;
  return m;
}

IoResult<size_t> Crc32CheckReader::read(uint8_t* buf, size_t n) {
  if (n == 0 || done_) return size_t(0);
  // No more than the declared size is ever requested, so a decoder that could produce more cannot
  // flood the consumer. Once remaining_ is 0 the inner reader is not asked again.
  const size_t ask = size_t(std::min<uint64_t>(n, remaining_));
  if (ask > 0) {
    QV_TRY_ASSIGN(size_t got, inner_->read(buf, ask));
    if (got > 0) {
      crc_ = crc32_update(crc_, buf, got);
      remaining_ -= got;
      return got;
    }
  }
  // The end: all of the declared size, with the right checksum, and for an
  // AES entry an authentication code that matches all of the encrypted data.
  if (remaining_ != 0 || (check_ && crc_ != expected_)) return IoError::invalid_data("checksum mismatch");
  // The decoder may stop before the encrypted bytes run out, so finish() draws the rest through
  // the MAC. done_ is set only after that succeeds; a later read then meets the same error again
  // instead of a normal end.
  if (aes_) QV_TRY(aes_->finish());
  done_ = true;
  return size_t(0);
}

bool ZipEntry::dos_time_valid() const {
  // The date packs the day in bits 0 to 4, the month in bits 5 to 8 and the years since 1980
  // above: 0x5A61 is day 1, month 3, year 45, so 2025-03-01.
  unsigned month = (dos_date >> 5) & 15, day = dos_date & 31, year = (dos_date >> 9) + 1980;
  unsigned hour = dos_time >> 11, minute = (dos_time >> 5) & 63, sec2 = dos_time & 31;
  // The bit fields can hold more than a calendar allows, such as month 15 or hour 31. Seconds
  // count in steps of two, so 30 stands for 60 and still passes. The month has to be checked
  // before it indexes kDays.
  if (month < 1 || month > 12 || day < 1 || hour >= 24 || minute >= 60 || sec2 > 30) return false;
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The field reaches the year 2107, so the century rule matters: 2000 is a leap year and 2100 is
  // not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  unsigned limit = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= limit;
}

// --- opening -----------------------------------------------------------------

namespace {

// What the end records state, with Zip64 values already merged in. pos also marks where the
// directory should end, which the search in ZipArchive::open relies on.
struct EndRecord {
  uint64_t pos = 0;       // where the end record (or the Zip64 end record) starts
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
  bool zip64 = false;
};

Result<EndRecord, ZipError> find_end(ZipSource& src, bool strict) {
  const uint64_t size = src.size();
  if (size < kEndLen) return ZipError::invalid("could not find EOCD");
  // The comment length has 16 bits, so the end record starts within the last 22 + 65,535 bytes.
  const size_t tail_len = size_t(std::min<uint64_t>(size, kEndLen + 65535));
  std::vector<uint8_t> tail(tail_len);
  const uint64_t tail_start = size - tail_len;
  if (auto r = src.read_at(tail_start, tail.data(), tail_len); !r.ok()) return io_err(std::move(r).error());

  // The last signature whose comment fits inside the file.
  size_t at = SIZE_MAX;
  // Runs backwards from the last place a whole record fits; the check before the decrement lets i
  // = 0 be tried too. In a tail of 100 bytes, a signature at 70 passes with a comment of up to 8
  // bytes, as 70 + 22 + 8 = 100. Signature bytes inside other data are mostly sorted out by this
  // test.
  for (size_t i = tail_len - kEndLen + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSig && i + kEndLen + le16(&tail[i + 20]) <= tail_len) {
      at = i;
      break;
    }
  }
  if (at == SIZE_MAX) return ZipError::invalid("could not find EOCD");
  const uint8_t* e = &tail[at];
  EndRecord rec;
  rec.pos = tail_start + at;
  rec.entries = le16(e + 10);
  rec.cd_size = le32(e + 12);
  rec.cd_offset = le32(e + 16);

  // Zip64: a locator right before the end record points at the Zip64 end
  // record, whose 64-bit counts replace the saturated 16/32-bit ones.
  if (rec.pos >= kZip64LocatorLen) {
    uint8_t loc[kZip64LocatorLen];
    if (auto r = src.read_at(rec.pos - kZip64LocatorLen, loc, sizeof loc); !r.ok())
      return io_err(std::move(r).error());
    if (le32(loc) == kZip64LocatorSig) {
      // The offset the locator states, then the place right before the locator: with the end
      // record at 1000, the locator is at 980 and the second candidate at 924. That subtraction
      // can wrap for a small pos, which the break below catches before use.
      uint64_t candidates[2] = {le64(loc + 8), rec.pos - kZip64LocatorLen - kZip64EndLen};
      bool found = false;
      // Data put in front of the archive makes the stated offset wrong, and the second candidate
      // still finds the record. Strict mode accepts only the stated one.
      for (int c = 0; c < (strict ? 1 : 2) && !found; ++c) {
        uint64_t off = candidates[c];
        if (rec.pos < kZip64LocatorLen + kZip64EndLen && c == 1) break;
        if (off > size || size - off < kZip64EndLen) continue;
        uint8_t z[kZip64EndLen];
        if (auto r = src.read_at(off, z, sizeof z); !r.ok()) return io_err(std::move(r).error());
        if (le32(z) != kZip64EndSig) continue;
        // The Zip64 values replace all three, saturated or not. pos moves as well, because the
        // directory ends before the Zip64 record and not before the plain one.
        rec.entries = le64(z + 32);
        rec.cd_size = le64(z + 40);
        rec.cd_offset = le64(z + 48);
        rec.pos = off;
        rec.zip64 = true;
        found = true;
      }
      if (!found && strict) return ZipError::invalid("invalid zip64 end of central directory record");
    }
  }
  return rec;
}

// A read failure counts as no signature here, so the caller goes on to search or reports a missing
// directory.
bool central_sig_at(ZipSource& src, uint64_t off) {
  uint8_t sig[4];
  if (off > src.size() || src.size() - off < 4) return false;
  if (!src.read_at(off, sig, 4).ok()) return false;
  return le32(sig) == kCentralSig;
}

// Applies the Zip64 field, the Unicode path field and the AES field of one
// central record's extra data.
void parse_extra(ZipEntry& e, bool size32_full, bool csize32_full, bool offset32_full) {
  const uint8_t* p = e.extra.data();
  size_t n = e.extra.size();
  size_t i = 0;
  while (n - i >= 4) {
    uint16_t id = le16(p + i);
    // A length that runs past the extra data is cut to what is left. That keeps i at or below n,
    // so n - i in the loop condition cannot wrap.
    size_t len = std::min<size_t>(le16(p + i + 2), n - i - 4);
    const uint8_t* d = p + i + 4;
    if (id == 0x0001) {
      // The Zip64 field holds values only for the saturated 32-bit fields, in this fixed order, so
      // k advances only past those. If just the offset was 0xFFFFFFFF, it sits at d + 0. A value
      // that does not fit leaves the 32-bit one in place.
      size_t k = 0;
      if (size32_full && k + 8 <= len) e.uncompressed_size = le64(d + k), k += 8;
      if (csize32_full && k + 8 <= len) e.compressed_size = le64(d + k), k += 8;
      if (offset32_full && k + 8 <= len) e.local_header_offset = le64(d + k), k += 8;
    } else if (id == 0x7075 && len >= 5 && d[0] == 1) {
      // Info-ZIP Unicode Path: valid only for the very name it was made for.
      uint32_t crc = crc32_update(0, e.raw_name.data(), e.raw_name.size());
      // A tool that renames the entry without knowing this field leaves a stale path behind; the
      // CRC-32 of the raw name then differs and the ordinary name stays.
      if (crc == le32(d + 1)) e.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(d + 5), len - 5));
    } else if (id == 0x9901 && len >= 7) {
      e.has_aes = true;
      e.aes_version = le16(d);
      e.aes_strength = d[4];
      e.aes_method = le16(d + 5);
    }
    i += 4 + len;
  }
}

}  // namespace

// Memory an entry takes beside its name and extra field: its record here
// and what a run plans for it.
constexpr uint64_t kEntryCost = sizeof(ZipEntry) + 192;

Result<ZipArchive, ZipError> ZipArchive::open(ZipSource& src, bool strict) {
  auto end = find_end(src, strict);
  if (!end.ok()) return std::move(end).error();
  const EndRecord& rec = end.value();
  const uint64_t size = src.size();

  // Where the directory starts: at its stored offset, or (searching) right
  // before the end records, the difference being data in front of the archive.
  int64_t base = 0;
  uint64_t cd_start = rec.cd_offset;
  // An empty archive has no central record, so there is no signature to look for.
  bool empty = rec.entries == 0 && rec.cd_size == 0;
  if (!empty && !central_sig_at(src, cd_start)) {
    if (strict || rec.cd_size > rec.pos) return ZipError::invalid("could not find central directory");
    // With a stored offset of 500, a directory of 200 bytes and end records at 800, the directory
    // is tried at 600; base becomes 100, the length of the data in front. The size test above
    // keeps the subtraction from wrapping.
    cd_start = rec.pos - rec.cd_size;
    if (!central_sig_at(src, cd_start)) return ZipError::invalid("could not find central directory");
    base = int64_t(cd_start - rec.cd_offset);
  }
  // This bounds the allocation below by the archive's own size.
  if (cd_start > size || rec.cd_size > size - cd_start) return ZipError::invalid("central directory out of range");

  std::vector<uint8_t> cd;
  try {
    cd.resize(size_t(rec.cd_size));
  } catch (const std::bad_alloc&) {
    return ZipError::invalid("central directory too large");
  }
  if (auto r = src.read_at(cd_start, cd.data(), cd.size()); !r.ok()) return io_err(std::move(r).error());

  ZipArchive a;
  a.archive_size_ = size;
  a.base_offset_ = uint64_t(base);
  // The entry list grows with the archive: it is held to the decode budget
  // (with the directory read above and the run's plan of each entry), so a
  // directory of millions of tiny records ends with a clear error instead of
  // taking gigabytes.
  const uint64_t budget = decode_budget_limit();
  uint64_t held = cd.size();
  // The stated count alone does not decide the reservation: 4,600 directory bytes hold at most 100
  // records of 46 bytes, whatever the end record says.
  a.entries_.reserve(size_t(std::min<uint64_t>({rec.entries, cd.size() / kCentralLen, budget / kEntryCost})));
  size_t i = 0;
  while (cd.size() - i >= 4 && le32(&cd[i]) == kCentralSig) {
    if (cd.size() - i < kCentralLen) return ZipError::invalid("truncated central directory");
    const uint8_t* h = &cd[i];
    size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (cd.size() - i - kCentralLen < name_len + extra_len + comment_len)
      return ZipError::invalid("truncated central directory");
    // The name counts twice because both raw_name and the decoded name are kept. The charge comes
    // before the record is built, so the budget stops the loop in time.
    held += kEntryCost + 2 * name_len + extra_len;
    if (held > budget)
      return ZipError::unsupported("the list of entries needs more memory than the decode budget allows "
                                   "(QUELVA_BUDGET_MB)");
    ZipEntry e;
    e.version_made_by = le16(h + 4);
    e.version_needed = le16(h + 6);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.dos_time = le16(h + 12);
    e.dos_date = le16(h + 14);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    e.external_attributes = le32(h + 38);
    e.local_header_offset = le32(h + 42);
    const uint8_t* name = h + kCentralLen;
    e.raw_name.assign(name, name + name_len);
    e.name = zip_entry_name(name, name_len, e.flags, e.host_system());
    e.extra.assign(name + name_len, name + name_len + extra_len);
    // Has to come after raw_name, name and extra are set: it checks the raw name, may replace the
    // decoded one and walks the extra data. The three flags are taken from the 32-bit values
    // before the call overwrites them.
    parse_extra(e, e.uncompressed_size == 0xFFFFFFFF, e.compressed_size == 0xFFFFFFFF,
                e.local_header_offset == 0xFFFFFFFF);
    // base is negative when the stored directory offset was too large; the unsigned addition then
    // wraps and still gives the shifted offset.
    e.local_header_offset += uint64_t(base);
    a.entries_.push_back(std::move(e));
    i += kCentralLen + name_len + extra_len + comment_len;
  }
  // The 16-bit count of a plain end record wraps for 65,536 entries and more.
  uint64_t got = a.entries_.size();
  // A plain record for 70,000 entries stores 70,000 - 65,536 = 4,464, so only the low 16 bits are
  // compared. A Zip64 count has to match exactly.
  if (got != rec.entries && (rec.zip64 || (got & 0xFFFF) != (rec.entries & 0xFFFF)))
    return ZipError::invalid("central directory entry count mismatch");
  return a;
}

// The stored offsets get the first chance, so searching cannot reinterpret an archive that is
// consistent as it stands. If both attempts fail, the caller sees the error of the second.
Result<ZipArchive, ZipError> ZipArchive::open_any(ZipSource& src) {
  auto strict = open(src, true);
  if (strict.ok()) return strict;
  return open(src, false);
}

Result<uint64_t, ZipError> ZipArchive::data_start(size_t i, ZipSource& src) const {
  if (i >= entries_.size()) return ZipError::not_found();
  const ZipEntry& e = entries_[i];
  // The local header has its own name and extra lengths, which may differ from the central ones,
  // so the start cannot be computed from the directory. A header at 0 with lengths 8 and 28 gives
  // 30 + 8 + 28 = 66. The caller checks that the result lies in the archive.
  uint8_t h[kLocalLen];
  if (auto r = src.read_at(e.local_header_offset, h, sizeof h); !r.ok()) {
    if (r.error().kind() == IoKind::UnexpectedEof) return ZipError::invalid("invalid local file header");
    return io_err(std::move(r).error());
  }
  if (le32(h) != kLocalSig) return ZipError::invalid("invalid local file header signature");
  return e.local_header_offset + kLocalLen + le16(h + 26) + le16(h + 28);
}

// --- entry readers -------------------------------------------------------------

namespace {

constexpr size_t kInputPiece = 64 * 1024;

// Common shape of the library decompressors: an input buffer refilled from
// the inner reader; data errors are invalid data.
class ZlibInflateReader final : public ByteReader {
 public:
  explicit ZlibInflateReader(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)), in_(kInputPiece) {
    // Negative window bits select raw deflate, without the zlib header and trailer that ZIP
    // entries do not have.
    ok_ = inflateInit2(&z_, -15) == Z_OK;
  }
  ~ZlibInflateReader() override {
    if (ok_) inflateEnd(&z_);
  }
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (!ok_) return IoError::with_message(IoKind::OutOfMemory, "inflate cannot start");
    if (n == 0 || ended_) return size_t(0);
    // avail_out is a 32-bit count; without this limit a request of exactly 4 GiB would turn into
    // 0.
    n = std::min<size_t>(n, 1u << 30);
    z_.next_out = buf;
    z_.avail_out = uInt(n);
    for (;;) {
      if (z_.avail_in == 0 && !input_end_) {
        QV_TRY_ASSIGN(size_t got, inner_->read(in_.data(), in_.size()));
        input_end_ = got == 0;
        z_.next_in = in_.data();
        z_.avail_in = uInt(got);
      }
      int r = inflate(&z_, Z_NO_FLUSH);
      size_t produced = n - z_.avail_out;
      if (r == Z_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (r == Z_DATA_ERROR || r == Z_NEED_DICT) return IoError::invalid_data("invalid deflate stream");
      if (r == Z_MEM_ERROR) return IoError::with_message(IoKind::OutOfMemory, "inflate out of memory");
      // Z_BUF_ERROR, meaning no progress, also arrives here and leads to a refill. Output is
      // handed over before a missing end is reported, so the consumer gets all that could be
      // decoded.
      if (produced > 0) return produced;
      if (input_end_ && z_.avail_in == 0) return IoError::invalid_data("deflate stream cut short");
    }
  }

 private:
  std::unique_ptr<ByteReader> inner_;
  std::vector<uint8_t> in_;
  z_stream z_{};
  bool ok_ = false;
  bool input_end_ = false;
  bool ended_ = false;
};

// Works like ZlibInflateReader and stops after the first bzip2 stream.
class Bzip2Reader final : public ByteReader {
 public:
  explicit Bzip2Reader(std::unique_ptr<ByteReader> inner) : inner_(std::move(inner)), in_(kInputPiece) {
    ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
  }
  ~Bzip2Reader() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (!ok_) return IoError::with_message(IoKind::OutOfMemory, "bzip2 cannot start");
    if (n == 0 || ended_) return size_t(0);
    n = std::min<size_t>(n, 1u << 30);
    s_.next_out = reinterpret_cast<char*>(buf);
    s_.avail_out = unsigned(n);
    for (;;) {
      if (s_.avail_in == 0 && !input_end_) {
        QV_TRY_ASSIGN(size_t got, inner_->read(in_.data(), in_.size()));
        input_end_ = got == 0;
        s_.next_in = reinterpret_cast<char*>(in_.data());
        s_.avail_in = unsigned(got);
      }
      int r = BZ2_bzDecompress(&s_);
      size_t produced = n - s_.avail_out;
      if (r == BZ_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (r == BZ_MEM_ERROR) return IoError::with_message(IoKind::OutOfMemory, "bzip2 out of memory");
      // libbz2 returns BZ_OK even when it lacks input, so any other code left here is an error.
      // Data cut short is therefore noticed by the input test below, which also ends the loop.
      if (r != BZ_OK) return IoError::invalid_data("invalid bzip2 stream");
      if (produced > 0) return produced;
      if (input_end_ && s_.avail_in == 0) return IoError::invalid_data("bzip2 stream cut short");
    }
  }

 private:
  std::unique_ptr<ByteReader> inner_;
  std::vector<uint8_t> in_;
  bz_stream s_{};
  bool ok_ = false;
  bool input_end_ = false;
  bool ended_ = false;
};

// Unlike the two readers above, it goes on after a finished frame, so several frames in a row
// decode as one stream.
class ZstdReader final : public ByteReader {
 public:
  explicit ZstdReader(std::unique_ptr<ByteReader> inner)
      : inner_(std::move(inner)), d_(ZSTD_createDCtx()), in_(ZSTD_DStreamInSize()) {}
  ~ZstdReader() override { ZSTD_freeDCtx(d_); }
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (!d_) return IoError::with_message(IoKind::OutOfMemory, "zstd cannot start");
    if (n == 0) return size_t(0);
    ZSTD_outBuffer out{buf, n, 0};
    for (;;) {
      if (in_pos_ == in_len_ && !input_end_) {
        QV_TRY_ASSIGN(size_t got, inner_->read(in_.data(), in_.size()));
        input_end_ = got == 0;
        in_pos_ = 0;
        in_len_ = got;
      }
      if (in_pos_ == in_len_ && input_end_) {
        if (out.pos > 0) return out.pos;
        if (!frame_done_) return IoError::invalid_data("zstd stream cut short");
        return size_t(0);
      }
      ZSTD_inBuffer in{in_.data(), in_len_, in_pos_};
      size_t r = ZSTD_decompressStream(d_, &out, &in);
      in_pos_ = in.pos;
      if (ZSTD_isError(r)) return IoError::invalid_data(std::string("invalid zstd stream: ") + ZSTD_getErrorName(r));
      // zstd returns 0 when a frame is fully decoded and flushed; any other value means that more
      // is expected.
      frame_done_ = r == 0;
      if (out.pos > 0) return out.pos;
    }
  }

 private:
  std::unique_ptr<ByteReader> inner_;
  ZSTD_DCtx* d_;
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0, in_len_ = 0;
  bool input_end_ = false;
  bool frame_done_ = false;
};

// Deflate64 runs on the engine's own whole-buffer decoder: the compressed
// data is read in full first. A declared size beyond what the format could
// produce from the compressed bytes, or beyond the decode budget, is refused
// before anything is allocated. Without a known compressed size (a 7z coder
// behind others) the input is read to its end within the budget.
class Deflate64Reader final : public ByteReader {
 public:
  Deflate64Reader(std::unique_ptr<ByteReader> inner, std::optional<uint64_t> compressed, uint64_t size)
      : inner_(std::move(inner)), compressed_(compressed), size_(size) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (!decoded_) QV_TRY(decode());
    size_t m = size_t(std::min<uint64_t>(n, out_.size() - pos_));
    std::memcpy(buf, out_.data() + pos_, m);
    pos_ += m;
    return m;
  }

 private:
  // One length symbol of 18 bits can give 65,538 bytes.
  static constexpr uint64_t kMaxRatio = 29200;
  static IoError too_large() {
    return IoError::with_message(IoKind::OutOfMemory, "deflate64 entry larger than the decode budget");
  }

  IoResult<std::optional<InflateInput>> read_input() {
    const uint64_t budget = decode_budget_limit();
    if (compressed_) {
      // 65,538 bytes from 18 bits are about 29,128 per input byte, which the ratio rounds up. Ten
      // compressed bytes allow at most 292,064. This keeps a tiny entry from claiming a huge
      // output buffer.
      if (size_ > *compressed_ * kMaxRatio + 64) return IoError::invalid_data("impossible deflate64 size");
      if (*compressed_ + size_ > budget) return too_large();
      auto input = InflateInput::allocate(size_t(*compressed_));
      if (!input) return IoError::with_message(IoKind::OutOfMemory, "out of memory");
      QV_TRY(read_exact(*inner_, input->data(), size_t(*compressed_)));
      return input;
    }
    std::vector<uint8_t> packed;
    for (;;) {
      const size_t old = packed.size();
      // Tested before each growth, with the later output counted in, since both buffers exist at
      // the same time during decoding.
      if (old + size_ > budget) return too_large();
      packed.resize(old + (1u << 20));
      QV_TRY_ASSIGN(size_t got, inner_->read(packed.data() + old, 1u << 20));
      // Cuts the buffer to what arrived, so the next piece follows without a gap.
      packed.resize(old + got);
      if (got == 0) break;
    }
    if (size_ > uint64_t(packed.size()) * kMaxRatio + 64) return IoError::invalid_data("impossible deflate64 size");
    return InflateInput::copy_of(packed);
  }

  IoResult<void> decode() {
    decoded_ = true;
    QV_TRY_ASSIGN(auto input, read_input());
    auto output = InflateOutput::allocate(size_t(size_));
    if (!input || !output) return IoError::with_message(IoKind::OutOfMemory, "out of memory");
    auto r = inflate_into(input->view(), output->buffer(), size_t(size_), DeflateFormat::Deflate64);
    if (!r.ok()) return IoError::invalid_data("invalid deflate64 stream");
    out_ = std::move(*output).take();
    // The decoder may produce less than size_. The result is passed on as it is, and
    // Crc32CheckReader finds the missing bytes when this reader ends early.
    out_.resize(r.value().produced);
    return {};
  }

  std::unique_ptr<ByteReader> inner_;
  std::optional<uint64_t> compressed_;
  uint64_t size_;
  std::vector<uint8_t> out_;
  size_t pos_ = 0;
  bool decoded_ = false;
};

// PPMd reads its parameters from the data when it starts; starting it on
// the first read lets a damaged (or wrongly decrypted) header count as an
// error of the entry's data, like any later decoding error.
class PpmdDeferredReader final : public ByteReader {
 public:
  PpmdDeferredReader(std::unique_ptr<ByteReader> inner, uint64_t size) : inner_(std::move(inner)), size_(size) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    if (!decoder_) {
      // No decoder and no inner reader means that an earlier start took the input and failed; the
      // data cannot be read again.
      if (!inner_) return IoError::invalid_data("damaged PPMd data");
      QV_TRY_ASSIGN(decoder_, new_ppmd_zip_reader(std::move(inner_), size_));
    }
    return decoder_->read(buf, n);
  }

 private:
  std::unique_ptr<ByteReader> inner_;
  std::unique_ptr<ByteReader> decoder_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<ByteReader> make_raw_inflate_reader(std::unique_ptr<ByteReader> inner) {
  return std::make_unique<ZlibInflateReader>(std::move(inner));
}

std::unique_ptr<ByteReader> make_deflate64_reader(std::unique_ptr<ByteReader> inner,
                                                  std::optional<uint64_t> compressed, uint64_t size) {
  return std::make_unique<Deflate64Reader>(std::move(inner), compressed, size);
}

Result<std::unique_ptr<ByteReader>, ZipError> ZipArchive::open_entry(
    size_t i, std::unique_ptr<ZipSource> source, const std::optional<std::string>& password) const {
  if (i >= entries_.size()) return ZipError::not_found();
  const ZipEntry& e = entries_[i];
  auto start = data_start(i, *source);
  if (!start.ok()) return std::move(start).error();
  uint64_t data = start.value();
  // Checked before a reader is built, in the form that cannot overflow: data + compressed_size
  // might wrap.
  if (data > archive_size_ || e.compressed_size > archive_size_ - data)
    return ZipError::invalid("entry data out of range");

  uint16_t method = e.actual_method();
  if (e.flags & kZipFlagStrongEncryption) return ZipError::unsupported("PKWARE strong encryption");
  // For AES entries the method field is only a marker, and the real method stands in the extra
  // field, so one without the other cannot be decoded.
  if (e.method == kZipAes && !e.has_aes) return ZipError::invalid("AES entry without its extra field");
  // Done before the password is asked for, so an entry that could not be decoded anyway is
  // reported as such. LZMA and XZ end in the default case here; decode_zip_entry_own handles them.
  switch (method) {
    case kZipStored: case kZipDeflated: case kZipDeflate64: case kZipBzip2: case kZipZstd: case kZipPpmd: break;
    default: return ZipError::unsupported_method(method);
  }

  // The lambda holds a share of the source, which therefore lives as long as the reader chain that
  // reads through it.
  std::shared_ptr<ZipSource> shared_source(std::move(source));
  ReadAtFn read_at = [shared_source](uint64_t off, uint8_t* buf, size_t n) {
    return shared_source->read_at(off, buf, n);
  };
  std::unique_ptr<ByteReader> cur = std::make_unique<SectionReader>(read_at, data, e.compressed_size);
  const ZipEncryption encryption = e.encryption();
  AesCtrHmacReader* aes = nullptr;
  uint64_t overhead = 0;
  if (!std::holds_alternative<NoEncryption>(encryption)) {
    if (!password) return ZipError::password_required();
    auto decrypted = open_zip_decryption(std::move(cur), encryption, *password);
    if (!decrypted.ok()) {
      if (decrypted.error().kind() == IoKind::PermissionDenied) return ZipError::invalid_password();
      if (decrypted.error().kind() == IoKind::InvalidData) return ZipError::invalid(decrypted.error().text());
      return io_err(std::move(decrypted).error());
    }
    cur = std::move(decrypted->reader);
    aes = decrypted->aes;
    overhead = decrypted->overhead;
  }
  // A stored entry is as long as its content plus the encryption bytes: 100 bytes under AES
  // strength 3 take 128, with an overhead of 28. The first test keeps the subtraction from
  // wrapping.
  if (method == kZipStored && (e.compressed_size < overhead || e.compressed_size - overhead != e.uncompressed_size))
    return ZipError::invalid("stored entry sizes differ");

  switch (method) {
    case kZipDeflated: cur = std::make_unique<ZlibInflateReader>(std::move(cur)); break;
    case kZipDeflate64: {
      // Data shorter than its encryption overhead is found out by the
      // decryption reader; the decoder then just reads nothing.
      uint64_t packed = e.compressed_size > overhead ? e.compressed_size - overhead : 0;
      cur = std::make_unique<Deflate64Reader>(std::move(cur), packed, e.uncompressed_size);
      break;
    }
    case kZipBzip2: cur = std::make_unique<Bzip2Reader>(std::move(cur)); break;
    case kZipZstd: cur = std::make_unique<ZstdReader>(std::move(cur)); break;
    case kZipPpmd: cur = std::make_unique<PpmdDeferredReader>(std::move(cur), e.uncompressed_size); break;
    default: break;
  }
  // The aes pointer leads to a reader inside the chain that is moved in here, so the two live
  // equally long.
  return std::unique_ptr<ByteReader>(std::make_unique<Crc32CheckReader>(
      std::move(cur), e.uncompressed_size, e.crc32, zip_crc_checked(encryption, e.crc32), aes));
}

}  // namespace quelva
