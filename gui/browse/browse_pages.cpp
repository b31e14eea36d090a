// The browse window's pages and commands.
//
// build_browse_page replaces the controls of the current page with those
// of the new one. The Listing page's ten controls are made once and kept
// while Listing is rebuilt; every other page's controls live until the next
// page. Buttons, Enter (id 1) and Escape (id 2) become control actions;
// those that open a dialog or a menu return a BrowseCommand that
// browse_command runs after the window state is released.
#include <windows.h>
#include <commctrl.h>
#include <shobjidl.h>

#include <filesystem>

#include "gui/browse/browse_state.h"
#include "gui/browse/browse_text.h"
#include "gui/browse/open_entry.h"
#include "gui/update/update.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

// Looks the control up among the main window's children, so it yields null when the current page
// has no control with that id.
HWND item(BrowseWindow& w, int id) { return GetDlgItem(w.main_window, id); }

// Loads icon resource 1 at the exact size asked for. The handle isn't shared, so the caller owns
// it: page_icon and path_icon hold the two in use, and each is destroyed after the control that
// shows it.
HICON load_program_icon(int side) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, 0));
}

// --- the pages ---------------------------------------------------------------

void add_link(BrowseWindow& w, PageLayout& l, int id, const std::string& plain) {
  // The tags turn the label into a clickable link, but the width is measured on the plain text.
  // The control is made no wider than that text plus a little slack, and centring the control then
  // centres the words.
  HWND link = l.make(WC_LINK, "<a>" + plain + "</a>", WS_TABSTOP, 0, id, w.fonts.body);
  int lw = text_extent(w.fonts.body, plain).cx + w.s(4), lh = text_extent(w.fonts.body, "Ag").cy;
  int x = (l.width() - lw) / 2;
  l.place(link, RECT{x, l.y(), x + lw, l.y() + lh});
  l.set_y(l.y() + lh);
}

// Hands back its first controls through done, because the button row has to be taken from the
// layout on its own. What is added after the row stays in the layout, and build_browse_page
// appends it.
void build_empty(BrowseWindow& w, PageLayout& l, std::vector<PlacedControl>& done) {
  const int side = w.s(96);
  HWND icon = l.make(L"STATIC", "", SS_ICON | SS_REALSIZECONTROL, 0, 0, nullptr);
  w.page_icon = load_program_icon(side);
  // The static control doesn't take ownership of the icon, so the handle is kept in page_icon
  // until build_browse_page frees it.
  if (icon) SendMessageW(icon, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(w.page_icon));
  const int x = (l.width() - side) / 2;
  l.place(icon, RECT{x, 0, x + side, side});
  l.set_y(side);
  l.gap(10);
  l.add_centered_text("Quelva", w.fonts.title, ColourRole::Text);
  l.add_centered_text("Open an archive to look inside and extract it.", w.fonts.body, ColourRole::Dim);
  l.gap(18);
  // The button row is made right-aligned; centre it.
  done = l.take();
  // The earlier take emptied the layout, so the next one returns just this row and the shift below
  // leaves the icon and headings where they are.
  l.add_button_row({{kIdOk, "Open archive..."}});
  std::vector<PlacedControl> row = l.take();
  // The row ends at the right edge, so its free space is all on the left, and moving it by half of
  // that evens the margins. With a width of 440 and a button from 300 to 440, the shift is 150 and
  // the button lands at 150 to 290.
  LONG min_left = row.empty() ? 0 : row.front().rect.left;
  for (const PlacedControl& c : row) min_left = std::min(min_left, c.rect.left);
  for (PlacedControl& c : row) OffsetRect(&c.rect, -(min_left / 2), 0);
  done.insert(done.end(), row.begin(), row.end());
  l.gap(14);
  l.add_centered_text("Or drop an archive on this window.", w.fonts.body, ColourRole::Dim);
  l.add_centered_text("In File Explorer, right-click any archive for Quelva's menu.", w.fonts.body, ColourRole::Dim);
  // A note set before this page is built, such as a failure to open something, becomes part of the
  // page and of its height.
  if (w.status_note) {
    l.gap(10);
    l.add_centered_text(w.status_note->text, w.fonts.body, ColourRole::Error);
  }
  l.gap(18);
  l.add_centered_text(std::string("Version ") + kProgramVersion, w.fonts.body, ColourRole::Dim);
  // Without an update panel the kind counts as a development build, which gets no update link.
  InstallKind kind = w.panel ? w.panel->install_kind() : InstallKind::DevBuild;
  if (kind == InstallKind::ReleaseMsix || kind == InstallKind::Installer || kind == InstallKind::Portable) {
    l.gap(2);
    add_link(w, l, kIdCheckUpdates, "Check for updates");
  }
  l.gap(2);
  add_link(w, l, kIdSupport, "Support Quelva");
}

