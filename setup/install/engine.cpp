#include "setup/install/engine.h"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <vector>

#include "setup/install/payload.h"
#include "setup/install/register.h"
#include "setup/sys/sys.h"
#include "setup/sys/text.h"

namespace quelva::setup {

namespace {

// Creating a payload file is tried this often, this far apart (a program
// that still holds the old file may let go).
constexpr int kCreateAttempts = 21;
constexpr DWORD kCreateWaitMs = 250;
constexpr size_t kBufferSize = 8 * 1024;

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return {};
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // C:\x -> C:\ (root)
  return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_dir(const std::string& path) {
  auto a = file_attributes(path);
  return a && (*a & FILE_ATTRIBUTE_DIRECTORY);
}

// The install folder must be a full path, not a drive root and not a system
// folder, whichever way it arrived (wizard, command line, elevated copy).
Status check_install_dir(const std::string& dir) {
  if (!is_absolute_install_dir(dir))
    return Status::fail(dir + ": not a usable install folder (it must be a full path and not a drive root)");
  if (is_system_folder(dir)) return Status::fail(dir + ": a system folder can't be the install folder");
  return {};
}

// Creates one file for writing, shared for reading, writing and deleting;
// a file held by another program is tried again for about five seconds.
Result<HANDLE> create_payload_file(const std::string& path) {
  std::wstring wpath = widen(path);
  DWORD err = 0;
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE | GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    err = GetLastError();
    if (attempt < kCreateAttempts) Sleep(kCreateWaitMs);
  }
  return fail_on(path, os_error_text(err));
}

// Copies exactly `size` bytes of the payload into `out` (or drops them when
// `out` is null). The payload was checked before, so running short here
// means the decoder failed; it is an error all the same.
Status copy_entry(PayloadReader& reader, uint64_t size, HANDLE out, const std::string& path) {
  std::vector<uint8_t> buf(kBufferSize);
  while (size > 0) {
    PayloadReader::Read r = reader.read(buf.data(), static_cast<size_t>(std::min<uint64_t>(size, buf.size())));
    if (r.error) return out ? fail_on(path, *r.error) : Status::fail(*r.error);
    if (r.n == 0) {
      std::string text = "the setup's payload is shorter than its manifest says";
      return out ? fail_on(path, text) : Status::fail(text);
    }
    if (out) {
      DWORD put = 0;
      if (!WriteFile(out, buf.data(), static_cast<DWORD>(r.n), &put, nullptr) || put != r.n)
        return fail_on(path, os_error_text(GetLastError()));
    }
    size -= r.n;
  }
  return {};
}

Status extract_payload(const Manifest& m, std::span<const uint8_t> payload, const InstallOptions& o,
                       const PlaceholderTable& table, Log& log, const Progress& progress) {
  PayloadReader reader(payload);
  const double total = static_cast<double>(total_packed_size(m));
  uint64_t done = 0;
  for (const Packed& p : m.packed) {
    if (!task_selected(p.task, o.tasks)) {
      QV_SETUP_TRY(copy_entry(reader, p.size, nullptr, {}));
    } else {
      std::string path = expand_placeholders(table, p.dest);
      std::string parent = parent_of(path);
      if (!parent.empty()) QV_SETUP_TRY(create_dirs_logged(parent, log));
      Result<HANDLE> file = create_payload_file(path);
      if (!file.ok()) return file.status();
      Status copied = copy_entry(reader, p.size, file.value(), path);
      DWORD close_err = CloseHandle(file.value()) ? 0 : GetLastError();
      if (!copied.ok()) return copied;
      if (close_err) return fail_on(path, os_error_text(close_err));
      add_unique(log.files, path);
    }
    done += p.size;
    progress(0.9 * static_cast<double>(done) / total);
  }
  // Nothing may follow the last file.
  uint8_t extra;
  PayloadReader::Read r = reader.read(&extra, 1);
  if (r.error) return Status::fail(*r.error);
  if (r.n != 0) return Status::fail("the setup's payload holds more data than its manifest lists");
  return {};
}

// The files this install puts in place: running copies of them are ended.
std::vector<std::string> installed_images(const Manifest& m, const InstallOptions& o,
                                          const PlaceholderTable& table) {
  std::vector<std::string> images;
  for (const Packed& p : m.packed)
    if (task_selected(p.task, o.tasks)) images.push_back(expand_placeholders(table, p.dest));
  images.push_back(o.dir + "\\" + std::string(kUninstallerName));
  return images;
}

std::vector<LoggedRun> logged_uninstall_runs(const Manifest& m, const InstallOptions& o,
                                             const PlaceholderTable& table) {
  std::vector<LoggedRun> runs;
  for (const Run& r : m.uninstall_run)
    if (task_selected(r.task, o.tasks))
      runs.push_back({expand_placeholders(table, r.file), expand_args(table, r.args), r.hidden, r.wait});
  return runs;
}

}  // namespace

uint64_t total_packed_size(const Manifest& manifest) {
  uint64_t sum = 0;
  for (const Packed& p : manifest.packed) sum += p.size;
  return sum == 0 ? 1 : sum;
}

