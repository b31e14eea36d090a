// Positional writes of one entry from several threads: the bytes land where
// they belong whatever the order, the file gets its time and is counted once
// complete, and an output that is given up, cancelled or fails leaves no
// file (a file it was to replace stays) and takes its progress back.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/sink_positional.h"
#include "tests/core/sink_helpers.h"

namespace quelva::test {
namespace {

constexpr size_t kSize = (3u << 20) + 12345;  // pieces of kWritePiece and a ragged end
constexpr size_t kSlice = 200000;
const FileTime kTime{132000000000000000ull};  // 2019

std::vector<uint8_t> entry_bytes() {
  std::vector<uint8_t> d(kSize);
  for (size_t i = 0; i < kSize; i++) d[i] = uint8_t(i * 2654435761u >> 13);
  return d;
}

// Writes the slices of data[0, upto) from `threads` threads, each taking
// every threads-th slice from the end backwards (the index wraps below 0
// and ends the loop).
void write_slices(PositionalOutput& out, const std::vector<uint8_t>& data, int threads, size_t upto = kSize) {
  const size_t slices = (upto + kSlice - 1) / kSlice;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      for (size_t k = slices - 1 - t; k < slices; k -= threads) {
        const size_t at = k * kSlice, n = std::min(kSlice, upto - at);
        if (!out.write_at(at, data.data() + at, n)) return;
      }
    });
  }
  for (auto& th : pool) th.join();
}

size_t files_in(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) n++;
  return n;
}

enum class End { Complete, GivenUp, Cancelled, PastTheEnd, HalfWritten };

struct Case {
  const char* name;
  End end;
  bool old_file;
  bool file_kept;  // the entry's file is there afterwards
  bool ok;
};

TEST(PositionalOutput, WritesFromManyThreadsAndSettlesTheEnd) {
  const auto data = entry_bytes();
  const std::vector<uint8_t> old = bytes_of("the old file");
  const Case cases[] = {
      {"complete", End::Complete, false, true, true},
      {"complete replacing", End::Complete, true, true, true},
      {"given up", End::GivenUp, false, false, true},
      {"given up keeps the old file", End::GivenUp, true, false, true},
      {"cancelled", End::Cancelled, false, false, false},
      {"a write past the end", End::PastTheEnd, false, false, false},
      {"half written", End::HalfWritten, false, false, true},
  };
  // Each case twice where a file system in memory is at hand: written by
  // turns, and written side by side through the shared view.
#ifdef __linux__
  const bool can_share = fs::is_directory("/dev/shm");
#else
  const bool can_share = false;
#endif
  for (const bool shared : {false, true}) {
    if (shared && !can_share) continue;
    std::optional<ScopedEnv> in_memory;
    if (shared) in_memory.emplace("TMPDIR", "/dev/shm");
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (shared ? ", shared writes" : ""));
      SinkRun run;
      run.options.conflict = ConflictPolicy::overwrite();
      fs::create_directories(run.out());
      if (c.old_file) write_file(run.out() / "big.bin", old);
      Sink sink = run.make();
      auto opened = open_output(sink, "big.bin", kSize, EntryMeta{kTime, std::nullopt});
      ASSERT_TRUE(opened.ok());
      opened->track_progress = true;
      PositionalOutput out(std::move(*opened), kSize);
      ASSERT_TRUE(out.reserve().ok());
      EXPECT_EQ(out.share_writes(), shared);
      bool complete = true;
      switch (c.end) {
        case End::Complete:
        case End::GivenUp:
          write_slices(out, data, 4);
          EXPECT_FALSE(out.stopped());
          complete = c.end == End::Complete;
          break;
        case End::Cancelled:
          write_slices(out, data, 3, kSize / 2);
          run.progress->cancel = true;
          EXPECT_TRUE(out.stopped());
          EXPECT_FALSE(out.write_at(kSize / 2, data.data(), 10));
          break;
        case End::PastTheEnd:
          EXPECT_FALSE(out.write_at(kSize - 1, data.data(), 2));
          EXPECT_TRUE(out.write_failed());
          EXPECT_FALSE(out.write_at(0, data.data(), 10));  // stopped for good
          break;
        case End::HalfWritten:
          write_slices(out, data, 2, kSize / 2);
          break;
      }
      Status st = out.finish(complete);
      EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : format_core_error(st.error()));
      if (c.end == End::Cancelled && !st.ok()) {
        EXPECT_EQ(st.error().kind(), CoreErrorKind::Cancelled);
      }
      const fs::path file = run.out() / "big.bin";
      if (c.file_kept) {
        EXPECT_TRUE(read_file(file) == data);
        auto f = os::File::open_read(file);
        ASSERT_TRUE(f.ok());
        auto t = f->mtime();
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t->value / 10000000, kTime.value / 10000000);
        EXPECT_EQ(run.progress->done_bytes.load(), kSize);
        EXPECT_EQ(sink.shared->summary().files, 1u);
      } else {
        if (c.old_file) {
          EXPECT_TRUE(read_file(file) == old);
        } else {
          EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_EQ(files_in(run.out()), c.old_file ? 1u : 0u);  // no temporary sibling
        EXPECT_EQ(run.progress->done_bytes.load(), 0u);
        EXPECT_EQ(sink.shared->summary().files, 0u);
      }
    }
  }
}

// A test run has no file: the writes only count.
TEST(PositionalOutput, TestRunCounts) {
  const auto data = entry_bytes();
  SinkRun run;
  Sink sink = run.make(true);
  auto opened = open_output(sink, "big.bin", kSize, {});
  ASSERT_TRUE(opened.ok());
  PositionalOutput out(std::move(*opened), kSize);
  ASSERT_TRUE(out.reserve().ok());
  write_slices(out, data, 4);
  EXPECT_EQ(out.written(), kSize);
  ASSERT_TRUE(out.finish(true).ok());
  EXPECT_EQ(sink.shared->summary().files, 1u);
  EXPECT_EQ(sink.shared->summary().bytes, kSize);
}

}  // namespace
}  // namespace quelva::test
