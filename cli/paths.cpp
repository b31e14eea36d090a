/*
 * Derives output folders from the archive path by text alone, without touching the disk. Both
 * public folder functions go through strip_trailing, so a trailing separator does not change the
 * result.
 */
#include "cli/paths.h"

#include <string>

#include "core/os/os.h"

namespace quelva::cli {

namespace fs = std::filesystem;

namespace {

// `path` without trailing separators and trailing "." components, so that
// "dir/a.zip/" and "dir/a.zip/." both end in a.zip.
fs::path strip_trailing(const fs::path& path) {
  fs::path p = path;
  for (;;) {
    const fs::path name = p.filename();
    const bool trailing = name.empty() || name == ".";
    if (!trailing || !p.has_relative_path()) return p;
    fs::path parent = p.parent_path();
    // A parent equal to the path itself would keep the loop running forever.
    if (parent == p) return p;
    if (name == "." && parent.empty()) return p;  // a lone "." stays
    p = parent;
  }
}

}  // namespace

std::optional<fs::path> last_component(const fs::path& path) {
  const fs::path p = strip_trailing(path);
  if (!p.has_relative_path()) return std::nullopt;
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

fs::path folder_part(const fs::path& path) {
  const fs::path p = strip_trailing(path);
  if (!p.has_relative_path()) return p;
  return p.parent_path();
}

fs::path default_output_folder(const fs::path& archive) {
  std::string name;
  if (auto last = last_component(archive)) name = os::path_to_utf8(*last);
  // Cuts at the first dot, so "dir/a.tar.gz" gives "dir/a"; ".zip" leaves nothing and becomes
  // "extracted".
  name = name.substr(0, name.find('.'));
  if (name.empty()) name = "extracted";
  const fs::path folder_name = os::path_from_utf8(name);
  // A path such as ".." has no usable name and is itself taken as the folder, giving
  // "../extracted".
  if (!last_component(archive)) return archive / folder_name;
  return folder_part(archive) / folder_name;
}

fs::path archive_folder(const fs::path& archive) {
  fs::path folder = folder_part(archive);
  // A bare "a.zip" has an empty folder part, which stands for the current directory.
  if (folder.empty()) return ".";
  return folder;
}

}  // namespace quelva::cli
