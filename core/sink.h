// The Sink: the output side of one extraction or test run.
//
// Every format driver hands each decoded entry to the Sink, from any thread;
// drivers never create output files themselves. The Sink decides whether the
// entry takes part (the Selection), where it goes (normalised name, base
// folder cut, unsafe names refused), settles conflicts with existing files
// (the ConflictPolicy, one question at a time across all threads), sets file
// times, honours pause and cancel, and counts the Summary.
//
// Three ways to hand an entry over:
//  - write_file: a decoded entry of at most kWholeFileLimit bytes held in
//    memory; written by a background job on the writer pool, gated by the
//    write budget, so decoding goes on while files are created;
//  - write_output_direct / open_output + write_output + finish_output:
//    larger entries, written on the calling thread in pieces of at most
//    kWritePiece bytes with pause and cancel checks between pieces;
//  - write_entry: an entry delivered as a ByteReader, copied through a
//    1 MiB buffer that the run lends to the copying thread.
// A folder entry is made at once (create_dir_entry) or, from a driver that
// hands entries over in archive order, queued with the background writes
// (hand_over_dir_entry).
// A failed background write is held and returned once by the next Sink call
// that begins an entry (check_running), or at the end of the run.
//
// What the output side promises, whatever the archive holds and whatever
// goes wrong:
//  - nothing is written outside the output folder: every folder on the way
//    to an output file is made or checked part by part, and a link (or a
//    Windows junction or other reparse point) standing there is refused
//    with UnsafePath, never followed; symbolic-link entries are never
//    created; a link or hard link at the file's own name is replaced,
//    never written through;
//  - an existing file is never truncated: an entry that replaces it is
//    written under a temporary name beside it and moved over it only once
//    complete (CreatedFile::commit); a failed entry leaves it as it was;
//  - a file this run created for an entry that does not complete (a write
//    error, a checksum failure, a wrong password, a cancel) is removed;
//    cleanup only ever removes files the run itself created;
//  - of several failures the first is the one reported.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/os/os.h"
#include "core/pool.h"
#include "core/reader.h"
#include "core/records.h"

namespace quelva {

namespace fs = std::filesystem;

// In-memory entries up to this size go to write_file; larger ones are
// written from the decoding thread.
constexpr uint64_t kWholeFileLimit = 8u << 20;
// Output data is written in pieces of at most this size.
constexpr size_t kWritePiece = 1u << 20;
// The pause wait looks again after this many milliseconds.
constexpr int kPausePollMs = 50;

// Output files in use by one run, granted in the order entries are handed
// over. An entry takes its place in line for its output path when the
// driver hands it to the Sink (write_file takes it before the job is
// queued), and holds the claim from the file's creation until it is closed
// and settled. Another entry that names the same file (one name twice in an
// archive, as incremental tars hold, or on Windows names that differ only
// in case) waits until every entry before it in line is done, then finds
// the file on disk and meets the conflict policy like any existing file:
// under overwrite the later entry wins, every time. Without this both would
// be written at once (one file with both entries' bytes mixed) or in
// whichever order the writers happened to run.
class PathClaims {
 public:
  // Held while alive; movable.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept : owner_(o.owner_), key_(o.key_), seq_(o.seq_) { o.owner_ = nullptr; }
    Claim& operator=(Claim&& o) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }
    void release();
    bool is_taken() const { return owner_ != nullptr; }

   private:
    friend class PathClaims;
    PathClaims* owner_ = nullptr;
    uint64_t key_ = 0;
    uint64_t seq_ = 0;
  };
  // A place in line that is not yet a claim; leaving it unclaimed (dropping
  // it) gives the place up. An empty Place stands for "take one now".
  using Place = Claim;

  // The key of a file: a hash of its identity (os::path_identity), from
  // its native text. Two files of one key (a hash collision) only wait for
  // each other; that is all a collision costs.
  static uint64_t key_of(const fs::path::string_type& native);

  // Takes the next place in line for `path`.
  Place reserve(const fs::path& path) { return reserve_key(key_of(path.native())); }
  // The same for a file given by its key.
  Place reserve_key(uint64_t key);
  // Whether `place` is first in line for its file (its claim can be had at once).
  bool is_first(const Place& place);
  // Waits until `place` is first in line, then it is the claim.
  Claim claim(Place place);
  // reserve, then claim.
  Claim claim(const fs::path& path) { return claim(reserve(path)); }

 private:
  // Files are spread over shards by their key, so that writers of
  // different files rarely meet on one lock. A shard holds the places in
  // line of its files as (key, number) in the order they were taken: the
  // first of a key is its holder or next to be. Places are taken and
  // given up mostly in line order, so the scans stop near the front: quicker
  // than a map, and nothing is allocated per place.
  struct Shard {
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::pair<uint64_t, uint64_t>> places;
  };
  static constexpr size_t kShards = 64;

  Shard& shard_of(uint64_t key) { return shards_[(key ^ (key >> 29)) % kShards]; }
  static bool first_in(const Shard& shard, const Place& place);
  void leave(uint64_t key, uint64_t seq);

  Shard shards_[kShards];
  std::atomic<uint64_t> next_seq_{0};
};

