// The browse window (class QuelvaBrowser): one archive at a time on one of
// five pages (Empty, Reading, Listing, Password, Error), with the update
// panel's strip across the top of every page.
//
// This file holds the window's creation, its message loop with the keyboard
// shortcuts, the window procedure, painting, the 250 ms timer, the status
// note, dropped files, the results of the workers and the teardown; and
// the Listing page's refill (rows, selection, breadcrumb, status texts).
// The pages and the actions behind buttons are in browse_pages.cpp, the
// list view's notifications in browse_list.cpp.
//
// All archive work runs on worker threads (the listing, each Open). They
// never touch a window: they leave their outcome in BrowseShared and post
// WM_APP+1, and the window takes everything that is there when the message
// arrives.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <unordered_set>

#include "gui/browse/browse_state.h"
#include "gui/browse/browse_text.h"
#include "gui/browse/browse_window.h"
#include "gui/browse/open_entry.h"
#include "gui/main/startup.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

// Where the Empty page's "Support Quelva" link leads.
constexpr wchar_t kSupportAddress[] = L"https://github.com/dravik/quelva/blob/main/SUPPORT.md";

// The state of this thread's window. It is null until run_browse_window has filled it and again
// after the message loop, so messages sent during creation find none. Code that handles messages
// reaches it through StateGuard.
thread_local std::unique_ptr<BrowseWindow> t_state;
// Set while a StateGuard holds the state, so that a nested message cannot get a second reference
// to it.
thread_local bool t_borrowed = false;

// Posting returns without waiting for the window procedure, so a worker is not held up by the
// window. The message carries no data: one arrival may cover several results, and a later one may
// find nothing left.
void post_worker_message(HWND window) { PostMessageW(window, kWorkerMessage, 0, 0); }

std::string path_text(const Path& p) { return os::path_to_utf8(p); }

void invalidate_status(BrowseWindow& w) {
  RECT r{w.status_strip.left, w.status_strip.top, w.status_strip.right, w.status_strip.bottom};
  // No erase is asked for, since paint fills the whole strip before it draws the texts.
  InvalidateRect(w.main_window, &r, FALSE);
}

// --- painting ----------------------------------------------------------------

void paint(BrowseWindow& w, HDC dc) {
  const Palette& p = theme_palette();
  RECT client;
  GetClientRect(w.main_window, &client);
  if (w.panel && w.panel->height() > 0) w.panel->paint(dc, client);
  // The other pages consist of child controls, so beyond the panel there is nothing to draw. The
  // boxes used below were stored by the last layout_browse_window.
  if (!w.listing_controls) return;
  fill_rect(dc, RECT{0, w.separator_y, client.right, w.separator_y + 1}, p.border);

  round_rect(dc, RECT{w.path_bar.left, w.path_bar.top, w.path_bar.right, w.path_bar.bottom}, w.s(4), p.window,
             p.border);

  const Box& st = w.status_strip;
  fill_rect(dc, RECT{st.left, st.top, st.right, st.bottom}, p.window);
  fill_rect(dc, RECT{st.left, st.top, st.right, st.top + 1}, p.border);
  StatusParts parts = status_parts(st, w.scale);
  fill_rect(dc, RECT{parts.divider_x, parts.divider_top, parts.divider_x + 1, parts.divider_bottom}, p.border);
  auto rect = [](const Box& b) { return RECT{b.left, b.top, b.right, b.bottom}; };
  draw_text(dc, rect(parts.left_text), w.status_left, w.fonts.small, p.dim_text, false);
  draw_text(dc, rect(parts.right_text), w.status_right, w.fonts.small, p.dim_text, false);
}

// --- worker results ----------------------------------------------------------

bool is_password_error(const CoreError& e) {
  return e.kind() == CoreErrorKind::PasswordRequired || e.kind() == CoreErrorKind::WrongPassword;
}

