// ZIP creation: turns files and folders into a ZIP archive, compressing on
// many threads while keeping one Deflate stream per file.
//
// The pipeline has three stages:
//
//   1. The input scan (`scan_input_tree`) flattens the user's paths into one
//      ordered list of `InputEntry` records: a pre-order walk, children in
//      byte order of their names. Links and special files are left out.
//
//   2. Every file is cut into `CompressJob`s of at most 1 MiB. Worker threads
//      (`compress_worker`) read and compress the jobs independently: each
//      piece gets the 32 KiB of file data before it as a preset dictionary
//      and ends with a sync flush (the last piece with a finish), so the
//      pieces of one file, written back to back, form a single valid raw
//      Deflate stream. Workers may run at most `job_window` jobs ahead of
//      the writer, which bounds memory to about that many MiB.
//
//   3. The ordered writer (`write_zip_archive`) takes the finished pieces
//      strictly in job order and writes the archive front to back in one
//      pass through `ZipOutput`, a large buffer written at explicit file
//      offsets. A file of several pieces gets its local header first with
//      zero CRC and sizes; they are patched in once its last piece is
//      written, in the buffer or in the file, wherever those bytes now are.
//      WinZip AES (AE-2) encryption happens here, in order, because the
//      counter-mode keystream and the HMAC run over the whole file.
//
// `create_zip` is the driver both front ends call: it runs the three stages
// into a temporary file beside the archive and renames it over the
// archive's name only when the whole archive is written and on disk, so a
// failed or cancelled creation never leaves a partial archive behind and
// never touches an existing one.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/os/os.h"
#include "core/records.h"

namespace quelva {

// ---------------------------------------------------------------------------
// ZIP records (little-endian layouts of the local and central headers, the
// extra fields and the end records).

// Windows file attributes the creator uses.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrReparsePoint = 0x400;
// Reparse tags with this bit (symbolic links, junctions) name another object.
constexpr uint32_t kReparseTagNameSurrogate = 0x20000000;
constexpr uint32_t kReparseTagSymlink = 0xA000000C;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodAes = 99;

// A 32-bit size or offset field above this value moves to the Zip64 field.
constexpr uint64_t kZip64Limit = 0xfffffffe;
// More central headers than this need the Zip64 end records.
constexpr uint64_t kZip64EntryLimit = 0xfffe;
// Names are stored with a 16-bit length.
constexpr size_t kMaxEntryNameBytes = 0xffff;

// Bytes the WinZip AES scheme adds to an encrypted file's data: the 16-byte
// salt, the 2-byte password verification value and the 10-byte
// authentication code.
constexpr uint64_t kAesOverhead = 28;
constexpr size_t kAesSaltBytes = 16;
constexpr size_t kAesKeyBytes = 32;
constexpr size_t kAesKeyMaterialBytes = 2 * kAesKeyBytes + 2;

// MS-DOS time and date of a FILETIME in local time. Instants before 1980 or
// after 2107 give 1980-01-01 00:00:00 (time 0, date 0x0021).
struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = 0x0021;
  friend bool operator==(const DosDateTime&, const DosDateTime&) = default;
};
DosDateTime dos_date_time(FileTime t);
// The same with the zone's UTC offset (seconds east) given directly.
DosDateTime dos_date_time_at_offset(FileTime t, int64_t utc_offset_seconds);

// The 11-byte WinZip AES extra field (AE-2, AES-256) for the actual method.
std::vector<uint8_t> aes_extra_field(uint16_t actual_method);

// Everything one local header says.
struct LocalHeaderFields {
  std::string_view name;  // UTF-8, '/' separators, folders end in '/'
  DosDateTime dos_time;
  uint16_t method = kMethodStored;  // actual method: 0 or 8
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  bool zip64 = false;      // 0xffffffff sizes and a Zip64 field with both sizes
  bool encrypted = false;  // WinZip AES: method 99, flag bit 0, AES field
};
// Fails (InvalidInput) only for a name longer than the 16-bit length field.
IoResult<std::vector<uint8_t>> build_local_header(const LocalHeaderFields& f);
// Offsets inside a local header of the values patched after the data.
constexpr uint64_t kLocalCrcOffset = 14;
constexpr uint64_t kLocalCompressedOffset = 18;
constexpr uint64_t kLocalUncompressedOffset = 22;
constexpr uint64_t kLocalHeaderBytes = 30;

// Everything one central header says.
struct CentralHeaderFields {
  std::string_view name;
  DosDateTime dos_time;
  uint16_t method = kMethodStored;  // actual method: 0 or 8
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t local_header_offset = 0;
  uint32_t attributes = 0;
  FileTime write_time, access_time, creation_time;  // the NTFS field, when any is set
  bool encrypted = false;
};
IoResult<std::vector<uint8_t>> build_central_header(const CentralHeaderFields& f);

