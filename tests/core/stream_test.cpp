// Streamed writes (open_output / write_output / finish_output /
// discard_output) and write_output_direct, with pause and cancel.
#include <future>

#include "tests/core/sink_helpers.h"

namespace quelva {
namespace {

using test::bytes_of;
using test::eventually;
using test::read_text;
using test::SinkRun;

// These tests write real files into the folder of a SinkRun and compare what lands on disk with
// the Summary from end_run and with progress->done_bytes. An entry is opened, fed through
// write_output and then given up by moving the OutputFile into finish_output or discard_output,
// before end_run closes the run; write_output_direct does the whole entry in one call. Tests that
// pause a write run it on a second thread and poll done_bytes, which stops at exactly one piece of
// 1 MiB. The run's flags and counters are shared between the two threads.
constexpr size_t MiB = 1u << 20;

// The size is 3 * 1048576 + 1 = 3145729, so the write takes three full pieces and a tail of one
// byte. The same number must appear in out->written, the Summary and the progress.
TEST(StreamedWrites, PiecesAndCounts) {
  SinkRun run;
  Sink sink = run.make();
  auto data = test::make_data(3 * MiB + 1, 7, false);
  auto out = open_output(sink, "big.bin", data.size(), {});
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->has_file());
  ASSERT_TRUE(write_output(*out, data.data(), data.size()).ok());
  EXPECT_EQ(out->written, 3145729u);
  finish_output(std::move(*out));
  auto s = end_run(sink, {});
  EXPECT_EQ(*s, (Summary{1, 0, 3145729, 0, 0}));
  EXPECT_EQ(test::read_file(run.out() / "big.bin"), data);
  EXPECT_EQ(run.progress->done_bytes.load(), 3145729u);
}

// The pause is looked at between pieces, not before the first one: with the flag already set, 1
// MiB still goes out and the rest waits.
TEST(StreamedWrites, PauseHoldsAfterTheCurrentPiece) {
  SinkRun run;
  Sink sink = run.make();
  auto data = test::make_data(3 * MiB + 1, 1, false);
  auto out = open_output(sink, "p.bin", data.size(), {});
  ASSERT_TRUE(out.ok());
  // Set before the writer starts, so the hold falls at a known place. Set later, the writer could
  // already be several pieces further on.
  run.progress->pause = true;
  // The writer's result comes back through a future: its state is read
  // safely while the writer runs.
  std::future<Status> writer =
      std::async(std::launch::async, [&] { return write_output(*out, data.data(), data.size()); });
  // One piece of 1 MiB goes out, then the writer waits.
  ASSERT_TRUE(eventually([&] { return run.progress->done_bytes.load() == MiB; }));
  // A writer that ignored the pause would go on within this time.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(120)), std::future_status::timeout);
  // Read again after the wait, to show that the count stood still while the writer was held.
  EXPECT_EQ(run.progress->done_bytes.load(), MiB);
  // Must come before writer.get(), which would otherwise wait forever for a writer that is still
  // held.
  run.progress->pause = false;
  const Status result = writer.get();
  ASSERT_TRUE(result.ok());
  // The held call goes on where it stopped: the remaining 2 MiB + 1 are added to the first piece,
  // and nothing is counted twice.
  EXPECT_EQ(run.progress->done_bytes.load(), 3 * MiB + 1);
  finish_output(std::move(*out));
}

// A cancel has to end a write that is waiting in a pause, although the pause flag is never cleared
// here.
TEST(StreamedWrites, CancelDuringPause) {
  SinkRun run;
  Sink sink = run.make();
  auto data = test::make_data(2 * MiB, 2, false);
  auto out = open_output(sink, "c.bin", data.size(), {});
  ASSERT_TRUE(out.ok());
  run.progress->pause = true;
  // Filled on the writer thread and read only after join(), which orders the two accesses.
  std::optional<Status> result;
  std::thread writer([&] { result.emplace(write_output(*out, data.data(), data.size())); });
  ASSERT_TRUE(eventually([&] { return run.progress->done_bytes.load() == MiB; }));
  run.progress->cancel = true;
  writer.join();
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().is(CoreErrorKind::Cancelled));
  EXPECT_EQ(out->written, 0u);  // a failed call does not advance it
  // The first piece is on disk even though out->written is still 0, so a partial file exists until
  // the output is given up.
  EXPECT_EQ(std::filesystem::file_size(run.out() / "c.bin"), MiB);
  { OutputFile dropped = std::move(*out); }  // dropping gives the entry up: nothing stays
  EXPECT_FALSE(os::exists_no_follow(run.out() / "c.bin"));
  // No error is passed in, yet the run ends as cancelled because the flag in the progress is still
  // set.
  EXPECT_TRUE(end_run(sink, {}).error().is(CoreErrorKind::Cancelled));
  EXPECT_EQ(sink.shared->files.load(), 0u);
}

