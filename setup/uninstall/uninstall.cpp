/*
 * Removes an installed application in two stages, because a running program can't delete its own
 * file. start_uninstall runs from the install folder, asks the user, gets administrator rights for
 * a machine install, and starts a temporary copy of itself. run_uninstall does the removal as that
 * copy and then has cmd.exe delete it. Both stages read the install log from the folder, and each
 * logged file, shortcut, program and registry tree must pass a check from plan.h before it is
 * acted on.
 */
#include "setup/uninstall/uninstall.h"

#include <windows.h>
#include <knownfolders.h>
#include <sddl.h>

#include "core/win_args.h"
#include "setup/install/log.h"
#include "setup/install/placeholders.h"
#include "setup/sys/sys.h"
#include "setup/sys/text.h"
#include "setup/uninstall/plan.h"

namespace quelva::setup {

namespace {

const char kEnvironmentMachine[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char kEnvironmentUser[] = "Environment";
// Ten attempts with nine waits of 200 ms between them: up to 1.8 seconds of waiting for each file.
constexpr int kDeleteAttempts = 10;
constexpr DWORD kDeleteWaitMs = 200;

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Without a backslash, npos + 1 wraps to 0 and the whole path is returned.
std::string file_name_of(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

std::optional<Log> read_folder_log(const std::string& folder) {
  std::optional<std::string> text = read_whole_file(folder + "\\" + std::string(kLogFileName));
  if (!text) return std::nullopt;
  return parse_log(*text);
}

std::string windows_temp() { return trim_trailing_backslash(known_folder(FOLDERID_Windows)) + "\\Temp"; }

// A new folder under the Windows folder's Temp that only SYSTEM and the
// administrators can open, for the copy that runs elevated.
Result<std::string> make_private_folder() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The P in the descriptor blocks entries inherited from Temp, which would otherwise let other
  // accounts in. OICI passes the two grants on to the copy placed inside.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    return Status::fail(os_error_text(GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::string random = random_hex();
  std::string folder = windows_temp() + "\\" + private_copy_folder_name(GetCurrentProcessId(), random);
  // An empty random string means no name that is hard to predict, so no folder is made.
  bool made = !random.empty() && CreateDirectoryW(widen(folder).c_str(), &sa);
  // Read before LocalFree, which may change the last error.
  DWORD err = made ? 0 : GetLastError();
  LocalFree(sd);
  if (!made) return fail_on(folder, os_error_text(err));
  return folder;
}

// Has cmd.exe delete this program's file (and its private folder) once the
// process has ended, but only when it is the temporary copy.
void delete_self_later(const std::string& self) {
  // Name and place must both fit. Otherwise an uninstaller run directly from another folder would
  // have its own file deleted.
  if (!is_temporary_copy_name(file_name_of(self))) return;
  const std::string parent = parent_of(self);
  const bool in_temp = same_dir(parent, temp_folder());
  const bool in_private_folder =
      is_private_copy_folder_name(file_name_of(parent)) && same_dir(parent_of(parent), windows_temp());
  if (!in_temp && !in_private_folder) return;
  std::optional<std::string> folder;
  if (in_private_folder) folder = parent;  // removed with the copy
  std::string system = trim_trailing_backslash(known_folder(FOLDERID_System));
  if (system.empty()) return;
  (void)run_program(system + "\\cmd.exe", self_delete_command(system, self, folder), true, false);
}

// Handles one logged entry: a whole tree or a single value, and then the parent keys left empty by
// it.
void remove_registry_entry(const Log& log, const RegEntry& e) {
  HKEY hive = hkey_from_name(e.root);
  std::string key = trim_trailing_backslash(e.key);
  if (e.tree) {
    if (!may_delete_tree(key)) return;
    reg_delete_tree(hive, key);
    key = parent_of(key);  // the tree is gone; its parents may be ours and empty now
  } else if (std::optional<HKEY> h = reg_open_key(hive, key, KEY_SET_VALUE)) {
    std::wstring name = e.name ? widen(*e.name) : std::wstring();
    // A null name addresses the key's default value.
    RegDeleteValueW(*h, name.empty() ? nullptr : name.c_str());
    RegCloseKey(*h);
  }
  // Emptied keys go, but only those an install recorded as its own.
  while (key.find('\\') != std::string::npos && key_was_created(log, e.root, key)) {
    std::optional<HKEY> h = reg_open_key(hive, key, KEY_READ);
    if (!h) break;
    DWORD subkeys = 0, values = 0;
    LONG r = RegQueryInfoKeyW(*h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                              nullptr, nullptr);
    RegCloseKey(*h);
    if (r != ERROR_SUCCESS || subkeys != 0 || values != 0) break;
    if (RegDeleteKeyW(hive, widen(key).c_str()) != ERROR_SUCCESS) break;
    key = parent_of(key);
  }
}

void delete_with_retries(const std::string& path) {
  std::wstring w = widen(path);
  for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
    // A file that is already gone counts as done. Otherwise another process may still hold it for
    // a moment, so the loop waits and tries again.
    if (DeleteFileW(w.c_str()) || GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    if (attempt < kDeleteAttempts) Sleep(kDeleteWaitMs);
  }
}

// Returns 1 before changing anything if the folder, its log or the registered location doesn't
// fit. After that, single failures are passed over and the result is 0.
int remove_installation(const std::string& folder, bool quiet) {
  if (!is_absolute_install_dir(folder)) return 1;
  std::optional<Log> log = read_folder_log(folder);
  if (!log) return 1;
  // Only the folder that the application's own uninstall entry names.
  HKEY hive = log->machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::string uninstall_key = uninstall_key_path(log->id);
  std::optional<std::string> location = reg_read_string(hive, uninstall_key, std::string("InstallLocation"));
  // Ties the log to a real installation: a log copied into some other folder names an uninstall
  // entry that points elsewhere, and nothing is removed.
  if (!location || !same_dir(*location, folder)) return 1;

  std::vector<std::string> own_files;
  for (const std::string& f : log->files)
    if (is_below(f, folder)) own_files.push_back(f);
  std::vector<std::string> images = own_files;
  // The uninstaller is added by hand, as it is deleted separately below and may still be running
  // as the first stage.
  images.push_back(folder + "\\" + std::string(kUninstallerName));
  // Comes before the deletions, because Windows won't delete the file of a running program.
  close_app_processes(images);

  // Programs the log asks to start: only the application's own.
  for (const LoggedRun& r : log->uninstall_run)
    if (is_below(r.file, folder)) (void)run_program(r.file, r.args, r.hidden, r.wait);
  for (const std::string& s : log->shortcuts)
    if (is_shortcut_path(s)) (void)delete_file(s);
  // Newest entries first, so the registry is undone in the reverse of the order in which it was
  // logged.
  for (auto it = log->registry.rbegin(); it != log->registry.rend(); ++it) remove_registry_entry(*log, *it);

  HKEY env_hive = log->machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const char* env_key = log->machine ? kEnvironmentMachine : kEnvironmentUser;
  for (const std::string& p : log->paths) {
    // Read afresh for each folder, since the pass before may have written a shorter value.
    std::optional<std::string> current = reg_read_string(env_hive, env_key, std::string("Path"));
    if (!current) continue;
    if (std::optional<std::string> kept = path_without(*current, p))
      (void)reg_write_string(env_hive, env_key, std::string("Path"), *kept, true);
  }

  // The log's own programs have run by now; they come from these files and couldn't start
  // afterwards.
  for (const std::string& f : own_files) delete_with_retries(f);
  (void)delete_file(folder + "\\" + std::string(kLogFileName));
  (void)delete_file(folder + "\\" + std::string(kUninstallerName));

  std::vector<std::string> dirs = log->dirs;
  add_unique(dirs, folder);
  // A parent can only be empty once its subfolders are gone. Folders still holding the user's
  // files fail to be removed and stay.
  sort_deeper_first(dirs);
  for (const std::string& d : dirs) RemoveDirectoryW(widen(d).c_str());  // only empty ones go

  // Kept until now because the check at the top needs this entry: an uninstall broken off before
  // the log is deleted can be run again.
  reg_delete_tree(hive, uninstall_key);
  notify_assoc_changed();
  if (!log->paths.empty()) broadcast_environment();
  if (!quiet) message_box(log->name + " was removed from this PC.", "Uninstall " + log->name, MB_ICONINFORMATION);
  return 0;
}

}  // namespace

// Returns 0 once the next process has started, or when the user answers no, so 0 doesn't mean that
// the removal has succeeded.
int start_uninstall(const Switches& switches, const std::string& self, bool quiet) {
  const std::string folder = parent_of(self);
  if (folder.empty()) return 1;
  std::optional<Log> log = read_folder_log(folder);
  if (!log) {
    if (!quiet)
      error_box(folder + "\\" + std::string(kLogFileName) + " is missing, so this can't be uninstalled.", "Uninstall");
    return 1;
  }
  const std::string caption = "Uninstall " + log->name;
  // The elevated instance of an all-users uninstall was asked for by a
  // first stage that put the question already.
  const bool elevated_instance = has_switch(switches, "ELEVATED");
  if (!is_silent(switches) && !elevated_instance &&
      message_box("Remove " + log->name + " from this PC?", caption, MB_YESNO | MB_ICONQUESTION) != IDYES)
    return 0;

  if (log->machine && !is_elevated()) {
    // The copy must be made where only administrators can write, so an
    // elevated instance of this program (in the install folder, which is
    // just as protected) makes and starts it.
    Status refused = Status::fail("Administrator rights weren't granted.");
    // An instance that was already relaunched doesn't ask again; without this test a failed
    // elevation could start instance after instance.
    if (!elevated_instance) {
      std::string params = quote_windows_arg("/ELEVATED");
      for (const std::string& b : switches.bare)
        if (b != "ELEVATED") params += " " + quote_windows_arg("/" + b);
      Result<DWORD> started = shell_execute_runas(self, params, false);
      // The elevated instance carries on from here, and this one ends without waiting for it.
      if (started.ok()) return 0;
      refused = started.status();
    }
    if (!quiet) error_box(refused.error(), caption);
    return 1;
  }

  std::optional<std::string> private_folder;
  std::string copy;
  // A machine install is removed by an elevated copy, which must not lie where ordinary programs
  // could replace it. A per-user copy goes to the user's temp folder.
  if (log->machine) {
    Result<std::string> made = make_private_folder();
    if (!made.ok()) {
      if (!quiet) error_box("Couldn't start the uninstaller: " + made.error(), caption);
      return 1;
    }
    private_folder = made.value();
    copy = *private_folder + "\\" + temporary_copy_name(GetCurrentProcessId());
  } else {
    copy = temp_folder() + "\\" + temporary_copy_name(GetCurrentProcessId());
  }
  // Cleans up when the copy can't be made or started. The file goes first, since RemoveDirectoryW
  // needs an empty folder.
  auto drop_copy = [&] {
    (void)delete_file(copy);
    if (private_folder) RemoveDirectoryW(widen(*private_folder).c_str());
  };
  if (!CopyFileW(widen(self).c_str(), widen(copy).c_str(), FALSE)) {
    std::string err = os_error_text(GetLastError());
    drop_copy();
    if (!quiet) error_box("Couldn't start the uninstaller: " + err, caption);
    return 1;
  }
  // Started without waiting: this process has to end so that its file in the install folder can be
  // deleted.
  Status started = run_program(copy, second_stage_parameters(folder, switches.bare), false, false);
  if (!started.ok()) {
    drop_copy();
    if (!quiet) error_box(started.error(), caption);
    return 1;
  }
  return 0;
}

int run_uninstall(const std::string& folder, const std::string& self, bool quiet) {
  int code = remove_installation(folder, quiet);
  // Runs whether or not the removal worked, so a refused uninstall leaves no copy behind either.
  delete_self_later(self);
  return code;
}

}  // namespace quelva::setup
