// Entries delivered as readers: write_entry and the copy loops.
#include "tests/core/sink_helpers.h"

namespace quelva {
namespace {

using test::bytes_of;
using test::read_text;
using test::SinkRun;
using test::TrickleReader;

// Also the buffer size of the copy loops, so the write sizes and the cancel bound below depend on
// it.
constexpr size_t MiB = 1u << 20;

// pump_to_writer must gather data until its 1 MiB buffer is full or the reader ends, so the size
// of a write does not depend on the size of a read.
TEST(CopyLoops, FillsWholeBuffersBeforeWriting) {
  SinkRun run;
  Sink sink = run.make(true);
  auto data = test::make_data(2 * MiB + 300, 9, false);
  TrickleReader reader(data, 10);
  std::vector<size_t> writes;
  std::vector<uint8_t> copy;
  auto n = pump_to_writer(
      reader,
      [&](const uint8_t* d, size_t k) -> IoResult<void> {
        writes.push_back(k);
        copy.insert(copy.end(), d, d + k);
        return {};
      },
      *sink.shared);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, data.size());
  // 2 * MiB + 300 bytes make two full buffers and a rest of 300, which is written when the reader
  // ends.
  EXPECT_EQ(writes, (std::vector<size_t>{MiB, MiB, 300}));
  EXPECT_EQ(copy, data);
  // The loop itself advances the progress count, reached through *sink.shared; no write_entry call
  // is involved here.
  EXPECT_EQ(run.progress->done_bytes.load(), data.size());
}

TEST(CopyLoops, EmptyReaderWritesNothing) {
  SinkRun run;
  Sink sink = run.make();
  TrickleReader none({}, 10);
  int writes = 0;
  auto n = pump_to_writer(
      none, [&](const uint8_t*, size_t) -> IoResult<void> { ++writes; return {}; }, *sink.shared);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(writes, 0);

  TrickleReader empty({}, 10);
  ASSERT_TRUE(write_entry(sink, "e", 0, {}, empty).ok());
  // An empty entry still counts as one file, with 0 bytes in the third place, and leaves an empty
  // file behind.
  EXPECT_EQ(*end_run(sink, {}), (Summary{1, 0, 0, 0, 0}));
  EXPECT_EQ(std::filesystem::file_size(run.out() / "e"), 0u);
}

// A reader whose read fails once with an interrupted call, then goes on.
class InterruptedOnce final : public ByteReader {
 public:
  explicit InterruptedOnce(std::string s) : data_(std::move(s)) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    // The failing call leaves pos_ and the buffer alone, so a retry starts at the first byte and
    // nothing is lost.
    if (!interrupted_) {
      interrupted_ = true;
      return IoError::from_kind(IoKind::Interrupted);
    }
    // pos_ stays within the string's size, so the subtraction cannot wrap; at the end k is 0,
    // which tells the caller that the data is over.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool interrupted_ = false;
};

TEST(WriteEntry, WritesAFileAndRetriesInterruptedReads) {
  SinkRun run;
  Sink sink = run.make();
  InterruptedOnce reader("contents of the entry");
  const uint64_t t = 125000000000000000ull;
  // The declared size is only a hint; the bytes copied are counted.
  ASSERT_TRUE(write_entry(sink, "dir/e.txt", 999, EntryMeta{FileTime{t}, 0x81A4}, reader).ok());
  // 21 is the length of the reader's text; the 999 declared above must not show up in the summary.
  EXPECT_EQ(*end_run(sink, {}), (Summary{1, 0, 21, 0, 0}));
  EXPECT_EQ(read_text(run.out() / "dir" / "e.txt"), "contents of the entry");
  EXPECT_EQ(os::stat(run.out() / "dir" / "e.txt", true)->mtime.value, t);
  // drain_reader has to retry an interrupted read as well: it counts all 3 bytes instead of
  // returning the error.
  InterruptedOnce drained("abc");
  EXPECT_EQ(*drain_reader(drained), 3u);
}

// An entry outside the selection is read through but adds nothing to the summary or to the
// progress bytes, unlike an entry skipped by policy, whose bytes do count as progress.
TEST(WriteEntry, UnselectedEntryIsReadToItsEnd) {
  SinkRun run;
  run.options.selection = Selection{{"keep"}, ""};
  Sink sink = run.make();
  TrickleReader reader(test::make_data(50000, 1, true), 999);
  ASSERT_TRUE(write_entry(sink, "skip/me", 50000, {}, reader).ok());
  EXPECT_EQ(reader.consumed(), 50000u);
  EXPECT_EQ(*end_run(sink, {}), Summary{});
  EXPECT_EQ(run.progress->done_bytes.load(), 0u);
}

// For a link the data is the target's text. A test run counts at most 4097 of the 10000 bytes, yet
// the reader is still drained to its end.
TEST(WriteEntry, LinkTargetIsMeasuredUpTo4097Bytes) {
  SinkRun run;
  Sink sink = run.make(true);
  TrickleReader reader(std::vector<uint8_t>(10000, 'x'), 3000);
  ASSERT_TRUE(write_entry(sink, "l", 10000, EntryMeta{std::nullopt, 0xA1FF}, reader).ok());
  EXPECT_EQ(reader.consumed(), 10000u);
  EXPECT_EQ(*end_run(sink, {}), (Summary{1, 0, 4097, 0, 0}));

  SinkRun extracting;
  Sink sink2 = extracting.make();
  TrickleReader reader2(bytes_of("target"), 100);
  ASSERT_TRUE(write_entry(sink2, "l", 6, EntryMeta{std::nullopt, 0xA1FF}, reader2).ok());
  // When extracting, the link is counted in the fourth place instead of as a file, and nothing is
  // made on disk.
  EXPECT_EQ(*end_run(sink2, {}), (Summary{0, 0, 0, 1, 0}));
  // The check must not follow links: a link to the absent "target" would otherwise look like a
  // missing file and hide the failure.
  EXPECT_FALSE(os::exists_no_follow(extracting.out() / "l"));
}

TEST(WriteEntry, SkipPolicyStillReadsTheEntry) {
  SinkRun run;
  test::write_file(run.out() / "k", "mine");
  Sink sink = run.make();
  TrickleReader reader(test::make_data(3000, 2, true), 100);
  ASSERT_TRUE(write_entry(sink, "k", 3000, {}, reader).ok());
  EXPECT_EQ(reader.consumed(), 3000u);
  // The kept file shows in the last place and its bytes are left out of the third, while
  // done_bytes still moves by the full 3000.
  EXPECT_EQ(*end_run(sink, {}), (Summary{0, 0, 0, 0, 1}));
  EXPECT_EQ(run.progress->done_bytes.load(), 3000u);
  EXPECT_EQ(read_text(run.out() / "k"), "mine");
}

TEST(WriteEntry, CancelStopsWithinOneBuffer) {
  SinkRun run;
  Sink sink = run.make();
  TrickleReader reader(test::make_data(8 * MiB, 3, false), 64 * 1024);
  // The flag goes up once 512 KiB have been reached, in the middle of the first buffer, so the
  // bound of 1 MiB below proves that cancel is noticed before a second buffer is filled.
  reader.on_read = [&](size_t pos) {
    if (pos >= MiB / 2) run.progress->cancel = true;
  };
  auto st = write_entry(sink, "c.bin", 8 * MiB, {}, reader);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(CoreErrorKind::Io));
  EXPECT_EQ(st.error().io().text(), "cancelled");
  EXPECT_LE(reader.consumed(), MiB);
  // The entry itself fails with an I/O error reading "cancelled"; end_run is what reports the
  // Cancelled kind for the run.
  EXPECT_TRUE(end_run(sink, {}).error().is(CoreErrorKind::Cancelled));
}

