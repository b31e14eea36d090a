// The uninstaller: Quelva-Setup without its PAYLOAD resource, left in the
// install folder as unins000.exe. It works in two stages. The first runs
// from the install folder: it reads the uninstall log, asks the user, and
// starts a copy of itself from a temporary place with /APPDIR=<folder>. The
// second runs in that copy, so that the install folder can go too: it
// removes what the log lists and has the copy deleted after it ends.
//
// The copy of an all-users uninstall runs with administrator rights, so it
// is made by an elevated instance, in a new folder that only
// administrators can write, never in the user's temporary folder. The
// second stage acts only when the folder it is given is the one the
// application's uninstall entry names, and removes only what plan.h allows.
#pragma once

#include <string>

#include "setup/main/switches.h"

namespace quelva::setup {

// Stage 1. `self` is the running program's full path; `quiet` suppresses
// the error and closing boxes. Returns the process exit code.
int start_uninstall(const Switches& switches, const std::string& self, bool quiet);

// Stage 2, in the temporary copy, on the folder of /APPDIR=. Returns the
// exit code; the caller then ends the process (the copy's deletion is
// already under way).
int run_uninstall(const std::string& folder, const std::string& self, bool quiet);

}  // namespace quelva::setup
