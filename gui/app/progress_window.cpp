// The progress window: one job from start to end in a small window of
// pages (Add, Running, Replace, Password, Done, Error).
//
// The window's state lives in a slot of the main thread. Handlers that need
// it borrow it with StateGuard; a message that arrives while it is borrowed
// (during DestroyWindow, or while WM_CLOSE waits for the job) finds it taken
// and does nothing. The job runs on its own thread and meets the window only
// in JobShared: a 100 ms timer takes the result or a waiting question out of
// it and refreshes the Running page's figures.
//
// Closing never hangs and never lets the job write on: WM_CLOSE sets the
// cancel flag, answers any question with Cancel, closes a part picker the
// job thread may be showing, and waits for the job with a message loop.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <thread>

#include "gui/app/outcome.h"
#include "gui/app/progress_text.h"
#include "gui/app/progress_window.h"
#include "gui/main/startup.h"
#include "gui/win/controls.h"
#include "gui/win/describe.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

// The order matters: show_page uses the value as an index into its table of widths, so a new page
// needs an entry at the same position there.
enum class Page { Add, Running, Replace, Password, Done, Error };

// kDefault and kSecond equal IDOK and IDCANCEL, which is how Enter and Escape reach the handlers
// through IsDialogMessageW. The four level buttons run from kStore to kBest without a gap because
// code addresses them as kStore + i, and on_add_command tests the range kName to kNote as a whole.
enum : int {
  kDefault = 1, kSecond = 2, kBar = 100, kProcessed = 101, kFiles = 104, kCurrent = 105, kPause = 106, kNo = 107,
  kRename = 108, kApplyAll = 109, kPassword = 110, kShowPassword = 111, kElapsed = 112, kLeft = 113, kSpeed = 114,
  kName = 120, kStore = 121, kBest = 124, kEncrypt = 125, kAddPassword = 126, kAddAgain = 127, kNote = 128,
};

// `page` decides which of the page-specific members mean anything, so a handler fills those in
// first, then sets `page` and calls show_page. Only the main thread touches this object; the job
// thread knows nothing but `shared`.
struct ProgressWindow {
  Page page = Page::Running;
  // build_replace dereferences it without a test, so it must be set before the Replace page is
  // shown.
  std::unique_ptr<ReplaceQuestion> question;  // Replace
  bool wrong = false;                         // Password
  Summary summary;                            // Done
  double seconds = 0;                         // Done
  std::string message;                        // Error
  JobRequest request;
  std::string display_name;
  std::vector<PlacedControl> controls;
  int content_w = 0, content_h = 0;
  // This start is provisional; begin_job puts a new meter in place for each run.
  RunMeter meter{Clock::now()};
  // The password of the latest run, kept so that a retry into another folder can use it again.
  std::optional<std::string> password;
  std::shared_ptr<JobShared> shared;
  HWND window = nullptr;
  Fonts fonts;
  std::thread job;
  bool offer_other_folder = false;
  bool placed_once = false;
};

thread_local std::unique_ptr<ProgressWindow> t_state;
thread_local bool t_borrowed = false;
// Kept outside ProgressWindow because the exit code is read from it after the state has been
// destroyed.
thread_local bool t_job_succeeded = false;

