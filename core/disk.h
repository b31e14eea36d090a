// The disk an archive lies on: its storage kind, positional reading of the
// archive file from many threads, and a sequential reader with a growing
// read-ahead window over it.
//
// The storage kind picks how a driver reads: on a disk with a seek penalty
// (a rotating disk) reads go forward through the file one at a time; on
// solid-state storage many threads read at once.
//
// Every read names its own file offset, so readers share no file position.
// On a rotating disk (`serialise`) the pieces of all threads' reads are
// taken one at a time under one lock, and a piece is at most 16 MiB, so the
// disk serves one request at a time and a long read does not shut the
// others out. The keep-going check runs before every piece: a cancelled run
// stops reading within 16 MiB.
//
// ReadAheadReader turns the many small sequential reads of a ZIP reader into
// few large ones: a window of 64 KiB that doubles while reads continue where
// it ends, up to 16 MiB; a jump elsewhere starts again at 64 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/io_error.h"
#include "core/os/os.h"
#include "core/reader.h"

namespace quelva {

// Storage kind of the archive's volume.
enum class DiskKind : uint8_t { Hdd, Ssd };

// QUELVA_DISK ("hdd" / "ssd", exact) or the volume's seek-penalty report;
// anything unknown is Ssd. Never fails.
DiskKind detect_disk_kind(const std::filesystem::path& archive);
// The pure override rule: Hdd, Ssd, or nothing (ask the system).
std::optional<DiskKind> disk_kind_override(const std::optional<std::string>& env_value);

// One per archive and run, shared by every reader of the archive file.
struct ArchiveReadContext {
  os::File file;                     // the archive, open for reading
  std::function<bool()> keep_going;  // false once the run is cancelled; may be empty
  bool serialise = false;            // reads must not overlap (rotating disk)
  std::mutex lock;                   // held around each piece when serialise
};

// Largest piece of one positional read.
inline constexpr size_t kReadPiece = 16u << 20;

// Fills buf[0, len) from the file at `offset`, in pieces of at most 16 MiB
// with the keep-going check before each ("cancelled" when it says stop). A
// short file is "unexpected end of file".
IoResult<void> read_exact_at(ArchiveReadContext& ctx, uint64_t offset, uint8_t* buf, size_t len);

class ReadAheadReader final : public ByteReader {
 public:
  static constexpr size_t kInitialWindow = 64u << 10;
  static constexpr size_t kMaxWindow = 16u << 20;

  // `end` is the archive file's length.
  ReadAheadReader(ArchiveReadContext& source, uint64_t end) : source_(&source), end_(end) {}

  IoResult<size_t> read(uint8_t* buf, size_t n) override;
  void seek(uint64_t position) { position_ = position; }
  uint64_t position() const { return position_; }
  uint64_t end() const { return end_; }

  // For tests: the window as it stands.
  uint64_t window_start() const { return window_start_; }
  size_t window_length() const { return buffer_.size(); }
  size_t window_size() const { return window_size_; }

 private:
  ArchiveReadContext* source_;
  std::vector<uint8_t> buffer_;  // the window; its length is the valid bytes
  uint64_t end_;
  uint64_t position_ = 0;
  uint64_t window_start_ = 0;
  size_t window_size_ = kInitialWindow;
};

}  // namespace quelva
