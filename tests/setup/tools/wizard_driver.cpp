// A helper of the wizard's check under wine: drives the setup wizard of
// another process through window messages, one action per run, and prints
// what it finds. Waits are bounded polls for a condition, never guesses.
//   wizard_driver find                    the wizard window exists (30 s)
//   wizard_driver gone                    the wizard window has gone (30 s)
//   wizard_driver text ID                 prints the text of the control ID
//   wizard_driver settext ID TEXT         sets it
//   wizard_driver wait-text ID TEXT       waits (30 s) until it is TEXT
//   wizard_driver post-click ID           posts a click (for a button whose
//                                         handler runs a modal dialog)
//   wizard_driver pick-folder FOLDER      fills the file name box of the
//                                         open dialog and presses its OK
//   wizard_driver children                lists the open dialog's controls
//   wizard_driver click ID                clicks the button or box ID
//   wizard_driver checked ID              prints 1 or 0
//   wizard_driver visible ID              prints 1 or 0
//   wizard_driver enter                   Enter on the focused control
//   wizard_driver close                   the title bar's close button
//   wizard_driver esc                     Esc
//   wizard_driver leave-while-installing  closing and Cancel, then prints
//                                         "stayed" (still Installing), "gone"
//                                         or "late" (the page had moved on)
//   wizard_driver status PREFIX           waits (60 s) for a shown label
//                                         starting with PREFIX, prints it
//   wizard_driver title                   prints the window's title
//   wizard_driver client                  prints the client area "W H"
//   wizard_driver marquee                 prints 1 when the progress bar
//                                         moves without a position
//   wizard_driver rect ID                 prints "x y w h" in the client
//   wizard_driver enter-on ID             Enter on the control ID
//   wizard_driver box [BUTTON]            waits (30 s) for a message box,
//                                         prints its text and answers it
//                                         with BUTTON (IDOK when not given)
//   wizard_driver linkclick               clicks along the licence link
//                                         until FILE exists (argument 2)
// Exit code 0 when the action worked, 1 otherwise.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>

namespace {

HWND g_wizard = nullptr;

HWND find_wizard(int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    // Shown only once its controls are made and laid out.
    HWND h = FindWindowW(L"KeltoInstallerSetup", nullptr);
    if (h && IsWindowVisible(h)) return h;
    Sleep(50);
  }
  return nullptr;
}

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring text_of(HWND h) {
  wchar_t buf[2048];
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(h, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 5000, &got))
    return {};
  return std::wstring(buf, got);
}

HWND control(const wchar_t* id) { return GetDlgItem(g_wizard, _wtoi(id)); }

struct StatusSearch {
  std::wstring prefix;
  HWND found = nullptr;
};

BOOL CALLBACK find_status(HWND h, LPARAM p) {
  auto* s = reinterpret_cast<StatusSearch*>(p);
  wchar_t cls[32];
  GetClassNameW(h, cls, 32);
  if (lstrcmpiW(cls, L"Static") == 0 && IsWindowVisible(h) && text_of(h).rfind(s->prefix, 0) == 0) {
    s->found = h;
    return FALSE;
  }
  return TRUE;
}