void build_reading(BrowseWindow& w, PageLayout& l) {
  l.add_centered_text("Reading " + w.archive_name + "...", w.fonts.body, ColourRole::Text);
  l.gap(12);
  HWND bar = l.make(L"QuelvaBar", "", 0, 0, 0, nullptr);
  if (bar) {
    // The bar reads its data from its window's user data, so the packed value must be there before
    // the timer starts. The timer belongs to the bar window and sends its ticks there, so it ends
    // when the page's controls are destroyed.
    BarData d;
    d.indeterminate = true;
    SetWindowLongPtrW(bar, GWLP_USERDATA, LONG_PTR(d.pack()));
    SetTimer(bar, 1, 30, nullptr);
  }
  const int h = w.s(14);
  l.place(bar, RECT{0, l.y(), l.width(), l.y() + h});
  l.set_y(l.y() + h);
}

void build_password(BrowseWindow& w, PageLayout& l) {
  add_password_page(l, w.archive_name, w.page.wrong, kIdPassword, kIdShowPassword);
}

void build_error(BrowseWindow& w, PageLayout& l) {
  l.add_icon_heading(0xEB90, GlyphRole::Error, "Couldn't open the archive", w.archive_name);
  l.gap(10);
  l.add_text(0, w.page.message, ColourRole::Text, true);
  l.gap(14);
  l.add_button_row({{kIdOk, "Open another..."}, {kIdCancel, "Close"}});
}

// Owner-drawn buttons are painted by their parent, so the kind and glyph are attached to the
// control for the painting to find.
HWND tile(BrowseWindow& w, int id, const char* label, uint16_t glyph, ControlKind kind, HFONT font) {
  HWND b = new_control(w.main_window, L"BUTTON", label, WS_TABSTOP | BS_OWNERDRAW, 0, id, font);
  if (b) set_owner_data(b, OwnerData{kind, glyph});
  add_hover_subclass(b);
  return b;
}

// The breadcrumb draws no background of its own (it lies on the path
// bar); its erase fills the bar's colour, so a shorter text leaves nothing
// of the longer one behind.
LRESULT CALLBACK breadcrumb_proc(HWND link, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  if (msg == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(link, &r);
    // Returning 1 reports the background as erased, which keeps the default erase from running
    // over this fill.
    FillRect(reinterpret_cast<HDC>(wp), &r, theme_brushes().window);
    return 1;
  }
  return DefSubclassProc(link, msg, wp, lp);
}

void build_listing_controls(BrowseWindow& w) {
  // Going from Listing to Listing keeps the existing controls, and with them the search text and
  // the list's window.
  if (w.listing_controls) return;
  ListingControls c;
  c.extract = tile(w, kIdExtractTo, "Extract to", 0xF012, ControlKind::TileButton, w.fonts.small);
  c.test = tile(w, kIdTest, "Test", 0xE9D5, ControlKind::TileButton, w.fonts.small);
  c.open = tile(w, kIdOpen, "Open", 0xE8E5, ControlKind::TileButton, w.fonts.small);
  c.info = tile(w, kIdInfo, "Info", 0xE946, ControlKind::TileButton, w.fonts.small);
  c.updates = tile(w, kIdUpdates, "Updates", 0xE895, ControlKind::TileButton, w.fonts.small);
  c.search = new_control(w.main_window, L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, kIdSearch,
                         w.fonts.body);
  set_dark_control_theme(c.search, L"DarkMode_CFD");
  // TRUE keeps the hint visible while the empty box has the focus.
  if (c.search) SendMessageW(c.search, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(L"Search this folder"));
  c.up = tile(w, kIdUp, "Up", 0xE74A, ControlKind::IconButton, w.fonts.body);
  c.path_icon = new_control(w.main_window, L"STATIC", "", SS_ICON | SS_REALSIZECONTROL, 0, kIdPathIcon, nullptr);
  w.path_icon = load_program_icon(w.s(16));
  if (c.path_icon) SendMessageW(c.path_icon, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(w.path_icon));
  c.breadcrumb = new_control(w.main_window, WC_LINK, "", WS_TABSTOP | LWS_TRANSPARENT, 0, kIdBreadcrumb, w.fonts.body);
  if (c.breadcrumb) SetWindowSubclass(c.breadcrumb, breadcrumb_proc, 1, 0);
  // listing_controls is still empty while the list is created. It is set in one step below, so
  // code that tests it sees either no controls or the full set.
  c.list = create_browse_list(w);
  w.listing_controls = c;
}

