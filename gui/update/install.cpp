// Installing a release: see install.h.
#include "gui/update/install.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/crypto.h"
#include "core/error.h"
#include "core/lib.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quelva::gui {

namespace {

// Downloads a release asset, proves its SHA-256 digest and installs it in the way the install kind
// needs. install_update runs the steps in a fixed order: download writes the file and closes it,
// hold_verified reopens and hashes it, and only then is it opened, started or unpacked. For a
// portable copy, install_portable extracts the archive and replace_program_files swaps the files
// through InstallSystem. Failures travel upwards as text, with an empty optional for success.
constexpr char kProgramFile[] = "Quelva-GUI.exe";

std::string path_text(const Path& p) { return os::path_to_utf8(p); }
std::string path_error(const Path& p, const IoError& e) { return path_text(p) + ": " + e.text(); }

// Appends to the whole name and keeps the extension: "Quelva-GUI.exe" with ".new" gives
// "Quelva-GUI.exe.new".
Path with_suffix(const Path& p, const char* suffix) {
  Path q = p;
  q += suffix;
  return q;
}

// A file open for reading that nobody may write, rename or delete while
// it is held (on POSIX, where nothing can refuse that, a plain reader).
class HeldFile {
 public:
  static IoResult<HeldFile> open(const Path& path) {
    HeldFile f;
#ifdef _WIN32
    // Sharing only reads makes Windows refuse writers, renames and deletes while the handle lives.
    // It also makes this open fail while a writer still has the file open. A link is opened as
    // itself, not as its target.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return IoError::last_os_error();
    f.h_ = h;
#else
    // O_NOFOLLOW fails on a symbolic link as the last path component, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return IoError::last_os_error();
    f.fd_ = fd;
#endif
    return f;
  }
  HeldFile() = default;
  // The new object starts with no handle and swaps, so the source ends up empty and the handle is
  // closed just once.
  HeldFile(HeldFile&& o) noexcept { swap(o); }
  HeldFile& operator=(HeldFile&& o) noexcept {
    // The old handle ends up in tmp and is closed with it; moving an object onto itself keeps its
    // handle.
    HeldFile tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~HeldFile() { close(); }

  IoResult<size_t> read(uint8_t* buf, size_t n) {
#ifdef _WIN32
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so a request is capped at 1 GiB. Callers must accept short
    // reads and loop until 0.
    if (!ReadFile(h_, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr))
      return IoError::last_os_error();
    return size_t(got);
#else
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return size_t(got);
      // A signal may interrupt the read before any data arrives; that is retried, not reported.
      if (errno != EINTR) return IoError::last_os_error();
    }
#endif
  }

  // Resetting the handle makes a second call harmless, which install_portable needs: it closes
  // early and the destructor closes again.
  void close() {
#ifdef _WIN32
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
#endif
  }

