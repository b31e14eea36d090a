// The `list` command: the rows of an archive, collected whole and then
// printed as a table of size, packed size and name with a totals line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/output.h"
#include "core/error.h"
#include "core/records.h"

namespace quelva::cli {

std::optional<CliError> run_list(const List& cmd);

// The header, one line per row and the totals line.
std::string format_listing(const std::vector<ListEntry>& rows);

}  // namespace quelva::cli
