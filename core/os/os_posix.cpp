// The POSIX side of the OS layer (Linux). Windows terms map as follows:
// FILETIME <-> timespec, the read-only attribute <-> the owner's write bit,
// the processor count <-> sysconf, total physical memory <-> physical pages
// times the page size. Every system call that can be interrupted is retried.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/os/os.h"
#include "core/utf8.h"

namespace quelva {

namespace {

IoKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: case ENOTDIR: return IoKind::NotFound;
    case EACCES: case EPERM: case EROFS: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: case ENAMETOOLONG: case ELOOP: return IoKind::InvalidInput;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENOSYS: case EOPNOTSUPP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}

}  // namespace

IoError IoError::from_os(int code) {
  IoError e;
  e.kind_ = kind_of_errno(code);
  e.os_code_ = code;
  return e;
}

IoError IoError::last_os_error() { return from_os(errno); }

std::string os_error_message(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(code);
}

}  // namespace quelva

namespace quelva::os {

namespace {

int fd_of(intptr_t h) { return static_cast<int>(h); }

// Retries a call that returns -1 with errno EINTR.
template <class F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

IoError last_error() { return IoError::last_os_error(); }

FileTime to_filetime(const struct timespec& ts) {
  // Times before 1601 cannot be shown as FILETIME; they read as 0.
  int64_t secs = static_cast<int64_t>(ts.tv_sec) + 11644473600LL;
  if (secs < 0) return FileTime{0};
  return FileTime{static_cast<uint64_t>(secs) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100};
}

struct timespec to_timespec(FileTime t) {
  struct timespec ts {};
  int64_t secs = static_cast<int64_t>(t.value / 10000000ull) - 11644473600LL;
  ts.tv_sec = static_cast<time_t>(secs);
  ts.tv_nsec = static_cast<long>((t.value % 10000000ull) * 100);
  return ts;
}

IoResult<int> open_fd(const Path& path, int flags, mode_t mode = 0666) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return fd;
}

FileInfo info_from_stat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) info.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode)) info.type = FileType::Directory;
  else if (S_ISLNK(st.st_mode)) info.type = FileType::Symlink;
  else info.type = FileType::Other;
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime = to_filetime(st.st_mtim);
  info.readonly = (st.st_mode & S_IWUSR) == 0;
  return info;
}

}  // namespace

// --- File ---------------------------------------------------------------

bool File::is_open() const { return h_ >= 0; }

void File::close() {
  if (h_ >= 0) {
    // close() must not be retried on EINTR on Linux: the descriptor is gone.
    ::close(fd_of(h_));
    h_ = -1;
  }
}

IoResult<File> File::open_read(const Path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::move(fd).error();
  File f;
  f.h_ = *fd;
  return f;
}

IoResult<File> File::create_new(const Path& path) {
  // O_EXCL fails on any existing name, also a dangling link, and never
  // follows a link in the last component. Read access too, so that the
  // file can be mapped for writing (SharedFileView).
  auto fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!fd) return std::move(fd).error();
  File f;
  f.h_ = *fd;
  return f;
}

IoResult<File> File::create_truncate(const Path& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
    if (fd) {
      File f;
      f.h_ = *fd;
      return f;
    }
    // ELOOP: the name is a symbolic link. Replace the link itself; its
    // target is never opened.
    if (fd.error().os_code() != ELOOP) return std::move(fd).error();
    if (retry_eintr([&] { return ::unlink(path.c_str()); }) != 0 && errno != ENOENT) return last_error();
    auto fresh = create_new(path);
    if (fresh || fresh.error().kind() != IoKind::AlreadyExists) return fresh;
    // Someone created the name again meanwhile; look once more.
  }
  return IoError::from_os(EEXIST);
}

IoResult<size_t> File::read(uint8_t* buf, size_t n) {
  ssize_t r = retry_eintr([&] { return ::read(fd_of(h_), buf, n); });
  if (r < 0) return last_error();
  return static_cast<size_t>(r);
}

IoResult<size_t> File::read_at(uint64_t offset, uint8_t* buf, size_t n) const {
  ssize_t r = retry_eintr([&] { return ::pread(fd_of(h_), buf, n, static_cast<off_t>(offset)); });
  if (r < 0) return last_error();
  return static_cast<size_t>(r);
}

