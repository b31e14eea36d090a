// Quelva-GUI for the tests under wine: the same program, with the three
// things wine cannot show replaced through environment variables.
//
//   QUELVA_PROBE_ERRORS=FILE    error-box texts are appended to FILE, each
//                               followed by a line "--", instead of shown
//   QUELVA_PROBE_ADMIN=0|1      what the rights query answers (wine says 1)
//   QUELVA_PROBE_RUNAS=started|declined|failed
//   QUELVA_PROBE_RUNAS_LOG=FILE the "runas" start writes the program, the
//                               parameter text and the working folder to
//                               FILE, one per line, and answers as told
//   QUELVA_PROBE_WINDOW=1       jobs run in the progress window, as in the
//                               real program (on a virtual display)
//
// Without a display no window opens, so by default the probe runs its jobs
// without one: a replace question is asked in a message box (which, unshown, is
// Cancel), a failure goes to the error box, success ends quietly.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "gui/app/job.h"
#include "gui/app/outcome.h"
#include "gui/app/progress_window.h"
#include "gui/main/startup.h"
#include "gui/win/describe.h"
#include "gui/win/dialogs.h"

namespace {

std::optional<std::wstring> env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  v.resize(GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

void append(const std::wstring& file, const std::string& text) {
  if (FILE* f = _wfopen(file.c_str(), L"ab")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
}

std::string utf8(const std::wstring& w) { return quelva::gui::narrow_lossy(w.data(), w.size()); }

using namespace quelva::gui;

quelva::ConflictChoice ask_in_box(const ReplaceQuestion& q) {
  std::string text = "Replace the existing file?\n\n" + quelva::os::path_to_utf8(q.path) +
                     "\n\nExisting: " + describe_file(q.existing_size, q.existing_modified) +
                     "\nFrom the archive: " + describe_file(q.incoming_size, q.incoming_modified);
  int button = MessageBoxW(nullptr, widen(text).c_str(), L"Quelva", MB_YESNOCANCEL | MB_ICONQUESTION);
  if (button == IDYES) return quelva::ConflictChoice::Overwrite;
  if (button == IDNO) return quelva::ConflictChoice::Skip;
  return quelva::ConflictChoice::Quit;
}

int run_without_window(const JobRequest& request, const std::optional<std::string>& password) {
  auto shared = std::make_shared<JobShared>();
  std::thread job = start_job(request, password, shared, gui_volume_resolver());
  std::optional<JobOutcome> outcome;
  while (!(outcome = shared->take_result())) {
    if (std::unique_ptr<ReplaceQuestion> q = shared->take_question()) q->answer({false, ask_in_box(*q)});
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  if (job.joinable()) job.join();
  StepAfterRun step = step_after_run(*outcome, request.kind, process_is_elevated(), is_store_install());
  if (step.step == NextStep::RelaunchElevated) {
    const ExtractJob& x = std::get<ExtractJob>(request.kind);
    step = step_after_relaunch(relaunch_as_admin(request.archive, x), x.output);
  }
  switch (step.step) {
    case NextStep::Done: return 0;
    case NextStep::Close: return 1;
    case NextStep::AskPassword:
    case NextStep::AskPasswordAgain: show_error_box(format_core_error(outcome->error())); return 1;
    default: show_error_box(step.text); return 1;
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (auto errors = env(L"QUELVA_PROBE_ERRORS")) {
    std::wstring file = *errors;
    set_error_box_hook([file](const std::string& text) { append(file, text + "\n--\n"); });
  }
  ElevationHooks hooks;
  if (auto admin = env(L"QUELVA_PROBE_ADMIN")) {
    bool is = *admin == L"1";
    hooks.is_admin = [is] { return is; };
  }
  if (auto runas = env(L"QUELVA_PROBE_RUNAS")) {
    std::wstring answer = *runas, log = env(L"QUELVA_PROBE_RUNAS_LOG").value_or(L"");
    hooks.run_as = [answer, log](const std::wstring& exe, const std::wstring& params,
                                 const std::wstring& folder) -> DWORD {
      if (!log.empty()) append(log, utf8(exe) + "\n" + utf8(params) + "\n" + utf8(folder) + "\n");
      if (answer == L"started") return 0;
      if (answer == L"declined") return ERROR_CANCELLED;
      return ERROR_FILE_NOT_FOUND;
    };
  }
  set_elevation_hooks(hooks);
  if (env(L"QUELVA_PROBE_WINDOW").value_or(L"") != L"1") set_progress_runner_hook(run_without_window);

  std::vector<quelva::os::Path> args;
  int argc = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
    LocalFree(argv);
  }
  return gui_main(args);
}
