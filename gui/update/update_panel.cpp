// The update panel's controls: see update_panel.h.
#include "gui/update/update_panel.h"

#include <shellapi.h>

#include <algorithm>
#include <array>

#include "gui/browse/browse_layout.h"
#include "gui/update/update_win.h"
#include "gui/win/controls.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

// Shows the update state as a strip of one text and four buttons, and turns the user's commands
// into changes of that state. The state itself lives in the UpdateCell, which the worker threads
// also write; the panel only remembers the button bits and height it last showed. A command
// changes the cell first and then posts a message, and show() later copies the state out and
// brings the controls in line with it.
constexpr int kText = 220;
// This array, the two below and Impl::buttons share one index, so a button must be added or moved
// in all four. Index 2, for example, is id 223, kTryAgainButton and "Try again".
constexpr int kButtonIds[4] = {221, 222, 223, 224};  // Update, What's new, Try again, Close
constexpr unsigned kButtonBits[4] = {kUpdateButton, kWhatsNewButton, kTryAgainButton, kCloseButton};
constexpr const char* kButtonTexts[4] = {"Update", "What's new", "Try again", "Close"};
// update_win.cpp defines the same value for its threads; the two must stay equal, or the window
// misses their results.
constexpr UINT kWorkerResult = WM_APP + 1;

}  // namespace

struct UpdatePanel::Impl {
  HWND window = nullptr;
  HFONT font = nullptr;
  double scale = 1;
  InstallKind kind = InstallKind::DevBuild;
  // Worker threads hold their own shared_ptr to the cell, so it outlives the panel when a thread
  // is still running.
  std::shared_ptr<UpdateCell> cell = std::make_shared<UpdateCell>();
  HWND text = nullptr;
  HWND buttons[4] = {};
  unsigned shown = 0;  // the buttons shown, as PanelButtons bits
  int height = 0;

  int px(double n) const { return scaled(n, scale); }

  void post_result() const { PostMessageW(window, kWorkerResult, 0, 0); }

  void start_check(bool user_asked) {
    if (!updates_from_release_site(kind)) return;
    if (!cell->begin_check(user_asked)) return;
    // Posted before the thread starts, so the window can show the running check without waiting
    // for its result.
    post_result();
    start_check_thread(window, cell, kind, user_asked);
  }

  void start_install() {
    // An empty result means the cell granted no download: nothing is posted and no thread starts.
    auto download = cell->begin_download();
    if (!download) return;
    post_result();
    start_install_thread(window, cell, std::move(*download), kind);
  }

  void open_release_page() const {
    auto page = cell->available_page();
    // The shell's "open" launches whatever the string names, not just web pages, so the address
    // must first pass the release site's check.
    if (!page || address_refusal(current_release_site(), *page)) return;
    ShellExecuteW(nullptr, L"open", widen(*page).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }
};

UpdatePanel::UpdatePanel(HWND window, HFONT font, double scale) : impl_(std::make_unique<Impl>()) {
  Impl& p = *impl_;
  p.window = window;
  p.font = font;
  p.scale = scale;
  p.kind = detect_install_kind();
  p.text = new_control(window, L"STATIC", "", SS_NOPREFIX | SS_ENDELLIPSIS, 0, kText, font);
  ShowWindow(p.text, SW_HIDE);
  for (int i = 0; i < 4; i++) {
    p.buttons[i] = new_control(window, L"BUTTON", kButtonTexts[i], BS_PUSHBUTTON | WS_TABSTOP, 0, kButtonIds[i], font);
    set_dark_control_theme(p.buttons[i], L"Explorer");
    ShowWindow(p.buttons[i], SW_HIDE);
  }
}

UpdatePanel::~UpdatePanel() = default;

InstallKind UpdatePanel::install_kind() const { return impl_->kind; }
std::shared_ptr<UpdateCell> UpdatePanel::cell() const { return impl_->cell; }
int UpdatePanel::height() const { return impl_->height; }
bool UpdatePanel::owns_text(HWND control) const { return control != nullptr && control == impl_->text; }

void UpdatePanel::start_check(bool user_asked) { impl_->start_check(user_asked); }

bool UpdatePanel::show() {
  Impl& p = *impl_;
  // The state is copied under its lock; the controls are touched after.
  PanelView view = panel_view(p.cell->get());
  if (window_text(p.text) != view.text) set_text(p.text, view.text);
  // Storing the style in the user data repaints nothing by itself. The invalidation makes a new
  // style visible even when the words stay the same.
  SetWindowLongPtrW(p.text, GWLP_USERDATA, view.style);
  InvalidateRect(p.text, nullptr, TRUE);
  ShowWindow(p.text, view.text.empty() ? SW_HIDE : SW_SHOWNA);
  for (int i = 0; i < 4; i++) ShowWindow(p.buttons[i], (view.buttons & kButtonBits[i]) ? SW_SHOWNA : SW_HIDE);
  p.shown = view.buttons;
  // The text alone decides whether the strip is open; button bits without a text leave the height
  // at 0.
  int height = view.text.empty() ? 0 : p.px(44);
  // On a height change the controls are not placed here, because the window has to move its own
  // content too and calls layout() as part of that. With the height unchanged, a different set of
  // buttons may still need new places, hence the direct call below.
  if (height != p.height) {
    p.height = height;
    return true;
  }
  layout();
  return false;
}

bool UpdatePanel::on_timer() {
  // Download progress advances without a posted message, so it is polled; the workers announce
  // their final states with a message.
  if (!std::holds_alternative<update_states::Downloading>(impl_->cell->get())) return false;
  return show();
}

void UpdatePanel::layout() {
  Impl& p = *impl_;
  if (p.height == 0) return;
  RECT client{};
  GetClientRect(p.window, &client);
  std::array<PanelButton, 4> buttons;
  for (int i = 0; i < 4; i++)
    buttons[i] = {(p.shown & kButtonBits[i]) != 0, int32_t(text_extent(p.font, kButtonTexts[i]).cx)};
  PanelLayout l = update_panel_layout(client.right, p.height, p.scale, text_extent(p.font, "Ag").cy, buttons);
  // SWP_NOCOPYBITS drops the old pixels, so a moved or resized control is redrawn whole.
  const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;
  auto place = [&](HWND control, const Box& b) {
    SetWindowPos(control, nullptr, b.left, b.top, b.width(), b.height(), flags);
  };
  for (int i = 0; i < 4; i++)
    if (buttons[i].visible) place(p.buttons[i], l.buttons[i]);
  place(p.text, l.text);
}

void UpdatePanel::paint(HDC dc, const RECT& client) const {
  if (impl_->height <= 0) return;
  RECT strip{0, 0, client.right, impl_->height};
  FillRect(dc, &strip, theme_brushes().hover_fill);
}

bool UpdatePanel::command(int id, std::optional<std::string>& note) {
  Impl& p = *impl_;
  switch (id) {
    // This id explains why the Store and development kinds get no check. The ids 212 and 223 go
    // straight to start_check, which silently does nothing for kinds that don't update from the
    // release site.
    case 214:
      if (p.kind == InstallKind::Store) note = "The Microsoft Store keeps Quelva up to date.";
      else if (p.kind == InstallKind::DevBuild) note = "This copy of Quelva doesn't update itself (a development build).";
      else p.start_check(true);
      return true;
    case 212:
    case 223:
      p.start_check(true);
      return true;
    case 222:
      p.open_release_page();
      return true;
    case 224:
      p.cell->set(update_states::Closed{});
      p.post_result();
      return true;
    case 221:
      p.start_install();
      return true;
    default:
      return false;
  }
}

}  // namespace quelva::gui