// One queued background write (defined with write_file).
struct WriteJob;
struct WriteJobDeleter {
  void operator()(WriteJob* job) const;
};

// State shared by the Sink, its background write jobs and open OutputFiles.
struct SinkShared {
  // The first failure of a background write, until check_running takes it.
  std::mutex first_error_mutex;
  std::optional<CoreError> first_error;
  // Whether first_error may hold an error: set under the lock with it, so
  // that check_running, called for every entry, takes the lock only then.
  std::atomic<bool> first_error_set{false};

  ConflictPolicy conflict;
  std::shared_ptr<JobProgress> progress;  // null: no reporting

  // Background writes queued and not finished, and their data bytes.
  std::mutex pending_mutex;
  std::condition_variable pending_changed;
  uint64_t pending_count = 0;
  uint64_t pending_bytes = 0;
  // Gate of queued background bytes (write_budget_limit() unless a test
  // sets another before the run writes).
  uint64_t write_budget = 0;
  // The Sink's writer pool, woken (ThreadPool::flush) before anyone waits
  // for background writes; it lives as long as the Sink.
  ThreadPool* writer = nullptr;

  // Data buffers of finished background writes, kept for the next entries
  // (see take_buffer): a buffer allocated by the decoding thread and freed
  // by a writer would contend for the allocator's lock on every file.
  // spare[k] holds buffers of capacity and size spare_class_size(k): eight
  // classes per power of two from 4 KiB to 8 MiB.
  static constexpr unsigned kSpareMinShift = 12;
  static constexpr unsigned kSpareSteps = 8;
  static constexpr unsigned kSpareClasses = 11 * kSpareSteps + 1;
  std::mutex spare_mutex;
  std::vector<std::vector<uint8_t>> spare[kSpareClasses];
  uint64_t spare_bytes = 0;

  // 1 MiB copy buffers lent to copy loops (pump_to_writer) for one entry at
  // a time; there are never more than the loops running at once. They are
  // held by the run, not by threads: storage that a thread-exit destructor
  // frees is unreliable with the Windows toolchain's runtime.
  mutable std::mutex copy_buffers_mutex;
  mutable std::vector<std::unique_ptr<uint8_t[]>> copy_buffers;

  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> dirs{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> kept{0};

  // One conflict question at a time; `remembered` (an apply-to-all choice)
  // is only taken while question_lock is held or by itself.
  std::mutex question_lock;
  std::mutex remembered_mutex;
  std::optional<ConflictChoice> remembered;

  std::atomic<bool> cancelled{false};  // set by a quit answer

  PathClaims claims;  // output files being created or written

  // Background writes handed over and not yet taken by a writer, in the
  // order they were handed over (see write_file). A drain job on the writer
  // pool takes a few at a time; while one is queued and not yet started
  // (`drain_posted`), entries handed over join its line without another
  // job or wake-up. Finished jobs come back to `spare_jobs` with the
  // capacity of their strings, so handing over allocates nothing.
  std::mutex handover_mutex;
  std::deque<std::unique_ptr<WriteJob, WriteJobDeleter>> handed_over;
  bool drain_posted = false;
  std::mutex spare_jobs_mutex;
  std::vector<std::unique_ptr<WriteJob, WriteJobDeleter>> spare_jobs;

  // The output folder (absent in a test run), and the folders below it
  // that this run made or found to be real folders (path_identity keys).
  std::optional<fs::path> dest;
  std::atomic<bool> dest_made{false};  // the output folder is there
  // Spread over shards by their key, so that a folder made on one thread
  // rarely holds up the look-ups of others.
  struct FolderShard {
    std::shared_mutex mutex;
    std::unordered_set<std::string> keys;
  };
  static constexpr size_t kFolderShards = 16;
  FolderShard safe_folders[kFolderShards];

  // Whether the run is cancelled (quit answer or the JobProgress flag).
  bool is_cancelled() const;
  // The five counters as read now.
  Summary summary() const;
  // Adds to the JobProgress, when there is one.
  void add_done_bytes(uint64_t n) const;
  void add_file_done() const;
  // Counts one file of n bytes (and files_done).
  void count_file(uint64_t n);
};

// The selection of a run: normalised base folder and requested names.
struct SinkFilter {
  std::string base;
  std::unordered_set<std::string> requested;
};

// One per run; read-only while the run goes on. Move-only.
struct Sink {
  std::optional<fs::path> dest;             // absent in a test run
  std::optional<SinkFilter> filter;         // present when Options carry a Selection
  std::unique_ptr<ThreadPool> writer_pool;  // runs the background writes
  std::shared_ptr<SinkShared> shared;