// A reader that fails with damaged data after some bytes.
class FailingReader final : public ByteReader {
 public:
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    // The error comes on the call after the 100th byte. As the tests also declare 100 bytes,
    // write_entry sees it only if it reads on past the declared size.
    if (given_ >= 100) return IoError::invalid_data("crc mismatch");
    size_t k = std::min<size_t>(n, 100 - given_);
    std::memset(buf, 'z', k);
    given_ += k;
    return k;
  }

 private:
  size_t given_ = 0;
};

TEST(WriteEntry, ReadFailures) {
  SinkRun run;
  Sink sink = run.make();
  FailingReader bad;
  auto st = write_entry(sink, "bad", 100, {}, bad);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(CoreErrorKind::Io));
  EXPECT_EQ(st.error().path(), run.out() / "bad");
  // st is moved from here, so the checks of its kind and path have to come first.
  EXPECT_TRUE(entry_error(std::move(st).error(), "bad", false).is(CoreErrorKind::Damaged));

  SinkRun testing;
  Sink test_sink = testing.make(true);
  FailingReader bad2;
  auto st2 = write_entry(test_sink, "bad", 100, {}, bad2);
  // A test run has no output path to attach, so the same failure stays a RawIo error, and the
  // entry is not counted as a file.
  EXPECT_TRUE(st2.error().is(CoreErrorKind::RawIo));
  EXPECT_EQ(test_sink.shared->files.load(), 0u);
}

TEST(WriteEntry, ThreadsCopyConcurrently) {
  SinkRun run;
  Sink sink = run.make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Lengths run from MiB to MiB + 119 in steps of 17, so contents that landed in the wrong
      // file would show.
      TrickleReader reader(test::make_data(MiB + 17 * i, i, false), 4096);
      EXPECT_TRUE(write_entry(sink, "f" + std::to_string(i), 0, {}, reader).ok());
    });
  // All threads must be joined before end_run, since they use sink by reference and the totals are
  // final only then.
  for (auto& t : threads) t.join();
  auto s = end_run(sink, {});
  EXPECT_EQ(s->files, 8u);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(test::read_file(run.out() / ("f" + std::to_string(i))), test::make_data(MiB + 17 * i, i, false));
}

}  // namespace
}  // namespace quelva
