// The texts of the console program's results: sizes, the one-line run
// summary, and the error line with its chain of causes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/os/os.h"
#include "core/records.h"

namespace quelva::cli {

// "0 B" .. "1023 B", then one decimal in KiB, MiB, GiB or TiB: 1536 gives
// "1.5 KiB". A unit is only left when the unrounded value reaches 1024, so
// 1048575 gives "1024.0 KiB".
std::string format_size(uint64_t bytes);

// "Extracted 12 files, 3 dirs, 4.5 MiB in 0.12s (37.5 MiB/s), kept 2 existing"
// without the line end. The rate divides by at least a nanosecond.
std::string summary_line(const std::string& label, const Summary& summary, double seconds);

using Clock = std::chrono::steady_clock;

// While alive, Ctrl+C cancels the command's run through `cancel`: the run
// stops, removes what it had begun, and the command ends with the error
// line "... cancelled" and exit code 1. A second Ctrl+C ends the program
// at once.
class InterruptRoute {
 public:
  explicit InterruptRoute(std::atomic<bool>& cancel) { os::route_interrupt(&cancel); }
  ~InterruptRoute() { os::route_interrupt(nullptr); }
  InterruptRoute(const InterruptRoute&) = delete;
  InterruptRoute& operator=(const InterruptRoute&) = delete;
};

// Writes the summary line of a run that started at `start` to standard
// output.
void print_summary(const std::string& label, const Summary& summary, Clock::time_point start);

// The one error a command hands back: a context line ("extracting x.zip")
// with the engine's error as its cause, or a plain message.
struct CliError {
  std::string message;
  std::optional<CoreError> cause;
};

// The context line from a template with one "{}" and the archive path.
CliError with_context(const char* context_template, const std::filesystem::path& archive, CoreError error);

// The message, then ": " and the text of every error in the cause chain.
std::string cli_error_text(const CliError& error);

// Writes to standard output or the error stream, whole, and flushes.
void write_out(const std::string& text);
void write_err(const std::string& text);

}  // namespace quelva::cli
