// Whole-file background writes, the run checks and the end of a run.
#include <future>
#include <mutex>

#include "tests/core/sink_helpers.h"

namespace quelva {
namespace {

using test::bytes_of;
using test::eventually;
using test::read_text;
using test::SinkRun;

TEST(BackgroundWrites, ManySmallEntries) {
  SinkRun run;
  run.options.threads = 4;
  Sink sink = run.make();
  for (int i = 0; i < 2000; ++i) {
    std::string name = "d" + std::to_string(i % 10) + "/f" + std::to_string(i);
    ASSERT_TRUE(write_file(sink, name, {}, std::vector<uint8_t>(1024, uint8_t(i)), true).ok());
  }
  auto s = end_run(sink, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (Summary{2000, 0, 2000 * 1024, 0, 0}));
  EXPECT_EQ(test::read_file(run.out() / "d7" / "f1237"), std::vector<uint8_t>(1024, uint8_t(1237)));
}

// Lent bytes are written as they are and let go of once written (not kept
// by the run until it ends); in a test run or for an unselected entry
// nothing holds them past the call.
TEST(BackgroundWrites, LentBytesAreWrittenAndReleased) {
  for (int mode = 0; mode < 3; ++mode) {  // extract, test run, unselected
    SCOPED_TRACE(mode);
    auto piece = std::make_shared<std::string>("0123456789abcdef");
    std::weak_ptr<std::string> watch = piece;
    auto lend = [&](size_t at, size_t n) {
      return LentBytes{piece, reinterpret_cast<const uint8_t*>(piece->data()) + at, n};
    };
    SinkRun run;
    run.options.threads = 2;
    if (mode == 2) run.options.selection = Selection{{"other"}, ""};
    Sink sink = run.make(mode == 1);
    ASSERT_TRUE(write_file_lent(sink, "a/first", {}, lend(0, 10), true).ok());
    ASSERT_TRUE(write_file_lent(sink, "a/second", {}, lend(10, 6), true).ok());
    ASSERT_TRUE(write_file_lent(sink, "empty", {}, lend(16, 0), true).ok());
    auto s = end_run(sink, {});
    ASSERT_TRUE(s.ok()) << format_core_error(s.error());
    piece.reset();
    EXPECT_TRUE(watch.expired()) << "the run still holds lent bytes after writing them";
    if (mode == 2) {
      EXPECT_EQ(*s, Summary{});
    } else {
      EXPECT_EQ(*s, (Summary{3, 0, 16, 0, 0}));
      EXPECT_EQ(run.progress->done_bytes.load(), 16u);
    }
    if (mode == 0) {
      EXPECT_EQ(read_text(run.out() / "a" / "first"), "0123456789");
      EXPECT_EQ(read_text(run.out() / "a" / "second"), "abcdef");
      EXPECT_EQ(read_text(run.out() / "empty"), "");
    }
  }
}

TEST(BackgroundWrites, TestRunCountsAtOnce) {
  SinkRun run;
  Sink sink = run.make(true);
  ASSERT_TRUE(write_file(sink, "a/b", {}, bytes_of("12345"), true).ok());
  EXPECT_EQ(sink.shared->files.load(), 1u);  // counted before any job could run
  EXPECT_EQ(sink.shared->pending_count, 0u);
  EXPECT_EQ(run.progress->done_bytes.load(), 5u);
  EXPECT_EQ(run.progress->current_entry(), "a/b");
  EXPECT_TRUE(end_run(sink, {}).ok());
  EXPECT_FALSE(std::filesystem::exists(run.out()));
}

TEST(BackgroundWrites, UnselectedEntryIsDropped) {
  SinkRun run;
  run.options.selection = Selection{{"keep"}, ""};
  Sink sink = run.make();
  ASSERT_TRUE(write_file(sink, "other", {}, bytes_of("x"), true).ok());
  auto s = end_run(sink, {});
  EXPECT_EQ(*s, Summary{});
  EXPECT_EQ(run.progress->done_bytes.load(), 0u);
}

// Holds the first background write inside a conflict question until
// release() so that its bytes stay pending.
struct HeldWrite {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> asked{false};
  ConflictPolicy policy() {
    return ConflictPolicy::ask_with([this](const ConflictInfo&) {
      asked = true;
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return released; });
      return ConflictAnswer{ConflictChoice::Overwrite, false};
    });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
};

TEST(BackgroundWrites, WriteBudgetGatesQueuedBytes) {
  SinkRun run;
  HeldWrite held;
  run.options.conflict = held.policy();
  test::write_file(run.out() / "a", "old");
  Sink sink = run.make();
  sink.shared->write_budget = 100;

  ASSERT_TRUE(write_file(sink, "a", {}, std::vector<uint8_t>(60, 'a'), true).ok());
  ASSERT_TRUE(eventually([&] { return held.asked.load(); }));
  // 60 + 40 = 100 fits.
  ASSERT_TRUE(write_file(sink, "b", {}, std::vector<uint8_t>(40, 'b'), true).ok());
  ASSERT_TRUE(eventually([&] { return sink.shared->files.load() == 1; }));

  std::atomic<bool> returned{false};
  std::thread writer([&] {
    EXPECT_TRUE(write_file(sink, "c", {}, std::vector<uint8_t>(50, 'c'), true).ok());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());  // 60 + 50 > 100 while "a" is pending
  held.release();
  writer.join();
  auto s = end_run(sink, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->files, 3u);
  EXPECT_EQ(read_text(run.out() / "a"), std::string(60, 'a'));
}

TEST(BackgroundWrites, LoneWriteLargerThanTheBudgetPasses) {
  SinkRun run;
  Sink sink = run.make();
  sink.shared->write_budget = 100;
  ASSERT_TRUE(write_file(sink, "big", {}, std::vector<uint8_t>(500, 1), true).ok());
  ASSERT_TRUE(write_file(sink, "big2", {}, std::vector<uint8_t>(500, 2), true).ok());
  auto s = end_run(sink, {});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->bytes, 1000u);
}

TEST(BackgroundWrites, FirstErrorIsReturnedExactlyOnce) {
  SinkRun run;
  test::write_file(run.out() / "plain", "a file, not a folder");
  run.options.threads = 1;
  run.options.conflict = ConflictPolicy::overwrite();  // skipping would settle it
  Sink sink = run.make();
  // Hold the one writer thread so that both failing writes are queued
  // before either runs.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  sink.writer_pool->submit([gate] { gate.wait(); });
  ASSERT_TRUE(write_file(sink, "plain/x.txt", {}, bytes_of("x"), true).ok());
  ASSERT_TRUE(write_file(sink, "plain/y.txt", {}, bytes_of("y"), true).ok());
  go.set_value();
  wait_for_pending(*sink.shared);
  auto first = check_running(*sink.shared);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().is(CoreErrorKind::Io));
  EXPECT_EQ(first.error().path().parent_path(), run.out() / "plain");
  EXPECT_TRUE(check_running(*sink.shared).ok());  // the second failure came while the slot was full

