// Hosts the update panel in a small window of its own, against a release
// site on the loopback address, for the checks and screenshots under wine:
//   update_panel_driver MODE REPORT
// MODE: "available" (a newer release), "failed" (its digest list lacks the
// asset), "uptodate" (the latest release is this version), "download" (a
// newer release whose download does not match its digest: Update is
// pressed once it is offered), "silent" (the check at the window's start,
// against the site of "failed": it ends hidden), "devbuild" and "store"
// (copies that never update: Updates gives a note), and "browse": the
// program's own browse window, whose silent check at start finds the
// release of "available" (REPORT holds the panel's text and buttons). The driver presses "Check for updates"
// twice (the second must do nothing while the first runs), and when the
// panel shows the check's (or the download's) outcome it writes REPORT:
//   text=<the panel's text>  style=<its colour role>  buttons=<visible ids>
//   height=<strip height>  latest=<requests for the latest release>
// (for devbuild and store: note=<the Updates note> before them).
//   downloads=<requests for the asset> (download only; Update is pressed twice)
// Then it waits until REPORT.close exists and closes its window.
#include "tests/gui/tools/loopback_server.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "gui/browse/browse_window.h"
#include "gui/update/update_panel.h"
#include "gui/update/update_win.h"
#include "gui/update/winhttp_fetcher.h"
#include "gui/win/controls.h"
#include "gui/win/dialogs.h"
#include "tests/gui/tools/driver_support.h"

using namespace quelva::gui;

