// Drives Quelva-GUI's browse window (class QuelvaBrowser) from another
// process under wine, as a user would, and reads what it shows. Each step
// waits up to 60 s for what it needs:
//
//   title:TEXT          waits until the window title equals TEXT
//   has:ID / gone:ID    waits until a control with the id exists / no longer does
//   shows:TEXT          waits until a child window of the window shows TEXT
//   text:ID:TEXT        waits until the control's text equals TEXT
//   enabled:ID / disabled:ID
//   focus:ID            waits until the control has the keyboard focus
//   pwchar:ID:HEX       waits until an edit box hides its text with that
//                       character (0: shows it)
//   set:ID:TEXT         puts TEXT into a control (an edit box: as if typed)
//   click:ID            clicks a button (BM_CLICK) and returns once it is handled
//   post:ID             clicks a button without waiting (one that opens a modal dialog)
//   key:KEYS            a key typed into the focused control: enter, escape,
//                       back, up, with "ctrl+" or "alt+" before it for a
//                       combination (ctrl+a, ctrl+f, ctrl+o, alt+up)
//   appback             the mouse's back button (WM_APPCOMMAND)
//   rows:N              waits until the list has N rows
//   cell:ROW:COL:TEXT   waits until the list's cell shows TEXT
//   selected:R,R,...    waits until exactly these rows are selected ("-": none)
//   select:R,R,...      selects exactly these rows and focuses the first
//   focusrow:R          focuses row R (not selected)
//   header:COL          clicks a column header
//   arrow:COL:up|down   waits until that header shows the sort arrow
//   rclick:ROW          right-clicks a row (-1: below the last row)
//   menu:N              in the open popup menu, picks the N-th item (1 first;
//                       separators do not count); menu:0 closes it unpicked
//   link:ID:N           clicks the N-th link (0 first) of a link control
//   drop:PATH           drops the file on the window
//   print:ID            prints the control's text in UTF-8 (0: the window title)
//   pid                 prints the window's process id
//   close               asks the window to close and waits until it is gone
// Exit codes: 0 done, 2 no window, 3 a step timed out, 4 bad arguments.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <string>

#include "driver_support.h"
#include <vector>

