/*
 * Turns counters and instants into the strings and bar values that the pages show. running_view
 * feeds each unpaused reading to the RunMeter before asking it for speed and time left, so one
 * meter has to serve a whole run. The current time is passed in, and pauses must be reported to
 * the meter through pause and resume. The other functions check the Add page's fields, map
 * compression levels and word the Done page, and keep no state between calls.
 */
#include "gui/app/progress_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gui/win/describe.h"

namespace quelva::gui {

namespace {

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A double as an unsigned integer, saturating (NaN and negatives are 0).
uint64_t saturate_u64(double v) {
  // Comparisons with NaN are false, so this form catches NaN where `v <= 0` would let it through.
  if (!(v > 0)) return 0;
  // The literal is 2^64, the first double past the range; casting it or anything larger would be
  // undefined.
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

std::string two_digits(uint64_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02u", unsigned(v % 100));
  return b;
}

}  // namespace

std::string format_clock(uint64_t s) {
  // 3599 gives "59:59" and 3600 gives "1:00:00".
  if (s < 3600) return std::to_string(s / 60) + ":" + two_digits(s % 60);
  return std::to_string(s / 3600) + ":" + two_digits(s / 60 % 60) + ":" + two_digits(s % 60);
}

std::string format_duration(double seconds) {
  if (seconds < 60) {
    char b[48];
    std::snprintf(b, sizeof b, "%.2f s", seconds < 0 ? 0.0 : seconds);
    return b;
  }
  // The fraction is dropped here: 61.9 becomes 61 and prints as "1:01".
  return format_clock(saturate_u64(seconds));
}

const char* verb_text(JobVerb v) {
  switch (v) {
    case JobVerb::Extracting: return "Extracting";
    case JobVerb::Testing: return "Testing";
    default: return "Compressing";
  }
}

Clock::duration RunMeter::active_elapsed(Instant now) const {
  // A pause still open counts up to `now`, so the result stands still while paused. With 3 s of
  // earlier pauses, a pause begun at 10 s and `now` at 14 s, the active time is 14 - (3 + 4) = 7
  // s.
  Clock::duration paused = paused_total_;
  if (paused_since_ && now > *paused_since_) paused += now - *paused_since_;
  Clock::duration total = now - started_;
  return total > paused ? total - paused : Clock::duration::zero();
}

void RunMeter::pause(Instant now) {
  // A repeated pause keeps the first start, so no paused time is lost.
  if (!paused_since_) paused_since_ = now;
}

void RunMeter::resume(Instant now) {
  if (paused_since_ && now > *paused_since_) paused_total_ += now - *paused_since_;
  paused_since_.reset();
  // A sample from before the pause would spread its bytes over the idle time and give too low a
  // rate.
  samples_.clear();
  eta_at_.reset();
}

void RunMeter::sample(Instant now, uint64_t done) {
  std::optional<Clock::duration> since_previous;
  // Read before the new sample is pushed, or the gap would always be zero.
  if (!samples_.empty()) since_previous = now - samples_.back().at;
  // The trim that follows stops at two samples, so a rate can still be formed after a gap longer
  // than the window.
  samples_.push_back({now, done});
  while (samples_.size() >= 3 && now - samples_.front().at > std::chrono::milliseconds(1500)) samples_.pop_front();
  const Sample& oldest = samples_.front();
  const Sample& newest = samples_.back();
  // One sample, or two at the same instant, leaves no span to divide by; the old speed stays.
  if (!(oldest.at < newest.at)) return;
  double rate = (double(newest.done) - double(oldest.done)) / seconds_of(newest.at - oldest.at);
  // The weight of a new rate grows with the gap since the last sample. After 0.1 s it is 1 -
  // exp(-0.02), about 2%, so a speed of 100 meeting a rate of 200 moves to about 102; after 5 s it
  // is about 63%.
  if (since_previous && speed_ > 0) {
    speed_ += (rate - speed_) * (1 - std::exp(-seconds_of(*since_previous) / 5));
  } else {
    speed_ = rate;
  }
}

std::optional<uint64_t> RunMeter::left(Instant now, uint64_t total, uint64_t done, bool paused) {
  // The test of done against total also covers an unknown total of 0 and keeps the unsigned
  // subtraction below from wrapping.
  if (paused || done >= total || active_elapsed(now) <= std::chrono::seconds(2) || !(speed_ > 0)) {
    return std::nullopt;
  }
  double raw = double(total - done) / speed_;
  // After a long stall the smoothed speed decays towards zero: beyond a
  // thousand years the figure says nothing, so none is shown.
  if (!std::isfinite(raw) || raw > 3.2e10) return std::nullopt;
  double shown;
  if (!eta_at_) {
    eta_ = raw;
    eta_at_ = now;
    shown = eta_;
  } else {
    double since = seconds_of(now - *eta_at_);
    if (now - *eta_at_ >= std::chrono::seconds(1)) {
      // Blends the counted-down estimate with the new quotient two to one. An estimate of 30 s met
      // 1 s later by a raw 36 s becomes 2/3 * 29 + 12 = 31.3, shown as 31.
      eta_ = 2.0 / 3.0 * std::max(eta_ - since, 0.0) + raw / 3.0;
      eta_at_ = now;
      shown = eta_;
    } else {
      // Within the same second the stored estimate only counts down: 30 s shows as 29 after half a
      // second.
      shown = std::max(eta_ - since, 0.0);
    }
  }
  return saturate_u64(std::floor(shown));
}

std::string entry_leaf(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  // A name that ends in a separator gives an empty leaf.
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

RunningView running_view(RunMeter& meter, const ProgressReading& r, Instant now, JobVerb verb,
                         const std::string& display_name) {
  if (!r.paused) meter.sample(now, r.done);
  RunningView v;
  if (r.total > 0) {
    // The bar counts in ten-thousandths: 1 of 3 gives 3333. The clamp covers a done count that has
    // run past the total.
    double f = double(std::min(r.done, r.total)) / double(r.total) * 10000;
    v.bar.value = uint16_t(std::min(10000.0, std::floor(f)));
  }
  v.bar.paused = r.paused;
  v.bar.indeterminate = r.total == 0 && r.done > 0;
  v.processed = r.total > 0 ? format_size(r.done) + " of " + format_size(r.total) : format_size(r.done);
  v.elapsed = format_clock(uint64_t(std::chrono::duration_cast<std::chrono::seconds>(meter.active_elapsed(now)).count()));
  if (r.paused) {
    v.speed = "Paused";
  } else if (meter.speed() > 0) {
    v.speed = format_size(saturate_u64(meter.speed())) + "/s";
  }
  if (auto left = meter.left(now, r.total, r.done, r.paused)) v.left = format_clock(*left);
  v.files = std::to_string(r.files);
  v.pause_label = r.paused ? "Resume" : "Pause";
  // Comes after the figures are filled in, so they keep moving while the engine winds down.
  if (r.cancel) {
    v.current_line = "Cancelling...";
    v.buttons_enabled = false;
    v.title = "Cancelling - Quelva";
    return v;
  }
  v.current_line = entry_leaf(r.current_entry);
  std::string what = std::string(verb_text(verb)) + " " + display_name + " - Quelva";
  if (r.total > 0) {
    // The title rounds where the bar rounds down: 99.5% reads "100%" here while the bar stands at
    // 9950.
    long long pct = std::llround(double(std::min(r.done, r.total)) * 100.0 / double(r.total));
    v.title = std::to_string(pct) + "% " + what;
  } else {
    v.title = what;
  }
  return v;
}

namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

bool name_ends_in_zip(const std::string& name) {
  std::string leaf = entry_leaf(name);
  if (leaf.empty() || leaf == "." || leaf == ".." ) return false;
  if (leaf.size() >= 2 && leaf.compare(leaf.size() - 2, 2, "..") == 0) return false;
  if (leaf.size() == 2 && leaf[1] == ':') return false;  // a drive
  // Five characters are the least, as in "a.zip"; a bare ".zip" is refused.
  if (leaf.size() < 5 || leaf[leaf.size() - 4] != '.') return false;
  std::string ext = leaf.substr(leaf.size() - 3);
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "zip";
}

}  // namespace

AddCheck check_add_fields(const std::string& raw_name, bool encrypt, const std::string& password,
                          const std::string& again, const std::function<bool(const std::string&)>& exists) {
  AddCheck c;
  c.name = trim(raw_name);
  std::string message;
  bool show = true;
  if (!name_ends_in_zip(c.name)) {
    message = "The archive's name must end in .zip.";
  } else if (encrypt && password.empty()) {
    message = "Enter a password.";
    // An empty field blocks the button without showing an error, as the user may not have reached
    // it yet.
    show = false;
  } else if (encrypt && password != again) {
    message = "The two passwords don't match.";
    show = !again.empty();
  }
  // Asked even when the passwords fail, so that the button's label is right either way.
  if (name_ends_in_zip(c.name)) c.exists = exists(c.name);
  c.ok = message.empty();
  if (!message.empty() && show) {
    c.note = message;
    c.note_is_error = true;
  } else if (c.exists) {
    c.note = "An archive with this name exists; it will be replaced.";
  }
  c.button = c.exists ? "Replace" : "Create";
  return c;
}

int level_choice(uint32_t level) {
  if (level == 0) return 0;
  if (level == 1) return 1;
  if (level == 9) return 3;
  // Levels without a button of their own count as Normal, so a level of 4 comes back from
  // choice_level as 6.
  return 2;
}

uint32_t choice_level(int choice) {
  static const uint32_t levels[] = {0, 1, 6, 9};
  return choice >= 0 && choice < 4 ? levels[choice] : 6;
}

DoneText done_after_extract(const Summary& s, double seconds, bool test, const std::string& display_name,
                            const std::string& output_folder) {
  DoneText d;
  std::string noun = std::to_string(s.files) + " file" + (s.files == 1 ? "" : "s");
  d.heading = test ? "No errors found in " + noun : "Done: " + noun + " extracted, no errors";
  d.second = display_name;
  // The floor of 1 ms keeps a run of zero seconds from dividing by zero: 5000 bytes then count as
  // 5,000,000 a second.
  d.figures = {{"Size", format_size(s.bytes)},
               {"Time", format_duration(seconds)},
               {"Folders", std::to_string(s.dirs)},
               {"Speed", format_size(saturate_u64(double(s.bytes) / std::max(seconds, 0.001))) + "/s"}};
  std::vector<std::string> notes;
  if (!test) notes.push_back("Saved to " + output_folder);
  if (s.kept > 0) notes.push_back("kept " + std::to_string(s.kept) + " existing files");
  if (s.skipped > 0) notes.push_back("skipped " + std::to_string(s.skipped) + " links");
  for (size_t i = 0; i < notes.size(); ++i) d.note += (i ? " \u00b7 " : "") + notes[i];
  return d;
}

DoneText done_after_create(const Summary& s, double seconds, uint64_t archive_size, const std::string& display_name,
                           const std::string& folder) {
  DoneText d;
  d.heading = "Archive created: " + display_name;
  d.second = "in " + folder;
  // With no input bytes the ratio is set to 100 rather than divided by zero; 250 bytes from 1000
  // give 25, and an archive larger than its input gives more than 100.
  long long ratio = s.bytes == 0 ? 100 : std::llround(double(archive_size) * 100.0 / double(s.bytes));
  d.figures = {{"Size", format_size(s.bytes) + " \u2192 " + format_size(archive_size)},
               {"Time", format_duration(seconds)},
               {"Files", std::to_string(s.files)},
               {"Ratio", std::to_string(ratio) + "%"}};
  if (s.skipped > 0) d.note = "skipped " + std::to_string(s.skipped) + " links";
  return d;
}

}  // namespace quelva::gui
