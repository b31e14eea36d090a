/*
 * Builds the command line of the elevated copy and the names of its error folder and file, and
 * checks such a path when it is handed in. It works on text alone. The name builders and the check
 * follow the same shapes, so a changed name must be changed in both, or the copy refuses the path
 * its parent chose.
 */
#include <string>

#include "core/utf8.h"
#include "core/win_args.h"
#include "setup/install/relaunch.h"
#include "setup/sys/text.h"

namespace quelva::setup {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Lower case only: "ab12" passes, "AB12" and an empty text do not.
bool all_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

constexpr std::string_view kPrefix = "kelto-setup-";

}  // namespace

std::vector<std::string> elevated_arguments(const InstallOptions& o, std::string_view error_file) {
  std::vector<std::string> args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/ELEVATED", "/ALLUSERS", "/DIR=" + o.dir};
  std::string tasks;
  for (const std::string& t : o.tasks) {
    if (!tasks.empty()) tasks.push_back(',');
    tasks += t;
  }
  // Tasks "a" and "b" give "/TASKS=a,b". With none selected "/TASKS=" is still passed, so the
  // empty choice is stated too.
  args.push_back("/TASKS=" + tasks);
  args.push_back("/ERRFILE=" + std::string(error_file));
  // The three names written above are left out: parse_switches keeps the last value of a repeated
  // name, so a second DIR here would override the settled one.
  for (const auto& [name, value] : o.params)
    if (name != "DIR" && name != "TASKS" && name != "ERRFILE") args.push_back("/" + name + "=" + value);
  return args;
}

std::string elevated_parameter_text(const InstallOptions& o, std::string_view error_file) {
  std::string text;
  for (const std::string& a : elevated_arguments(o, error_file)) {
    if (!text.empty()) text.push_back(' ');
    text += quote_windows_arg(a);
  }
  return text;
}

std::string error_folder_name(unsigned long pid, std::string_view random_hex) {
  return std::string(kPrefix) + std::to_string(pid) + "-" + std::string(random_hex);
}

std::string error_file_name(unsigned long pid) { return std::string(kPrefix) + std::to_string(pid) + ".err"; }

bool acceptable_error_file(std::string_view path) {
  if (!is_absolute_install_dir(path)) return false;
  size_t slash = path.find_last_of('\\');
  std::string_view file = path.substr(slash + 1);
  std::string_view folder_path = path.substr(0, slash);
  size_t slash2 = folder_path.find_last_of('\\');
  if (slash2 == std::string_view::npos) return false;
  std::string_view folder = folder_path.substr(slash2 + 1);
  // kelto-setup-<pid>.err inside kelto-setup-<pid>-<hex>, the same pid.
  if (file.substr(0, kPrefix.size()) != kPrefix || file.size() < kPrefix.size() + 5) return false;
  if (file.substr(file.size() - 4) != ".err") return false;
  // The prefix has 12 characters, so "kelto-setup-42.err" with its 18 leaves 18 - 12 - 4 = 2 for
  // the digits. The size check above ensures at least one.
  std::string_view pid = file.substr(kPrefix.size(), file.size() - kPrefix.size() - 4);
  if (!all_digits(pid)) return false;
  // The closing hyphen keeps a file of pid 4 from matching a folder of pid 42.
  std::string want = std::string(kPrefix) + std::string(pid) + "-";
  if (folder.substr(0, want.size()) != want) return false;
  std::string_view random = folder.substr(want.size());
  // The splits above look at backslashes only, so a forward slash is refused, as are "." and ".."
  // steps inside the path.
  return random.size() >= 16 && all_hex(random) && path.find('/') == std::string_view::npos &&
         path.find("\\..\\") == std::string_view::npos && path.find("\\.\\") == std::string_view::npos;
}

std::string elevated_failure_text(unsigned long exit_code, const std::optional<std::string>& text) {
  if (text && is_valid_utf8(*text)) return *text;
  return "Setup ended with code " + std::to_string(exit_code) + ".";
}

}  // namespace quelva::setup
