// A helper of the setup's check under wine: holds a file open the way a
// running program would, so the check can watch the installer wait for it
// or end the program.
//   hold_open FILE
// Opens (or creates) FILE for reading and writing with no sharing, creates
// FILE.held to say so, and keeps it open until FILE.release exists (at most
// two minutes); then it creates FILE.done and exits 0. A holder that was
// ended leaves no FILE.done (under wine its exit code does not tell). Exits
// 2 when FILE can't be opened, 3 when never released.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  std::wstring file = argv[1];
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  HANDLE held = CreateFileW((file + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 2;
  CloseHandle(held);
  std::wstring release = file + L".release";
  for (int i = 0; i < 2400; ++i) {
    if (GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES) {
      CloseHandle(h);
      HANDLE done = CreateFileW((file + L".done").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (done == INVALID_HANDLE_VALUE) return 2;
      CloseHandle(done);
      return 0;
    }
    Sleep(50);
  }
  return 3;
}
