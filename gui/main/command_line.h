// Reading Quelva-GUI's command line: every form that Explorer's verbs, the
// browse window's child processes and the elevated relaunch produce is
// turned into one decision: open the browse window, run a job, end quietly,
// or show an error.
//
//   Quelva-GUI                         browse window, no archive
//   Quelva-GUI <archive>               browse window on <archive>
//   Quelva-GUI x <archive> [--here | --ask | -o <dir>] [--items <file> [--base <folder>]]
//   Quelva-GUI t <archive>
//   Quelva-GUI a [--ask] [--all] <paths>...
//
// The reading is plain logic over a StartServices object that does the
// system's part (absolute paths, the folder picker, item-list files, the
// gathering of add requests, elevation), so every form is tested without a
// window and without Windows.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "gui/main/request.h"

namespace quelva::gui {

template <class T>
using TextResult = Result<T, std::string>;  // a value, or the text of an error box

// The usage text shown for a malformed command line.
std::string usage_text();

// The folder an extraction goes to when the command line names none: beside
// the archive, named after the archive's file name cut at its first '.'
// ("extracted" when that leaves nothing).
Path default_output_folder(const Path& archive);

// The parent of `p` as the add form and --here see it: empty for a root or
// a bare name.
Path parent_or_empty(const Path& p);

enum class PickOutcome { Chosen, Cancelled, Failed };
struct FolderPick {
  PickOutcome outcome = PickOutcome::Cancelled;
  Path folder;          // Chosen
  std::string failure;  // Failed
};

enum class Relaunch { Started, Declined };

// The system's part of start-up.
class StartServices {
 public:
  virtual ~StartServices() = default;
  // The argument as an absolute path (GetFullPathNameW's rules, no file
  // system access); failure: the argument, ": " and the system's text.
  virtual TextResult<Path> absolute_arg(const Path& arg) = 0;
  virtual FolderPick pick_folder(const Path& archive) = 0;
  // Reads and deletes an item-list file the program wrote itself.
  virtual TextResult<std::vector<std::string>> read_items_file(const Path& path) = 0;
  // Nothing: the inputs went to the process that collects them.
  virtual std::optional<std::vector<Path>> gather_add_requests(const std::vector<Path>& inputs, bool ask) = 0;
  // Whether the path's metadata can be read / it is a folder.
  virtual bool exists(const Path& p) = 0;
  virtual bool is_folder(const Path& p) = 0;
  // Elevation: whether this copy runs packaged from the Store, whether
  // writing into `folder` needs administrator rights, and the relaunch.
  virtual bool is_store_install() = 0;
  virtual bool folder_needs_admin(const Path& folder) = 0;
  virtual TextResult<Relaunch> relaunch_as_admin(const Path& archive, const ExtractJob& job) = 0;
};

struct OpenBrowse {
  std::optional<Path> archive;
};
struct RunJob {
  JobRequest request;
};
// Nothing more to do, exit code 0: the folder picker was cancelled, the add
// request went to another process, or the elevated copy took the job.
struct EndQuietly {};
// Shown in the error box; exit code 1.
struct StartError {
  std::string text;
};
using StartDecision = std::variant<OpenBrowse, RunJob, EndQuietly, StartError>;

// The text shown when the user declines the elevation prompt.
std::string declined_elevation_text(const Path& output);

// Decides what to do from the arguments after the program's own path.
StartDecision read_command_line(const std::vector<Path>& args, StartServices& sys);

// The archive path of the add form: beside the first input, named after it
// (one input) or after its folder (several), the first free of "name.zip",
// "name (2).zip", "name (3).zip", ...
TextResult<Path> add_archive_path(const std::vector<Path>& inputs, StartServices& sys);

}  // namespace quelva::gui