// Lends the state to one handler at a time. A guard made while another is alive is empty, so it
// must be tested before it is dereferenced.
class StateGuard {
 public:
  StateGuard() : s_(t_borrowed ? nullptr : t_state.get()) {
    if (s_) t_borrowed = true;
  }
  ~StateGuard() {
    // An empty guard must leave the flag alone, or a nested handler would end the loan of the
    // outer one.
    if (s_) t_borrowed = false;
  }
  ProgressWindow* operator->() { return s_; }
  ProgressWindow& operator*() { return *s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  ProgressWindow* s_;
};

JobVerb verb_of(const JobKind& k) {
  if (std::holds_alternative<ExtractJob>(k)) return JobVerb::Extracting;
  if (std::holds_alternative<TestJob>(k)) return JobVerb::Testing;
  return JobVerb::Compressing;
}

std::string file_name_of(const Path& p) { return os::path_to_utf8(p.filename()); }
std::string folder_of(const Path& p) { return os::path_to_utf8(p.parent_path()); }

// Gives null when the current page has no such control.
HWND item(ProgressWindow& w, int id) { return GetDlgItem(w.window, id); }

// Posted rather than sent: on_close needs the state, and a WM_CLOSE handled inside the calling
// handler would find it borrowed and do nothing.
void send_close(HWND w) { PostMessageW(w, WM_CLOSE, 0, 0); }

std::string control_text(ProgressWindow& w, int id) { return window_text(item(w, id)); }

void show_page(ProgressWindow& w);

void refresh_progress(ProgressWindow& w) {
  std::shared_ptr<JobProgress> p = w.shared->progress();
  if (!p || w.page != Page::Running) return;
  // The counters are loaded one after another while the job thread moves them, so they need not
  // fit together exactly; running_view caps done at total for that reason among others.
  ProgressReading r{p->total_bytes.load(), p->done_bytes.load(), p->files_done.load(), p->pause.load(),
                    p->cancel.load(), p->current_entry()};
  RunningView v = running_view(w.meter, r, Clock::now(), verb_of(w.request.kind), w.display_name);
  if (HWND bar = item(w, kBar)) {
    uint64_t bits = v.bar.pack();
    // The bar's packed state lives in the control's user data, so a comparison with the new one
    // tells whether a repaint is needed.
    uint64_t old = uint64_t(GetWindowLongPtrW(bar, GWLP_USERDATA));
    if (v.bar.indeterminate) {
      SetWindowLongPtrW(bar, GWLP_USERDATA, LONG_PTR(bits));
      SetTimer(bar, 1, 30, nullptr);
    } else if (old != bits) {
      SetWindowLongPtrW(bar, GWLP_USERDATA, LONG_PTR(bits));
      KillTimer(bar, 1);
    }
    if (old != bits) InvalidateRect(bar, nullptr, FALSE);
  }
  set_text(item(w, kProcessed), v.processed);
  set_text(item(w, kElapsed), v.elapsed);
  set_text(item(w, kSpeed), v.speed);
  set_text(item(w, kLeft), v.left);
  set_text(item(w, kFiles), v.files);
  set_text(item(w, kCurrent), v.current_line);
  // Nothing here enables the buttons again; the next show_page creates new ones.
  if (!v.buttons_enabled) {
    EnableWindow(item(w, kPause), FALSE);
    EnableWindow(item(w, kSecond), FALSE);
  } else {
    set_text(item(w, kPause), v.pause_label);
  }
  set_text(w.window, v.title);
}

// Starts a run: fresh figures, the Running page, a new job thread.
void begin_job(ProgressWindow& w, const std::optional<std::string>& password) {
  w.meter = RunMeter(Clock::now());
  w.offer_other_folder = false;
  // on_error_command passes this very member in, and the assignment is then to itself.
  w.password = password;
  w.page = Page::Running;
  // Assigning to a std::thread that is still joinable ends the process. After a normal run
  // after_run has already joined it.
  if (w.job.joinable()) w.job.detach();
  // Comes before show_page, whose closing refresh_progress must read the counters of this run and
  // not of the last. If the thread cannot start, the failure waits in `shared` for the next timer
  // tick.
  w.job = start_job(w.request, password, w.shared, gui_volume_resolver());
  show_page(w);
}

// --- pages -------------------------------------------------------------------

void build_running(ProgressWindow& w, PageLayout& l) {
  std::string line;
  if (const auto* x = std::get_if<ExtractJob>(&w.request.kind)) {
    line = "Extracting to " + os::path_to_utf8(x->output);
  } else if (std::holds_alternative<TestJob>(w.request.kind)) {
    line = "Testing " + w.display_name;
  } else {
    line = "Compressing to " + w.display_name;
  }
  // Laid out one heading line high: a body line would cut the larger font.
  HWND heading = l.make(L"STATIC", line, SS_NOPREFIX | SS_ENDELLIPSIS, 0, 0, w.fonts.heading);
  int hl = text_extent(w.fonts.heading, "Ag").cy;
  l.place(heading, RECT{0, l.y(), l.width(), l.y() + hl});
  l.set_y(l.y() + hl);
  l.gap(10);
  // This line and the figures below are created empty; refresh_progress fills them at the end of
  // show_page.
  l.add_text(kCurrent, "", ColourRole::Dim, false);
  l.gap(4);
  HWND bar = l.make(L"QuelvaBar", "", 0, 0, kBar, nullptr);
  int h = l.s(14);
  l.place(bar, RECT{0, l.y(), l.width(), l.y() + h});
  l.set_y(l.y() + h + l.s(12));
  l.add_figure_rows({{{"Elapsed", kElapsed, ""}, {"Processed", kProcessed, ""}},
                     {{"Left", kLeft, ""}, {"Speed", kSpeed, ""}},
                     {{"Files", kFiles, ""}}});
  l.gap(10);
  l.add_button_row({{kPause, "Pause"}, {kSecond, "Cancel"}});
}

void build_replace(ProgressWindow& w, PageLayout& l) {
  const ReplaceQuestion& q = *w.question;
  l.add_icon_heading(0xE7BA, GlyphRole::Warning, "The folder already has " + file_name_of(q.path), folder_of(q.path));
  l.gap(12);
  // Both labels share one column, as wide as the wider of them plus a gap, so the two descriptions
  // line up.
  int label_w = std::max(text_extent(w.fonts.body, "Replace").cx, text_extent(w.fonts.body, "with").cx) + l.s(16);
  int line = l.body_line();
  auto row = [&](const char* label, const std::string& value) {
    HWND a = l.make(L"STATIC", label, SS_NOPREFIX, 0, 0, w.fonts.body);
    if (a) SetWindowLongPtrW(a, GWLP_USERDATA, 1);
    l.place(a, RECT{0, l.y(), label_w, l.y() + line});
    HWND b = l.make(L"STATIC", value, SS_NOPREFIX | SS_ENDELLIPSIS, 0, 0, w.fonts.body);
    l.place(b, RECT{label_w, l.y(), l.width(), l.y() + line});
    l.set_y(l.y() + line);
  };
  row("Replace", describe_file(q.existing_size, q.existing_modified));
  l.gap(4);
  row("with", describe_file(q.incoming_size, q.incoming_modified));
  l.gap(10);
  l.add_check_box(kApplyAll, "Apply to all");
  l.gap(12);
  // on_replace_command turns these ids into choices. Cancel has the id that Escape sends, so
  // Escape on this page stops the run.
  l.add_button_row({{kDefault, "Yes"}, {kNo, "No"}, {kRename, "Rename"}, {kSecond, "Cancel"}});
}

void build_password(ProgressWindow& w, PageLayout& l) {
  add_password_page(l, w.display_name, w.wrong, kPassword, kShowPassword);
}

void build_add(ProgressWindow& w, PageLayout& l) {
  const CreateJob& c = std::get<CreateJob>(w.request.kind);
  int icon = l.s(40);
  HWND ic = l.make(L"STATIC", "", SS_ICON | SS_CENTERIMAGE, 0, 0, nullptr);
  if (ic) {
    HANDLE img = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, icon, icon, 0);
    SendMessageW(ic, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(img));
  }
  int hl = text_extent(w.fonts.heading, "Ag").cy, bl = l.body_line();
  int lines = hl + bl, top = l.y();
  // Centres the two text lines beside the icon: with an icon of 40 and lines of 36 together they
  // start 2 lower. Text taller than the icon starts at the top.
  int ty = top + (icon > lines ? (icon - lines) / 2 : 0);
  l.place(ic, RECT{0, top, icon, top + icon});
  int x = icon + l.s(12);
  HWND h = l.make(L"STATIC", "Add to archive", SS_NOPREFIX | SS_ENDELLIPSIS, 0, 0, w.fonts.heading);
  l.place(h, RECT{x, ty, l.width(), ty + hl});
  std::string what = c.inputs.size() == 1 ? file_name_of(c.inputs[0]) : std::to_string(c.inputs.size()) + " items";
  HWND s = l.make(L"STATIC", what, SS_NOPREFIX | SS_PATHELLIPSIS, 0, 0, w.fonts.body);
  if (s) SetWindowLongPtrW(s, GWLP_USERDATA, 1);
  l.place(s, RECT{x, ty + hl, l.width(), ty + hl + bl});
  l.set_y(top + std::max(icon, lines) + l.s(14));
  l.add_text(0, "Archive", ColourRole::Dim, false);
  l.gap(2);
  l.add_edit(kName, os::path_to_utf8(w.request.archive), 0, "");
  l.gap(12);
  l.add_text(0, "Compression", ColourRole::Dim, false);
  l.gap(2);
  const char* labels[] = {"Store", "Fastest", "Normal", "Best"};
  // A level between the offered ones selects Normal, and pressing Create then stores that button's
  // level.
  int rx = 0, rh = bl + l.s(8), chosen = level_choice(c.level);
  for (int i = 0; i < 4; ++i) {
    int rw = text_extent(w.fonts.body, labels[i]).cx + l.s(30);
    // The index is both the choice number of level_choice and the offset that on_add_command reads
    // back, so labels, ids and levels must keep the same order.
    HWND r = l.make(L"BUTTON", labels[i], BS_OWNERDRAW | WS_TABSTOP, 0, kStore + i, w.fonts.body);
    if (r) set_owner_data(r, OwnerData{ControlKind::RadioButton, 0, GlyphRole::Accent, i == chosen, false, kStore});
    add_hover_subclass(r);
    l.place(r, RECT{rx, l.y(), rx + rw, l.y() + rh});
    rx += rw + l.s(12);
  }
  l.set_y(l.y() + rh + l.s(10));
  l.add_check_box(kEncrypt, "Encrypt with a password (AES-256)");
  l.gap(4);
  // Both password boxes are enabled or disabled by validate_add_page, according to the box above.
  l.add_edit(kAddPassword, "", ES_PASSWORD, "Password");
  l.gap(6);
  l.add_edit(kAddAgain, "", ES_PASSWORD, "Type it again");
  l.gap(8);
  l.add_text(kNote, "", ColourRole::Dim, true);
  l.gap(12);
  l.add_button_row({{kDefault, "Create"}, {kSecond, "Cancel"}});
}

