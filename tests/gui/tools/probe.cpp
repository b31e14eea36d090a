// Quelva-GUI for the tests under wine: the same program, with the three
// things wine cannot show replaced through environment variables.
//
//   QUELVA_PROBE_ERRORS=FILE    error-box texts are appended to FILE, each
//                               followed by a line "--", instead of shown
//   QUELVA_PROBE_ADMIN=0|1      what the rights query answers (wine says 1)
//   QUELVA_PROBE_RUNAS=started|declined|failed
//   QUELVA_PROBE_RUNAS_LOG=FILE the "runas" start writes the program, the
//                               parameter text and the working folder to
//                               FILE, one per line, and answers as told
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "gui/main/startup.h"
#include "gui/win/dialogs.h"

namespace {

std::optional<std::wstring> env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

void append(const std::wstring& file, const std::string& text) {
  if (FILE* f = _wfopen(file.c_str(), L"ab")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
}

std::string utf8(const std::wstring& w) { return quelva::gui::narrow_lossy(w.data(), w.size()); }

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace quelva::gui;
  if (auto errors = env(L"QUELVA_PROBE_ERRORS")) {
    std::wstring file = *errors;
    set_error_box_hook([file](const std::string& text) { append(file, text + "\n--\n"); });
  }
  ElevationHooks hooks;
  if (auto admin = env(L"QUELVA_PROBE_ADMIN")) {
    bool is = *admin == L"1";
    hooks.is_admin = [is] { return is; };
  }
  if (auto runas = env(L"QUELVA_PROBE_RUNAS")) {
    std::wstring answer = *runas, log = env(L"QUELVA_PROBE_RUNAS_LOG").value_or(L"");
    hooks.run_as = [answer, log](const std::wstring& exe, const std::wstring& params,
                                 const std::wstring& folder) -> DWORD {
      if (!log.empty()) append(log, utf8(exe) + "\n" + utf8(params) + "\n" + utf8(folder) + "\n");
      if (answer == L"started") return 0;
      if (answer == L"declined") return ERROR_CANCELLED;
      return ERROR_FILE_NOT_FOUND;
    };
  }
  set_elevation_hooks(hooks);

  std::vector<quelva::os::Path> args;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    LocalFree(argv);
  }
  return gui_main(args);
}
