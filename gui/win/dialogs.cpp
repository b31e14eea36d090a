/*
 * Shows the error box and two shell dialogs, and converts text between UTF-8 and UTF-16 for them.
 * Both pickers take the same path: create the COM dialog, add options and texts, show it modally,
 * then turn the chosen shell item into a checked path. pick_folder reports a failure with its
 * text, while pick_missing_volume folds cancelling and failing into an empty result. pick_folder
 * leaves COM initialisation to its calling thread, whereas pick_missing_volume does it itself. The
 * hook and the owner window are shared between threads, one behind a mutex and the other as an
 * atomic.
 */
#include "gui/win/dialogs.h"

#include <shobjidl.h>

#include <atomic>
#include <mutex>

#include "core/utf8.h"

namespace quelva::gui {

namespace {

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_error_box_hook;
std::atomic<HWND> g_dialog_owner{nullptr};

// Show returns this code when the user closes the dialog without choosing.
constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

// Owns one COM reference and releases it on scope exit, so early returns leak nothing. A copy
// would release the same reference twice; pass the raw pointer instead.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  // For calls that store a new reference. It doesn't release an earlier one, so use it only while
  // p is null.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// The file name of `p` for a title: lossy text, empty when there is none.
std::string title_name(const Path& p) { return os::path_to_utf8(p.filename()); }

// A path the dialog returned, freed here; nothing when it is no valid UTF-16.
std::optional<Path> take_dialog_path(IShellItem* item, std::string& failure) {
  PWSTR name = nullptr;
  HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &name);
  if (FAILED(hr)) {
    failure = "folder picker failed: " + system_message(static_cast<DWORD>(hr));
    return std::nullopt;
  }
  // Path copies the text, so the shell's buffer can be freed before the check below can return.
  Path p(name);
  CoTaskMemFree(name);
  if (!os::path_to_utf8_exact(p)) {
    failure = "invalid utf-16: lone surrogate found";
    return std::nullopt;
  }
  return p;
}

// Best effort: when the folder can't be resolved, the dialog opens wherever it would by default.
void start_in_folder(IFileOpenDialog* dialog, const Path& folder) {
  if (folder.empty()) return;
  ComPtr<IShellItem> item;
  if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(item.out()))))
    dialog->SetFolder(item.p);
}

}  // namespace

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted: the two bytes of "é" give n = 1. Empty text returns early because the API rejects a
// length of zero.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow_lossy(const wchar_t* text, size_t n) {
  return utf16_to_string_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
}

std::string system_message(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast and
  // the LocalFree below. IGNORE_INSERTS keeps marks such as %1 as they are, since no arguments are
  // supplied.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    while (n && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) n--;
    text = narrow_lossy(buf, n);
  }
  if (buf) LocalFree(buf);
  if (text.empty()) {
    char hex[32];
    // Without a system text, code 5 would read "error 0x00000005".
    snprintf(hex, sizeof hex, "error 0x%08lX", static_cast<unsigned long>(code));
    text = hex;
  }
  return text;
}

void set_error_box_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_error_box_hook = std::move(hook);
}

void show_error_box(const std::string& text) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    // Copied under the lock but called after it is released, so a hook may itself call
    // set_error_box_hook without deadlock.
    hook = g_error_box_hook;
  }
  if (hook) return hook(text);
  MessageBoxW(nullptr, widen(text).c_str(), L"Quelva", MB_OK | MB_ICONERROR);
}

void set_dialog_owner(HWND window) { g_dialog_owner.store(window); }
HWND dialog_owner() { return g_dialog_owner.load(); }

FolderPick pick_folder(const Path& archive, HWND owner) {
  auto failed = [](HRESULT hr) {
    return FolderPick{PickOutcome::Failed, {}, "folder picker failed: " + system_message(static_cast<DWORD>(hr))};
  };
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()));
  if (FAILED(hr)) return failed(hr);
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(hr = dialog->GetOptions(&options))) return failed(hr);
  // Added to the dialog's defaults rather than replacing them. FOS_FORCEFILESYSTEM limits the
  // choice to items that have the file system path take_dialog_path asks for.
  if (FAILED(hr = dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST)))
    return failed(hr);
  std::wstring title = widen("Extract " + title_name(archive) + " to");
  if (FAILED(hr = dialog->SetTitle(title.c_str()))) return failed(hr);
  if (FAILED(hr = dialog->SetOkButtonLabel(L"Extract here"))) return failed(hr);
  // A bare "a.zip" has an empty parent, which start_in_folder ignores.
  start_in_folder(dialog.p, archive.has_relative_path() ? archive.parent_path() : Path());
  hr = dialog->Show(owner ? owner : dialog_owner());
  // Must come before the FAILED test, because cancelling is also a failure code.
  if (hr == kCancelled) return FolderPick{PickOutcome::Cancelled, {}, {}};
  if (FAILED(hr)) return failed(hr);
  ComPtr<IShellItem> item;
  if (FAILED(hr = dialog->GetResult(item.out()))) return failed(hr);
  std::string failure;
  std::optional<Path> folder = take_dialog_path(item.p, failure);
  if (!folder) return FolderPick{PickOutcome::Failed, {}, failure};
  return FolderPick{PickOutcome::Chosen, *folder, {}};
}

std::optional<Path> pick_missing_volume(const Path& expected) {
  // Engine threads have not prepared COM; a failure here shows in the next call.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out()))))
    return std::nullopt;
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(dialog->GetOptions(&options)) ||
      FAILED(dialog->SetOptions(options | FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM)))
    return std::nullopt;
  const std::string name = title_name(expected);
  if (FAILED(dialog->SetTitle(widen("Where is " + name + "? (the next part of the archive)").c_str())) ||
      FAILED(dialog->SetFileName(widen(name).c_str())) || FAILED(dialog->SetOkButtonLabel(L"Use this part")))
    return std::nullopt;
  Path folder = expected.has_relative_path() ? expected.parent_path() : Path();
  // The expected folder may be gone, for instance with a removed drive, so it is set only if it
  // exists as a directory.
  DWORD attrs = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(folder.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) start_in_folder(dialog.p, folder);
  if (FAILED(dialog->Show(dialog_owner()))) return std::nullopt;
  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(item.out()))) return std::nullopt;
  std::string failure;
  return take_dialog_path(item.p, failure);
}

VolumeResolver gui_volume_resolver() {
  VolumeResolver r;
  r.on_missing = std::make_shared<MissingVolumeCallback>(
      [](const Path& expected) { return pick_missing_volume(expected); });
  return r;
}

}  // namespace quelva::gui
