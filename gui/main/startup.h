// Start-up of Quelva-GUI on Windows: the password handed down by a parent
// process, COM, the files an update left behind, the command line, and
// the system's part of it (absolute paths, item-list files, elevation).
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/main/command_line.h"

namespace quelva::gui {

// The entry: runs the program with the arguments after its own path and
// returns the process exit code.
int gui_main(const std::vector<Path>& args);

// The user's temporary folder joined with "Quelva"; empty when the system
// names no temporary folder.
Path program_temp_folder();
// The running program's own file; nothing (and the system's error) when
// it cannot be had.
std::optional<Path> own_program_path(DWORD& error);
// The folder of the running program; nothing when it cannot be had.
std::optional<Path> exe_folder();

// The password a parent handed down: through the pipe a browse window
// gives its children (take_password_from_handle), else QUELVA_PASSWORD
// (valid Unicode only). Both variables are removed from the environment,
// so that no process started later inherits them.
std::optional<std::string> take_password_from_environment();

// Deletes the files an update renamed beside the program: the program's
// own file names followed by ".old", and no others.
void delete_old_files(const Path& folder);

// Reads an item-list file the program wrote into one of its own folders
// and deletes it, through one handle that does not follow links.
TextResult<std::vector<std::string>> read_items_file(const Path& path);

// Elevation: whether writing into the folder fails for lack of rights (and
// this process is not elevated), and the elevated relaunch.
bool folder_needs_admin(const Path& folder);
// Whether this process runs with administrator rights.
bool process_is_elevated();
TextResult<Relaunch> relaunch_as_admin(const Path& archive, const ExtractJob& job);

// Whether the program runs packaged under a family name other than the
// release package's.
bool is_store_install();

// What test programs replace: the rights query and the "runas" start,
// which wine cannot show. `run_as` returns 0 when the copy started, else
// the Win32 error (ERROR_CANCELLED when the user declined).
struct ElevationHooks {
  std::function<bool()> is_admin;
  std::function<DWORD(const std::wstring& exe, const std::wstring& parameters, const std::wstring& folder)> run_as;
};
void set_elevation_hooks(ElevationHooks hooks);

// The system's part of reading the command line.
class WindowsStartServices : public StartServices {
 public:
  TextResult<Path> absolute_arg(const Path& arg) override;
  FolderPick pick_folder(const Path& archive) override;
  TextResult<std::vector<std::string>> read_items_file(const Path& path) override;
  std::optional<std::vector<Path>> gather_add_requests(const std::vector<Path>& inputs, bool ask) override;
  bool exists(const Path& p) override;
  bool is_folder(const Path& p) override;
  bool is_store_install() override;
  bool folder_needs_admin(const Path& folder) override;
  TextResult<Relaunch> relaunch_as_admin(const Path& archive, const ExtractJob& job) override;
};

}  // namespace quelva::gui
