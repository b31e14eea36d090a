// The ZIP archive reader: finds the end-of-central-directory record (and its
// Zip64 companions), reads the central directory into memory, decodes names
// (UTF-8 when flag bit 11 is set or when a Unix-like host stored valid
// UTF-8, else code page 437, with the Info-ZIP Unicode Path field taking
// precedence when its checksum matches), and opens entries as byte readers
// that decrypt (ZipCrypto, WinZip AES), decompress and check size and CRC-32
// as they go.
//
// The API follows Go's archive/zip: open an archive over a byte source, look
// at its entries, open one for reading. The reader keeps no byte source of
// its own after opening; every operation that reads takes the source it
// should use, so several threads can read entries through sources of their
// own while sharing one parsed archive read-only.
//
// Opening is strict or searching. Strict: the central directory must start
// exactly at the offset the end record gives. Searching: when it does not,
// the directory is looked for right before the end record (where a writer
// puts it), and the difference becomes a base offset added to every stored
// offset; this opens archives with data in front of them (self-extractors)
// or offsets counted from elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/reader.h"
#include "core/result.h"
#include "core/zip_crypto.h"

namespace quelva {

// A random-access byte source. One object is used by one thread at a time.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual uint64_t size() const = 0;
  // Fills buf from `offset` or fails; a short source is an unexpected end
  // of file, never a short count.
  virtual IoResult<void> read_at(uint64_t offset, uint8_t* buf, size_t n) = 0;
};

// A source over bytes in memory (a mapped archive) that it does not own.
class MemoryZipSource final : public ZipSource {
 public:
  MemoryZipSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t size() const override { return size_; }
  IoResult<void> read_at(uint64_t offset, uint8_t* buf, size_t n) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// Fills the whole buffer with the archive bytes at an absolute offset; safe
// to call from many threads at once.
using ReadAtFn = std::function<IoResult<void>(uint64_t offset, uint8_t* buf, size_t n)>;

// Compression methods by their number in the headers.
enum ZipMethod : uint16_t {
  kZipStored = 0,
  kZipDeflated = 8,
  kZipDeflate64 = 9,
  kZipBzip2 = 12,
  kZipLzma = 14,
  kZipZstd = 93,
  kZipXz = 95,
  kZipPpmd = 98,
  kZipAes = 99,
};

// General-purpose flag bits.
constexpr uint16_t kZipFlagEncrypted = 0x0001;
constexpr uint16_t kZipFlagDataDescriptor = 0x0008;
constexpr uint16_t kZipFlagStrongEncryption = 0x0040;  // PKWARE's, not WinZip AES
constexpr uint16_t kZipFlagUtf8 = 0x0800;

// One central-directory record.
struct ZipEntry {
  std::string name;           // decoded as described above
  std::vector<uint8_t> raw_name;
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;        // as stored: 99 for WinZip AES
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;  // absolute: the base offset is added
  uint32_t external_attributes = 0;
  std::vector<uint8_t> extra;  // the central extra field as stored

  // WinZip AES field (0x9901), when present with its 7 data bytes.
  bool has_aes = false;
  uint16_t aes_version = 0;  // 1: AE-1, 2: AE-2
  uint8_t aes_strength = 0;  // 1, 2, 3: AES-128, -192, -256
  uint16_t aes_method = 0;   // the real compression method

  uint8_t host_system() const { return uint8_t(version_made_by >> 8); }
  bool is_encrypted() const { return (flags & kZipFlagEncrypted) != 0; }
  // The method the data is compressed with: the AES field's for AES entries.
  uint16_t actual_method() const { return has_aes ? aes_method : method; }
  // A folder: the stored name ends in '/' or '\'.
  bool is_dir() const { return !raw_name.empty() && (raw_name.back() == '/' || raw_name.back() == '\\'); }
  // Whether the DOS date and time hold a real calendar time.
  bool dos_time_valid() const;
  // What the data is encrypted with: WinZip AES when the AES field is
  // present, else ZipCrypto when flag bit 0 is set.
  ZipEncryption encryption() const;
};

class ZipArchive {
 public:
  // Reads the end records and the central directory through `source`.
  static Result<ZipArchive, ZipError> open(ZipSource& source, bool strict);
  // Strict first, then searching; the second error is returned.
  static Result<ZipArchive, ZipError> open_any(ZipSource& source);

