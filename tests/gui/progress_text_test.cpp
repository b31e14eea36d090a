// The progress window's texts and arithmetic with an injected clock: times,
// speed, time left, the Running page's figures and title, the Add page's
// verdict and the Done page's summary.
#include <gtest/gtest.h>

#include <cmath>

#include "gui/app/progress_text.h"

namespace quelva::gui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks how the progress window turns raw counts and times into text, without waiting for real
// time: instants are built as offsets from a zero t0 and passed in. A RunMeter holds the state
// between calls, namely the pauses, the recent samples, the smoothed speed and the last estimate
// of time left, so the order of calls within a test matters. running_view feeds a reading to the
// meter and formats the result. The Add page, level and Done page checks need no meter.
TEST(ProgressText, Clock) {
  struct Case {
    uint64_t s;
    const char* want;
  } cases[] = {{0, "0:00"}, {9, "0:09"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {3661, "1:01:01"},
               {360000, "100:00:00"}};
  for (const Case& c : cases) EXPECT_EQ(format_clock(c.s), c.want) << c.s;
  EXPECT_EQ(format_duration(0), "0.00 s");
  EXPECT_EQ(format_duration(1.234), "1.23 s");
  EXPECT_EQ(format_duration(59.994), "59.99 s");
  // From 60 s on, the clock format takes over and the fraction is dropped: 60.7 gives 1:00, not
  // 1:01.
  EXPECT_EQ(format_duration(60.7), "1:00");
  EXPECT_EQ(format_duration(3725.2), "1:02:05");
}

TEST(ProgressText, ActiveElapsedLeavesPausesOut) {
  Instant t0{};
  RunMeter m(t0);
  EXPECT_EQ(m.active_elapsed(t0 + seconds(5)), seconds(5));
  m.pause(t0 + seconds(5));
  EXPECT_EQ(m.active_elapsed(t0 + seconds(9)), seconds(5));  // stopped while paused
  m.resume(t0 + seconds(10));
  // 12 s since the start minus the 5 s pause leaves 7 s.
  EXPECT_EQ(m.active_elapsed(t0 + seconds(12)), seconds(7));  // continues where it stopped
  // An instant before the start gives zero, not a negative time.
  EXPECT_EQ(m.active_elapsed(t0 - seconds(1)), Clock::duration::zero());
}

TEST(ProgressText, SpeedOverRecentSamples) {
  Instant t0{};
  RunMeter m(t0);
  m.sample(t0, 0);
  EXPECT_EQ(m.speed(), 0);  // one sample: no rate yet
  m.sample(t0 + milliseconds(100), 1000);
  EXPECT_DOUBLE_EQ(m.speed(), 10000);  // the first rate is taken as it is
  // A steady 1000 bytes per 100 ms up to t0 + 4 s, so smoothing has nothing to change and the
  // speed stays at 10000 bytes/s.
  for (int i = 2; i <= 40; ++i) m.sample(t0 + milliseconds(100 * i), 1000 * uint64_t(i));
  EXPECT_NEAR(m.speed(), 10000, 1);
  // Only the samples of the last 1.5 s stay: 16 at this rate (0..1500 ms).
  EXPECT_EQ(m.sample_count(), 16u);
  // After a long stall, two samples always stay and the rate follows them.
  m.sample(t0 + seconds(60), 40000);
  // The samples of the steady phase are all older than 1.5 s by now, but a rate needs a pair, so
  // the one at 4 s stays beside the one at 60 s. Both hold 40000 bytes, hence the rate of 0.
  EXPECT_EQ(m.sample_count(), 2u);
  // rate over the 56 s gap = 0; smoothed with dt = 56 s: speed * e^(-56/5)
  EXPECT_NEAR(m.speed(), 10000 * std::exp(-56.0 / 5), 0.01);
}

TEST(ProgressText, TimeLeftWaitsThenCountsDownAndNeverGoesNegative) {
  Instant t0{};
  RunMeter m(t0);
  // 1000 bytes/s on a 10000-byte job.
  m.sample(t0, 0);
  m.sample(t0 + seconds(1), 1000);
  EXPECT_FALSE(m.left(t0 + seconds(2), 10000, 2000, false));  // 2 s of active time: not yet
  auto first = m.left(t0 + milliseconds(2100), 10000, 2000, false);
  ASSERT_TRUE(first);
  // The first estimate is the raw one: (10000 - 2000) bytes / 1000 bytes/s = 8 s. Later values
  // drop the fraction, so both 7.5 and 7.33 read as 7.
  EXPECT_EQ(*first, 8u);
  // Within a second the stored estimate counts down.
  EXPECT_EQ(m.left(t0 + milliseconds(2600), 10000, 2000, false), 7u);  // 8 - 0.5
  // A second later it is recomputed: 2/3 * (8 - 1) + 1/3 * raw(8) = 7.33.
  EXPECT_EQ(m.left(t0 + milliseconds(3100), 10000, 2000, false), 7u);
  // The meter could give an estimate at this instant; in each of these three calls the arguments
  // alone rule it out.
  EXPECT_FALSE(m.left(t0 + seconds(4), 10000, 2000, true));     // paused
  EXPECT_FALSE(m.left(t0 + seconds(4), 10000, 10000, false));   // finished
  EXPECT_FALSE(m.left(t0 + seconds(4), 0, 0, false));           // unknown total
  // Long after the last estimate and with little left, it stops at 0.
  RunMeter n(t0);
  n.sample(t0, 0);
  n.sample(t0 + seconds(1), 1000);
  ASSERT_EQ(n.left(t0 + seconds(3), 2000, 1999, false), 0u);
  // One byte was left, so the stored estimate is 0.001 s. Counting down 0.9 s would make it
  // negative; it must stop at 0 and still be a value, not empty.
  EXPECT_EQ(n.left(t0 + milliseconds(3900), 2000, 1999, false), 0u);
}

TEST(ProgressText, ResumeForgetsSamplesAndGivesAFreshEstimate) {
  Instant t0{};
  RunMeter m(t0);
  m.sample(t0, 0);
  m.sample(t0 + seconds(1), 1000);
  // (100000 - 3000) / 1000 = 97 s, the estimate that must not survive the pause.
  ASSERT_EQ(m.left(t0 + seconds(3), 100000, 3000, false), 97u);
  m.pause(t0 + seconds(3));
  // The samples have to go here: a rate taken across the 97 s pause would look like a stall and
  // drag the speed down.
  m.resume(t0 + seconds(100));
  EXPECT_EQ(m.sample_count(), 0u);
  // With no samples left, the kept speed is what the next estimate divides by.
  EXPECT_DOUBLE_EQ(m.speed(), 1000);  // kept
  // Fresh: raw again, not a blend with the stale one.
  EXPECT_EQ(m.left(t0 + seconds(101), 100000, 50000, false), 50u);
}

// The file count is fixed at 3, which the check of the files figure relies on. The default entry
// has a folder part, so the current line must show only what follows the last separator.
ProgressReading reading(uint64_t total, uint64_t done, bool paused = false, bool cancel = false,
                        std::string entry = "dir\\file.txt") {
  return {total, done, 3, paused, cancel, std::move(entry)};
}

TEST(ProgressText, RunningViewKnownTotal) {
  Instant t0{};
  RunMeter m(t0);
  // This call also adds the meter's first sample. With one sample and 1 s of active time, speed
  // and time left are both still empty.
  RunningView v = running_view(m, reading(2048, 1024), t0 + seconds(1), JobVerb::Extracting, "a.zip");
  // The bar counts in ten-thousandths, so half is 5000.
  EXPECT_EQ(v.bar.value, 5000);
  EXPECT_FALSE(v.bar.indeterminate);
  EXPECT_EQ(v.processed, "1.0 KB of 2.0 KB");
  EXPECT_EQ(v.elapsed, "0:01");
  EXPECT_EQ(v.files, "3");
  EXPECT_EQ(v.current_line, "file.txt");
  EXPECT_EQ(v.pause_label, "Pause");
  EXPECT_EQ(v.title, "50% Extracting a.zip - Quelva");
  EXPECT_EQ(v.left, "");
  EXPECT_EQ(v.speed, "");  // one sample
  v = running_view(m, reading(3000, 1), t0 + seconds(2), JobVerb::Testing, "a.zip");
  EXPECT_EQ(v.title, "0% Testing a.zip - Quelva");
  // 1 of 3000 is 3.33 ten-thousandths, cut to 3, while the title shows whole percent and reads 0%.
  EXPECT_EQ(v.bar.value, 3);
  v = running_view(m, reading(3, 2), t0 + seconds(2), JobVerb::Compressing, "b.zip");
  EXPECT_EQ(v.title, "67% Compressing b.zip - Quelva");
  // The bar cuts and the title rounds: 2 of 3 is 6666 on the bar but 67% in the title.
  EXPECT_EQ(v.bar.value, 6666);
  // More done than the total is held at the full bar and 100%.
  v = running_view(m, reading(3, 9), t0 + seconds(2), JobVerb::Compressing, "b.zip");
  EXPECT_EQ(v.bar.value, 10000);
  EXPECT_EQ(v.title, "100% Compressing b.zip - Quelva");
}

TEST(ProgressText, RunningViewUnknownTotalPausedAndCancelled) {
  Instant t0{};
  RunMeter m(t0);
  RunningView v = running_view(m, reading(0, 5000, false, false, "dir/"), t0 + seconds(3), JobVerb::Testing, "x.7z");
  EXPECT_TRUE(v.bar.indeterminate);
  EXPECT_EQ(v.processed, "4.9 KB");
  EXPECT_EQ(v.left, "");
  EXPECT_EQ(v.title, "Testing x.7z - Quelva");
  EXPECT_EQ(v.current_line, "");  // a name ending in a slash
  // With nothing processed yet, an unknown total leaves the bar still; it becomes indeterminate
  // only once bytes are counted.
  EXPECT_FALSE(running_view(m, reading(0, 0), t0 + seconds(3), JobVerb::Testing, "x.7z").bar.indeterminate);

  // The meter's pause and the reading's paused flag are set separately: the first stops the clock
  // at 0:04, the second drives the labels and the bar.
  m.pause(t0 + seconds(4));
  size_t samples = m.sample_count();
  v = running_view(m, reading(100, 50, true), t0 + seconds(9), JobVerb::Testing, "x.7z");
  EXPECT_TRUE(v.bar.paused);
  // The paused bit sits just above the 16 bits of the value in the packed form.
  EXPECT_EQ(v.bar.pack() & 0x10000, 0x10000u);
  EXPECT_EQ(v.speed, "Paused");
  EXPECT_EQ(v.left, "");
  EXPECT_EQ(v.pause_label, "Resume");
  EXPECT_EQ(v.elapsed, "0:04");
  EXPECT_EQ(m.sample_count(), samples);  // no sampling while paused

  // Cancelling takes the place of the file name and of the whole title, although 50 of 100 would
  // give a percentage.
  v = running_view(m, reading(100, 50, false, true), t0 + seconds(9), JobVerb::Testing, "x.7z");
  EXPECT_EQ(v.current_line, "Cancelling...");
  EXPECT_FALSE(v.buttons_enabled);
  EXPECT_EQ(v.title, "Cancelling - Quelva");
}

TEST(ProgressText, AddPageVerdict) {
  // No archive exists in the table, so the replace note can't appear and the button stays Create.
  auto none = [](const std::string&) { return false; };
  struct Case {
    const char* name;
    bool encrypt;
    const char* pw;
    const char* again;
    bool ok;
    const char* note;
  } cases[] = {
      {"  Archive.ZIP ", false, "", "", true, ""},
      {"C:\\data\\a.zip", false, "", "", true, ""},
      {".zip", false, "", "", false, "The archive's name must end in .zip."},
      {"archive.zipx", false, "", "", false, "The archive's name must end in .zip."},
      {"archive.zi", false, "", "", false, "The archive's name must end in .zip."},
      {"", false, "", "", false, "The archive's name must end in .zip."},
      {"C:\\dir\\", false, "", "", false, "The archive's name must end in .zip."},
      {"C:\\dir\\.zip", false, "", "", false, "The archive's name must end in .zip."},
      {"a.zip", true, "", "", false, ""},                                   // never "Enter a password."
      {"a.zip", true, "secret", "", false, ""},                             // mismatch shown only once typed
      {"a.zip", true, "secret", "secreT", false, "The two passwords don't match."},
      {"a.zip", true, "secret", "secret", true, ""},
      {"a.zip", false, "secret", "other", true, ""},                        // encryption off: passwords ignored
  };
  for (const Case& c : cases) {
    AddCheck a = check_add_fields(c.name, c.encrypt, c.pw, c.again, none);
    EXPECT_EQ(a.ok, c.ok) << c.name << "|" << c.pw << "|" << c.again;
    EXPECT_EQ(a.note, c.note) << c.name << "|" << c.pw << "|" << c.again;
    // A row can be refused without a note: a missing or half-typed password sets ok to false but
    // must not show as an error.
    EXPECT_EQ(a.note_is_error, *c.note != 0) << c.name;
    EXPECT_EQ(a.button, "Create");
  }
  EXPECT_EQ(check_add_fields("  Archive.ZIP ", false, "", "", none).name, "Archive.ZIP");

  // Records the name the check looks up, to prove that it is trimmed first.
  std::string asked;
  auto exists = [&](const std::string& n) { asked = n; return true; };
  AddCheck a = check_add_fields(" old.zip", false, "", "", exists);
  EXPECT_EQ(asked, "old.zip");
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.exists);
  EXPECT_EQ(a.button, "Replace");
  EXPECT_EQ(a.note, "An archive with this name exists; it will be replaced.");
  EXPECT_FALSE(a.note_is_error);
  // An error wins over the replace note.
  a = check_add_fields("old.zip", true, "x", "y", exists);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.note, "The two passwords don't match.");
}

