// The Windows side of start-up: paths, item-list files, elevation, the
// install kind and the clean-up after an update.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <mutex>

#include "core/utf8.h"
#include "gui/browse/open_entry.h"
#include "gui/main/gather.h"
#include "gui/main/item_lists.h"
#include "gui/main/startup.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

std::mutex g_hooks_mutex;
ElevationHooks g_hooks;

// Returns a copy so that the mutex is free again before a hook runs; a slow hook, or one that
// calls set_elevation_hooks, cannot block on it.
ElevationHooks hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks;
}

// Owns a CreateFileW handle, whose failure value is INVALID_HANDLE_VALUE rather than null.
// read_items_file closes its handle early and puts that value back, so the destructor does not
// close it a second time.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE x) : h(x) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

std::string path_error(const Path& p, DWORD code) { return os::path_to_utf8(p) + ": " + system_message(code); }

// The path a handle really names, links resolved; empty on failure.
std::wstring final_path(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    // On success n leaves out the final null and is below the buffer size; otherwise it is the
    // size needed, and the loop tries again with that much room.
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

std::wstring folder_final_path(const Path& folder) {
  // Access 0 is enough to ask for the name, and a folder opens only with
  // FILE_FLAG_BACKUP_SEMANTICS. Links are followed here, so the result is the place the folder
  // really is.
  Handle h(CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.ok() ? final_path(h.h) : std::wstring();
}

bool is_admin() {
  ElevationHooks hk = hooks();
  return hk.is_admin ? hk.is_admin() : IsUserAnAdmin() != FALSE;
}

DWORD run_as(const std::wstring& exe, const std::wstring& params, const std::wstring& folder) {
  ElevationHooks hk = hooks();
  if (hk.run_as) return hk.run_as(exe, params, folder);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Makes the call finish its work before it returns, because the caller may end the process right
  // after a successful start.
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = exe.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info) ? 0 : GetLastError();
}


// A new folder below the program's temporary folder with a name nobody
// can guess, for the elevated copy's item list.
TextResult<Path> fresh_private_folder() {
  Path base = program_temp_folder();
  if (base.empty()) return std::string("Windows names no temporary folder");
  if (IoResult<void> made = os::create_dirs(base); !made) return os::path_to_utf8(base) + ": " + made.error().text();
  for (int attempt = 0; attempt < 8; attempt++) {
    uint8_t random[12];
    if (!os::fill_random(random, sizeof random)) return std::string("no random numbers for a private folder");
    std::wstring name = L"elevate-";
    for (uint8_t b : random) {
      const wchar_t* hex = L"0123456789abcdef";
      name += hex[b >> 4];
      name += hex[b & 15];
    }
    Path folder = base / name;
    // CreateDirectoryW fails on a folder that exists, so the one returned was made by this call. A
    // taken name leads to a new draw, up to eight attempts in all; any other error ends the
    // search.
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return path_error(folder, GetLastError());
  }
  return std::string("no free private folder in ") + os::path_to_utf8(base);
}

// RemoveDirectoryW takes only an empty folder, so the file has to go first, and a folder that
// holds anything else stays.
void remove_list_and_folder(const Path& file) {
  DeleteFileW(file.c_str());
  RemoveDirectoryW(file.parent_path().c_str());
}

}  // namespace

std::optional<Path> own_program_path(DWORD& error) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      error = GetLastError();
      return std::nullopt;
    }
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n means a
    // whole path. The buffer doubles from 260 through 520 and 1040 up to 33280, where the search
    // ends with ERROR_INSUFFICIENT_BUFFER.
    if (n < buf.size()) return Path(buf.substr(0, n));
    if (buf.size() > 32768) {
      error = ERROR_INSUFFICIENT_BUFFER;
      return std::nullopt;
    }
    buf.resize(buf.size() * 2);
  }
}

void set_elevation_hooks(ElevationHooks h) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

