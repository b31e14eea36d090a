/*
 * Carries UTF-8 texts into the Windows API and brings the results back as UTF-8, optionals or
 * Status values. Texts are widened on the way in and narrowed on the way out, and the error
 * builders join a system message to its code. The registry writers share one helper that creates
 * the key and reports failure, while the reader goes through the plain open. Folder lookups feed
 * both the placeholder table and the system-folder test. Only the elevation override is worked out
 * once and remembered.
 */
#include "setup/sys/sys.h"

#include <bcrypt.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>

#include "core/utf8.h"
#include "setup/sys/text.h"

namespace quelva::setup {

// ---- Text at the API border ---------------------------------------------

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call measures, the second fills. The length is explicit, so embedded NULs survive
  // and no terminator is counted: the two bytes of é give n = 1, a four-byte emoji n = 2.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  return utf16_to_string_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

std::optional<std::string> narrow_strict(std::wstring_view w) {
  // Below, 0 stands for an unpaired surrogate. A zero length would fail the same way, so empty
  // text is answered first.
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// ---- Error texts ----------------------------------------------------------

namespace {

std::string system_message(DWORD code, bool from_ntdll) {
  wchar_t* buf = nullptr;
  // FormatMessageW allocates the buffer and stores its address in `buf`, hence the cast and the
  // LocalFree. Inserts are ignored because no arguments are passed for them.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (from_ntdll ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  HMODULE ntdll = from_ntdll ? GetModuleHandleW(L"ntdll.dll") : nullptr;
  DWORD n = FormatMessageW(flags, ntdll, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  // System messages usually end in CR LF, which would push the appended code onto a new line.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text;
}

std::string hex8(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

std::string hresult_text(HRESULT hr) {
  uint32_t code = static_cast<uint32_t>(hr);
  std::string msg = system_message(code, (code & 0x10000000u) != 0);
  if (msg.empty()) return hex8(code);
  return msg + " (" + hex8(code) + ")";
}

std::string win32_error_text(DWORD code) {
  // Zero and codes with the top bit set pass unchanged as HRESULTs. A plain code gets 0x8007 as
  // its upper half: 5 (access denied) becomes 0x80070005.
  if (static_cast<LONG>(code) <= 0) return hresult_text(static_cast<HRESULT>(code));
  return hresult_text(static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu)));
}

std::string os_error_text(DWORD code) {
  return system_message(code, false) + " (os error " + std::to_string(code) + ")";
}

// ---- Registry -------------------------------------------------------------

namespace {

// Absent and empty names both address the default value.
std::wstring value_name(const std::optional<std::string>& name) { return name ? widen(*name) : std::wstring(); }
// The pointer belongs to `w`, so callers keep the wide name in a local until the registry call is
// done.
const wchar_t* name_ptr(const std::wstring& w) { return w.empty() ? nullptr : w.c_str(); }

// Opens the key, or creates it with any missing parents. The caller must close the handle; a
// failure text starts with the key.
Result<HKEY> reg_create_key(HKEY hive, std::string_view key) {
  HKEY h = nullptr;
  LONG r = RegCreateKeyExW(hive, widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           &h, nullptr);
  if (r != ERROR_SUCCESS) return fail_on(key, win32_error_text(static_cast<DWORD>(r)));
  return h;
}

}  // namespace

HKEY hkey_from_name(std::string_view root) { return root == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The caller must close the returned handle. Any failure gives nothing, so refused access looks
// like a missing key.
std::optional<HKEY> reg_open_key(HKEY hive, std::string_view key, REGSAM access) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(hive, widen(key).c_str(), 0, access, &h) != ERROR_SUCCESS) return std::nullopt;
  return h;
}

// The value's type is not requested, and an expandable string comes back with its %variables% as
// stored. A value that outgrows the buffer between the two queries gives nothing.
std::optional<std::string> reg_read_string(HKEY hive, std::string_view key, const std::optional<std::string>& name) {
  std::optional<HKEY> h = reg_open_key(hive, key, KEY_READ);
  if (!h) return std::nullopt;
  std::wstring wname = value_name(name);
  std::optional<std::string> out;
  DWORD size = 0;
  if (RegQueryValueExW(*h, name_ptr(wname), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    // Sizes are in bytes. "ab" stored with its NUL takes 6: the buffer gets 4 units, 3 are read,
    // and the loop below drops the NUL. Text stored without a terminator works too.
    std::vector<wchar_t> buf(size / 2 + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegQueryValueExW(*h, name_ptr(wname), nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &got) ==
        ERROR_SUCCESS) {
      size_t n = std::min<size_t>(buf.size(), got / 2);
      while (n > 0 && buf[n - 1] == L'\0') --n;
      out = narrow(std::wstring_view(buf.data(), n));
    }
  }
  RegCloseKey(*h);
  return out;
}

Status reg_write_string(HKEY hive, std::string_view key, const std::optional<std::string>& name,
                        std::string_view text, bool expand) {
  Result<HKEY> h = reg_create_key(hive, key);
  if (!h.ok()) return h.status();
  std::wstring w = widen(text);
  std::wstring wname = value_name(name);
  DWORD bytes = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));  // with the terminating NUL
  LONG r = RegSetValueExW(h.value(), name_ptr(wname), 0, expand ? REG_EXPAND_SZ : REG_SZ,
                          reinterpret_cast<const BYTE*>(w.c_str()), bytes);
  RegCloseKey(h.value());
  if (r != ERROR_SUCCESS) return fail_on(key, win32_error_text(static_cast<DWORD>(r)));
  return {};
}

Status reg_write_dword(HKEY hive, std::string_view key, const std::optional<std::string>& name, uint32_t value) {
  Result<HKEY> h = reg_create_key(hive, key);
  if (!h.ok()) return h.status();
  std::wstring wname = value_name(name);
  LONG r = RegSetValueExW(h.value(), name_ptr(wname), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
  RegCloseKey(h.value());
  if (r != ERROR_SUCCESS) return fail_on(key, win32_error_text(static_cast<DWORD>(r)));
  return {};
}

// RegDeleteTreeW removes the key itself with everything below it. The result is dropped, so an
// absent key passes silently.
void reg_delete_tree(HKEY hive, std::string_view key) { RegDeleteTreeW(hive, widen(key).c_str()); }

// ---- Elevation and processes ----------------------------------------------

bool is_elevated() {
  // Wine reports administrator rights to every program; its checks of the
  // elevated paths set this variable to take them all the same. It counts
  // for this process only: it is removed from the environment at once, so
  // the copy started through "runas" finds its real (elevated) state.
  static const bool assume_unelevated = [] {
    // Only the exact text "1" returns length 1 here: an unset variable returns 0, and a longer
    // value returns a larger number.
    wchar_t seam[4];
    bool set = GetEnvironmentVariableW(L"QUELVA_SETUP_ASSUME_UNELEVATED", seam, 4) == 1 && seam[0] == L'1';
    SetEnvironmentVariableW(L"QUELVA_SETUP_ASSUME_UNELEVATED", nullptr);
    return set;
  }();
  if (assume_unelevated) return false;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD len = 0;
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &len) &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

// The result is the program's exit code only when `wait` is set and a process handle came back;
// otherwise it is 0.
Result<DWORD> shell_execute_runas(std::string_view program, std::string_view params, bool wait) {
  std::wstring file = widen(program), args = widen(params);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = args.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return Status::fail("Administrator rights weren't granted.");
  DWORD code = 0;
  // ShellExecuteExW can succeed without starting a new process, which leaves the handle null.
  if (info.hProcess) {
    if (wait) {
      WaitForSingleObject(info.hProcess, INFINITE);
      GetExitCodeProcess(info.hProcess, &code);
    }
    CloseHandle(info.hProcess);
  }
  return code;
}

void close_app_processes(const std::vector<std::string>& images) {
  std::vector<std::string> wanted;
  for (const std::string& p : images) wanted.push_back(lower_case(p));
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) continue;
    // Each right serves one step: SYNCHRONIZE the wait, limited query the path, terminate the end.
    // A process that refuses them is skipped.
    HANDLE proc = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                              entry.th32ProcessID);
    if (!proc) continue;
    wchar_t path[1024];
    DWORD len = 1024;
    if (QueryFullProcessImageNameW(proc, 0, path, &len)) {
      // Whole paths are compared, so a program with the same file name in another folder keeps
      // running.
      std::string image = lower_case(narrow(std::wstring_view(path, len)));
      if (std::find(wanted.begin(), wanted.end(), image) != wanted.end()) {
        TerminateProcess(proc, 1);
        // TerminateProcess returns before the process is gone, and its program file stays in use
        // until then. A timeout is not reported.
        WaitForSingleObject(proc, 5000);
      }
    }
    CloseHandle(proc);
  }
  CloseHandle(snap);
}

