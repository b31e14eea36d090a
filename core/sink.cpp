// The Sink: selection and naming of entries, output files and conflicts,
// whole-file background writes, streamed writes, copy loops, and the run
// checks (pause, cancel, first background error).
//
// Counting rules in one place:
//  - files/bytes: a file completely written (test run: decoded and checked);
//  - dirs: a folder entry created or met;
//  - skipped: links and special entries, never created;
//  - kept: an existing file left in place by the conflict policy.
// An entry that does not complete leaves nothing: its file is removed (and
// a file it was to replace stays as it was).
#include "core/sink.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>

#include "core/whole.h"

namespace quelva {

// --- SinkShared -------------------------------------------------------------------

bool SinkShared::is_cancelled() const {
  return cancelled.load() || (progress && progress->cancel.load());
}

Summary SinkShared::summary() const {
  return Summary{files.load(), dirs.load(), bytes.load(), skipped.load(), kept.load()};
}

void SinkShared::add_done_bytes(uint64_t n) const {
  if (progress) progress->done_bytes.fetch_add(n);
}

void SinkShared::add_file_done() const {
  if (progress) progress->files_done.fetch_add(1);
}

void SinkShared::count_file(uint64_t n) {
  files.fetch_add(1);
  bytes.fetch_add(n);
  add_file_done();
}

// --- run ---------------------------------------------------------------------------

CoreResult<Sink> make_sink(const Options& options, std::optional<fs::path> dest) {
  QV_TRY_ASSIGN(auto pool, make_writer_pool(options.threads));
  Sink sink;
  sink.dest = std::move(dest);
  sink.writer_pool = std::move(pool);
  sink.shared = std::make_shared<SinkShared>();
  sink.shared->conflict = options.conflict;
  sink.shared->progress = options.progress;
  sink.shared->write_budget = write_budget_limit();
  sink.shared->writer = sink.writer_pool.get();
  sink.shared->dest = sink.dest;
  if (options.selection) {
    SinkFilter filter;
    for (const auto& f : options.selection->files) {
      std::string n = normalize_entry_name(f);
      if (!n.empty()) filter.requested.insert(std::move(n));
    }
    filter.base = normalize_entry_name(options.selection->base);
    sink.filter = std::move(filter);
  }
  return sink;
}

namespace {

// Waits on pending_changed (lock held) until `done`. The writer pool lets a
// few posted writes wait for company before it wakes a worker, so a waiter
// wakes one for them, and again after each look: other threads may post
// while it waits.
template <class Done>
void wait_for_writes(SinkShared& shared, std::unique_lock<std::mutex>& lock, Done done) {
  for (;;) {
    if (done()) return;
    if (shared.writer) {
      lock.unlock();
      shared.writer->flush();
      lock.lock();
      if (done()) return;
    }
    shared.pending_changed.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace

void wait_for_pending(SinkShared& shared) {
  std::unique_lock<std::mutex> lock(shared.pending_mutex);
  wait_for_writes(shared, lock, [&] { return shared.pending_count == 0; });
}

CoreResult<Summary> end_run(Sink& sink, Status driver_result) {
  SinkShared& sh = *sink.shared;
  wait_for_pending(sh);
  std::optional<CoreError> background;
  {
    std::lock_guard<std::mutex> lock(sh.first_error_mutex);
    background.swap(sh.first_error);
    sh.first_error_set.store(false, std::memory_order_relaxed);
  }
  if (sh.is_cancelled()) return CoreError::cancelled();
  if (!driver_result.ok()) return map_password_error(std::move(driver_result).error());
  if (background) return std::move(*background);
  return sh.summary();
}

// --- run checks ----------------------------------------------------------------------

bool wait_while_paused(const JobProgress* progress) {
  if (!progress) return false;
  while (progress->pause.load() && !progress->cancel.load()) os::sleep_ms(kPausePollMs);
  return progress->cancel.load();
}

Status check_running(SinkShared& shared) {
  if (wait_while_paused(shared.progress.get())) return CoreError::cancelled();
  if (shared.cancelled.load()) return CoreError::cancelled();
  if (shared.progress && shared.progress->cancel.load()) return CoreError::cancelled();
  std::optional<CoreError> stored;
  if (shared.first_error_set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(shared.first_error_mutex);
    stored.swap(shared.first_error);
    shared.first_error_set.store(false, std::memory_order_relaxed);
  }
  if (stored) return std::move(*stored);
  return {};
}

namespace {

// Before an entry written on the calling thread, which may take long: small
// files posted before it are not left waiting for a batch meanwhile.
void wake_writers(const Sink& sink) {
  if (sink.writer_pool) sink.writer_pool->flush();
}

}  // namespace

// --- names and selection ------------------------------------------------------------

std::string normalize_entry_name(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  size_t start = s.find_first_not_of('/');
  if (start == std::string::npos) return {};
  size_t end = s.find_last_not_of('/');
  s = s.substr(start, end - start + 1);
  size_t pos = 0;
  while (s.compare(pos, 2, "./") == 0) {
    pos += 2;
    while (pos < s.size() && s[pos] == '/') ++pos;
  }
  s.erase(0, pos);
  if (s == ".") return {};
  return s;
}

bool is_selected(const Sink& sink, std::string_view name) {
  if (!sink.filter) return true;
  const auto& requested = sink.filter->requested;
  if (requested.empty()) return false;
  const std::string n = normalize_entry_name(name);
  if (requested.count(n)) return true;
  // A requested folder selects everything below it at any depth.
  for (size_t slash = n.find('/'); slash != std::string::npos; slash = n.find('/', slash + 1))
    if (requested.count(n.substr(0, slash))) return true;
  return false;
}

namespace {

// A part that would climb out of the folder, name a drive, a stream or a
// device, or that the system would store under another name.
bool unsafe_part(std::string_view part) {
  if (part.find_first_not_of(". ") == std::string_view::npos) return true;  // "..", "...", " ", ". ."
  if (part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos) return true;
  return os::name_part_refused(part);
}

}  // namespace

namespace {

// Whether an entry's parts joined to `folder` follow a separator (as
// operator/= decides: not after "out/", "/" or a bare drive "C:").
bool needs_separator(const fs::path& folder) {
  return folder.has_filename() || (!folder.has_root_directory() && folder.is_absolute());
}

// Appends one name part to native path text, in the system's form.
template <class Text>
void append_native(Text& out, std::string_view part) {
  if constexpr (std::is_same_v<typename Text::value_type, char>) out.append(part);
  else out.append(os::path_from_utf8(part).native());
}

// Calls `visit` with each part of `name` between separators ('/' or '\\')
// that names something (not empty, not "."), until it returns false.
template <class Visit>
void for_each_part(std::string_view name, Visit&& visit) {
  for (size_t begin = 0, i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      std::string_view part = name.substr(begin, i - begin);
      begin = i + 1;
      if (part.empty() || part == ".") continue;
      if (!visit(part)) return;
    }
  }
}

// Appends the usable parts of `name` to the native text of a folder (as
// join_entry_path); false when the name came to nothing. Builds nothing for
// a refused name.
CoreResult<bool> append_entry_parts(std::string_view name, bool separator_first, fs::path::string_type& out) {
  // Check every part before touching the text, so a refused name builds
  // nothing.
  size_t usable = 0;
  bool refused = false;
  for_each_part(name, [&](std::string_view part) {
    refused = unsafe_part(part);
    ++usable;
    return !refused;
  });
  if (refused) return CoreError::unsafe_path(std::string(name));
  if (usable == 0) return false;
  // Then each part once, in the system's form, one separator between them.
  bool need_separator = separator_first;
  for_each_part(name, [&](std::string_view part) {
    if (need_separator) out.push_back(fs::path::preferred_separator);
    need_separator = true;
    append_native(out, part);
    return true;
  });
  return true;
}

// The native text of an entry's output path (as output_path) into `out`,
// whose storage is reused; false in a test run. `*nothing` is set when
// the name came to nothing (the output folder itself).
CoreResult<bool> output_native(const Sink& sink, std::string_view name, fs::path::string_type& out,
                               bool* nothing = nullptr) {
  if (!sink.dest) return false;
  out.assign(sink.dest->native());
  std::string normalized;
  std::string_view rest = name;
  if (sink.filter && !sink.filter->base.empty()) {
    const std::string& base = sink.filter->base;
    normalized = normalize_entry_name(name);
    rest = normalized;
    if (normalized == base) rest = {};
    else if (normalized.size() > base.size() && normalized.compare(0, base.size(), base) == 0 &&
             normalized[base.size()] == '/')
      rest = std::string_view(normalized).substr(base.size() + 1);
  }
  QV_TRY_ASSIGN(bool appended, append_entry_parts(rest, needs_separator(*sink.dest), out));
  if (nothing) *nothing = !appended;
  return true;
}

}  // namespace

CoreResult<fs::path> join_entry_path(const fs::path& folder, std::string_view name) {
  fs::path::string_type text = folder.native();
  QV_TRY(append_entry_parts(name, needs_separator(folder), text));
  return fs::path(std::move(text));
}

CoreResult<std::optional<fs::path>> output_path(const Sink& sink, std::string_view name) {
  fs::path::string_type text;
  QV_TRY_ASSIGN(bool extracting, output_native(sink, name, text));
  if (!extracting) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(std::move(text)));
}

namespace {

CoreResult<bool> skip_blocked(SinkShared& shared, const fs::path& blocked);

// The output path of a file entry. A name that comes to nothing (".", "./",
// "") would be the output folder itself: UnsafePath.
CoreResult<std::optional<fs::path>> file_output_path(const Sink& sink, std::string_view name) {
  QV_TRY_ASSIGN(auto path, output_path(sink, name));
  if (path && *path == *sink.dest) return CoreError::unsafe_path(std::string(name));
  return path;
}

SinkShared::FolderShard& folder_shard(SinkShared& sh, const std::string& key) {
  return sh.safe_folders[std::hash<std::string>{}(key) % SinkShared::kFolderShards];
}

bool folder_known_safe(SinkShared& sh, const fs::path& folder) {
  const std::string key = os::path_identity(folder);
  SinkShared::FolderShard& shard = folder_shard(sh, key);
  std::shared_lock<std::shared_mutex> lock(shard.mutex);
  return shard.keys.count(key) != 0;
}

void remember_safe_folder(SinkShared& sh, const fs::path& folder) {
  std::string key = os::path_identity(folder);
  SinkShared::FolderShard& shard = folder_shard(sh, key);
  std::unique_lock<std::shared_mutex> lock(shard.mutex);
  shard.keys.insert(std::move(key));
}

// Whether `folder` lies below the output folder by its text (as the paths
// of entries are built: the output folder's text, a separator, parts).
bool below_dest_text(const SinkShared& sh, const fs::path& folder) {
  if (!sh.dest) return false;
  const auto& root = sh.dest->native();
  const auto& text = folder.native();
  if (text.size() <= root.size() || text.compare(0, root.size(), root) != 0) return false;
  const auto at = root.empty() ? text[0] : root.back();
  const auto next = text[root.size()];
  auto is_separator = [](fs::path::value_type c) { return c == fs::path::preferred_separator || c == '/'; };
  return is_separator(next) || (!root.empty() && is_separator(at));
}

// Makes or checks one folder whose parent is known to be a real folder of
// this run below the output folder, without following a link there.
CoreResult<std::optional<fs::path>> make_one_folder(SinkShared& sh, const fs::path& at) {
  using Blocked = std::optional<fs::path>;
  auto made = os::create_dir(at);
  if (!made) {
    if (made.error().kind() != IoKind::AlreadyExists) return io_error_at(at, std::move(made).error());
    auto info = os::stat(at, /*follow=*/false);
    if (!info) return io_error_at(at, std::move(info).error());
    // A link here (or a junction) would take the rest of the name
    // anywhere on the system.
    if (info->type == os::FileType::Symlink)
      return CoreError::unsafe_path(os::path_to_utf8(at.lexically_relative(*sh.dest)));
    if (info->type != os::FileType::Directory) return Blocked(at);
  }
  remember_safe_folder(sh, at);
  return Blocked();
}

// Makes `folder` (see make_output_folders). Returns the path of a file (or
// other non-folder) standing where a folder is needed, if one does.
CoreResult<std::optional<fs::path>> walk_folders(SinkShared& sh, const fs::path& folder) {
  using Blocked = std::optional<fs::path>;
  if (folder.empty()) return Blocked();
  // Files at the top of the output folder, once it is there: no lock.
  if (sh.dest_made.load(std::memory_order_acquire) && folder.native().size() == sh.dest->native().size() &&
      folder == *sh.dest)
    return Blocked();
  if (folder_known_safe(sh, folder)) return Blocked();
  // The common case of a new folder: its parent was made or checked already
  // (an archive lists a folder's parent before it), so only the folder
  // itself is made.
  if (sh.dest_made.load(std::memory_order_acquire) && below_dest_text(sh, folder)) {
    const fs::path parent = folder.parent_path();
    if (parent != folder && folder_known_safe(sh, parent)) return make_one_folder(sh, folder);
  }
  fs::path rel;
  if (sh.dest) {
    rel = folder.lexically_relative(*sh.dest);
    if (!rel.empty() && *rel.begin() == "..") rel.clear();
  }
  if (rel.empty()) {
    // Not below the output folder: made as the caller named it.
    auto made = os::create_dirs(folder);
    if (!made) return io_error_at(folder, std::move(made).error());
    remember_safe_folder(sh, folder);
    return Blocked();
  }
  // The output folder itself is the user's choice, a link or not.
  const fs::path& root = *sh.dest;
  if (!sh.dest_made.load(std::memory_order_acquire)) {
    auto made = os::create_dirs(root);
    if (!made) return io_error_at(root, std::move(made).error());
    remember_safe_folder(sh, root);
    sh.dest_made.store(true, std::memory_order_release);
  }
  fs::path at = root;
  for (const fs::path& part : rel) {
    if (part == ".") continue;
    at /= part;
    if (folder_known_safe(sh, at)) continue;
    QV_TRY_ASSIGN(auto blocked, make_one_folder(sh, at));
    if (blocked) return blocked;
  }
  return Blocked();
}

}  // namespace

Status make_output_folders(SinkShared& shared, const fs::path& folder) {
  QV_TRY_ASSIGN(auto blocked, walk_folders(shared, folder));
  if (blocked) return io_error_at(*blocked, os::not_a_folder());
  return {};
}

namespace {

// Makes the folder of a folder entry at `path` and counts it.
Status make_dir_entry_at(SinkShared& sh, const fs::path& path) {
  QV_TRY_ASSIGN(auto blocked, walk_folders(sh, path));
  if (blocked) {
    // A file where the folder goes: a conflict like any existing name,
    // which only skipping settles.
    QV_TRY_ASSIGN(bool skipped, skip_blocked(sh, *blocked));
    if (skipped) return {};
    return io_error_at(path, os::not_a_folder());
  }
  sh.dirs.fetch_add(1);
  return {};
}

}  // namespace

Status create_dir_entry(const Sink& sink, std::string_view name) {
  QV_TRY(check_running(*sink.shared));
  if (!is_selected(sink, name)) return {};
  QV_TRY_ASSIGN(auto path, output_path(sink, name));
  if (!path) {
    sink.shared->dirs.fetch_add(1);
    return {};
  }
  return make_dir_entry_at(*sink.shared, *path);
}

// --- output files, conflicts, links ------------------------------------------------

CoreError io_error_at(const fs::path& path, IoError error) { return CoreError::io_at(path, std::move(error)); }

IoResult<void> write_all_handle(os::File& file, const uint8_t* data, size_t size) {
  return file.write_all(data, size);
}

void set_output_time(const EntryMeta& meta, os::File& file) {
  if (!meta.mtime) return;
  // Zero and all-ones mean "no time" to the system; the file keeps its own.
  if (meta.mtime->value == 0 || meta.mtime->value == UINT64_MAX) return;
  (void)file.set_mtime(*meta.mtime);
}

IoResult<os::File> create_new_with_parents(const fs::path& path) {
  auto file = os::File::create_new(path);
  if (file || file.error().kind() != IoKind::NotFound) return file;
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    auto made = os::create_dirs(parent);
    if (!made) return std::move(made).error();
  }
  return os::File::create_new(path);
}

namespace {

// Stem and extension of a file name as the rename template uses them.
void split_for_rename(const fs::path& path, std::string& stem, std::string& ext) {
  const std::string name = path.has_filename() ? os::path_to_utf8(path.filename()) : std::string();
  stem = name;
  ext.clear();
  const size_t dot = name.rfind('.');
  if (name != ".." && dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);  // with its dot; "a." keeps "."
  }
}

// The first "{stem} ({n}){ext}" beside `path` with n >= `from` that nothing
// uses yet; `n` receives the number taken.
fs::path free_name_from(const fs::path& path, uint64_t from, uint64_t& n) {
  std::string stem, ext;
  split_for_rename(path, stem, ext);
  const fs::path folder = path.has_filename() ? path.parent_path() : path;
  for (n = from;; ++n) {
    fs::path candidate = folder / os::path_from_utf8(stem + " (" + std::to_string(n) + ")" + ext);
    // Anything of that name, also a folder or a dangling link, takes it.
    if (!os::exists_no_follow(candidate)) return candidate;
  }
}

}  // namespace