// --- actions --------------------------------------------------------------------

// Enter on the Password page: the typed password, then the listing again or
// the Open that asked for it.
void submit_password(BrowseWindow& w) {
  if (w.page.kind != PageKind::Password) return;
  // An empty box is ignored here too, because Enter can arrive even though the button is disabled.
  std::string typed = window_text(item(w, kIdPassword));
  if (typed.empty()) return;
  w.password = typed;
  // The entry is copied out first: build_browse_page replaces w.page, and open_entry goes with it.
  // Leaving Listing destroyed the list control, so the new one must be filled before the entry is
  // opened.
  if (std::optional<EntryIndex> entry = w.page.open_entry) {
    build_browse_page(w, BrowsePage{PageKind::Listing});
    fill_list(w);
    open_item(w, *entry);
  } else {
    // No entry was waiting, so it was the listing itself that needed the password. The password is
    // already stored in the state when reading starts again.
    start_listing(w);
  }
}

// Needs a listed archive: the first entry is the root, whose counts and sizes stand for the whole
// archive, and front() requires that it exists.
std::string build_info_text(BrowseWindow& w) {
  InfoFacts f;
  f.archive_path = os::path_to_utf8(w.archive_path);
  f.archive_name = w.archive_name;
  const BrowseEntry& root = w.entries.front();
  f.files = root.file_count;
  f.folders = count_folders(w.entries);
  f.size = root.size;
  f.packed = root.packed_size;
  std::error_code ec;
  // The error_code form doesn't throw. If the archive has been moved or deleted meanwhile, its
  // file size is left unset and the rest is still shown.
  uintmax_t n = std::filesystem::file_size(w.archive_path, ec);
  if (!ec) f.archive_file_size = n;
  // Taken from whether a password is held for this archive, not from the entries.
  f.encrypted = w.password.has_value();
  return info_text(f);
}

void toggle_password_shown(BrowseWindow& w) {
  HWND box = item(w, kIdPassword);
  HWND check = item(w, kIdShowPassword);
  // An owner-drawn check box doesn't keep the standard checked state, so its state is read from
  // the owner data. A plain check box has no such data and is asked directly.
  bool shown = OwnerData::unpack(uint64_t(GetWindowLongPtrW(check, GWLP_USERDATA)))
                   ? control_checked(check)
                   : SendMessageW(check, BM_GETCHECK, 0, 0) == BST_CHECKED;
  // A mask character of 0 shows the typed text as it is.
  SendMessageW(box, EM_SETPASSWORDCHAR, shown ? 0 : 0x25CF, 0);
  InvalidateRect(box, nullptr, TRUE);
}

// Escape steps back by the smallest amount: on Listing it first clears the search, and with no
// search it clears the selection. A password asked for one entry returns to the listing, while one
// asked for the whole archive closes the window. Empty and Reading ignore it.
BrowseCommand cancel_action(BrowseWindow& w) {
  switch (w.page.kind) {
    case PageKind::Listing:
      if (!search_box_text(w).empty()) {
        // The box's EN_CHANGE arrives while the state is borrowed here, so
        // the list is refilled now.
        w.search_guard = true;
        set_text(w.listing_controls->search, "");
        w.search_guard = false;
        fill_list(w);
      } else {
        // Index -1 applies the change to all rows. Notifications the list sends during the call
        // find the state borrowed, so the status text is updated by hand afterwards.
        ListView_SetItemState(w.listing_controls->list, -1, 0, LVIS_SELECTED);
        update_selection_status(w);
      }
      break;
    case PageKind::Password:
      if (w.page.open_entry) {
        build_browse_page(w, BrowsePage{PageKind::Listing});
        fill_list(w);
      } else {
        // Posted rather than sent, so WM_CLOSE is handled after this borrow ends. A sent message
        // would find the state taken and do nothing.
        PostMessageW(w.main_window, WM_CLOSE, 0, 0);
      }
      break;
    case PageKind::Error: PostMessageW(w.main_window, WM_CLOSE, 0, 0); break;
    case PageKind::Empty:
    case PageKind::Reading: break;
  }
  return {};
}

