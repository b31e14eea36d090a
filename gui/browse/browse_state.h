// The browse window's state and the operations its three source files
// share: browse_window.cpp (creation, message loop, window procedure,
// painting, worker results), browse_pages.cpp (pages, control actions,
// commands) and browse_list.cpp (the virtual list view).
//
// The state lives in a slot of the UI thread, never in window data. A
// handler borrows it with StateGuard for the span of one message; a message
// that arrives while it is borrowed (dispatched by DestroyWindow, or by a
// control answering a message sent from inside a handler) finds it taken
// and does nothing. Modal loops (file and folder dialogs, message boxes,
// the popup menu) run in browse_command with the state released, so the
// messages they dispatch can borrow it.
#pragma once

#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gui/browse/browse_layout.h"
#include "gui/browse/listing.h"
#include "gui/browse/rows.h"
#include "gui/browse/tree.h"
#include "gui/update/update_panel.h"
#include "gui/win/controls.h"

namespace quelva::gui {

// Control ids.
enum : int {
  kIdOk = 1,
  kIdCancel = 2,
  kIdList = 200,
  kIdSearch = 201,
  kIdExtractTo = 202,
  kIdTest = 203,
  kIdUp = 204,
  kIdBreadcrumb = 205,
  kIdPathIcon = 207,
  kIdOpen = 208,
  kIdInfo = 209,
  kIdPassword = 210,
  kIdShowPassword = 211,
  kIdCheckUpdates = 212,
  kIdSupport = 213,
  kIdUpdates = 214,
};

constexpr UINT kWorkerMessage = WM_APP + 1;

enum class PageKind { Empty, Reading, Listing, Password, Error };

struct BrowsePage {
  BrowsePage(PageKind k = PageKind::Empty, bool wrong_password = false) : kind(k), wrong(wrong_password) {}
  PageKind kind = PageKind::Empty;
  bool wrong = false;                    // Password: the last password was rejected
  std::optional<EntryIndex> open_entry;  // Password: asked for opening this entry
  std::string message;                   // Error
};

// The ten controls of the Listing page, in the order they are made.
struct ListingControls {
  HWND extract = nullptr, test = nullptr, open = nullptr, info = nullptr, updates = nullptr, search = nullptr,
       up = nullptr, path_icon = nullptr, breadcrumb = nullptr, list = nullptr;
};

using Clock = std::chrono::steady_clock;

struct StatusNote {
  std::string text;
  Clock::time_point set_at;
};

struct BrowseWindow {
  std::optional<ListingControls> listing_controls;
  Path archive_path;
  std::string archive_name;
  std::vector<PlacedControl> page_controls;
  int32_t page_width = 0, page_height = 0;
  std::string status_left, status_right;
  std::vector<BrowseEntry> entries;
  std::vector<EntryIndex> rows;
  Path temp_folder;
  std::optional<std::string> password;
  std::optional<StatusNote> status_note;
  BrowsePage page;
  VolumeResolver volumes;
  std::shared_ptr<BrowseShared> shared;
  std::unordered_map<std::string, int> icon_cache;
  std::unique_ptr<UpdatePanel> panel;
  HWND main_window = nullptr;
  Fonts fonts;
  double scale = 1.0;
  EntryIndex current_folder = 0;
  uint32_t pending_opens = 0;
  Box path_bar, status_strip;
  int32_t separator_y = 0;
  uint32_t items_counter = 0;
  SortOrder sort;
  bool search_guard = false;
  // Icons loaded at a size of our own (the Empty page's and the path bar's),
  // destroyed with their controls.
  HICON page_icon = nullptr, path_icon = nullptr;

  ~BrowseWindow();

  int32_t s(double n) const { return scaled(n, scale); }
  int32_t panel_height() const { return panel ? panel->height() : 0; }
};

// The borrow of the UI thread's state for one span.
class StateGuard {
 public:
  StateGuard();
  ~StateGuard();
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  BrowseWindow* operator->() { return s_; }
  BrowseWindow& operator*() { return *s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  BrowseWindow* s_;
};

// A command that runs a modal dialog or menu: decided while the state is
// borrowed, run by browse_command after the borrow ends.
enum class CommandKind { None, OpenArchive, ShowInfo, ExtractTo, ListMenu };
struct BrowseCommand {
  BrowseCommand(CommandKind k = CommandKind::None) : kind(k) {}
  CommandKind kind = CommandKind::None;
  std::string text, caption;        // ShowInfo
  std::optional<EntryIndex> entry;  // ListMenu
};

// --- browse_window.cpp ------------------------------------------------------
void set_status_note(BrowseWindow& w, const std::string& text);
void layout_browse_window(BrowseWindow& w);
void fill_list(BrowseWindow& w);
void update_selection_status(BrowseWindow& w);
std::vector<EntryIndex> selected_entries(BrowseWindow& w);
std::string search_box_text(BrowseWindow& w);
void enter_folder(BrowseWindow& w, EntryIndex folder);
void go_up(BrowseWindow& w);
void open_item(BrowseWindow& w, EntryIndex entry);
void launch_child(BrowseWindow& w, const std::vector<std::string>& args);
void browse_open_archive(BrowseWindow& w, const Path& archive, const std::optional<std::string>& password);
void start_listing(BrowseWindow& w);

// --- browse_pages.cpp -------------------------------------------------------
void build_browse_page(BrowseWindow& w, BrowsePage page);
void destroy_listing_controls(BrowseWindow& w);
// The action of a control id (WM_COMMAND); may ask for a command to run
// once the state is released.
BrowseCommand control_action(BrowseWindow& w, int id, int code);
void browse_command(HWND window, const BrowseCommand& command);
void open_focused_row(BrowseWindow& w);
std::string picker_error_text(HRESULT hr);

// --- browse_list.cpp --------------------------------------------------------
HWND create_browse_list(BrowseWindow& w);
// WM_NOTIFY from the list; may ask for a command (the right click's menu).
LRESULT list_notify(BrowseWindow& w, NMHDR* header, BrowseCommand& after);
void set_sort_arrows(BrowseWindow& w);

}  // namespace quelva::gui