fs::path rename_target(const fs::path& path) {
  uint64_t n;
  return free_name_from(path, 1, n);
}

namespace {

// Acts on a conflict choice for the existing `path`.
CoreResult<std::optional<fs::path>> act_on_choice(SinkShared& shared, ConflictChoice choice, const fs::path& path) {
  switch (choice) {
    case ConflictChoice::Overwrite: {
      // The read-only attribute is cleared on the file itself; a link is
      // left alone (overwriting replaces the link, never its target).
      auto info = os::stat(path, /*follow=*/false);
      if (info && info->type == os::FileType::Regular && info->readonly) (void)os::set_readonly(path, false);
      return std::optional<fs::path>(path);
    }
    case ConflictChoice::Rename: return std::optional<fs::path>(rename_target(path));
    case ConflictChoice::Quit:
      shared.cancelled.store(true);
      if (shared.progress) shared.progress->cancel.store(true);
      return CoreError::cancelled();
    case ConflictChoice::Skip:
    default:
      shared.kept.fetch_add(1);
      return std::optional<fs::path>();
  }
}

}  // namespace

namespace {

// The policy's choice for an existing `path`, asking when it asks;
// Cancelled when the run is cancelled before asking.
CoreResult<ConflictChoice> decide_conflict(SinkShared& shared, const fs::path& path,
                                           std::optional<uint64_t> incoming_size,
                                           std::optional<FileTime> incoming_mtime) {
  if (!shared.conflict.is_ask()) return shared.conflict.fixed;

  ConflictChoice choice;
  {
    // The answer may take long: other writers take the queued files meanwhile.
    ThreadPool::Blocking blocking(shared.writer);
    // Held for the whole question, so that a front end sees one question at
    // a time and a waiting thread sees an apply-to-all answer given meanwhile.
    std::lock_guard<std::mutex> question(shared.question_lock);
    std::optional<ConflictChoice> remembered;
    {
      std::lock_guard<std::mutex> lock(shared.remembered_mutex);
      remembered = shared.remembered;
    }
    if (remembered) {
      choice = *remembered;
    } else {
      wait_while_paused(shared.progress.get());
      if (shared.is_cancelled()) return CoreError::cancelled();
      ConflictAnswer answer;
      try {
        answer = (*shared.conflict.ask)(ConflictInfo{path, incoming_size, incoming_mtime});
      } catch (...) {
        // A front end that cannot answer stops the run rather than lose data.
        answer = ConflictAnswer{ConflictChoice::Quit, false};
      }
      if (answer.apply_to_all) {
        std::lock_guard<std::mutex> lock(shared.remembered_mutex);
        shared.remembered = answer.choice;
      }
      choice = answer.choice;
    }
  }
  return choice;
}

// A file (or other non-folder) `blocked` stands where a folder is needed:
// true when the policy skips the entry (counted as kept); Cancelled on a
// quit answer; false otherwise (the caller fails: neither replacing the
// user's file with a folder nor renaming a folder is done).
CoreResult<bool> skip_blocked(SinkShared& shared, const fs::path& blocked) {
  QV_TRY_ASSIGN(ConflictChoice choice, decide_conflict(shared, blocked, std::nullopt, std::nullopt));
  if (choice == ConflictChoice::Skip || choice == ConflictChoice::Quit) {
    QV_TRY(act_on_choice(shared, choice, blocked));
    return true;
  }
  return false;
}

}  // namespace

