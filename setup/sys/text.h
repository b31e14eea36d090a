// Text helpers of the setup program that need no window: case mapping,
// Windows command-line splitting and the folder comparison used for PATH
// items. Texts are UTF-8 inside the program (checked and decoded by the
// engine's core/utf8.h); the Windows layer (sys.h) converts at every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelva::setup {

// Upper- or lower-cases by the Unicode rules of the system (on Windows the
// invariant locale; elsewhere the C library's wide-character mapping).
std::string upper_case(std::string_view s);
std::string lower_case(std::string_view s);

// ASCII letters compared without case, every other byte exactly; texts of
// different byte length are never equal.
bool ascii_iequal(std::string_view a, std::string_view b);

// Removes every trailing '\'.
std::string trim_trailing_backslash(std::string_view s);

// Splits a command line into arguments by the Microsoft C runtime rules,
// skipping the first (the program's own path): the inverse of
// quote_windows_arg (core/win_args.h).
// Only blanks, tabs, double quotes and backslashes are special, so UTF-8
// text splits as it is.
std::vector<std::string> split_command_line(std::string_view line);
std::vector<std::wstring> split_command_line(std::wstring_view line);
// The same for a text of arguments alone (no program path first).
std::vector<std::string> split_arguments(std::string_view text);

// Same folder for PATH purposes: equal after removing trailing backslashes,
// ASCII letters compared without case. Nothing else is normalised.
bool same_dir(std::string_view a, std::string_view b);

}  // namespace quelva::setup
