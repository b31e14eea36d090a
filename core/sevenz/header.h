// 7z archives: the parsed records and the header reader.
//
// A 7z archive is a 32-byte signature header, packed streams, and a "next
// header" at the end that describes everything: the packed streams (offset
// and size), the folders (small graphs of coders that turn packed streams
// into one unpacked stream, with its size and CRC), how each folder's
// output is cut into files (substreams), and the files themselves (names,
// times, attributes, which have no data). The next header may itself be
// packed and encrypted ("encoded"): then it describes one folder whose
// output is the real header.
//
// open_7z reads all of it into the plain records below. Every malformed
// header ends in one error, "damaged or unknown 7z header"; no list is
// sized by a number from the header before that number has been compared
// with the header's own length.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io_error.h"
#include "core/reader.h"
#include "core/records.h"
#include "core/volumes.h"

namespace quelva {

// The archive's bytes: a mapping of the whole file, or the joined parts of
// an archive split into numbered files.
struct ArchiveSource {
  std::span<const uint8_t> mapped;            // when `volumes` is null
  std::shared_ptr<const VolumeSet> volumes;   // split parts, read by position
  uint64_t total = 0;

  static ArchiveSource from_memory(std::span<const uint8_t> bytes) { return {bytes, nullptr, bytes.size()}; }
  static ArchiveSource from_volumes(std::shared_ptr<const VolumeSet> set) {
    uint64_t t = set->total();
    return {{}, std::move(set), t};
  }
  bool is_mapped() const { return volumes == nullptr; }
  // Exactly n bytes at `offset`; past the end "unexpected end of file".
  IoResult<void> read_at(uint64_t offset, uint8_t* buf, size_t n) const;
};

struct SevenzPackStream {
  uint64_t offset = 0;  // absolute, in the archive
  uint64_t size = 0;
};

struct SevenzCoder {
  std::vector<uint8_t> method;  // id bytes, 0..15
  std::vector<uint8_t> props;
  uint64_t inputs = 1;
  uint64_t outputs = 1;
};

struct SevenzBindPair {
  uint64_t input = 0;   // fed by
  uint64_t output = 0;  // this output
};

struct SevenzFolder {
  std::vector<SevenzCoder> coders;
  std::vector<SevenzBindPair> bind_pairs;
  std::vector<uint64_t> packed;        // input indices fed by packed streams, in order
  std::vector<uint64_t> unpack_sizes;  // one per output
  std::optional<uint32_t> crc;         // of the main output
  uint64_t first_pack = 0;             // index of its first pack stream in the archive
};

struct SevenzEntry {
  bool has_stream = false;
  uint64_t folder = 0;  // with a stream
  std::string name;     // UTF-8
  std::optional<uint32_t> crc;
  std::optional<uint32_t> mode;  // Unix-style, from the attributes' high half
  uint64_t size = 0;
  std::optional<uint64_t> mtime;  // Windows FILETIME
  bool is_dir = false;
  bool anti = false;
};

struct SevenzArchive {
  std::vector<SevenzPackStream> packs;
  std::vector<SevenzFolder> folders;
  std::vector<SevenzEntry> entries;
};

// The password of one archive run as UTF-16LE bytes (absent: none given;
// empty: the empty password) and the keys derived from it so far. Shared by
// every folder of the run; the bytes and keys are wiped when it goes.
class SevenzPassword {
 public:
  SevenzPassword() = default;
  ~SevenzPassword();
  SevenzPassword(const SevenzPassword&) = delete;
  SevenzPassword& operator=(const SevenzPassword&) = delete;

  bool present() const { return utf16_.has_value(); }
  std::span<const uint8_t> bytes() const { return utf16_ ? std::span<const uint8_t>(*utf16_) : std::span<const uint8_t>(); }

  // The key cached for `lookup`, if any.
  std::optional<std::array<uint8_t, 32>> cached(std::span<const uint8_t> lookup) const;
  void remember(std::span<const uint8_t> lookup, const std::array<uint8_t, 32>& key) const;

 private:
  friend std::unique_ptr<SevenzPassword> make_7z_password(const std::optional<std::string>& password);
  std::optional<std::vector<uint8_t>> utf16_;
  struct Entry {
    std::vector<uint8_t> lookup;
    std::array<uint8_t, 32> key;
  };
  mutable std::mutex mutex_;
  mutable std::vector<Entry> cache_;
};

std::unique_ptr<SevenzPassword> make_7z_password(const std::optional<std::string>& password);

// The first output that no bind pair consumes.
std::optional<uint64_t> folder_main_output(const SevenzFolder& folder);
// The unpack size of that output; 0 when every output is bound.
uint64_t folder_unpack_size(const SevenzFolder& folder);
// Some coder is 7zAES.
bool folder_is_encrypted(const SevenzFolder& folder);

// The one error of every malformed header.
CoreError sevenz_header_error();

// Reads and parses the whole header.
CoreResult<SevenzArchive> open_7z(const ArchiveSource& source, const SevenzPassword& password);

// Parses a plain header (the bytes after its 0x01); nothing on any fault.
std::optional<SevenzArchive> parse_7z_header(std::span<const uint8_t> bytes);

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(std::span<const uint8_t> bytes);

}  // namespace quelva