CoreResult<std::optional<fs::path>> resolve_conflict(SinkShared& shared, const fs::path& path,
                                                     std::optional<uint64_t> incoming_size,
                                                     std::optional<FileTime> incoming_mtime) {
  QV_TRY_ASSIGN(ConflictChoice choice, decide_conflict(shared, path, incoming_size, incoming_mtime));
  return act_on_choice(shared, choice, path);
}

// Far beyond any real folder; only a system that keeps refusing new names
// gets here.
constexpr uint64_t kMaxRenameAttempts = 1000000;

// --- path claims ----------------------------------------------------------------------

PathClaims::Claim& PathClaims::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = o.owner_;
    key_ = o.key_;
    seq_ = o.seq_;
    o.owner_ = nullptr;
  }
  return *this;
}

void PathClaims::Claim::release() {
  if (!owner_) return;
  owner_->leave(key_, seq_);
  owner_ = nullptr;
}

uint64_t PathClaims::key_of(const fs::path::string_type& native) { return os::path_identity_hash(native); }

void PathClaims::leave(uint64_t key, uint64_t seq) {
  Shard& shard = shard_of(key);
  bool others = false;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto& places = shard.places;
    auto it = std::find(places.begin(), places.end(), std::make_pair(key, seq));
    if (it != places.end()) places.erase(it);
    others = std::any_of(places.begin(), places.end(), [&](const auto& p) { return p.first == key; });
  }
  if (others) shard.released.notify_all();
}

