// The install engine: one installation on this machine, from the manifest
// and the payload, with the choices settled by the setup run. It checks the
// install folder and the payload first, then creates the folder, ends
// running copies of the programs it replaces, deletes stale renamed files,
// writes the payload files, registers everything with Windows (register.h),
// writes the uninstaller and the uninstall log, and starts the run entries.
// A step that fails ends the run with its text; nothing is rolled back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>

#include "setup/install/log.h"
#include "setup/install/manifest.h"
#include "setup/install/placeholders.h"
#include "setup/install/status.h"

namespace quelva::setup {

// The settled choices of one install.
struct InstallOptions {
  std::string dir;                            // {app}
  std::set<std::string> tasks;                // selected task names, used exactly
  std::map<std::string, std::string> params;  // the command line's named values
  bool all_users = false;
  bool elevated = false;  // this is the elevated copy (bare switch ELEVATED)
};

// Called with a fraction 0.0..1.0 after each payload file, at 0.95 and at 1.0.
using Progress = std::function<void(double)>;

Status run_install(const Manifest& manifest, std::span<const uint8_t> payload, const InstallOptions& options,
                   const Progress& progress);

// Creates `folder` with its missing ancestors; records the ones it created
// in the log's dirs, deepest first.
Status create_dirs_logged(const std::string& folder, Log& log);

// Deletes the files that match the manifest's delete patterns and are
// renamed copies of the manifest's own packed files ("<packed name>.<...>").
void delete_matching_files(const Manifest& manifest, const PlaceholderTable& table);

// Starts the run entries that the install itself starts: not the wizard's
// launch entries, and none at all in the elevated copy (its parent starts
// them as the user).
void run_entries(const std::vector<Run>& runs, const InstallOptions& options, const PlaceholderTable& table);

// The sum of all packed sizes, at least 1.
uint64_t total_packed_size(const Manifest& manifest);

}  // namespace quelva::setup