// Gives row 0 the focus without selecting it, so the status texts need no update. The selection
// mark makes it the start of a later Shift selection.
void focus_first_row(BrowseWindow& w) {
  if (!w.listing_controls || w.rows.empty()) return;
  HWND list = w.listing_controls->list;
  ListView_SetItemState(list, 0, LVIS_FOCUSED, LVIS_FOCUSED);
  ListView_SetSelectionMark(list, 0);
  ListView_EnsureVisible(list, 0, FALSE);
}

// Runs on the window's thread. On success the order matters: the entries must be in place before
// the page is built, and the page's list control must exist before fill_list sets its row count
// and focus_first_row touches row 0.
void take_listing(BrowseWindow& w, ListingOutcome outcome) {
  if (outcome.ok()) {
    w.entries = std::move(outcome).value();
    w.current_folder = 0;
    build_browse_page(w, BrowsePage{PageKind::Listing});
    fill_list(w);
    focus_first_row(w);
  } else if (is_password_error(outcome.error())) {
    // The flag is true after a wrong password and false when the archive asks for the first time.
    build_browse_page(w, BrowsePage{PageKind::Password, outcome.error().kind() == CoreErrorKind::WrongPassword});
  } else {
    BrowsePage page{PageKind::Error};
    page.message = format_core_error(outcome.error());
    build_browse_page(w, std::move(page));
  }
}