namespace {

using quelva::driver::find_visible_window;
using quelva::driver::text_of;
using quelva::driver::wait_for;

HWND g_window = nullptr;
HANDLE g_process = nullptr;

HWND find_window() { return find_visible_window(L"QuelvaBrowser"); }

HWND control(int id) { return GetDlgItem(g_window, id); }

struct TextSearch {
  std::wstring want;
  bool found = false;
};

BOOL CALLBACK find_text(HWND child, LPARAM search) {
  auto* s = reinterpret_cast<TextSearch*>(search);
  if (IsWindowVisible(child) && text_of(child) == s->want) s->found = true;
  return !s->found;
}

bool shows(const std::wstring& text) {
  TextSearch s{text};
  EnumChildWindows(g_window, find_text, reinterpret_cast<LPARAM>(&s));
  return s.found;
}
HWND list() { return control(200); }

// Memory in the window's process, for the list and header messages that
// take a pointer.
class Remote {
 public:
  explicit Remote(size_t size) : size_(size) {
    mem_ = VirtualAllocEx(g_process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  }
  ~Remote() {
    if (mem_) VirtualFreeEx(g_process, mem_, 0, MEM_RELEASE);
  }
  void* at(size_t offset = 0) const { return static_cast<char*>(mem_) + offset; }
  LPARAM lp(size_t offset = 0) const { return reinterpret_cast<LPARAM>(at(offset)); }
  void put(const void* data, size_t n, size_t offset = 0) const {
    WriteProcessMemory(g_process, at(offset), data, n, nullptr);
  }
  void get(void* data, size_t n, size_t offset = 0) const {
    ReadProcessMemory(g_process, at(offset), data, n, nullptr);
  }
  explicit operator bool() const { return mem_ != nullptr; }

 private:
  void* mem_ = nullptr;
  size_t size_;
};

std::wstring cell(int row, int col) {
  Remote r(sizeof(LVITEMW) + 1024 * sizeof(wchar_t));
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iSubItem = col;
  item.pszText = static_cast<wchar_t*>(r.at(sizeof(LVITEMW)));
  item.cchTextMax = 1024;
  r.put(&item, sizeof item);
  SendMessageW(list(), LVM_GETITEMTEXTW, WPARAM(row), r.lp());
  wchar_t buf[1024] = L"";
  r.get(buf, sizeof buf - sizeof(wchar_t), sizeof(LVITEMW));
  return buf;
}

void set_state(int row, UINT state, UINT mask) {
  Remote r(sizeof(LVITEMW));
  LVITEMW item{};
  item.stateMask = mask;
  item.state = state;
  r.put(&item, sizeof item);
  SendMessageW(list(), LVM_SETITEMSTATE, WPARAM(row), r.lp());
}

std::wstring selected_rows() {
  std::wstring out;
  for (int i = int(SendMessageW(list(), LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED)); i != -1;
       i = int(SendMessageW(list(), LVM_GETNEXTITEM, WPARAM(i), LVNI_SELECTED))) {
    if (!out.empty()) out += L",";
    out += std::to_wstring(i);
  }
  return out.empty() ? L"-" : out;
}

std::vector<int> numbers(const std::wstring& s) {
  std::vector<int> out;
  if (s == L"-") return out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(L',', start);
    out.push_back(_wtoi(s.substr(start, comma - start).c_str()));
    if (comma == std::wstring::npos) break;
    start = comma + 1;
  }
  return out;
}

HWND focused() {
  GUITHREADINFO gi{};
  gi.cbSize = sizeof gi;
  if (GetGUIThreadInfo(GetWindowThreadProcessId(g_window, nullptr), &gi)) return gi.hwndFocus;
  return nullptr;
}

void send_key(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  if (vk == VK_UP) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
  SendInput(1, &in, sizeof in);
}

// Typed as the user types: through the system's input, so the window sees
// the modifier keys held.
bool type_keys(const std::wstring& keys) {
  std::wstring k = keys;
  WORD modifier = 0;
  if (k.rfind(L"ctrl+", 0) == 0) {
    modifier = VK_CONTROL;
    k = k.substr(5);
  } else if (k.rfind(L"alt+", 0) == 0) {
    modifier = VK_MENU;
    k = k.substr(4);
  }
  WORD vk = 0;
  if (k == L"enter") vk = VK_RETURN;
  else if (k == L"escape") vk = VK_ESCAPE;
  else if (k == L"back") vk = VK_BACK;
  else if (k == L"up") vk = VK_UP;
  else if (k.size() == 1) vk = WORD(towupper(k[0]));
  else return false;
  SetForegroundWindow(g_window);
  if (modifier) send_key(modifier, true);
  send_key(vk, true);
  send_key(vk, false);
  if (modifier) send_key(modifier, false);
  // The keys are queued for the window; the steps after this one wait for
  // what they do.
  return true;
}

bool click_header(int col) {
  HWND header = reinterpret_cast<HWND>(SendMessageW(list(), LVM_GETHEADER, 0, 0));
  if (!header) return false;
  Remote r(sizeof(RECT));
  if (!SendMessageW(header, HDM_GETITEMRECT, WPARAM(col), r.lp())) return false;
  RECT rc{};
  r.get(&rc, sizeof rc);
  LPARAM at = MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
  SendMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(header, WM_LBUTTONUP, 0, at);
  return true;
}

bool header_arrow(int col, bool up) {
  HWND header = reinterpret_cast<HWND>(SendMessageW(list(), LVM_GETHEADER, 0, 0));
  Remote r(sizeof(HDITEMW));
  HDITEMW h{};
  h.mask = HDI_FORMAT;
  r.put(&h, sizeof h);
  if (!SendMessageW(header, HDM_GETITEMW, WPARAM(col), r.lp())) return false;
  r.get(&h, sizeof h);
  return (h.fmt & (up ? HDF_SORTUP : HDF_SORTDOWN)) && !(h.fmt & (up ? HDF_SORTDOWN : HDF_SORTUP));
}

bool right_click(int row) {
  POINT at{20, 0};
  if (row >= 0) {
    Remote r(sizeof(RECT));
    RECT rc{};
    rc.left = LVIR_LABEL;
    r.put(&rc, sizeof rc);
    if (!SendMessageW(list(), LVM_GETITEMRECT, WPARAM(row), r.lp())) return false;
    r.get(&rc, sizeof rc);
    at.y = (rc.top + rc.bottom) / 2;
  } else {
    RECT client{};
    GetClientRect(list(), &client);
    at.y = client.bottom - 5;
  }
  LPARAM lp = MAKELPARAM(at.x, at.y);
  PostMessageW(list(), WM_RBUTTONDOWN, MK_RBUTTON, lp);
  PostMessageW(list(), WM_RBUTTONUP, 0, lp);
  return true;
}

bool pick_menu(int n) {
  HWND menu = nullptr;
  if (!wait_for([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); })) {
    return false;
  }
  for (int i = 0; i < n; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(menu, WM_KEYDOWN, n == 0 ? VK_ESCAPE : VK_RETURN, 0);
  return wait_for([&] { return !IsWindow(menu) || !IsWindowVisible(menu); });
}

bool click_link(int id, int n) {
  HWND link = control(id);
  if (!link) return false;
  // The link's rectangle: LM_GETITEM gives no place, so the click goes to
  // the n-th link by keyboard: focus it and press Enter (NM_RETURN).
  SetForegroundWindow(g_window);
  Remote r(sizeof(LITEM));
  for (int i = 0; i <= n; ++i) {
    LITEM item{};
    item.mask = LIF_ITEMINDEX | LIF_STATE;
    item.iLink = i;
    item.stateMask = LIS_FOCUSED;
    item.state = i == n ? LIS_FOCUSED : 0;
    r.put(&item, sizeof item);
    SendMessageW(link, LM_SETITEM, 0, r.lp());
  }
  SendMessageW(link, WM_SETFOCUS, 0, 0);
  SendMessageW(link, WM_KEYDOWN, VK_RETURN, 0);
  return true;
}

// A WM_DROPFILES as Explorer sends it: a DROPFILES record with the names,
// in memory of the window's process.
bool drop(const std::wstring& path) {
  std::vector<char> block(sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t), 0);
  auto* df = reinterpret_cast<DROPFILES*>(block.data());
  df->pFiles = sizeof(DROPFILES);
  df->fWide = TRUE;
  memcpy(block.data() + sizeof(DROPFILES), path.c_str(), path.size() * sizeof(wchar_t));
  void* mem = VirtualAllocEx(g_process, nullptr, block.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!mem) return false;
  WriteProcessMemory(g_process, mem, block.data(), block.size(), nullptr);
  // Left allocated: the window frees the drop when it has read it.
  return PostMessageW(g_window, WM_DROPFILES, reinterpret_cast<WPARAM>(mem), 0) != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 4;
  g_window = find_window();
  if (!g_window) {
    fwprintf(stderr, L"browse_driver: no browse window\n");
    return 2;
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(g_window, &pid);
  g_process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
                          FALSE, pid);
  for (int i = 1; i < argc; i++) {
    const quelva::driver::Step parsed = quelva::driver::parse_step(argv[i]);
    const std::wstring &step = parsed.text, &verb = parsed.verb, &rest = parsed.rest, &arg = parsed.arg;
    const int id = parsed.id;
    bool ok = true;
    if (verb == L"title") {
      ok = wait_for([&] { return text_of(g_window) == rest; });
    } else if (verb == L"has") {
      ok = wait_for([&] { return control(id) != nullptr; });
    } else if (verb == L"shows") {
      ok = wait_for([&] { return shows(rest); });
    } else if (verb == L"gone") {
      ok = wait_for([&] { return control(id) == nullptr; });
    } else if (verb == L"text") {
      ok = wait_for([&] { return text_of(control(id)) == arg; });
    } else if (verb == L"enabled" || verb == L"disabled") {
      bool want = verb == L"enabled";
      ok = wait_for([&] { HWND c = control(id); return c && bool(IsWindowEnabled(c)) == want; });
    } else if (verb == L"pwchar") {
      const LRESULT want = LRESULT(wcstoul(arg.c_str(), nullptr, 16));
      ok = wait_for([&] { HWND c = control(id); return c && SendMessageW(c, EM_GETPASSWORDCHAR, 0, 0) == want; });
    } else if (verb == L"focus") {
      ok = wait_for([&] { HWND f = focused(); return f && GetDlgCtrlID(f) == id; });
    } else if (verb == L"set") {
      ok = wait_for([&] { return control(id) != nullptr; });
      if (ok) SendMessageW(control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(arg.c_str()));
    } else if (verb == L"click" || verb == L"post") {
      ok = wait_for([&] { HWND c = control(id); return c && IsWindowEnabled(c); });
      if (ok && verb == L"click") SendMessageW(control(id), BM_CLICK, 0, 0);
      if (ok && verb == L"post") PostMessageW(control(id), BM_CLICK, 0, 0);
    } else if (verb == L"key") {
      ok = type_keys(rest);
      if (!ok) return 4;
    } else if (verb == L"appback") {
      SendMessageW(g_window, WM_APPCOMMAND, reinterpret_cast<WPARAM>(g_window),
                   MAKELPARAM(0, APPCOMMAND_BROWSER_BACKWARD));
    } else if (verb == L"rows") {
      ok = wait_for([&] { return list() && SendMessageW(list(), LVM_GETITEMCOUNT, 0, 0) == id; });
    } else if (verb == L"cell") {
      int row = id, col = _wtoi(arg.c_str());
      std::wstring want = arg.substr(arg.find(L':') + 1);
      ok = wait_for([&] { return list() && cell(row, col) == want; });
      if (!ok && list()) fwprintf(stderr, L"browse_driver: cell %d:%d shows \"%ls\"\n", row, col, cell(row, col).c_str());
    } else if (verb == L"selected") {
      ok = wait_for([&] { return list() && selected_rows() == rest; });
      if (!ok && list()) fwprintf(stderr, L"browse_driver: selected rows %ls\n", selected_rows().c_str());
    } else if (verb == L"select") {
      ok = wait_for([&] { return list() != nullptr; });
      if (ok) {
        set_state(-1, 0, LVIS_SELECTED | LVIS_FOCUSED);
        std::vector<int> rows = numbers(rest);
        for (size_t k = 0; k < rows.size(); ++k) {
          UINT state = LVIS_SELECTED | (k == 0 ? LVIS_FOCUSED : 0);
          set_state(rows[k], state, state);
        }
      }
    } else if (verb == L"focusrow") {
      set_state(-1, 0, LVIS_SELECTED | LVIS_FOCUSED);
      set_state(id, LVIS_FOCUSED, LVIS_FOCUSED);
    } else if (verb == L"header") {
      ok = wait_for([&] { return list() != nullptr; }) && click_header(id);
    } else if (verb == L"arrow") {
      ok = wait_for([&] { return list() && header_arrow(id, arg == L"up"); });
    } else if (verb == L"rclick") {
      ok = wait_for([&] { return list() != nullptr; }) && right_click(id);
    } else if (verb == L"menu") {
      ok = pick_menu(id);
    } else if (verb == L"link") {
      ok = wait_for([&] { return control(id) != nullptr; }) && click_link(id, _wtoi(arg.c_str()));
    } else if (verb == L"drop") {
      ok = drop(rest);
    } else if (verb == L"print") {
      std::wstring t = text_of(id ? control(id) : g_window);
      std::string u(size_t(WideCharToMultiByte(CP_UTF8, 0, t.c_str(), int(t.size()), nullptr, 0, nullptr, nullptr)), 0);
      WideCharToMultiByte(CP_UTF8, 0, t.c_str(), int(t.size()), u.data(), int(u.size()), nullptr, nullptr);
      u += "\n";
      fwrite(u.data(), 1, u.size(), stdout);
      fflush(stdout);
    } else if (verb == L"pid") {
      wprintf(L"%lu\n", pid);
      fflush(stdout);
    } else if (verb == L"close") {
      PostMessageW(g_window, WM_CLOSE, 0, 0);
      ok = wait_for([&] { return !IsWindow(g_window); });
    } else {
      return 4;
    }
    if (!ok) {
      fwprintf(stderr, L"browse_driver: step %ls timed out (title \"%ls\")\n", step.c_str(), text_of(g_window).c_str());
      return 3;
    }
  }
  return 0;
}
