// The Win32 side of the OS layer. Files are opened with sharing for reading,
// writing and deleting, so other programs (and our own threads) may read an
// output file while it is written; paths go to the wide-character API.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#include <winioctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/os/os.h"
#include "core/utf8.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
#ifndef BCRYPT_USE_SYSTEM_PREFERRED_RNG
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#endif

namespace quelva {

namespace {

IoKind kind_of_win32(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return IoKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return IoKind::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoKind::AlreadyExists;
    case ERROR_HANDLE_EOF:
      return IoKind::UnexpectedEof;
    case ERROR_OPERATION_ABORTED:
      return IoKind::Interrupted;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return IoKind::InvalidInput;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return IoKind::OutOfMemory;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return IoKind::Unsupported;
    default:
      return IoKind::Other;
  }
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(const wchar_t* s, size_t n) {
  return utf16_to_string_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

IoError IoError::from_os(int code) {
  IoError e;
  e.kind_ = kind_of_win32(code);
  e.os_code_ = code;
  return e;
}

IoError IoError::last_os_error() { return from_os(static_cast<int>(GetLastError())); }

std::string os_error_message(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (n == 0 || !buf) return "Unknown error (os error " + std::to_string(code) + ")";
  // The system's texts end with a line break.
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  std::string text = narrow(buf, n);
  LocalFree(buf);
  return text;
}

}  // namespace quelva

namespace quelva::os {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kMaxIo = 1u << 30;

HANDLE handle_of(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t to_intptr(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

IoError last_error() { return IoError::last_os_error(); }

uint64_t from_ft(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME to_ft(uint64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// The form of a path that the wide file API takes at any length. Archive
// trees nest deeper than the 260 characters (MAX_PATH) an ordinary path may
// have, so every path handed to the system goes through here: made absolute
// and normalised by GetFullPathNameW (the same normalisation an ordinary
// path gets: "/" becomes "\", "." and ".." are resolved, trailing dots and
// blanks of the last name are cut, device names such as NUL become \\.\NUL),
// then marked with \\?\ ("\\?\UNC\" for a share), which lifts the limit and
// makes the system take the path as it stands. Paths already in a verbatim
// or device form pass unchanged, as does a path the system cannot resolve
// (the call that uses it then reports the error).
std::wstring long_path(const Path& path) {
  const std::wstring& p = path.native();
  auto starts_with = [](const std::wstring& s, const wchar_t* prefix) { return s.rfind(prefix, 0) == 0; };
  auto verbatim = [&](const std::wstring& s) {
    return starts_with(s, L"\\\\?\\") || starts_with(s, L"\\\\.\\") || starts_with(s, L"\\??\\");
  };
  if (p.empty() || verbatim(p)) return p;
  std::wstring full;
  DWORD size = MAX_PATH;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 4) return p;  // the current folder keeps changing under us
    full.resize(size);
    const DWORD n = GetFullPathNameW(p.c_str(), size, full.data(), nullptr);
    if (n == 0) return p;
    if (n < size) {
      full.resize(n);
      break;
    }
    size = n;  // too small: n is the size needed, the terminating zero included
  }
  if (verbatim(full)) return full;
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

IoResult<HANDLE> create_file(const Path& path, DWORD access, DWORD disposition, DWORD flags) {
  HANDLE h = CreateFileW(long_path(path).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return h;
}

OVERLAPPED at_offset(uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

}  // namespace

// --- File ---------------------------------------------------------------

bool File::is_open() const { return h_ != -1; }

void File::close() {
  if (h_ != -1) {
    CloseHandle(handle_of(h_));
    h_ = -1;
  }
}

IoResult<File> File::open_read(const Path& path) {
  auto h = create_file(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!h) return std::move(h).error();
  File f;
  f.h_ = to_intptr(*h);
  return f;
}

IoResult<File> File::create_new(const Path& path) {
  // CREATE_NEW fails on any existing name; with FILE_FLAG_OPEN_REPARSE_POINT
  // a link in the last component is never followed.
  auto h = create_file(path, GENERIC_WRITE, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return std::move(h).error();
  File f;
  f.h_ = to_intptr(*h);
  return f;
}

IoResult<File> File::create_truncate(const Path& path) {
  const std::wstring name = long_path(path);
  DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A link or junction: replace the link itself, never write through it.
    BOOL removed = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str());
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) return last_error();
    return create_new(path);
  }
  auto h = create_file(path, GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return std::move(h).error();
  File f;
  f.h_ = to_intptr(*h);
  if (!SetEndOfFile(*h)) return last_error();
  return f;
}

IoResult<size_t> File::read(uint8_t* buf, size_t n) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(n < kMaxIo ? n : kMaxIo);
  if (!ReadFile(handle_of(h_), buf, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return IoError::from_os(static_cast<int>(err));
  }
  return static_cast<size_t>(got);
}

IoResult<size_t> File::read_at(uint64_t offset, uint8_t* buf, size_t n) const {
  // The OVERLAPPED offset names the position; the call stays synchronous.
  OVERLAPPED ov = at_offset(offset);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(n < kMaxIo ? n : kMaxIo);
  if (!ReadFile(handle_of(h_), buf, want, &got, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return IoError::from_os(static_cast<int>(err));
  }
  return static_cast<size_t>(got);
}

IoResult<void> File::write_all(const uint8_t* buf, size_t n) {
  while (n > 0) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(n < kMaxIo ? n : kMaxIo);
    if (!WriteFile(handle_of(h_), buf, want, &put, nullptr)) return last_error();
    if (put == 0) return IoError::with_message(IoKind::WriteZero, "failed to write whole buffer");
    buf += put;
    n -= put;
  }
  return {};
}

IoResult<void> File::write_all_at(uint64_t offset, const uint8_t* buf, size_t n) {
  while (n > 0) {
    OVERLAPPED ov = at_offset(offset);
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(n < kMaxIo ? n : kMaxIo);
    if (!WriteFile(handle_of(h_), buf, want, &put, &ov)) return last_error();
    if (put == 0) return IoError::with_message(IoKind::WriteZero, "failed to write whole buffer");
    buf += put;
    n -= put;
    offset += put;
  }
  return {};
}

IoResult<uint64_t> File::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_of(h_), &size)) return last_error();
  return static_cast<uint64_t>(size.QuadPart);
}

IoResult<void> File::seek(uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_of(h_), to, nullptr, FILE_BEGIN)) return last_error();
  return {};
}

IoResult<void> File::set_size(uint64_t size) {
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(handle_of(h_), FileEndOfFileInfo, &info, sizeof info)) return last_error();
  return {};
}

