#include <windows.h>

#include <objbase.h>

#include "gui/app/progress_window.h"
#include "gui/browse/browse_window.h"
#include "gui/main/startup.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

int gui_main(const std::vector<Path>& args) {
  // DLLs the program or the shell loads later come from the system folder
  // only, never from the folder of the archive or the current folder.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  std::optional<std::string> password = take_password_from_environment();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (std::optional<Path> folder = exe_folder()) delete_old_files(*folder);

  WindowsStartServices sys;
  StartDecision decision = read_command_line(args, sys);
  if (auto* browse = std::get_if<OpenBrowse>(&decision)) return run_browse_window(browse->archive, password);
  if (auto* job = std::get_if<RunJob>(&decision)) {
    // A creation never uses the password handed down for extraction.
    bool create = std::holds_alternative<CreateJob>(job->request.kind);
    return run_progress_window(job->request, create ? std::nullopt : password);
  }
  if (std::holds_alternative<EndQuietly>(decision)) return 0;
  show_error_box(std::get<StartError>(decision).text);
  return 1;
}

}  // namespace quelva::gui