BrowseCommand ok_action(BrowseWindow& w) {
  switch (w.page.kind) {
    case PageKind::Empty:
    case PageKind::Error: return BrowseCommand{CommandKind::OpenArchive};
    case PageKind::Reading: break;
    case PageKind::Listing:
      // Enter in the search box moves to the results, and a second Enter then opens the focused
      // row.
      if (w.listing_controls && GetFocus() == w.listing_controls->search) {
        SetFocus(w.listing_controls->list);
      } else {
        open_focused_row(w);
      }
      break;
    case PageKind::Password: submit_password(w); break;
  }
  return {};
}

}  // namespace

std::string picker_error_text(HRESULT hr) { return "file picker failed: " + system_message(DWORD(hr)); }

void destroy_listing_controls(BrowseWindow& w) {
  if (!w.listing_controls) return;
  // A reference into the optional, so the reset must come after the loop.
  const ListingControls& c = *w.listing_controls;
  for (HWND h : {c.extract, c.test, c.open, c.info, c.updates, c.search, c.up, c.path_icon, c.breadcrumb, c.list}) {
    if (h) DestroyWindow(h);
  }
  w.listing_controls.reset();
  if (w.path_icon) {
    DestroyIcon(w.path_icon);
    w.path_icon = nullptr;
  }
  // The bars' positions are cleared with the controls, so no geometry of the old listing outlives
  // them.
  w.path_bar = Box{};
  w.status_strip = Box{};
  w.separator_y = 0;
}

void build_browse_page(BrowseWindow& w, BrowsePage page) {
  // Remembered before the page is replaced, since only a move from Listing to another kind
  // destroys the listing controls.
  const PageKind old = w.page.kind;
  w.page = std::move(page);
  for (PlacedControl& c : w.page_controls) {
    if (c.window) DestroyWindow(c.window);
  }
  w.page_controls.clear();
  if (w.page_icon) {
    DestroyIcon(w.page_icon);
    w.page_icon = nullptr;
  }
  if (old == PageKind::Listing && w.page.kind != PageKind::Listing) destroy_listing_controls(w);

  if (w.page.kind == PageKind::Listing) {
    build_listing_controls(w);
    w.page_width = w.page_height = 0;
  } else {
    // Indexed by the value of PageKind, so the order must match the enum: Error is 4 and gets 460.
    // Listing's 0 is a filler, as that kind takes the branch above.
    const int widths[] = {440, 440, 0, 440, 460};  // Empty, Reading, Listing, Password, Error
    PageLayout l(w.main_window, w.fonts, w.scale, w.s(widths[int(w.page.kind)]));
    std::vector<PlacedControl> placed;
    switch (w.page.kind) {
      case PageKind::Empty: build_empty(w, l, placed); break;
      case PageKind::Reading: build_reading(w, l); break;
      case PageKind::Password: build_password(w, l); break;
      case PageKind::Error: build_error(w, l); break;
      case PageKind::Listing: break;
    }
    // For Empty these are the controls added after its button row. For the other pages placed is
    // still empty and this is the whole page.
    std::vector<PlacedControl> rest = l.take();
    placed.insert(placed.end(), rest.begin(), rest.end());
    w.page_controls = std::move(placed);
    w.page_width = l.width();
    w.page_height = l.y();
  }
  layout_browse_window(w);

  // Focus is set last, because the control that had it may just have been destroyed. Reading has
  // no kIdOk control, so nothing is focused there.
  if (w.page.kind == PageKind::Listing) {
    if (w.listing_controls) SetFocus(w.listing_controls->list);
  } else if (w.page.kind == PageKind::Password) {
    SetFocus(item(w, kIdPassword));
  } else if (HWND first = item(w, kIdOk)) {
    SetFocus(first);
  }
}

