// The texts Quelva-GUI hands between its own processes: item-list files
// (archive paths for a child extraction), the add queue (paths of a burst of
// add requests), and the quoted parameter text of the elevated relaunch.
//
// Item-list files are written only by the program itself, into a folder of
// its own below "<temp>\Quelva": "elevate-<id>\elevate-<pid>.txt" for the
// elevated copy, "<pid>\items-<n>.txt" for the browse window's children.
// The reader accepts no other name or place, so a command line can never
// make the program (least of all its elevated copy) read or delete an
// arbitrary file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/win_args.h"
#include "gui/main/request.h"

namespace quelva::gui {

// The arguments quoted (quote_windows_arg, core/win_args.h) and joined by
// single blanks.
std::string join_windows_args(const std::vector<std::string>& args);

// The elevated copy's arguments: x <archive> -o <output>, and for a
// selection --items <file> --base <base> (the base may be empty).
std::vector<std::string> elevated_arguments(const Path& archive, const ExtractJob& job,
                                            const std::optional<Path>& items_file);

// An item-list file's content: the paths joined by "\n", no final break.
std::string join_item_lines(const std::vector<std::string>& items);
// Lines split at "\n" (one "\r" before it dropped), empty lines skipped,
// blanks kept.
std::vector<std::string> split_item_lines(std::string_view text);

// Whether `name` is the name of an item-list file the program writes.
bool is_item_list_name(std::string_view name);
// Whether `file` is an item-list file in one of the program's own folders
// directly below `program_temp`. Compares the paths as the file system
// does (os::path_identity).
bool is_own_item_list(const Path& file, const Path& program_temp);

// Whether the error means that output could not be written for lack of
// rights: an I/O error of kind permission denied or with Windows error 5,
// or UnRAR's "cannot create" code 16.
bool is_access_denied(const CoreError& e);

// The input list of a gathered add request: this process's own inputs,
// then the queued lines in file order. Lines that are not absolute paths or
// do not exist are left out, and so is every repetition of a path already
// taken (compared as the file system compares names).
std::vector<Path> merge_add_paths(const std::vector<Path>& own, std::string_view queue_text,
                                  const std::function<bool(const Path&)>& exists);

// The queue lines a sender appends: each path and "\n".
std::string queue_lines(const std::vector<Path>& paths);

}  // namespace quelva::gui
