// The setup manifest: everything the installer knows about what it installs,
// read from the program's MANIFEST resource (one JSON document).
//
// The reader is strict: keys are matched exactly, a key given twice, an
// unknown key (except in a packed-file record, where it is skipped), a
// missing required key, a wrong JSON type or a null where null is not
// allowed make the whole document invalid. Numbers are decimal integers
// without sign. Absent optional keys take the defaults written beside the
// fields below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelva::setup {

enum class Scope { User, Machine, Ask };
enum class RegUninstall { Value, Key, Keep };

struct App {
  std::string id;        // a GUID, with or without braces
  std::string name;
  std::string version;
  std::string publisher;    // ""
  std::string url;          // ""
  std::string support_url;  // ""
  std::string dir;          // default install folder, with placeholders
  Scope scope = Scope::Ask;
  std::vector<std::string> delete_patterns;  // key "delete"
  std::optional<std::string> uninstall_icon;
  std::optional<std::string> icon;     // builder-side
  std::optional<std::string> license;  // builder-side
  std::string output;                  // builder-side
};

struct Task {
  std::string name;
  std::string label;
  bool checked = true;
};

// Builder-side; checked, not used by the installer.
struct File {
  std::string source;
  std::string dest;
  std::optional<std::string> rename;
  std::optional<std::string> task;
};

struct Packed {
  std::string dest;  // with placeholders
  uint64_t size = 0;
  std::optional<std::string> task;
};

struct Shortcut {
  std::string path;  // without ".lnk"
  std::string target;
  std::string args;
  std::optional<std::string> task;
};

// A number is a REG_DWORD; a string is REG_SZ or REG_EXPAND_SZ.
using RegValue = std::variant<uint32_t, std::string>;

struct Registry {
  std::string root;  // "HKA", "HKLM", anything else is HKCU
  std::string key;
  std::optional<std::string> name;  // none: the key's default value
  RegValue value;
  std::optional<std::string> type;  // "expand" writes REG_EXPAND_SZ
  RegUninstall uninstall = RegUninstall::Value;
  std::optional<std::string> task;
  std::optional<std::string> each;  // builder-side
};

struct PathEntry {
  std::string dir;
  std::optional<std::string> task;
};

struct Run {
  std::string file;
  std::string args;
  bool hidden = false;
  bool wait = true;
  bool launch = false;
  std::optional<std::string> if_param;
  bool as_user = false;
  std::optional<std::string> task;
};

struct Manifest {
  App app;
  std::map<std::string, std::vector<std::string>> lists;  // builder-side
  std::map<std::string, std::string> defines;             // builder-side
  std::vector<Task> tasks;                                 // key "task"
  std::vector<File> files;                                 // key "file"
  std::vector<Shortcut> shortcuts;                         // key "shortcut"
  std::vector<Registry> registry;
  std::vector<PathEntry> paths;  // key "path"
  std::vector<Run> run;
  std::vector<Run> uninstall_run;
  std::vector<Packed> packed;
  std::optional<std::string> license_text;
};

// The manifest with every default filled in, or nothing when the document
// breaks any rule. Why it failed is not reported: the setup only says it is
// damaged.
std::optional<Manifest> parse_manifest(std::string_view bytes);

}  // namespace quelva::setup
