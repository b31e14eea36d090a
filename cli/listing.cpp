/*
 * Fetches the rows of an archive through the password retry loop shared with the other commands,
 * then formats them into one string, so that nothing is printed unless the whole listing
 * succeeded.
 */
#include "cli/listing.h"

#include <fmt/format.h>

#include <functional>
#include <memory>

#include "cli/driver.h"
#include "core/lib.h"

namespace quelva::cli {

std::string format_listing(const std::vector<ListEntry>& rows) {
  std::string out = fmt::format("{:>12}  {:>12}  name\n", "size", "packed");
  uint64_t files = 0;
  uint64_t bytes = 0;
  for (const ListEntry& row : rows) {
    const std::string size = row.is_dir ? std::string("<dir>") : format_size(row.size);
    const std::string packed = row.packed ? format_size(*row.packed) : std::string();
    out += fmt::format("{:>12}  {:>12}  {}\n", size, packed, row.name);
    // Directories get a row but stay out of the totals: one directory and files of 1536 and 512
    // bytes end in "2 files, 2.0 KiB".
    if (!row.is_dir) {
      ++files;
      // Comparing with the room left keeps the test itself from overflowing, as bytes never
      // exceeds UINT64_MAX.
      bytes = row.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + row.size;  // saturate, never wrap
    }
  }
  out += fmt::format("{} files, {}\n", files, format_size(bytes));
  return out;
}

std::optional<CliError> run_list(const List& cmd) {
  Options options = build_core_options(cmd.common);
  std::function<CoreResult<std::vector<ListEntry>>(const Options&)> attempt = [&](const Options& o) {
    return list_archive(cmd.archive, o);
  };
  CoreResult<std::vector<ListEntry>> rows = run_with_password_retries(cmd.archive, options, attempt);
  if (!rows.ok()) return with_context("listing {}", cmd.archive, std::move(rows).error());
  write_out(format_listing(*rows));
  return std::nullopt;
}

}  // namespace quelva::cli