  bool is_test() const { return !dest.has_value(); }
};

// Builds the run's Sink: the writer pool (worker_count(options.threads)
// threads named "Quelva-write-{i}", also in a test run), the shared state
// taking the Options' progress and conflict policy, and the filter. Does not
// create `dest`. A pool that cannot start gives RawIo.
CoreResult<Sink> make_sink(const Options& options, std::optional<fs::path> dest);
// Waits until every queued background write has ended.
void wait_for_pending(SinkShared& shared);
// The end of a run, whatever the driver returned: waits for pending writes;
// then Cancelled if the run is cancelled; else the driver's error passed
// through map_password_error (a background error is then dropped); else the
// first background error; else the Summary.
CoreResult<Summary> end_run(Sink& sink, Status driver_result);

// --- run checks -----------------------------------------------------------

// Waits while paused (50 ms steps); Cancelled once the run is cancelled;
// otherwise takes out and returns a stored background error (once).
Status check_running(SinkShared& shared);
// Sleeps in 50 ms steps while `pause` is set and `cancel` clear; returns
// whether `cancel` is set afterwards. A null progress returns false at once.
bool wait_while_paused(const JobProgress* progress);

// --- names and selection ----------------------------------------------------

// '\' read as '/', leading and trailing '/' and leading "./" dropped; "."
// becomes empty. Inner parts are left alone.
std::string normalize_entry_name(std::string_view name);
// Whether the entry takes part in the run.
bool is_selected(const Sink& sink, std::string_view name);
// The full output path of an entry; nothing in a test run (which rejects no
// name); UnsafePath for a refused name. Does not test the selection.
CoreResult<std::optional<fs::path>> output_path(const Sink& sink, std::string_view name);
// `folder` with the usable parts of `name` appended: empty and "." parts
// skipped; a part of only dots and blanks, or holding ':' or NUL, refuses
// the whole name with UnsafePath.
CoreResult<fs::path> join_entry_path(const fs::path& folder, std::string_view name);
// A folder entry: created with its parents (extraction) and counted.
Status create_dir_entry(const Sink& sink, std::string_view name);
// The same, made by the writer pool: the name is checked here (a refused
// name fails at once) and the folder takes its place in line for its name
// like a whole-file write, so that a file and a folder of one name meet
// the conflict policy in the order they were handed over. A failure is
// held like a background write's. A test run, or a name that comes to the
// output folder itself, is settled at once as create_dir_entry.
Status hand_over_dir_entry(const Sink& sink, std::string_view name);

// --- output files, conflicts, links ------------------------------------------

// Creates a new file, making missing parent folders on demand. Fails with
// AlreadyExists when anything (a file, folder or link) has the name. Links
// in the parent folders are followed: outside a run only.
IoResult<os::File> create_new_with_parents(const fs::path& path);
// Makes `folder` with its missing parents. Below the run's output folder
// each part is made or checked in turn without following links: a link or
// reparse point in the way is UnsafePath, a file in the way is Io "not a
// folder" at that part. Folders checked once are remembered for the run,
// so many files in one folder pay for the walk once.
Status make_output_folders(SinkShared& shared, const fs::path& folder);

// An output file of this run, open for writing. `path` is always a file
// the run created: the output path itself, the free name a rename chose, or
// a temporary sibling of `replaces`, the existing file it is to take the
// place of. Until commit() it is unfinished, and dropping it (or abandon())
// closes and removes it. Holds the claim on the output path until it goes.
class CreatedFile {
 public:
  CreatedFile(os::File file, fs::path path, PathClaims::Claim claim, std::optional<fs::path> replaces = {});
  CreatedFile(CreatedFile&& o) noexcept;
  CreatedFile& operator=(CreatedFile&& o) noexcept;
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile() { abandon(); }

