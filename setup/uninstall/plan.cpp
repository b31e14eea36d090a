/*
 * Decides by text alone what an uninstall may remove, and builds the names and command lines its
 * two stages use. The checks work on strings and never look at the disk or registry, so a caller
 * must pass a logged item through the matching check before acting on it. Each name builder has a
 * matching recognizer, and the two must change together.
 */
#include "setup/uninstall/plan.h"

#include "core/win_args.h"
#include "setup/install/placeholders.h"
#include "setup/sys/text.h"

namespace quelva::setup {

namespace {

constexpr std::string_view kCopyPrefix = "kelto-uninstall-";

// Keeps empty parts, so a doubled backslash shows up as an empty component that the callers
// reject. Empty input gives one empty part.
std::vector<std::string_view> split_components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool all_of(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

}  // namespace

bool is_below(std::string_view path, std::string_view folder) {
  std::string f = trim_trailing_backslash(folder);
  if (f.empty() || path.find('/') != std::string_view::npos || folder.find('/') != std::string_view::npos)
    return false;
  // For the folder C:\App, C:\App\x.dll passes, while C:\Apple\x fails because the character at
  // index 6 is 'l' and not a backslash. The length test comes first so that this index exists.
  if (path.size() <= f.size() + 1 || path[f.size()] != '\\' || !ascii_iequal(path.substr(0, f.size()), f))
    return false;
  for (std::string_view c : split_components(path.substr(f.size() + 1)))
    if (c.empty() || c == "." || c == "..") return false;
  return true;
}

bool is_shortcut_path(std::string_view path) {
  return is_absolute_install_dir(path) && path.size() > 4 && ascii_iequal(path.substr(path.size() - 4), ".lnk");
}

bool may_delete_tree(std::string_view key) {
  std::string k = trim_trailing_backslash(key);
  std::vector<std::string_view> parts = split_components(k);
  for (std::string_view c : parts)
    if (c.empty()) return false;
  // Software\Vendor\App has three parts and passes; Software\Vendor has two and doesn't.
  return parts.size() >= 3 && ascii_iequal(parts[0], "Software");
}

bool key_was_created(const Log& log, std::string_view root, std::string_view key) {
  for (const RegEntry& k : log.created_keys)
    if (k.root == root && ascii_iequal(trim_trailing_backslash(k.key), trim_trailing_backslash(key))) return true;
  return false;
}

// Removing a from "a;;b" gives ";b": the empty item is kept, and `first`, not an empty `kept`,
// decides on the separator. Returning nothing lets the caller skip the write.
std::optional<std::string> path_without(const std::string& current, const std::string& folder) {
  std::string kept;
  bool dropped = false, first = true;
  size_t i = 0;
  while (i <= current.size()) {
    size_t j = current.find(';', i);
    if (j == std::string::npos) j = current.size();
    std::string_view item = std::string_view(current).substr(i, j - i);
    if (same_dir(item, folder)) {
      dropped = true;
    } else {
      if (!first) kept.push_back(';');
      kept += item;
      first = false;
    }
    i = j + 1;
  }
  if (!dropped) return std::nullopt;
  return kept;
}

std::string second_stage_parameters(const std::string& folder, const std::set<std::string>& bare) {
  std::string text = quote_windows_arg("/APPDIR=" + folder);
  // ELEVATED belongs to the first stage's relaunch and isn't passed on.
  for (const std::string& b : bare)
    if (b != "ELEVATED") text += " " + quote_windows_arg("/" + b);
  return text;
}

std::string temporary_copy_name(unsigned long pid) {
  return std::string(kCopyPrefix) + std::to_string(pid) + ".exe";
}

bool is_temporary_copy_name(std::string_view name) {
  // The length test demands at least one character between prefix and extension, and keeps the
  // subtractions below from wrapping.
  if (name.size() <= kCopyPrefix.size() + 4 || name.substr(0, kCopyPrefix.size()) != kCopyPrefix) return false;
  if (!ascii_iequal(name.substr(name.size() - 4), ".exe")) return false;
  return all_of(name.substr(kCopyPrefix.size(), name.size() - kCopyPrefix.size() - 4), "0123456789");
}

std::string private_copy_folder_name(unsigned long pid, std::string_view random_hex) {
  return std::string(kCopyPrefix) + std::to_string(pid) + "-" + std::string(random_hex);
}

bool is_private_copy_folder_name(std::string_view name) {
  if (name.substr(0, kCopyPrefix.size()) != kCopyPrefix) return false;
  std::string_view rest = name.substr(kCopyPrefix.size());
  // The first dash after the prefix ends the process id: "4120-" and then exactly 16 lowercase hex
  // digits.
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view random = rest.substr(dash + 1);
  return all_of(rest.substr(0, dash), "0123456789") && random.size() == 16 && all_of(random, "0123456789abcdef");
}

// The ping only passes time, about two seconds, so the process can end and release its file before
// del runs.
std::string self_delete_command(std::string_view system, std::string_view copy,
                                const std::optional<std::string>& folder) {
  std::string sys = trim_trailing_backslash(system);
  // The line must not start with a quote, or cmd.exe drops the first and
  // the last quote of it; the system folder has no blanks.
  std::string text = "/c " + sys + "\\PING.EXE 127.0.0.1 -n 3 >nul & del /f /q \"" + std::string(copy) + "\"";
  // Without /s, rmdir removes the folder only if it is empty, so it has to follow the del.
  if (folder) text += " & rmdir \"" + *folder + "\"";
  return text;
}

}  // namespace quelva::setup
