// Placeholders ({app}, {pf}, ...) in manifest texts, the task and switch
// conditions of manifest entries, the wildcard match of the delete patterns,
// and two small rules of the install: the uninstall key's name and the
// default install folder. All pure; the table's folder values come from
// Windows (placeholder_table in sys.h).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup/install/manifest.h"

namespace quelva::setup {

// (placeholder, value) pairs, always in the order {app}, {pf}, {programs},
// {desktop}, {localappdata}, {appdata}, {sys}, {tmp}.
using PlaceholderTable = std::vector<std::pair<std::string, std::string>>;

// Replaces each placeholder by its value in one left-to-right pass: text
// that came from a value is never looked at again, so a folder whose name
// holds "{tmp}" stays as it is. Matching is exact ({APP} is no placeholder).
std::string expand_placeholders(const PlaceholderTable& table, std::string_view text);

// The arguments of a run entry: split by the C runtime rules first, each
// argument expanded, then quoted again, so that a value with blanks (an
// install folder under "Program Files") stays one argument and a value can
// never add arguments of its own.
std::string expand_args(const PlaceholderTable& table, std::string_view args);

// True when the entry has no task or its task is selected (exact names).
bool task_selected(const std::optional<std::string>& task, const std::set<std::string>& selected);

// A run entry's "NAME=value" condition against the command line's named
// values (names upper case): the value must match ignoring ASCII case.
bool if_param_matches(const std::optional<std::string>& if_param,
                      const std::map<std::string, std::string>& params);

// Some run entry is offered by the wizard's Launch box.
bool any_launch_entry(const std::vector<Run>& runs, const std::set<std::string>& selected);

// '?' one character, '*' any run (also empty), anything else itself
// (case-sensitive); the whole name against the whole pattern, by Unicode
// scalar values.
bool wildcard_match(std::string_view pattern, std::string_view name);

// Stable order of folders with more path components first (a drive or share
// prefix counts one, the root separator one, each name one).
void sort_deeper_first(std::vector<std::string>& dirs);
size_t path_depth(std::string_view path);

// "Software\Microsoft\Windows\CurrentVersion\Uninstall\{<id>}_is1" with
// leading and trailing braces of the id removed first.
std::string uninstall_key_path(std::string_view app_id);

// The Path value with `folder` appended ("a;b" + ";" + folder, no doubled
// ";"), or nothing when one of its ";"-separated items is the same folder.
std::optional<std::string> path_with(const std::string& current, const std::string& folder);

// Whether `dir` can be an install folder at all: a full path (drive letter
// and backslash, or a network or device path), not a drive root. It is
// taken as given, after trailing backslashes are removed.
bool is_absolute_install_dir(std::string_view dir);

// An earlier installation of the application, found by its uninstall key.
struct PreviousInstall {
  std::string dir;
  bool machine = false;
  std::optional<std::vector<std::string>> tasks;  // none: the log could not be read
};

// The folder an install proposes: an earlier install's folder when it had
// the same scope, else the manifest's `dir` expanded with `table` (whose
// {app} must be empty).
std::string default_install_dir(std::string_view manifest_dir, const PlaceholderTable& table, bool all_users,
                                const PreviousInstall* previous);

}  // namespace quelva::setup