namespace {

const std::string kRepo = "/dravik/quelva";

struct Host {
  std::string mode;
  std::wstring report;
  loopback::Server server;
  Fonts fonts;
  std::unique_ptr<UpdatePanel> panel;
  bool reported = false;
  bool pressed_update = false;
};
Host* g_host = nullptr;

void publish(Host& h) {
  std::string tag = h.mode == "uptodate" ? "v1.5.4" : "v1.6.0";
  h.server.answers[kRepo + "/releases/latest"] = {302, h.server.origin() + kRepo + "/releases/tag/" + tag, ""};
  std::string sums = std::string(64, 'b') + " *Quelva-1.6.0-portable-x64.zip\n";
  if (h.mode == "failed" || h.mode == "silent") sums = std::string(64, 'b') + " *Quelva-1.6.0-x64.msix\n";
  h.server.answers[kRepo + "/releases/download/" + tag + "/SHA256SUMS.txt"] = {200, "", sums};
  h.server.answers[kRepo + "/releases/download/v1.6.0/Quelva-1.6.0-portable-x64.zip"] = {
      302, h.server.origin() + kRepo + "/files/asset", ""};
  h.server.answers[kRepo + "/files/asset"] = {200, "", std::string(200000, 'z')};
}

// The strip's arrangement at 96 DPI: the visible buttons right-aligned 12 px
// from the edge, 8 px apart, at least 80 px wide, vertically centred; the
// text from 16 px, vertically centred. "ok", or what is off.
std::string check_layout(Host& h, HWND window) {
  if (h.panel->height() == 0) return "hidden";
  RECT client;
  GetClientRect(window, &client);
  auto rect_of = [&](int id) {
    RECT r;
    GetWindowRect(GetDlgItem(window, id), &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  int edge = client.right - 12;
  for (int id = 224; id >= 221; id--) {
    if (!IsWindowVisible(GetDlgItem(window, id))) continue;
    RECT r = rect_of(id);
    if (r.right != edge) return "button " + std::to_string(id) + " ends at " + std::to_string(r.right);
    if (r.right - r.left < 80) return "button " + std::to_string(id) + " is narrow";
    if (std::abs(r.top + r.bottom - h.panel->height()) > 1) return "button " + std::to_string(id) + " is off centre";
    edge = r.left - 8;
  }
  RECT t = rect_of(220);
  // `edge` is now the layout's running x: the text is x - 24 wide.
  if (t.left != 16 || t.right != 16 + edge - 24)
    return "the text spans " + std::to_string(t.left) + ".." + std::to_string(t.right);
  if (std::abs(t.top + t.bottom - h.panel->height()) > 1) return "the text is off centre";
  return "ok";
}

// The ids of the panel's visible buttons, joined by commas.
std::string visible_buttons(HWND window) {
  std::string buttons;
  for (int id = 221; id <= 224; id++)
    if (IsWindowVisible(GetDlgItem(window, id))) buttons += (buttons.empty() ? "" : ",") + std::to_string(id);
  return buttons;
}

// Writes `text` to a side file and moves it over `path`, so the script
// never reads a half-written report.
void write_whole(const std::wstring& path, const std::string& text) {
  std::wstring tmp = path + L".part";
  if (FILE* f = _wfopen(tmp.c_str(), L"wb")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

void write_report(Host& h, HWND window, const std::string& first = "") {
  int latest = 0, downloads = 0;
  for (const std::string& p : h.server.paths()) {
    latest += p == kRepo + "/releases/latest";
    downloads += p == kRepo + "/releases/download/v1.6.0/Quelva-1.6.0-portable-x64.zip";
  }
  HWND text = GetDlgItem(window, 220);
  std::string out = first + "text=" + window_text(text) + "\nstyle=" + std::to_string(GetWindowLongPtrW(text, GWLP_USERDATA)) +
                    "\nbuttons=" + visible_buttons(window) + "\nheight=" + std::to_string(h.panel->height()) +
                    "\nlatest=" + std::to_string(latest) + "\nlayout=" + check_layout(h, window) + "\n";
  if (h.mode == "download") out += "downloads=" + std::to_string(downloads) + "\n";
  write_whole(h.report, out);
  h.reported = true;
}

void relayout(HWND window) {
  g_host->panel->layout();
  InvalidateRect(window, nullptr, TRUE);
}

void after_result(HWND window) {
  Host& h = *g_host;
  UpdateState state = h.panel->cell()->get();
  bool available = std::holds_alternative<update_states::Available>(state);
  if (h.mode == "download" && available && !h.pressed_update) {
    h.pressed_update = true;
    // Two clicks: the second finds the download running and does nothing.
    SendMessageW(GetDlgItem(window, 221), BM_CLICK, 0, 0);
    SendMessageW(GetDlgItem(window, 221), BM_CLICK, 0, 0);
    return;
  }
  bool settled = available || std::holds_alternative<update_states::Failed>(state) ||
                 std::holds_alternative<update_states::UpToDate>(state) ||
                 (h.mode == "silent" && std::holds_alternative<update_states::Idle>(state));
  if (!settled || h.reported || (h.mode == "download" && !h.pressed_update)) return;
  // The worker may have settled the state after the message's show() read
  // it (a download that fails at once): show the settled state before the
  // report describes the panel.
  if (h.panel->show()) relayout(window);
  write_report(h, window);
}

LRESULT CALLBACK proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  Host* h = g_host;
  if (!h || !h->panel) return DefWindowProcW(window, msg, wp, lp);
  switch (msg) {
    case WM_APP + 1:
      if (h->panel->show()) relayout(window);
      after_result(window);
      return 0;
    case WM_TIMER: {
      if (h->panel->on_timer()) relayout(window);
      std::wstring close = h->report + L".close";
      if (GetFileAttributesW(close.c_str()) != INVALID_FILE_ATTRIBUTES) DestroyWindow(window);
      return 0;
    }
    case WM_SIZE:
      h->panel->layout();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      RECT client;
      GetClientRect(window, &client);
      FillRect(dc, &client, theme_brushes().window);
      h->panel->paint(dc, client);
      RECT below{24, h->panel->height() + 24, client.right - 24, client.bottom};
      draw_text(dc, below, "The browse window's page lies below the update panel.", h->fonts.body,
                theme_palette().dim_text, false);
      EndPaint(window, &ps);
      return 0;
    }
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      HWND control = reinterpret_cast<HWND>(lp);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, static_text_colour(control));
      return reinterpret_cast<LRESULT>(h->panel->owns_text(control) ? theme_brushes().hover_fill
                                                                    : theme_brushes().window);
    }
    case WM_COMMAND: {
      std::optional<std::string> note;
      h->panel->command(LOWORD(wp), note);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, msg, wp, lp);
}

// The browse window runs on this (the main) thread; a watcher thread waits
// for its panel to offer the release, writes the report, and closes the
// window once the script has taken its picture. Window texts and states are
// read through the window's own thread (WM_GETTEXT and friends).
int run_browse(Host& host) {
  std::thread watcher([&host] {
    HWND window = nullptr;
    quelva::driver::wait_for([&] {
      window = FindWindowW(L"QuelvaBrowser", nullptr);
      HWND update = window ? GetDlgItem(window, 221) : nullptr;
      return update && IsWindowVisible(update);
    });
    if (!window) return;
    write_whole(host.report,
                "text=" + window_text(GetDlgItem(window, 220)) + "\nbuttons=" + visible_buttons(window) + "\n");
    const std::wstring close = host.report + L".close";
    quelva::driver::wait_for([&] { return GetFileAttributesW(close.c_str()) != INVALID_FILE_ATTRIBUTES; });
    PostMessageW(window, WM_CLOSE, 0, 0);
  });
  int rc = run_browse_window(std::nullopt, std::nullopt);
  watcher.join();
  return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  Host host;
  g_host = &host;
  host.mode = narrow_lossy(argv[1], wcslen(argv[1]));
  host.report = argv[2];
  if (!host.server.listen()) return 3;
  publish(host);
  host.server.run();
  bool never = host.mode == "devbuild" || host.mode == "store";
  InstallKind kind = host.mode == "devbuild" ? InstallKind::DevBuild
                     : host.mode == "store"  ? InstallKind::Store
                                             : InstallKind::Portable;
  set_update_hooks({[] { return std::make_unique<WinHttpFetcher>(true); },
                    ReleaseSite{host.server.origin() + kRepo, {}}, kind});
  if (host.mode == "browse") {
    int rc = run_browse(host);
    host.server.stop();
    return rc;
  }

  init_controls();
  register_window_class(L"QuelvaUpdateHost", proc);
  host.fonts = create_fonts();
  set_draw_fonts(&host.fonts);
  HWND window = CreateWindowExW(0, L"QuelvaUpdateHost", L"Quelva", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                100, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window) return 4;
  HDC screen = GetDC(nullptr);
  double scale = GetDeviceCaps(screen, LOGPIXELSY) / 96.0;
  ReleaseDC(nullptr, screen);
  host.panel = std::make_unique<UpdatePanel>(window, host.fonts.body, scale);
  fit_window(window, scaled(720, scale), scaled(200, scale), true);
  ShowWindow(window, SW_SHOW);
  SetTimer(window, 1, 250, nullptr);
  // Two presses of "Check for updates": one check runs.
  std::optional<std::string> note;
  if (never) {
    // Nothing runs for these copies: the note, and no request at all.
    host.panel->start_check(false);
    host.panel->command(212, note);
    host.panel->command(214, note);
    host.panel->show();
    write_report(host, window, "note=" + note.value_or("(none)") + "\n");
  } else if (host.mode == "silent") {
    host.panel->start_check(false);
  } else {
    host.panel->command(212, note);
    host.panel->command(212, note);
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  host.panel.reset();
  host.server.stop();
  return 0;
}
