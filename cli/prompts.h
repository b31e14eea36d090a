// The questions the console asks while a command runs: an output file that
// already exists, a part of a multi-part archive that is not where it was
// expected, the password (between runs), and the pause before the window
// closes. Questions go to the error stream and read one line from standard
// input; the password is asked at the console itself, without echo.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/io_error.h"
#include "core/records.h"

namespace quelva::cli {

// The conflict question, repeated until one of the accepted answers comes;
// end of input answers quit.
ConflictAnswer ask_overwrite(const ConflictInfo& question);

// The accepted answers to the conflict question (after trimming and
// lowering ASCII letters); nothing for anything else.
std::optional<ConflictAnswer> parse_conflict_answer(std::string_view line);

// The missing-part question, repeated until the answer names an existing
// file (or a folder that holds the part); an empty answer or end of input
// gives up.
std::optional<std::filesystem::path> ask_next_volume(const std::filesystem::path& expected);

// The conflict policy that asks at the console, and the missing-volume
// callback every command installs.
ConflictPolicy conflict_prompt_policy();
std::shared_ptr<MissingVolumeCallback> volume_prompt_closure();

// Asks for a password on the console without echo. Fails when there is no
// console or the input ends.
IoResult<std::string> ask_password(const std::string& prompt);

// "Press Enter to close..." and one line of standard input (or its end).
void pause_for_enter();

// Unicode white space cut from both ends.
std::string_view trim_space(std::string_view text);

// The last component of a path as text ("" when there is none), for
// prompts: the file name, with a trailing separator ignored.
std::string last_component_text(const std::filesystem::path& path);

}  // namespace quelva::cli
