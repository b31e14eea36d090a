// What a finished run leads to: the table the progress window follows.
#include <gtest/gtest.h>

#include "gui/app/outcome.h"

namespace quelva::gui {
namespace {

// Checks the decisions that follow a finished run: a table feeds job results to step_after_run,
// and a second test feeds the result of a restart with administrator rights to
// step_after_relaunch. The second picks up where the first answers RelaunchElevated. Both
// functions return the same record of next step, text and offer of another folder, so the checks
// are about those fields. Where the engine's own message is expected, it is built with
// format_core_error and not spelled out.
TEST(GuiOutcome, StepAfterRun) {
  const JobKind extract = ExtractJob{"/protected/out", std::nullopt};
  const JobKind test = TestJob{};
  const JobKind create = CreateJob{{"/a"}, std::nullopt, 6, false, false};
  const CoreError denied = CoreError::io_at("/protected/out/a.txt", IoError::from_kind(IoKind::PermissionDenied));
  const CoreError rar_create = CoreError::rar(UnrarError{UnrarError::kCreate, UnrarError::Process});
  // The text names the job's extraction folder, /protected/out, and not the file in the error,
  // /protected/out/a.txt.
  const std::string store_text =
      "Windows needs administrator rights to write to\n/protected/out\n\nChoose another folder, or open Quelva as "
      "administrator: right-click Quelva in the Start menu, choose Run as administrator, then open the archive "
      "there and extract it.";
  struct Case {
    JobOutcome outcome;
    JobKind kind;
    // Two neighbouring bools: a row with them swapped still compiles and checks a different case.
    bool elevated, store;
    NextStep want;
    std::string text;
    bool offer;
  } cases[] = {
      {Summary{}, extract, false, false, NextStep::Done, "", false},
      {CoreError::password_required(), extract, false, false, NextStep::AskPassword, "", false},
      {CoreError::wrong_password(), test, false, false, NextStep::AskPasswordAgain, "", false},
      {CoreError::cancelled(), create, false, false, NextStep::Close, "", false},
      {denied, extract, false, false, NextStep::RelaunchElevated, "", false},
      {rar_create, extract, false, false, NextStep::RelaunchElevated, "", false},
      {denied, extract, false, true, NextStep::ShowError, store_text, true},
      // Already elevated, or not an extraction: the engine's message.
      {denied, extract, true, false, NextStep::ShowError, format_core_error(denied), false},
      {denied, create, false, false, NextStep::ShowError, format_core_error(denied), false},
      {CoreError::damaged("a.txt"), extract, false, false, NextStep::ShowError, format_core_error(CoreError::damaged("a.txt")), false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    StepAfterRun s = step_after_run(c.outcome, c.kind, c.elevated, c.store);
    // The printed index counts from 0, so a failure at 6 is the row with store set.
    EXPECT_EQ(s.step, c.want) << i;
    EXPECT_EQ(s.text, c.text) << i;
    EXPECT_EQ(s.offer_other_folder, c.offer) << i;
  }
}

TEST(GuiOutcome, StepAfterRelaunch) {
  StepAfterRun started = step_after_relaunch(Relaunch::Started, "/o");
  EXPECT_EQ(started.step, NextStep::Done);
  StepAfterRun declined = step_after_relaunch(Relaunch::Declined, "/o");
  EXPECT_EQ(declined.step, NextStep::ShowError);
  EXPECT_EQ(declined.text, declined_elevation_text("/o"));
  EXPECT_TRUE(declined.offer_other_folder);
  // A string in place of a Relaunch value carries the reason the start failed. It is shown
  // unchanged and, unlike the declined case, brings no offer of another folder.
  StepAfterRun failed = step_after_relaunch(std::string("couldn't start Quelva as administrator: x"), "/o");
  EXPECT_EQ(failed.step, NextStep::ShowError);
  EXPECT_EQ(failed.text, "couldn't start Quelva as administrator: x");
  EXPECT_FALSE(failed.offer_other_folder);
}

}  // namespace
}  // namespace quelva::gui