void build_done(ProgressWindow& w, PageLayout& l) {
  DoneText d;
  bool create = std::holds_alternative<CreateJob>(w.request.kind);
  bool test = std::holds_alternative<TestJob>(w.request.kind);
  if (create) {
    uint64_t size = 0;
    std::error_code ec;
    // With the error_code overload a failure does not throw; the size shown is then 0.
    uintmax_t n = std::filesystem::file_size(w.request.archive, ec);
    if (!ec) size = n;
    d = done_after_create(w.summary, w.seconds, size, w.display_name, folder_of(w.request.archive));
  } else {
    std::string out;
    if (const auto* x = std::get_if<ExtractJob>(&w.request.kind)) out = os::path_to_utf8(x->output);
    d = done_after_extract(w.summary, w.seconds, test, w.display_name, out);
  }
  l.add_icon_heading(0xEC61, GlyphRole::Success, d.heading, d.second);
  l.gap(12);
  std::vector<std::vector<PageLayout::Figure>> rows;
  // Takes the figures two at a time: the four of a DoneText give two rows. A figure without a
  // partner would be left out.
  for (size_t i = 0; i + 1 < d.figures.size(); i += 2) {
    rows.push_back({{d.figures[i].first, 0, d.figures[i].second}, {d.figures[i + 1].first, 0, d.figures[i + 1].second}});
  }
  l.add_figure_rows(rows);
  if (!d.note.empty()) {
    l.gap(4);
    l.add_text(0, d.note, ColourRole::Dim, false);
  }
  l.gap(14);
  if (create) {
    l.add_button_row({{kDefault, "Show in folder"}, {kSecond, "Close"}});
  } else if (test) {
    // A test leaves nothing to open, so the default button just closes.
    l.add_button_row({{kDefault, "Close"}});
  } else {
    l.add_button_row({{kDefault, "Open folder"}, {kSecond, "Close"}});
  }
}

