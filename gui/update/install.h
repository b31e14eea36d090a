// Installing a release: the download into the updater's own folder, the
// digest check, and the hand-over by install kind (the MSIX package opened
// through the shell, the setup program started silently, or a portable
// copy's files replaced).
//
// The verified file is held open for reading with writing, renaming and
// deleting refused from the moment its digest is computed until whatever
// it is handed to has started, so the bytes that run are the bytes that
// were checked.
//
// A portable copy is replaced without ever being left half old and half
// new: every new file is first staged beside the program under its name
// followed by ".new"; then one pass moves each old file to its ".old" name
// and the staged file into place; on any failure the pass is undone (the
// ".old" files are put back) and the staged files are removed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/io_error.h"
#include "gui/update/update.h"

namespace quelva::gui {

// What the install asks of the system; tests replace parts of it.
class InstallSystem {
 public:
  virtual ~InstallSystem() = default;
  // Opens a package with its registered handler; the error text on failure.
  virtual std::optional<std::string> open_package(const Path& file) = 0;
  // Starts a program without waiting; the system's error text on failure.
  virtual std::optional<std::string> start_program(const Path& exe, const std::vector<std::string>& args) = 0;
  // File operations on the program's folder.
  virtual IoResult<void> rename(const Path& from, const Path& to);  // `to` must not exist
  virtual IoResult<void> rename_replace(const Path& from, const Path& to);
  virtual IoResult<void> copy(const Path& from, const Path& to);  // `to` must not exist
  virtual IoResult<void> remove(const Path& file);
};

struct InstallJob {
  ReleaseInfo info;
  std::shared_ptr<DownloadCounters> counters;
  InstallKind kind = InstallKind::DevBuild;
  Path download_folder;                // the updater's own folder
  std::optional<Path> program_folder;  // unknown: a portable copy can't update
};

// The whole install. Nothing on success (the program should end now), else
// the error text for the Failed state.
std::optional<std::string> install_update(Fetcher& fetcher, const ReleaseSite& site, InstallSystem& sys,
                                          const InstallJob& job);

// Replaces the program's files in `program_folder` with the files at the
// top of `unpacked`; nothing on success, else the error text, with every
// file as it was before.
std::optional<std::string> replace_program_files(InstallSystem& sys, const Path& unpacked,
                                                 const Path& program_folder);

}  // namespace quelva::gui
