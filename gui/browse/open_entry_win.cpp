// The Windows half of opening entries: child processes of this program,
// the password pipe, and whether a process still runs.
//
// The password pipe: the parent makes an anonymous pipe, writes the
// password into it whole and closes its end before the child starts, so the
// write never waits for the child. Only the read end is inherited (a handle
// list when the system has one), and the child learns its number from
// QUELVA_PASSWORD_HANDLE, which holds no secret. The child reads to the end
// of the pipe, closes it and removes the variable. Neither the command line
// nor the environment ever carries the password, so no other process can
// read it there.
#include <windows.h>

#include <algorithm>
#include <memory>

#include "core/utf8.h"
#include "gui/browse/open_entry.h"
#include "gui/main/item_lists.h"
#include "gui/main/startup.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

constexpr wchar_t kHandleVariable[] = L"QUELVA_PASSWORD_HANDLE";
// More than any password; a pipe holding more is not ours. The parent
// writes it whole into the pipe's buffer before the child starts.
constexpr size_t kMaxPassword = 64 * 1024;

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE x) : h(x) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// The system's attribute list naming the one handle a child inherits.
class InheritList {
 public:
  explicit InheritList(HANDLE* handle) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return;
    buffer_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      buffer_.reset();
      return;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle, sizeof(HANDLE), nullptr,
                                   nullptr)) {
      DeleteProcThreadAttributeList(list);
      buffer_.reset();
      return;
    }
    list_ = list;
  }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

void remove_handle_variable() {
  SetEnvironmentVariableW(kHandleVariable, nullptr);
  _wputenv((std::wstring(kHandleVariable) + L"=").c_str());
}

// A pipe whose read end holds `password` and whose write end is already
// closed. Both ends are made not inheritable, so a process another thread
// starts meanwhile never gets the write end (its reader would then wait
// for that process's end); the read end is made inheritable only for the
// start of our child.
std::optional<std::string> make_password_pipe(const std::string& password, OwnedHandle& read_end) {
  HANDLE r = nullptr, w = nullptr;
  // Room for all of it, so the write below never waits for a reader.
  if (!CreatePipe(&r, &w, nullptr, static_cast<DWORD>(password.size() + 4096))) return system_message(GetLastError());
  read_end.h = r;
  OwnedHandle write_end(w);
  DWORD written = 0;
  if (!password.empty() &&
      (!WriteFile(w, password.data(), static_cast<DWORD>(password.size()), &written, nullptr) ||
       written != password.size()))
    return system_message(GetLastError());
  return std::nullopt;
}

// Case-insensitive order of environment names, as Windows keeps them.
bool env_name_less(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

// This process's environment without any password variable, with
// `extra` ("NAME=value") added, as a block for CreateProcessW.
std::wstring child_environment(const std::wstring& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring e(p);
      const size_t eq = e.find(L'=', 1);  // "=C:=C:\x" entries start with '='
      const std::wstring name = e.substr(0, eq);
      if (CompareStringOrdinal(name.c_str(), -1, L"QUELVA_PASSWORD", -1, TRUE) == CSTR_EQUAL ||
          CompareStringOrdinal(name.c_str(), -1, kHandleVariable, -1, TRUE) == CSTR_EQUAL)
        continue;
      entries.push_back(std::move(e));
    }
    FreeEnvironmentStringsW(block);
  }
  entries.push_back(extra);
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return env_name_less(a.substr(0, a.find(L'=', 1)), b.substr(0, b.find(L'=', 1)));
  });
  std::wstring out;
  for (const std::wstring& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

}  // namespace

TextResult<uint32_t> start_program(const Path& exe, const std::vector<std::string>& args,
                                   const std::optional<std::string>& password) {
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  if (!args.empty()) command += L" " + widen(join_windows_args(args));

  OwnedHandle pipe;
  if (password) {
    if (password->size() > kMaxPassword) return std::string("the password is too long");
    if (auto failed = make_password_pipe(*password, pipe)) return *failed;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(STARTUPINFOW);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  std::unique_ptr<InheritList> inherit;
  std::wstring environment;
  if (pipe.h) {
    SetHandleInformation(pipe.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherit = std::make_unique<InheritList>(&pipe.h);
    if (inherit->get()) {
      si.lpAttributeList = inherit->get();
      si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    // The child's own environment names the handle; ours stays as it is.
    environment = child_environment(std::wstring(kHandleVariable) + L"=" +
                                    std::to_wstring(reinterpret_cast<uintptr_t>(pipe.h)));
  }
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, pipe.h ? TRUE : FALSE, flags,
                     pipe.h ? environment.data() : nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD error = GetLastError();
  if (!started) return system_message(error);
  AllowSetForegroundWindow(pi.dwProcessId);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<uint32_t>(pi.dwProcessId);
}

std::optional<std::string> launch_child_extraction(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& password) {
  DWORD error = 0;
  std::optional<Path> exe = own_program_path(error);
  if (!exe) return system_message(error);
  TextResult<uint32_t> started = start_program(*exe, args, password);
  if (!started) return started.error();
  return std::nullopt;
}

std::optional<std::string> take_password_from_handle() {
  wchar_t buf[32];
  const DWORD n = GetEnvironmentVariableW(kHandleVariable, buf, 32);
  remove_handle_variable();
  if (n == 0 || n >= 32) return std::nullopt;
  uint64_t value = 0;
  for (DWORD i = 0; i < n; i++) {
    if (buf[i] < L'0' || buf[i] > L'9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + uint64_t(buf[i] - L'0');
  }
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  // Only a pipe: a stray number must not make us read some other handle.
  if (value == 0 || GetFileType(h) != FILE_TYPE_PIPE) return std::nullopt;
  OwnedHandle pipe(h);
  std::string text;
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &got, nullptr) || got == 0) break;  // the end: ERROR_BROKEN_PIPE
    text.append(chunk, got);
    if (text.size() > kMaxPassword) return std::nullopt;
  }
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool process_is_running(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // someone else's process runs
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

}  // namespace quelva::gui
