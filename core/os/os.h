// The OS layer: everything the engine and the front ends ask of the system.
// One interface, two sides: os_posix.cpp (Linux) and os_win32.cpp (Windows).
// Interrupted system calls are retried inside; errors come back as IoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io_error.h"

namespace quelva::os {

using Path = std::filesystem::path;

// A Windows FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
struct FileTime {
  uint64_t value = 0;
  friend bool operator==(FileTime, FileTime) = default;
};
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// An open file. Move-only; closes on destruction.
class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static IoResult<File> open_read(const Path& path);
  // Creates a new file for writing; fails with AlreadyExists when anything
  // (also a dangling symbolic link) has the name. Other openers may read,
  // write and delete it meanwhile.
  static IoResult<File> create_new(const Path& path);
  // Opens for writing, creating the file if absent and truncating it. A
  // symbolic link at the path is replaced, never written through.
  static IoResult<File> create_truncate(const Path& path);

  bool is_open() const;
  void close();

  // Reads at most n bytes at the current position; 0 at the end.
  IoResult<size_t> read(uint8_t* buf, size_t n);
  // Reads at most n bytes at `offset`. Safe to call from several threads at
  // once; on Windows it moves the position, so do not mix it with read().
  IoResult<size_t> read_at(uint64_t offset, uint8_t* buf, size_t n) const;
  // Fills buf from `offset` or fails with "unexpected end of file".
  IoResult<void> read_exact_at(uint64_t offset, uint8_t* buf, size_t n) const;
  // Writes all of buf; a write that takes no bytes fails with WriteZero
  // "failed to write whole buffer".
  IoResult<void> write_all(const uint8_t* buf, size_t n);
  IoResult<void> write_all_at(uint64_t offset, const uint8_t* buf, size_t n);
  IoResult<uint64_t> size() const;
  IoResult<void> seek(uint64_t offset);
  // Makes the file `size` bytes long: cut, or extended by a hole of zeros.
  IoResult<void> set_size(uint64_t size);
  // Asks the file system to keep ranges skipped by seek() as holes that
  // take no space (NTFS keeps them only for files marked so; POSIX file
  // systems that can, always do). Failure is harmless: the zeros are real.
  void mark_sparse();
  IoResult<void> set_mtime(FileTime t);
  IoResult<FileTime> mtime() const;
  IoResult<void> sync();
  // Reserves disk space for `size` bytes without changing the file's size
  // (Linux: fallocate with FALLOC_FL_KEEP_SIZE; Windows: the allocation
  // size), so a large output is laid out in one piece and a disk too full
  // for it says so before anything is written. Unsupported (and tmpfs): no
  // error, nothing reserved.
  IoResult<void> reserve(uint64_t size);
  // Whether every page of [offset, offset + n) of the file is in the file
  // cache now, asked of the cache as a whole (Linux 6.5 on: one call for
  // any range); nothing where the system cannot answer that way.
  std::optional<bool> cached(uint64_t offset, uint64_t n) const;

  // The descriptor (POSIX) or HANDLE (Windows); -1 when closed.

 private:
  friend class Mapping;
  friend class SharedFileView;
  intptr_t h_ = -1;  // fd on POSIX, HANDLE on Windows
};

// A read-only mapping of a whole file.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  static IoResult<Mapping> map(const File& file);
  // Lets the system drop the whole pages inside [p, p + n) of a mapping from
  // the process's memory (a hint: they are read again from the file when
  // touched). For data read once from front to back.
  static void release(const uint8_t* p, size_t n);
  // The stretches of [p, p + n) of a mapping whose pages are not in memory
  // now (not in the system's file cache, so reading them costs a disk
  // access), as {offset from p, length}, front to back, within [0, n)
  // (whole pages, clipped to the range). The walk stops once more than
  // `most` bytes are absent: the answer then adds up to more than `most`;
  // with `most` 0 it tells whether the range is wholly in memory. A
  // snapshot, for reading the few missing pages in order before the
  // mapping is read at random. Windows has no such query: all of it there.
  struct Stretch {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  static std::vector<Stretch> absent(const uint8_t* p, size_t n, uint64_t most);
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  intptr_t mapping_handle_ = 0;  // Windows only
};