 private:
  void swap(HeldFile& o) noexcept {
#ifdef _WIN32
    std::swap(h_, o.h_);
#else
    std::swap(fd_, o.fd_);
#endif
  }
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
};

std::string hex(const crypto::Sha256Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    // High half first: 0xA7 becomes "a7". The digits are lower case because the expected digest is
    // compared as text.
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Downloads the asset into `file` (created or truncated), counting bytes.
std::optional<std::string> download(Fetcher& fetcher, const ReleaseSite& site, const InstallJob& job, const Path& file) {
  auto out = os::File::create_truncate(file);
  if (!out) return path_error(file, out.error());
  // job.counters must not be null. The panel reads the same counters while this thread adds to
  // them.
  DownloadCounters& counters = *job.counters;
  auto failed = read_response_body(fetcher, site, job.info.asset_url, counters.total,
                                   [&](const uint8_t* data, size_t n) -> std::optional<std::string> {
                                     counters.done.fetch_add(n);
                                     if (auto w = out->write_all(data, n); !w) return path_error(file, w.error());
                                     return std::nullopt;
                                   });
  // The writer must be closed before hold_verified runs, since its open on Windows refuses a file
  // that is still open for writing.
  out->close();
  return failed;
}

// Opens the downloaded file held and checks its digest through that handle.
UpdateResult<HeldFile> hold_verified(const Path& file, const std::string& expected) {
  auto held = HeldFile::open(file);
  if (!held) return path_error(file, held.error());
  crypto::Sha256 hash;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = held->read(buf.data(), buf.size());
    if (!n) return path_error(file, n.error());
    if (*n == 0) break;
    hash.update(buf.data(), *n);
  }
  // On a mismatch the handle closes on return, so install_update can then delete the file.
  if (hex(hash.finish()) != expected) return std::string("the download doesn't match the release's checksum");
  return std::move(held).value();
}

void remove_tree(const Path& folder) {
  std::error_code ec;
  // The error_code form reports failure without throwing, and a folder that doesn't exist counts
  // as success.
  std::filesystem::remove_all(folder, ec);
}

std::string write_error(const Path& program_folder, const IoError& e) {
  if (e.kind() == IoKind::PermissionDenied)
    return "Quelva can't write to " + path_text(program_folder) +
           ": move it to a folder of yours, or download the update";
  return path_text(program_folder) + ": " + e.text();
}

std::optional<std::string> install_portable(InstallSystem& sys, const InstallJob& job, const Path& archive,
                                            HeldFile& held) {
  if (!job.program_folder) return std::string("can't find Quelva's folder");
  Path unpacked = job.download_folder / "unpacked";
  // Leftovers of an earlier attempt would otherwise be listed and installed as part of this
  // release.
  remove_tree(unpacked);
  Options options;
  options.threads = 0;
  options.conflict = ConflictPolicy::overwrite();
  auto summary = extract_archive(archive, unpacked, options);
  // Extraction opened the archive by path, so the hold had to last until here. It must end before
  // the archive is removed below, which Windows would refuse.
  held.close();
  if (!summary) return format_core_error(summary.error());
  if (auto failed = replace_program_files(sys, unpacked, *job.program_folder)) return failed;
  remove_tree(unpacked);
  (void)sys.remove(archive);
  // Started only once every file is in place. A failure here reports an error but leaves the new
  // files installed.
  if (auto failed = sys.start_program(*job.program_folder / kProgramFile, {}))
    return "couldn't start the new Quelva: " + *failed;
  return std::nullopt;
}

}  // namespace

IoResult<void> InstallSystem::rename(const Path& from, const Path& to) {
  // The call below replaces an existing target, so the rule that `to` must not exist is kept by
  // this test.
  if (os::exists_no_follow(to)) return IoError::from_kind(IoKind::AlreadyExists);
  return os::rename_replace(from, to);
}

IoResult<void> InstallSystem::rename_replace(const Path& from, const Path& to) { return os::rename_replace(from, to); }

IoResult<void> InstallSystem::copy(const Path& from, const Path& to) {
  auto in = os::File::open_read(from);
  if (!in) return std::move(in).error();
  auto out = os::File::create_new(to);
  if (!out) return std::move(out).error();
  std::vector<uint8_t> buf(1 << 20);
  for (;;) {
    auto n = in->read(buf.data(), buf.size());
    if (!n) return std::move(n).error();
    // The copy counts as done only if the final sync succeeds, so its result is the result of the
    // whole call.
    if (*n == 0) return out->sync();
    if (auto w = out->write_all(buf.data(), *n); !w) return w;
  }
}

IoResult<void> InstallSystem::remove(const Path& file) { return os::remove_file(file); }

