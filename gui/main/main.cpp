// Quelva-GUI's process entry: the arguments as Windows splits them, the
// program's own path dropped, handed to gui_main.
#include <windows.h>

#include <shellapi.h>

#include <exception>

#include "gui/main/startup.h"
#include "gui/win/dialogs.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::vector<quelva::os::Path> args;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    LocalFree(argv);
  }
  try {
    return quelva::gui::gui_main(args);
  } catch (const std::exception& e) {
    quelva::gui::show_error_box(std::string("Quelva stopped: ") + e.what());
    return 1;
  }
}
