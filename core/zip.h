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
#include <vector>

#include "core/disk.h"
#include "core/error.h"
#include "core/records.h"
#include "core/sink.h"
#include "core/whole.h"
#include "core/zip_reader.h"

namespace quelva {

enum class EntryRoute : uint8_t { Inflate = 0, OwnDecoder = 1, Library = 2 };

// Encryption kinds of the own-decoder route.
enum : uint8_t { kZipPlain = 0, kZipCrypto = 1, kZipWinZipAes = 2 };

// The plan of one selected file entry, handed by its job to its route.
struct ZipEntryPlan {
  EntryRoute route = EntryRoute::Library;
  std::string name;          // Inflate and OwnDecoder
  size_t index = 0;          // Library: the entry's index in the archive
  uint64_t local_header_offset = 0;
  uint64_t data_offset = 0;  // absolute offset of the first data byte
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  EntryMeta meta;
  uint32_t crc32 = 0;
  // Inflate: 1 for stored, 0 for Deflate. OwnDecoder: the encryption kind.
  uint8_t stored_or_encryption = 0;
  // OwnDecoder: the AES strength (kind 2) or the password check byte.
  uint8_t strength_or_check = 0;
  uint16_t actual_method = 0;  // OwnDecoder: 14 (LZMA) or 95 (XZ)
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

// Finds the WinZip AES field: actual method in bits 0-15, encryption kind in
// 16-23, strength (or the check byte) in 24-31.
uint32_t find_aes_extra(uint16_t method, bool encrypted, const std::vector<uint8_t>& extra, uint8_t check_byte);

// Job order: ascending local header offset on a rotating disk (reads move
// forward through the file), else largest compressed size first.
void sort_plans(std::vector<ZipEntryPlan>& plans, bool archive_order);

// The route of one entry as planning chooses it.
EntryRoute choose_route(const ZipEntry& e, uint64_t budget_limit);

// Deflate expands at most about 1032:1; a larger declared ratio is a lie
// that must not size an allocation.
bool deflate_ratio_possible(uint64_t compressed, uint64_t uncompressed);

// The stored and Deflate route: decodes the entry in memory.
Status inflate_zip_entry(const ZipRun& run, const ZipEntryPlan& plan);

// (Large Deflate entries may be inflated in parallel: core/deflate/parallel.h.)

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