  size_t size() const { return entries_.size(); }
  const ZipEntry& entry(size_t i) const { return entries_[i]; }
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // What was added to every stored offset (0 unless the search moved it).
  uint64_t base_offset() const { return base_offset_; }
  uint64_t archive_size() const { return archive_size_; }

  // Reads entry i's local header and gives the offset of its first data
  // byte: header offset + 30 + the name and extra lengths of the local header.
  Result<uint64_t, ZipError> data_start(size_t i, ZipSource& source) const;

  // Opens entry i for reading over `source` (taken over by the reader).
  // The reader decrypts, decompresses and fails at its end with invalid
  // data "checksum mismatch" when size or CRC-32 differ; for WinZip AES it
  // also checks the authentication code before reporting its end. Fails
  // without a password for an encrypted entry ("Password required to
  // decrypt file"), with InvalidPassword when the password check fails, and
  // with UnsupportedMethod for methods this reader does not decode (among
  // them LZMA and XZ, which the driver decodes itself).
  Result<std::unique_ptr<ByteReader>, ZipError> open_entry(size_t i, std::unique_ptr<ZipSource> source,
                                                           const std::optional<std::string>& password) const;

 private:
  std::vector<ZipEntry> entries_;
  uint64_t base_offset_ = 0;
  uint64_t archive_size_ = 0;
};

// --- the readers of an entry's chain ------------------------------------------------

// The bytes [start, start + length) of the archive, at most 1 MiB per read.
// A read of the archive that fails (other than by the archive being short)
// is also noted in `failure`, which outlives the reader: a driver reports it
// as the archive's I/O error even after the chain is gone.
class SectionReader final : public ByteReader {
 public:
  using FailureSlot = std::shared_ptr<std::optional<IoError>>;
  SectionReader(ReadAtFn read_at, uint64_t start, uint64_t length, FailureSlot failure = nullptr)
      : read_at_(std::move(read_at)), pos_(start), end_(start + length), failure_(std::move(failure)) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;
  uint64_t remaining() const { return end_ - pos_; }

 private:
  ReadAtFn read_at_;
  uint64_t pos_;
  uint64_t end_;
  FailureSlot failure_;
};

// Delivers at most `size` bytes and, at the end, checks that exactly `size`
// came and (when `check_crc`) that their CRC-32 matches; invalid data
// "checksum mismatch" otherwise. With an AES reader below, its code is
// checked too before the end is reported.
class Crc32CheckReader final : public ByteReader {
 public:
  Crc32CheckReader(std::unique_ptr<ByteReader> inner, uint64_t size, uint32_t expected, bool check_crc,
                   AesCtrHmacReader* aes = nullptr)
      : inner_(std::move(inner)), remaining_(size), expected_(expected), check_(check_crc), aes_(aes) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override;

 private:
  std::unique_ptr<ByteReader> inner_;
  uint64_t remaining_;
  uint32_t expected_;
  uint32_t crc_ = 0;
  bool check_;
  AesCtrHmacReader* aes_;  // inside inner_'s chain, or null
  bool done_ = false;
};

// Whether an entry's CRC-32 is checked: AE-2 entries store 0 instead (the
// authentication code protects them).
bool zip_crc_checked(const ZipEncryption& encryption, uint32_t stored_crc);

// A raw Deflate stream (no header) as a reader, decoded by zlib; 7z's
// Deflate coder uses it too.
std::unique_ptr<ByteReader> make_raw_inflate_reader(std::unique_ptr<ByteReader> inner);
// A Deflate64 stream decoded whole by the engine's own decoder into `size`
// bytes; `compressed` is its length when known, else the input is read to
// its end (both within the decode budget).
std::unique_ptr<ByteReader> make_deflate64_reader(std::unique_ptr<ByteReader> inner,
                                                  std::optional<uint64_t> compressed, uint64_t size);

// Code page 437 bytes as UTF-8.
std::string cp437_to_utf8(const uint8_t* data, size_t n);

// Hosts of the "version made by" field whose writers store names in UTF-8.
inline constexpr uint8_t kZipHostUnix = 3;
inline constexpr uint8_t kZipHostMacOs = 19;

// An entry name as UTF-8: UTF-8 when flag bit 11 says so (invalid bytes
// become U+FFFD); without the flag, UTF-8 too when a Unix-like host wrote it
// and it is valid UTF-8; otherwise code page 437.
std::string zip_entry_name(const uint8_t* raw, size_t n, uint16_t flags, uint8_t host_system);

}  // namespace quelva
