// The `add` command: a ZIP archive from files and folders, written into a
// temporary file beside the archive that takes the archive's name only when
// it is complete.
#pragma once

#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/output.h"

namespace quelva::cli {

std::optional<CliError> run_add(const Add& cmd);

}  // namespace quelva::cli