// A null pointer is accepted with a size of zero. The file is still created and counts as one file
// of 0 bytes.
TEST(StreamedWrites, EmptyEntry) {
  SinkRun run;
  Sink sink = run.make();
  auto out = open_output(sink, "empty", 0, {});
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(write_output(*out, nullptr, 0).ok());
  finish_output(std::move(*out));
  EXPECT_EQ(*end_run(sink, {}), (Summary{1, 0, 0, 0, 0}));
  EXPECT_TRUE(std::filesystem::exists(run.out() / "empty"));
}

TEST(StreamedWrites, DiscardRemovesOnlyWhatItCreated) {
  SinkRun run;
  Sink sink = run.make();
  auto data = test::make_data(2 * MiB, 3, true);
  auto out = open_output(sink, "gone.bin", data.size(), {});
  ASSERT_TRUE(write_output(*out, data.data(), MiB).ok());
  ASSERT_TRUE(write_output(*out, data.data() + MiB, MiB).ok());
  discard_output(std::move(*out));
  EXPECT_FALSE(std::filesystem::exists(run.out() / "gone.bin"));

  // An existing file kept by the skip policy is left alone.
  test::write_file(run.out() / "kept.bin", "mine");
  // The output opens without an error but has no file behind it. Writes to it succeed and change
  // nothing on disk, even past the 4 bytes announced here.
  auto kept = open_output(sink, "kept.bin", 4, {});
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->has_file());
  ASSERT_TRUE(write_output(*kept, data.data(), 100).ok());
  discard_output(std::move(*kept));
  EXPECT_EQ(read_text(run.out() / "kept.bin"), "mine");
  auto s = end_run(sink, {});
  // The discarded entry appears nowhere in the Summary; the last field counts the file that was
  // kept.
  EXPECT_EQ(*s, (Summary{0, 0, 0, 0, 1}));
  // Discarding does not take progress back: the 2 MiB of the removed file stay counted, and the
  // 100 bytes offered to the kept one are added.
  EXPECT_EQ(run.progress->done_bytes.load(), 2 * MiB + 100);
}

// The output was created under a new name, so a discard has to remove that path and not the one
// the entry asked for, which belongs to the existing file.
TEST(StreamedWrites, DiscardAfterRenameKeepsTheOriginal) {
  SinkRun run;
  run.options.conflict = ConflictPolicy::rename();
  test::write_file(run.out() / "r.txt", "original");
  Sink sink = run.make();
  auto out = open_output(sink, "r.txt", 3, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out->out_path(), run.out() / "r (1).txt");
  // The temporary from bytes_of lives until the end of this full expression, so its pointer is
  // good for the call and no longer.
  ASSERT_TRUE(write_output(*out, bytes_of("new").data(), 3).ok());
  discard_output(std::move(*out));
  EXPECT_EQ(read_text(run.out() / "r.txt"), "original");
  EXPECT_FALSE(std::filesystem::exists(run.out() / "r (1).txt"));
}

// Finishing an output without a file must not count a file or its bytes, while the progress still
// grows by all 10 so that it can reach its total.
TEST(StreamedWrites, KeptFileCountsNothingOnFinish) {
  SinkRun run;
  test::write_file(run.out() / "k", "mine");
  Sink sink = run.make();
  auto out = open_output(sink, "k", 10, {});
  ASSERT_TRUE(write_output(*out, bytes_of("0123456789").data(), 10).ok());
  finish_output(std::move(*out));
  EXPECT_EQ(*end_run(sink, {}), (Summary{0, 0, 0, 0, 1}));
  EXPECT_EQ(run.progress->done_bytes.load(), 10u);
}

