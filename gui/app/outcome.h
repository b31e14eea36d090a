// What a finished run leads to. The progress window takes the outcome out
// of JobShared and turns it into its next page; the decision is plain logic
// here so that it is the same for every window and tested without one.
//
//   success                 -> Done (the job succeeded)
//   PasswordRequired        -> ask for a password
//   WrongPassword           -> ask again, saying the last one was wrong
//   Cancelled               -> close the window
//   no rights to write, an extraction, not elevated:
//       Store copy          -> an error that explains how to run as administrator
//       otherwise           -> relaunch elevated (then after_relaunch)
//   anything else           -> an error with the engine's message
#pragma once

#include <string>

#include "core/error.h"
#include "gui/app/job.h"
#include "gui/main/command_line.h"

namespace quelva::gui {

enum class NextStep { Done, AskPassword, AskPasswordAgain, Close, RelaunchElevated, ShowError };

struct StepAfterRun {
  NextStep step = NextStep::ShowError;
  std::string text;                 // ShowError: the message
  bool offer_other_folder = false;  // ShowError: offer "Choose another folder"
};

StepAfterRun step_after_run(const JobOutcome& outcome, const JobKind& kind, bool elevated, bool store_install);

// After relaunch_as_admin: started means the job is done here (success and
// close); declined and failures are errors, the declined one offering
// another folder.
StepAfterRun step_after_relaunch(const TextResult<Relaunch>& relaunch, const Path& output);

}  // namespace quelva::gui
