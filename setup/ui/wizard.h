// The setup wizard: the window of an install started without a silent
// switch. Returns the process exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "setup/install/engine.h"

namespace quelva::setup {

int run_wizard(const Manifest& manifest, std::span<const uint8_t> payload, const InstallOptions& options,
               const std::optional<PreviousInstall>& previous);

}  // namespace quelva::setup
