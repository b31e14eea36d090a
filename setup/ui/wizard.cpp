// The setup wizard: one fixed-size window whose controls change with the
// page. Ready shows the choices; Install starts the install on a worker
// thread (Installing, with a progress bar); the result gives Done (Finish,
// with a box to launch the program) or Failed (the error, Close).
//
// The window lives on the main thread, whose state sits in a thread-local
// cell that a handler takes for exclusive use and gives back (a message box
// or the folder dialog runs a nested loop meanwhile). The worker owns copies
// of what it needs and talks only through posted messages: WM_APP+1 with a
// progress position 0..1000, then one WM_APP+2 whose lParam owns the result.
#include "setup/ui/wizard.h"

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <cmath>
#include <thread>

#include "setup/install/relaunch.h"
#include "setup/sys/sys.h"
#include "setup/sys/text.h"
#include "setup/ui/layout.h"

namespace quelva::setup {

namespace {

// Posted from the worker thread to the window; the WM_APP range keeps them apart from system and
// control messages.
constexpr UINT kProgressMessage = WM_APP + 1;
constexpr UINT kResultMessage = WM_APP + 2;
// These avoid 1 and 2, the values of IDOK and IDCANCEL, which the Install and Cancel buttons use.
constexpr int kFolderBoxId = 10, kBrowseId = 11, kAllUsersId = 12, kLaunchId = 13, kLicenseId = 14;
// Task box i has the id 100 + i. Clicks on these boxes need no handler, because on_install reads
// their state.
constexpr int kFirstTaskId = 100;
const wchar_t kClassName[] = L"KeltoInstallerSetup";

// Everything the handlers share. Control handles may be null, when the manifest doesn't call for
// the control or its creation failed, and the small helpers below accept that.
struct WizardState {
  Manifest manifest;
  InstallOptions options;
  std::optional<PreviousInstall> previous;
  std::span<const uint8_t> payload;
  HWND window = nullptr;
  double scale = 1.0;
  // In unscaled layout units, like the coordinates in layout_page; place_control applies the
  // scale.
  int client_height = 0;
  WizardPage page = WizardPage::Ready;
  HWND title = nullptr, version = nullptr, folder_label = nullptr, folder = nullptr, browse = nullptr;
  HWND status = nullptr, progress = nullptr, launch = nullptr, install = nullptr, cancel = nullptr;
  HWND license = nullptr;
  // In the order of manifest.tasks: on_install pairs box and task by index.
  std::vector<HWND> tasks;
  HWND all_users = nullptr;  // only when the manifest leaves the scope open
};

// The UI thread's cell: the state and whether a handler holds it.
struct Cell {
  std::optional<WizardState> state;
  bool in_use = false;
};
thread_local Cell g_cell;
// Kept outside the cell because WM_CTLCOLORSTATIC also arrives while a handler holds the state,
// when a lease would come back empty.
thread_local HWND g_version_label = nullptr;
// Starts as failure. Only on_finish sets 0, so cancelling, closing the window or leaving the
// Failed page makes the process return 1.
thread_local int g_exit_code = 1;

// Exclusive use of the state for one handler; empty when there is none or
// another handler (further up the stack) holds it.
class StateLease {
 public:
  // A handler entered from a nested message loop finds in_use set and gets an empty lease, so it
  // can't change the state under the outer handler. Callers must test the lease before using it.
  StateLease() {
    if (g_cell.state && !g_cell.in_use) {
      g_cell.in_use = true;
      state_ = &*g_cell.state;
    }
  }
  // Only the lease that took the state gives it back; an empty nested lease must not clear the
  // outer one's flag.
  ~StateLease() {
    if (state_) g_cell.in_use = false;
  }
  // A copy would clear in_use while the first lease still works on the state.
  StateLease(const StateLease&) = delete;
  StateLease& operator=(const StateLease&) = delete;
  WizardState* operator->() const { return state_; }
  WizardState& operator*() const { return *state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  WizardState* state_ = nullptr;
};

// ---- Small window helpers ---------------------------------------------------

HWND create_control(HWND parent, DWORD ex_style, const wchar_t* cls, const std::string& text, DWORD style, int id,
                    HFONT font) {
  // Created with no size, as layout_page places each control later. For a child window the menu
  // argument carries the control id.
  HWND h = CreateWindowExW(ex_style, cls, widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  // Without this message a control draws its text in the old system font.
  if (h) SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return h;
}

// Takes layout units, where 1 is a pixel at 96 dpi. SWP_NOZORDER matters beyond drawing: the Tab
// key follows the z-order, so the order of creation stays the tab order.
void place_control(const WizardState& s, HWND h, int x, int y, int w, int hgt) {
  if (!h) return;
  SetWindowPos(h, nullptr, scaled(x, s.scale), scaled(y, s.scale), scaled(w, s.scale), scaled(hgt, s.scale),
               SWP_NOZORDER | SWP_NOACTIVATE);
}

void show(HWND h, bool visible) {
  if (h) ShowWindow(h, visible ? SW_SHOW : SW_HIDE);
}

bool checked(HWND h) { return h && SendMessageW(h, BM_GETCHECK, 0, 0) == BST_CHECKED; }
void set_check(HWND h, bool on) {
  if (h) SendMessageW(h, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}
void set_shield(HWND h, bool on) {
  if (h) SendMessageW(h, BCM_SETSHIELD, 0, on ? TRUE : FALSE);
}
void set_text(HWND h, const std::string& text) {
  if (h) SetWindowTextW(h, widen(text).c_str());
}
// Reads at most 1023 characters plus the terminator. A null handle or a failed read gives an empty
// string.
std::string get_text(HWND h) {
  if (!h) return {};
  wchar_t buf[1024];
  int n = GetWindowTextW(h, buf, 1024);
  return narrow(std::wstring_view(buf, static_cast<size_t>(std::max(n, 0))));
}

// Runs on the worker thread, so it posts instead of sending and never waits for the window. A
// fraction of 0.4567 becomes position 456; zero and below become 0, since a negative number must
// not be converted to the unsigned WPARAM.
void post_progress(HWND window, double fraction) {
  WPARAM pos = fraction <= 0 ? 0 : static_cast<WPARAM>(std::floor(fraction * 1000.0));
  PostMessageW(window, kProgressMessage, pos, 0);
}

// With with_previous the earlier install is passed along to influence the result; without it the
// folder comes from the manifest and the scope alone.
std::string default_dir(const WizardState& s, bool all_users, bool with_previous) {
  return default_install_dir(s.manifest.app.dir, placeholder_table("", all_users), all_users,
                             with_previous && s.previous ? &*s.previous : nullptr);
}

// ---- Pages ------------------------------------------------------------------

void layout_page(WizardState& s) {
  // Run once before the window is shown and again after each page change. It places hidden
  // controls too, so a page switch needs nothing more than s.page and this call.
  const int h = s.client_height;
  const bool ready = s.page == WizardPage::Ready, installing = s.page == WizardPage::Installing;
  const bool done = s.page == WizardPage::Done, failed = s.page == WizardPage::Failed;
  place_control(s, s.title, 24, 18, 432, 40);
  place_control(s, s.version, 24, 58, 432, 20);
  for (HWND c : {s.folder_label, s.folder, s.browse}) show(c, ready);
  place_control(s, s.folder_label, 24, 96, 432, 20);
  place_control(s, s.folder, 24, 118, 340, 26);
  place_control(s, s.browse, 372, 117, 84, 28);
  // Counts the rows used by task boxes. The third box sits at 160 + 26 * 2 = 212, and the
  // all-users box takes the row after the last task.
  int k = 0;
  for (HWND t : s.tasks) {
    show(t, ready);
    place_control(s, t, 24, 160 + 26 * k++, 432, 24);
  }
  if (s.all_users) {
    show(s.all_users, ready);
    place_control(s, s.all_users, 24, 160 + 26 * k, 432, 24);
  }
  show(s.license, ready);
  place_control(s, s.license, 24, h - 44, 230, 20);
  show(s.status, !ready);
  // Status text shares the place of the folder label, which is hidden on these pages. Failed gets
  // more height because the error follows on further lines.
  place_control(s, s.status, 24, 96, 432, failed ? 80 : 20);
  show(s.progress, installing);
  place_control(s, s.progress, 24, 126, 432, 12);
  // The launch box shares its place with the progress bar; they belong to different pages, so they
  // are never visible together. It stays hidden when the chosen tasks leave nothing to launch.
  show(s.launch, done && any_launch_entry(s.manifest.run, s.options.tasks));
  place_control(s, s.launch, 24, 126, 432, 24);
  // While Cancel is visible at 360, this button stands left of it at 256: 256 + 96 wide + 8 gap =
  // 360. On Done and Failed, Cancel is gone and the button moves into its place.
  place_control(s, s.install, ready || installing ? 256 : 360, h - 50, 96, 30);
  show(s.cancel, ready || installing);
  place_control(s, s.cancel, 360, h - 50, 96, 30);
}

// Runs on the detached thread and must not touch WizardState. Manifest and options are its own
// copies, but payload is only a view, so the bytes behind it must outlive the thread.
void install_worker(Manifest manifest, InstallOptions options, std::span<const uint8_t> payload, HWND window,
                    bool elevate) {
  Status result = elevate ? relaunch_elevated(manifest.run, options)
                          : run_install(manifest, payload, options, [window](double f) { post_progress(window, f); });
  // The result travels as a raw pointer in lParam. A successful post hands ownership to the
  // kResultMessage case; if the post fails, for example because the window is gone, it is freed
  // here.
  auto* owned = new Status(std::move(result));
  if (!PostMessageW(window, kResultMessage, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
}

void on_install(WizardState& s) {
  std::optional<std::string> folder = folder_from_box(get_text(s.folder));
  // Checked before anything in the state changes, so after the message the page is still Ready and
  // the user can correct the folder.
  if (!folder || is_system_folder(*folder)) {
    error_box("Choose the folder to install to.", s.manifest.app.name + " Setup");
    return;
  }
  s.options.dir = *folder;
  // The tasks preselected by settle_options are replaced by what the boxes say now.
  s.options.tasks.clear();
  for (size_t i = 0; i < s.tasks.size() && i < s.manifest.tasks.size(); ++i)
    if (checked(s.tasks[i])) s.options.tasks.insert(s.manifest.tasks[i].name);
  // Without the box the manifest fixes the scope, and only Machine means all users.
  s.options.all_users = s.all_users ? checked(s.all_users) : s.manifest.app.scope == Scope::Machine;

  s.page = WizardPage::Installing;
  set_text(s.status, "Installing " + s.manifest.app.name + "...");
  // Asked after the folder, tasks and scope are stored, since the answer must fit the final
  // choices.
  const bool elevate = needs_elevation(s.options);
  // The elevated path reports no progress, so the bar shows endless motion instead of a position.
  // The style has to be set before PBM_SETMARQUEE has any effect.
  if (elevate && s.progress) {
    SetWindowLongPtrW(s.progress, GWL_STYLE, GetWindowLongPtrW(s.progress, GWL_STYLE) | PBS_MARQUEE);
    SendMessageW(s.progress, PBM_SETMARQUEE, TRUE, 30);
  }
  // Prevents a second start. Escape and the close box are held off separately, by the page checks
  // in the window procedure.
  EnableWindow(s.install, FALSE);
  EnableWindow(s.cancel, FALSE);
  layout_page(s);
  // The thread constructor throws when no thread can be started. That failure is posted like a
  // worker's result, so it reaches on_result after this handler has given back its lease.
  try {
    std::thread(install_worker, s.manifest, s.options, s.payload, s.window, elevate).detach();
  } catch (const std::system_error& e) {
    auto* owned = new Status(Status::fail(std::string("The install could not start: ") + e.what()));
    if (!PostMessageW(s.window, kResultMessage, 0, reinterpret_cast<LPARAM>(owned))) delete owned;
  }
}

// Ends the Installing page for every outcome, whether it came from run_install, the elevated copy
// or a thread that didn't start.
void on_result(WizardState& s, const Status& result) {
  if (result.ok()) {
    s.page = WizardPage::Done;
    set_text(s.status, s.manifest.app.name + " is installed.");
    set_text(s.install, "Finish");
    // Ticked even if layout_page keeps the box hidden; on_finish therefore asks any_launch_entry
    // again before it trusts the tick.
    set_check(s.launch, true);
  } else {
    s.page = WizardPage::Failed;
    set_text(s.status, "Couldn't install " + s.manifest.app.name + ".\n\n" + result.error());
    set_text(s.install, "Close");
  }
  set_shield(s.install, false);
  // Enabled before SetFocus, because a disabled window can't take the keyboard focus.
  EnableWindow(s.install, TRUE);
  SetFocus(s.install);
  layout_page(s);
}

void on_finish(WizardState& s) {
  if (any_launch_entry(s.manifest.run, s.options.tasks) && checked(s.launch)) {
    PlaceholderTable table = placeholder_table(s.options.dir, s.options.all_users);
    for (const Run& r : s.manifest.run) {
      // An entry starts only if it is marked for launch, its task is selected and its parameter
      // condition matches the command line's named switches.
      if (!r.launch || !task_selected(r.task, s.options.tasks) || !if_param_matches(r.if_param, s.options.params))
        continue;
      (void)run_program(expand_placeholders(table, r.file), expand_args(table, r.args), r.hidden, false);
    }
  }
  // Set before the window goes, since run_wizard returns this value once its message loop ends. A
  // program that fails to start doesn't change it: the install itself succeeded.
  g_exit_code = 0;
  DestroyWindow(s.window);
}

// The box has already toggled when this runs, so !on is the scope before the click. If the folder
// still equals that scope's default, it is swapped for the new one; a typed folder such as
// D:\Tools stays.
void on_all_users_clicked(WizardState& s) {
  const bool on = checked(s.all_users);
  // Only a folder the user has not touched follows the scope.
  if (same_folder_text(get_text(s.folder), default_dir(s, !on, true))) set_text(s.folder, default_dir(s, on, true));
  // The shield announces an elevation prompt, which a process that is already elevated won't need.
  set_shield(s.install, on && !is_elevated());
}

void on_browse(WizardState& s) {
  // The last part of the manifest's own default folder, which browse_result receives with the
  // picked path. The earlier install is left out, so its folder name has no influence.
  std::optional<std::string> name = last_component(default_dir(s, s.options.all_users, false));
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) return;
  FILEOPENDIALOGOPTIONS opts = 0;
  // The flags are added to the dialog's current options, so its defaults stay in force.
  if (FAILED(dialog->GetOptions(&opts)) || FAILED(dialog->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM))) {
    dialog->Release();
    return;
  }
  // Start at the box's folder or its nearest existing ancestor.
  for (std::string f = get_text(s.folder); !f.empty();) {
    // Each pass that finds no folder cuts the last component: C:\Apps\New\Tool, then C:\Apps\New,
    // then C:\Apps. When nothing exists, the dialog opens where it likes.
    std::optional<DWORD> a = file_attributes(f);
    if (a && (*a & FILE_ATTRIBUTE_DIRECTORY)) {
      IShellItem* start = nullptr;
      if (SUCCEEDED(SHCreateItemFromParsingName(widen(f).c_str(), nullptr, IID_PPV_ARGS(&start)))) {
        dialog->SetFolder(start);
        start->Release();
      }
      break;
    }
    size_t slash = f.find_last_of('\\');
    if (slash == std::string::npos) break;
    f.resize(slash);
  }
  IShellItem* item = nullptr;
  wchar_t* path = nullptr;
  // Cancelling makes Show fail, and the && chain then skips the rest, leaving item and path null
  // and the folder box unchanged.
  if (SUCCEEDED(dialog->Show(s.window)) && SUCCEEDED(dialog->GetResult(&item)) &&
      SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
    set_text(s.folder, browse_result(narrow(path), name));
  }
  // CoTaskMemFree accepts null, so it needs no check; item does.
  CoTaskMemFree(path);
  if (item) item->Release();
  dialog->Release();
}

void on_license(const WizardState& s) {
  if (!s.manifest.license_text) return;
  // The name is fixed per application, so a second click rewrites the same file instead of adding
  // another.
  std::string file = temp_folder() + "\\" + s.manifest.app.name + " license.txt";
  if (!write_whole_file(file, crlf_lines(*s.manifest.license_text)).ok()) return;
  ShellExecuteW(nullptr, L"open", widen(file).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Each case that needs the state takes its own lease, held until the case ends. Handlers may
// therefore run nested loops, and messages arriving meanwhile find the state taken.
LRESULT CALLBACK wizard_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      if (id == IDOK) {
        StateLease s;
        if (!s) return 0;
        // One button serves three pages: Install, Finish and Close share IDOK, and the page
        // decides. Enter arrives here too. While Installing nothing matches, so the press is
        // ignored.
        if (s->page == WizardPage::Ready) on_install(*s);
        else if (s->page == WizardPage::Done) on_finish(*s);
        else if (s->page == WizardPage::Failed) DestroyWindow(hwnd);
        return 0;
      }
      if (id == IDCANCEL) {
        StateLease s;
        // An install can't be interrupted, so Escape and Cancel do nothing until the result is in.
        if (s && s->page == WizardPage::Installing) return 0;
        DestroyWindow(hwnd);
        return 0;
      }
      if (id == kBrowseId) {
        if (StateLease s; s) on_browse(*s);
        return 0;
      }
      if (id == kAllUsersId) {
        if (StateLease s; s) on_all_users_clicked(*s);
        return 0;
      }
      return 0;
    }
    case WM_NOTIFY: {
      const NMHDR* n = reinterpret_cast<const NMHDR*>(lp);
      // A SysLink reports a mouse click and the Enter key with different codes; both open the
      // license.
      if (n && n->idFrom == kLicenseId && (n->code == NM_CLICK || n->code == NM_RETURN)) {
        if (StateLease s; s) on_license(*s);
      }
      return 0;
    }
    case kProgressMessage: {
      // Without a lease the position is simply dropped, as a later message brings a newer one.
      StateLease s;
      if (s && s->progress) SendMessageW(s->progress, PBM_SETPOS, wp, 0);
      return 0;
    }
    case kResultMessage: {
      // Takes ownership before the lease is tried, so the Status is freed even when the state
      // isn't available.
      std::unique_ptr<Status> result(reinterpret_cast<Status*>(lp));
      if (StateLease s; s) on_result(*s, *result);
      return 0;
    }
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetBkMode(dc, TRANSPARENT);
      if (reinterpret_cast<HWND>(lp) == g_version_label) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
      // The brush matches the class background; the default one would paint grey boxes behind the
      // labels.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_USER:  // DM_GETDEFID: the button with id 1 is the default
      // IsDialogMessageW asks this to learn which button Enter presses. The high word is
      // DC_HASDEFID, the low word the id, here IDOK.
      return 0x534B0001;
    case WM_CLOSE: {
      StateLease s;
      if (s && s->page == WizardPage::Installing) return 0;
      DestroyWindow(hwnd);
      return 0;
    }
    case WM_DESTROY:
      // Ends the loop in run_wizard. The 0 is not the process exit code, which comes from
      // g_exit_code.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Relative to 96 dpi: a screen at 144 dpi gives 1.5. If the value can't be read, the scale is 1.
double system_scale() {
  HDC dc = GetDC(nullptr);
  int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return (dpi > 0 ? dpi : 96) / 96.0;
}

}  // namespace

int run_wizard(const Manifest& manifest, std::span<const uint8_t> payload, const InstallOptions& options,
               const std::optional<PreviousInstall>& previous) {
  // The folder dialog is a COM object and needs a single-threaded apartment on this thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The progress bar and link classes must be registered before their controls are created, or the
  // creation fails.
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES | ICC_LINK_CLASS};
  InitCommonControlsEx(&icc);

  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = wizard_wnd_proc;
  wc.hInstance = inst;
  wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  wc.lpszClassName = kClassName;
  RegisterClassW(&wc);
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  // The size is provisional; the real one depends on the number of boxes and is set below. g_cell
  // is still empty, so messages sent during creation get no lease.
  HWND hwnd = CreateWindowExW(0, kClassName, widen(manifest.app.name + " Setup").c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, 100, 100, nullptr, nullptr, inst, nullptr);
  if (!hwnd) return 1;

  // Fonts: the message font, and the title at twice its height, weight 600.
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
  HFONT font = CreateFontIndirectW(&ncm.lfMessageFont);
  LOGFONTW title_lf = ncm.lfMessageFont;
  // Doubling works for either sign of lfHeight: -12, a character height, becomes -24.
  title_lf.lfHeight *= 2;
  title_lf.lfWeight = 600;
  HFONT title_font = CreateFontIndirectW(&title_lf);

  WizardState s;
  s.manifest = manifest;
  s.options = options;
  s.previous = previous;
  s.payload = payload;
  s.window = hwnd;
  const App& app = manifest.app;
  std::string version = "Version " + app.version;
  // The escaped bytes are a middle dot in UTF-8, placed between version and publisher.
  if (!app.publisher.empty()) version += "  \xC2\xB7  " + app.publisher;
  s.title = create_control(hwnd, 0, L"STATIC", app.name, SS_NOPREFIX, 0, title_font);
  s.version = create_control(hwnd, 0, L"STATIC", version, SS_NOPREFIX, 0, font);
  s.folder_label = create_control(hwnd, 0, L"STATIC", "Install to", SS_NOPREFIX, 0, font);
  s.folder = create_control(hwnd, WS_EX_CLIENTEDGE, L"EDIT", options.dir, WS_TABSTOP | ES_AUTOHSCROLL, kFolderBoxId,
                            font);
  s.browse = create_control(hwnd, 0, L"BUTTON", "Browse...", WS_TABSTOP, kBrowseId, font);
  for (size_t i = 0; i < manifest.tasks.size(); ++i) {
    HWND box = create_control(hwnd, 0, L"BUTTON", manifest.tasks[i].label, WS_TABSTOP | BS_AUTOCHECKBOX,
                              kFirstTaskId + static_cast<int>(i), font);
    set_check(box, options.tasks.count(manifest.tasks[i].name) > 0);
    s.tasks.push_back(box);
  }
  // For a fixed scope all_users stays null, which tells on_install to take the scope from the
  // manifest.
  if (app.scope == Scope::Ask) {
    s.all_users = create_control(hwnd, 0, L"BUTTON", "Install for everyone on this PC (asks for administrator rights)",
                                 WS_TABSTOP | BS_AUTOCHECKBOX, kAllUsersId, font);
    set_check(s.all_users, options.all_users);
  }
  if (manifest.license_text)
    s.license = create_control(hwnd, 0, L"SysLink", "By installing, you agree to the <a>license</a>.", WS_TABSTOP,
                               kLicenseId, font);
  s.status = create_control(hwnd, 0, L"STATIC", "", SS_NOPREFIX, 0, font);
  s.progress = create_control(hwnd, 0, L"msctls_progress32", "", 0, 0, font);
  // Matches post_progress, which sends thousandths.
  if (s.progress) SendMessageW(s.progress, PBM_SETRANGE32, 0, 1000);
  s.launch = create_control(hwnd, 0, L"BUTTON", "Launch " + app.name, WS_TABSTOP | BS_AUTOCHECKBOX, kLaunchId, font);
  s.install = create_control(hwnd, 0, L"BUTTON", "Install", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK, font);
  s.cancel = create_control(hwnd, 0, L"BUTTON", "Cancel", WS_TABSTOP, IDCANCEL, font);
  g_version_label = s.version;

  s.scale = system_scale();
  // The all-users box counts as one more row, as in layout_page.
  s.client_height = wizard_client_height(static_cast<int>(s.tasks.size()) + (s.all_users ? 1 : 0));
  set_shield(s.install, options.all_users && !is_elevated());
  const int width = scaled(kWizardWidth, s.scale), height = scaled(s.client_height, s.scale);
  // From here handlers can lease the state. Width and height were computed before, because s is
  // moved from and must not be read again.
  g_cell.state = std::move(s);
  layout_page(*g_cell.state);

  RECT r{0, 0, width, height};
  // Grows the client size by caption and borders, so the page area keeps the height the layout was
  // computed for.
  AdjustWindowRectEx(&r, style, FALSE, 0);
  const int ww = r.right - r.left, wh = r.bottom - r.top;
  SetWindowPos(hwnd, nullptr, (GetSystemMetrics(SM_CXSCREEN) - ww) / 2, (GetSystemMetrics(SM_CYSCREEN) - wh) / 2, ww,
               wh, SWP_NOZORDER);
  ShowWindow(hwnd, SW_SHOW);
  SetFocus(g_cell.state->install);

  MSG msg;
  // Stops at WM_QUIT (0) and also at an error (-1). IsDialogMessageW gives a plain window the Tab,
  // Enter and Escape keys of a dialog; messages it handled must not be dispatched again.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return g_exit_code;
}

}  // namespace quelva::setup