bool PathClaims::first_in(const Shard& shard, const Place& place) {
  for (const auto& p : shard.places)
    if (p.first == place.key_) return p.second == place.seq_;
  return false;
}

PathClaims::Place PathClaims::reserve_key(uint64_t key) {
  Place p;
  p.key_ = key;
  Shard& shard = shard_of(key);
  {
    // Numbered under the lock: a shard's places are in the order taken.
    std::lock_guard<std::mutex> lock(shard.mutex);
    p.seq_ = next_seq_.fetch_add(1);
    shard.places.emplace_back(key, p.seq_);
  }
  p.owner_ = this;
  return p;
}

bool PathClaims::is_first(const Place& place) {
  Shard& shard = shard_of(place.key_);
  std::lock_guard<std::mutex> lock(shard.mutex);
  return first_in(shard, place);
}

PathClaims::Claim PathClaims::claim(Place place) {
  Shard& shard = shard_of(place.key_);
  std::unique_lock<std::mutex> lock(shard.mutex);
  shard.released.wait(lock, [&] { return first_in(shard, place); });
  return place;
}

namespace {

// A new file beside `path` for an entry that is to replace it. The name is
// random, so no entry of the archive can know it beforehand and stand in
// its way; it is short, so that a long name of the file replaced still
// leaves room for it.
IoResult<std::pair<os::File, fs::path>> create_temp_sibling(const fs::path& path) {
  const fs::path folder = path.parent_path();
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    uint8_t random[8];
    QV_TRY(os::fill_random(random, sizeof random));
    static const char kHex[] = "0123456789abcdef";
    std::string name = ".quelva-";
    for (uint8_t b : random) {
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 15]);
    }
    name += ".tmp";
    fs::path candidate = folder / os::path_from_utf8(name);
    auto file = os::File::create_new(candidate);
    if (file) return std::make_pair(std::move(file).value(), std::move(candidate));
    if (file.error().kind() != IoKind::AlreadyExists || attempt == kAttempts) return std::move(file).error();
  }
}

}  // namespace

// --- created files ------------------------------------------------------------------

CreatedFile::CreatedFile(os::File file, fs::path path, PathClaims::Claim claim, std::optional<fs::path> replaces)
    : file_(std::move(file)), path_(std::move(path)), replaces_(std::move(replaces)), claim_(std::move(claim)) {}

CreatedFile::CreatedFile(CreatedFile&& o) noexcept
    : file_(std::move(o.file_)),
      path_(std::move(o.path_)),
      replaces_(std::move(o.replaces_)),
      claim_(std::move(o.claim_)),
      settled_(o.settled_) {
  o.settled_ = true;
}

CreatedFile& CreatedFile::operator=(CreatedFile&& o) noexcept {
  if (this != &o) {
    abandon();
    file_ = std::move(o.file_);
    path_ = std::move(o.path_);
    replaces_ = std::move(o.replaces_);
    claim_ = std::move(o.claim_);
    settled_ = o.settled_;
    o.settled_ = true;
  }
  return *this;
}

Status CreatedFile::commit() {
  if (settled_) return {};
  settled_ = true;
  file_.close();
  Status result;
  if (replaces_) {
    auto moved = os::rename_replace(path_, *replaces_);
    if (!moved) {
      (void)os::remove_file(path_);
      result = io_error_at(*replaces_, std::move(moved).error());
    }
  }
  claim_.release();
  return result;
}

void CreatedFile::abandon() {
  if (!settled_) {
    settled_ = true;
    file_.close();
    // Always a file this run created: the output name was free, or this
    // is the temporary name beside the file it was to replace.
    (void)os::remove_file(path_);
  }
  claim_.release();
}

Status CreatedFile::restart() {
  if (settled_) return {};
  file_.close();
  (void)os::remove_file(path_);
  auto again = os::File::create_new(path_);
  if (!again) {
    settled_ = true;
    return io_error_at(final_path(), std::move(again).error());
  }
  file_ = std::move(again).value();
  return {};
}

namespace {

// The folder of a path as text: everything before its last separator.
std::basic_string_view<fs::path::value_type> folder_text(const fs::path& path) {
  const auto& native = path.native();
  size_t cut = native.find_last_of(fs::path::preferred_separator);
  if constexpr (fs::path::preferred_separator != '/') {
    const size_t slash = native.rfind('/');
    if (slash != native.npos && (cut == native.npos || slash > cut)) cut = slash;
  }
  if (cut == native.npos) return {};
  return std::basic_string_view<fs::path::value_type>(native).substr(0, cut);
}

// The folder that the previous file of a writer's batch went to, made or
// checked then: the files of one archive folder mostly come together, so
// the next one skips the folder walk (and its lock) when it goes to the
// same folder. Only ever a folder this run checked (walk_folders).
struct FolderMemo {
  fs::path::string_type folder;
  bool valid = false;

  bool holds(const fs::path& path) const { return valid && folder_text(path) == folder; }
  void remember(const fs::path& path) {
    folder.assign(folder_text(path));
    valid = true;
  }
};

CoreResult<std::optional<CreatedFile>> create_output_file_in(SinkShared& shared, const fs::path& path,
                                                             std::optional<uint64_t> incoming_size,
                                                             std::optional<FileTime> incoming_mtime,
                                                             PathClaims::Place place, FolderMemo* memo);

}  // namespace

CoreResult<std::optional<CreatedFile>> create_output_file_named(SinkShared& shared, const fs::path& path,
                                                                std::optional<uint64_t> incoming_size,
                                                                std::optional<FileTime> incoming_mtime,
                                                                PathClaims::Place place) {
  return create_output_file_in(shared, path, incoming_size, incoming_mtime, std::move(place), nullptr);
}

