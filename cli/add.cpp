/*
 * Turns the parsed add command into one create_zip call, returning a failure with the archive's
 * name as context, or printing a summary and returning nullopt.
 */
#include "cli/add.h"

#include <fmt/format.h>

#include <cmath>

#include "core/create.h"
#include "core/os/os.h"

namespace quelva::cli {

std::optional<CliError> run_add(const Add& cmd) {
  if (!is_zip_archive_name(cmd.archive)) return CliError{"Quelva creates ZIP archives: name it .zip", std::nullopt};

  CreateOptions options;
  options.level = cmd.level;
  // The parser refuses an empty -p: an archive the user meant to protect
  // must never come out unencrypted.
  options.password = cmd.common.password;
  options.threads = cmd.common.threads;
  options.overwrite = cmd.overwrite;
  options.progress = std::make_shared<JobProgress>();
  // Built only after options.progress exists, because it is handed that object's cancel member,
  // and it stays in scope until the function returns.
  InterruptRoute interrupt(options.progress->cancel);

  const auto start = Clock::now();
  CoreResult<CreateResult> created = create_zip(cmd.files, cmd.archive, options);
  if (!created.ok()) return with_context("creating {}", cmd.archive, std::move(created).error());

  const Summary& summary = created->summary;
  print_summary("Added", summary, start);
  const uint64_t size = created->archive_size;
  // With no input bytes there is nothing to divide by, so 100% is shown; 250 bytes made from 1000
  // print as 25%.
  const double pct =
      summary.bytes == 0 ? 100.0 : 100.0 * static_cast<double>(size) / static_cast<double>(summary.bytes);
  write_out(
      fmt::format("  -> {} ({}, {:.0f}% of the original)\n", os::path_to_utf8(cmd.archive), format_size(size), pct));
  return std::nullopt;
}

}  // namespace quelva::cli
