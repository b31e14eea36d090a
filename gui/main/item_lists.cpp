/*
 * Converts paths and arguments to text and back, and decides which names and places count as the
 * program's own list files. split_item_lines reads what join_item_lines and queue_lines write,
 * because it skips the empty piece after a final break. merge_add_paths builds on it and takes its
 * existence check as a callback from the caller.
 */
#include "gui/main/item_lists.h"

#include <set>

namespace quelva::gui {

std::string join_windows_args(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += quote_windows_arg(a);
  }
  return out;
}

std::vector<std::string> elevated_arguments(const Path& archive, const ExtractJob& job,
                                            const std::optional<Path>& items_file) {
  std::vector<std::string> args{"x", os::path_to_utf8(archive), "-o", os::path_to_utf8(job.output)};
  if (job.selection && items_file) {
    args.insert(args.end(), {"--items", os::path_to_utf8(*items_file), "--base", job.selection->base});
  }
  return args;
}

std::string join_item_lines(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out.push_back('\n');
    out += items[i];
  }
  return out;
}

std::vector<std::string> split_item_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    // Only a "\r" before a break is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

namespace {

bool all_digits(std::string_view s) {
  // Twenty digits are enough for any unsigned 64-bit number; an empty text is no number.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool has_form(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".txt";
  // Demands at least one character between prefix and suffix, which also keeps the length
  // subtraction below from wrapping: "items-3.txt" leaves "3", "items-.txt" is refused.
  if (name.size() <= prefix.size() + kSuffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  return all_digits(name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size()));
}

}  // namespace

bool is_item_list_name(std::string_view name) { return has_form(name, "elevate-") || has_form(name, "items-"); }

bool is_own_item_list(const Path& file, const Path& program_temp) {
  std::optional<std::string> name = os::path_to_utf8_exact(file.filename());
  if (!name || !is_item_list_name(*name)) return false;
  Path folder = file.parent_path();
  // A dotted folder would fool the comparison below: for C:\T\Quelva\..\items-1.txt the folder's
  // parent reads C:\T\Quelva, although the file lies in C:\T.
  if (folder.filename().empty() || folder.filename() == "." || folder.filename() == "..") return false;
  return os::path_identity(folder.parent_path()) == os::path_identity(program_temp);
}

bool is_access_denied(const CoreError& e) {
  switch (e.kind()) {
    case CoreErrorKind::Io:
    case CoreErrorKind::RawIo:
      return e.io().kind() == IoKind::PermissionDenied || e.io().os_code() == std::optional<int>(5);
    case CoreErrorKind::Rar:
      return e.rar_error().code == UnrarError::kCreate;
    default:
      return false;
  }
}

std::vector<Path> merge_add_paths(const std::vector<Path>& own, std::string_view queue_text,
                                  const std::function<bool(const Path&)>& exists) {
  std::vector<Path> out;
  std::set<std::string> seen;
  auto take = [&](const Path& p) {
    // insert reports false for a repeated path, so the first occurrence keeps its place and
    // spelling.
    if (seen.insert(os::path_identity(p)).second) out.push_back(p);
  };
  for (const Path& p : own) take(p);
  for (const std::string& line : split_item_lines(queue_text)) {
    Path p = os::path_from_utf8(line);
    if (p.is_absolute() && exists(p)) take(p);
  }
  return out;
}

// The break after every path, the last included, keeps blocks appended by different senders from
// running together.
std::string queue_lines(const std::vector<Path>& paths) {
  std::string out;
  for (const Path& p : paths) {
    out += os::path_to_utf8(p);
    out.push_back('\n');
  }
  return out;
}

}  // namespace quelva::gui