namespace {

// Waits until `place` is first in line for its output path: the claim.
PathClaims::Claim wait_for_turn(SinkShared& shared, PathClaims::Place place) {
  if (shared.claims.is_first(place)) return shared.claims.claim(std::move(place));
  // Entries before this one in line may be background writes still
  // queued: a writer is woken for them, and while this thread waits (it
  // may be a writer itself) the pool lets another take the queue.
  if (shared.writer) shared.writer->flush();
  ThreadPool::Blocking blocking(shared.writer);
  return shared.claims.claim(std::move(place));
}

CoreResult<std::optional<CreatedFile>> create_output_file_in(SinkShared& shared, const fs::path& path,
                                                             std::optional<uint64_t> incoming_size,
                                                             std::optional<FileTime> incoming_mtime,
                                                             PathClaims::Place place, FolderMemo* memo) {
  using Created = std::optional<CreatedFile>;
  if (!place.is_taken()) place = shared.claims.reserve(path);
  PathClaims::Claim claim = wait_for_turn(shared, std::move(place));
  if (!memo || !memo->holds(path)) {
    QV_TRY_ASSIGN(auto blocked, walk_folders(shared, path.parent_path()));
    if (blocked) {
      QV_TRY_ASSIGN(bool skipped, skip_blocked(shared, *blocked));
      if (skipped) return Created();
      return io_error_at(path, os::not_a_folder());
    }
    if (memo) memo->remember(path);
  }
  auto created = os::File::create_new(path);
  if (created) return Created(CreatedFile(std::move(created).value(), path, std::move(claim)));
  // Some systems refuse a name held by a folder as access denied.
  if (created.error().kind() != IoKind::AlreadyExists && !os::exists_no_follow(path))
    return io_error_at(path, std::move(created).error());

  QV_TRY_ASSIGN(auto target, resolve_conflict(shared, path, incoming_size, incoming_mtime));
  if (!target) return Created();
  if (*target == path) {
    // Never truncated: a hard link's other names and the file itself stay
    // as they are until the entry is complete.
    auto temp = create_temp_sibling(path);
    if (!temp) return io_error_at(path, std::move(temp).error());
    return Created(CreatedFile(std::move(temp->first), std::move(temp->second), std::move(claim), path));
  }
  // Another thread may take a free name before we create it: then look for
  // the next one. The search goes on past the name that failed, so a name
  // the system hides from the existence query cannot make this loop forever.
  uint64_t n = 0;
  fs::path candidate = std::move(*target);
  for (;;) {
    auto file = os::File::create_new(candidate);
    if (file) return Created(CreatedFile(std::move(file).value(), candidate, std::move(claim)));
    if (file.error().kind() != IoKind::AlreadyExists || n >= kMaxRenameAttempts)
      return io_error_at(candidate, std::move(file).error());
    candidate = free_name_from(path, n + 1, n);
  }
}

}  // namespace

Status handle_symlink(const Sink& sink, std::string_view name, uint64_t size, bool add_progress) {
  SinkShared& sh = *sink.shared;
  if (sh.progress) {
    set_current_entry(*sh.progress, name);
    if (add_progress) sh.progress->done_bytes.fetch_add(size);
  }
  QV_TRY_ASSIGN(auto path, output_path(sink, name));
  if (!path) {
    // A test run counts a link as a file as long as its target.
    sh.count_file(size);
    return {};
  }
  sh.skipped.fetch_add(1);
  return {};
}

// --- whole-file background writes ------------------------------------------------------

struct WriteJob {
  // The output path's native text, built by the thread handing the entry
  // over into storage a finished job left behind; the writer makes the
  // path of it.
  fs::path::string_type native;
  // The entry's bytes: its own buffer, or bytes the input lent (`data`
  // then empty).
  std::vector<uint8_t> data;
  LentBytes lent;
  EntryMeta meta;
  bool add_progress = false;
  // A folder entry (no bytes): the folder is made in its turn for its name.
  bool folder = false;
  PathClaims::Place place;  // taken when the entry was handed over
  std::shared_ptr<CreatedFiles> created;  // told of a file the job created
};

void WriteJobDeleter::operator()(WriteJob* job) const { delete job; }

namespace {

using JobPtr = std::unique_ptr<WriteJob, WriteJobDeleter>;

// A drain job takes at most this many entries, and stops adding entries
// once it holds this many bytes, so that one writer never takes on much
// more than its share while others wait.
constexpr size_t kDrainEntries = 32;
constexpr uint64_t kDrainBytes = 1u << 20;
// Finished jobs kept for reuse.
constexpr size_t kSpareJobs = 1024;

// Spare buffers kept at most, per size class and in bytes: enough for the
// writes of a full queue of small files, little beside the write budget.
constexpr size_t kSparePerClass = 64;
constexpr uint64_t kSpareBytes = uint64_t(32) << 20;

// The capacity of size class k: a power of two (at least
// 2^kSpareMinShift) and seven steps of an eighth up to the next one, so a
// buffer is at most an eighth larger than the entry it was made for.
size_t spare_class_size(unsigned k) {
  const size_t octave = size_t(1) << (k / SinkShared::kSpareSteps + SinkShared::kSpareMinShift);
  return octave + (k % SinkShared::kSpareSteps) * (octave / SinkShared::kSpareSteps);
}

// The smallest class whose capacity holds `size` bytes (kSpareClasses when
// none does).
unsigned spare_class(size_t size) {
  unsigned k = 0;
  while (k < SinkShared::kSpareClasses && spare_class_size(k) < size) k += SinkShared::kSpareSteps;
  if (k >= SinkShared::kSpareSteps) k -= SinkShared::kSpareSteps;  // back into the octave below
  while (k < SinkShared::kSpareClasses && spare_class_size(k) < size) ++k;
  return k;
}

// Keeps written entries' buffers for take_buffer, or frees them. Only
// buffers take_buffer made (a class's capacity) are kept; each is grown back
// to its capacity here, on the writer (clearing at most an eighth), so that
// handing it out again only shrinks it and never clears bytes on the
// decoding thread. Never fails: a buffer that cannot be kept is freed.
void give_back_buffers(SinkShared& sh, std::span<JobPtr> jobs) {
  for (JobPtr& job : jobs) {
    std::vector<uint8_t>& data = job->data;
    const size_t cap = data.capacity();
    const unsigned k = spare_class(cap);
    if (k < SinkShared::kSpareClasses && cap == spare_class_size(k)) data.resize(cap);
    else std::vector<uint8_t>().swap(data);
  }
  std::lock_guard<std::mutex> lock(sh.spare_mutex);
  for (JobPtr& job : jobs) {
    std::vector<uint8_t>& data = job->data;
    const size_t cap = data.capacity();
    if (cap == 0) continue;
    auto& bucket = sh.spare[spare_class(cap)];
    if (bucket.size() < kSparePerClass && sh.spare_bytes + cap <= kSpareBytes) {
      try {
        bucket.emplace_back();
      } catch (const std::bad_alloc&) {
        std::vector<uint8_t>().swap(data);
        continue;
      }
      bucket.back().swap(data);
      sh.spare_bytes += cap;
    } else {
      std::vector<uint8_t>().swap(data);
    }
  }
}

void store_first_error(SinkShared& sh, CoreError e) {
  std::lock_guard<std::mutex> lock(sh.first_error_mutex);
  if (!sh.first_error) sh.first_error = std::move(e);
  sh.first_error_set.store(true, std::memory_order_release);
}

uint64_t job_size(const WriteJob& job) { return job.lent.owner ? job.lent.size : job.data.size(); }

// Creates and writes one handed-over entry; its outcome goes to the
// counters or to first_error. The pending numbers are lowered by the caller.
void write_file_job(SinkShared& sh, WriteJob& job, FolderMemo& memo) {
  if (job.folder) {
    // Held until the folder is made or refused: an entry of this name
    // handed over later waits for it.
    Status made;
    try {
      const fs::path path(job.native);
      PathClaims::Claim claim = wait_for_turn(sh, std::move(job.place));
      made = make_dir_entry_at(sh, path);
    } catch (const std::bad_alloc&) {
      made = CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory));
    }
    if (!made) store_first_error(sh, std::move(made).error());
    return;
  }
  const uint8_t* bytes = job.lent.owner ? job.lent.data : job.data.data();
  const uint64_t len = job_size(job);
  std::optional<CoreError> error;
  bool counts = false;
  try {
    const fs::path path(job.native);
    auto created = create_output_file_in(sh, path, len, job.meta.mtime, std::move(job.place), &memo);
    if (!created) {
      error = std::move(created).error();
    } else if (*created) {
      CreatedFile& out = **created;
      auto written = write_all_handle(out.file(), bytes, static_cast<size_t>(len));
      if (!written) {
        error = io_error_at(out.final_path(), std::move(written).error());
      } else {
        set_output_time(job.meta, out.file());
        const bool is_new = !out.replaces();
        Status committed = out.commit();
        if (committed) {
          counts = true;
          if (job.created && is_new) job.created->add(out.path());
        } else {
          error = std::move(committed).error();
        }
      }
    }  // an unfinished file is removed here
  } catch (const std::bad_alloc&) {
    error = CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory));
  }
  if (job.add_progress) sh.add_done_bytes(len);
  if (error) store_first_error(sh, std::move(*error));
  else if (counts) sh.count_file(len);
}

