// The browse window, which shows an archive's contents. Start-up calls it
// for a command line without a command (no archive, or a bare archive
// path) and returns its result as the exit code.
#pragma once

#include <optional>
#include <string>

#include "gui/main/request.h"

namespace quelva::gui {

int run_browse_window(const std::optional<Path>& archive, const std::optional<std::string>& password);

}  // namespace quelva::gui
