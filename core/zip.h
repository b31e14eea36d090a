// The ZIP driver: extraction and test of ZIP archives.
//
// How a run goes:
//  1. Access path. A split archive (numbered parts) is read through its
//     joined byte range. A single file on a disk with a seek penalty (or one
//     larger than 2 GiB) is read by positional reads; on a rotating disk all
//     of them, from every thread, go through one lock so the disk serves one
//     request at a time. Anything else is memory-mapped.
//  2. Plan. Every local header is read once (a bad one ends the run), folders
//     are created at once, and each selected file gets a ZipEntryPlan naming
//     its route: stored and Deflate entries that fit the decode budget are
//     decoded in memory by the program's own inflate; LZMA and XZ entries
//     stream through the program's own decoders (with ZipCrypto or WinZip AES
//     in front); everything else goes through the ZIP reader's entry reader.
//  3. Jobs. Plans run in archive order on a rotating disk (reads move
//     forward), else largest first (a long entry does not start last), one
//     job per entry on the run's decode pool. The first failure stops jobs
//     that have not started and is the run's result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/deflate/parallel.h"
#include "core/disk.h"
#include "core/error.h"
#include "core/records.h"
#include "core/sink.h"
#include "core/whole.h"
#include "core/zip_reader.h"

namespace quelva {

enum class EntryRoute : uint8_t { Inflate = 0, OwnDecoder = 1, Library = 2 };

// An entry as the program's own decoders take it.
struct ZipEntryData {
  std::string name;
  uint64_t data_offset = 0;  // absolute offset of the first data byte
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t crc32 = 0;
  EntryMeta meta;
};

// Stored or Deflate, unencrypted, decoded in memory.
struct InflatePlan {
  ZipEntryData entry;
  bool stored = false;
};
// LZMA or XZ, plain or encrypted, through the program's own reader chain.
struct OwnDecoderPlan {
  ZipEntryData entry;
  uint16_t method = 0;  // kZipLzma or kZipXz
  ZipEncryption encryption;
};
// Everything else: the ZIP reader's own entry reader.
struct LibraryPlan {
  size_t index = 0;  // the entry's index in the archive
};

// The plan of one selected file entry, handed by its job to its route.
struct ZipEntryPlan {
  size_t index = 0;                  // the entry's place in the archive
  uint64_t local_header_offset = 0;  // job order on a rotating disk
  uint64_t compressed_size = 0;      // job order elsewhere
  std::variant<InflatePlan, OwnDecoderPlan, LibraryPlan> route;  // in EntryRoute order
};

// Everything a job needs besides its plan; owned by the driver, shared by
// reference with every job of the run.
struct ZipRun {
  const Sink* sink = nullptr;
  ReadAtFn read_at;
  std::filesystem::path archive_path;  // names the archive in Io errors
  uint64_t archive_size = 0;
  const uint8_t* mapped = nullptr;  // the whole archive, when mapped
  uint64_t mapped_size = 0;
  // Where the archive is read rather than mapped (a rotating disk): the
  // whole archive mapped, when the bytes [offset, offset + n) are all in the
  // system's file cache now, so that many threads can read them at once
  // without a seek; null otherwise, or where the system cannot tell.
  std::function<std::shared_ptr<const void>(uint64_t offset, uint64_t n, const uint8_t*& data)> map_if_cached;
  MemoryBudget* decode_budget = nullptr;
  MemoryBudget* parallel_inflate_gate = nullptr;
  size_t threads = 1;
  std::optional<std::string> password;
};

struct Input;

// The ZIP driver of extract_archive: numbered parts through their joined
// range, a single file by its path.
Status extract_zip(const Input& input, const Sink& sink, const Options& options);

// Extracts (or, with a test Sink, verifies) the ZIP archive in `path`.
Status extract_zip_file(const std::filesystem::path& path, const Sink& sink, const Options& options);

// The same over a joined byte range (numbered parts): `read_at` reads the
// range, `total` is its length. Not paused or serialised at the reading side.
Status extract_zip_range(const std::filesystem::path& first_part, ReadAtFn read_at, uint64_t total,
                         const Sink& sink, const Options& options);

// The job-independent helpers, exposed for the listing and for tests.

// Time of an entry: extended timestamp or NTFS field, else the DOS time read
// as local time.
std::optional<FileTime> zip_entry_filetime(const ZipEntry& e);
// A folder: the name ends in '/' or '\', or the attributes say so and it
// holds no data.
bool zip_entry_is_folder(const ZipEntry& e);
// The time and the Unix-style mode (from the external attributes).
EntryMeta zip_entry_time_and_mode(const ZipEntry& e);
std::optional<uint32_t> zip_entry_mode(uint32_t external_attributes, uint8_t host_system);

// Job order: ascending local header offset on a rotating disk (reads move
// forward through the file), else largest compressed size first.
void sort_plans(std::vector<ZipEntryPlan>& plans, bool archive_order);

// The route of one entry as planning chooses it.
EntryRoute choose_route(const ZipEntry& e, uint64_t budget_limit);

// Deflate expands at most about 1032:1; a larger declared ratio is a lie
// that must not size an allocation.
bool deflate_ratio_possible(uint64_t compressed, uint64_t uncompressed);

// The plan of entry i (not a folder) whose data starts at `data_offset`.
ZipEntryPlan plan_entry(const ZipEntry& e, size_t i, uint64_t data_offset, uint64_t budget_limit);

// The stored and Deflate route: decodes the entry in memory.
Status inflate_zip_entry(const ZipRun& run, const InflatePlan& plan);

// --- the parallel inflate of one large Deflate entry -------------------------

// What the parallel inflate of an entry needs to know of it.
struct ParallelInflateEntry {
  std::string_view name;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t crc32 = 0;
  EntryMeta meta;
};

// When a parallel attempt answers false after it had settled the entry's
// output (the conflict question, the counters of a kept or skipped entry),
// that settlement is handed back here, with an empty output file created
// again at the same name, so that the serial route writes through it and
// asks nothing twice. Dropping it unwritten deletes the file.
class ReservedOutput {
 public:
  ReservedOutput() = default;
  ReservedOutput(const ReservedOutput&) = delete;
  ReservedOutput& operator=(const ReservedOutput&) = delete;
  ~ReservedOutput();

