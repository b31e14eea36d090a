// The records a front end hands the engine and gets back: Options (with the
// entry Selection, the VolumeResolver, the ConflictPolicy and the shared
// JobProgress), Summary, and the EntryMeta every driver passes with an entry.
//
// The engine asks the user for nothing except through the two callbacks held
// here (the conflict question and the missing-volume question), reports
// progress only through JobProgress, and takes pause and cancel only from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/os.h"

namespace quelva {

// 100-nanosecond intervals since 1601-01-01 UTC (a Windows FILETIME).
using FileTime = os::FileTime;

// Limits a run to some entries.
struct Selection {
  // Requested archive paths (entries or folders) as the user gave them; an
  // entry is selected when its name or one of its parent folders is here.
  std::vector<std::string> files;
  // A folder inside the archive cut from the front of written paths; may be
  // empty.
  std::string base;
};

// What the part lookup of multi-part archives has learnt. Shared by every
// call that uses the same Options; both lists only grow.
struct VolumeSearch {
  std::mutex mutex;  // guards both lists
  std::vector<std::filesystem::path> folders;  // extra folders, each once
  std::vector<std::filesystem::path> missing;  // parts asked for and not found
};

// Asked with the full path at which a part was expected; returns the path
// the user chose, or nothing when the user gives up. May run on any thread.
using MissingVolumeCallback =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& expected)>;

struct VolumeResolver {
  std::shared_ptr<VolumeSearch> search = std::make_shared<VolumeSearch>();
  std::shared_ptr<MissingVolumeCallback> on_missing;  // null: never ask
};

// The numbers are those of the ask callback's choices.
enum class ConflictChoice : uint8_t { Overwrite = 0, Skip = 1, Rename = 2, Quit = 3 };

struct ConflictAnswer {
  ConflictChoice choice = ConflictChoice::Skip;
  bool apply_to_all = false;  // remember the choice for the rest of the run
};

// What a conflict question is told.
struct ConflictInfo {
  std::filesystem::path path;   // the existing file the entry was to be written to
  std::optional<uint64_t> size;  // incoming size; absent when unknown
  std::optional<FileTime> mtime;  // incoming modification time
};

// Called on whatever engine thread meets a conflict, one question at a time
// per run; may block for as long as the user needs.
using ConflictCallback = std::function<ConflictAnswer(const ConflictInfo&)>;

// Overwrite, Skip, Rename, or Ask (an ask callback is present).
struct ConflictPolicy {
  ConflictChoice fixed = ConflictChoice::Skip;  // used when `ask` is null
  std::shared_ptr<ConflictCallback> ask;

  static ConflictPolicy overwrite() { return {ConflictChoice::Overwrite, nullptr}; }
  static ConflictPolicy skip() { return {ConflictChoice::Skip, nullptr}; }
  static ConflictPolicy rename() { return {ConflictChoice::Rename, nullptr}; }
  static ConflictPolicy ask_with(ConflictCallback cb) {
    return {ConflictChoice::Skip, std::make_shared<ConflictCallback>(std::move(cb))};
  }
  bool is_ask() const { return ask != nullptr; }
};

// Shared between a front end and the engine. The engine only adds to the
// counters, stores total_bytes once, and sets (never clears) `cancel`; the
// front end only sets and clears the flags.
struct JobProgress {
  std::atomic<uint64_t> total_bytes{0};  // set once by a driver from its plan
  std::atomic<uint64_t> done_bytes{0};   // data bytes written (or verified)
  std::atomic<uint64_t> files_done{0};
  std::atomic<bool> cancel{false};
  std::atomic<bool> pause{false};

  // A copy of the name of the entry being written.
  std::string current_entry() const;

 private:
  friend void set_current_entry(JobProgress& progress, std::string_view name);
  mutable std::mutex name_mutex_;
  std::string current_entry_;
};

// Replaces the shown entry name under its lock.
void set_current_entry(JobProgress& progress, std::string_view name);

// The contract of one run. Read-only to the engine during a call; must
// outlive the call.
struct Options {
  std::optional<std::string> password;  // UTF-8
  std::optional<Selection> selection;   // absent: every entry
  VolumeResolver volumes;
  uint64_t threads = 0;                 // 0: all logical processors
  std::shared_ptr<JobProgress> progress;  // null: no reporting, no pause/cancel
  ConflictPolicy conflict;
};

// The result of a successful run.
struct Summary {
  uint64_t files = 0;    // files written (test run: decoded and verified)
  uint64_t dirs = 0;     // folder entries created or met
  uint64_t bytes = 0;    // data bytes of the files counted
  uint64_t skipped = 0;  // links and special entries not created
  uint64_t kept = 0;     // existing files left in place by the policy
  friend bool operator==(const Summary&, const Summary&) = default;
};

// Unix mode type bits of a symbolic link.
constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeSymlink = 0xA000;

// What a driver knows of an entry besides its name and data.
struct EntryMeta {
  std::optional<FileTime> mtime;  // becomes the output file's last-write time
  std::optional<uint32_t> mode;   // Unix-style mode bits, when the format has them

  // Symbolic links are never created on disk.
  bool is_symlink() const { return mode && (*mode & kModeTypeMask) == kModeSymlink; }
};

// One row of a listing.
struct ListEntry {
  std::optional<uint64_t> packed;  // stored size; absent for 7z entries
  std::string name;                // entry name as stored
  uint64_t size = 0;               // unpacked size
  std::optional<FileTime> modified;
  bool is_dir = false;
};

// A local calendar time (ZIP's MS-DOS time, RAR's) as a FILETIME, resolved
// in the system time zone (looked up once per process). Invalid fields, or
// a time after 9999-12-31, give nothing. In a repeated hour the earlier
// instant is taken; a time in a skipped hour is carried forward by the gap.
std::optional<FileTime> local_datetime_to_filetime(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                                   uint8_t minute, uint8_t second);

// Same calendar rules, with the zone given as a function from a UTC instant
// (Unix seconds) to the zone's offset in seconds at that instant.
std::optional<FileTime> local_datetime_to_filetime_in(uint16_t year, uint8_t month, uint8_t day, uint8_t hour,
                                                      uint8_t minute, uint8_t second,
                                                      const std::function<int64_t(int64_t)>& utc_offset_at);

// Unix seconds <-> FILETIME; nothing when out of FILETIME's signed range.
std::optional<FileTime> unix_seconds_to_filetime(int64_t seconds);

}  // namespace quelva
