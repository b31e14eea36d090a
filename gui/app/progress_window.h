// The progress window: the window in which one job (extract, test, create)
// runs. It starts the job with start_job (gui/app/job.h), follows it through
// JobShared, turns its questions into pages, and closes with the exit code.
// Its pages: Add (the options of a new ZIP archive, when asked for), Running
// (speed, time left, pause and cancel), Replace, Password, Done and Error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "gui/main/request.h"

namespace quelva::gui {

// Runs the job and returns the process exit code: 0 after a successful job
// (or one handed to an elevated copy), else 1.
int run_progress_window(const JobRequest& request, const std::optional<std::string>& password);

// Test programs that run where no window can open (wine without a display)
// replace the window with a runner of their own; null restores the window.
using ProgressRunner = std::function<int(const JobRequest&, const std::optional<std::string>&)>;
void set_progress_runner_hook(ProgressRunner runner);

}  // namespace quelva::gui