Status run_program(std::string_view program, std::string_view args, bool hidden, bool wait) {
  std::wstring exe = widen(program);
  // A bare name is searched the way CreateProcess does not: own folder,
  // system folder, Windows folder, then PATH.
  if (exe.find_first_of(L"\\/") == std::wstring::npos) {
    wchar_t found[MAX_PATH];
    if (SearchPathW(nullptr, exe.c_str(), nullptr, MAX_PATH, found, nullptr) > 0) exe = found;
  }
  // The started program expects its own name as the first argument. CreateProcessW may write into
  // this text, so it must be a modifiable string.
  std::wstring cmd = L"\"" + exe + L"\" " + widen(args);
  std::wstring cwd;
  size_t slash = exe.find_last_of(L"\\/");
  // The program starts in its own folder: "C:\app\x.exe" gives "C:\app". "C:\x.exe" has its slash
  // at 2 and keeps it as "C:\", because "C:" alone means the drive's current folder.
  if (slash != std::wstring::npos) cwd = exe.substr(0, slash == 2 && exe[1] == L':' ? 3 : slash);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, hidden ? CREATE_NO_WINDOW : 0, nullptr,
                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
    return fail_on(program, os_error_text(GetLastError()));
  // The exit code is not read: success means the program started, not that it did its work.
  if (wait) WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

Status delete_file(std::string_view path) {
  if (!DeleteFileW(widen(path).c_str())) return Status::fail(os_error_text(GetLastError()));
  return {};
}

Result<std::string> own_program_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    // A path that does not fit is cut and the buffer size returned, so only a smaller n is a whole
    // path. Otherwise the buffer doubles: 260, 520, 1040.
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Status::fail(os_error_text(GetLastError()));
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string random_hex() {
  unsigned char bytes[8];
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return {};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// ---- Shell and user interface ----------------------------------------------

void notify_assoc_changed() { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

// Tells top-level windows such as Explorer to reread the environment, so programs they start later
// see the change. The call blocks, for up to 5 seconds per window.
void broadcast_environment() {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 5000, &result);
}

int message_box(std::string_view text, std::string_view caption, UINT style) {
  return MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), style);
}