Status create_dirs_logged(const std::string& folder, Log& log) {
  if (folder.empty()) return {};
  // The folders that are missing now, deepest first.
  std::vector<std::string> missing;
  for (std::string f = folder; !f.empty() && !file_attributes(f); f = parent_of(f)) {
    missing.push_back(f);
    if (parent_of(f) == f) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!CreateDirectoryW(widen(*it).c_str(), nullptr)) {
      DWORD err = GetLastError();
      if (!(err == ERROR_ALREADY_EXISTS && is_dir(*it))) return fail_on(folder, os_error_text(err));
    }
  }
  if (!is_dir(folder)) return fail_on(folder, os_error_text(ERROR_DIRECTORY));  // a file is in the way
  for (const std::string& f : missing) add_unique(log.dirs, f);
  return {};
}

void delete_matching_files(const Manifest& manifest, const PlaceholderTable& table) {
  for (const std::string& pattern_text : manifest.app.delete_patterns) {
    std::string pattern = expand_placeholders(table, pattern_text);
    std::string folder = parent_of(pattern);
    std::string last = file_name_of(pattern);
    if (folder.empty() || last.empty() || folder == pattern) continue;
    std::string wildcard = lower_case(last);
    // Our own files in that folder: only their renamed copies may go.
    std::vector<std::string> own;
    for (const Packed& p : manifest.packed) {
      std::string dest = expand_placeholders(table, p.dest);
      if (lower_case(parent_of(dest)) == lower_case(folder)) own.push_back(lower_case(file_name_of(dest)) + ".");
    }
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(widen(folder + "\\*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      std::string name = narrow(fd.cFileName);
      if (name == "." || name == "..") continue;
      std::string path = folder + "\\" + name;
      auto attrs = file_attributes(path);
      if (!attrs || (*attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
      std::string lname = lower_case(name);
      if (!wildcard_match(wildcard, lname)) continue;
      bool renamed_own = std::any_of(own.begin(), own.end(), [&](const std::string& prefix) {
        return lname.size() > prefix.size() && lname.compare(0, prefix.size(), prefix) == 0;
      });
      if (renamed_own) (void)delete_file(path);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
}

void run_entries(const std::vector<Run>& runs, const InstallOptions& options, const PlaceholderTable& table) {
  // The elevated copy starts nothing: the waiting setup, which runs as the
  // user, starts these entries once the copy succeeded (relaunch.h), so a
  // program started after an install never runs with administrator rights.
  if (options.elevated) return;
  for (const Run& r : runs) {
    if (r.launch) continue;
    if (!task_selected(r.task, options.tasks) || !if_param_matches(r.if_param, options.params)) continue;
    (void)run_program(expand_placeholders(table, r.file), expand_args(table, r.args), r.hidden, r.wait);
  }
}

Status run_install(const Manifest& m, std::span<const uint8_t> payload, const InstallOptions& o,
                   const Progress& progress) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // for the shell links

  // Nothing on the machine changes before the folder and the whole payload
  // have been found sound: a short, long or damaged payload never leaves
  // truncated programs behind.
  QV_SETUP_TRY(check_install_dir(o.dir));
  uint64_t sum = 0;
  for (const Packed& p : m.packed) sum += p.size;
  if (auto bad = check_payload(payload, sum)) return Status::fail(*bad);

  PlaceholderTable table = placeholder_table(o.dir, o.all_users);
  std::optional<Log> previous;
  if (auto text = read_whole_file(o.dir + "\\" + std::string(kLogFileName))) previous = parse_log(*text);
  Log log = start_log(std::move(previous), m.app, o.all_users, o.tasks);

  QV_SETUP_TRY(create_dirs_logged(o.dir, log));
  close_app_processes(installed_images(m, o, table));
  delete_matching_files(m, table);
  QV_SETUP_TRY(extract_payload(m, payload, o, table, log, progress));
  QV_SETUP_TRY(create_shortcuts(m.shortcuts, o, table, log));
  QV_SETUP_TRY(write_registry_values(m.registry, o, table, log));
  bool path_changed = false;
  QV_SETUP_TRY(add_to_path(m.paths, o, table, log, path_changed));
  progress(0.95);

  log.uninstall_run = logged_uninstall_runs(m, o, table);
  QV_SETUP_TRY(write_uninstaller(o.dir));
  (void)delete_file(o.dir + "\\unins000.msg");
  std::optional<std::string> log_text = format_log(log);
  if (!log_text) return Status::fail("path contains invalid UTF-8 characters");
  Status written = write_whole_file(o.dir + "\\" + std::string(kLogFileName), *log_text);
  if (!written.ok()) return fail_on(kLogFileName, written.error());
  QV_SETUP_TRY(write_uninstall_key(m.app, o.dir, o.all_users, table, total_packed_size(m)));

  notify_assoc_changed();
  if (path_changed) broadcast_environment();
  run_entries(m.run, o, placeholder_table(o.dir, o.all_users));
  progress(1.0);
  return {};
}

}  // namespace quelva::setup
