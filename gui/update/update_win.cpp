// The updater's Windows side: see update_win.h.
#include "gui/update/update_win.h"

#include <exdisp.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <mutex>

#include "gui/app/detached.h"
#include "gui/main/item_lists.h"
#include "gui/main/startup.h"
#include "gui/update/winhttp_fetcher.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

// Does the update work away from the window's thread and holds the Windows calls an install needs.
// A check thread fetches the release and stores the resulting state; an install thread downloads
// and then uses WindowsInstallSystem to open a package or start a program. Both store into the
// shared cell before they post, because the window reads the cell when the message arrives. The
// hooks can replace the fetcher, site and install kind, and are copied under a mutex at each use.
constexpr UINT kWorkerResult = WM_APP + 1;

std::mutex g_hooks_mutex;
UpdateHooks g_hooks;

// Returns a copy, so the lock is held only while copying. A hooked fetcher factory then runs
// without the lock, and a later set_update_hooks can't change it midway.
UpdateHooks hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks;
}

std::unique_ptr<Fetcher> new_fetcher() {
  UpdateHooks h = hooks();
  if (h.fetcher) return h.fetcher();
  return std::make_unique<WinHttpFetcher>();
}

// The package family name of a packaged program; nothing when it is not
// packaged (or the system predates packages).
std::optional<std::string> package_family() {
  using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
  // Looked up at run time because a direct import would keep the program from loading on systems
  // that lack the function.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto fn = kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetCurrentPackageFamilyName")))
                   : nullptr;
  if (!fn) return std::nullopt;
  wchar_t name[128];
  UINT32 length = 128;
  // On success the length counts the terminating zero, so a name of 20 characters reports 21 and
  // the line below keeps 20. An unpackaged process gets an error code and ends here.
  if (fn(&length, name) != ERROR_SUCCESS || length == 0) return std::nullopt;
  return narrow_lossy(name, length - 1);
}

// Owns one COM reference and releases it on destruction. out() passes the bare address without
// releasing what is held, so each object is to be filled once.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  // Runs the default constructor first, so the VARIANT is initialised before its type is set. The
  // string allocated here is freed by VariantClear in the destructor.
  explicit Variant(const std::wstring& text) : Variant() {
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text.c_str());
  }
  explicit Variant(long n) : Variant() {
    v.vt = VT_I4;
    v.lVal = n;
  }
  ~Variant() { VariantClear(&v); }
};

// Starts a program through the desktop's shell (Explorer), so that it runs
// with the user's own rights although this process is elevated. The call
// returns once the shell has started it.
std::optional<std::string> start_through_desktop(const Path& exe, const std::wstring& params, const Path& folder) {
  // The result is kept because only a successful call may be balanced by CoUninitialize. If the
  // thread already uses another COM mode this call fails, yet the steps below are still tried.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr = S_OK;
  {
    // The inner block makes all these interfaces release before CoUninitialize runs below.
    Com<IShellWindows> windows;
    Com<IDispatch> desktop, background, app;
    Com<IShellBrowser> browser;
    Com<IShellView> view;
    Com<IShellFolderViewDual> folder_view;
    Com<IShellDispatch2> shell;
    Variant where(long(CSIDL_DESKTOP)), empty;
    long hwnd = 0;
    hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(windows.out()));
    if (SUCCEEDED(hr)) hr = windows->FindWindowSW(&where.v, &empty.v, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.out());
    // S_FALSE counts as success for SUCCEEDED, so without this line the next step would use a null
    // desktop pointer.
    if (hr == S_FALSE) hr = E_FAIL;  // no desktop
    // From here the chain goes from the desktop window to its browser, its active view, the view's
    // background object and finally the shell's application object, which lives in Explorer. Each
    // step runs only if the one before succeeded, so hr keeps the first failure for the message at
    // the end.
    if (SUCCEEDED(hr)) hr = IUnknown_QueryService(desktop.p, SID_STopLevelBrowser, IID_PPV_ARGS(browser.out()));
    if (SUCCEEDED(hr)) hr = browser->QueryActiveShellView(view.out());
    if (SUCCEEDED(hr)) hr = view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(background.out()));
    if (SUCCEEDED(hr)) hr = background->QueryInterface(IID_PPV_ARGS(folder_view.out()));
    if (SUCCEEDED(hr)) hr = folder_view->get_Application(app.out());
    if (SUCCEEDED(hr)) hr = app->QueryInterface(IID_PPV_ARGS(shell.out()));
    if (SUCCEEDED(hr)) {
      BSTR file = SysAllocString(exe.c_str());
      Variant args(params), dir(folder.native()), verb(std::wstring(L"open")), show(long(SW_SHOWNORMAL));
      // Explorer carries out this call, so the new program inherits Explorer's rights and not
      // those of this process.
      hr = shell->ShellExecute(file, args.v, dir.v, verb.v, show.v);
      SysFreeString(file);
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
  if (FAILED(hr)) return "couldn't start it as the user: " + system_message(static_cast<DWORD>(hr));
  return std::nullopt;
}

}  // namespace