void open_focused_row(BrowseWindow& w) {
  if (!w.listing_controls) return;
  int r = ListView_GetNextItem(w.listing_controls->list, -1, LVNI_FOCUSED);
  // The list's row number is a position in w.rows, which holds the entry index. The bounds check
  // covers no focused row (-1) and a row number beyond the current rows.
  if (r >= 0 && size_t(r) < w.rows.size()) open_item(w, w.rows[size_t(r)]);
}

// Ids 1 and 2 act whatever the notification code is. The two edit boxes and the check box filter
// on their own codes and return early, and the remaining buttons react to a click alone.
BrowseCommand control_action(BrowseWindow& w, int id, int code) {
  switch (id) {
    case kIdOk: return ok_action(w);
    case kIdCancel: return cancel_action(w);
    case kIdSearch:
      if (code == EN_CHANGE && !w.search_guard) fill_list(w);
      return {};
    case kIdPassword:
      // Keeps the button in step with submit_password, which ignores an empty password.
      if (code == EN_CHANGE) EnableWindow(item(w, kIdOk), GetWindowTextLengthW(item(w, kIdPassword)) > 0);
      return {};
    case kIdShowPassword:
      if (code == BN_CLICKED) toggle_password_shown(w);
      return {};
  }
  if (code != BN_CLICKED) return {};
  switch (id) {
    case kIdExtractTo: return BrowseCommand{CommandKind::ExtractTo};
    // Starts a separate process and opens no dialog here, so it can run while the state is
    // borrowed.
    case kIdTest: launch_child(w, test_arguments(os::path_to_utf8(w.archive_path))); break;
    case kIdUp: go_up(w); break;
    case kIdOpen: open_focused_row(w); break;
    case kIdInfo: {
      BrowseCommand c{CommandKind::ShowInfo};
      // The text is composed now, while the state is borrowed, and travels in the command, so
      // showing the box needs no state.
      c.text = build_info_text(w);
      c.caption = w.archive_name;
      return c;
    }
  }
  return {};
}

// --- commands with the state released ------------------------------------------

namespace {

bool has_lone_surrogate(const std::wstring& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const wchar_t c = s[i];
    // A high surrogate followed by a low one is a valid pair, and both are skipped. D83D DE00
    // passes, while D83D at the end of the string or DE00 without a high one before it is
    // reported. Such a name has no exact UTF-8 form, and paths are passed on as UTF-8.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

void open_archive_dialog(HWND window) {
  IFileOpenDialog* dialog = nullptr;
  // From here each step runs only if the one before succeeded, so hr ends up holding the first
  // failure, or success with chosen set.
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog));
  std::optional<Path> chosen;
  if (SUCCEEDED(hr)) {
    FILEOPENDIALOGOPTIONS options = 0;
    hr = dialog->GetOptions(&options);
    // Added to the options already set, so the dialog's defaults stay. FOS_FORCEFILESYSTEM limits
    // the choice to items with a real path, which GetDisplayName needs below.
    if (SUCCEEDED(hr)) hr = dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST);
    const COMDLG_FILTERSPEC types[] = {
        {L"Archives", L"*.zip;*.rar;*.7z;*.tar;*.gz;*.tgz;*.xz;*.txz;*.zst;*.tzst;*.bz2;*.tbz;*.tbz2;*.001;*.r00"},
        {L"All files", L"*.*"},
    };
    if (SUCCEEDED(hr)) hr = dialog->SetFileTypes(2, types);
    if (SUCCEEDED(hr)) hr = dialog->SetTitle(L"Open an archive");
    if (SUCCEEDED(hr)) hr = dialog->Show(window);
    IShellItem* result = nullptr;
    if (SUCCEEDED(hr)) hr = dialog->GetResult(&result);
    if (SUCCEEDED(hr)) {
      PWSTR path = nullptr;
      hr = result->GetDisplayName(SIGDN_FILESYSPATH, &path);
      if (SUCCEEDED(hr)) {
        // The string is copied before the shell's buffer is freed.
        chosen = Path(std::wstring(path));
        CoTaskMemFree(path);
      }
      result->Release();
    }
    dialog->Release();
  }
  // Borrowed only after the dialog has closed, since its modal loop dispatches messages that need
  // the state. The window may be gone by then, hence the test.
  StateGuard w;
  if (!w) return;
  // Cancelling is reported as a failure code, so it must be sorted out before the FAILED test or
  // it would show as an error.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return;
  if (FAILED(hr)) {
    set_status_note(*w, picker_error_text(hr));
    return;
  }
  if (!chosen) return;
  if (has_lone_surrogate(chosen->native())) {
    set_status_note(*w, "invalid utf-16: lone surrogate found");
    return;
  }
  browse_open_archive(*w, *chosen, std::nullopt);
}

