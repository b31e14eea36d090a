// The update panel: a strip across the top of the browse window that tells
// whether a newer Quelva exists and offers to install it.
//
// The browse window owns one UpdatePanel in its state and hosts it:
//   - creation: construct it after the window's own controls (it creates the
//     text 220 and the buttons 221 "Update", 222 "What's new", 223 "Try
//     again" and 224 "Close", hidden), then call start_check(false);
//   - WM_APP+1 and the 250 ms timer: call show() / on_timer(); when they
//     return true the strip's height changed, so the window lays itself out
//     again below height() and invalidates itself whole;
//   - layout: the window places its pages below height() and calls layout()
//     (which places the panel's controls inside the strip);
//   - WM_PAINT: paint() fills the strip;
//   - WM_COMMAND: command() takes the ids 212 ("Check for updates"), 214
//     (Updates) and 221 to 224; a returned note goes to set_status_note;
//   - WM_CTLCOLORSTATIC: for owns_text(control) return the hover_fill brush.
// A command that changes the state (a check started, Close, Update) posts
// WM_APP+1 to the window, whose handler then shows the new state.
// The check and install threads only post WM_APP+1 (both parameters 0) or,
// after a successful install, WM_CLOSE to the window.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "gui/update/update.h"

namespace quelva::gui {

class UpdatePanel {
 public:
  // `window` is the browse window, `font` its body font, `scale` its DPI
  // scale. The install kind is detected here.
  UpdatePanel(HWND window, HFONT font, double scale);
  ~UpdatePanel();
  UpdatePanel(const UpdatePanel&) = delete;
  UpdatePanel& operator=(const UpdatePanel&) = delete;

  InstallKind install_kind() const;
  // Starts a check unless one (or a download) runs; nothing for the kinds
  // that do not update from the release site.
  void start_check(bool user_asked);

  // Shows the current state. True when the strip's height changed.
  bool show();
  // The 250 ms timer: follows a running download. True as for show().
  bool on_timer();
  // The strip's height in pixels; 0 while hidden.
  int height() const;
  // Places the panel's controls inside the strip (the window's client width).
  void layout();
  // Fills the strip (0, 0, client width, height()) with the hover colour.
  void paint(HDC dc, const RECT& client) const;
  // Handles a control id of the panel (212, 214, 221 to 224): true when it
  // was one; `note` receives a status note for the window to show.
  bool command(int id, std::optional<std::string>& note);
  // Whether `control` is the panel's text, which paints on the hover colour.
  bool owns_text(HWND control) const;
  // The state shared with the update threads (tests set it directly).
  std::shared_ptr<UpdateCell> cell() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelva::gui
