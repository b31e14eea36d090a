// The progress window: the window in which one job (extract, test, create)
// runs. It starts the job with start_job (gui/app/job.h), follows it through
// JobShared, turns its questions into pages, and closes with the exit code.
//
// The full window (pages, theme, speed and time left) is built on this
// interface; until it lands, progress_standin.cpp implements it: the job
// runs without a window, replace questions are asked in a message box, and
// failures are shown in the error box.
#pragma once

#include <optional>
#include <string>

#include "gui/main/request.h"

namespace quelva::gui {

// Runs the job and returns the process exit code: 0 after a successful job
// (or one handed to an elevated copy), else 1.
int run_progress_window(const JobRequest& request, const std::optional<std::string>& password);

}  // namespace quelva::gui