// Lowers the pending numbers by `count` settled writes of `bytes` in all.
void drop_pending(SinkShared& sh, size_t count, uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(sh.pending_mutex);
    sh.pending_count -= count;
    sh.pending_bytes -= bytes;
  }
  sh.pending_changed.notify_all();
}

void drain_handed_over(const std::shared_ptr<SinkShared>& shared);

// Queues a drain job; a pool that cannot take it (no memory) leaves the
// drain to the calling thread, so that no handed-over entry is stranded.
void post_drain(ThreadPool& pool, const std::shared_ptr<SinkShared>& shared, bool from_writer) {
  try {
    if (from_writer) pool.submit([shared] { drain_handed_over(shared); });
    else pool.post([shared] { drain_handed_over(shared); });
  } catch (const std::bad_alloc&) {
    drain_handed_over(shared);
  }
}

// The next entries handed over, in order: half of what waits (so that the
// rest goes to another writer at once), within kDrainEntries and
// kDrainBytes. When more are left another drain is queued for them.
size_t take_handed_over(const std::shared_ptr<SinkShared>& shared, std::array<JobPtr, kDrainEntries>& batch) {
  SinkShared& sh = *shared;
  size_t n = 0;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(sh.handover_mutex);
    sh.drain_posted = false;
    const size_t want = std::min(kDrainEntries, (sh.handed_over.size() + 1) / 2);
    uint64_t bytes = 0;
    while (n < want && bytes < kDrainBytes) {
      bytes += job_size(*sh.handed_over.front());
      batch[n++] = std::move(sh.handed_over.front());
      sh.handed_over.pop_front();
    }
    if (!sh.handed_over.empty()) more = sh.drain_posted = true;
  }
  if (more) post_drain(*sh.writer, shared, /*from_writer=*/true);
  return n;
}

// The body of a drain job: writes a batch of handed-over entries in the
// order they were handed over, then settles them together: buffers and
// jobs go back for reuse and the pending numbers drop, one lock each.
void drain_handed_over(const std::shared_ptr<SinkShared>& shared) {
  SinkShared& sh = *shared;
  std::array<JobPtr, kDrainEntries> batch;
  const size_t n = take_handed_over(shared, batch);
  FolderMemo memo;
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    bytes += job_size(*batch[i]);
    write_file_job(sh, *batch[i], memo);
    batch[i]->lent = LentBytes{};  // the input's memory goes back as soon as it is written
    batch[i]->created.reset();
  }
  // Counters and errors are settled before the pending numbers drop: the
  // end of the run reads them as soon as it sees no pending write.
  give_back_buffers(sh, std::span<JobPtr>(batch.data(), n));
  {
    std::lock_guard<std::mutex> lock(sh.spare_jobs_mutex);
    for (size_t i = 0; i < n && sh.spare_jobs.size() < kSpareJobs; ++i) {
      try {
        sh.spare_jobs.push_back(std::move(batch[i]));
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  }
  drop_pending(sh, n, bytes);
}

}  // namespace

std::vector<uint8_t> take_buffer(SinkShared& shared, size_t size) {
  std::vector<uint8_t> out;
  const unsigned k = spare_class(size);
  if (size == 0 || k >= SinkShared::kSpareClasses) {
    out.resize(size);
    return out;
  }
  {
    std::lock_guard<std::mutex> lock(shared.spare_mutex);
    auto& bucket = shared.spare[k];
    if (!bucket.empty()) {
      out.swap(bucket.back());
      bucket.pop_back();
      shared.spare_bytes -= out.capacity();
    }
  }
  if (out.empty()) out.reserve(spare_class_size(k));
  out.resize(size);  // a spare only shrinks: nothing cleared
  return out;
}

namespace {

// A job record a finished write left behind, with its path's storage, or
// a new one.
JobPtr take_job(SinkShared& sh) {
  JobPtr job;
  {
    std::lock_guard<std::mutex> lock(sh.spare_jobs_mutex);
    if (!sh.spare_jobs.empty()) {
      job = std::move(sh.spare_jobs.back());
      sh.spare_jobs.pop_back();
    }
  }
  if (!job) job.reset(new WriteJob);
  return job;
}

void queue_job(const Sink& sink, JobPtr job, uint64_t len);

// write_file for either kind of bytes: `len` of them, put into the job
// by `fill` once the entry is to be written.
template <class Fill>
Status hand_over(const Sink& sink, std::string_view name, const EntryMeta& meta, uint64_t len, bool add_progress,
                 Fill fill) {
  SinkShared& sh = *sink.shared;
  QV_TRY(check_running(sh));
  if (!is_selected(sink, name)) return {};
  if (meta.is_symlink()) return handle_symlink(sink, name, len, add_progress);
  if (sh.progress) set_current_entry(*sh.progress, name);
  if (sink.is_test()) {
    // Nothing is written; a test run rejects no name.
    if (add_progress) sh.add_done_bytes(len);
    sh.count_file(len);
    return {};
  }
  JobPtr job = take_job(sh);
  bool nothing = false;
  QV_TRY(output_native(sink, name, job->native, &nothing));
  if (nothing) return CoreError::unsafe_path(std::string(name));  // the output folder itself
  fill(*job);
  job->meta = meta;
  job->add_progress = add_progress;
  job->folder = false;
  queue_job(sink, std::move(job), len);
  return {};
}

// Puts a job of `len` data bytes in line for the writers, waiting while
// the write budget is full.
void queue_job(const Sink& sink, JobPtr job, uint64_t len) {
  SinkShared& sh = *sink.shared;
  {
    // The write budget: a lone write always passes, others while they fit.
    std::unique_lock<std::mutex> lock(sh.pending_mutex);
    wait_for_writes(sh, lock, [&] {
      return sh.pending_count == 0 || (sh.pending_bytes <= sh.write_budget && len <= sh.write_budget - sh.pending_bytes);
    });
    sh.pending_count += 1;
    sh.pending_bytes += len;
  }
  if (!sink.writer_pool) {
    job->place = sh.claims.reserve_key(PathClaims::key_of(job->native));
    FolderMemo memo;
    write_file_job(sh, *job, memo);
    drop_pending(sh, 1, len);
    return;
  }
  // The place in line is taken here, on the thread handing entries over,
  // and together with joining the line of handed-over entries, which the
  // writers take in order: a write is never started before one that is
  // ahead of it in line for the same file, so a write that waits for its
  // turn waits for a write that is running. A drain job is queued only
  // when none is waiting to start; otherwise the entry joins its line at
  // the cost of one lock and no wake-up.
  const uint64_t key = PathClaims::key_of(job->native);
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(sh.handover_mutex);
    job->place = sh.claims.reserve_key(key);
    sh.handed_over.push_back(std::move(job));
    if (!sh.drain_posted) post = sh.drain_posted = true;
  }
  if (post) post_drain(*sink.writer_pool, sink.shared, /*from_writer=*/false);
}

}  // namespace