Path program_temp_folder() {
  std::wstring buf(MAX_PATH + 2, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n >= buf.size()) {  // too small: n is the size needed
    buf.assign(n + 1, L'\0');
    n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  // No temporary folder: an empty path, which every user of it fails on.
  if (n == 0 || n >= buf.size()) return Path();
  return Path(buf.substr(0, n)) / L"Quelva";
}

std::optional<Path> exe_folder() {
  DWORD error = 0;
  std::optional<Path> exe = own_program_path(error);
  if (!exe || !exe->has_relative_path()) return std::nullopt;
  return exe->parent_path();
}

std::optional<std::string> take_password_from_environment() {
  // A browse window hands its children the password through a pipe.
  std::optional<std::string> password = take_password_from_handle();
  DWORD n = GetEnvironmentVariableW(L"QUELVA_PASSWORD", nullptr, 0);
  if (n > 0 && !password) {
    std::wstring buf(n, L'\0');
    DWORD got = GetEnvironmentVariableW(L"QUELVA_PASSWORD", buf.data(), n);
    if (got < n) {
      buf.resize(got);
      password = os::path_to_utf8_exact(Path(buf));
    }
  }
  // Gone from the environment whether it was there or not; both the
  // process block and the C runtime's copy.
  SetEnvironmentVariableW(L"QUELVA_PASSWORD", nullptr);
  _wputenv(L"QUELVA_PASSWORD=");
  return password;
}

void delete_old_files(const Path& folder) {
  // The files an update replaces are the ones the installer ships.
  static const wchar_t* const kShipped[] = {L"Quelva.exe", L"Quelva-GUI.exe", L"unrar-license.txt", L"LICENSE.txt",
                                            L"PRIVACY.md"};
  for (const wchar_t* name : kShipped) {
    Path old = folder / (std::wstring(name) + L".old");
    DWORD attrs = GetFileAttributesW(old.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    DeleteFileW(old.c_str());
  }
}

TextResult<std::vector<std::string>> read_items_file(const Path& path) {
  const Path temp = program_temp_folder();
  if (!is_own_item_list(path, temp)) return os::path_to_utf8(path) + ": not an item list written by Quelva";
  // The flag opens a link itself rather than its target, so the attribute test below can refuse
  // it. DELETE access is needed for the disposal through this handle, and sharing only reads keeps
  // others from changing the file meanwhile.
  Handle h(CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.ok()) return path_error(path, GetLastError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.h, FileAttributeTagInfo, &tag, sizeof tag)) return path_error(path, GetLastError());
  if (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
    return os::path_to_utf8(path) + ": not a regular file";
  // The file must really lie in a folder of the program's, whatever links
  // the folders on the way may be.
  std::wstring real = final_path(h.h), real_temp = folder_final_path(temp);
  if (real.empty() || real_temp.empty() || !is_own_item_list(Path(real), Path(real_temp)))
    return os::path_to_utf8(path) + ": not an item list written by Quelva";

  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.h, &size)) return path_error(path, GetLastError());
  if (size.QuadPart > (64 << 20)) return os::path_to_utf8(path) + ": the item list is too large";
  std::string text(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!text.empty() && (!ReadFile(h.h, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
                        got != text.size()))
    return path_error(path, GetLastError());
  if (!is_valid_utf8(text)) return os::path_to_utf8(path) + ": stream did not contain valid UTF-8";

  // Every return above leaves the file in place; only a list read in full as valid UTF-8 is
  // deleted. Marking the handle deletes the very file that was read, even if the path has since
  // come to name another. The deletion takes effect at the close, which must precede
  // RemoveDirectoryW or the folder would not be empty.
  FILE_DISPOSITION_INFO dispose{TRUE};
  SetFileInformationByHandle(h.h, FileDispositionInfo, &dispose, sizeof dispose);
  CloseHandle(h.h);
  h.h = INVALID_HANDLE_VALUE;
  // The elevated copy's list had a folder of its own; it goes too when empty.
  if (path.filename().wstring().rfind(L"elevate-", 0) == 0) RemoveDirectoryW(path.parent_path().c_str());
  return split_item_lines(text);
}

bool process_is_elevated() { return is_admin(); }

bool folder_needs_admin(const Path& folder) {
  if (is_admin()) return false;
  // A folder created here stays. Only a denied permission asks for elevation; other failures, such
  // as a missing drive, give false, as more rights would not cure them.
  if (IoResult<void> made = os::create_dirs(folder); !made) return made.error().kind() == IoKind::PermissionDenied;
  // The process id keeps two running copies from meeting in one probe name, and CREATE_NEW never
  // touches a file that is already there.
  Path probe = folder / (L".Quelva-write-test-" + std::to_wstring(GetCurrentProcessId()));
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_ACCESS_DENIED;
  CloseHandle(h);  // deletes the probe
  return false;
}

TextResult<Relaunch> relaunch_as_admin(const Path& archive, const ExtractJob& job) {
  std::optional<Path> list;
  if (job.selection) {
    TextResult<Path> folder = fresh_private_folder();
    if (!folder) return folder.error();
    Path file = *folder / (L"elevate-" + std::to_wstring(GetCurrentProcessId()) + L".txt");
    std::string text = join_item_lines(job.selection->files);
    // Lives only in this block: it allows no sharing, so it must be closed before the elevated
    // copy tries to read the list.
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!h.ok() || (!text.empty() && !WriteFile(h.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))) {
      // Read first, because the clean-up's own calls can replace the last error.
      DWORD e = GetLastError();
      remove_list_and_folder(file);
      return path_error(file, e);
    }
    list = file;
  }
  DWORD error = 0;
  std::optional<Path> exe = own_program_path(error);
  if (!exe) {
    if (list) remove_list_and_folder(*list);
    return system_message(error);
  }
  std::wstring params = widen(join_windows_args(elevated_arguments(archive, job, list)));
  std::error_code ec;
  Path cwd = std::filesystem::current_path(ec);
  DWORD e = run_as(exe->wstring(), params, ec ? std::wstring() : cwd.wstring());
  // On success the list stays, for the copy reads it after this process has moved on and deletes
  // it in read_items_file.
  if (e == 0) return Relaunch::Started;
  // Nobody will read the list now.
  if (list) remove_list_and_folder(*list);
  if (e == ERROR_CANCELLED) return Relaunch::Declined;
  return "couldn't start Quelva as administrator: " + system_message(HRESULT_FROM_WIN32(e));
}