// The end of the archive: the Zip64 end record and locator when the central
// directory's offset or size, or the entry count, need them; then the end
// record.
std::vector<uint8_t> build_end_records(uint64_t cd_offset, uint64_t cd_size, uint64_t entries);

// ---------------------------------------------------------------------------
// Input scan.

// What the scan needs to know of one file or folder, read without following
// a link.
struct InputMeta {
  uint32_t attributes = 0;   // Windows file attributes
  uint32_t reparse_tag = 0;  // meaningful with kAttrReparsePoint
  uint64_t size = 0;
  FileTime write_time, access_time, creation_time;
  // A FIFO, socket or device: never opened, never archived.
  bool special = false;

  bool is_dir() const { return (attributes & kAttrDirectory) != 0; }
  bool is_name_surrogate() const {
    return (attributes & kAttrReparsePoint) && (reparse_tag & kReparseTagNameSurrogate);
  }
};
// Reads the metadata of `path` without following a link; fails with `Io`
// carrying the path.
CoreResult<InputMeta> read_input_meta(const os::Path& path);

// One archive entry to be.
struct InputEntry {
  os::Path path;     // the file or folder on disk
  std::string name;  // entry name: UTF-8, '/'-separated, folders end in '/'
  uint64_t size = 0;  // as seen by the scan; 0 for a folder
  FileTime modified;  // gives the MS-DOS date and time
  FileTime write_time, access_time, creation_time;
  uint32_t attributes = 0;
  bool is_dir = false;
  bool stored = false;  // written without compression
};

// Lower-case extensions of files whose content is already compressed; such
// files are stored.
bool is_stored_extension(std::string_view lower_ext);
// The extension of a file name as the scan sees it: the part after the last
// '.' when that '.' is not the first character, ASCII letters lowered.
std::optional<std::string> file_extension(std::string_view file_name);

// Appends `path` (named `name`, without a trailing '/') and, for a folder,
// everything below it to `out`, in pre-order with children sorted by the
// bytes of their names. Leaves out links (counted as skipped), special
// files (counted as skipped) and the archive being replaced
// (`archive_canonical`). Adds one to `summary.dirs` per folder.
Status scan_input_tree(const os::Path& path, const std::string& name, const InputMeta& meta,
                       const std::optional<os::Path>& archive_canonical, std::vector<InputEntry>& out,
                       Summary& summary);

// The entry name of a top-level input: its last component as UTF-8; for a
// path without one (a root, a path ending in ".."), the last component of
// its canonical path, else "drive".
CoreResult<std::string> top_level_name(const os::Path& input);

// ---------------------------------------------------------------------------
// Compression jobs and workers.

constexpr uint64_t kPieceBytes = 1 << 20;
constexpr size_t kDictionaryBytes = 32 * 1024;

struct CompressJob {
  uint64_t input_index = 0;  // position of the file in the input list
  uint64_t offset = 0;       // piece number x kPieceBytes
  uint64_t length = 0;       // at most kPieceBytes; 0 only for an empty file
  bool first = false;
  bool last = false;
};

// Cuts every file of `inputs` into jobs, in list order. With level 0 every
// file is marked stored first.
std::vector<CompressJob> make_compress_jobs(std::vector<InputEntry>& inputs, int level);

struct PieceResult {
  std::vector<uint8_t> data;  // raw Deflate, or the piece's own bytes when stored
  uint32_t crc = 0;           // CRC-32 of the piece's uncompressed bytes
  uint64_t length = 0;        // uncompressed length, for combining CRCs
  bool stored = false;
  // First piece of an encrypted file only: the salt and the key material
  // (AES key, HMAC key, verification value).
  std::array<uint8_t, kAesSaltBytes> salt{};
  std::optional<std::array<uint8_t, kAesKeyMaterialBytes>> key_material;
};

// State shared by the workers and the writer of one creation, all under
// `mutex`. A worker whose job lies beyond the window registers its own
// condition variable under its job index and is woken exactly when the
// writer's advance admits that job (waking every worker on every advance
// would cost more than compressing a small file); the writer waits on
// `result_ready` for the job it needs.
struct CreateShared {
  explicit CreateShared(uint64_t window) : job_window(window) {}

  std::mutex mutex;
  std::map<uint64_t, CoreResult<PieceResult>> results;  // ChunkResults
  uint64_t next_to_write = 0;
  bool stop = false;
  // A worker could not hand over a result (out of memory): the writer must
  // not wait for it.
  bool broken = false;
  // Workers waiting for the window, by the job they hold.
  std::map<uint64_t, std::condition_variable*> window_waiters;
  bool writer_waiting = false;
  uint64_t writer_wants = 0;  // the job the waiting writer needs
  std::condition_variable result_ready;

  std::atomic<uint64_t> next_job{0};
  const uint64_t job_window;
};

// 4 x threads + 4: how far workers may run ahead of the writer.
uint64_t job_window_for(uint64_t threads);

