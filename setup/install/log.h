// The uninstall log "unins000.dat": what installs into one folder created
// (files, folders, shortcuts, registry values, PATH folders) and what the
// uninstaller must start. A JSON document in one fixed pretty-printed form;
// a later install of the same application into the same folder continues it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "setup/install/manifest.h"

namespace quelva::setup {

struct RegEntry {
  std::string root;  // "HKLM", "HKCU" or the manifest's root as written
  std::string key;
  std::optional<std::string> name;  // none: the key's default value
  bool tree = false;                // delete the whole key, not one value

  bool operator==(const RegEntry&) const = default;
};

struct LoggedRun {
  std::string file;
  std::string args;
  bool hidden = false;
  bool wait = true;

  bool operator==(const LoggedRun&) const = default;
};

struct Log {
  std::string name;
  std::string id;
  bool machine = false;
  std::vector<std::string> tasks;  // ascending byte order
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::vector<std::string> shortcuts;
  std::vector<RegEntry> registry;
  std::vector<std::string> paths;
  std::vector<LoggedRun> uninstall_run;
  // Registry keys that an install created because they did not exist (root
  // and key; no name, no tree), so that the uninstaller removes an emptied
  // key only when it was ours. Written last and only when not empty, so a
  // log without it keeps the form above; a log without it reads as empty.
  std::vector<RegEntry> created_keys;

  bool operator==(const Log&) const = default;
};

inline constexpr std::string_view kLogFileName = "unins000.dat";
inline constexpr std::string_view kUninstallerName = "unins000.exe";

// Reads a log document; nothing for any fault (not JSON, a member missing or
// of the wrong type, a key given twice). Unknown keys are skipped.
std::optional<Log> parse_log(std::string_view bytes);

// The log's exact written form, or nothing when a text is not valid UTF-8.
std::optional<std::string> format_log(const Log& log);

// Whether two paths name the same file for the log: '\' and '/' both
// separate, empty and "." components and a trailing separator do not count,
// a drive letter matches in either case, other components exactly.
bool same_log_path(std::string_view a, std::string_view b);

// Appends `path` unless the list holds the same path already.
void add_unique(std::vector<std::string>& list, const std::string& path);

// Appends a registry item unless an equal one (tree, root, key, name) is there.
void add_reg_entry(std::vector<RegEntry>& list, const RegEntry& entry);

// The log an install begins with: `previous` (the folder's current log) is
// continued when its id equals the application's byte for byte, otherwise a
// new log is started; name, id, machine and the sorted tasks are set.
Log start_log(std::optional<Log> previous, const App& app, bool all_users, const std::set<std::string>& tasks);

}  // namespace quelva::setup
