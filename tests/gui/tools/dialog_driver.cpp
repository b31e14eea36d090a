// Drives a dialog of another program under wine, where no input tool is at
// hand: waits (up to 60 s) for a top-level window with the exact title,
// checks the text of its OK button, and either leaves it open ("find"),
// cancels it ("cancel") or presses the button with a given id ("press:6" is
// Yes); after cancel and press it waits until the window is gone, so the
// next call cannot find it again.
// "enter:TEXT" types TEXT into the dialog's first edit box and presses OK.
//   dialog_driver find|cancel|press:ID|enter:TEXT TITLE [OK_LABEL]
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
  WPARAM id = 0;
  if (mode == L"cancel") id = IDCANCEL;
  if (mode.rfind(L"enter:", 0) == 0) {
    HWND edit = FindWindowExW(window, nullptr, L"Edit", nullptr);
    if (!edit) {
      // The edit box may sit inside a combo box or a child dialog.
      for (HWND child = GetWindow(window, GW_CHILD); child && !edit; child = GetWindow(child, GW_HWNDNEXT))
        edit = FindWindowExW(child, nullptr, L"Edit", nullptr);
    }
    if (!edit) {
      fwprintf(stderr, L"dialog_driver: no edit box\n");
      return 2;
    }
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(mode.c_str() + 6));
    id = IDOK;
  }
  if (mode.rfind(L"press:", 0) == 0) id = static_cast<WPARAM>(_wtoi(mode.c_str() + 6));
  if (id == 0) return mode == L"find" ? 0 : 4;
  // A click on the button itself, as a user's; a dialog without that
  // button gets the command.
  if (HWND button = GetDlgItem(window, static_cast<int>(id)))
    PostMessageW(button, BM_CLICK, 0, 0);
  else
    PostMessageW(window, WM_COMMAND, id, 0);
  for (int i = 0; i < 600 && IsWindow(window); i++) Sleep(50);
  return IsWindow(window) ? 2 : 0;
}