Status hand_over_dir_entry(const Sink& sink, std::string_view name) {
  SinkShared& sh = *sink.shared;
  if (sink.is_test() || !sink.writer_pool) return create_dir_entry(sink, name);
  QV_TRY(check_running(sh));
  if (!is_selected(sink, name)) return {};
  JobPtr job = take_job(sh);
  bool nothing = false;
  QV_TRY(output_native(sink, name, job->native, &nothing));
  if (nothing) return create_dir_entry(sink, name);  // the output folder itself
  job->data.clear();
  job->lent = LentBytes{};
  job->meta = EntryMeta{};
  job->add_progress = false;
  job->created.reset();
  job->folder = true;
  queue_job(sink, std::move(job), 0);
  return {};
}

Status write_file(const Sink& sink, std::string_view name, const EntryMeta& meta, std::vector<uint8_t> data,
                  bool add_progress, std::shared_ptr<CreatedFiles> created) {
  const uint64_t len = data.size();
  return hand_over(sink, name, meta, len, add_progress, [&](WriteJob& job) {
    job.data = std::move(data);
    job.created = std::move(created);
  });
}

Status write_file_lent(const Sink& sink, std::string_view name, const EntryMeta& meta, LentBytes data,
                       bool add_progress) {
  const uint64_t len = data.size;
  return hand_over(sink, name, meta, len, add_progress, [&](WriteJob& job) { job.lent = std::move(data); });
}

// --- streamed writes ----------------------------------------------------------------------

CoreResult<OutputFile> open_output(const Sink& sink, std::string_view name, uint64_t declared_size,
                                   const EntryMeta& meta) {
  SinkShared& sh = *sink.shared;
  QV_TRY(check_running(sh));
  wake_writers(sink);
  OutputFile out;
  out.shared = sink.shared;
  out.mtime = meta.mtime;
  out.mode = meta.mode;
  if (!is_selected(sink, name)) return out;
  if (sh.progress) set_current_entry(*sh.progress, name);
  out.track_progress = true;
  if (meta.is_symlink()) {
    sh.skipped.fetch_add(1);
    return out;
  }
  QV_TRY_ASSIGN(auto path, file_output_path(sink, name));
  if (!path) {
    out.count_as_file = true;
    return out;
  }
  QV_TRY_ASSIGN(auto created, create_output_file_named(sh, *path, declared_size, meta.mtime));
  if (created) {
    out.file = std::move(created);
    out.count_as_file = true;
  }
  return out;
}

namespace {

// After each written piece: progress, then the pause wait and the cancel
// checks. True when the run is cancelled.
bool after_piece(const SinkShared& sh, uint64_t piece, bool track_progress) {
  JobProgress* progress = sh.progress.get();
  if (progress) {
    if (track_progress) progress->done_bytes.fetch_add(piece);
    if (wait_while_paused(progress)) return true;
  }
  return sh.is_cancelled();
}

}  // namespace

Status write_output(OutputFile& out, const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const SinkShared& sh = *out.shared;
  for (size_t at = 0; at < size;) {
    const size_t piece = std::min(kWritePiece, size - at);
    if (out.file) {
      auto w = write_all_handle(out.file->file(), data + at, piece);
      if (!w) return io_error_at(out.file->final_path(), std::move(w).error());
    }
    at += piece;
    if (out.track_progress && sh.progress) out.counted += piece;
    if (after_piece(sh, piece, out.track_progress)) return CoreError::cancelled();
  }
  out.written += size;
  return {};
}

Status skip_output(OutputFile& out, uint64_t n) {
  if (n == 0) return {};
  const SinkShared& sh = *out.shared;
  if (out.written > UINT64_MAX - n) return CoreError::raw_io(IoError::invalid_data("entry size overflows"));
  if (out.file) {
    if (!out.has_holes) out.file->file().mark_sparse();
    auto moved = out.file->file().seek(out.written + n);
    if (!moved) return io_error_at(out.file->final_path(), std::move(moved).error());
  }
  out.has_holes = true;
  out.written += n;
  // Progress and the checks in the same steps as written pieces.
  for (uint64_t done = 0; done < n;) {
    const uint64_t piece = std::min<uint64_t>(n - done, uint64_t(1) << 30);
    done += piece;
    if (out.track_progress && sh.progress) out.counted += piece;
    if (after_piece(sh, piece, out.track_progress)) return CoreError::cancelled();
  }
  return {};
}

Status check_free_space(const OutputFile& out, uint64_t data_bytes) {
  if (!out.file) return {};
  const auto free = os::free_space(out.file->path().parent_path());
  if (free && *free < data_bytes) return io_error_at(out.file->final_path(), os::no_space_error());
  return {};
}

void finish_output(OutputFile&& out_ref) {
  OutputFile out = std::move(out_ref);
  if (!out.shared) return;
  bool counts = out.count_as_file;
  if (out.file) {
    // A file that ends in a hole gets its length here.
    if (out.has_holes) {
      if (auto sized = out.file->file().set_size(out.written); !sized) {
        store_first_error(*out.shared, io_error_at(out.file->final_path(), std::move(sized).error()));
        out.file.reset();  // removed
        out.shared.reset();
        return;
      }
    }
    set_output_time(EntryMeta{out.mtime, out.mode}, out.file->file());
    Status committed = out.file->commit();
    if (!committed) {
      store_first_error(*out.shared, std::move(committed).error());
      counts = false;
    }
    out.file.reset();  // before the claims may go with the last reference
  }
  if (counts) out.shared->count_file(out.written);
  out.shared.reset();
}

void discard_output(OutputFile&& out_ref) {
  OutputFile out = std::move(out_ref);
  out.file.reset();  // closes and removes
  out.shared.reset();
}

