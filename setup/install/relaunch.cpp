/*
 * Runs an all-users install in an elevated copy of the program and brings its failure text back
 * through a file. The parent makes a fresh folder, starts the copy, waits, reads the file if the
 * exit code is not 0, and then clears both away. In the copy, write_elevated_error_file checks
 * path and folder before it writes. needs_elevation is false once `options.elevated` is set, which
 * keeps a copy from starting another.
 */
#include "setup/install/relaunch.h"

#include <windows.h>

#include "setup/sys/sys.h"

namespace quelva::setup {

namespace {

// A new folder of an unpredictable name in the temporary folder, for the
// elevated copy's error file. Never an existing one.
Result<std::string> make_error_folder() {
  std::string tmp = temp_folder();
  if (tmp.empty()) return Status::fail("the temporary folder is unknown");
  DWORD err = ERROR_ALREADY_EXISTS;
  // Only a name already in use leads to another try with new random digits; any other error ends
  // the loop at once. CreateDirectoryW fails on an existing folder, so success means the folder is
  // new.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string random = random_hex();
    if (random.empty()) return Status::fail("no random numbers for a temporary folder name");
    std::string folder = tmp + "\\" + error_folder_name(GetCurrentProcessId(), random);
    if (CreateDirectoryW(widen(folder).c_str(), nullptr)) return folder;
    err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return fail_on(folder, os_error_text(err));
  }
  return fail_on(tmp, os_error_text(err));
}

}  // namespace

Status write_elevated_error_file(const std::string& path, std::string_view text) {
  if (!acceptable_error_file(path)) return Status::fail(path + ": not an error file of this setup");
  const std::string folder = path.substr(0, path.find_last_of('\\'));
  // Opening a folder takes FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OPEN_REPARSE_POINT opens a link
  // itself instead of its target, so the attribute check below can see that it is one.
  HANDLE dir = CreateFileW(widen(folder).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return fail_on(folder, os_error_text(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  Status written;
  if (!GetFileInformationByHandle(dir, &info)) {
    written = fail_on(folder, os_error_text(GetLastError()));
  } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
             (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    written = Status::fail(folder + ": not a plain folder");
  } else {
    written = write_whole_file(path, text, true);
  }
  CloseHandle(dir);
  return written;
}

bool needs_elevation(const InstallOptions& options) {
  return options.all_users && !options.elevated && !is_elevated();
}

Status relaunch_elevated(const std::vector<Run>& runs, const InstallOptions& options) {
  Result<std::string> self = own_program_path();
  if (!self.ok()) return self.status();
  Result<std::string> folder = make_error_folder();
  if (!folder.ok()) return folder.status();
  const std::string error_file = folder.value() + "\\" + error_file_name(GetCurrentProcessId());

  Result<DWORD> code = shell_execute_runas(self.value(), elevated_parameter_text(options, error_file), true);
  std::optional<std::string> text;
  if (code.ok() && code.value() != 0) text = read_whole_file(error_file);
  (void)delete_file(error_file);
  // Removes only an empty folder, so the error file has to be deleted first, and it has to be read
  // before that.
  RemoveDirectoryW(widen(folder.value()).c_str());
  if (!code.ok()) return code.status();
  if (code.value() != 0) return Status::fail(elevated_failure_text(code.value(), text));

  // The copy started no program; the ones an install starts run here, as
  // the user.
  InstallOptions as_user = options;
  as_user.elevated = false;
  run_entries(runs, as_user, placeholder_table(options.dir, options.all_users));
  return {};
}

}  // namespace quelva::setup
