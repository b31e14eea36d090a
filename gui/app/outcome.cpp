/*
 * Maps the end of a run, or of an elevated relaunch, to the next step for the window.
 * step_after_run settles the kinds that need no message first, then the refused extraction, and
 * words whatever remains as an error. When it returns RelaunchElevated, the caller attempts the
 * relaunch and passes the result to step_after_relaunch, which never asks for another one.
 */
#include "gui/app/outcome.h"

#include "gui/main/item_lists.h"

namespace quelva::gui {

StepAfterRun step_after_run(const JobOutcome& outcome, const JobKind& kind, bool elevated, bool store_install) {
  if (outcome.ok()) return {NextStep::Done, {}, false};
  const CoreError& e = outcome.error();
  switch (e.kind()) {
    case CoreErrorKind::PasswordRequired:
      return {NextStep::AskPassword, {}, false};
    case CoreErrorKind::WrongPassword:
      return {NextStep::AskPasswordAgain, {}, false};
    case CoreErrorKind::Cancelled:
      return {NextStep::Close, {}, false};
    default:
      break;
  }
  const auto* extract = std::get_if<ExtractJob>(&kind);
  // `elevated` prevents a second relaunch: an extraction refused even with administrator rights
  // falls through to the engine's message.
  if (extract && !elevated && is_access_denied(e)) {
    if (!store_install) return {NextStep::RelaunchElevated, {}, false};
    return {NextStep::ShowError,
            "Windows needs administrator rights to write to\n" + os::path_to_utf8(extract->output) +
                "\n\nChoose another folder, or open Quelva as administrator: right-click Quelva in the Start menu, "
                "choose Run as administrator, then open the archive there and extract it.",
            true};
  }
  return {NextStep::ShowError, format_core_error(e), false};
}

StepAfterRun step_after_relaunch(const TextResult<Relaunch>& relaunch, const Path& output) {
  if (!relaunch) return {NextStep::ShowError, relaunch.error(), false};
  if (*relaunch == Relaunch::Started) return {NextStep::Done, {}, false};
  return {NextStep::ShowError, declined_elevation_text(output), true};
}

}  // namespace quelva::gui
