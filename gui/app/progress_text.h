// The progress window's arithmetic and texts, kept apart from the window so
// that they are tested with an injected clock:
//
//   - format_clock / format_duration for elapsed and left times;
//   - RunMeter: the active time of a run (pauses left out), the smoothed
//     speed over the samples of the last 1.5 s, and the time-left estimate,
//     which is recomputed at most once a second and counts down between;
//   - running_view: every text of the Running page from one reading of the
//     job's counters;
//   - check_add_fields: the Add page's verdict on what the user typed;
//   - the Done page's headings, figures and notes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "gui/win/owner_data.h"

namespace quelva::gui {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Below an hour "m:ss", else "h:mm:ss".
std::string format_clock(uint64_t seconds);
// Below a minute "12.34 s", else format_clock of the whole seconds.
std::string format_duration(double seconds);

// "Extracting", "Testing" or "Compressing".
enum class JobVerb { Extracting, Testing, Compressing };
const char* verb_text(JobVerb v);

class RunMeter {
 public:
  explicit RunMeter(Instant started) : started_(started) {}

  // Elapsed time without the pauses; zero when the pauses exceed it.
  Clock::duration active_elapsed(Instant now) const;
  void pause(Instant now);
  // Adds the pause to the total and forgets the samples and the estimate
  // (the speed and the last estimate are kept).
  void resume(Instant now);
  bool paused() const { return paused_since_.has_value(); }

  // Records done bytes at `now` and updates the smoothed speed.
  void sample(Instant now, uint64_t done);
  double speed() const { return speed_; }
  size_t sample_count() const { return samples_.size(); }

  // The time left in whole seconds, or nothing when no estimate is shown
  // (paused, finished, unknown total, 2 s or less of active time, no speed,
  // or a quotient beyond any sensible duration).
  std::optional<uint64_t> left(Instant now, uint64_t total, uint64_t done, bool paused);

 private:
  struct Sample {
    Instant at;
    uint64_t done;
  };
  Instant started_;
  Clock::duration paused_total_{};
  std::optional<Instant> paused_since_;
  std::deque<Sample> samples_;
  double speed_ = 0;
  std::optional<Instant> eta_at_;
  double eta_ = 0;  // seconds
};

// One reading of JobProgress.
struct ProgressReading {
  uint64_t total = 0, done = 0, files = 0;
  bool paused = false, cancel = false;
  std::string current_entry;
};

struct RunningView {
  BarData bar;
  std::string processed, elapsed, left, speed, files;
  std::string current_line;  // "Cancelling..." once cancel is set
  std::string pause_label;   // "Pause" or "Resume"
  bool buttons_enabled = true;
  std::string title;
};

// Samples the reading (unless paused) and builds the page's texts.
RunningView running_view(RunMeter& meter, const ProgressReading& r, Instant now, JobVerb verb,
                         const std::string& display_name);

// The file name part of an entry name: after the last '/' or '\'.
std::string entry_leaf(const std::string& name);

// The Add page's verdict. `exists` is asked only about an acceptable name.
struct AddCheck {
  std::string name;         // trimmed
  bool ok = false;          // no message: Create is enabled
  bool exists = false;
  std::string note;         // what the note line shows
  bool note_is_error = false;
  std::string button;       // "Create" or "Replace"
};
AddCheck check_add_fields(const std::string& name, bool encrypt, const std::string& password,
                          const std::string& again, const std::function<bool(const std::string&)>& exists);

// The radio button (0 Store, 1 Fastest, 2 Normal, 3 Best) for a level, and
// the level of each.
int level_choice(uint32_t level);
uint32_t choice_level(int choice);

// Done page texts.
struct DoneText {
  std::string heading, second;
  std::vector<std::pair<std::string, std::string>> figures;  // label, value: row by row, two a row
  std::string note;                                          // empty: no note line
};
DoneText done_after_extract(const Summary& s, double seconds, bool test, const std::string& display_name,
                            const std::string& output_folder);
DoneText done_after_create(const Summary& s, double seconds, uint64_t archive_size, const std::string& display_name,
                           const std::string& folder);

}  // namespace quelva::gui