void build_error(ProgressWindow& w, PageLayout& l) {
  const char* what = std::holds_alternative<ExtractJob>(w.request.kind) ? "extract"
                     : std::holds_alternative<TestJob>(w.request.kind)  ? "test"
                                                                        : "create";
  l.add_icon_heading(0xEB90, GlyphRole::Error, std::string("Couldn't ") + what + " the archive", w.display_name);
  l.gap(12);
  l.add_text(0, w.message, ColourRole::Text, true);
  l.gap(16);
  // on_error_command reads the same flag to decide what the default button does, so the two must
  // agree.
  if (w.offer_other_folder) {
    l.add_button_row({{kDefault, "Choose another folder"}, {kSecond, "Close"}});
  } else {
    l.add_button_row({{kDefault, "Close"}});
  }
}

void validate_add_page(ProgressWindow& w, Path* path_out = nullptr, bool* exists_out = nullptr);

// Destroys the controls of the old page and builds those of w.page. Text still needed from the old
// controls has to be copied out before the call.
void show_page(ProgressWindow& w) {
  for (PlacedControl& c : w.controls) {
    if (c.window) DestroyWindow(c.window);
  }
  w.controls.clear();
  double scale = GetDpiForSystem() / 96.0;
  int widths[] = {492, 472, 492, 432, 472, 472};
  PageLayout l(w.window, w.fonts, scale, scaled(widths[int(w.page)], scale));
  std::string title;
  switch (w.page) {
    case Page::Add: build_add(w, l); title = "Add to archive - Quelva"; break;
    case Page::Running:
      build_running(w, l);
      title = std::string(verb_text(verb_of(w.request.kind))) + " " + w.display_name + " - Quelva";
      break;
    case Page::Replace: build_replace(w, l); title = "Confirm file replace - Quelva"; break;
    case Page::Password: build_password(w, l); title = "Password - Quelva"; break;
    case Page::Done: build_done(w, l); title = "Done - Quelva"; break;
    case Page::Error: build_error(w, l); title = "Error - Quelva"; break;
  }
  w.content_w = l.width();
  w.content_h = l.y();
  w.controls = l.take();
  // The layout starts at 0,0. The margins are added here to each control and, twice over, to the
  // window's size.
  int mx = scaled(24, scale), my = scaled(20, scale);
  for (const PlacedControl& c : w.controls) {
    if (!c.window) continue;
    SetWindowPos(c.window, nullptr, mx + c.rect.left, my + c.rect.top, c.rect.right - c.rect.left,
                 c.rect.bottom - c.rect.top, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
  }
  fit_window(w.window, w.content_w + 2 * mx, w.content_h + 2 * my, !w.placed_once);
  w.placed_once = true;
  RedrawWindow(w.window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
  set_text(w.window, title);
  // Stays disabled until on_password_command sees text in the box.
  if (w.page == Page::Password) EnableWindow(item(w, kDefault), FALSE);
  // The first control that exists gets the focus. The edit boxes come before the default button
  // because their pages have both; the Running page has neither, so Pause gets it.
  for (int id : {kPassword, kName, kDefault, kPause}) {
    if (HWND f = item(w, id)) {
      SetFocus(f);
      break;
    }
  }
  if (w.page == Page::Add) {
    HWND name = item(w, kName);
    LRESULT n = GetWindowTextLengthW(name);
    // Equal start and end put the caret behind the name with nothing selected.
    SendMessageW(name, EM_SETSEL, WPARAM(n), LPARAM(n));
    // A change message sent while the page was being built found the state borrowed and was
    // dropped, so the first check is made here.
    validate_add_page(w);
  } else if (w.page == Page::Running) {
    refresh_progress(w);
  }
}

// Brings the Add page in line with what its controls hold now. A caller that passes path_out gets
// an empty path when the fields are refused, and that is the signal on_add_command goes by.
void validate_add_page(ProgressWindow& w, Path* path_out, bool* exists_out) {
  bool encrypt = control_checked(item(w, kEncrypt));
  EnableWindow(item(w, kAddPassword), encrypt);
  EnableWindow(item(w, kAddAgain), encrypt);
  AddCheck c = check_add_fields(control_text(w, kName), encrypt, control_text(w, kAddPassword),
                                control_text(w, kAddAgain), [](const std::string& name) {
                                  // Anything whose attributes can be read counts as existing, a
                                  // folder included.
                                  WIN32_FILE_ATTRIBUTE_DATA a;
                                  return GetFileAttributesExW(widen(name).c_str(), GetFileExInfoStandard, &a) != 0;
                                });
  HWND note = item(w, kNote);
  // The note's user data holds its role, 2 for an error and 1 otherwise. It is compared first so
  // that the repaint is asked for only when the role changes.
  LONG_PTR role = c.note_is_error ? 2 : 1;
  if (note && GetWindowLongPtrW(note, GWLP_USERDATA) != role) {
    SetWindowLongPtrW(note, GWLP_USERDATA, role);
    InvalidateRect(note, nullptr, TRUE);
  }
  set_text(note, c.note);
  EnableWindow(item(w, kDefault), c.ok);
  set_text(item(w, kDefault), c.button);
  if (path_out) *path_out = os::path_from_utf8(c.name);
  if (exists_out) *exists_out = c.exists;
  if (path_out && !c.ok) *path_out = Path();
}

// --- commands ----------------------------------------------------------------

void on_running_command(ProgressWindow& w, int id) {
  std::shared_ptr<JobProgress> p = w.shared->progress();
  if (!p) return;
  if (id == kSecond) {
    // Only raises the flag. The page stays up until the engine stops and the timer finds its
    // outcome.
    p->cancel = true;
    refresh_progress(w);
  } else if (id == kPause) {
    // The flag and the meter must change together, or the pause would count as active time and
    // pull the speed down.
    bool pause = !p->pause.load();
    p->pause = pause;
    if (pause) {
      w.meter.pause(Clock::now());
    } else {
      w.meter.resume(Clock::now());
    }
    refresh_progress(w);
  }
}

void on_replace_command(ProgressWindow& w, int id) {
  ConflictChoice choice;
  switch (id) {
    case kDefault: choice = ConflictChoice::Overwrite; break;
    case kNo: choice = ConflictChoice::Skip; break;
    case kRename: choice = ConflictChoice::Rename; break;
    case kSecond: choice = ConflictChoice::Quit; break;
    // A click on the check box ends here and leaves the question open.
    default: return;
  }
  // Read before show_page destroys the check box.
  bool all = control_checked(item(w, kApplyAll));
  std::unique_ptr<ReplaceQuestion> q = std::move(w.question);
  w.page = Page::Running;
  // The job thread wakes at once and may ask again before the page is rebuilt. That question waits
  // in JobShared for the next tick, as this one has already left w.question.
  if (q) q->answer({all, choice});
  show_page(w);
}

void on_password_command(ProgressWindow& w, int id, int code) {
  if (id == kShowPassword && code == BN_CLICKED) {
    HWND e = item(w, kPassword);
    // A mask character of 0 makes the edit control show the text as typed.
    SendMessageW(e, EM_SETPASSWORDCHAR, control_checked(item(w, kShowPassword)) ? 0 : 0x25CF, 0);
    InvalidateRect(e, nullptr, TRUE);
  } else if (id == kPassword && code == EN_CHANGE) {
    EnableWindow(item(w, kDefault), GetWindowTextLengthW(item(w, kPassword)) > 0);
  } else if (id == kDefault) {
    // Copied out first, since begin_job replaces the page and the edit box with it.
    std::string pw = control_text(w, kPassword);
    if (!pw.empty()) begin_job(w, pw);
  } else if (id == kSecond) {
    send_close(w.window);
  }
}

void on_add_command(ProgressWindow& w, int id, int code) {
  // Each click or edit in the page's own controls leads to a new check; the two bottom buttons
  // have ids outside this range.
  if (id >= kName && id <= kNote && (code == BN_CLICKED || code == EN_CHANGE)) {
    validate_add_page(w);
  } else if (id == kDefault) {
    Path name;
    bool exists = false;
    // Checks once more at the moment of the click, so `exists` reflects the disk now and not at
    // the last keystroke.
    validate_add_page(w, &name, &exists);
    if (name.empty()) return;
    // With no button checked, -1 makes choice_level fall back to 6.
    int choice = -1;
    for (int i = 0; i < 4; ++i) {
      if (control_checked(item(w, kStore + i))) choice = i;
    }
    CreateJob& c = std::get<CreateJob>(w.request.kind);
    c.level = choice_level(choice);
    c.password = control_checked(item(w, kEncrypt)) ? std::optional(control_text(w, kAddPassword)) : std::nullopt;
    // Set only when the check above found the file; run_engine passes it on as the overwrite
    // option.
    c.replace = exists;
    std::error_code ec;
    // A bare "a.zip" has no parent folder for the Done page to name, so it is resolved against the
    // current directory. On failure the name stays as typed.
    Path abs = std::filesystem::absolute(name, ec);
    w.request.archive = ec ? name : abs;
    w.display_name = file_name_of(w.request.archive);
    // No password is passed, as a creation's own travels in `c`.
    begin_job(w, std::nullopt);
  } else if (id == kSecond) {
    send_close(w.window);
  }
}

void on_done_command(ProgressWindow& w, int id) {
  if (id == kDefault) {
    if (std::holds_alternative<CreateJob>(w.request.kind)) {
      // The quotes keep a path with spaces in one piece.
      std::wstring arg = L"/select,\"" + w.request.archive.wstring() + L"\"";
      ShellExecuteW(nullptr, nullptr, L"explorer.exe", arg.c_str(), nullptr, SW_SHOWNORMAL);
    } else if (const auto* x = std::get_if<ExtractJob>(&w.request.kind)) {
      ShellExecuteW(nullptr, L"open", x->output.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
  }
  if (id == kDefault || id == kSecond) send_close(w.window);
}

// Runs with the state lent out: the picker is modal.
void on_error_command(int id) {
  Path archive;
  HWND window;
  {
    // This loan ends with the block. Messages that arrive while the picker is open can then reach
    // the state, so the window can still be closed.
    StateGuard w;
    if (!w) return;
    // Escape sends kSecond even when the page shows a single button.
    if (id == kSecond || (id == kDefault && !w->offer_other_folder)) {
      send_close(w->window);
      return;
    }
    if (id != kDefault) return;
    archive = w->request.archive;
    window = w->window;
  }
  FolderPick pick = pick_folder(archive, window);
  StateGuard w;
  // The state is looked up afresh because the picker may have been open for long. on_close sets
  // the page to Running, so a window closed in the meantime is caught here.
  if (!w || w->page != Page::Error) return;
  if (pick.outcome == PickOutcome::Cancelled) return;
  if (pick.outcome == PickOutcome::Failed) {
    // offer_other_folder is still set, so the rebuilt page lets the user try again.
    w->message = pick.failure;
    show_page(*w);
    return;
  }
  // The flag that leads here is set only for extractions, so std::get finds its ExtractJob.
  std::get<ExtractJob>(w->request.kind).output = pick.folder;
  begin_job(*w, w->password);
}

// The next page after a run's outcome.
void after_run(ProgressWindow& w, const JobOutcome& outcome) {
  // The wait is short, since run_job stores the outcome as its last step. It also leaves the
  // thread empty for the next begin_job.
  if (w.job.joinable()) w.job.join();
  StepAfterRun step = step_after_run(outcome, w.request.kind, process_is_elevated(), is_store_install());
  if (step.step == NextStep::RelaunchElevated) {
    const ExtractJob& x = std::get<ExtractJob>(w.request.kind);
    step = step_after_relaunch(relaunch_as_admin(w.request.archive, x), x.output);
    // The elevated process carries on with the extraction, so this window closes without a Done
    // page. `outcome` still holds the failure and has no summary to show.
    if (step.step == NextStep::Done) {
      t_job_succeeded = true;
      send_close(w.window);
      return;
    }
  }
  switch (step.step) {
    case NextStep::Done:
      t_job_succeeded = true;
      // Reached only when step_after_run itself said Done, which means the outcome holds a
      // Summary.
      w.summary = *outcome;
      w.seconds = std::chrono::duration<double>(w.meter.active_elapsed(Clock::now())).count();
      w.page = Page::Done;
      break;
    case NextStep::AskPassword:
    case NextStep::AskPasswordAgain:
      w.wrong = step.step == NextStep::AskPasswordAgain;
      w.page = Page::Password;
      break;
    case NextStep::Close:
      // The thread is joined already, so on_close skips its wait and destroys the window.
      send_close(w.window);
      return;
    default:
      w.message = step.text;
      w.offer_other_folder = step.offer_other_folder;
      w.page = Page::Error;
      break;
  }
  show_page(w);
}

void on_timer() {
  StateGuard w;
  if (!w) return;
  // Looked at before the page and before any question, so a finished run moves on at the next
  // tick.
  if (std::optional<JobOutcome> outcome = w->shared->take_result()) {
    after_run(*w, *outcome);
    return;
  }
  // On another page a new question stays in its slot, so the one on screen is not overwritten.
  if (w->page != Page::Running) return;
  if (std::unique_ptr<ReplaceQuestion> q = w->shared->take_question()) {
    w->question = std::move(q);
    w->page = Page::Replace;
    show_page(*w);
  } else {
    refresh_progress(*w);
  }
}

BOOL CALLBACK cancel_owned_dialog(HWND dialog, LPARAM owner) {
  // Matches windows owned by ours but created by another thread, such as a picker of the job
  // thread. Dialogs of the main thread are left alone.
  if (GetWindow(dialog, GW_OWNER) == reinterpret_cast<HWND>(owner) &&
      GetWindowThreadProcessId(dialog, nullptr) != GetCurrentThreadId()) {
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  }
  return TRUE;
}

// Stops the job and waits for it, answering questions and closing a part
// picker the job thread shows, with messages flowing meanwhile.
void on_close() {
  // The loan lasts through the wait below. Timer ticks dispatched there do nothing, which matters:
  // if on_timer took the result, the loop would never see it. A second WM_CLOSE is ignored the
  // same way.
  StateGuard w;
  if (!w) return;
  // Raised before the question is answered, so the thread that wakes finds the run already
  // cancelled.
  if (std::shared_ptr<JobProgress> p = w->shared->progress()) p->cancel = true;
  if (w->question) w->question->answer({true, ConflictChoice::Quit});
  w->question.reset();
  w->page = Page::Running;
  // after_run joins when it takes a result, so a joinable thread means that its result is still to
  // come.
  if (w->job.joinable()) {
    while (!w->shared->take_result()) {
      // Repeated each round, because another question or picker may appear before the engine
      // notices the flag.
      answer_waiting_question_with_quit(*w->shared);
      EnumWindows(cancel_owned_dialog, reinterpret_cast<LPARAM>(w->window));
      // Storing a result posts no message, so the wait is cut off after 50 ms to look again.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
    w->job.join();
  }
  DestroyWindow(w->window);
}

LRESULT CALLBACK progress_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_TIMER:
      on_timer();
      return 0;
    case WM_COMMAND: {
      int id = LOWORD(wp), code = HIWORD(wp);
      // An owner-drawn button keeps no check state itself, so it is toggled before the page's
      // handler runs and control_checked there reads the new state.
      if (code == BN_CLICKED && lp) toggle_owner_check(hwnd, reinterpret_cast<HWND>(lp));
      // Copied out of the loan so that the Error page can be handled after it ends;
      // on_error_command borrows the state on its own.
      Page page;
      {
        StateGuard w;
        if (!w) return 0;
        page = w->page;
        switch (page) {
          case Page::Running: on_running_command(*w, id); break;
          case Page::Replace: on_replace_command(*w, id); break;
          case Page::Password: on_password_command(*w, id, code); break;
          case Page::Add: on_add_command(*w, id, code); break;
          case Page::Done: on_done_command(*w, id); break;
          case Page::Error: break;
        }
      }
      if (page == Page::Error) on_error_command(id);
      return 0;
    }
    case WM_CLOSE:
      on_close();
      return 0;
    case WM_DESTROY:
      set_dialog_owner(nullptr);
      PostQuitMessage(0);
      return 0;
    case WM_DRAWITEM:
      if (draw_owner_control(*reinterpret_cast<DRAWITEMSTRUCT*>(lp))) return TRUE;
      break;
    case WM_CTLCOLOREDIT:
      return edit_colours(reinterpret_cast<HDC>(wp));
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetBkMode(dc, TRANSPARENT);
      SetBkColor(dc, theme_palette().window);
      SetTextColor(dc, static_text_colour(reinterpret_cast<HWND>(lp)));
      return reinterpret_cast<LRESULT>(theme_brushes().window);
    }
    case DM_GETDEFID:
      // IsDialogMessageW asks for the default button with this message; answering 1, the value of
      // kDefault, lets Enter press it.
      return MAKELRESULT(1, DC_HASDEFID);
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

ProgressRunner& runner_hook() {
  // Built on first use, so the hook can be set before the rest of the program has started up.
  static ProgressRunner hook;
  return hook;
}

}  // namespace

void set_progress_runner_hook(ProgressRunner runner) { runner_hook() = std::move(runner); }

int run_progress_window(const JobRequest& request, const std::optional<std::string>& password) {
  // A hook that is set takes over the whole call, before any window exists.
  if (runner_hook()) return runner_hook()(request, password);
  init_controls();
  register_window_class(L"QuelvaProgress", progress_wnd_proc);
  HWND hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, L"QuelvaProgress", L"Quelva",
                              WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) {
    show_error_box("Could not open the Quelva window.");
    return 1;
  }
  set_dark_title_bar(hwnd);
  set_dialog_owner(hwnd);
  auto state = std::make_unique<ProgressWindow>();
  state->fonts = create_fonts();
  state->shared = std::make_shared<JobShared>();
  state->shared->set_progress(std::make_shared<JobProgress>());
  state->request = request;
  state->display_name = file_name_of(request.archive);
  state->window = hwnd;
  // The fonts sit inside the heap object, so their address stays valid when its unique_ptr moves
  // to t_state. The pointer is withdrawn below before that object is destroyed.
  set_draw_fonts(&state->fonts);
  // Messages sent while the window was being created found no state, and the handlers that borrow
  // it did nothing.
  t_state = std::move(state);
  t_job_succeeded = false;
  {
    // The loan must end before the message loop starts, or every handler would find the state
    // taken.
    StateGuard w;
    const auto* create = std::get_if<CreateJob>(&request.kind);
    if (create && create->ask) {
      w->page = Page::Add;
      show_page(*w);
    } else {
      begin_job(*w, password);
    }
  }
  SetTimer(hwnd, 1, 100, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  MSG msg;
  // The comparison ends the loop on WM_QUIT, which gives 0, and on an error, which gives -1.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  set_draw_fonts(nullptr);
  // Destroying a joinable std::thread ends the process. A detached job can still store its
  // outcome, as it holds its own reference to JobShared.
  if (t_state && t_state->job.joinable()) t_state->job.detach();
  t_state.reset();
  // Closing the Done page still gives 0, because the flag was set when the run ended and not by
  // the button.
  return t_job_succeeded ? 0 : 1;
}

}  // namespace quelva::gui
