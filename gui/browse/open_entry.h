// What the browse window does with entries outside its list:
//
//   - Open: a file entry is extracted alone, on a thread of its own, into a
//     fresh numbered folder of the window's temporary folder
//     ("<temp>\Quelva\<pid>\<n>"), and the window opens the copy. The name
//     of the copy goes through the extraction's unsafe-path rules first: a
//     name the extraction would refuse is refused here too, before any
//     thread starts.
//   - Extract to and Test: a child process of this program with an "x" or
//     "t" command line and, for a selection, an item-list file
//     "<temp>\Quelva\<pid>\items-<n>.txt". The numbered folders and the
//     item lists take their numbers from one counter.
//   - The password goes to a child through an inherited pipe, never on its
//     command line or in its environment: the child finds the pipe's handle
//     number in QUELVA_PASSWORD_HANDLE, reads the password and closes it.
//   - The temporary folder goes with the window, and at start the folders
//     that processes no longer running left behind are removed. Removal
//     never follows a link or junction out of the folder: a link is removed
//     as a name, the place it leads to is left alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "gui/browse/listing.h"
#include "gui/browse/tree.h"
#include "gui/main/command_line.h"
#include "gui/main/request.h"

namespace quelva::gui {

// --- the temporary folder ---------------------------------------------------

// `program_temp` (the user's temporary folder \ "Quelva") \ the decimal pid.
Path browse_temp_folder(const Path& program_temp, uint32_t pid);

// Removes `folder` and everything in it without following links: a link or
// junction inside is removed as a name only. Gives up on what cannot be
// removed (a file open elsewhere) and goes on with the rest; returns
// whether everything went.
bool remove_tree_no_follow(const Path& folder);

// What the window removes when it closes: everything in its temporary
// folder, links as names, except the item lists a child has not read yet
// (a child deletes its list once read; one closing the window right after
// "Extract to" must still find it). The folder goes when nothing is left;
// lists left behind go with the folder at a later start, once this process
// has ended. Returns whether the folder is gone.
bool remove_browse_temp_folder(const Path& folder);

// Removes the folders below `program_temp` whose names are a process id
// (decimal digits only) of a process that no longer runs; `own_pid` is
// never touched, nor anything that is not a real folder (a link named like
// a pid is left alone). Returns how many folders were removed.
size_t remove_stale_temp_folders(const Path& program_temp, uint32_t own_pid,
                                 const std::function<bool(uint32_t pid)>& process_alive);

// --- Open -------------------------------------------------------------------

// What an Open thread owns.
struct OpenJob {
  Path archive;
  Path folder;  // temp folder \ n
  Path target;  // folder \ the entry's name: the file to open
  Options options;  // browse_worker_options with the entry alone selected
  std::shared_ptr<BrowseShared> shared;
  EntryIndex entry = 0;
  uint64_t generation = 0;
  std::function<void()> notify;  // called after the result is queued
};

// The Open of file entry `index`, numbered `n`: folder, target and the
// selection (the entry's path; base: its path before the last '/').
// UnsafePath when the entry's name is one extraction refuses.
CoreResult<OpenJob> plan_open(const std::vector<BrowseEntry>& tree, EntryIndex index, const Path& archive,
                              const Path& temp_folder, uint32_t n, Options options);

using ExtractFn =
    std::function<CoreResult<Summary>(const Path& archive, const std::optional<Path>& dest, const Options& options)>;

// The thread's body: extracts (with `extract`, extract_archive when empty),
// queues the OpenResult (the target path on success, whatever the counts;
// else the error) and notifies.
void extract_for_open(OpenJob job, const ExtractFn& extract = {});

// Starts a detached thread running extract_for_open; when none can be
// started the failure is queued (and notified) here; returns false then.
bool start_open_thread(OpenJob job);

// --- children -----------------------------------------------------------------

// temp folder \ "items-<n>.txt".
Path items_file_path(const Path& temp_folder, uint32_t n);
// Creates the temporary folder with its parents and writes the item list
// (paths joined by "\n", no final break); the file's path, or the system's
// error.
IoResult<Path> write_items_file(const Path& temp_folder, uint32_t n, const std::vector<std::string>& items);

#if defined(_WIN32)
// Starts `exe` with `args`, each quoted so that the child's command-line
// splitting gives it back; with a password, through the pipe above. The
// child's process id, or the system's error text. Does not wait.
TextResult<uint32_t> start_program(const Path& exe, const std::vector<std::string>& args,
                                   const std::optional<std::string>& password);

// Starts this program again with `args` (each quoted so that the child's
// command-line splitting gives it back). With a password, the child gets it
// through an inherited pipe. Returns nothing when the child started, else
// the system's error text. Does not wait for the child.
std::optional<std::string> launch_child_extraction(const std::vector<std::string>& args,
                                                   const std::optional<std::string>& password);

// The child's side: reads the password from the pipe QUELVA_PASSWORD_HANDLE
// names (a pipe handle only), closes it and removes the variable. Nothing
// when there is none.
std::optional<std::string> take_password_from_handle();

// Whether a process with that id runs.
bool process_is_running(uint32_t pid);
#endif

}  // namespace quelva::gui
