/*
 * Formats results and errors as text and writes them to the standard streams. print_summary
 * measures the elapsed time and passes it to summary_line, which uses format_size for both the
 * total and the rate. Errors are wrapped by with_context and flattened into one line by
 * cli_error_text.
 */
#include "cli/output.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>

#include "core/os/os.h"

namespace quelva::cli {

std::string format_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // The bound on unit makes TiB the last step, so larger values just grow: 2^51 bytes give "2048.0
  // TiB".
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string summary_line(const std::string& label, const Summary& s, double seconds) {
  const double rate_f = static_cast<double>(s.bytes) / std::max(seconds, 1e-9);
  uint64_t rate = 0;
  // The literal is 2^64, and converting a double that large to uint64_t is undefined, so the rate
  // is capped first. With zero seconds the cap applies from about 18.4 billion bytes.
  if (rate_f >= 18446744073709551616.0) {
    rate = std::numeric_limits<uint64_t>::max();
  } else if (rate_f > 0) {
    rate = static_cast<uint64_t>(rate_f);
  }
  std::string line = fmt::format("{} {} files, {} dirs, {} in {:.2f}s ({}/s)", label, s.files, s.dirs,
                                 format_size(s.bytes), seconds, format_size(rate));
  if (s.kept != 0) line += fmt::format(", kept {} existing", s.kept);
  if (s.skipped != 0) line += fmt::format(", skipped {} links/special entries", s.skipped);
  return line;
}

void print_summary(const std::string& label, const Summary& summary, Clock::time_point start) {
  const auto now = Clock::now();
  const double seconds = now > start ? std::chrono::duration<double>(now - start).count() : 0.0;
  write_out(summary_line(label, summary, seconds) + "\n");
}

CliError with_context(const char* context_template, const std::filesystem::path& archive, CoreError error) {
  // The template is not a compile-time constant here, so fmt::runtime is needed and a malformed
  // one only shows up when the line is formatted.
  return {fmt::format(fmt::runtime(context_template), os::path_to_utf8(archive)), std::move(error)};
}

std::string cli_error_text(const CliError& error) {
  std::string text = error.message;
  if (error.cause) {
    text += ": " + format_core_error(*error.cause);
    for (const std::string& cause : error_causes(*error.cause)) text += ": " + cause;
  }
  return text;
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quelva::cli