IoResult<void> File::write_all(const uint8_t* buf, size_t n) {
  while (n > 0) {
    // Linux writes at most about 2 GiB per call.
    size_t chunk = n < (size_t{1} << 30) ? n : (size_t{1} << 30);
    ssize_t w = retry_eintr([&] { return ::write(fd_of(h_), buf, chunk); });
    if (w < 0) return last_error();
    if (w == 0) return IoError::with_message(IoKind::WriteZero, "failed to write whole buffer");
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

IoResult<void> File::write_all_at(uint64_t offset, const uint8_t* buf, size_t n) {
  while (n > 0) {
    size_t chunk = n < (size_t{1} << 30) ? n : (size_t{1} << 30);
    ssize_t w = retry_eintr([&] { return ::pwrite(fd_of(h_), buf, chunk, static_cast<off_t>(offset)); });
    if (w < 0) return last_error();
    if (w == 0) return IoError::with_message(IoKind::WriteZero, "failed to write whole buffer");
    buf += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

IoResult<uint64_t> File::size() const {
  struct stat st;
  if (retry_eintr([&] { return ::fstat(fd_of(h_), &st); }) != 0) return last_error();
  return static_cast<uint64_t>(st.st_size);
}

IoResult<void> File::seek(uint64_t offset) {
  if (::lseek(fd_of(h_), static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

IoResult<void> File::set_size(uint64_t size) {
  if (retry_eintr([&] { return ::ftruncate(fd_of(h_), static_cast<off_t>(size)); }) != 0) return last_error();
  return {};
}

void File::mark_sparse() {}

IoResult<void> File::set_mtime(FileTime t) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays as the system set it
  times[1] = to_timespec(t);
  if (retry_eintr([&] { return ::futimens(fd_of(h_), times); }) != 0) return last_error();
  return {};
}

IoResult<FileTime> File::mtime() const {
  struct stat st;
  if (retry_eintr([&] { return ::fstat(fd_of(h_), &st); }) != 0) return last_error();
  return to_filetime(st.st_mtim);
}

IoResult<void> File::sync() {
  if (retry_eintr([&] { return ::fsync(fd_of(h_)); }) != 0) return last_error();
  return {};
}

IoResult<void> File::reserve(uint64_t size) {
#ifdef __linux__
  if (size == 0 || size > uint64_t(INT64_MAX)) return {};
  // On tmpfs there is no layout to gain and fallocate clears every page first.
  struct statfs fs;
  if (::fstatfs(fd_of(h_), &fs) == 0 && fs.f_type == TMPFS_MAGIC) return {};
  if (retry_eintr([&] { return ::fallocate(fd_of(h_), FALLOC_FL_KEEP_SIZE, 0, off_t(size)); }) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
    return last_error();
  }
#else
  (void)size;
#endif
  return {};
}

std::optional<bool> File::cached(uint64_t offset, uint64_t n) const {
#ifdef __linux__
  // cachestat(2), by number: the system's headers may predate it. A kernel
  // without it says ENOSYS.
  struct Range {
    uint64_t off, len;
  } range{offset, n};
  struct Stat {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } stat{};
  constexpr long kCachestat = 451;
  if (n == 0) return true;
  if (::syscall(kCachestat, fd_of(h_), &range, &stat, 0u) != 0) return std::nullopt;
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  return stat.nr_cache >= (offset + n - 1) / page - offset / page + 1;
#else
  (void)offset, (void)n;
  return std::nullopt;
#endif
}

// --- SharedFileView ------------------------------------------------------------

SharedFileView& SharedFileView::operator=(SharedFileView&& o) noexcept {
  if (this != &o) {
    if (data_) ::munmap(data_, size_t(size_));
    data_ = o.data_, size_ = o.size_;
    o.data_ = nullptr, o.size_ = 0;
  }
  return *this;
}

SharedFileView::~SharedFileView() {
  if (data_) ::munmap(data_, size_t(size_));
}

IoResult<SharedFileView> SharedFileView::map_in_memory(File& file, uint64_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (size == 0 || size > uint64_t(INT64_MAX) || size > SIZE_MAX) return IoError::from_os(EINVAL);
  struct statfs fs;
  if (::fstatfs(fd_of(file.h_), &fs) != 0) return last_error();
  if (fs.f_type != TMPFS_MAGIC) return IoError::from_os(EOPNOTSUPP);
  if (auto st = file.set_size(size); !st) return std::move(st).error();
  void* p = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_of(file.h_), 0);
  if (p == MAP_FAILED) return last_error();
  // A kernel without MADV_POPULATE_WRITE (before 5.14) cannot keep the
  // writes safe: no view there. (Its first page is written first anyway.)
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  if (::madvise(p, std::min<size_t>(page, size_t(size)), MADV_POPULATE_WRITE) != 0) {
    const IoError e = last_error();
    ::munmap(p, size_t(size));
    return e;
  }
  SharedFileView v;
  v.data_ = static_cast<uint8_t*>(p);
  v.size_ = size;
  return v;
#else
  (void)file, (void)size;
  return IoError::from_os(EOPNOTSUPP);
#endif
}

void SharedFileView::release(uint64_t offset, uint64_t n) const {
  if (offset > size_ || n > size_ - offset || n == 0) return;
  // A shared mapping's pages leave the process as a private one's do; the
  // file keeps what was written.
  Mapping::release(data_ + offset, size_t(n));
}

bool SharedFileView::allocate(File& file, uint64_t offset, uint64_t n) const {
  if (offset > size_ || n > size_ - offset || n == 0) return false;
#ifdef __linux__
  return retry_eintr([&] { return ::fallocate(fd_of(file.h_), 0, off_t(offset), off_t(n)); }) == 0;
#else
  (void)file;
  return false;
#endif
}

IoResult<void> SharedFileView::write_at(File& file, uint64_t offset, const uint8_t* data, size_t n) const {
  if (offset > size_ || n > size_ - offset) return IoError::from_os(EINVAL);
  if (n == 0) return {};
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uint8_t* const dst = data_ + offset;
  uint8_t* const first = reinterpret_cast<uint8_t*>(uintptr_t(dst) & ~(page - 1));
  uint8_t* const last = reinterpret_cast<uint8_t*>((uintptr_t(dst + n) + page - 1) & ~(page - 1));
  // Allocate the pages first: a store into a page the file system cannot
  // back (it is full) would raise SIGBUS. The write then goes through
  // pwrite, which says why.
  if (::madvise(first, size_t(last - first), MADV_POPULATE_WRITE) != 0) return file.write_all_at(offset, data, n);
  std::memcpy(dst, data, n);
  return {};
#else
  return file.write_all_at(offset, data, n);
#endif
}

// --- Mapping -------------------------------------------------------------

Mapping::~Mapping() {
  if (data_ && size_) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

void advise_large_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kLarge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

BigBuffer BigBuffer::allocate(size_t n) {
  BigBuffer b;
  if (n == 0) return b;
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return b;
  advise_large_pages(p, n);  // a hint; refused means small pages
  b.data_ = static_cast<uint8_t*>(p);
  b.size_ = n;
  return b;
}

BigBuffer& BigBuffer::operator=(BigBuffer&& o) noexcept {
  if (this != &o) {
    if (data_) munmap(data_, size_);
    data_ = o.data_, size_ = o.size_;
    o.data_ = nullptr, o.size_ = 0;
  }
  return *this;
}

BigBuffer::~BigBuffer() {
  if (data_) munmap(data_, size_);
}

void Mapping::release(const uint8_t* p, size_t n) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (uintptr_t(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (uintptr_t(p) + n) & ~(page - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

std::vector<Mapping::Stretch> Mapping::absent(const uint8_t* p, size_t n, uint64_t most) {
  std::vector<Stretch> gaps;
  if (n == 0) return gaps;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = uintptr_t(p), first = begin & ~(page - 1), end = begin + n;
  uint64_t total = 0;
  unsigned char flags[4096];
  for (uintptr_t at = first; at < end;) {
    const size_t pages = std::min<size_t>(sizeof flags, (end - at + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(at), pages * page, flags) != 0) return {{0, n}};
    for (size_t i = 0; i < pages; i++, at += page) {
      if (flags[i] & 1) continue;
      const uint64_t from = std::max(at, begin) - begin, to = std::min(at + page, end) - begin;
      if (!gaps.empty() && gaps.back().offset + gaps.back().length == from)
        gaps.back().length += to - from;
      else
        gaps.push_back({from, to - from});
      total += to - from;
      if (total > most) return gaps;
    }
  }
  return gaps;
}

IoResult<Mapping> Mapping::map(const File& file) {
  auto size = file.size();
  if (!size) return std::move(size).error();
  Mapping m;
  if (*size == 0) return m;  // an empty file maps to an empty range
  if (*size > SIZE_MAX) return IoError::from_os(EFBIG);
  void* p = ::mmap(nullptr, static_cast<size_t>(*size), PROT_READ, MAP_SHARED, fd_of(file.h_), 0);
  if (p == MAP_FAILED) return last_error();
  m.data_ = static_cast<const uint8_t*>(p);
  m.size_ = static_cast<size_t>(*size);
  return m;
}

// --- paths and folders ------------------------------------------------------

IoResult<FileInfo> stat(const Path& path, bool follow) {
  struct stat st;
  int r = retry_eintr([&] { return follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st); });
  if (r != 0) return last_error();
  return info_from_stat(st);
}

bool exists_no_follow(const Path& path) {
  struct stat st;
  return retry_eintr([&] { return ::lstat(path.c_str(), &st); }) == 0;
}

IoResult<void> set_readonly(const Path& path, bool readonly) {
  struct stat st;
  if (retry_eintr([&] { return ::stat(path.c_str(), &st); }) != 0) return last_error();
  mode_t mode = st.st_mode & 07777;
  mode = readonly ? (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  if (retry_eintr([&] { return ::chmod(path.c_str(), mode); }) != 0) return last_error();
  return {};
}

IoResult<void> create_dirs(const Path& path) {
  if (path.empty()) return {};
  if (retry_eintr([&] { return ::mkdir(path.c_str(), 0777); }) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (retry_eintr([&] { return ::stat(path.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode)) return {};
    // Something other than a folder is in the way. Saying "not a folder"
    // rather than "exists" keeps callers from taking it for the file they
    // were about to create.
    return IoError::from_os(ENOTDIR);
  }
  if (err != ENOENT) return IoError::from_os(err);
  Path parent = path.parent_path();
  if (parent.empty() || parent == path) return IoError::from_os(err);
  auto up = create_dirs(parent);
  if (!up) return up;
  if (retry_eintr([&] { return ::mkdir(path.c_str(), 0777); }) == 0) return {};
  err = errno;
  if (err == EEXIST) {
    // Another thread made it meanwhile.
    struct stat st;
    if (retry_eintr([&] { return ::stat(path.c_str(), &st); }) == 0 && S_ISDIR(st.st_mode)) return {};
    return IoError::from_os(ENOTDIR);
  }
  return IoError::from_os(err);
}

IoResult<void> create_dir(const Path& path) {
  if (retry_eintr([&] { return ::mkdir(path.c_str(), 0777); }) != 0) return last_error();
  return {};
}

IoError not_a_folder() { return IoError::from_os(ENOTDIR); }

std::optional<uint64_t> free_space(const Path& path) {
  struct statvfs st;
  if (retry_eintr([&] { return ::statvfs(path.c_str(), &st); }) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

IoError no_space_error() { return IoError::from_os(ENOSPC); }

bool name_part_refused(std::string_view) { return false; }

IoResult<void> remove_file(const Path& path) {
  if (retry_eintr([&] { return ::unlink(path.c_str()); }) != 0) return last_error();
  return {};
}

IoResult<void> remove_dir(const Path& path) {
  if (retry_eintr([&] { return ::rmdir(path.c_str()); }) != 0) return last_error();
  return {};
}

IoResult<void> rename_replace(const Path& from, const Path& to) {
  if (retry_eintr([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) return last_error();
  return {};
}

IoResult<std::vector<Path>> list_dir(const Path& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return last_error();
  std::vector<Path> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return IoError::from_os(err);
  return names;
}

// --- the interrupt ------------------------------------------------------------

namespace {

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::atomic<int> g_interrupts{0};

// Only lock-free atomics and _exit here: all async-signal-safe.
extern "C" void on_interrupt(int) {
  if (g_interrupts.fetch_add(1) >= 1) ::_exit(130);
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag) flag->store(true);
}

}  // namespace

void route_interrupt(std::atomic<bool>* flag) {
  static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (flag) {
    g_interrupts.store(0);
    g_interrupt_flag.store(flag);
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;  // the run goes on until it sees the flag
  } else {
    action.sa_handler = SIG_DFL;
  }
  ::sigaction(SIGINT, &action, nullptr);
  if (!flag) g_interrupt_flag.store(nullptr);
}

// --- system ----------------------------------------------------------------

std::optional<uint64_t> physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

unsigned logical_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<unsigned>(n);
  return std::thread::hardware_concurrency();
}

uint64_t thread_cycles() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void set_current_thread_name(std::string_view name) {
  // Linux keeps at most 15 bytes of a thread name.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

IoResult<void> fill_random(uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::getrandom(buf, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

std::optional<int64_t> utc_offset_at(int64_t unix_seconds) {
  static std::once_flag zone_once;
  std::call_once(zone_once, [] { ::tzset(); });
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local;
  if (!::localtime_r(&t, &local)) return std::nullopt;
  return static_cast<int64_t>(local.tm_gmtoff);
}

void sleep_ms(unsigned ms) {
  struct timespec req {};
  req.tv_sec = ms / 1000;
  req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

// --- console ----------------------------------------------------------------

bool stdin_is_console() { return ::isatty(STDIN_FILENO) == 1; }
bool stderr_is_console() { return ::isatty(STDERR_FILENO) == 1; }


namespace {

// The terminal state a password prompt must give back, for the signal
// handler below. A signal handler can reach nothing else, so this is the one
// place the OS layer keeps process-wide state; `prompt_mutex` makes sure a
// single prompt at a time owns it.
struct PromptTerminal {
  int fd = -1;
  struct termios mode {};
};
PromptTerminal g_prompt_terminal;
std::mutex prompt_mutex;

// The signals that end a process at a terminal by default.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
struct sigaction g_previous_actions[sizeof kEndingSignals / sizeof kEndingSignals[0]];

// Turns echo back on, puts the previous disposition back and raises the
// signal again, so that the process ends (or the program's own handler runs)
// as if the prompt had never been there. tcsetattr, sigaction and raise are
// all async-signal-safe.
extern "C" void restore_terminal_and_reraise(int sig) {
  ::tcsetattr(g_prompt_terminal.fd, TCSANOW, &g_prompt_terminal.mode);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  ::raise(sig);
}

// Holds the ending signals' handlers for the life of one prompt. A signal
// the program ignores stays ignored.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: when a handler of the program's own runs and returns,
    // the read ends with EINTR and the prompt gives up rather than go on
    // with echo back on.
    action.sa_flags = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      installed_[i] = false;
      if (::sigaction(kEndingSignals[i], nullptr, &g_previous_actions[i]) != 0) continue;
      if (g_previous_actions[i].sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
    }
  }
  ~SignalGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (installed_[i]) ::sigaction(kEndingSignals[i], &g_previous_actions[i], nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  bool installed_[std::size(kEndingSignals)];
};

IoError console_error(const char* what, int code) {
  return IoError::with_message(IoError::from_os(code).kind(), std::string(what) + ": " + os_error_message(code));
}

IoResult<void> write_all_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = retry_eintr([&] { return ::write(fd, text.data(), text.size()); });
    if (w < 0) return console_error("cannot write to the console", errno);
    text.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

// Reads up to the line end. In canonical mode the terminal hands over whole
// lines; a read of 0 bytes is the end of input (Ctrl-D).
IoResult<std::string> read_terminal_line(int fd) {
  std::string line;
  for (;;) {
    char buf[256];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) return IoError::with_message(IoKind::Interrupted, "the password prompt was interrupted");
      return console_error("cannot read from the console", errno);
    }
    if (r == 0) return IoError::with_message(IoKind::UnexpectedEof, "no password was read: the input ended");
    const char* end = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(r)));
    line.append(buf, end ? static_cast<size_t>(end - buf) : static_cast<size_t>(r));
    if (end) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

IoResult<std::string> read_password(std::string_view prompt) {
  // The controlling terminal itself: a prompt on the error stream would be
  // lost in `2>log`, and the answer must come from the person, not from
  // whatever standard input is.
  const int fd = retry_eintr([] { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return console_error("no console to ask for the password", errno);
  FdCloser closer(fd);
  struct termios old_mode;
  if (::tcgetattr(fd, &old_mode) != 0) return console_error("no console to ask for the password", errno);

  std::lock_guard<std::mutex> lock(prompt_mutex);
  g_prompt_terminal.fd = fd;
  g_prompt_terminal.mode = old_mode;
  SignalGuard signals;
  // Echo goes off before the prompt shows, so nothing typed after the prompt
  // appears; TCSANOW keeps what was typed ahead (TCSAFLUSH would drop it).
  // ECHONL still shows the line end, so the next output starts on a new line.
  struct termios quiet = old_mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  quiet.c_lflag |= ECHONL;
  if (retry_eintr([&] { return ::tcsetattr(fd, TCSANOW, &quiet); }) != 0)
    return console_error("cannot turn the console's echo off", errno);

  IoResult<void> shown = write_all_fd(fd, prompt);
  IoResult<std::string> line = shown ? read_terminal_line(fd) : IoResult<std::string>(std::move(shown).error());
  retry_eintr([&] { return ::tcsetattr(fd, TCSANOW, &old_mode); });
  return line;
}

std::optional<std::string> read_line() { return read_line_from(stdin); }

void init_console() {
  // Terminals here take UTF-8 as they are; there is nothing to set up.
}

// --- text -----------------------------------------------------------------------

Path system_path(const Path& path) { return path; }

std::string path_identity(const Path& path) { return path.native(); }

uint64_t path_identity_hash(const Path::string_type& native) { return std::hash<std::string_view>{}(native); }

std::string path_to_utf8(const Path& path) { return utf8_lossy(path.native()); }

std::optional<std::string> path_to_utf8_exact(const Path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

Path path_from_utf8(std::string_view utf8) { return Path(std::string(utf8)); }

// --- storage kind -------------------------------------------------------------

// The block device of a file is /sys/dev/block/<major>:<minor>; a partition
// has no queue of its own, so its whole disk (the parent folder in sysfs)
// answers. queue/rotational is "1" for a disk that seeks. Device-mapper and
// md devices have a queue of their own with the same file.
std::optional<bool> incurs_seek_penalty(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string id = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::error_code ec;
  Path device = std::filesystem::canonical(Path("/sys/dev/block") / id, ec);
  if (ec) return std::nullopt;
  if (std::filesystem::exists(device / "partition", ec)) device = device.parent_path();
  std::ifstream rotational(device / "queue" / "rotational");
  char answer = 0;
  if (!(rotational >> answer)) return std::nullopt;
  if (answer == '1') return true;
  if (answer == '0') return false;
  return std::nullopt;
}

std::wstring library_wide_path(const Path& path) {
  const std::string& bytes = path.native();
  std::wstring out;
  out.reserve(bytes.size() + 1);
  bool escaped = false;
  for (char c : bytes) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      continue;
    }
    if (!escaped) {
      out.push_back(kWideEscapeMark);
      escaped = true;
    }
    out.push_back(static_cast<wchar_t>(kWideEscapeBase + b));
  }
  return out;
}

Path path_from_library_wide(const std::wstring& wide) {
  const bool escaped = wide.find(kWideEscapeMark) != std::wstring::npos;
  std::string bytes;
  for (wchar_t c : wide) {
    const uint32_t u = static_cast<uint32_t>(c);
    if (escaped && c == kWideEscapeMark) continue;
    if (escaped && u >= kWideEscapeBase + 0x80u && u <= kWideEscapeBase + 0xFFu) {
      bytes.push_back(static_cast<char>(u - kWideEscapeBase));
    } else {
      append_utf8(bytes, u);
    }
  }
  return Path(bytes);
}

}  // namespace quelva::os