// The four choices stand for levels 0, 1, 6 and 9. Any other tested level falls to choice 2, so
// the way back can change it: 8 becomes choice 2, which gives 6.
TEST(ProgressText, Levels) {
  struct Case {
    uint32_t level;
    int choice;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {6, 2}, {8, 2}, {9, 3}, {10, 2}, {99, 2}};
  for (const Case& c : cases) EXPECT_EQ(level_choice(c.level), c.choice) << c.level;
  EXPECT_EQ(choice_level(0), 0u);
  EXPECT_EQ(choice_level(1), 1u);
  EXPECT_EQ(choice_level(2), 6u);
  EXPECT_EQ(choice_level(3), 9u);
  EXPECT_EQ(choice_level(-1), 6u);
}

TEST(ProgressText, DonePages) {
  // The fields go by position: files first, bytes third, skipped links fourth, kept files fifth.
  Summary three{3, 2, 3072, 0, 0};
  DoneText d = done_after_extract(three, 1.5, false, "a.zip", "C:\\out");
  EXPECT_EQ(d.heading, "Done: 3 files extracted, no errors");
  EXPECT_EQ(d.second, "a.zip");
  EXPECT_EQ(d.note, "Saved to C:\\out");
  ASSERT_EQ(d.figures.size(), 4u);
  EXPECT_EQ(d.figures[0].second, "3.0 KB");
  EXPECT_EQ(d.figures[1].second, "1.50 s");
  EXPECT_EQ(d.figures[2].second, "2");
  // 3072 bytes / 1.5 s = 2048 bytes/s.
  EXPECT_EQ(d.figures[3].second, "2.0 KB/s");

  Summary one{1, 0, 10, 2, 0};
  d = done_after_extract(one, 0, true, "a.zip", "C:\\out");
  EXPECT_EQ(d.heading, "No errors found in 1 file");
  // A test run writes nothing, so the folder passed in is left out of the note.
  EXPECT_EQ(d.note, "skipped 2 links");
  EXPECT_EQ(d.figures[3].second, "9.8 KB/s");  // 10 B / 0.001 s = 10000 B/s
  EXPECT_EQ(done_after_extract({1, 0, 10, 0, 0}, 1, true, "a.zip", "").note, "");
  EXPECT_EQ(done_after_extract({4, 0, 10, 1, 2}, 1, false, "a.zip", "D:\\x").note,
            "Saved to D:\\x \u00b7 kept 2 existing files \u00b7 skipped 1 links");

  d = done_after_create({2, 0, 2048, 0, 0}, 65, 1024, "r.zip", "C:\\w");
  EXPECT_EQ(d.heading, "Archive created: r.zip");
  EXPECT_EQ(d.second, "in C:\\w");
  EXPECT_EQ(d.figures[0].second, "2.0 KB \u2192 1.0 KB");
  EXPECT_EQ(d.figures[1].second, "1:05");
  EXPECT_EQ(d.figures[2].second, "2");
  // Archive size over input size: 1024 / 2048.
  EXPECT_EQ(d.figures[3].second, "50%");
  EXPECT_EQ(d.note, "");
  // With no input bytes there is nothing to divide by, and the ratio reads 100%.
  EXPECT_EQ(done_after_create({0, 0, 0, 0, 0}, 1, 22, "r.zip", "C:\\w").figures[3].second, "100%");
  EXPECT_EQ(done_after_create({1, 0, 100, 3, 0}, 1, 0, "r.zip", "C:\\w").figures[3].second, "0%");
  EXPECT_EQ(done_after_create({1, 0, 100, 3, 0}, 1, 0, "r.zip", "C:\\w").note, "skipped 3 links");
}

}  // namespace
}  // namespace quelva::gui
