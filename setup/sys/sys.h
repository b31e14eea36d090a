// Windows services of the setup program: text conversion at the API
// border, error texts, registry, elevation, processes, shell notifications,
// message boxes, resources, known folders and plain file I/O. Thin wrappers
// that turn every Windows failure into a Status with a fixed text form and
// keep no state.
#pragma once

#include <windows.h>
#include <shtypes.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "setup/install/placeholders.h"
#include "setup/install/status.h"

namespace quelva::setup {

// UTF-8 to UTF-16 (invalid bytes become U+FFFD) and back (unpaired
// surrogates become U+FFFD); the strict form gives nothing for them.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);
std::optional<std::string> narrow_strict(std::wstring_view w);

// "<system message> (0x8007xxxx)" for an HRESULT, the code alone when the
// system has no message; a Windows error code is turned into its HRESULT.
std::string hresult_text(HRESULT hr);
std::string win32_error_text(DWORD code);
// "<system message> (os error N)": failures of files and processes.
std::string os_error_text(DWORD code);
// `object` + ": " + text.
inline Status fail_on(std::string_view object, const std::string& text) {
  return Status::fail(std::string(object) + ": " + text);
}

// Registry. Key paths are below the hive; an empty or absent value name is
// the key's default value.
HKEY hkey_from_name(std::string_view root);  // "HKLM" exactly, else HKCU
std::optional<HKEY> reg_open_key(HKEY hive, std::string_view key, REGSAM access);
std::optional<std::string> reg_read_string(HKEY hive, std::string_view key, const std::optional<std::string>& name);
Status reg_write_string(HKEY hive, std::string_view key, const std::optional<std::string>& name,
                        std::string_view text, bool expand);
Status reg_write_dword(HKEY hive, std::string_view key, const std::optional<std::string>& name, uint32_t value);
void reg_delete_tree(HKEY hive, std::string_view key);

// Elevation and processes.
bool is_elevated();
Result<DWORD> shell_execute_runas(std::string_view program, std::string_view params, bool wait);
// Ends the other processes whose program file is one of `images` (compared
// without letter case), waiting up to 5 s for each.
void close_app_processes(const std::vector<std::string>& images);
// Starts "program" args (args unchanged), hidden without a console window,
// waiting for its end when asked.
Status run_program(std::string_view program, std::string_view args, bool hidden, bool wait);
Status delete_file(std::string_view path);
// The running program's own file.
Result<std::string> own_program_path();
// 16 lower-case hexadecimal digits from the system's random generator, for
// names nobody can guess; empty when the generator fails.
std::string random_hex();

// Shell and user interface.
void notify_assoc_changed();
void broadcast_environment();
int message_box(std::string_view text, std::string_view caption, UINT style);
void error_box(std::string_view text, std::string_view caption);
// An RT_RCDATA resource of the running program; it lives as long as the process.
std::optional<std::span<const uint8_t>> load_rcdata(const wchar_t* name);

// Folders.
std::string known_folder(const KNOWNFOLDERID& id);  // empty when the lookup fails
std::string temp_folder();                          // without trailing backslashes
PlaceholderTable placeholder_table(const std::string& app_dir, bool all_users);
// Folders no install may take as its own: the Windows folder (and all below
// it) and the roots of program, profile and data folders.
bool is_system_folder(std::string_view dir);

// Files: whole reads and writes. `create_new` refuses an existing file (and
// a link in its place) instead of replacing it.
std::optional<std::string> read_whole_file(std::string_view path);
Status write_whole_file(std::string_view path, std::string_view data, bool create_new = false);
// The attributes of a path, or nothing when it does not exist.
std::optional<DWORD> file_attributes(std::string_view path);

}  // namespace quelva::setup