bool is_store_install() {
  using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
  // Looked up at run time so that the program also starts on a Windows whose kernel32 lacks the
  // function, where it counts as not a Store install.
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetCurrentPackageFamilyName")));
  if (!fn) return false;
  wchar_t name[128];
  UINT32 len = 128;
  if (fn(&len, name) != ERROR_SUCCESS) return false;
  std::string family = narrow_lossy(name, len ? len - 1 : 0);
  return family != "Dravik.Quelva_8vqh3nwxa7ze4";
}

TextResult<Path> WindowsStartServices::absolute_arg(const Path& arg) {
  const std::wstring& w = arg.native();
  if (w.empty()) return std::string(": cannot make an empty path absolute");
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return os::path_to_utf8(arg) + ": " + system_message(GetLastError());
  std::wstring buf(n, L'\0');
  DWORD got = GetFullPathNameW(w.c_str(), n, buf.data(), nullptr);
  // The first call counts the final null and the second leaves it out, so got at or above n means
  // the path grew between the two calls, for instance because the current folder changed.
  if (got == 0 || got >= n) return os::path_to_utf8(arg) + ": " + system_message(GetLastError());
  buf.resize(got);
  return Path(buf);
}

FolderPick WindowsStartServices::pick_folder(const Path& archive) { return gui::pick_folder(archive, nullptr); }

TextResult<std::vector<std::string>> WindowsStartServices::read_items_file(const Path& path) {
  // Without gui:: the name would find this member again and recurse without end.
  return gui::read_items_file(path);
}

std::optional<std::vector<Path>> WindowsStartServices::gather_add_requests(const std::vector<Path>& inputs, bool ask) {
  return gui::gather_add_requests(inputs, ask, program_temp_folder());
}

bool WindowsStartServices::exists(const Path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool WindowsStartServices::is_folder(const Path& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  // The first test is needed because INVALID_FILE_ATTRIBUTES has every bit set, so a missing path
  // would otherwise pass as a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool WindowsStartServices::is_store_install() { return gui::is_store_install(); }
bool WindowsStartServices::folder_needs_admin(const Path& folder) { return gui::folder_needs_admin(folder); }
TextResult<Relaunch> WindowsStartServices::relaunch_as_admin(const Path& archive, const ExtractJob& job) {
  return gui::relaunch_as_admin(archive, job);
}

}  // namespace quelva::gui
