// The body of the console program: runs one parsed command against the
// engine, prints its result or its error line, pauses on request, and gives
// the exit code (0 success, 1 failure, 2 usage error).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/output.h"
#include "core/error.h"
#include "core/records.h"

namespace quelva::cli {

// The whole program over its arguments (without the program name).
int cli_main(const std::vector<std::string>& args);

// The Options of one command: the password of -p, the thread count, the
// missing-part question, and overwrite as the conflict policy (extract
// replaces it).
Options build_core_options(const Common& common);

// Runs `attempt` until it succeeds or fails with something other than a
// password error. At a console, each password error leads to a password
// prompt (at most three prompts, so at most four attempts); an empty answer
// cancels. Without a console the first error stands.
template <class T>
CoreResult<T> run_with_password_retries(const std::filesystem::path& archive, Options& options,
                                        const std::function<CoreResult<T>(const Options&)>& attempt);

// The commands. Each prints its own success output.
std::optional<CliError> run_extract(const Extract& cmd);
std::optional<CliError> run_test(const Test& cmd);

// --- implementation of the template ---------------------------------------

// One round of the password loop after a failed attempt: the new password,
// or the error that ends the loop.
Result<std::string, CoreError> next_password(const std::filesystem::path& archive, const CoreError& failure,
                                             int prompts_made);

template <class T>
CoreResult<T> run_with_password_retries(const std::filesystem::path& archive, Options& options,
                                        const std::function<CoreResult<T>(const Options&)>& attempt) {
  for (int prompts = 0;; ++prompts) {
    CoreResult<T> result = attempt(options);
    if (result.ok()) return result;
    Result<std::string, CoreError> password = next_password(archive, result.error(), prompts);
    if (!password.ok()) return std::move(password).error();
    options.password = std::move(password).value();
  }
}

}  // namespace quelva::cli