std::optional<std::string> replace_program_files(InstallSystem& sys, const Path& unpacked, const Path& folder) {
  auto listing = os::list_dir(unpacked);
  if (!listing) return path_error(unpacked, listing.error());
  std::vector<Path> names;
  for (const Path& name : *listing) {
    auto info = os::stat(unpacked / name, false);
    // Only regular files at the top level are taken; subfolders are left out.
    if (info && info->type == os::FileType::Regular) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // Checked before anything in the folder changes, because install_portable starts this file
  // afterwards. The comparison is exact, including case.
  if (std::none_of(names.begin(), names.end(), [](const Path& n) { return n.native() == Path(kProgramFile).native(); }))
    return std::string("the update has no Quelva-GUI.exe");

  // Stage every new file beside the program; the old program is untouched
  // until all of them are there.
  std::vector<Path> staged;
  auto drop_staged = [&] {
    // Results are ignored: a staged file that was already moved into place no longer has its
    // ".new" name.
    for (const Path& s : staged) (void)sys.remove(s);
  };
  for (const Path& name : names) {
    Path from = unpacked / name, to = with_suffix(folder / name, ".new");
    (void)sys.remove(to);
    auto moved = sys.rename(from, to);
    // A rename can fail where a copy works, for instance when the download folder is on another
    // drive.
    if (!moved) moved = sys.copy(from, to);
    if (!moved) {
      drop_staged();
      return write_error(folder, moved.error());
    }
    // Added in the order of names, so staged[i] is the new file for names[i] in the pass below.
    staged.push_back(to);
  }

  // One pass of renames, undone as a whole on the first failure.
  struct Swap {
    Path target, old;
    bool had_old = false, placed = false;
  };
  std::vector<Swap> done;
  std::optional<IoError> failure;
  for (size_t i = 0; i < names.size() && !failure; i++) {
    Swap s{folder / names[i], with_suffix(folder / names[i], ".old")};
    if (os::exists_no_follow(s.target)) {
      (void)sys.remove(s.old);
      if (auto r = sys.rename(s.target, s.old); !r) {
        failure = r.error();
        // Nothing has changed for this file yet, so it isn't recorded for undoing.
        break;
      }
      s.had_old = true;
    }
    auto placed = sys.rename(staged[i], s.target);
    if (placed) s.placed = true;
    else failure = placed.error();
    // Recorded even when placing failed, because the old file may already have been moved to
    // ".old".
    done.push_back(s);
  }
  // On success the ".old" files stay; a later update removes each one before reusing its name.
  if (!failure) return std::nullopt;

  bool restored = true;
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    if (it->had_old) {
      // The target may already hold the new file, so the old one has to replace it.
      if (!sys.rename_replace(it->old, it->target)) restored = false;
    } else if (it->placed) {
      // This file had no predecessor, so undoing means removing it.
      if (!sys.remove(it->target)) restored = false;
    }
  }
  drop_staged();
  std::string text = write_error(folder, *failure);
  if (!restored) text += " (and some old files are still named .old)";
  return text;
}

std::optional<std::string> install_update(Fetcher& fetcher, const ReleaseSite& site, InstallSystem& sys,
                                          const InstallJob& job) {
  if (!updates_from_release_site(job.kind)) return std::string("this copy of Quelva isn't updated from GitHub");
  if (auto made = os::create_dirs(job.download_folder); !made) return path_error(job.download_folder, made.error());
  Path file = job.download_folder / os::path_from_utf8(job.info.asset_name);
  // The name must be a single path component: "a/b.exe" has the filename "b.exe", differs and is
  // refused, so the download can't land outside its folder.
  if (job.info.asset_name.empty() || file.filename() != os::path_from_utf8(job.info.asset_name))
    return std::string("the update is missing from the release");

  // Run at once, so that a failed download and a failed check share the cleanup below.
  auto verified = [&]() -> UpdateResult<HeldFile> {
    if (auto failed = download(fetcher, site, job, file)) return *failed;
    return hold_verified(file, job.info.sha256);
  }();
  if (!verified) {
    (void)os::remove_file(file);
    return std::move(verified).error();
  }

  // The held file stays open until what it was handed to has started.
  switch (job.kind) {
    case InstallKind::ReleaseMsix:
      return sys.open_package(file);
    case InstallKind::Installer:
      if (auto failed = sys.start_program(file, {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/UPDATE=1"}))
        return "couldn't start the update: " + *failed;
      return std::nullopt;
    // Only Portable gets here: the test at the top has already turned away Store and DevBuild.
    default:
      return install_portable(sys, job, file, *verified);
  }
}

}  // namespace quelva::gui
