// The updater's Windows side: the install kind of the running copy, the
// check and install threads, and the system's part of an install (the
// shell, new processes).
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "gui/update/install.h"
#include "gui/update/update.h"

namespace quelva::gui {

// Packaged (under the release package's family or another), else by the
// files beside the program.
InstallKind detect_install_kind();

// The updater's own download folder: "update" in the program's temporary folder.
std::optional<Path> update_download_folder();

// What tests replace: the fetcher (WinHTTP by default), the release site
// (the build's) and the install kind (detected).
struct UpdateHooks {
  std::function<std::unique_ptr<Fetcher>()> fetcher;
  std::optional<ReleaseSite> site;
  std::optional<InstallKind> kind;
};
void set_update_hooks(UpdateHooks hooks);
std::optional<InstallKind> hooked_install_kind();
ReleaseSite current_release_site();

// The check thread: runs the check, leaves the new state in `cell` and
// posts WM_APP+1 to `window`. Not joined.
void start_check_thread(HWND window, std::shared_ptr<UpdateCell> cell, InstallKind kind, bool user_asked);
// The install thread for a download that `cell` already shows: WM_CLOSE
// to `window` on success, else Failed and WM_APP+1. Not joined.
void start_install_thread(HWND window, std::shared_ptr<UpdateCell> cell, update_states::Downloading download,
                          InstallKind kind);

// The shell and new processes, on Windows.
class WindowsInstallSystem : public InstallSystem {
 public:
  // `through_desktop`: programs are started by the desktop's shell, with
  // the user's own rights (for an elevated process).
  explicit WindowsInstallSystem(bool through_desktop = false) : through_desktop_(through_desktop) {}
  std::optional<std::string> open_package(const Path& file) override;
  std::optional<std::string> start_program(const Path& exe, const std::vector<std::string>& args) override;

 private:
  bool through_desktop_;
};

}  // namespace quelva::gui
