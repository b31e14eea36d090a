// Drives a dialog of another program under wine, where no input tool is at
// hand: waits (up to 60 s) for a top-level window with the exact title,
// checks the text of its OK button, and either leaves it open ("find") or
// cancels it ("cancel").
//   dialog_driver find|cancel TITLE [OK_LABEL]
// Exit codes: 0 done, 2 no such window, 3 the OK button reads otherwise,
// 4 bad arguments.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 4;
  const std::wstring mode = argv[1], title = argv[2];
  HWND window = nullptr;
  for (int i = 0; i < 600 && !window; i++) {
    window = FindWindowW(nullptr, title.c_str());
    if (!window) Sleep(100);
  }
  if (!window) {
    fwprintf(stderr, L"dialog_driver: no window titled \"%ls\"\n", title.c_str());
    return 2;
  }
  if (argc > 3) {
    wchar_t label[256] = L"";
    GetWindowTextW(GetDlgItem(window, IDOK), label, 256);
    if (std::wstring(label) != argv[3]) {
      fwprintf(stderr, L"dialog_driver: the OK button reads \"%ls\"\n", label);
      return 3;
    }
  }
  if (mode == L"cancel") PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
  return 0;
}