// The body of a compression worker: takes jobs in increasing order until
// none are left or `stop` is set; every outcome goes into `results`.
// `password` is non-empty when the archive is encrypted.
void compress_worker(CreateShared& shared, const std::vector<CompressJob>& jobs,
                     const std::vector<InputEntry>& inputs, int level,
                     const std::optional<std::string>& password, JobProgress* progress);

// Compresses one piece with a raw Deflate compressor at `level` (1-9): `dict`
// is the data just before the piece (may be empty), `last` ends the stream.
// Keeps its zlib stream and output buffer from piece to piece; one per
// worker thread.
class PieceCompressor {
 public:
  explicit PieceCompressor(int level);
  ~PieceCompressor();
  PieceCompressor(const PieceCompressor&) = delete;
  PieceCompressor& operator=(const PieceCompressor&) = delete;

  CoreResult<std::vector<uint8_t>> compress(const uint8_t* dict, size_t dict_len, const uint8_t* data, size_t len,
                                            bool last);

 private:
  int level_;
  void* stream_ = nullptr;  // z_stream, created on first use
  std::vector<uint8_t> scratch_;
};

// ---------------------------------------------------------------------------
// Ordered writer.

// Buffered positional output of the archive.
struct ZipOutput {
  static constexpr size_t kBufferCapacity = 9 * 1024 * 1024;
  static constexpr size_t kFlushThreshold = 8 * 1024 * 1024;

  explicit ZipOutput(os::File f, size_t flush_threshold = kFlushThreshold);

  std::vector<uint8_t> buffer;
  os::File file;
  uint64_t file_position = 0;  // file offset of buffer[0]
  size_t flush_threshold;

  uint64_t length() const { return file_position + buffer.size(); }
};

// Appends bytes; writes the whole buffer out once it holds the threshold.
IoResult<void> zip_output_write(ZipOutput& out, const uint8_t* data, size_t n);
// Writes the buffer out at the file position.
IoResult<void> zip_output_flush(ZipOutput& out);
// Overwrites bytes already appended at `offset`: the part already in the
// file with a positional write, the part still buffered in the buffer.
IoResult<void> zip_output_patch(ZipOutput& out, uint64_t offset, const uint8_t* data, size_t n);
void close_zip_output(ZipOutput& out);

// Whether a file written in several pieces gets a Zip64 local header. The
// header goes out before the data, so the choice must hold for the largest
// data the file could give (incompressible data grows a little).
bool local_header_needs_zip64(uint64_t size, bool stored, bool encrypted);

// Writes the local header of `entry` (method, CRC, sizes as given).
IoResult<void> write_local_header(ZipOutput& out, const InputEntry& entry, uint16_t method, uint32_t crc,
                                  uint64_t compressed, uint64_t uncompressed, bool zip64, bool encrypted);

// Writes the whole archive, taking the workers' pieces in job order.
// Adds one to `summary.files` and the size to `summary.bytes` per file.
Status write_zip_archive(ZipOutput& out, const std::vector<InputEntry>& inputs,
                         const std::vector<CompressJob>& jobs, bool encrypted, JobProgress* progress,
                         Summary& summary, CreateShared& shared);

// Sets `stop`, drops every result left and wakes every waiting worker.
void stop_compression(CreateShared& shared);

// ---------------------------------------------------------------------------
// The creation driver.

struct CreateOptions {
  int level = 6;                        // 0 (store) to 9; above 9 means 9
  std::optional<std::string> password;  // empty or absent: not encrypted
  uint64_t threads = 0;                 // 0: all logical processors
  bool overwrite = false;               // replace an existing archive
  std::shared_ptr<JobProgress> progress;  // optional: current entry, bytes, pause, cancel
};

struct CreateResult {
  Summary summary;
  uint64_t archive_size = 0;  // 0 when it cannot be read afterwards
};

// Runs the workers and the writer over `entries` and `jobs` into `file`
// (positioned at 0), then flushes it to disk and closes it. The workers are
// joined before it returns.
Status compress_and_write(os::File file, const std::vector<InputEntry>& entries,
                          const std::vector<CompressJob>& jobs, int level, const CreateOptions& options,
                          Summary& summary, size_t flush_threshold = ZipOutput::kFlushThreshold);

// Whether the archive's file name ends in ".zip" (any case) after a stem.
bool is_zip_archive_name(const os::Path& archive);

// The name of the temporary file beside the archive while it is written.
os::Path temporary_archive_path(const os::Path& archive);

// Creates `archive` from `inputs` (files and folders, in this order).
// Refuses an existing archive unless `overwrite` is set (`Io`, kind
// already-exists, "the archive already exists"). The archive's name is only
// touched by the final rename.
CoreResult<CreateResult> create_zip(const std::vector<os::Path>& inputs, const os::Path& archive,
                                    const CreateOptions& options);

}  // namespace quelva
