// The program's thin layer over the UnRAR library's C interface.
//
// An archive is opened in list mode (headers only) or extract mode (entry
// data decoded); then, entry after entry, a header is read and exactly one
// operation is done on the entry under the cursor: skip its data, test it,
// read it into memory, or stream its decoded blocks to a consumer. The
// library never writes a file here: every byte of output goes through the
// caller (the engine's Sink), so the library's own file creation (stored
// attributes and owners, NTFS streams named by the archive, links, file
// copies) never runs.
//
// The library calls back into one function of this module. It finds the
// engine's objects not through the library but in two per-thread slots:
//  - the volume resolver, asked when the next volume of a set is missing;
//  - the data handler, told the size of every decoded block; it may stop
//    the operation (pause and cancel reach the library this way).
// A caller fills the slots of its own thread before it drives the library
// on that thread, and empties them afterwards (the Scoped* guards below).
//
// Passwords reach the library only through its password request, answered
// with the request's password converted to the library's wide characters:
// the library asks while opening an archive with encrypted headers, and
// before the first encrypted entry otherwise. Every copy made here is wiped.
//
// Text at the border: paths and names are UTF-8 inside the program. The
// library's wchar_t is UTF-16 on Windows and UTF-32 on Linux; on Linux it
// turns wide paths into bytes with the C library's locale, so paths are
// handed over in its locale-independent escape form (see the .cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/secret.h"

namespace quelva {

namespace fs = std::filesystem;


template <class T>
using UnrarResult = Result<T, UnrarError>;
using UnrarStatus = Result<void, UnrarError>;

// Archive flags as the library reports them at open.
constexpr uint32_t kRarArchiveVolume = 0x0001;
constexpr uint32_t kRarArchiveSolid = 0x0008;
constexpr uint32_t kRarArchiveEncryptedHeaders = 0x0080;
constexpr uint32_t kRarArchiveFirstVolume = 0x0100;

// Entry flags of a header.
constexpr uint32_t kRarEntrySplitBefore = 0x01;  // continued from the previous volume
constexpr uint32_t kRarEntrySplitAfter = 0x02;   // continued in the next volume
constexpr uint32_t kRarEntryEncrypted = 0x04;
constexpr uint32_t kRarEntrySolid = 0x10;
constexpr uint32_t kRarEntryDirectory = 0x20;

// What the engine hands the wrapper to open an archive.
struct UnrarOpenRequest {
  fs::path archive;
  std::optional<SecretText<char>> password;  // UTF-8
};
// The request for `archive` with the Options' password (copied).
UnrarOpenRequest unrar_request(const fs::path& archive, const Options& options);

// One entry as the library's header record describes it.
struct UnrarEntryHeader {
  std::string name;          // UTF-8; unpaired surrogates and invalid units are U+FFFD
  uint64_t unpacked_size = 0;
  uint64_t packed_size = 0;
  uint64_t mtime = 0;        // FILETIME; 0 when the archive stores none
  uint32_t flags = 0;        // kRarEntry*
  uint32_t crc = 0;
  uint32_t dos_time = 0;     // MS-DOS date and time, local
  uint32_t method = 0;
  uint32_t attributes = 0;
  uint32_t redirection = 0;  // 0, or the kind of link or file reference

  bool is_dir() const { return flags & kRarEntryDirectory; }
  bool is_continuation() const { return flags & kRarEntrySplitBefore; }
  bool continues() const { return flags & kRarEntrySplitAfter; }
  bool is_encrypted() const { return flags & kRarEntryEncrypted; }
  // A symbolic link, junction, hard link or copy of another entry: never
  // created; the library yields no data for it.
  bool is_link() const { return redirection != 0; }
};

// The modification time of an entry: its FILETIME when it has one from
// 1970 on (and small enough to count in nanoseconds), else its DOS time in
// local time; nothing when neither gives a valid time.
std::optional<FileTime> rar_entry_time(const UnrarEntryHeader& h);
// The listing row of a header; nothing for the continuation of a file from
// the previous volume (the file has its row there).
std::optional<ListEntry> rar_list_row(const UnrarEntryHeader& h);

// Called with every block of decoded bytes; false stops the operation.
using UnrarBlockFn = std::function<bool(const uint8_t* data, size_t size)>;

// An open archive. Move-only; closed when it goes. An operation that fails
// closes it (is_open() turns false) and every later operation fails with
// kNoHandle; a listing step instead keeps it open and reports the end.
class UnrarArchive {
 public:
  UnrarArchive(UnrarArchive&&) noexcept;
  UnrarArchive& operator=(UnrarArchive&&) noexcept;
  UnrarArchive(const UnrarArchive&) = delete;
  UnrarArchive& operator=(const UnrarArchive&) = delete;
  ~UnrarArchive();