  bool active() const { return out_.has_value(); }
  // Takes over a settled output (its file empty).
  void hold(OutputFile out) { out_ = std::move(out); }
  // Gives the output up now (the file is deleted), as dropping it would.
  void give_up();
  // Writes the whole entry and finishes the output; on an error the file is
  // deleted.
  Status write_whole(const uint8_t* data, size_t size);
  // Hands the output over (to be written in pieces); nothing when none is held.
  std::optional<OutputFile> take() {
    std::optional<OutputFile> out = std::move(out_);
    out_.reset();
    return out;
  }

 private:
  std::optional<OutputFile> out_;
};

// Inflates the entry's raw Deflate stream input[0..compressed_size) (followed
// by kInputPadding readable bytes: input_len = compressed size + 16) with the
// parallel inflate (core/deflate/parallel.h) on `threads` workers, into the
// entry's streamed output. `gate` admits two parallel inflates at a time.
// The pieces in flight are charged to `decode_budget` when given (the caller
// may instead already hold a reservation that covers the entry).
//
// true: written and verified (size and CRC-32). false: nothing of the entry
// remains written; decode serially (through `reserved` when it comes back
// active). An error: cancelled, a failed write, or a check_running /
// open_output error.
Result<bool, CoreError> inflate_entry_parallel(const uint8_t* input, size_t input_len,
                                               const ParallelInflateEntry& entry, const Sink& sink,
                                               MemoryBudget& gate, MemoryBudget* decode_budget, size_t threads,
                                               ReservedOutput* reserved, const ParallelInflateTuning& tuning = {});

// Fills input[offset, offset + n) of an entry's compressed bytes from the
// archive; an error ends the inflate with that error.
using EntryInputFill = std::function<Status(uint64_t offset, uint8_t* dst, size_t n)>;

// inflate_entry_parallel over an input that is still to be read: `fill`
// reads the compressed bytes into input[0..compressed_size) while the
// workers decode the pieces already in place (the kInputPadding bytes after
// them are the caller's and must be zero). When the answer is true or false,
// the whole input has been read (false: decode it serially); a failed read
// is returned as the call's error.
Result<bool, CoreError> inflate_entry_parallel_reading(uint8_t* input, size_t input_len, const EntryInputFill& fill,
                                                       const ParallelInflateEntry& entry, const Sink& sink,
                                                       MemoryBudget& gate, MemoryBudget* decode_budget,
                                                       size_t threads, ReservedOutput* reserved,
                                                       const ParallelInflateTuning& tuning = {});

// --- listing -------------------------------------------------------------

// A cursor over the rows of an opened ZIP archive.
struct ZipRowCursor {
  std::shared_ptr<const ZipArchive> archive;
  std::function<std::unique_ptr<ZipSource>()> make_source;  // a fresh source per row
  size_t next = 0;
  size_t count = 0;
  std::optional<CoreError> error;
};

// Opens the archive over a mapping (strict, then searching); Zip on failure.
CoreResult<ZipArchive> open_zip_mapped(const uint8_t* data, size_t size);
// The next row, or nothing at the end or after an error (kept in `error`).
std::optional<ListEntry> list_zip(ZipRowCursor& cursor);
// All rows of an opened input (mapped, or its joined parts); Io or Zip errors.
CoreResult<std::vector<ListEntry>> list_zip_input(const Input& input);
// Opens the archive file (mapped) and gives its rows; Io or Zip errors.
CoreResult<std::vector<ListEntry>> list_zip_file(const std::filesystem::path& path);

}  // namespace quelva