void File::mark_sparse() {
  DWORD returned = 0;
  (void)DeviceIoControl(handle_of(h_), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
}

IoResult<void> File::set_mtime(FileTime t) {
  FILETIME ft = to_ft(t.value);
  // Only the last-write time; creation and access times stay as they are.
  if (!SetFileTime(handle_of(h_), nullptr, nullptr, &ft)) return last_error();
  return {};
}

IoResult<FileTime> File::mtime() const {
  FILETIME ft;
  if (!GetFileTime(handle_of(h_), nullptr, nullptr, &ft)) return last_error();
  return FileTime{from_ft(ft)};
}

IoResult<void> File::sync() {
  if (!FlushFileBuffers(handle_of(h_))) return last_error();
  return {};
}

IoResult<void> File::reserve(uint64_t size) {
  if (size == 0 || size > uint64_t(INT64_MAX)) return {};
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = LONGLONG(size);
  if (!SetFileInformationByHandle(handle_of(h_), FileAllocationInfo, &info, sizeof info)) {
    if (GetLastError() == ERROR_DISK_FULL) return last_error();
  }
  return {};
}

std::optional<bool> File::cached(uint64_t, uint64_t) const { return std::nullopt; }

// --- Mapping -------------------------------------------------------------

void Mapping::release(const uint8_t* p, size_t n) {
  // Unlocking pages that are not locked takes them out of the working set.
  const uintptr_t page = 4096;
  const uintptr_t first = (uintptr_t(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (uintptr_t(p) + n) & ~(page - 1);
  if (end > first) (void)VirtualUnlock(reinterpret_cast<void*>(first), end - first);
}

std::vector<Mapping::Stretch> Mapping::absent(const uint8_t*, size_t n, uint64_t) {
  if (n == 0) return {};
  return {{0, n}};
}

// No view on Windows: positional writes go through the handle.
SharedFileView& SharedFileView::operator=(SharedFileView&& o) noexcept {
  std::swap(data_, o.data_);
  std::swap(size_, o.size_);
  return *this;
}
SharedFileView::~SharedFileView() = default;
IoResult<SharedFileView> SharedFileView::map_in_memory(File&, uint64_t) {
  return IoError::with_message(IoKind::Unsupported, "no shared file view on this system");
}
IoResult<void> SharedFileView::write_at(File& file, uint64_t offset, const uint8_t* data, size_t n) const {
  return file.write_all_at(offset, data, n);
}
void SharedFileView::release(uint64_t, uint64_t) const {}
bool SharedFileView::allocate(File&, uint64_t, uint64_t) const { return false; }

Mapping::~Mapping() {
  if (data_) UnmapViewOfFile(data_);
  if (mapping_handle_) CloseHandle(handle_of(mapping_handle_));
  data_ = nullptr;
  size_ = 0;
  mapping_handle_ = 0;
}

// Large pages need a privilege users do not have.
void advise_large_pages(void*, size_t) {}

// Committed pages are faulted in as they are touched.
BigBuffer BigBuffer::allocate(size_t n) {
  BigBuffer b;
  if (n == 0) return b;
  void* p = VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return b;
  b.data_ = static_cast<uint8_t*>(p);
  b.size_ = n;
  return b;
}

BigBuffer& BigBuffer::operator=(BigBuffer&& o) noexcept {
  if (this != &o) {
    if (data_) VirtualFree(data_, 0, MEM_RELEASE);
    data_ = o.data_, size_ = o.size_;
    o.data_ = nullptr, o.size_ = 0;
  }
  return *this;
}

BigBuffer::~BigBuffer() {
  if (data_) VirtualFree(data_, 0, MEM_RELEASE);
}

IoResult<Mapping> Mapping::map(const File& file) {
  auto size = file.size();
  if (!size) return std::move(size).error();
  Mapping m;
  if (*size == 0) return m;  // an empty file cannot be mapped; it is an empty range
  HANDLE mh = CreateFileMappingW(handle_of(file.h_), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mh) return last_error();
  m.mapping_handle_ = to_intptr(mh);
  void* p = MapViewOfFile(mh, FILE_MAP_READ, 0, 0, 0);
  if (!p) return last_error();
  m.data_ = static_cast<const uint8_t*>(p);
  m.size_ = static_cast<size_t>(*size);
  return m;
}

// --- paths and folders ------------------------------------------------------

IoResult<FileInfo> stat(const Path& path, bool follow) {
  const std::wstring name = long_path(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return last_error();
  FileInfo info;
  DWORD attrs = data.dwFileAttributes;
  uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  uint64_t mtime = from_ft(data.ftLastWriteTime);
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && follow) {
    // Ask the object the link leads to.
    HANDLE h = CreateFileW(name.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION bh;
    BOOL ok = GetFileInformationByHandle(h, &bh);
    CloseHandle(h);
    if (!ok) return last_error();
    attrs = bh.dwFileAttributes;
    size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    mtime = from_ft(bh.ftLastWriteTime);
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) info.type = FileType::Symlink;  // links and junctions
  else if (attrs & FILE_ATTRIBUTE_DIRECTORY) info.type = FileType::Directory;
  else if (attrs & FILE_ATTRIBUTE_DEVICE) info.type = FileType::Other;
  else info.type = FileType::Regular;
  info.size = size;
  info.mtime = FileTime{mtime};
  info.readonly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  return info;
}

bool exists_no_follow(const Path& path) {
  return GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

IoResult<void> set_readonly(const Path& path, bool readonly) {
  const std::wstring name = long_path(path);
  DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
  DWORD next = readonly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  if (next == attrs) return {};
  if (!SetFileAttributesW(name.c_str(), next)) return last_error();
  return {};
}

namespace {

bool is_folder(const std::wstring& name) {
  DWORD attrs = GetFileAttributesW(name.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

IoResult<void> create_dirs(const Path& path) {
  if (path.empty()) return {};
  const std::wstring name = long_path(path);
  if (CreateDirectoryW(name.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
    // Drive roots report access denied; an existing folder is fine.
    if (is_folder(name)) return {};
    // A file in the way is "not a folder", never "exists": callers must not
    // take it for the file they were about to create.
    if (err == ERROR_ALREADY_EXISTS) return IoError::from_os(ERROR_DIRECTORY);
    return IoError::from_os(static_cast<int>(err));
  }
  if (err != ERROR_PATH_NOT_FOUND && err != ERROR_FILE_NOT_FOUND) return IoError::from_os(static_cast<int>(err));
  Path parent = path.parent_path();
  if (parent.empty() || parent == path) return IoError::from_os(static_cast<int>(err));
  auto up = create_dirs(parent);
  if (!up) return up;
  if (CreateDirectoryW(name.c_str(), nullptr)) return {};
  err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    if (is_folder(name)) return {};  // made meanwhile by another thread
    return IoError::from_os(ERROR_DIRECTORY);
  }
  return IoError::from_os(static_cast<int>(err));
}

IoResult<void> create_dir(const Path& path) {
  if (!CreateDirectoryW(long_path(path).c_str(), nullptr)) return last_error();
  return {};
}

IoError not_a_folder() { return IoError::from_os(ERROR_DIRECTORY); }

std::optional<uint64_t> free_space(const Path& path) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(long_path(path).c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<uint64_t>(available.QuadPart);
}

IoError no_space_error() { return IoError::from_os(ERROR_DISK_FULL); }

bool name_part_refused(std::string_view part) { return windows_name_part_refused(part); }

IoResult<void> remove_file(const Path& path) {
  if (!DeleteFileW(long_path(path).c_str())) return last_error();
  return {};
}

IoResult<void> remove_dir(const Path& path) {
  if (!RemoveDirectoryW(long_path(path).c_str())) return last_error();
  return {};
}

IoResult<void> rename_replace(const Path& from, const Path& to) {
  if (!MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

IoResult<std::vector<Path>> list_dir(const Path& path) {
  WIN32_FIND_DATAW fd;
  std::wstring pattern = long_path(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<Path>{};
    return last_error();
  }
  std::vector<Path> names;
  do {
    if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
    names.emplace_back(fd.cFileName);
  } while (FindNextFileW(h, &fd));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return IoError::from_os(static_cast<int>(err));
  return names;
}

// --- system ----------------------------------------------------------------

std::optional<uint64_t> physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return static_cast<uint64_t>(status.ullTotalPhys);
}

unsigned logical_processors() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return static_cast<unsigned>(info.dwNumberOfProcessors);
}

uint64_t thread_cycles() {
  ULONG64 cycles = 0;
  if (!QueryThreadCycleTime(GetCurrentThread(), &cycles)) return 0;
  return cycles;
}

void set_current_thread_name(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up once.
  using SetDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static SetDescriptionFn set_description = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescriptionFn>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (set_description) set_description(GetCurrentThread(), widen(name).c_str());
}

std::optional<std::string> get_env(const char* name) {
  // A return of 0 means both "not set" and "set to nothing"; only the error
  // code tells them apart, and GetEnvironmentVariableW leaves it untouched
  // when it succeeds, so it is cleared before each call. The value may also
  // change between asking for the size and reading it: retry until it fits.
  const std::wstring wname = widen(name);
  std::wstring value;
  DWORD size = 0;
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), size ? value.data() : nullptr, size);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < size) {  // fitted: n is the length without the terminating zero
      value.resize(n);
      return narrow(value.data(), value.size());
    }
    size = n;  // too small: n is the size needed, terminating zero included
    value.assign(size, L'\0');
  }
}

IoResult<void> fill_random(uint8_t* buf, size_t n) {
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(n < kMaxIo ? n : kMaxIo);
    NTSTATUS status = BCryptGenRandom(nullptr, buf, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return IoError::with_message(IoKind::Other, "the system random generator failed");
    buf += chunk;
    n -= chunk;
  }
  return {};
}

namespace {

// The system zone, read once. The dynamic form knows each year's rules;
// SystemTimeToTzSpecificLocalTimeEx is looked up at run time because older
// systems (and wine) lack it, and then the current rules serve every year.
struct SystemZone {
  using ToLocalEx = BOOL(WINAPI*)(const DYNAMIC_TIME_ZONE_INFORMATION*, const SYSTEMTIME*, LPSYSTEMTIME);
  DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
  TIME_ZONE_INFORMATION plain{};
  ToLocalEx to_local_ex = nullptr;
  bool valid = false;

  SystemZone() {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel)
      to_local_ex = reinterpret_cast<ToLocalEx>(
          reinterpret_cast<void*>(GetProcAddress(kernel, "SystemTimeToTzSpecificLocalTimeEx")));
    if (to_local_ex) valid = GetDynamicTimeZoneInformation(&dynamic) != TIME_ZONE_ID_INVALID;
    if (!valid) {
      to_local_ex = nullptr;
      valid = GetTimeZoneInformation(&plain) != TIME_ZONE_ID_INVALID;
    }
  }

  bool to_local(const SYSTEMTIME& utc, SYSTEMTIME& local) const {
    if (to_local_ex) return to_local_ex(&dynamic, &utc, &local) != 0;
    return SystemTimeToTzSpecificLocalTime(&plain, &utc, &local) != 0;
  }
};

}  // namespace

std::optional<int64_t> utc_offset_at(int64_t unix_seconds) {
  static const SystemZone zone;
  if (!zone.valid) return std::nullopt;
  if (unix_seconds < -11644473600LL) return std::nullopt;
  const uint64_t ticks = static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000ull;
  FILETIME utc_ft = to_ft(ticks);
  SYSTEMTIME utc, local;
  if (!FileTimeToSystemTime(&utc_ft, &utc)) return std::nullopt;
  if (!zone.to_local(utc, local)) return std::nullopt;
  FILETIME local_ft;
  if (!SystemTimeToFileTime(&local, &local_ft)) return std::nullopt;
  return (static_cast<int64_t>(from_ft(local_ft)) - static_cast<int64_t>(ticks)) / 10000000;
}

void sleep_ms(unsigned ms) {
  // A high-resolution waitable timer sleeps close to the asked time (Sleep
  // rounds up to the 15.6 ms tick). The timer is made per call, not kept in
  // a thread_local: thread-exit destructors are not dependable with the
  // mingw runtime, and one kernel object per sleep is cheap next to the
  // sleep itself. Systems without high-resolution timers fall back to Sleep.
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  if (timer) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, 100 ns units
    const bool armed = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0;
    if (armed) WaitForSingleObject(timer, INFINITE);
    CloseHandle(timer);
    if (armed) return;
  }
  Sleep(ms);
}

// --- storage kind -------------------------------------------------------------

namespace {

// The storage query's records, as the system lays them out (12 bytes each);
// spelled out here so that the build does not hang on which SDK headers
// declare them.
struct SeekPenaltyQuery {
  DWORD property_id;  // 7: StorageDeviceSeekPenaltyProperty
  DWORD query_type;   // 0: PropertyStandardQuery
  BYTE additional[4];
};
struct SeekPenaltyAnswer {
  DWORD version;
  DWORD size;
  BYTE incurs_seek_penalty;
  BYTE padding[3];
};
static_assert(sizeof(SeekPenaltyQuery) == 12 && sizeof(SeekPenaltyAnswer) == 12);
constexpr DWORD kQueryStorageProperty = 0x2D1400;  // IOCTL_STORAGE_QUERY_PROPERTY

}  // namespace

// The volume of the path must be a drive root (C:\); its device (\\.\C:)
// is asked whether it seeks. A folder mount point, a share, or a device that
// cannot be opened or does not answer (wine fails the query) is unknown.
std::optional<bool> incurs_seek_penalty(const Path& path) {
  wchar_t volume[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(path.c_str(), volume, MAX_PATH + 1)) return std::nullopt;
  if (wcsnlen(volume, MAX_PATH + 1) != 3 || volume[1] != L':' || volume[2] != L'\\') return std::nullopt;
  const std::wstring device = std::wstring(L"\\\\.\\") + volume[0] + L':';
  HANDLE h = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  SeekPenaltyQuery query = {7, 0, {}};
  SeekPenaltyAnswer answer = {};
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, kQueryStorageProperty, &query, sizeof query, &answer, sizeof answer, &returned,
                                  nullptr);
  CloseHandle(h);
  if (!ok || returned < sizeof answer) return std::nullopt;
  return answer.incurs_seek_penalty != 0;
}

// --- console ----------------------------------------------------------------

namespace {

bool is_console(DWORD which) {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// Reads one line from the console as UTF-16; nothing at end of input.
std::optional<std::string> read_console_line(HANDLE in) {
  std::wstring line;
  for (;;) {
    wchar_t c;
    DWORD got = 0;
    if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == L'\n') break;
    if (c == 26 && line.empty()) return std::nullopt;  // Ctrl+Z: end of input
    line.push_back(c);
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  return narrow(line.data(), line.size());
}


}  // namespace

bool stdin_is_console() { return is_console(STD_INPUT_HANDLE); }
bool stderr_is_console() { return is_console(STD_ERROR_HANDLE); }

namespace {

// The console input mode a password prompt must give back. The console
// keeps its mode after the process ends, and Ctrl+C ends the process from a
// control handler on a thread of its own, which can reach nothing else; so
// this is kept process-wide, owned by one prompt at a time under
// `prompt_mutex`.
struct PromptConsole {
  HANDLE in = INVALID_HANDLE_VALUE;
  DWORD mode = 0;
};
PromptConsole g_prompt_console;
std::mutex prompt_mutex;

// Puts echo back, then lets the next handler (by default: ending the
// process) run as usual.
BOOL WINAPI restore_prompt_console(DWORD) {
  SetConsoleMode(g_prompt_console.in, g_prompt_console.mode);
  return FALSE;
}

class HandleCloser {
 public:
  explicit HandleCloser(HANDLE h) : h_(h) {}
  ~HandleCloser() { CloseHandle(h_); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;

 private:
  HANDLE h_;
};

IoError console_error(const char* what) {
  const int code = static_cast<int>(GetLastError());
  return IoError::with_message(IoError::from_os(code).kind(), std::string(what) + ": " + os_error_message(code));
}

IoResult<void> write_console(HANDLE out, std::string_view text) {
  std::wstring wide = widen(text);
  const wchar_t* at = wide.data();
  size_t left = wide.size();
  while (left > 0) {
    DWORD put = 0;
    if (!WriteConsoleW(out, at, static_cast<DWORD>(left < 4096 ? left : 4096), &put, nullptr) || put == 0)
      return console_error("cannot write to the console");
    at += put;
    left -= put;
  }
  return {};
}

// One line from the console in line mode; Ctrl+Z at the start of a line, or
// a read of nothing, is the end of input.
IoResult<std::string> read_console_password_line(HANDLE in) {
  std::wstring line;
  for (;;) {
    wchar_t c;
    DWORD got = 0;
    if (!ReadConsoleW(in, &c, 1, &got, nullptr)) return console_error("cannot read from the console");
    if (got == 0) return IoError::with_message(IoKind::UnexpectedEof, "no password was read: the input ended");
    if (c == L'\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  if (!line.empty() && line.front() == 26)
    return IoError::with_message(IoKind::UnexpectedEof, "no password was read: the input ended");
  return narrow(line.data(), line.size());
}

// Echo goes off before the prompt shows (what was typed ahead stays in the
// input buffer), and comes back after the line is read.
IoResult<std::string> ask_without_echo(HANDLE in, HANDLE out, DWORD old_mode, std::string_view prompt) {
  if (!SetConsoleMode(in, (old_mode & ~DWORD(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT))
    return console_error("cannot turn the console's echo off");
  IoResult<void> shown = write_console(out, prompt);
  IoResult<std::string> line = shown ? read_console_password_line(in) : IoResult<std::string>(std::move(shown).error());
  SetConsoleMode(in, old_mode);
  (void)write_console(out, "\r\n");  // the typed line end was not echoed
  return line;
}

}  // namespace

IoResult<std::string> read_password(std::string_view prompt) {
  // The console itself: a prompt on the error stream would be lost in
  // `2>log`, and the answer must come from the person, not from whatever
  // standard input is.
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return console_error("no console to ask for the password");
  HandleCloser close_in(in);
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return console_error("no console to ask for the password");
  HandleCloser close_out(out);
  DWORD old_mode;
  if (!GetConsoleMode(in, &old_mode)) return console_error("no console to ask for the password");

  std::lock_guard<std::mutex> lock(prompt_mutex);
  g_prompt_console = {in, old_mode};
  SetConsoleCtrlHandler(restore_prompt_console, TRUE);
  IoResult<std::string> line = ask_without_echo(in, out, old_mode, prompt);
  SetConsoleCtrlHandler(restore_prompt_console, FALSE);
  return line;
}

namespace {

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::atomic<int> g_interrupts{0};

// Runs on a thread the system starts. The first Ctrl+C or Ctrl+Break sets
// the flag; a later one, and every other event, goes on to the default
// handler, which ends the process.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (!flag) return FALSE;
  if (g_interrupts.fetch_add(1) >= 1) ExitProcess(130);
  flag->store(true);
  return TRUE;
}

}  // namespace

void route_interrupt(std::atomic<bool>* flag) {
  static bool installed = false;
  if (flag) {
    g_interrupts.store(0);
    g_interrupt_flag.store(flag);
    if (!installed) installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    // A process started with Ctrl+C ignored (as by "start /b") gets it back.
    SetConsoleCtrlHandler(nullptr, FALSE);
  } else {
    g_interrupt_flag.store(nullptr);
  }
}

namespace {

UINT g_previous_output_code_page = 0;

void restore_output_code_page() {
  // Text still buffered was written for UTF-8.
  std::fflush(stdout);
  std::fflush(stderr);
  SetConsoleOutputCP(g_previous_output_code_page);
}

}  // namespace

void init_console() {
  // The program writes UTF-8 bytes; under the console's own code page
  // (437, 1252, ...) every name outside ASCII would print as other
  // characters. The console's code page outlives the process, so the
  // previous one comes back at exit.
  const UINT previous = GetConsoleOutputCP();
  if (previous == 0 || previous == CP_UTF8) return;  // no console, or nothing to change
  if (!SetConsoleOutputCP(CP_UTF8)) return;
  g_previous_output_code_page = previous;
  std::atexit(restore_output_code_page);
}

std::optional<std::string> read_line() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode;
  if (GetConsoleMode(in, &mode)) return read_console_line(in);
  return read_line_from(stdin);
}

// --- text -----------------------------------------------------------------------

Path system_path(const Path& path) { return Path(long_path(path)); }

std::string path_identity(const Path& path) {
  std::wstring w = long_path(path);
  if (!w.empty()) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return narrow(w.data(), w.size());
}

uint64_t path_identity_hash(const Path::string_type& native) {
  return std::hash<std::string>{}(path_identity(Path(native)));
}

std::string path_to_utf8(const Path& path) {
  const std::wstring& w = path.native();
  return narrow(w.data(), w.size());
}

std::optional<std::string> path_to_utf8_exact(const Path& path) {
  const std::wstring& w = path.native();
  for (size_t i = 0; i < w.size(); ++i) {
    const auto u = static_cast<uint16_t>(w[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size() && static_cast<uint16_t>(w[i + 1]) >= 0xDC00 &&
        static_cast<uint16_t>(w[i + 1]) <= 0xDFFF) {
      ++i;  // a pair
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return narrow(w.data(), w.size());
}

Path path_from_utf8(std::string_view utf8) { return Path(widen(utf8)); }

std::wstring library_wide_path(const Path& path) { return path.native(); }

Path path_from_library_wide(const std::wstring& wide) { return Path(wide); }

}  // namespace quelva::os
