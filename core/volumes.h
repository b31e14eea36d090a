// Archive inputs: what an archive path turns into before a driver reads it.
//
// An archive is a single file, a set of numbered parts (data.zip.001,
// data.zip.002, ...) joined into one byte range, or one volume of a RAR
// volume set (x.part1.rar, x.part2.rar ... or x.rar, x.r00, x.r01 ...).
// `open_input` finds the parts and decides the `ArchiveKind` from the bytes
// (core/detect.h); a file name never decides a kind.
//
// Numbered parts are opened once and shared by every reader through a
// reference-counted, immutable `VolumeSet`. Every read of a set names its own
// offset, so many threads can read it at once without a lock.
//
// RAR volume sets are only located here: the RAR driver opens the volumes
// itself. The volume resolver finds a missing part in extra folders or asks
// the user through the missing-volume callback, and remembers both answers
// for later calls made with the same options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/detect.h"
#include "core/error.h"
#include "core/os/os.h"
#include "core/reader.h"
#include "core/records.h"

namespace quelva {

namespace fs = std::filesystem;


// ---------------------------------------------------------------------------
// Numbered parts joined into one byte range.

struct VolumeSpan {
  os::File file;   // opened for reading
  uint64_t start;  // offset of the part's first byte in the joined range
  uint64_t len;
};

// The parts of a split archive in order. The spans tile [0, total) without
// gaps; a part of length 0 is an empty span. Immutable once built; closing
// happens when the last shared reference goes.
struct VolumeSet {
  std::vector<VolumeSpan> spans;
  uint64_t total() const { return spans.empty() ? 0 : spans.back().start + spans.back().len; }
};

// Fills buf[0, len) from the joined range at `offset`, crossing part
// boundaries as needed. Fails with "unexpected end of file" at or past `end`
// or when a part is shorter than its recorded length.
IoResult<void> read_whole_at(const VolumeSet& set, uint64_t end, uint64_t offset, uint8_t* buf, size_t len);

// A sequential reader over a shared VolumeSet. Copies share the set and keep
// their own position. One read never crosses a part boundary.
class VolumeReader final : public ByteReader {
 public:
  VolumeReader(std::shared_ptr<const VolumeSet> set, uint64_t end, uint64_t position = 0)
      : set_(std::move(set)), end_(end), position_(position) {}

  IoResult<size_t> read(uint8_t* buf, size_t n) override;
  void seek(uint64_t position) { position_ = position; }

  const std::shared_ptr<const VolumeSet>& set() const { return set_; }
  uint64_t end() const { return end_; }
  uint64_t position() const { return position_; }

 private:
  std::shared_ptr<const VolumeSet> set_;
  uint64_t end_;
  uint64_t position_;
};

// A read-only memory image of a whole archive file; unmapped when dropped.
class ArchiveMapping {
 public:
  ArchiveMapping() = default;
  explicit ArchiveMapping(os::Mapping m) : map_(std::move(m)) {}
  const uint8_t* data() const { return map_.data(); }
  size_t size() const { return map_.size(); }

 private:
  os::Mapping map_;
};

// Maps the whole file read-only. A failure is Io with the path; nothing
// falls back to reading the file into memory.
CoreResult<ArchiveMapping> map_archive(const fs::path& path);

// ---------------------------------------------------------------------------
// The opened input.

struct Input {
  // The file to read: the given path; for a RAR volume set the located first
  // volume; for numbered parts the located part 1.
  fs::path path;
  // The path that names the archive: `path`, except for numbered parts,
  // where it is part 1's path without its numeric extension.
  fs::path name_path;
  // Present only for numbered parts: a reader over the whole joined range.
  std::optional<VolumeReader> volumes;
  ArchiveKind kind = ArchiveKind::Tar;
  // Where the archive begins: after a self-extracting stub, else 0. The 7z
  // reader starts there; the UnRAR library finds a RAR archive behind its
  // stub by itself.
  uint64_t start = 0;
};

// Finds the parts of the archive at `path`, reads its head and decides its
// kind. Only `options.volumes` is used. Nothing stays open after a failure.
CoreResult<Input> open_input(const fs::path& path, const Options& options);

// A sequential reader over the input's bytes from offset 0: the joined parts
// or the archive file.
CoreResult<std::unique_ptr<ByteReader>> open_input_reader(const Input& input);

// The output file name of a single compressed stream: data.tar.gz gives
// data.tar, notes gives notes.out.
std::string single_stream_name(const fs::path& name_path);

// ---------------------------------------------------------------------------
// RAR volume names and the volume resolver.

struct RarVolumeNaming {
  enum class Style : uint8_t { PartNumbered, ExtensionNumbered };
  Style style = Style::PartNumbered;
  unsigned width = 1;  // PartNumbered: digits of the part number as given
  fs::path folder;     // empty for a bare file name
  std::string stem;    // the name before the volume suffix, as given
};

// Recognises RAR volume naming: name.partN.rar (N of any digit count), or
// name.rar with a name.r00 beside it, or name.rNN.
std::optional<RarVolumeNaming> rar_volume_set(const fs::path& path);
// The path of volume n (n >= 1).
fs::path rar_volume_name(const RarVolumeNaming& naming, uint64_t n);

// The path of a usable part at `path` or of the same name in one of the
// extra folders; never asks anybody.
std::optional<fs::path> find_volume(VolumeSearch& search, const fs::path& path);
// As find_volume, then asks the missing-volume callback once per part; a
// part nobody supplied is remembered as missing and never asked for again.
std::optional<fs::path> locate_next_volume(const VolumeResolver& resolver, const fs::path& path);

// Turns the error of a failed RAR extraction or listing into the one to
// report: a password error, or the name of the part that is missing.
CoreError explain_failure(const fs::path& archive, VolumeSearch& search, CoreError e);

// ---------------------------------------------------------------------------
// Small helpers shared with the tests.

// The text after the last '.' of a file name; nothing when the name has no
// extension ("..", or a name whose only '.' is its first character).
std::optional<std::string> file_extension(const std::string& file_name);
// A file name as UTF-8, or nothing when it is not valid Unicode.
std::optional<std::string> file_name_utf8(const fs::path& path);

}  // namespace quelva