  os::File& file() { return file_; }
  // The file being written.
  const fs::path& path() const { return path_; }
  // Where the entry ends up: `replaces` when there is one, else `path`.
  const fs::path& final_path() const { return replaces_ ? *replaces_ : path_; }
  const std::optional<fs::path>& replaces() const { return replaces_; }

  // Closes the file and, when it replaces an existing one, moves it over
  // that (the read-only rule was applied when the conflict was settled). A
  // failed move removes the temporary file, leaves the existing one and
  // gives Io at the final path. Afterwards the file is the user's.
  Status commit();
  // Closes the file and removes it, unless committed. Never touches a file
  // that was there before the run.
  void abandon();
  // Empties the unfinished file for a fresh start of the entry's data.
  Status restart();

 private:
  os::File file_;
  fs::path path_;
  std::optional<fs::path> replaces_;
  PathClaims::Claim claim_;
  bool settled_ = false;  // committed, abandoned or moved from
};

// Creates the output file of an entry, settling an existing name by the
// run's policy. Nothing: the entry is skipped (the existing file kept, or a
// file or folder standing where a folder or file is needed under a policy
// that skips). The claim on the output path is held from before the
// creation until the CreatedFile goes.
// `place` is the entry's place in line for `path` when the caller took it
// earlier (write_file does, on the driver's thread); empty: taken now.
CoreResult<std::optional<CreatedFile>> create_output_file_named(SinkShared& shared, const fs::path& path,
                                                                std::optional<uint64_t> incoming_size,
                                                                std::optional<FileTime> incoming_mtime,
                                                                PathClaims::Place place = {});
// The conflict decision for an existing `path`: nothing (skip, counted as
// kept), `path` itself (overwrite; read-only cleared) or a new free name
// (rename); Cancelled on a quit answer or a cancel seen before asking.
CoreResult<std::optional<fs::path>> resolve_conflict(SinkShared& shared, const fs::path& path,
                                                     std::optional<uint64_t> incoming_size,
                                                     std::optional<FileTime> incoming_mtime);
// The first free "{stem} ({n}){ext}" beside `path`, n counting from 1.
fs::path rename_target(const fs::path& path);
// A symbolic-link entry: never created. Extraction counts it as skipped; a
// test run counts it as a file of `size` bytes.
Status handle_symlink(const Sink& sink, std::string_view name, uint64_t size, bool add_progress);
// CoreError Io with a copy of `path`.
CoreError io_error_at(const fs::path& path, IoError error);
// Writes all of the bytes (interrupted writes retried; a write taking no
// bytes is WriteZero "failed to write whole buffer").
IoResult<void> write_all_handle(os::File& file, const uint8_t* data, size_t size);
// Sets the last-write time from meta.mtime; zero and all-ones times are not
// applied; failures are ignored.
void set_output_time(const EntryMeta& meta, os::File& file);

// --- whole-file background writes ----------------------------------------------

// A buffer of `size` bytes (at most kWholeFileLimit) for an entry to be
// handed to write_file: one a finished background write gave back when one
// is at hand, else a new one. Its bytes are not cleared; fill them all.
std::vector<uint8_t> take_buffer(SinkShared& shared, size_t size);

// Files that background writes created, for a caller that may have to
// remove them again. A file that replaced one that was there before is
// not listed (it is the user's file); a file under a free name that the
// rename policy chose is listed under that name.
struct CreatedFiles {
  std::mutex mutex;
  std::vector<fs::path> paths;  // in order of completion
  void add(fs::path path) {
    std::lock_guard<std::mutex> lock(mutex);
    paths.push_back(std::move(path));
  }
};

// Queues the creation and writing of a whole entry on the writer pool and
// returns (waiting only while the write budget is full). Success means
// queued, not written. `add_progress` false only for writers that report
// their own progress. `created`, when given, gets the file the job
// created once it is complete.
Status write_file(const Sink& sink, std::string_view name, const EntryMeta& meta, std::vector<uint8_t> data,
                  bool add_progress, std::shared_ptr<CreatedFiles> created = {});
// The same for bytes the input lends (ByteReader::lend): written straight
// from the input's memory, which the job keeps alive until it is written.
Status write_file_lent(const Sink& sink, std::string_view name, const EntryMeta& meta, LentBytes data,
                       bool add_progress);

// --- streamed writes -----------------------------------------------------------

// One streamed entry on its way to disk. Move-only. Dropping it without
// finish_output is giving it up: the file is closed and removed, and a file
// it was to replace stays as it was.
struct OutputFile {
  std::shared_ptr<SinkShared> shared;
  std::optional<CreatedFile> file;    // absent when nothing is to be written
  uint64_t written = 0;               // bytes accepted by write_output
  // Bytes write_output added to the progress: also the pieces of a call
  // that a cancel ended, which `written` does not hold.
  uint64_t counted = 0;
  std::optional<FileTime> mtime;
  std::optional<uint32_t> mode;
  bool track_progress = false;  // write_output adds pieces to done_bytes
  bool count_as_file = false;   // finish_output counts a file
  bool has_holes = false;       // skip_output left a range unwritten

