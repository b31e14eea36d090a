/*
 * Turns one parsed command into an engine run and its outcome into the exit code. cli_main
 * dispatches on the variant; the extract and test runners build an Options, route Ctrl+C to its
 * cancel flag, and hand the engine call to the retry loop, which consults next_password after each
 * failed attempt. One Options object serves all attempts of a run, and the loop changes just its
 * password. Failures travel back as CliError to cli_main, which prints the error line before any
 * pause.
 */
#include "cli/driver.h"

#include <fmt/format.h>

#include <iostream>

#include "cli/add.h"
#include "cli/listing.h"
#include "cli/paths.h"
#include "cli/prompts.h"
#include "core/lib.h"
#include "core/os/os.h"

namespace quelva::cli {

namespace fs = std::filesystem;

Options build_core_options(const Common& common) {
  Options options;
  options.password = common.password;
  options.volumes.search = std::make_shared<VolumeSearch>();
  // Only a person at a console can answer; a script must never see a
  // question on its error stream.
  if (os::stdin_is_console()) options.volumes.on_missing = volume_prompt_closure();
  options.threads = common.threads;
  options.conflict = ConflictPolicy::overwrite();
  // Ctrl+C cancels the run through this (see InterruptRoute).
  options.progress = std::make_shared<JobProgress>();
  return options;
}

Result<std::string, CoreError> next_password(const fs::path& archive, const CoreError& failure, int prompts_made) {
  const bool wrong = failure.is(CoreErrorKind::WrongPassword);
  if (!wrong && !failure.is(CoreErrorKind::PasswordRequired)) return failure;
  // Asked anew each time: the answer may differ once the console is gone.
  if (!os::stdin_is_console()) return failure;
  // prompts_made counts the prompts before this one: 0, 1 and 2 still ask, while 3 means the
  // fourth attempt has failed and its error ends the loop.
  if (prompts_made >= 3) return failure;
  if (wrong) write_err("Wrong password.\n");
  IoResult<std::string> answer = ask_password(fmt::format("Password for {}: ", last_component_text(archive)));
  if (!answer.ok()) return CoreError::raw_io(std::move(answer).error());
  if (answer->empty()) return CoreError::cancelled();
  return std::move(answer).value();
}

std::optional<CliError> run_extract(const Extract& cmd) {
  fs::path output;
  if (cmd.output) {
    output = *cmd.output;
  } else if (cmd.here) {
    output = archive_folder(cmd.archive);
  } else {
    output = default_output_folder(cmd.archive);
  }

  Options options = build_core_options(cmd.common);
  // Without a file list no selection is set, and cmd.from goes unread.
  if (!cmd.files.empty()) options.selection = Selection{cmd.files, cmd.from.value_or(std::string())};

  // The first flag set wins, in this order. With none set, a console gets the question, while a
  // script skips, so an unattended run never waits for an answer.
  if (cmd.overwrite) {
    options.conflict = ConflictPolicy::overwrite();
  } else if (cmd.skip_existing) {
    options.conflict = ConflictPolicy::skip();
  } else if (cmd.rename_existing) {
    options.conflict = ConflictPolicy::rename();
  } else if (os::stdin_is_console()) {
    options.conflict = conflict_prompt_policy();
  } else {
    options.conflict = ConflictPolicy::skip();
  }

  const auto start = Clock::now();
  // Declared after options so that it is destroyed first: the route is withdrawn while the flag it
  // points to still exists.
  InterruptRoute interrupt(options.progress->cancel);
  std::function<CoreResult<Summary>(const Options&)> attempt = [&](const Options& o) {
    return extract_archive(cmd.archive, output, o);
  };
  CoreResult<Summary> result = run_with_password_retries(cmd.archive, options, attempt);
  if (!result.ok()) return with_context("extracting {}", cmd.archive, std::move(result).error());
  print_summary("Extracted", *result, start);
  write_out(fmt::format("  -> {}\n", os::path_to_utf8(output)));
  return std::nullopt;
}

std::optional<CliError> run_test(const Test& cmd) {
  const auto start = Clock::now();
  Options options = build_core_options(cmd.common);
  InterruptRoute interrupt(options.progress->cancel);
  std::function<CoreResult<Summary>(const Options&)> attempt = [&](const Options& o) {
    return extract_archive(cmd.archive, std::nullopt, o);
  };
  CoreResult<Summary> result = run_with_password_retries(cmd.archive, options, attempt);
  if (!result.ok()) return with_context("testing {}", cmd.archive, std::move(result).error());
  print_summary("OK", *result, start);
  return std::nullopt;
}

int cli_main(const std::vector<std::string>& args) {
  ParseOutcome parsed = parse_command_line(args, std::cout, std::cerr);
  // Help, version and usage errors leave here without a pause, since no record exists to hold the
  // pause flags.
  if (!parsed.cli) return parsed.exit_code;
  const Cli& cli = *parsed.cli;
  const Common& common = common_of(cli);

  std::optional<CliError> failure = std::visit(
      [](const auto& cmd) -> std::optional<CliError> {
        using T = std::decay_t<decltype(cmd)>;
        // decay_t strips the const reference so that T matches the plain record types. An
        // alternative added to Cli needs its own branch here, or the lambda ends without returning
        // a value.
        if constexpr (std::is_same_v<T, Extract>) return run_extract(cmd);
        if constexpr (std::is_same_v<T, List>) return run_list(cmd);
        if constexpr (std::is_same_v<T, Test>) return run_test(cmd);
        if constexpr (std::is_same_v<T, Add>) return run_add(cmd);
      },
      cli);

  if (!failure) {
    if (common.pause) pause_for_enter();
    return 0;
  }
  write_err(fmt::format("error: {}\n", cli_error_text(*failure)));
  if (common.pause || common.pause_on_error) pause_for_enter();
  return 1;
}

}  // namespace quelva::cli