// A shared, writable mapping of a whole file in memory (tmpfs), for
// positional writes from many threads at once: the system takes one
// write() to a file at a time (Linux holds the file's lock for each), while
// stores into a mapping of it do not wait for each other (16 threads put
// 1 GiB into a tmpfs file in about half the time of pwrite).
//
// Nothing here ever ends in a signal: each write first allocates its pages
// with the errors as values (MADV_POPULATE_WRITE), and when that fails it
// writes with pwrite instead, which reports the real cause (no space left,
// the file size limit). The pages written leave the process's memory
// right away (they stay in the file). POSIX only; Windows has no view.
class SharedFileView {
 public:
  SharedFileView() = default;
  SharedFileView(SharedFileView&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  SharedFileView& operator=(SharedFileView&& o) noexcept;
  SharedFileView(const SharedFileView&) = delete;
  SharedFileView& operator=(const SharedFileView&) = delete;
  ~SharedFileView();

  // Sets `file` (open for writing, empty) to `size` bytes and maps it; an
  // error where the file is not in memory (tmpfs), the size cannot be set,
  // or the system has no such mapping. Nothing to undo on failure but the
  // file's size.
  static IoResult<SharedFileView> map_in_memory(File& file, uint64_t size);
  // Puts data[0, n) at `offset` (within the size); `file` is the file
  // mapped. Safe from several threads at once on disjoint ranges.
  // The written pages stay in the process's memory until release() lets
  // them go, for a longer range at once (each release costs every processor
  // running the process a TLB flush).
  IoResult<void> write_at(File& file, uint64_t offset, const uint8_t* data, size_t n) const;
  // Lets the whole pages inside [offset, offset + n) leave the process's
  // memory (they stay in the file).
  void release(uint64_t offset, uint64_t n) const;
  // Gives [offset, offset + n) of the file its pages now (fallocate),
  // without mapping them into the process: a write there then finds them
  // in place (tmpfs still clears each page when it is first touched). An
  // optimisation: a failure changes nothing for the writes, which find the
  // cause themselves.
  bool allocate(File& file, uint64_t offset, uint64_t n) const;
  uint64_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Asks the system to back the part of [p, p + n) it can with large pages
// (Linux: transparent huge pages for the 2 MiB-aligned pages inside the
// range): a decoder's window of tens of MiB then takes a fraction of the
// page faults as it is first written, and its reads far back miss the TLB
// less. Only a hint, for memory of any allocator; nothing where the system
// has none for ordinary memory (Windows).
void advise_large_pages(void* p, size_t n);

// A large uninitialised buffer for one decoder's output, with the system's
// large-page hint where it has one (Linux: transparent huge pages, which
// spare the page faults and TLB misses of touching hundreds of MiB). Empty
// when the memory could not be had. Move-only; freed when dropped.
class BigBuffer {
 public:
  BigBuffer() = default;
  static BigBuffer allocate(size_t n);
  BigBuffer(BigBuffer&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr, o.size_ = 0; }
  BigBuffer& operator=(BigBuffer&& o) noexcept;
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;
  ~BigBuffer();
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

enum class FileType : uint8_t { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  uint64_t size = 0;
  FileTime mtime;
  bool readonly = false;
};

// Information about the object at `path`; `follow` follows a symbolic link.
IoResult<FileInfo> stat(const Path& path, bool follow);
bool exists_no_follow(const Path& path);
// Sets or clears the read-only attribute (POSIX: the owner's write bit).
IoResult<void> set_readonly(const Path& path, bool readonly);
// Creates a folder and its missing parents; an existing folder is fine. A
// non-folder in the way fails as "not a folder", never as AlreadyExists.
IoResult<void> create_dirs(const Path& path);
// Creates one folder whose parent exists. Anything already at the name (a
// folder, a file, a link, which is never followed) fails with AlreadyExists.
IoResult<void> create_dir(const Path& path);
// The error of something other than a folder standing where a folder is
// needed ("not a folder" in the system's words).
IoError not_a_folder();
IoResult<void> remove_file(const Path& path);
// Bytes free to this user on the file system holding `path`; nothing when
// it cannot be told.
std::optional<uint64_t> free_space(const Path& path);
// The system's "no space left on the device" error.
IoError no_space_error();
IoResult<void> remove_dir(const Path& path);
// Moves `from` to `to`, replacing a file at `to`.
IoResult<void> rename_replace(const Path& from, const Path& to);
// Entries of a folder (names only), without "." and "..".
IoResult<std::vector<Path>> list_dir(const Path& path);

// Whether this system refuses a part of a file name, or would silently
// store it under another name: on Windows a reserved device name (CON, PRN,
// AUX, NUL, COM0-9, LPT0-9, in any case, alone or with any extension) and a
// part ending in '.' or ' '; elsewhere nothing.
bool name_part_refused(std::string_view part);
// The Windows rule of name_part_refused, on every system.
bool windows_name_part_refused(std::string_view part);

// Routes the console interrupt (Ctrl+C: SIGINT on POSIX; Ctrl+C and
// Ctrl+Break through the console control handler on Windows) to `flag`,
// which is set instead of the process ending; a second interrupt ends the
// process at once (exit code 130). Null puts the system's default back.
void route_interrupt(std::atomic<bool>* flag);

// Total physical memory in bytes, or nothing when the query fails.
std::optional<uint64_t> physical_memory();
// Logical processors the system reports; may be 0.
unsigned logical_processors();
// The calling thread's CPU cycle count (QueryThreadCycleTime on Windows;
// elsewhere the thread's CPU time in nanoseconds, which serves the same
// ratios); 0 when it cannot be read.
uint64_t thread_cycles();
// Names the calling thread (cut to 15 bytes on Linux).
void set_current_thread_name(std::string_view name);
// An environment variable as UTF-8, or nothing when unset.
std::optional<std::string> get_env(const char* name);
// Cryptographic random bytes.
IoResult<void> fill_random(uint8_t* buf, size_t n);

// The system time zone's offset from UTC in seconds (east positive) at the
// given instant (Unix seconds); nothing when it cannot be determined. The
// zone is looked up once per process.
std::optional<int64_t> utc_offset_at(int64_t unix_seconds);
// Sleeps the calling thread (a high-resolution timer where there is one).
void sleep_ms(unsigned ms);

// Whether the storage that holds `path` reports a seek penalty (a rotating
// disk): true or false as the system answers, nothing when it cannot tell
// (no such file, a network share or a folder mount point on Windows, a
// file system without a block device such as tmpfs or overlay on Linux, or
// a device that does not answer the query, as under wine).
std::optional<bool> incurs_seek_penalty(const Path& path);

// The console.
// Prepares the console for the program's output, once at start: on Windows
// the console's output code page becomes UTF-8 (the program writes UTF-8
// text) and the previous one is put back at exit. Nothing elsewhere.
void init_console();
bool stdin_is_console();
bool stderr_is_console();
// Asks for a password at the console itself (the terminal or console
// window, never the standard streams, so redirections neither hide the
// prompt nor answer it): echo goes off, the prompt is shown, one line is
// read, echo comes back, also when Ctrl-C or another ending signal ends the
// program meanwhile. Input typed ahead of the prompt is kept. Returns the
// line without its line end. Fails with UnexpectedEof when the input ends
// before a line end, and with another kind when there is no console or it
// cannot be read.
IoResult<std::string> read_password(std::string_view prompt);
// Reads one line from standard input; nothing at end of input.
std::optional<std::string> read_line();
// One line of bytes from a C stream, without its line end (LF or CR LF);
// interrupted reads are retried; nothing at end of input.
std::optional<std::string> read_line_from(std::FILE* in);

// The form in which the layer hands a path to the system. On Windows:
// absolute and normalised as the system would (".", "..", "/", trailing dots
// and blanks of the last name), with the \\?\ prefix that lifts the
// 260-character limit (\\?\UNC\ for a share); device and verbatim paths stay
// as they are. Elsewhere the path itself. For code that must pass a path to
// another API (std::filesystem) and still reach deep trees.
Path system_path(const Path& path);

// A key that is equal for two paths exactly when the file system takes
// them for one file, as far as their text tells: on Windows the system
// form with letters folded to upper case (NTFS compares names that way);
// elsewhere the path itself.
std::string path_identity(const Path& path);
// A hash of path_identity of the path whose native text this is (without
// building the path where the identity is the text itself).
uint64_t path_identity_hash(const Path::string_type& native);

// UTF-8 text of a path, unconvertible parts replaced by U+FFFD.
std::string path_to_utf8(const Path& path);
// UTF-8 text of a path, or nothing when it is not valid Unicode (bytes that
// are no UTF-8 on POSIX, an unpaired surrogate on Windows).
std::optional<std::string> path_to_utf8_exact(const Path& path);
Path path_from_utf8(std::string_view utf8);

// Paths in the wide form the UnRAR library takes and gives. On Windows the
// native wide path. On Linux the library turns wide paths into bytes with
// wcsrtombs, which fails on any byte above 0x7F unless the process runs in
// a UTF-8 locale; its own escape form does not depend on the locale: a
// string holding the mark U+FFFE has every character U+E080..U+E0FF turned
// back into the byte 0x80..0xFF. Paths are handed over in that form, and
// names coming back in it are undone.
inline constexpr wchar_t kWideEscapeMark = 0xFFFE;
inline constexpr wchar_t kWideEscapeBase = 0xE000;
std::wstring library_wide_path(const Path& path);
Path path_from_library_wide(const std::wstring& wide);

}  // namespace quelva::os