void take_open(BrowseWindow& w, OpenResult r) {
  // Counted down before the check for an outdated result: browse_open_archive does not reset the
  // counter, so Opens of the earlier archive still have to balance the increments made in
  // open_item.
  if (w.pending_opens > 0) --w.pending_opens;
  // The result of an Open of an archive no longer shown.
  if (r.generation != w.shared->generation() || r.entry >= w.entries.size()) return;
  // From here r.entry is a valid index into the entries now shown, which the messages below rely
  // on.
  if (r.result.ok()) {
    w.status_note.reset();
    update_selection_status(w);
    ShellExecuteW(nullptr, L"open", r.result.value().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return;
  }
  const CoreError& e = r.result.error();
  if (is_password_error(e)) {
    BrowsePage page{PageKind::Password, e.kind() == CoreErrorKind::WrongPassword};
    // The page keeps the entry whose Open needed the password, which tells this case from a
    // listing that needed one.
    page.open_entry = r.entry;
    // A cancelled Open gets no message of its own; the "Opening..." note stays until on_timer
    // clears it.
    build_browse_page(w, std::move(page));
  } else if (e.kind() != CoreErrorKind::Cancelled) {
    set_status_note(w, "Couldn't open " + w.entries[r.entry].name + ": " + format_core_error(e));
  }
}

// Takes everything waiting at once, because messages and results need not match one to one. The
// listing goes first, so the Opens are checked against the entries then in place.
void on_worker_results(BrowseWindow& w) {
  std::optional<ListingOutcome> listing = w.shared->take_listing();
  std::vector<OpenResult> opens = w.shared->take_opens();
  if (listing) take_listing(w, std::move(*listing));
  for (OpenResult& r : opens) take_open(w, std::move(r));
  // The update panel gets its turn on the same message. When show() reports a change, the whole
  // page is laid out again, as the panel's height moves everything below it.
  if (w.panel && w.panel->show()) {
    layout_browse_window(w);
    InvalidateRect(w.main_window, nullptr, TRUE);
  }
}

// --- the timer, dropped files, links -------------------------------------------

void on_timer(BrowseWindow& w) {
  if (w.panel && w.panel->on_timer()) {
    layout_browse_window(w);
    InvalidateRect(w.main_window, nullptr, TRUE);
  }
  // While an Open is pending its note stays, however long it takes. Otherwise a note goes at the
  // first tick at least 9 seconds after it was set, and the strip returns to its usual text.
  if (w.status_note && w.pending_opens == 0 &&
      Clock::now() - w.status_note->set_at >= std::chrono::seconds(9)) {
    w.status_note.reset();
    update_selection_status(w);
  }
}

void on_drop(BrowseWindow& w, HDROP drop) {
  // Room for the longest path Windows handles, 32767 characters and the terminator. Index 0 is
  // asked for, so of several dropped files the first is opened.
  std::wstring name(32768, L'\0');
  UINT n = DragQueryFileW(drop, 0, name.data(), UINT(name.size()));
  // Frees the drop handle, so it must come after the name has been copied out.
  DragFinish(drop);
  name.resize(std::min<size_t>(n, name.size()));
  if (name.empty()) return;
  browse_open_archive(w, Path(name), std::nullopt);
}

// Takes its own StateGuard, so the caller must not hold one: a nested guard would be null and the
// click would be lost. The support link comes first because it needs no state.
void on_link(const NMLINK& link) {
  UINT_PTR id = link.hdr.idFrom;
  if (id == kIdSupport) {
    ShellExecuteW(nullptr, L"open", kSupportAddress, nullptr, nullptr, SW_SHOWNORMAL);
    return;
  }
  StateGuard w;
  if (!w) return;
  if (id == kIdCheckUpdates) {
    if (w->panel) w->panel->start_check(true);
  } else if (id == kIdBreadcrumb) {
    // szID is a fixed array, so the search for its end is bounded by the array's size.
    std::string text = narrow_lossy(link.item.szID, wcsnlen(link.item.szID, MAX_LINKID_TEXT));
    std::optional<uint64_t> n = parse_link_id(text);
    // The check is made on the 64-bit number, before it is narrowed to EntryIndex; the other way
    // round, a large id could wrap to a valid entry.
    if (n && *n < w->entries.size()) enter_folder(*w, EntryIndex(*n));
  }
}

// Some link controls delete the brush their parent gives them after each
// paint, so links get a brush of their own, made again when it is gone,
// and the window's shared brushes stay intact.
bool is_link(HWND control) {
  wchar_t cls[16] = L"";
  GetClassNameW(control, cls, 16);
  return lstrcmpiW(cls, WC_LINK) == 0;
}

HBRUSH link_brush() {
  static thread_local HBRUSH brush = nullptr;
  // A handle whose brush was deleted no longer reports the type OBJ_BRUSH, and a new one is then
  // made.
  if (!brush || GetObjectType(brush) != OBJ_BRUSH) brush = CreateSolidBrush(theme_palette().window);
  return brush;
}

// --- the message loop --------------------------------------------------------

void select_all_rows(BrowseWindow& w) {
  // Index -1 applies the state to all rows in one call.
  ListView_SetItemState(w.listing_controls->list, -1, LVIS_SELECTED, LVIS_SELECTED);
  update_selection_status(w);
}

// A shortcut of the window: true when it was taken (then it is not
// dispatched).
bool take_shortcut(HWND window, const MSG& msg) {
  // Alt combinations arrive as WM_SYSKEYDOWN, so Alt+Up would be missed without the second test.
  if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return false;
  const WPARAM key = LOWORD(msg.wParam);
  const bool ctrl = GetKeyState(VK_CONTROL) < 0, alt = GetKeyState(VK_MENU) < 0;
  // Handled before the guard is taken, so it works on every page and browse_command runs with the
  // state free to borrow.
  if (ctrl && key == 'O') {
    browse_command(window, BrowseCommand{CommandKind::OpenArchive});
    return true;
  }
  StateGuard w;
  if (!w || !w->listing_controls) return false;
  const ListingControls& c = *w->listing_controls;
  const bool list_focused = GetFocus() == c.list;
  if (ctrl && key == 'F') {
    SetFocus(c.search);
    SendMessageW(c.search, EM_SETSEL, 0, -1);
    return true;
  }
  // Backspace goes up only from the list; in the search box it must still delete a character.
  // Ctrl+A below is limited in the same way.
  if ((alt && key == VK_UP) || (key == VK_BACK && list_focused)) {
    go_up(*w);
    return true;
  }
  if (ctrl && key == 'A' && list_focused) {
    select_all_rows(*w);
    return true;
  }
  return false;
}

// Works in two steps: under the guard, control_action decides and may leave a command in `after`;
// the command runs once the guard's block has ended. Run inside the block, any message it caused
// that needs the state would find it borrowed.
LRESULT on_command(HWND hwnd, WPARAM wp, LPARAM lp) {
  const int id = LOWORD(wp), code = HIWORD(wp);
  // lp is the control's window, and is null for menus and accelerators.
  if (code == BN_CLICKED && lp) toggle_owner_check(hwnd, reinterpret_cast<HWND>(lp));
  BrowseCommand after;
  {
    StateGuard w;
    if (!w) return 0;
    std::optional<std::string> note;
    // The panel is asked first; a true result means the click was its own and control_action does
    // not see it.
    if (w->panel && (id == kIdUpdates || id >= 221) && code == BN_CLICKED && w->panel->command(id, note)) {
      if (note) set_status_note(*w, *note);
      return 0;
    }
    after = control_action(*w, id, code);
  }
  if (after.kind != CommandKind::None) browse_command(hwnd, after);
  return 0;
}

// Follows the same two steps as on_command for the list. The value from list_notify is what the
// control is waiting for, so it is returned even when a command ran in between.
LRESULT on_notify(HWND hwnd, LPARAM lp) {
  NMHDR* h = reinterpret_cast<NMHDR*>(lp);
  if (h->idFrom == UINT_PTR(kIdList)) {
    BrowseCommand after;
    LRESULT r = 0;
    {
      StateGuard w;
      if (!w) return 0;
      r = list_notify(*w, h, after);
    }
    if (after.kind != CommandKind::None) browse_command(hwnd, after);
    return r;
  }
  if ((h->idFrom == UINT_PTR(kIdBreadcrumb) || h->idFrom == UINT_PTR(kIdCheckUpdates) ||
       h->idFrom == UINT_PTR(kIdSupport)) &&
      (h->code == NM_CLICK || h->code == NM_RETURN)) {
    on_link(*reinterpret_cast<NMLINK*>(lp));
  }
  return 0;
}

// Cases that need the state borrow it for themselves. Windows can send a message here from inside
// a call made while the state is already borrowed; the guard is then null, and the case must cope
// without it, as each one does by skipping its work or taking a default.
LRESULT CALLBACK browse_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY: {
      KillTimer(hwnd, 1);
      set_dialog_owner(nullptr);
      StateGuard w;
      // The state still exists here: it is released in run_browse_window, after the quit message
      // has ended the loop.
      if (w) remove_browse_temp_folder(w->temp_folder);
      PostQuitMessage(0);
      return 0;
    }
    case WM_SIZE: {
      StateGuard w;
      if (w) layout_browse_window(*w);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint and EndPaint run even without the state, because they mark the area as painted;
      // otherwise Windows would keep sending WM_PAINT.
      HDC dc = BeginPaint(hwnd, &ps);
      {
        StateGuard w;
        if (w) paint(*w, dc);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_GETMINMAXINFO: {
      // Uses the system's DPI instead of the stored scale, since this message already arrives
      // during CreateWindowExW, before there is a state.
      Point m = minimum_track_size(GetDpiForSystem());
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      info->ptMinTrackSize = POINT{m.x, m.y};
      return 0;
    }
    case WM_DRAWITEM:
      if (draw_owner_control(*reinterpret_cast<DRAWITEMSTRUCT*>(lp))) return TRUE;
      break;
    case WM_NOTIFY:
      return on_notify(hwnd, lp);
    case WM_COMMAND:
      return on_command(hwnd, wp, lp);
    case WM_TIMER: {
      StateGuard w;
      if (w) on_timer(*w);
      return 0;
    }
    case WM_CTLCOLOREDIT:
      return edit_colours(reinterpret_cast<HDC>(wp));
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      HWND control = reinterpret_cast<HWND>(lp);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, static_text_colour(control));
      // Stays false when the state is borrowed; the control then gets the window's ordinary
      // background.
      bool panel_text = false;
      {
        StateGuard w;
        panel_text = w && w->panel && w->panel->owns_text(control);
      }
      // Tested before panel_text, so that a link in the panel also gets the separate brush and not
      // a shared one.
      if (is_link(control)) {
        SetBkColor(dc, theme_palette().window);
        return reinterpret_cast<LRESULT>(link_brush());
      }
      if (panel_text) {
        SetBkColor(dc, theme_palette().hover_fill);
        return reinterpret_cast<LRESULT>(theme_brushes().hover_fill);
      }
      SetBkColor(dc, theme_palette().window);
      return reinterpret_cast<LRESULT>(theme_brushes().window);
    }
    case WM_DROPFILES: {
      StateGuard w;
      if (w) {
        on_drop(*w, reinterpret_cast<HDROP>(wp));
      } else {
        // The drop is ignored, but its handle still has to be freed.
        DragFinish(reinterpret_cast<HDROP>(wp));
      }
      return 0;
    }
    case WM_APPCOMMAND:
      // The back button of a mouse or keyboard goes up one folder. TRUE tells Windows the command
      // was handled.
      if (GET_APPCOMMAND_LPARAM(lp) == APPCOMMAND_BROWSER_BACKWARD) {
        StateGuard w;
        if (w) go_up(*w);
        return TRUE;
      }
      break;
    // IsDialogMessageW asks for the default button this way when Enter is pressed. The window is
    // not a real dialog, so it must answer for itself.
    case DM_GETDEFID:
      return MAKELRESULT(kIdOk, DC_HASDEFID);
    case kWorkerMessage: {
      StateGuard w;
      if (w) on_worker_results(*w);
      return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

// --- the state ---------------------------------------------------------------

BrowseWindow::~BrowseWindow() {
  if (page_icon) DestroyIcon(page_icon);
  if (path_icon) DestroyIcon(path_icon);
}

// A guard made while another is alive holds null and leaves the flag alone. The destructor clears
// the flag only for the guard that set it, so the end of a nested guard does not free the outer
// one's loan. Callers must test the guard before use.
StateGuard::StateGuard() : s_(t_borrowed ? nullptr : t_state.get()) {
  if (s_) t_borrowed = true;
}
StateGuard::~StateGuard() {
  if (s_) t_borrowed = false;
}

// The Empty page has no status strip, so it is built again to take in the note. On a page without
// listing controls, update_selection_status does nothing and the note just stays in the state
// until it is replaced or cleared.
void set_status_note(BrowseWindow& w, const std::string& text) {
  w.status_note = StatusNote{text, Clock::now()};
  if (w.page.kind == PageKind::Empty) {
    build_browse_page(w, BrowsePage{PageKind::Empty});
  } else {
    update_selection_status(w);
  }
}

// --- layout --------------------------------------------------------------------

void layout_browse_window(BrowseWindow& w) {
  // The panel settles its own layout first, because the height read below decides where the page
  // starts.
  if (w.panel) w.panel->layout();
  RECT client;
  GetClientRect(w.main_window, &client);
  const int32_t width = client.right, height = client.bottom, p = w.panel_height();
  auto move = [](HWND c, const Box& b) {
    if (c) {
      SetWindowPos(c, nullptr, b.left, b.top, b.width(), b.height(), SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
    }
  };
  if (w.listing_controls && w.page.kind == PageKind::Listing) {
    const ListingControls& c = *w.listing_controls;
    ListingMetrics m{width, height, p, w.scale, text_extent(w.fonts.body, "AgS").cy, GetSystemMetrics(SM_CXVSCROLL)};
    ListingLayout l = listing_layout(m);
    HWND tiles[5] = {c.extract, c.test, c.open, c.info, c.updates};
    for (size_t k = 0; k < 5; ++k) move(tiles[k], l.tiles[k]);
    move(c.search, l.search);
    move(c.up, l.up);
    move(c.path_icon, l.path_icon);
    move(c.breadcrumb, l.breadcrumb);
    move(c.list, l.list);
    ListView_SetColumnWidth(c.list, 0, l.name_column);
    // Kept for paint, which draws these parts itself, and for invalidate_status.
    w.status_strip = l.status_strip;
    w.path_bar = l.path_bar;
    w.separator_y = l.separator_y;
  } else {
    Point o = page_block_origin(width, height, p, w.page_width, w.page_height, w.scale);
    for (const PlacedControl& pc : w.page_controls) {
      // The controls' boxes are relative to the page's block, so a resize moves the block's origin
      // and leaves the stored boxes as they are.
      move(pc.window, Box{o.x + pc.rect.left, o.y + pc.rect.top, o.x + pc.rect.right, o.y + pc.rect.bottom});
    }
  }
  RedrawWindow(w.main_window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// --- the list's rows -------------------------------------------------------------

std::string search_box_text(BrowseWindow& w) {
  return w.listing_controls ? window_text(w.listing_controls->search) : std::string();
}

std::vector<EntryIndex> selected_entries(BrowseWindow& w) {
  std::vector<EntryIndex> out;
  if (!w.listing_controls) return out;
  HWND list = w.listing_controls->list;
  // The search begins after the given index, so -1 includes row 0; it returns -1 at the end.
  for (int i = ListView_GetNextItem(list, -1, LVNI_SELECTED); i != -1; i = ListView_GetNextItem(list, i, LVNI_SELECTED)) {
    // The control's row count and w.rows do not change in the same instant, so a row number is
    // checked before it is used.
    if (size_t(i) < w.rows.size()) out.push_back(w.rows[size_t(i)]);
  }
  return out;
}

// Rebuilds the rows from folder, search text and sort order. The selection is remembered by entry,
// not by row number, so it follows an entry that moves, for example from row 2 to row 7 after a
// sort. It must be read before w.rows is replaced, as the row numbers are looked up there.
void fill_list(BrowseWindow& w) {
  std::vector<EntryIndex> kept = selected_entries(w);
  std::unordered_set<EntryIndex> keep(kept.begin(), kept.end());
  std::string needle = search_text(search_box_text(w));
  w.rows = build_rows(w.entries, w.current_folder, needle, w.sort);
  if (w.listing_controls) {
    const ListingControls& c = *w.listing_controls;
    // The old states belong to row numbers that may now stand for other entries, so they are
    // cleared before the matching rows are selected again.
    ListView_SetItemState(c.list, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    ListView_SetItemCountEx(c.list, int(w.rows.size()), 0);
    if (!keep.empty() && !w.rows.empty()) {
      for (size_t r : rows_to_reselect(w.rows, keep)) ListView_SetItemState(c.list, int(r), LVIS_SELECTED, LVIS_SELECTED);
    }
    InvalidateRect(c.list, nullptr, FALSE);
    EnableWindow(c.up, w.current_folder != 0);
    set_sort_arrows(w);
    std::vector<CrumbFolder> chain;
    for (EntryIndex e : folder_chain(w.entries, w.current_folder)) {
      // Entry 0 is the root and is labelled with the archive's name.
      chain.push_back(CrumbFolder{uint32_t(e), e == 0 ? w.archive_name : w.entries[e].name});
    }
    std::string crumb = breadcrumb_markup(chain);
    // The text is set only when it differs, which spares the breadcrumb a redraw on every change
    // of search or sort.
    if (window_text(c.breadcrumb) != crumb) {
      set_text(c.breadcrumb, crumb);
      InvalidateRect(c.breadcrumb, nullptr, TRUE);
    }
  }
  update_selection_status(w);
}

// Works both strip texts out anew from the rows, the selection and the note, so it has to be
// called after any of them changes.
void update_selection_status(BrowseWindow& w) {
  if (!w.listing_controls) return;
  std::optional<std::string> note;
  if (w.status_note) note = w.status_note->text;
  w.status_left = status_left_text(w.entries, w.rows, selected_entries(w));
  w.status_right = status_right_text(w.entries, w.archive_name, note);
  invalidate_status(w);
}

// --- folders, Open and children ---------------------------------------------------

void enter_folder(BrowseWindow& w, EntryIndex folder) {
  EntryIndex old = w.current_folder;
  w.current_folder = folder;
  if (w.listing_controls) {
    // An edit control sends its change notice from within set_text. The flag marks this change as
    // the window's own and not the user's.
    w.search_guard = true;
    set_text(w.listing_controls->search, "");
    w.search_guard = false;
    // Clears the selection before fill_list, which would otherwise try to carry it over into the
    // new folder.
    ListView_SetItemState(w.listing_controls->list, -1, 0, LVIS_FOCUSED | LVIS_SELECTED);
  }
  fill_list(w);
  if (!w.listing_controls) return;
  HWND list = w.listing_controls->list;
  // The folder just left is passed along so that a row can be picked in relation to it. That row
  // is both focused and selected; without one, the first row gets the focus alone.
  if (std::optional<size_t> r = row_to_focus_after_enter(w.entries, w.rows, old, folder)) {
    ListView_SetItemState(list, int(*r), LVIS_FOCUSED | LVIS_SELECTED, LVIS_FOCUSED | LVIS_SELECTED);
    ListView_SetSelectionMark(list, int(*r));
    ListView_EnsureVisible(list, int(*r), FALSE);
    update_selection_status(w);
  } else {
    focus_first_row(w);
  }
}

void go_up(BrowseWindow& w) {
  // At the root nothing happens.
  if (w.current_folder != 0 && w.current_folder < w.entries.size()) enter_folder(w, w.entries[w.current_folder].parent);
}

void open_item(BrowseWindow& w, EntryIndex entry) {
  if (entry >= w.entries.size()) return;
  if (w.entries[entry].is_folder()) {
    enter_folder(w, entry);
    return;
  }
  if (w.temp_folder.empty()) {  // the system names no temporary folder
    set_status_note(w, "Couldn't open " + w.entries[entry].name + ": no temporary folder");
    return;
  }
  // Raised before the plan is made, so a number is not used twice, even when planning fails.
  ++w.items_counter;
  Options options = browse_worker_options(w.password, w.volumes);
  CoreResult<OpenJob> job = plan_open(w.entries, entry, w.archive_path, w.temp_folder, w.items_counter, options);
  if (!job.ok()) {
    set_status_note(w, "Couldn't open " + w.entries[entry].name + ": " + format_core_error(job.error()));
    return;
  }
  job->shared = w.shared;
  // Stamps the job with the current listing; take_open drops the result if another listing has
  // begun by then.
  job->generation = w.shared->generation();
  HWND window = w.main_window;
  // The worker gets a copy of the window handle and no reference to w, which belongs to the
  // window's thread.
  job->notify = [window] { post_worker_message(window); };
  // Raised for each thread started, and lowered in take_open when its result is taken. Until then
  // the timer leaves the "Opening..." note in place.
  ++w.pending_opens;
  set_status_note(w, "Opening " + w.entries[entry].name + "...");
  start_open_thread(std::move(job).value());
}

// Reports only a failure to start the child. The password is passed beside the arguments, not
// among them.
void launch_child(BrowseWindow& w, const std::vector<std::string>& args) {
  if (std::optional<std::string> failure = launch_child_extraction(args, w.password)) {
    set_status_note(w, "Couldn't start Quelva: " + *failure);
  }
}

// --- opening an archive -------------------------------------------------------------

void start_listing(BrowseWindow& w) {
  build_browse_page(w, BrowsePage{PageKind::Reading});
  ListingJob job;
  job.archive = w.archive_path;
  job.options = browse_worker_options(w.password, w.volumes);
  job.shared = w.shared;
  // Starts a new generation, by which late Open results of the previous archive are recognised.
  // The job shares ownership of BrowseShared, so a worker can still leave its result there after
  // the window's state is gone.
  job.generation = w.shared->begin_listing();
  HWND window = w.main_window;
  job.notify = [window] { post_worker_message(window); };
  start_listing_thread(std::move(job));
}

// Resets what belongs to the previous archive before start_listing copies path, password and
// volumes into the job. The rows must go with the entries, since they are indexes into them.
void browse_open_archive(BrowseWindow& w, const Path& archive, const std::optional<std::string>& password) {
  w.archive_name = archive.has_filename() ? path_text(archive.filename()) : std::string();
  w.archive_path = archive;
  if (!w.archive_name.empty()) set_text(w.main_window, w.archive_name + " - Quelva");
  w.password = password;
  w.volumes = gui_volume_resolver();
  w.entries = build_folder_tree({});
  w.current_folder = 0;
  w.rows.clear();
  w.status_note.reset();
  if (w.page.kind == PageKind::Listing) destroy_listing_controls(w);
  start_listing(w);
}

// --- creation -------------------------------------------------------------------------

int run_browse_window(const std::optional<Path>& archive, const std::optional<std::string>& password) {
  init_controls();
  register_window_class(L"QuelvaBrowser", browse_wnd_proc);
  // 96 DPI is scale 1; at 144 DPI the scale is 1.5 and the width of 920 becomes 1380.
  const double scale = GetDpiForSystem() / 96.0;
  HWND hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, L"QuelvaBrowser", L"Quelva", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                              CW_USEDEFAULT, CW_USEDEFAULT, scaled(920, scale), scaled(600, scale), nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) {
    show_error_box("Could not open the Quelva window.");
    return 1;
  }
  RECT client;
  GetClientRect(hwnd, &client);
  fit_window(hwnd, client.right, client.bottom, true);
  set_dark_title_bar(hwnd);
  set_dialog_owner(hwnd);

  auto state = std::make_unique<BrowseWindow>();
  state->main_window = hwnd;
  state->scale = scale;
  state->fonts = create_fonts();
  // Keeps a pointer into the state. It stays valid when the unique_ptr is moved to t_state,
  // because the object itself does not move.
  set_draw_fonts(&state->fonts);
  state->volumes = gui_volume_resolver();
  state->shared = std::make_shared<BrowseShared>();
  state->entries = build_folder_tree({});
  const Path program_temp = program_temp_folder();
  const uint32_t pid = GetCurrentProcessId();
  if (!program_temp.empty()) {
    state->temp_folder = browse_temp_folder(program_temp, pid);
    // Folders that earlier windows could not remove (a file was still open,
    // or the process was ended) go now, once their process is gone.
    remove_stale_temp_folders(program_temp, pid, process_is_running);
  }
  t_state = std::move(state);

  DragAcceptFiles(hwnd, TRUE);
  SetTimer(hwnd, 1, 250, nullptr);
  {
    // This guard must end before ShowWindow, whose size and paint messages need to borrow the
    // state.
    StateGuard w;
    w->panel = std::make_unique<UpdatePanel>(hwnd, w->fonts.body, scale);
    if (archive) {
      browse_open_archive(*w, *archive, password);
    } else {
      build_browse_page(*w, BrowsePage{PageKind::Empty});
    }
    w->panel->start_check(false);
  }
  ShowWindow(hwnd, SW_SHOW);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) != 0) {
    // Shortcuts come first, because IsDialogMessageW consumes keys it uses for moving between
    // controls. What neither takes is dispatched as usual.
    if (take_shortcut(hwnd, msg)) continue;
    if (IsDialogMessageW(hwnd, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The drawing code must let go of the fonts before the state that owns them is destroyed.
  set_draw_fonts(nullptr);
  t_state.reset();
  return 0;
}

}  // namespace quelva::gui