void set_update_hooks(UpdateHooks h) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

std::optional<InstallKind> hooked_install_kind() { return hooks().kind; }

ReleaseSite current_release_site() {
  UpdateHooks h = hooks();
  return h.site ? *h.site : release_site();
}

InstallKind detect_install_kind() {
  if (auto kind = hooked_install_kind()) return *kind;
  return install_kind_from(package_family(), exe_folder(), [](const Path& p) {
    // True for folders as well as files; any failure to read the attributes counts as absent.
    return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
  });
}

std::optional<Path> update_download_folder() {
  Path base = program_temp_folder();
  // Without this test an empty base would give the relative path "update", which depends on the
  // current directory.
  if (base.empty()) return std::nullopt;
  return base / L"update";
}

void start_check_thread(HWND window, std::shared_ptr<UpdateCell> cell, InstallKind kind, bool user_asked) {
  // The captures are copies, so the thread relies on nothing owned by the caller, which may return
  // or destroy the panel first.
  const std::optional<std::string> not_started = start_detached([window, cell, kind, user_asked] {
    os::set_current_thread_name("Quelva-update-check");
    std::unique_ptr<Fetcher> fetcher = new_fetcher();
    CheckOutcome outcome = check_release(*fetcher, current_release_site(), kind);
    cell->set(state_after_check(outcome, user_asked));
    PostMessageW(window, kWorkerResult, 0, 0);
  });
  // The thread's body never ran, so the caller stores and posts the failure itself. Otherwise the
  // panel would go on showing a running check.
  if (not_started) {
    cell->set(state_after_check(CheckOutcome{*not_started}, user_asked));
    PostMessageW(window, kWorkerResult, 0, 0);
  }
}

void start_install_thread(HWND window, std::shared_ptr<UpdateCell> cell, update_states::Downloading download,
                          InstallKind kind) {
  const std::optional<std::string> not_started = start_detached([window, cell, download, kind] {
    os::set_current_thread_name("Quelva-update-install");
    std::optional<std::string> failed;
    if (auto folder = update_download_folder()) {
      InstallJob job{download.info, download.counters, kind, *folder, exe_folder()};
      std::unique_ptr<Fetcher> fetcher = new_fetcher();
      // An elevated window hands the setup to the desktop's shell, so the
      // setup and the program it restarts run as the user.
      WindowsInstallSystem sys(kind == InstallKind::Installer && process_is_elevated());
      failed = install_update(*fetcher, current_release_site(), sys, job);
    } else {
      failed = "Windows names no temporary folder";
    }
    // On success the cell is left alone, since the window is asked to close instead of showing
    // another state.
    if (!failed) {
      PostMessageW(window, WM_CLOSE, 0, 0);
      return;
    }
    cell->set(update_states::Failed{*failed});
    PostMessageW(window, kWorkerResult, 0, 0);
  });
  if (not_started) {
    cell->set(update_states::Failed{*not_started});
    PostMessageW(window, kWorkerResult, 0, 0);
  }
}

std::optional<std::string> WindowsInstallSystem::open_package(const Path& file) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // SEE_MASK_NOASYNC makes the shell finish its work before returning, which matters on a thread
  // that has no message loop and may end soon after. SEE_MASK_FLAG_NO_UI leaves errors to the text
  // returned below.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return std::nullopt;
  return "couldn't open the update: " + system_message(GetLastError());
}

// Started with this process's own rights (never "runas"): the browse window
// runs as the user, so the setup does too; it raises its rights itself for
// an all-users install while the program it restarts runs as the user.
std::optional<std::string> WindowsInstallSystem::start_program(const Path& exe, const std::vector<std::string>& args) {
  Path folder = exe.parent_path();
  if (through_desktop_) return start_through_desktop(exe, widen(join_windows_args(args)), folder);
  // A command line built for CreateProcessW starts with the program itself by convention, while
  // the shell takes the parameters separately. One argument therefore gives two items here and one
  // in the desktop branch above.
  std::vector<std::string> all{os::path_to_utf8(exe)};
  all.insert(all.end(), args.begin(), args.end());
  // CreateProcessW may write into its command line, so it needs this modifiable string.
  std::wstring line = widen(join_windows_args(all));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi))
    return system_message(GetLastError());
  // Closing the handles doesn't end the new program; it runs on and nothing here waits for it.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return std::nullopt;
}

}  // namespace quelva::gui