  // A failure after the slot was emptied is stored and reported again.
  ASSERT_TRUE(write_file(sink, "plain/z.txt", {}, bytes_of("z"), true).ok());
  auto s = end_run(sink, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().path(), run.out() / "plain" / "z.txt");
  EXPECT_EQ(run.progress->done_bytes.load(), 3u);  // progress grows in every outcome
}

TEST(BackgroundWrites, SymlinkNeverReachesThePool) {
  SinkRun run;
  Sink sink = run.make();
  sink.writer_pool.reset();  // a job would now run inline, and be noticed
  ASSERT_TRUE(write_file(sink, "l", EntryMeta{std::nullopt, 0xA000}, bytes_of("t"), true).ok());
  EXPECT_EQ(sink.shared->skipped.load(), 1u);
  EXPECT_FALSE(std::filesystem::exists(run.out()));
}

TEST(RunChecks, PauseAndCancel) {
  SinkRun run;
  Sink sink = run.make();
  run.progress->pause = true;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    EXPECT_TRUE(check_running(*sink.shared).ok());
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(returned.load());
  run.progress->pause = false;
  t.join();

  run.progress->pause = true;
  std::optional<Status> result;
  std::thread t2([&] { result.emplace(check_running(*sink.shared)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  run.progress->cancel = true;
  t2.join();
  EXPECT_TRUE(result->error().is(CoreErrorKind::Cancelled));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(check_running(*sink.shared).error().is(CoreErrorKind::Cancelled));  // cancel and pause: at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

// A cancel seen inside write_output, after some of its pieces were counted
// into the progress: taking the output's progress back leaves none of them.
TEST(RunChecks, CancelInsideAWriteIsTakenBackWhole) {
  for (size_t size : {size_t(100), kWritePiece, 3 * kWritePiece + 5}) {
    SCOPED_TRACE(size);
    SinkRun run;
    Sink sink = run.make();
    auto out = open_output(sink, "big", size, {});
    ASSERT_TRUE(out.ok());
    run.progress->cancel = true;
    std::vector<uint8_t> data(size, 9);
    Status st = write_output(*out, data.data(), data.size());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(CoreErrorKind::Cancelled));
    // The first piece went out before the cancel was seen.
    EXPECT_EQ(run.progress->done_bytes.load(), std::min(size, kWritePiece));
    EXPECT_EQ(out->written, 0u);  // a failed call does not advance it
    take_back_progress(*out);
    discard_output(std::move(*out));
    EXPECT_EQ(run.progress->done_bytes.load(), 0u);
    EXPECT_FALSE(fs::exists(run.out() / "big"));
    (void)end_run(sink, {});
  }
}

TEST(RunChecks, WithoutProgressOnlyQuitOrErrorsStop) {
  SinkRun run;
  run.progress = nullptr;
  Sink sink = run.make();
  EXPECT_TRUE(check_running(*sink.shared).ok());
  sink.shared->cancelled = true;
  EXPECT_TRUE(check_running(*sink.shared).error().is(CoreErrorKind::Cancelled));
}

TEST(EndOfRun, ResultChoice) {
  {  // the driver's error wins over a background error, mapped
    SinkRun run;
    test::write_file(run.out() / "plain", "f");
    Sink sink = run.make();
    ASSERT_TRUE(write_file(sink, "plain/x", {}, bytes_of("x"), true).ok());
    auto s = end_run(sink, CoreError::zip(ZipError::invalid_password()));
    EXPECT_TRUE(s.error().is(CoreErrorKind::WrongPassword));
  }
  {  // a cancel wins over everything
    SinkRun run;
    Sink sink = run.make();
    run.progress->cancel = true;
    auto s = end_run(sink, CoreError::damaged("x"));
    EXPECT_TRUE(s.error().is(CoreErrorKind::Cancelled));
  }
  {  // queued writes finish before the run ends, also when cancelled
    SinkRun run;
    Sink sink = run.make();
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(write_file(sink, "f" + std::to_string(i), {}, std::vector<uint8_t>(4096, 7), true).ok());
    run.progress->cancel = true;
    auto s = end_run(sink, {});
    EXPECT_TRUE(s.error().is(CoreErrorKind::Cancelled));
    EXPECT_EQ(sink.shared->pending_count, 0u);
    EXPECT_EQ(sink.shared->files.load(), 50u);
  }
}

}  // namespace
}  // namespace quelva
