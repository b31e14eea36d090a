// The installer's role of Quelva-Setup: read the manifest, find an earlier
// installation, settle scope, folder and tasks from the manifest, the
// command line and that installation, then install silently or open the
// wizard. Returns the process exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "setup/install/engine.h"
#include "setup/install/placeholders.h"
#include "setup/main/switches.h"

namespace quelva::setup {

int run_setup(const Switches& switches, std::span<const uint8_t> payload);

std::optional<PreviousInstall> find_previous_install(const std::string& app_id);

// The choices of an install before the wizard or the silent path sees them.
InstallOptions settle_options(const Manifest& manifest, const Switches& switches,
                              const std::optional<PreviousInstall>& previous);

}  // namespace quelva::setup