void error_box(std::string_view text, std::string_view caption) { message_box(text, caption, MB_ICONERROR); }

std::optional<std::span<const uint8_t>> load_rcdata(const wchar_t* name) {
  HRSRC res = FindResourceW(nullptr, name, MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!res) return std::nullopt;
  HGLOBAL mem = LoadResource(nullptr, res);
  if (!mem) return std::nullopt;
  const void* data = LockResource(mem);
  DWORD size = SizeofResource(nullptr, res);
  if (!data && size > 0) return std::nullopt;
  return std::span<const uint8_t>(static_cast<const uint8_t*>(data), size);
}

// ---- Folders ----------------------------------------------------------------

std::string known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) {
    // A replaced character would name a different folder, so a path that cannot be converted
    // exactly counts as a failed lookup.
    if (auto s = narrow_strict(path)) out = *s;
  }
  CoTaskMemFree(path);
  return out;
}

std::string temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // A result larger than the buffer is the size needed, not a length; `buf` holds no path then.
  if (n == 0 || n > MAX_PATH + 1) return {};
  return trim_trailing_backslash(narrow(std::wstring_view(buf, n)));
}

namespace {

// The per-user programs folder; where Windows does not know it (wine), its
// standard place below the local application data.
std::string user_program_files() {
  std::string folder = known_folder(FOLDERID_UserProgramFiles);
  if (!folder.empty()) return folder;
  std::string local = known_folder(FOLDERID_LocalAppData);
  return local.empty() ? std::string() : local + "\\Programs";
}

}  // namespace