struct BoxSearch {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK find_box(HWND h, LPARAM p) {
  auto* s = reinterpret_cast<BoxSearch*>(p);
  wchar_t cls[32];
  GetClassNameW(h, cls, 32);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if ((s->pid == 0 || pid == s->pid) && lstrcmpW(cls, L"#32770") == 0 && IsWindowVisible(h)) {
    s->found = h;
    return FALSE;
  }
  return TRUE;
}

struct EditSearch {
  HWND found = nullptr;
};

// The first visible edit box (the file name box of a file dialog).
BOOL CALLBACK find_edit(HWND h, LPARAM p) {
  wchar_t cls[32];
  GetClassNameW(h, cls, 32);
  if (lstrcmpiW(cls, L"Edit") == 0 && IsWindowVisible(h)) {
    reinterpret_cast<EditSearch*>(p)->found = h;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK print_child(HWND h, LPARAM) {
  wchar_t cls[64];
  GetClassNameW(h, cls, 64);
  std::printf("%s id=%d visible=%d text=[%s]\n", utf8(cls).c_str(), GetDlgCtrlID(h), IsWindowVisible(h) ? 1 : 0,
              utf8(text_of(h)).c_str());
  return TRUE;
}

void post_key(HWND target, UINT vk) {
  PostMessageW(target, WM_KEYDOWN, vk, 1);
  PostMessageW(target, WM_KEYUP, vk, 0xC0000001);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring cmd = argv[1];
  if (cmd == L"gone") {
    for (int i = 0; i < 600; ++i) {
      if (!FindWindowW(L"KeltoInstallerSetup", nullptr)) return 0;
      Sleep(50);
    }
    return 1;
  }
  if (cmd == L"box") {
    // Any message box: the wizard's, or the uninstaller's (no wizard then).
    BoxSearch s{0};
    for (int i = 0; i < 600 && !s.found; ++i) {
      EnumWindows(find_box, reinterpret_cast<LPARAM>(&s));
      if (!s.found) Sleep(50);
    }
    if (!s.found) return 1;
    HWND text = GetDlgItem(s.found, 0xFFFF);  // the message text of a message box
    std::printf("%s\n", utf8(text ? text_of(text) : L"").c_str());
    int answer = argc == 3 ? _wtoi(argv[2]) : IDOK;
    PostMessageW(s.found, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(s.found, answer)));
    return 0;
  }
  if (cmd == L"pick-folder" && argc == 3) {
    // The folder dialog of the wizard's process: its file name box gets the
    // folder, then OK.
    BoxSearch s{0};
    for (int i = 0; i < 600 && !s.found; ++i) {
      EnumWindows(find_box, reinterpret_cast<LPARAM>(&s));
      if (!s.found) Sleep(50);
    }
    if (!s.found) return 1;
    EditSearch e;
    EnumChildWindows(s.found, find_edit, reinterpret_cast<LPARAM>(&e));
    if (!e.found) return 1;
    DWORD_PTR r = 0;
    SendMessageTimeoutW(e.found, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[2]), SMTO_ABORTIFHUNG, 5000, &r);
    PostMessageW(s.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(s.found, IDOK)));
    return 0;
  }
  if (cmd == L"children") {
    BoxSearch s{0};
    for (int i = 0; i < 600 && !s.found; ++i) {
      EnumWindows(find_box, reinterpret_cast<LPARAM>(&s));
      if (!s.found) Sleep(50);
    }
    if (!s.found) return 1;
    EnumChildWindows(s.found, print_child, 0);
    return 0;
  }
  g_wizard = find_wizard(cmd == L"find" ? 30 : 5);
  if (!g_wizard) {
    std::fprintf(stderr, "no wizard window\n");
    return 1;
  }
  if (cmd == L"find") return 0;
  if (cmd == L"text" && argc == 3) {
    HWND h = control(argv[2]);
    if (!h) return 1;
    std::printf("%s\n", utf8(text_of(h)).c_str());
    return 0;
  }
  if (cmd == L"settext" && argc == 4) {
    HWND h = control(argv[2]);
    DWORD_PTR r = 0;
    return h && SendMessageTimeoutW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[3]), SMTO_ABORTIFHUNG, 5000, &r)
               ? 0
               : 1;
  }
  if (cmd == L"click" && argc == 3) {
    HWND h = control(argv[2]);
    DWORD_PTR r = 0;
    return h && SendMessageTimeoutW(h, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 5000, &r) ? 0 : 1;
  }
  if (cmd == L"wait-text" && argc == 4) {
    HWND h = control(argv[2]);
    std::wstring got;
    for (int i = 0; h && i < 600; ++i) {
      got = text_of(h);
      if (got == argv[3]) return 0;
      Sleep(50);
    }
    std::printf("%s\n", utf8(got).c_str());
    return 1;
  }
  if ((cmd == L"checked" || cmd == L"visible") && argc == 3) {
    HWND h = control(argv[2]);
    if (!h) return 1;
    DWORD_PTR r = 0;
    bool on = cmd == L"visible" ? IsWindowVisible(h) != FALSE
                                : SendMessageTimeoutW(h, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &r) && r == BST_CHECKED;
    std::printf("%d\n", on ? 1 : 0);
    return 0;
  }
  if (cmd == L"enter") {
    GUITHREADINFO gti{};
    gti.cbSize = sizeof gti;
    DWORD thread = GetWindowThreadProcessId(g_wizard, nullptr);
    if (!GetGUIThreadInfo(thread, &gti) || !gti.hwndFocus) return 1;
    post_key(gti.hwndFocus, VK_RETURN);
    return 0;
  }
  if (cmd == L"close") return PostMessageW(g_wizard, WM_CLOSE, 0, 0) ? 0 : 1;
  if (cmd == L"leave-while-installing") {
    // Closing and Cancel (what Esc sends too), handled while the page is
    // Installing: sent, so each has been handled when the call returns.
    DWORD_PTR r = 0;
    SendMessageTimeoutW(g_wizard, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &r);
    SendMessageTimeoutW(g_wizard, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0, SMTO_ABORTIFHUNG, 5000, &r);
    if (!IsWindow(g_wizard)) {
      std::printf("gone\n");
      return 1;
    }
    StatusSearch s{L"Installing"};
    EnumChildWindows(g_wizard, find_status, reinterpret_cast<LPARAM>(&s));
    std::printf(s.found ? "stayed\n" : "late\n");  // late: the install ended first
    return 0;
  }
  if (cmd == L"esc") {
    post_key(g_wizard, VK_ESCAPE);
    return 0;
  }
  if (cmd == L"status" && argc == 3) {
    StatusSearch s{argv[2]};
    for (int i = 0; i < 1200 && !s.found; ++i) {
      EnumChildWindows(g_wizard, find_status, reinterpret_cast<LPARAM>(&s));
      if (!s.found) Sleep(50);
    }
    if (!s.found) return 1;
    std::printf("%s\n", utf8(text_of(s.found)).c_str());
    return 0;
  }
  if (cmd == L"title") {
    std::printf("%s\n", utf8(text_of(g_wizard)).c_str());
    return 0;
  }
  if (cmd == L"marquee") {
    HWND bar = FindWindowExW(g_wizard, nullptr, L"msctls_progress32", nullptr);
    if (!bar) return 1;
    std::printf("%d\n", (GetWindowLongPtrW(bar, GWL_STYLE) & PBS_MARQUEE) ? 1 : 0);
    return 0;
  }
  if (cmd == L"client") {
    RECT r;
    GetClientRect(g_wizard, &r);
    std::printf("%ld %ld\n", r.right - r.left, r.bottom - r.top);
    return 0;
  }
  if (cmd == L"rect" && argc == 3) {
    HWND h = control(argv[2]);
    if (!h) return 1;
    RECT r;
    GetWindowRect(h, &r);
    MapWindowPoints(nullptr, g_wizard, reinterpret_cast<POINT*>(&r), 2);
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return 0;
  }
  if (cmd == L"post-click" && argc == 3) {
    // Posted, for a button whose handler runs a modal dialog.
    HWND h = control(argv[2]);
    return h && PostMessageW(h, BM_CLICK, 0, 0) ? 0 : 1;
  }
  if (cmd == L"enter-on" && argc == 3) {
    HWND h = control(argv[2]);
    if (!h) return 1;
    post_key(h, VK_RETURN);
    return 0;
  }
  if (cmd == L"linkclick" && argc == 3) {
    HWND link = control(L"14");
    if (!link) return 1;
    RECT r;
    GetClientRect(link, &r);
    int y = (r.bottom - r.top) / 2;
    // Along the line from the right: the link is the text's last word.
    for (int x = r.right - 2; x > 0; x -= 4) {
      PostMessageW(link, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
      PostMessageW(link, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
      for (int i = 0; i < 10; ++i) {
        if (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES) {
          std::printf("%d\n", x);
          return 0;
        }
        Sleep(20);
      }
    }
    return 1;
  }
  return 2;
}