Status reserve_output(OutputFile& out, uint64_t size) {
  if (!out.has_file()) return {};
  auto st = out.file->file().reserve(size);
  if (st) return {};
  CoreError error = io_error_at(out.file->final_path(), std::move(st).error());
  take_back_progress(out);
  discard_output(std::move(out));
  return error;
}

Status restart_output(OutputFile& out) {
  out.written = 0;
  out.counted = 0;
  if (!out.file) return {};
  Status st = out.file->restart();
  if (!st) out.file.reset();
  return st;
}

void take_back_done_bytes(JobProgress& progress, uint64_t n) {
  std::atomic<uint64_t>& done = progress.done_bytes;
  uint64_t seen = done.load();
  while (!done.compare_exchange_weak(seen, seen - std::min(seen, n))) {
  }
}

void take_back_progress(const OutputFile& out) {
  if (!out.track_progress || !out.shared || !out.shared->progress || out.counted == 0) return;
  take_back_done_bytes(*out.shared->progress, out.counted);
}

Status write_output_direct(const Sink& sink, std::string_view name, const EntryMeta& meta, const uint8_t* data,
                           size_t size) {
  SinkShared& sh = *sink.shared;
  QV_TRY(check_running(sh));
  wake_writers(sink);
  if (!is_selected(sink, name)) return {};
  if (meta.is_symlink()) return handle_symlink(sink, name, size, true);
  if (sh.progress) set_current_entry(*sh.progress, name);
  QV_TRY_ASSIGN(auto path, file_output_path(sink, name));
  if (!path) {
    sh.add_done_bytes(size);
    sh.count_file(size);
    return {};
  }
  QV_TRY_ASSIGN(auto created, create_output_file_named(sh, *path, size, meta.mtime));
  if (!created) {
    sh.add_done_bytes(size);
    return {};
  }
  // A return before the commit removes the unfinished file.
  for (size_t at = 0; at < size;) {
    const size_t piece = std::min(kWritePiece, size - at);
    auto w = write_all_handle(created->file(), data + at, piece);
    if (!w) return io_error_at(created->final_path(), std::move(w).error());
    at += piece;
    if (after_piece(sh, piece, true)) return CoreError::cancelled();
  }
  set_output_time(meta, created->file());
  QV_TRY(created->commit());
  sh.count_file(size);
  return {};
}

// --- entries from readers --------------------------------------------------------------------

namespace {

constexpr size_t kCopyBufferSize = 1u << 20;
constexpr size_t kDrainBufferSize = 8192;
// A link target longer than this is not kept in memory.
constexpr size_t kLinkTargetLimit = 4097;

// A copy buffer lent by the run for the length of one copy loop.
class LentCopyBuffer {
 public:
  explicit LentCopyBuffer(const SinkShared& shared) : shared_(shared) {
    {
      std::lock_guard lock(shared.copy_buffers_mutex);
      if (!shared.copy_buffers.empty()) {
        bytes_ = std::move(shared.copy_buffers.back());
        shared.copy_buffers.pop_back();
      }
    }
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
  }
  ~LentCopyBuffer() {
    std::lock_guard lock(shared_.copy_buffers_mutex);
    shared_.copy_buffers.push_back(std::move(bytes_));
  }
  LentCopyBuffer(const LentCopyBuffer&) = delete;
  LentCopyBuffer& operator=(const LentCopyBuffer&) = delete;
  uint8_t* data() const { return bytes_.get(); }

 private:
  const SinkShared& shared_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// Reads until `n` bytes are in or the reader ends; interrupted reads retried.
IoResult<size_t> fill(ByteReader& reader, uint8_t* buf, size_t n) {
  size_t filled = 0;
  while (filled < n) {
    auto got = reader.read(buf + filled, n - filled);
    if (!got) {
      if (got.error().kind() == IoKind::Interrupted) continue;
      return std::move(got).error();
    }
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

}  // namespace

IoResult<void> write_nothing(const uint8_t*, size_t) { return {}; }

IoResult<uint64_t> drain_reader(ByteReader& reader) {
  uint8_t buf[kDrainBufferSize];
  uint64_t total = 0;
  for (;;) {
    auto got = reader.read(buf, sizeof buf);
    if (!got) {
      if (got.error().kind() == IoKind::Interrupted) continue;
      return std::move(got).error();
    }
    if (*got == 0) return total;
    total += *got;
  }
}

IoResult<uint64_t> pump_to_writer(ByteReader& reader, const WriteFn& write, const SinkShared& shared) {
  LentCopyBuffer lent(shared);
  uint8_t* buf = lent.data();
  JobProgress* progress = shared.progress.get();
  uint64_t total = 0;
  for (;;) {
    QV_TRY_ASSIGN(size_t filled, fill(reader, buf, kCopyBufferSize));
    if (filled == 0) return total;
    QV_TRY(write(buf, filled));
    if (progress) {
      progress->done_bytes.fetch_add(filled);
      if (wait_while_paused(progress)) return IoError::cancelled();
    }
    if (shared.is_cancelled()) return IoError::cancelled();
    total += filled;
    if (filled < kCopyBufferSize) return total;  // the reader has ended
  }
}

Status write_entry(const Sink& sink, std::string_view name, std::optional<uint64_t> declared_size,
                   const EntryMeta& meta, ByteReader& reader) {
  SinkShared& sh = *sink.shared;
  QV_TRY(check_running(sh));
  wake_writers(sink);
  if (!is_selected(sink, name)) {
    auto drained = drain_reader(reader);
    if (!drained) return CoreError::raw_io(std::move(drained).error());
    return {};
  }
  if (meta.is_symlink()) {
    // Only the target's length matters; the target itself is never used.
    uint8_t target[kLinkTargetLimit];
    auto got = fill(reader, target, sizeof target);
    if (!got) return CoreError::raw_io(std::move(got).error());
    auto rest = drain_reader(reader);
    if (!rest) return CoreError::raw_io(std::move(rest).error());
    return handle_symlink(sink, name, *got, true);
  }
  if (sh.progress) set_current_entry(*sh.progress, name);
  QV_TRY_ASSIGN(auto path, file_output_path(sink, name));
  if (!path) {
    auto copied = pump_to_writer(reader, write_nothing, sh);
    if (!copied) return CoreError::raw_io(std::move(copied).error());
    sh.count_file(*copied);
    return {};
  }
  QV_TRY_ASSIGN(auto created, create_output_file_named(sh, *path, declared_size, meta.mtime));
  if (!created) {
    auto copied = pump_to_writer(reader, write_nothing, sh);
    if (!copied) return CoreError::raw_io(std::move(copied).error());
    return {};
  }
  // A return before the commit removes the unfinished file: a reader that
  // fails its checksum at the end leaves nothing behind.
  os::File& file = created->file();
  auto copied = pump_to_writer(
      reader, [&file](const uint8_t* d, size_t n) { return write_all_handle(file, d, n); }, sh);
  if (!copied) return io_error_at(created->final_path(), std::move(copied).error());
  set_output_time(meta, file);
  QV_TRY(created->commit());
  sh.count_file(*copied);
  return {};
}

}  // namespace quelva