  bool has_file() const { return file.has_value(); }
  // Where the entry ends up (after a rename: the new name); nothing without a file.
  std::optional<fs::path> out_path() const {
    return file ? std::optional<fs::path>(file->final_path()) : std::nullopt;
  }
};

// Opens a streamed entry (`declared_size` only informs a conflict question).
// Unselected, link, test-run and kept entries give an OutputFile without a
// file; write_output still must be called with their data.
CoreResult<OutputFile> open_output(const Sink& sink, std::string_view name, uint64_t declared_size,
                                   const EntryMeta& meta);
// The next bytes of the entry, in pieces of at most 1 MiB, with progress,
// pause and cancel after each piece.
Status write_output(OutputFile& out, const uint8_t* data, size_t size);
// The next `n` bytes of the entry are zeros: left as a hole (a seek past
// them; on NTFS the file is marked sparse first) rather than written, so a
// sparse file of a hundred gigabytes takes the space of its data. Counted
// like written bytes: progress, pause and cancel as for write_output.
Status skip_output(OutputFile& out, uint64_t n);
// Before the data of an entry that will store `data_bytes` bytes on disk:
// Io "no space left" at the output path when the file system holding it
// has fewer free (nothing is checked without a file, or when the system
// cannot tell).
Status check_free_space(const OutputFile& out, uint64_t data_bytes);
// Sets the time, closes the file, moves it over the file it replaces (a
// failure there is held like a background write's and the temporary file
// removed) and counts it.
void finish_output(OutputFile&& out);
// Gives the entry up: closes and deletes what was written (a file it was to
// replace stays as it was); counts nothing.
void discard_output(OutputFile&& out);
// Reserves the disk space of `size` bytes for the output before it is
// written (one contiguous file; a disk too full for it fails here, before
// anything is written). On a failure the output is given up (its progress
// taken back, no file left) and the error returned.
Status reserve_output(OutputFile& out, uint64_t size);
// Empties the file of an unfinished output, so that the entry's data can be
// written again from its start by another route; `written` and `counted`
// go back to 0 (take the progress back first).
Status restart_output(OutputFile& out);
// Takes back the done bytes a discarded output had reported, including
// the pieces of a call that failed after them (never below 0).
void take_back_progress(const OutputFile& out);
// Takes n bytes back from the done bytes, never below 0, while writers may
// still be adding to them.
void take_back_done_bytes(JobProgress& progress, uint64_t n);
// A large entry held whole in memory, written on the calling thread in
// pieces (no job, no write budget). The data stays the caller's.
Status write_output_direct(const Sink& sink, std::string_view name, const EntryMeta& meta, const uint8_t* data,
                           size_t size);

// --- entries from readers --------------------------------------------------------

// A write callback of the copy loops.
using WriteFn = std::function<IoResult<void>(const uint8_t* data, size_t size)>;

// Turns a reader into a file (or reads and discards it when the entry is not
// written); the reader is read to its end unless an error ends the call.
// `declared_size` (nothing: not known before the end) only informs a
// conflict question.
Status write_entry(const Sink& sink, std::string_view name, std::optional<uint64_t> declared_size,
                   const EntryMeta& meta, ByteReader& reader);
// Copies `reader` to `write` through the thread's 1 MiB buffer, filling it
// whole before each write; progress, pause and cancel after each buffer (a
// cancel is the I/O error "cancelled"). Returns the bytes copied.
IoResult<uint64_t> pump_to_writer(ByteReader& reader, const WriteFn& write, const SinkShared& shared);
// Reads to the end through an 8 KiB buffer; returns the count.
IoResult<uint64_t> drain_reader(ByteReader& reader);
// The write callback that discards.
IoResult<void> write_nothing(const uint8_t* data, size_t size);

}  // namespace quelva