// `all_users` switches {pf}, {programs} and {desktop} between shared and personal folders; the
// other entries do not depend on it. A failed lookup leaves its entry empty.
PlaceholderTable placeholder_table(const std::string& app_dir, bool all_users) {
  return {
      {"{app}", app_dir},
      {"{pf}", all_users ? known_folder(FOLDERID_ProgramFiles) : user_program_files()},
      {"{programs}", known_folder(all_users ? FOLDERID_CommonPrograms : FOLDERID_Programs)},
      {"{desktop}", known_folder(all_users ? FOLDERID_PublicDesktop : FOLDERID_Desktop)},
      {"{localappdata}", known_folder(FOLDERID_LocalAppData)},
      {"{appdata}", known_folder(FOLDERID_RoamingAppData)},
      {"{sys}", known_folder(FOLDERID_System)},
      {"{tmp}", temp_folder()},
  };
}

bool is_system_folder(std::string_view dir) {
  std::string d = lower_case(trim_trailing_backslash(dir));
  std::string windows = lower_case(known_folder(FOLDERID_Windows));
  // The added backslash limits the match to whole components: c:\windows\temp is inside,
  // c:\windowsapps is not. Without the empty check, a failed lookup would match every text
  // starting with a backslash.
  if (!windows.empty() && (d == windows || d.rfind(windows + "\\", 0) == 0)) return true;
  const KNOWNFOLDERID* roots[] = {
      &FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFilesCommon, &FOLDERID_ProgramData,
      &FOLDERID_UserProfiles, &FOLDERID_Profile,         &FOLDERID_UserProgramFiles,   &FOLDERID_Desktop,
      &FOLDERID_PublicDesktop, &FOLDERID_Documents,      &FOLDERID_Downloads,          &FOLDERID_LocalAppData,
      &FOLDERID_RoamingAppData, &FOLDERID_Programs,      &FOLDERID_CommonPrograms,     &FOLDERID_Public,
  };
  for (const KNOWNFOLDERID* id : roots) {
    // Here only the root itself matches, not the folders below it. Empty roots are skipped, or an
    // empty `dir` would equal a failed lookup.
    std::string root = lower_case(trim_trailing_backslash(known_folder(*id)));
    if (!root.empty() && d == root) return true;
  }
  std::string tmp = lower_case(temp_folder());
  return !tmp.empty() && d == tmp;
}

// ---- Files --------------------------------------------------------------------

std::optional<std::string> read_whole_file(std::string_view path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> out;
  LARGE_INTEGER size{};
  // Files of 1 GiB or more are refused, which also keeps each length within ReadFile's DWORD.
  if (GetFileSizeEx(h, &size) && size.QuadPart < (1ll << 30)) {
    std::string data(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    size_t at = 0;
    // ReadFile may deliver less than asked, so the loop continues to the full size. If the file
    // shrank meanwhile, got = 0 ends it and the partial text is discarded. An empty file gives an
    // empty text.
    while (at < data.size() && ReadFile(h, data.data() + at, static_cast<DWORD>(data.size() - at), &got, nullptr) &&
           got > 0)
      at += got;
    if (at == data.size()) out = std::move(data);
  }
  CloseHandle(h);
  return out;
}

Status write_whole_file(std::string_view path, std::string_view data, bool create_new) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, create_new ? CREATE_NEW : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Status::fail(os_error_text(GetLastError()));
  DWORD put = 0;
  size_t at = 0;
  while (at < data.size()) {
    // Pieces of at most 1 MiB keep the length within a DWORD: 2.5 MiB goes out in three writes.
    if (!WriteFile(h, data.data() + at, static_cast<DWORD>(std::min<size_t>(data.size() - at, 1 << 20)), &put,
                   nullptr)) {
      // Saved first, because CloseHandle may replace the last error.
      DWORD err = GetLastError();
      CloseHandle(h);
      return Status::fail(os_error_text(err));
    }
    at += put;
  }
  if (!CloseHandle(h)) return Status::fail(os_error_text(GetLastError()));
  return {};
}

std::optional<DWORD> file_attributes(std::string_view path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return a;
}

}  // namespace quelva::setup
