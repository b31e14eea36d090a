// The progress window's stand-in: the job runs on its job thread exactly as
// it will under the full window, while this loop follows it without a window
// of its own. A replace question is asked in a message box (Yes replaces,
// No keeps the existing file, Cancel stops the job); a failure is shown in
// the error box; success ends quietly. An extraction refused for lack of
// rights restarts elevated, as the window will. Without the Password page a
// password error is shown as an error, and a creation that asks for the Add
// page runs with the defaults (level 6, no password).
#include <windows.h>

#include "gui/app/job.h"
#include "gui/app/outcome.h"
#include "gui/app/progress_window.h"
#include "gui/main/startup.h"
#include "gui/win/describe.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

ConflictChoice ask_in_box(const ReplaceQuestion& q) {
  std::string text = "Replace the existing file?\n\n" + os::path_to_utf8(q.path) +
                     "\n\nExisting: " + describe_file(q.existing_size, q.existing_modified) +
                     "\nFrom the archive: " + describe_file(q.incoming_size, q.incoming_modified);
  int button = MessageBoxW(dialog_owner(), widen(text).c_str(), L"Quelva", MB_YESNOCANCEL | MB_ICONQUESTION);
  if (button == IDYES) return ConflictChoice::Overwrite;
  if (button == IDNO) return ConflictChoice::Skip;
  return ConflictChoice::Quit;
}

void pump_messages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

int run_progress_window(const JobRequest& request, const std::optional<std::string>& password) {
  auto shared = std::make_shared<JobShared>();
  std::thread job = start_job(request, password, shared, gui_volume_resolver());
  std::optional<JobOutcome> outcome;
  while (!(outcome = shared->take_result())) {
    if (std::unique_ptr<ReplaceQuestion> q = shared->take_question()) q->answer({false, ask_in_box(*q)});
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    pump_messages();
  }
  if (job.joinable()) job.join();

  StepAfterRun step = step_after_run(*outcome, request.kind, process_is_elevated(), is_store_install());
  if (step.step == NextStep::RelaunchElevated) {
    const ExtractJob& x = std::get<ExtractJob>(request.kind);
    step = step_after_relaunch(relaunch_as_admin(request.archive, x), x.output);
  }
  switch (step.step) {
    case NextStep::Done:
      return 0;
    case NextStep::Close:
      return 1;
    case NextStep::AskPassword:
    case NextStep::AskPasswordAgain:
      show_error_box(format_core_error(outcome->error()));
      return 1;
    default:
      show_error_box(step.text);
      return 1;
  }
}

}  // namespace quelva::gui
