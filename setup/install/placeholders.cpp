/*
 * Holds the text and path rules an install decides by: filling in placeholders, choosing entries
 * by task or parameter, matching wildcards, ordering folders and picking or checking the install
 * folder. The functions keep no state and work only on their arguments, so they can be called in
 * any order. The launch test builds on the task test, and the argument and folder functions build
 * on placeholder expansion.
 */
#include "setup/install/placeholders.h"

#include <algorithm>

#include "core/utf8.h"
#include "core/win_args.h"
#include "setup/sys/text.h"

namespace quelva::setup {

// One pass from left to right: an inserted value is not scanned again, so a brace inside it stays
// as it is. With "{app}" set to "C:\X", "{app}\{no}" gives "C:\X\{no}", as an unknown name is
// copied unchanged. The first matching table entry wins.
std::string expand_placeholders(const PlaceholderTable& table, std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      const std::pair<std::string, std::string>* hit = nullptr;
      for (const auto& entry : table) {
        if (text.substr(i, entry.first.size()) == entry.first) {
          hit = &entry;
          break;
        }
      }
      if (hit) {
        out += hit->second;
        i += hit->first.size();
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string expand_args(const PlaceholderTable& table, std::string_view args) {
  std::string out;
  // Splitting comes before expanding, so a value with blanks, such as "C:\Program Files\X", stays
  // within its one argument and is quoted afterwards.
  for (const std::string& arg : split_arguments(args)) {
    if (!out.empty()) out.push_back(' ');
    out += quote_windows_arg(expand_placeholders(table, arg));
  }
  return out;
}

bool task_selected(const std::optional<std::string>& task, const std::set<std::string>& selected) {
  return !task || selected.count(*task) > 0;
}

// "mode=full" looks up the key in upper case and compares the value without regard to ASCII case,
// so `params` must hold upper-case keys. Only the first '=' splits. Without '=' the parameter must
// be present with an empty value.
bool if_param_matches(const std::optional<std::string>& if_param,
                      const std::map<std::string, std::string>& params) {
  if (!if_param) return true;
  size_t eq = if_param->find('=');
  std::string key = eq == std::string::npos ? *if_param : if_param->substr(0, eq);
  std::string wanted = eq == std::string::npos ? std::string() : if_param->substr(eq + 1);
  auto it = params.find(upper_case(key));
  return it != params.end() && ascii_iequal(it->second, wanted);
}

bool any_launch_entry(const std::vector<Run>& runs, const std::set<std::string>& selected) {
  return std::any_of(runs.begin(), runs.end(),
                     [&](const Run& r) { return r.launch && task_selected(r.task, selected); });
}

namespace {

// The length of the scalar value starting at s[i] (an invalid byte is one).
size_t char_len(std::string_view s, size_t i) {
  size_t len;
  decode_utf8(s, i, len);
  return len;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
  // Iterative form of the recursive rule: on a mismatch after a star, let
  // the star take one more character of the name and try again.
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes nothing. For "*.txt" and "a.b.txt" it grows one character at a time
      // until it covers "a.b". A later star replaces the remembered one, as going back to an
      // earlier star can't help.
      star_p = ++p;
      star_n = n;
      continue;
    }
    if (p < pattern.size()) {
      // Lengths are those of whole characters, so '?' takes a multi-byte character at once and a
      // retry never starts in the middle of one.
      size_t pl = char_len(pattern, p), nl = char_len(name, n);
      if (pattern[p] == '?') {
        p += 1, n += nl;
        continue;
      }
      if (pattern.substr(p, pl) == name.substr(n, nl)) {
        p += pl, n += nl;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    star_n += char_len(name, star_n);
    n = star_n;
    p = star_p;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "C:\a\b" counts 4: drive, root, "a" and "b". "\\srv\share\a" counts 3: prefix, root and "a".
// Repeated and trailing separators add nothing.
size_t path_depth(std::string_view path) {
  size_t depth = 0, i = 0;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    // \\server\share (or \\?\...): the prefix is one component.
    i = 2;
    for (int parts = 0; parts < 2 && i < path.size(); ++parts) {
      while (i < path.size() && !sep(path[i])) ++i;
      // Steps over the separator after the server only; the one after the share is left to be
      // counted as the root.
      if (parts == 0 && i < path.size()) ++i;
    }
    ++depth;
  } else if (path.size() >= 2 && path[1] == ':') {
    i = 2;
    ++depth;
  }
  if (i < path.size() && sep(path[i])) {
    ++depth;  // the root
    while (i < path.size() && sep(path[i])) ++i;
  }
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !sep(path[j])) ++j;
    if (j > i) ++depth;
    while (j < path.size() && sep(path[j])) ++j;
    i = j;
  }
  return depth;
}

// "C:\a\b" (4) comes before "C:\a" (3), so a folder is reached before its parent. Equal depths
// keep their order.
void sort_deeper_first(std::vector<std::string>& dirs) {
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return path_depth(a) > path_depth(b); });
}

// Braces are stripped and put back, so "{X}" and "X" name the same key.
std::string uninstall_key_path(std::string_view app_id) {
  while (!app_id.empty() && (app_id.front() == '{' || app_id.front() == '}')) app_id.remove_prefix(1);
  while (!app_id.empty() && (app_id.back() == '{' || app_id.back() == '}')) app_id.remove_suffix(1);
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" + std::string(app_id) + "}_is1";
}

std::string default_install_dir(std::string_view manifest_dir, const PlaceholderTable& table, bool all_users,
                                const PreviousInstall* previous) {
  // An earlier folder counts only when it was installed for the same scope, and it is used as it
  // stands, without expansion.
  if (previous && previous->machine == all_users) return previous->dir;
  return expand_placeholders(table, manifest_dir);
}

// Nothing means that the folder is already listed and no change is needed.
std::optional<std::string> path_with(const std::string& current, const std::string& folder) {
  size_t i = 0;
  while (i <= current.size()) {
    size_t j = current.find(';', i);
    if (j == std::string::npos) j = current.size();
    if (same_dir(std::string_view(current).substr(i, j - i), folder)) return std::nullopt;
    i = j + 1;
  }
  // A list that ends in ';' gets no second one, which would leave an empty entry: "C:\a;" becomes
  // "C:\a;C:\b".
  if (current.empty() || current.back() == ';') return current + folder;
  return current + ";" + folder;
}

bool is_absolute_install_dir(std::string_view dir) {
  std::string d = trim_trailing_backslash(dir);
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Four characters are the least that name a folder below the drive's root: "C:\a" passes, while
  // "C:\", "C:a" and "C:/a" don't.
  if (d.size() >= 4 && letter(d[0]) && d[1] == ':' && d[2] == '\\') return true;
  // \\server\share\..., \\?\C:\... : at least something after the prefix.
  return d.size() > 2 && d[0] == '\\' && d[1] == '\\' && d.find('\\', 2) != std::string::npos;
}

}  // namespace quelva::setup