void extract_to(HWND window) {
  Path archive;
  {
    // The inner scope ends this borrow before the folder picker runs its modal loop, so the path
    // is copied out.
    StateGuard w;
    if (!w) return;
    archive = w->archive_path;
  }
  FolderPick pick = pick_folder(archive, window);
  StateGuard w;
  if (!w || pick.outcome == PickOutcome::Cancelled) return;
  if (pick.outcome == PickOutcome::Failed) {
    set_status_note(*w, pick.failure);
    return;
  }
  std::vector<std::string> selected, shown;
  // Entry indices are turned into paths, which the child process can use. The selection and the
  // visible rows are both passed on, so extract_items can decide between them with the folder and
  // the search in view.
  for (EntryIndex e : selected_entries(*w)) {
    if (e < w->entries.size()) selected.push_back(w->entries[e].path);
  }
  for (EntryIndex e : w->rows) {
    if (e < w->entries.size()) shown.push_back(w->entries[e].path);
  }
  std::optional<std::vector<std::string>> items =
      extract_items(selected, shown, w->current_folder == 0, is_blank(search_box_text(*w)));
  std::optional<std::string> list_file;
  // A temporary folder matters only when there is a list to write. Without items, extraction goes
  // ahead without a list file.
  if (items && w->temp_folder.empty()) {
    set_status_note(*w, "Couldn't start extracting: no temporary folder");
    return;
  }
  if (items) {
    // The counter goes up before each write, giving 1, 2 and so on, so a later extraction doesn't
    // reuse the number of a list an earlier child may still be reading.
    IoResult<Path> written = write_items_file(w->temp_folder, ++w->items_counter, *items);
    if (!written.ok()) {
      set_status_note(*w, "Couldn't start extracting: " + written.error().text());
      return;
    }
    list_file = os::path_to_utf8(written.value());
  }
  std::string base = w->current_folder < w->entries.size() ? w->entries[w->current_folder].path : std::string();
  launch_child(*w, extract_arguments(os::path_to_utf8(archive), os::path_to_utf8(pick.folder), list_file, base));
}

void list_menu(HWND window, std::optional<EntryIndex> entry) {
  bool folder = false;
  if (entry) {
    // This borrow ends with the block, before the menu opens, and leaves just the folder flag
    // behind.
    StateGuard w;
    if (!w || *entry >= w->entries.size()) return;
    folder = w->entries[*entry].is_folder();
  }
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  if (entry) {
    AppendMenuW(menu, MF_STRING, 1, folder ? L"Open folder" : L"Open");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  AppendMenuW(menu, MF_STRING, 2, L"Extract to...");
  POINT at{};
  GetCursorPos(&at);
  // TPM_RETURNCMD returns the chosen id instead of sending WM_COMMAND, so 1 and 2 here don't
  // collide with kIdOk and kIdCancel. Dismissing the menu returns 0 and does nothing.
  int chosen = int(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
  DestroyMenu(menu);
  if (chosen == 2) {
    // Called with no guard held, because extract_to borrows the state itself and runs another
    // modal loop.
    extract_to(window);
  } else if (chosen == 1 && entry) {
    StateGuard w;
    if (w) open_item(*w, *entry);
  }
}

}  // namespace

// Must be called with no StateGuard alive. Otherwise the guards taken inside would come up empty,
// and a choice made in a dialog would be dropped without a word.
void browse_command(HWND window, const BrowseCommand& command) {
  switch (command.kind) {
    case CommandKind::None: break;
    case CommandKind::OpenArchive: open_archive_dialog(window); break;
    case CommandKind::ShowInfo:
      // The widened strings are temporaries that live until the whole call ends, so the pointers
      // stay valid while the box is open.
      MessageBoxW(window, widen(command.text).c_str(), widen(command.caption).c_str(), MB_ICONINFORMATION);
      break;
    case CommandKind::ExtractTo: extract_to(window); break;
    case CommandKind::ListMenu: list_menu(window, command.entry); break;
  }
}

}  // namespace quelva::gui