TEST(StreamedWrites, TestRunAndLinks) {
  SinkRun run;
  Sink sink = run.make(true);
  auto out = open_output(sink, "t", 0, {});
  // The entry was announced with size 0; what counts in the Summary is the 3 + 2 = 5 bytes really
  // passed in.
  ASSERT_TRUE(write_output(*out, bytes_of("abc").data(), 3).ok());
  ASSERT_TRUE(write_output(*out, bytes_of("de").data(), 2).ok());
  finish_output(std::move(*out));
  // A link through open_output is skipped even in a test run...
  auto link = open_output(sink, "l", 5, EntryMeta{std::nullopt, 0xA1FF});
  ASSERT_TRUE(write_output(*link, bytes_of("abcde").data(), 5).ok());
  finish_output(std::move(*link));
  // ...while write_output_direct counts it as a file there.
  ASSERT_TRUE(write_output_direct(sink, "l2", EntryMeta{std::nullopt, 0xA1FF}, bytes_of("xyz").data(), 3).ok());
  // Two files are "t" and "l2" with 5 + 3 = 8 bytes. The link "l" is the one in the fourth field,
  // and its 5 bytes are left out.
  EXPECT_EQ(*end_run(sink, {}), (Summary{2, 0, 8, 1, 0}));
}

TEST(StreamedWrites, UnselectedEntryStillHonoursPauseAndCancel) {
  SinkRun run;
  run.options.selection = Selection{{"wanted"}, ""};
  Sink sink = run.make();
  // A marker: opening an entry that is not selected must leave the name shown in the progress
  // alone.
  set_current_entry(*run.progress, "before");
  auto out = open_output(sink, "other", 5, {});
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(write_output(*out, bytes_of("abcde").data(), 5).ok());
  EXPECT_EQ(run.progress->current_entry(), "before");
  EXPECT_EQ(run.progress->done_bytes.load(), 0u);
  // Set after a write that succeeded, so the next failure can only come from the flag being
  // checked for an entry that writes nothing.
  run.progress->cancel = true;
  auto st = write_output(*out, bytes_of("abcde").data(), 5);
  EXPECT_TRUE(st.error().is(CoreErrorKind::Cancelled));
  finish_output(std::move(*out));
  EXPECT_EQ(sink.shared->files.load(), 0u);
}

TEST(DirectWrites, LargeEntry) {
  SinkRun run;
  Sink sink = run.make();
  auto data = test::make_data(9 * MiB + 5, 4, false);
  const uint64_t t = 130000000000000000ull;
  ASSERT_TRUE(write_output_direct(sink, "d/large.bin", EntryMeta{FileTime{t}, std::nullopt}, data.data(), data.size()).ok());
  EXPECT_EQ(*end_run(sink, {}), (Summary{1, 0, data.size(), 0, 0}));
  EXPECT_EQ(test::read_file(run.out() / "d" / "large.bin"), data);
  // Writing to a file moves its modification time, so an exact match shows that the time was
  // applied after the last piece.
  EXPECT_EQ(os::stat(run.out() / "d" / "large.bin", true)->mtime.value, t);
}

TEST(DirectWrites, PauseAndCancelBetweenPieces) {
  SinkRun run;
  // The conflict question comes after the entry has begun and before its
  // first piece: the front end pauses the run while answering it.
  run.options.conflict = ConflictPolicy::ask_with([&](const ConflictInfo&) {
    // Setting the flag inside the callback fixes the moment: the entry has begun, and none of its
    // pieces has gone out.
    run.progress->pause = true;
    return ConflictAnswer{ConflictChoice::Overwrite, false};
  });
  test::write_file(run.out() / "x", "old");
  Sink sink = run.make();
  auto data = test::make_data(4 * MiB, 5, false);
  std::future<Status> writer =
      std::async(std::launch::async, [&] { return write_output_direct(sink, "x", {}, data.data(), data.size()); });
  // If this fails, the test still reaches the cancel below, which frees the writer. Leaving early
  // would block in the destructor of the std::async future.
  EXPECT_TRUE(eventually([&] { return run.progress->done_bytes.load() == MiB; }));
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(120)), std::future_status::timeout);
  EXPECT_EQ(run.progress->done_bytes.load(), MiB);  // held after the first piece
  run.progress->cancel = true;
  const Status result = writer.get();
  EXPECT_TRUE(result.error().is(CoreErrorKind::Cancelled));
  // The file it was to replace is as it was, and nothing else is left.
  EXPECT_EQ(test::read_text(run.out() / "x"), "old");
  // The one directory entry is "x" itself, so no partial or temporary file lies beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.out()), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(sink.shared->files.load(), 0u);
}

}  // namespace
}  // namespace quelva
