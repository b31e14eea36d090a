// Drives Quelva-GUI's progress window from another process under wine, as a
// user would: finds the window (class QuelvaProgress) and runs its steps in
// order, each waiting up to 60 s for what it needs:
//
//   title:TEXT        waits until the window title equals TEXT
//   title~TEXT        waits until the title contains TEXT
//   has:ID            waits until a control with the id exists (a page shows)
//   text:ID:TEXT      waits until the control's text equals TEXT
//   not:ID:TEXT       waits until the control exists and its text differs from TEXT
//   enabled:ID / disabled:ID   waits until the control is so
//   set:ID:TEXT       puts TEXT into a control (an edit box: as if typed)
//   click:ID          clicks a button (BM_CLICK) and returns once it is handled
//   post:ID           clicks a button without waiting (for one that opens a
//                     modal dialog)
//   key:enter|escape  the Enter or Escape key to the window
//   close             asks the window to close (WM_CLOSE) and waits until it is gone
//   print:ID          prints the control's text (0: the window title)
//   size              prints the client width and height
// Exit codes: 0 done, 2 no window, 3 a step timed out, 4 bad arguments.
#include <windows.h>

#include <cstdio>
#include <string>

#include "driver_support.h"

namespace {

using quelva::driver::find_visible_window;
using quelva::driver::text_of;
using quelva::driver::wait_for;

HWND find_window() { return find_visible_window(L"QuelvaProgress"); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 4;
  HWND window = find_window();
  if (!window) {
    fwprintf(stderr, L"progress_driver: no progress window\n");
    return 2;
  }
  for (int i = 1; i < argc; i++) {
    const quelva::driver::Step parsed = quelva::driver::parse_step(argv[i]);
    const std::wstring &step = parsed.text, &verb = parsed.verb, &rest = parsed.rest, &arg = parsed.arg;
    const int id = parsed.id;
    bool ok = true;
    if (step.rfind(L"title~", 0) == 0) {
      std::wstring want = step.substr(6);
      ok = wait_for([&] { return text_of(window).find(want) != std::wstring::npos; });
    } else if (verb == L"title") {
      ok = wait_for([&] { return text_of(window) == rest; });
    } else if (verb == L"has") {
      ok = wait_for([&] { return GetDlgItem(window, id) != nullptr; });
    } else if (verb == L"text") {
      ok = wait_for([&] { return text_of(GetDlgItem(window, id)) == arg; });
    } else if (verb == L"not") {
      ok = wait_for([&] { HWND c = GetDlgItem(window, id); return c && text_of(c) != arg; });
    } else if (verb == L"enabled" || verb == L"disabled") {
      bool want = verb == L"enabled";
      ok = wait_for([&] { HWND c = GetDlgItem(window, id); return c && bool(IsWindowEnabled(c)) == want; });
    } else if (verb == L"set") {
      ok = wait_for([&] { return GetDlgItem(window, id) != nullptr; });
      if (ok) SendMessageW(GetDlgItem(window, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(arg.c_str()));
    } else if (verb == L"click") {
      ok = wait_for([&] { HWND c = GetDlgItem(window, id); return c && IsWindowEnabled(c); });
      if (ok) SendMessageW(GetDlgItem(window, id), BM_CLICK, 0, 0);
    } else if (verb == L"post") {
      ok = wait_for([&] { HWND c = GetDlgItem(window, id); return c && IsWindowEnabled(c); });
      if (ok) PostMessageW(GetDlgItem(window, id), BM_CLICK, 0, 0);
    } else if (verb == L"key") {
      WPARAM vk = rest == L"enter" ? VK_RETURN : VK_ESCAPE;
      HWND focus = nullptr;
      GUITHREADINFO gi{};
      gi.cbSize = sizeof gi;
      if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &gi)) focus = gi.hwndFocus;
      PostMessageW(focus ? focus : window, WM_KEYDOWN, vk, 1);
    } else if (verb == L"close") {
      PostMessageW(window, WM_CLOSE, 0, 0);
      ok = wait_for([&] { return !IsWindow(window); });
    } else if (verb == L"print") {
      wprintf(L"%ls\n", text_of(id ? GetDlgItem(window, id) : window).c_str());
      fflush(stdout);
    } else if (verb == L"size") {
      RECT r{};
      GetClientRect(window, &r);
      wprintf(L"%ld %ld\n", r.right - r.left, r.bottom - r.top);
      fflush(stdout);
    } else {
      return 4;
    }
    if (!ok) {
      fwprintf(stderr, L"progress_driver: step %ls timed out (title \"%ls\")\n", step.c_str(), text_of(window).c_str());
      return 3;
    }
  }
  return 0;
}
