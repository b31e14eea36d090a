// The install steps that register the installed programs with Windows:
// shortcuts, the manifest's registry values, PATH entries, the uninstaller
// copy and the uninstall entry. Each ends the install at its first failure.
#pragma once

#include <string>

#include "setup/install/engine.h"

namespace quelva::setup {

Status create_shortcuts(const std::vector<Shortcut>& shortcuts, const InstallOptions& options,
                        const PlaceholderTable& table, Log& log);
Status write_registry_values(const std::vector<Registry>& entries, const InstallOptions& options,
                             const PlaceholderTable& table, Log& log);
// Sets `path_changed` when it wrote a Path value.
Status add_to_path(const std::vector<PathEntry>& entries, const InstallOptions& options,
                   const PlaceholderTable& table, Log& log, bool& path_changed);
// unins000.exe: a copy of the running setup without its MANIFEST and PAYLOAD.
Status write_uninstaller(const std::string& install_dir);
Status write_uninstall_key(const App& app, const std::string& install_dir, bool all_users,
                           const PlaceholderTable& table, uint64_t total_size);

}  // namespace quelva::setup