  bool is_open() const;
  uint32_t flags() const;
  void close();

  // The library handle and what the callback needs; the wrapper's own.
  struct State;
  explicit UnrarArchive(std::unique_ptr<State> state);
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

UnrarResult<UnrarArchive> open_rar_for_list(const UnrarOpenRequest& request);
UnrarResult<UnrarArchive> open_rar_for_processing(const UnrarOpenRequest& request);

// The next header (the cursor then stands before its data), or nothing at
// the end of the archive. Leaves the archive open also on an error.
// Without `with_name` the name is left empty: a caller that passes over
// most entries (a group of the parallel plan) converts only the names it
// needs, with rar_header_name.
UnrarResult<std::optional<UnrarEntryHeader>> read_rar_header(UnrarArchive& archive, bool with_name = true);
// The name of the header read last (as read_rar_header gives it).
std::string rar_header_name(UnrarArchive& archive);
// The listing step over a list-mode archive: the next header with its data
// passed over, or nothing at the end. The end or the first error is
// reported once; later steps report the end without touching the library.
UnrarResult<std::optional<UnrarEntryHeader>> skip_rar_entry(UnrarArchive& archive);

// Entry operations, right after read_rar_header gave a header, on an
// archive opened for processing.
// Passes over the entry's data.
UnrarStatus skip_rar_data(UnrarArchive& archive);
// Decodes and verifies the entry; the data only goes to the data handler.
UnrarStatus test_rar_entry(UnrarArchive& archive);
// Decodes and verifies the entry, handing every block to `consume` as well;
// a false answer of `consume` stops the operation (kUnknown).
UnrarStatus stream_rar_entry(UnrarArchive& archive, const UnrarBlockFn& consume);
// Decodes and verifies the entry into `out` (at most `limit` bytes: more
// data than the header announced is kBadData). `out` is resized to the
// bytes received; its former contents are overwritten, not cleared first.
UnrarStatus read_rar_entry(UnrarArchive& archive, std::vector<uint8_t>& out, uint64_t limit);

// --- per-thread hooks -----------------------------------------------------------

// Answers a missing volume: the path to use instead, or nothing.
using UnrarVolumeResolver = std::function<std::optional<fs::path>(const fs::path& missing)>;
// Told the size of each decoded block; false stops the library.
using UnrarDataHandler = std::function<bool(uint64_t block_size)>;

// The thread's slot holds the callable of the innermost guard alive on that
// thread (an empty callable: nothing installed); when the guard goes, the
// slot holds what it held before. The slots themselves are plain pointers,
// so that a thread's end destroys nothing (threads of the decode pool end
// with the pool, and per-thread objects with destructors are not reliable
// at thread exit on every platform).
class ScopedVolumeResolver {
 public:
  explicit ScopedVolumeResolver(UnrarVolumeResolver resolver);
  ~ScopedVolumeResolver();
  ScopedVolumeResolver(const ScopedVolumeResolver&) = delete;
  ScopedVolumeResolver& operator=(const ScopedVolumeResolver&) = delete;

  // What the slot needs while this guard is the innermost one: the
  // resolver, and the last answer that repeated the name the library had
  // just failed to open, with how often in a row.
  struct Slot {
    UnrarVolumeResolver resolver;
    std::wstring repeated_answer;
    unsigned repeats = 0;
  };

 private:
  Slot slot_;
  Slot* previous_;
};
class ScopedDataHandler {
 public:
  explicit ScopedDataHandler(UnrarDataHandler handler);
  ~ScopedDataHandler();
  ScopedDataHandler(const ScopedDataHandler&) = delete;
  ScopedDataHandler& operator=(const ScopedDataHandler&) = delete;

 private:
  UnrarDataHandler handler_;
  const UnrarDataHandler* previous_;
};

// The engine's volume hook for the set whose first volume is
// `first_volume`: the part beside the first volume (the library looks beside
// the volume it has open, which may have come from elsewhere), then the
// known part names and the extra search folders, then the Options'
// missing-volume question (locate_next_volume).
UnrarVolumeResolver volume_hook(const Options& options, const fs::path& first_volume);
// The same search without the question: a part found nowhere sets
// `*missing` (which must outlive the resolver) and is refused.
UnrarVolumeResolver volume_probe(const Options& options, const fs::path& first_volume, bool* missing);

// --- testing seams ------------------------------------------------------------------

// The callback's answer to a volume question on this thread, as the library
// sees it: `buffer` holds the proposed name (NUL-terminated, `units` wide
// characters of room). Returns 0 after writing the resolver's path into the
// buffer, -1 to refuse. Exposed for tests of the buffer bounds.
int answer_volume_question(wchar_t* buffer, size_t units);
// The wide characters of the library's volume-name buffer.
size_t unrar_volume_name_units();

}  // namespace quelva
