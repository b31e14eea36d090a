// What the window drivers under wine share: finding the program's window by
// its class, reading a window's text from another process, and waiting (up
// to 60 s, in 100 ms steps) for a condition the driven window must reach.
#pragma once

#include <windows.h>

#include <string>

namespace quelva::driver {

// Up to 60 s for a visible top-level window of the class; null when none.
inline HWND find_visible_window(const wchar_t* window_class) {
  for (int i = 0; i < 600; i++) {
    if (HWND w = FindWindowW(window_class, nullptr); w && IsWindowVisible(w)) return w;
    Sleep(100);
  }
  return nullptr;
}

// The window's text (at most 2047 units), asked so that a hung window
// cannot hang the driver.
inline std::wstring text_of(HWND w) {
  wchar_t buf[2048] = L"";
  SendMessageTimeoutW(w, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000, nullptr);
  return buf;
}

// One step of a driver's command line, "verb:rest" with rest often
// "id:arg": verb, rest, the leading number of rest (0 without one) and
// what follows its second colon.
struct Step {
  std::wstring text, verb, rest, arg;
  int id = 0;
};

inline Step parse_step(const wchar_t* text) {
  Step s;
  s.text = text;
  size_t colon = s.text.find(L':');
  s.verb = s.text.substr(0, colon);
  s.rest = colon == std::wstring::npos ? L"" : s.text.substr(colon + 1);
  s.id = _wtoi(s.rest.c_str());
  if (size_t c2 = s.rest.find(L':'); c2 != std::wstring::npos) s.arg = s.rest.substr(c2 + 1);
  return s;
}

// Whether `ready()` became true within 60 s.
template <class F>
bool wait_for(F ready) {
  for (int i = 0; i < 600; i++) {
    if (ready()) return true;
    Sleep(100);
  }
  return false;
}

}  // namespace quelva::driver
