// The uninstaller's rules that need no Windows: which logged items it may
// touch, the PATH value without the program's folder, the second stage's
// command line and the names of its temporary copy.
//
// The log is data on disk, so the uninstaller checks what it is asked to
// remove: files only below the install folder, shortcuts only as ".lnk"
// files, whole registry trees only below Software and three or more keys
// deep, emptied keys only when an install recorded that it created them,
// and programs to start only from the install folder.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "setup/install/log.h"

namespace quelva::setup {

// `path` names something strictly below `folder`: '\' separated, ASCII
// letters compared without case, no "." or ".." components, no '/'.
bool is_below(std::string_view path, std::string_view folder);

// A logged shortcut the uninstaller may delete: a full path ending in ".lnk".
bool is_shortcut_path(std::string_view path);

// A key whose whole tree the uninstaller may delete: below "Software" and
// at least three components deep (never "Software\Classes" itself, never
// anything of the system's configuration).
bool may_delete_tree(std::string_view key);

// Whether `key` under `root` was created by an install of this log.
bool key_was_created(const Log& log, std::string_view root, std::string_view key);

// The Path value with every item that is the same folder as `folder`
// removed (empty items kept), or nothing when no item was.
std::optional<std::string> path_without(const std::string& current, const std::string& folder);

// The second stage's arguments: /APPDIR=<folder>, then "/" and each bare
// switch (ELEVATED excepted), each quoted, joined by blanks.
std::string second_stage_parameters(const std::string& folder, const std::set<std::string>& bare);

// The temporary copy: "kelto-uninstall-<pid>.exe".
std::string temporary_copy_name(unsigned long pid);
bool is_temporary_copy_name(std::string_view file_name);
// The folder made for the copy of an all-users uninstall:
// "kelto-uninstall-<pid>-<16 hex digits>".
std::string private_copy_folder_name(unsigned long pid, std::string_view random_hex);
bool is_private_copy_folder_name(std::string_view name);

// The text cmd.exe runs to delete the copy after this process ended (and
// its private folder, when there is one). `system` is the system folder,
// so every program is started by its full path.
std::string self_delete_command(std::string_view system, std::string_view copy,
                                const std::optional<std::string>& folder);

}  // namespace quelva::setup
