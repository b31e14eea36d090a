// The all-users install from a setup without administrator rights: a second
// copy of the setup runs elevated and silent with the settled choices on its
// command line, and reports a failure through an error file that this
// process made room for. The elevated copy takes nothing on trust: it checks
// the install folder like any other install and writes its error only as a
// new file of the expected name inside a folder of the expected name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "setup/install/engine.h"

namespace quelva::setup {

// The arguments of the elevated copy, unquoted, in order: /VERYSILENT
// /SUPPRESSMSGBOXES /ELEVATED /ALLUSERS /DIR= /TASKS= /ERRFILE=, then every
// other named value of the command line (DIR, TASKS and ERRFILE replaced).
std::vector<std::string> elevated_arguments(const InstallOptions& options, std::string_view error_file);
// The same, each quoted for a Windows command line and joined by blanks.
std::string elevated_parameter_text(const InstallOptions& options, std::string_view error_file);

// The error file's folder and file names: "kelto-setup-<pid>-<random>" made
// new by the waiting parent, "kelto-setup-<pid>.err" inside it.
std::string error_folder_name(unsigned long pid, std::string_view random_hex);
std::string error_file_name(unsigned long pid);
// Whether an elevated copy may write its error to `path`: a full path whose
// file and folder names have the shapes above. The file itself is then only
// ever created new.
bool acceptable_error_file(std::string_view path);

// What the parent reports when the copy failed: the error file's text when
// it could be read and is UTF-8, else "Setup ended with code N.".
std::string elevated_failure_text(unsigned long exit_code, const std::optional<std::string>& error_file_text);

#ifdef _WIN32
// Runs the install in an elevated copy of this program and waits for it;
// afterwards starts, as the user, the run entries an install starts.
Status relaunch_elevated(const std::vector<Run>& runs, const InstallOptions& options);
// In the elevated copy: writes `text` as a new file at `path` when the path
// has the expected shape and its folder is a real folder (not a link); the
// folder is held open meanwhile, without delete sharing, so that neither it
// nor a folder above it can be swapped for a link before the file exists.
Status write_elevated_error_file(const std::string& path, std::string_view text);
// Whether this install must go through relaunch_elevated.
bool needs_elevation(const InstallOptions& options);
#endif

}  // namespace quelva::setup
