/*
 * Extracts one entry into a numbered folder so that the window can open the copy, and looks after
 * the temporary folder those copies live in. plan_open checks the entry and fills in paths and
 * selection; the caller adds the shared record, generation and notify before start_open_thread
 * hands the job to a detached thread. The result, good or bad, is queued in BrowseShared before
 * the notification. The removal functions look at each name without following links and descend
 * into real folders only.
 */
#include "gui/browse/open_entry.h"

#include <exception>
#include <utility>

#include "core/lib.h"
#include "core/os/os.h"
#include "core/sink.h"
#include "gui/app/detached.h"
#include "gui/main/item_lists.h"

namespace quelva::gui {

namespace {

// Folders nested deeper than this are not walked; ours are one or two deep.
constexpr int kMaxRemoveDepth = 64;

// Removes a name that is not a real folder: a file, or a link (on Windows a
// link to a folder and a junction go with RemoveDirectory, which removes the
// link and leaves its target alone).
bool remove_name(const Path& p, os::FileType type) {
  if (os::remove_file(p).ok()) return true;
  // The type is the one stat saw without following, so a link is removed here as a name and its
  // target is never listed.
  if (type == os::FileType::Symlink) return os::remove_dir(p).ok();
  // A read-only file: clear the flag and try again.
  if (type == os::FileType::Regular && os::set_readonly(p, false).ok()) return os::remove_file(p).ok();
  return false;
}

// Empties `folder` but leaves the folder itself to the caller. A failure is remembered and the
// loop goes on, so one file held open does not keep its neighbours; true means that nothing is
// left below.
bool remove_below(const Path& folder, int depth) {
  if (depth > kMaxRemoveDepth) return false;
  auto names = os::list_dir(folder);
  if (!names.ok()) return false;
  bool all = true;
  for (const Path& name : *names) {
    const Path child = folder / name;
    auto info = os::stat(child, /*follow=*/false);
    if (!info.ok()) {
      all = false;
      continue;
    }
    if (info->type == os::FileType::Directory) {
      // `all` stands last on purpose: put first, an earlier failure would short-circuit the
      // removal of this child.
      all = remove_below(child, depth + 1) && os::remove_dir(child).ok() && all;
    } else {
      all = remove_name(child, info->type) && all;
    }
  }
  return all;
}

// Whether `name` is a process id as this program writes one: decimal
// digits without a leading zero, within 32 bits.
std::optional<uint32_t> pid_of_name(const std::string& name) {
  // UINT32_MAX, 4294967295, has ten digits, so longer names cannot fit, and ten digits cannot
  // overflow the 64-bit sum below. The zero test also refuses "0" itself.
  if (name.empty() || name.size() > 10 || name[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// "docs/img/a.png" gives "docs/img"; a path without a slash gives an empty string.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

Path browse_temp_folder(const Path& program_temp, uint32_t pid) { return program_temp / std::to_string(pid); }

bool remove_tree_no_follow(const Path& folder) {
  auto info = os::stat(folder, /*follow=*/false);
  // A folder that is already missing counts as removed; any other stat error counts as a failure.
  if (!info.ok()) return info.error().kind() == IoKind::NotFound;
  if (info->type != os::FileType::Directory) return remove_name(folder, info->type);
  const bool below = remove_below(folder, 0);
  // The folder's own removal is tried even when something below failed, but the result is true
  // only when both succeeded.
  return os::remove_dir(folder).ok() && below;
}

bool remove_browse_temp_folder(const Path& folder) {
  auto info = os::stat(folder, /*follow=*/false);
  if (!info.ok()) return info.error().kind() == IoKind::NotFound;
  if (info->type != os::FileType::Directory) return remove_name(folder, info->type);
  auto names = os::list_dir(folder);
  if (names.ok()) {
    for (const Path& name : *names) {
      const Path child = folder / name;
      auto child_info = os::stat(child, /*follow=*/false);
      if (!child_info.ok()) continue;
      // Only regular files directly in this folder are kept as item lists; a folder or link with
      // such a name is removed like the rest.
      if (child_info->type == os::FileType::Regular && is_item_list_name(os::path_to_utf8(name))) continue;
      if (child_info->type == os::FileType::Directory) {
        // The child already lies one level down, hence depth 1. Its result is not kept, because
        // the final remove_dir decides the return value.
        if (remove_below(child, 1)) (void)os::remove_dir(child);
      } else {
        remove_name(child, child_info->type);
      }
    }
  }
  // A kept item list or anything that could not be removed leaves the folder non-empty, so this
  // fails and the caller gets false.
  return os::remove_dir(folder).ok();
}

size_t remove_stale_temp_folders(const Path& program_temp, uint32_t own_pid,
                                 const std::function<bool(uint32_t)>& process_alive) {
  auto names = os::list_dir(program_temp);
  if (!names.ok()) return 0;
  size_t removed = 0;
  for (const Path& name : *names) {
    const std::optional<uint32_t> pid = pid_of_name(os::path_to_utf8(name));
    if (!pid || *pid == own_pid) continue;
    const Path folder = program_temp / name;
    auto info = os::stat(folder, /*follow=*/false);
    if (!info.ok() || info->type != os::FileType::Directory) continue;
    // Asked last, so the callback sees only process ids other than our own that name a real
    // folder.
    if (process_alive(*pid)) continue;
    if (remove_tree_no_follow(folder)) ++removed;
  }
  return removed;
}

CoreResult<OpenJob> plan_open(const std::vector<BrowseEntry>& tree, EntryIndex index, const Path& archive,
                              const Path& temp_folder, uint32_t n, Options options) {
  // Entry 0 is the root of the tree, not a file, and an index past the end may come from a tree
  // that has since been replaced.
  if (index == 0 || index >= tree.size()) return CoreError::unsupported("opening that entry");
  const BrowseEntry& e = tree[index];
  if (e.is_folder()) return CoreError::unsupported("opening a folder as a file");
  OpenJob job;
  job.archive = archive;
  job.folder = temp_folder / std::to_string(n);
  // The name the extraction gives the file, by its own rules: a name it
  // would refuse is refused before anything is written.
  QV_TRY_ASSIGN(job.target, join_entry_path(job.folder, e.name));
  // A name that adds nothing to the path would make the folder itself the file to open.
  if (job.target == job.folder) return CoreError::unsafe_path(e.name);
  Selection selection;
  selection.files = {e.path};
  // The target holds the entry's name alone, so the base has to take off the folders before it:
  // for "docs/a.txt" the base is "docs".
  selection.base = parent_of(e.path);
  options.selection = std::move(selection);
  job.options = std::move(options);
  job.entry = index;
  return job;
}

void extract_for_open(OpenJob job, const ExtractFn& extract) {
  CoreResult<Summary> done = [&]() -> CoreResult<Summary> {
    try {
      if (extract) return extract(job.archive, job.folder, job.options);
      return extract_archive(job.archive, job.folder, job.options);
    } catch (const std::bad_alloc&) {
      return CoreError::raw_io(IoError::with_message(IoKind::OutOfMemory, "out of memory"));
    }
  }();
  OpenResult r;
  r.entry = job.entry;
  // The generation is only carried along: push_open, unlike put_listing, drops nothing, so whoever
  // takes the result has to compare it.
  r.generation = job.generation;
  if (done.ok())
    r.result = job.target;
  else
    r.result = std::move(done).error();
  job.shared->push_open(std::move(r));
  if (job.notify) job.notify();
}

bool start_open_thread(OpenJob job) {
  // As in start_listing_thread, the job is shared so that entry, generation and notify can still
  // be read here when no thread starts.
  auto owned = std::make_shared<OpenJob>(std::move(job));
  const std::optional<std::string> failed = start_detached([owned] { extract_for_open(std::move(*owned)); });
  if (!failed) return true;
  OpenResult r;
  r.entry = owned->entry;
  r.generation = owned->generation;
  r.result = CoreError::raw_io(IoError::with_message(IoKind::Other, *failed));
  owned->shared->push_open(std::move(r));
  if (owned->notify) owned->notify();
  return false;
}

Path items_file_path(const Path& temp_folder, uint32_t n) {
  return temp_folder / ("items-" + std::to_string(n) + ".txt");
}

IoResult<Path> write_items_file(const Path& temp_folder, uint32_t n, const std::vector<std::string>& items) {
  QV_TRY(os::create_dirs(temp_folder));
  Path path = items_file_path(temp_folder, n);
  // Truncating means that a file left under the same number is replaced, not appended to.
  QV_TRY_ASSIGN(os::File f, os::File::create_truncate(path));
  const std::string text = join_item_lines(items);
  QV_TRY(f.write_all(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return path;
}

}  // namespace quelva::gui
