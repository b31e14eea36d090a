#include "setup/ui/wizard.h"

#include "setup/sys/sys.h"

namespace quelva::setup {

// Until the wizard window exists, an interactive start says how to install.
int run_wizard(const Manifest& manifest, std::span<const uint8_t>, const InstallOptions&,
               const std::optional<PreviousInstall>&) {
  error_box("This version of the setup installs only silently. Start it with /VERYSILENT (and /DIR=, /TASKS=, "
            "/ALLUSERS or /CURRENTUSER as needed).",
            manifest.app.name + " Setup");
  return 1;
}

}  // namespace quelva::setup
