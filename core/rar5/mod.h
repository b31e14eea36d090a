// The native RAR 5 reader: the header walk over all volumes of an archive,
// and reading any byte range of a file's packed data in plain text.
//
// read_rar5_archive maps one volume at a time, walks its header blocks (see
// core/rar5/header.h; encrypted header areas are decrypted with the keys of
// core/rar5/crypt.h) and collects the file records that the native decoders
// may take. It never guesses: any inconsistency, a version it does not know
// or a header it cannot decrypt makes the whole archive "not native", and
// the caller hands it to the UnRAR library, which then reports the
// archive's real problem. Single files that the native decoders cannot take
// (links, unknown hashes, keys it cannot derive, no checksum, ...) stay in
// the list with `eligible` false.
//
// A file split over volumes becomes one record with one piece per volume;
// its packed data is the concatenation of the pieces. Entry indices count
// every file header once (folders included, a split file once), the same
// way the UnRAR path counts them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/os/os.h"
#include "core/rar5/crypt.h"
#include "core/rar5/header.h"
#include "core/records.h"

namespace quelva {

namespace fs = std::filesystem;

// One data area of a file in one volume.
struct Rar5Piece {
  Rar5KeyRef hash_key;    // converts `checksum`; only with a checksum
  Rar5Checksum checksum;  // packed bytes of this piece (all but a split file's last piece)
  uint64_t volume = 0;    // index into Rar5Archive::volumes
  uint64_t offset = 0;    // where the bytes lie in that volume file
  uint64_t size = 0;
};

struct Rar5File {
  std::string name;  // stored name, UTF-8 with invalid sequences replaced
  std::vector<Rar5Piece> pieces;
  bool unix = false;        // attributes are Unix mode bits
  uint32_t attributes = 0;
  Rar5KeyRef hash_key;      // the checksum is a MAC under this key
  Rar5Checksum checksum;
  uint64_t entry_index = 0;
  uint64_t unpacked_size = 0;
  uint64_t packed_size = 0;
  Rar5KeyRef file_key;      // encrypted data
  std::array<uint8_t, 16> iv{};
  uint64_t dictionary_size = 0;
  std::optional<FileTime> mtime;
  bool folder = false;
  bool link = false;        // a link or junction record: never made, natively or otherwise
  bool format_v1 = false;   // compression format version 1 (larger distance alphabet)
  bool eligible = false;    // the native decoders may take it
  uint8_t method = 0;       // 0 stored, 1..5 compressed

  bool encrypted() const { return file_key != nullptr; }
  bool compressed() const { return method != 0; }
  // The modification time and, for Unix archives, the mode.
  EntryMeta meta() const;
};

struct Rar5Archive {
  std::vector<Rar5File> files;
  std::vector<fs::path> volumes;  // the first is the archive path given
  bool solid = false;
};

// Reads and checks one header block at `offset` of a mapped volume, in the
// plain form, or in the encrypted form when `header_key` is given.
std::optional<Rar5Header> read_rar5_header(const uint8_t* data, size_t size, uint64_t offset,
                                           const Rar5Key* header_key);

// The archive's files; nothing when the archive is not native (the whole
// archive goes to the UnRAR path). The only error is a volume that cannot
// be mapped (Io with its path). Uses the password and the search folders of
// `options`; never asks for a missing volume.
CoreResult<std::optional<Rar5Archive>> read_rar5_archive(const fs::path& archive, const Options& options);

// The archive's volume files, opened for positional reads in order; Io
// with the path of the first that cannot be opened.
CoreResult<std::vector<os::File>> open_volume_handles(const std::vector<fs::path>& volumes);

// Appends the plain bytes [start, end) of the file's packed data to `out`,
// reading across its pieces and decrypting from the nearest 16-byte
// boundary. Returns true on any failure (a range past the packed size, an
// unreadable or short volume); what was appended is then meaningless.
bool read_packed_range(const Rar5File& file, const std::vector<os::File>& volumes, uint64_t start, uint64_t end,
                       std::vector<uint8_t>& out);

// Exposed for tests: the file-time extra record (after its type vint) as a
// FILETIME, or nothing when it yields none.
std::optional<uint64_t> rar5_time_record(const uint8_t* rec, size_t n);

}  // namespace quelva
