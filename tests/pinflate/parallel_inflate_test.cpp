// The parallel inflate against zlib's output, on many kinds of streams cut
// into small pieces (so that every piece starts inside some block), and its
// failure paths: wrong size or CRC, the give-up rule, cancel, bounded memory.

#include "core/deflate/parallel.h"
#include "core/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "core/sink.h"
#include "core/zip.h"
#include "tests/deflate/deflate_test_util.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

uint32_t crc_of(const std::vector<uint8_t>& d) { return uint32_t(::crc32(0, d.data(), uInt(d.size()))); }

// Text-like data: words from a small vocabulary, with numbers, so that
// matches reach far back and blocks are dynamic.
std::vector<uint8_t> text_data(size_t size, uint64_t seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta, ", "eta ", "theta. ",
                                "iota ",  "kappa ", "lambda ", "mu\n",   "nu ",      "xi ",    "omicron "};
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  while (out.size() < size) {
    if (rng() % 8 == 0) {
      std::string n = std::to_string(rng() % 100000) + " ";
      out.insert(out.end(), n.begin(), n.end());
    } else {
      const char* w = words[rng() % 15];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> random_data(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// Random stretches mixed with text: stored, fixed and dynamic blocks in turn.
std::vector<uint8_t> mixed_data(size_t size, uint64_t seed) {
  std::vector<uint8_t> out;
  std::mt19937_64 rng(seed);
  while (out.size() < size) {
    const size_t n = 2000 + rng() % 60000;
    auto part = (rng() % 3 == 0) ? random_data(n, rng()) : text_data(n, rng());
    out.insert(out.end(), part.begin(), part.end());
  }
  out.resize(size);
  return out;
}

struct InflateRun {
  Result<bool, CoreError> result = false;
  std::string stats;  // the QUELVA_STATS lines
  uint64_t peak = 0;
  std::vector<uint8_t> input;  // the input buffer as the call left it
};

// How the input reaches the call: all in place, or read by the call itself
// through a fill that copies from the stream (slowly, when `pause` is set,
// so that workers and driver wait for it).
struct Arrival {
  bool reading = false;
  bool pause = false;
  uint64_t fail_at = UINT64_MAX;  // a fill reaching past this offset fails
};

// The stream followed by the zero padding the decoders may read into.
std::vector<uint8_t> padded(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> input(stream);
  input.resize(stream.size() + kInputPadding);
  return input;
}

// One parallel inflate of `stream` in a test run (nothing written).
InflateRun inflate_test_run(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& data, size_t threads,
                     uint64_t piece_bytes, uint64_t memory_limit = 64 << 20, std::optional<uint32_t> crc = {},
                     std::optional<uint64_t> size = {}, std::optional<std::string> stats_value = "1",
                     Arrival arrival = {}) {
  Options options;
  options.threads = threads;
  auto sink = make_sink(options, std::nullopt);
  EXPECT_TRUE(sink.ok());
  std::vector<uint8_t> input = padded(stream);
  if (arrival.reading) std::fill(input.begin(), input.end(), 0);
  ParallelInflateEntry entry{"entry.bin", stream.size(), size.value_or(data.size()), crc.value_or(crc_of(data)),
                             {}};
  MemoryBudget gate(2);
  InflateRun run;
  ParallelInflateTuning tuning;
  tuning.piece_bytes = piece_bytes;
  tuning.memory_limit = memory_limit;
  tuning.peak_memory = &run.peak;
  ScopedEnv stats("QUELVA_STATS", stats_value);
  testing::internal::CaptureStderr();
  if (arrival.reading) {
    const EntryInputFill fill = [&](uint64_t offset, uint8_t* dst, size_t n) -> Status {
      if (offset + n > arrival.fail_at) return CoreError::damaged("entry.bin");
      if (arrival.pause) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::memcpy(dst, stream.data() + offset, n);
      return {};
    };
    run.result = inflate_entry_parallel_reading(input.data(), input.size(), fill, entry, *sink, gate, nullptr, threads,
                                                nullptr, tuning);
  } else {
    run.result =
        inflate_entry_parallel(input.data(), input.size(), entry, *sink, gate, nullptr, threads, nullptr, tuning);
  }
  run.stats = testing::internal::GetCapturedStderr();
  run.input = std::move(input);
  return run;
}

struct StreamCase {
  const char* name;
  std::vector<uint8_t> (*data)(size_t, uint64_t);
  ZOptions z;
  size_t size;
  uint64_t piece_bytes;
};

std::vector<uint8_t> zeros_then_text(size_t size, uint64_t seed) {
  auto d = text_data(size, seed);
  std::fill(d.begin(), d.begin() + size / 3, 0);
  return d;
}

const StreamCase kCases[] = {
    {"text_level6", text_data, {}, 3 << 20, 16 << 10},
    {"text_level1", text_data, {1}, 3 << 20, 16 << 10},
    {"text_level9_tiny_pieces", text_data, {9}, 2 << 20, 4 << 10},
    {"random_stored", random_data, {}, 2 << 20, 16 << 10},
    {"random_level0", random_data, {0}, 1 << 20, 8 << 10},
    {"mixed", mixed_data, {}, 4 << 20, 32 << 10},
    {"fixed_only", text_data, {6, Z_FIXED}, 2 << 20, 8 << 10},
    {"fixed_mixed_random", mixed_data, {6, Z_FIXED}, 2 << 20, 16 << 10},
    {"huffman_only_long_blocks", text_data, {6, Z_HUFFMAN_ONLY, Flush::None, 0, 9}, 2 << 20, 4 << 10},
    {"rle", zeros_then_text, {6, Z_RLE}, 2 << 20, 8 << 10},
    {"sync_flushes", mixed_data, {6, Z_DEFAULT_STRATEGY, Flush::Sync, 7777}, 2 << 20, 8 << 10},
    {"full_flushes", text_data, {6, Z_DEFAULT_STRATEGY, Flush::Full, 50000}, 2 << 20, 8 << 10},
    {"tiny_final_block", text_data, {6, Z_DEFAULT_STRATEGY, Flush::Sync, (2 << 20) - 3}, 2 << 20, 16 << 10},
};

class ParallelStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(ParallelStreams, SameBytesAsSerialInflate) {
  const StreamCase& c = GetParam();
  const auto data = c.data(c.size, 42);
  const auto stream = zlib_deflate(data, c.z);
  ASSERT_FALSE(stream.empty());
  // The serial decoder agrees with zlib (the reference for both).
  auto in = InflateInput::copy_of(stream);
  auto out = InflateOutput::allocate(data.size());
  ASSERT_TRUE(inflate_exact(in->view(), *out).ok());
  ASSERT_TRUE(std::equal(data.begin(), data.end(), out->data()));

  for (size_t threads : {1, 4, 7}) {
    InflateRun run = inflate_test_run(stream, data, threads, c.piece_bytes);
    ASSERT_TRUE(run.result.ok()) << c.name;
    EXPECT_TRUE(*run.result) << c.name << " threads " << threads << "\n" << run.stats;
    // Both statistics lines.
    EXPECT_NE(run.stats.find("deflate: "), std::string::npos);
    EXPECT_NE(run.stats.find(" workers); output thread busy "), std::string::npos) << run.stats;
  }
  // The same while the call reads its input itself: decodes that would
  // need bytes not yet read wait for them, or fail and are done again once
  // all is in (blocks longer than the margin).
  for (bool pause : {false, true}) {
    InflateRun run = inflate_test_run(stream, data, 4, c.piece_bytes, 64 << 20, {}, {}, "1", {true, pause});
    ASSERT_TRUE(run.result.ok()) << c.name;
    EXPECT_TRUE(*run.result) << c.name << " reading, pause " << pause << "\n" << run.stats;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ParallelStreams, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first statistics line as numbers: pieces, skipped, gaps, in order.
std::array<uint64_t, 4> driver_counts(const std::string& stats) {
  std::smatch m;
  std::regex re(R"(deflate: (\d+) pieces, (\d+) skipped, (\d+) gaps, (\d+) in order; heads \d+ MB; in order [0-9.]+ s)");
  if (!std::regex_search(stats, m, re)) return {0, 0, 0, 0};
  return {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
}

TEST(ParallelInflate, WorkersPiecesAreAcceptedOnOrdinaryStreams) {
  const auto data = text_data(4 << 20, 7);
  const auto stream = zlib_deflate(data);
  InflateRun run = inflate_test_run(stream, data, 4, 16 << 10);
  ASSERT_TRUE(run.result.ok() && *run.result) << run.stats;
  auto [pieces, skipped, gaps, in_order] = driver_counts(run.stats);
  ASSERT_GT(pieces, 20u) << run.stats;
  // Most pieces come from the workers, not from the driver's own decoding.
  EXPECT_LT(skipped + in_order, pieces / 2) << run.stats;
}

#ifndef _WIN32  // (an empty value removes a variable on Windows)
TEST(ParallelInflate, StatisticsWithAnEmptyVariable) {
  const auto data = text_data(256 << 10, 4);
  const auto stream = zlib_deflate(data);
  InflateRun run = inflate_test_run(stream, data, 4, 16 << 10, 64 << 20, {}, {}, "");
  ASSERT_TRUE(run.result.ok() && *run.result);
  EXPECT_NE(run.stats.find(" pieces, "), std::string::npos);
  EXPECT_NE(run.stats.find("output thread busy"), std::string::npos);
  InflateRun quiet = inflate_test_run(stream, data, 4, 16 << 10, 64 << 20, {}, {}, std::nullopt);
  EXPECT_EQ(quiet.stats, "");
}
#endif

TEST(ParallelInflate, OnePieceAndExactPieceCounts) {
  const auto data = random_data(64 << 10, 3);
  const auto stream = zlib_deflate(data, {0, Z_DEFAULT_STRATEGY, Flush::Sync, 1500});
  // One piece when the stream is shorter than a piece; two for exactly two.
  InflateRun one = inflate_test_run(stream, data, 4, stream.size() + 1);
  ASSERT_TRUE(one.result.ok() && *one.result);
  EXPECT_EQ(driver_counts(one.stats)[0], 1u) << one.stats;
  InflateRun two = inflate_test_run(stream, data, 4, (stream.size() + 1) / 2);
  ASSERT_TRUE(two.result.ok() && *two.result);
  EXPECT_EQ(driver_counts(two.stats)[0], 2u) << two.stats;
}

TEST(ParallelInflate, FinalBlockBeforeTheLastPiece) {
  const auto data = text_data(1 << 20, 5);
  auto stream = zlib_deflate(data);
  const size_t real = stream.size();
  // Trailing bytes after the final block: the last pieces lie beyond it.
  stream.resize(real + 40000, 0xA5);
  InflateRun run = inflate_test_run(stream, data, 4, 8 << 10);
  ASSERT_TRUE(run.result.ok());
  EXPECT_TRUE(*run.result) << run.stats;
}

TEST(ParallelInflate, WrongCrcOrSizeAnswersFalse) {
  const auto data = text_data(1 << 20, 9);
  const auto stream = zlib_deflate(data);
  // A damaged stream is not reported here either: the serial route will.
  auto broken = stream;
  broken[broken.size() / 2] ^= 0x55;
  broken[broken.size() / 2 + 1] ^= 0x0f;
  struct Case {
    const char* what;
    const std::vector<uint8_t>* stream;
    std::optional<uint32_t> crc;
    std::optional<uint64_t> size;
  };
  const Case cases[] = {
      {"wrong CRC-32", &stream, crc_of(data) ^ 1, std::nullopt},
      {"size one more", &stream, std::nullopt, data.size() + 1},
      {"damaged stream", &broken, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InflateRun run = inflate_test_run(*c.stream, data, 4, 8 << 10, 64 << 20, c.crc, c.size);
    ASSERT_TRUE(run.result.ok());
    EXPECT_FALSE(*run.result) << run.stats;
  }
}

TEST(ParallelInflate, ReadingItselfLeavesTheWholeInputOrReturnsTheReadError) {
  const auto data = text_data(3 << 20, 11);
  const auto stream = zlib_deflate(data);
  const std::vector<uint8_t> whole_input = padded(stream);
  // A wrong CRC-32: the answer is false, and the serial route will find the
  // whole input in place.
  InflateRun wrong = inflate_test_run(stream, data, 4, 16 << 10, 64 << 20, crc_of(data) ^ 1, {}, "1", {true, true});
  ASSERT_TRUE(wrong.result.ok());
  EXPECT_FALSE(*wrong.result);
  EXPECT_EQ(wrong.input, whole_input);
  // A read that fails half-way, or at once, is the call's error.
  for (uint64_t fail_at : {uint64_t(0), uint64_t(stream.size() / 2)}) {
    InflateRun failed = inflate_test_run(stream, data, 4, 16 << 10, 64 << 20, {}, {}, "1", {true, false, fail_at});
    ASSERT_FALSE(failed.result.ok()) << "failing at " << fail_at;
    EXPECT_EQ(failed.result.error().kind(), CoreErrorKind::Damaged);
  }
}

TEST(ParallelInflate, GivesUpSpeculationOnStreamsThatDefeatIt) {
  // Stored blocks holding Deflate streams (an archive of archives): every
  // piece finds a plausible block start inside the stored data, which
  // decodes but is not where the stream is. The first pieces judged are all
  // rejected, so the workers stop and the driver decodes in order.
  std::vector<uint8_t> data;
  for (uint64_t i = 0; data.size() < (1 << 20); i++) {
    auto inner = zlib_deflate(text_data(3000 + i % 1000, i), {6, Z_DEFAULT_STRATEGY, Flush::Sync, 700});
    data.insert(data.end(), inner.begin(), inner.end());
  }
  const auto stream = zlib_deflate(data, {0, Z_DEFAULT_STRATEGY, Flush::Sync, 1500});
  InflateRun run = inflate_test_run(stream, data, 4, 1 << 10);
  ASSERT_TRUE(run.result.ok());
  ASSERT_TRUE(*run.result) << run.stats;
  // How many worker pieces the driver judges depends on timing: a piece not
  // finished when the driver reaches it is decoded in order, unjudged (on
  // this stream the driver often outpaces the workers). What holds however
  // the threads run: the data, most of the stream decoded in order, and no
  // more rejections than the give-up allows - four, then only the pieces
  // already under way (the lookahead, 2 * 4 + 2); a driver that never gave
  // up behind fast workers would reject hundreds.
  auto [pieces, skipped, gaps, in_order] = driver_counts(run.stats);
  EXPECT_LE(skipped, 4u + 10u) << run.stats;
  EXPECT_GT(in_order, pieces / 2) << run.stats;
}

TEST(ParallelInflate, MemoryStaysBoundedOnHighlyCompressibleData) {
  // About 200:1: a 4 KiB piece decodes to most of a megabyte, so without a
  // bound the pieces in flight would hold tens of megabytes. Pieces ahead
  // of the driver start only while the meter has room; the piece the driver
  // waits for may go past the limit by its own size, and that size depends
  // on where the pieces fall and on the timing of the threads (its 16-bit
  // symbols grow by doubling; a recycled block may be up to twice the size
  // asked for). So the peak moves a few megabytes from run to run and from
  // system to system (Windows measures more than Linux), and the test
  // checks what must hold everywhere: the peak stays within a few times the
  // limit, and it does not grow with the entry (an entry four times larger
  // would peak at four times the smaller one's peak if it did; timing alone
  // moves a peak by less than the limit).
  const uint64_t limit = 8 << 20;
  auto peak_of = [&](size_t size) -> uint64_t {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i % 4093) < 4000 ? 'a' : 'a' + i % 7);
    const auto stream = zlib_deflate(data, {1});
    InflateRun run = inflate_test_run(stream, data, 4, 4 << 10, limit);
    EXPECT_TRUE(run.result.ok() && *run.result) << run.stats;
    EXPECT_LT(run.peak, 4 * limit) << size << "-byte entry\n" << run.stats;
    return run.peak;
  };
  const uint64_t small = peak_of(24 << 20);
  const uint64_t large = peak_of(96 << 20);
  EXPECT_LT(large, 2 * small + limit) << "peaks " << small << " and " << large;
}

// --- with an output folder ----------------------------------------------------------

struct FileRun {
  TempDir dir;
  std::shared_ptr<JobProgress> progress = std::make_shared<JobProgress>();
  int questions = 0;
};

TEST(ParallelInflate, WritesTheFileAndDeletesItOnFalse) {
  const auto data = mixed_data(2 << 20, 21);
  const auto stream = zlib_deflate(data);
  std::vector<uint8_t> input = padded(stream);
  FileRun fr;
  Options options;
  options.threads = 4;
  options.progress = fr.progress;
  options.conflict = ConflictPolicy::overwrite();
  auto sink = make_sink(options, fr.dir.path());
  ASSERT_TRUE(sink.ok());
  MemoryBudget gate(2), budget(256 << 20);
  ParallelInflateTuning tuning;
  tuning.piece_bytes = 16 << 10;

  ParallelInflateEntry good{"dir/good.bin", stream.size(), data.size(), crc_of(data), {}};
  auto r = inflate_entry_parallel(input.data(), input.size(), good, *sink, gate, &budget, 4, nullptr, tuning);
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_EQ(read_file(fr.dir / "dir/good.bin"), data);
  EXPECT_EQ(sink->shared->files.load(), 1u);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(gate.in_use(), 0u);

  ParallelInflateEntry bad = good;
  bad.name = "bad.bin";
  bad.crc32 ^= 1;
  const uint64_t before = fr.progress->done_bytes.load();
  r = inflate_entry_parallel(input.data(), input.size(), bad, *sink, gate, &budget, 4, nullptr, tuning);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(fr.dir / "bad.bin"));
  EXPECT_EQ(fr.progress->done_bytes.load(), before);  // none of its bytes
  EXPECT_EQ(sink->shared->files.load(), 1u);
}

TEST(ParallelInflate, ThreadThatCannotStartMeansDecodeSerially) {
  const auto data = text_data(1 << 20, 27);
  const auto stream = zlib_deflate(data);
  std::vector<uint8_t> input = padded(stream);
  TempDir dir;
  Options options;
  options.threads = 4;
  auto sink = make_sink(options, dir.path());
  ASSERT_TRUE(sink.ok());
  MemoryBudget gate(2);
  ParallelInflateEntry entry{"t.bin", stream.size(), data.size(), crc_of(data), {}};
  for (uint64_t started : {0, 2, 4}) {  // a worker, the output thread
    ParallelInflateTuning tuning;
    tuning.piece_bytes = 16 << 10;
    tuning.thread_start_limit = started;
    auto r = inflate_entry_parallel(input.data(), input.size(), entry, *sink, gate, nullptr, 4, nullptr, tuning);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(dir / "t.bin"));
  }
  EXPECT_EQ(gate.in_use(), 0u);
}

TEST(ParallelInflate, FallbackKeepsTheConflictAnswer) {
  const auto data = text_data(1 << 20, 23);
  const auto stream = zlib_deflate(data);
  std::vector<uint8_t> input = padded(stream);
  TempDir dir;
  write_file(dir / "x.bin", std::string("old"));
  int questions = 0;
  Options options;
  options.threads = 4;
  options.conflict = ConflictPolicy::ask_with([&](const ConflictInfo&) {
    questions++;
    return ConflictAnswer{ConflictChoice::Rename, false};
  });
  auto sink = make_sink(options, dir.path());
  ASSERT_TRUE(sink.ok());
  MemoryBudget gate(2);
  ParallelInflateTuning tuning;
  tuning.piece_bytes = 16 << 10;
  ParallelInflateEntry bad{"x.bin", stream.size(), data.size(), crc_of(data) ^ 1, {}};
  {
    ReservedOutput reserved;
    auto r = inflate_entry_parallel(input.data(), input.size(), bad, *sink, gate, nullptr, 4, &reserved, tuning);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    ASSERT_TRUE(reserved.active());
    // The serial route writes through the settled output: no second question.
    ASSERT_TRUE(reserved.write_whole(data.data(), data.size()).ok());
  }
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(read_text(dir / "x.bin"), "old");
  EXPECT_EQ(read_file(dir / "x (1).bin"), data);
  EXPECT_EQ(sink->shared->files.load(), 1u);

  // Dropped unwritten (the serial route found damage): nothing is left.
  {
    ReservedOutput reserved;
    auto r = inflate_entry_parallel(input.data(), input.size(), bad, *sink, gate, nullptr, 4, &reserved, tuning);
    ASSERT_TRUE(r.ok() && !*r);
  }
  EXPECT_FALSE(fs::exists(dir / "x (2).bin"));
}

TEST(ParallelInflate, CancelEndsTheRunPromptly) {
  std::vector<uint8_t> data = text_data(48 << 20, 31);
  const auto stream = zlib_deflate(data, {1});
  std::vector<uint8_t> input = padded(stream);
  TempDir dir;
  auto progress = std::make_shared<JobProgress>();
  Options options;
  options.threads = 4;
  options.progress = progress;
  auto sink = make_sink(options, dir.path());
  ASSERT_TRUE(sink.ok());
  MemoryBudget gate(2);
  ParallelInflateTuning tuning;
  tuning.piece_bytes = 64 << 10;
  ParallelInflateEntry entry{"big.bin", stream.size(), data.size(), crc_of(data), {}};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    while (progress->done_bytes.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    cancelled_at = std::chrono::steady_clock::now();
    progress->cancel = true;
  });
  auto r = inflate_entry_parallel(input.data(), input.size(), entry, *sink, gate, nullptr, 4, nullptr, tuning);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CoreErrorKind::Cancelled);
  // Loose enough for a loaded machine under wine; a cancel that is never
  // seen already fails the checks above.
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(dir / "big.bin"));
}

}  // namespace
}  // namespace quelva::test

// --- the codec alone, through its piece writer ------------------------------------------

namespace quelva::test {
namespace {

// Keeps what the parallel inflate writes. It is called by one thread at a
// time and read by the test after the call has returned (its threads
// joined). Asks to stop once `stop_after` bytes are in.
class RecordingWriter final : public PieceWriter {
 public:
  explicit RecordingWriter(uint64_t stop_after = UINT64_MAX) : stop_after_(stop_after) {}
  bool write_at(uint64_t offset, const uint8_t* data, size_t n) override {
    if (stop_.load()) writes_after_stop++;
    if (offset != bytes.size() || n == 0) misplaced++;
    bytes.insert(bytes.end(), data, data + n);
    if (bytes.size() >= stop_after_) stop_ = true;
    return !stop_.load();
  }
  bool stopped() const override { return stop_.load() || stop_now.load(); }

  std::vector<uint8_t> bytes;
  int misplaced = 0;
  int writes_after_stop = 0;
  std::atomic<bool> stop_now{false};

 private:
  uint64_t stop_after_;
  std::atomic<bool> stop_{false};
};

struct CodecCase {
  const char* name;
  bool reading;
};

// Four workers over `stream`: in place, or reading the input as it goes
// (the buffer starts zeroed and is filled from the stream on request).
ParallelInflateResult run_codec(const CodecCase& c, const std::vector<uint8_t>& stream, uint64_t size,
                                RecordingWriter& out, const ParallelInflateTuning& tuning) {
  std::vector<uint8_t> input = padded(stream);
  if (!c.reading) return inflate_parallel(input.data(), input.size(), size, out, nullptr, 4, tuning);
  std::fill(input.begin(), input.end(), 0);
  const InputFill fill = [&](uint64_t offset, uint8_t* dst, size_t n) {
    std::memcpy(dst, stream.data() + offset, n);
    return true;
  };
  return inflate_parallel_reading(input.data(), input.size(), fill, size, out, nullptr, 4, tuning);
}

TEST(ParallelInflateCodec, PiecesArriveInOrderAndTheCallGivesSizeAndCrc) {
  const auto data = mixed_data(1 << 20, 41);
  const auto stream = zlib_deflate(data);
  ParallelInflateTuning tuning;
  tuning.piece_bytes = 16 << 10;
  for (const CodecCase c : {CodecCase{"in place", false}, CodecCase{"reading", true}}) {
    SCOPED_TRACE(c.name);
    RecordingWriter out;
    const ParallelInflateResult r = run_codec(c, stream, data.size(), out, tuning);
    ASSERT_EQ(r.end, ParallelInflateResult::End::Done);
    EXPECT_EQ(r.size, data.size());
    EXPECT_EQ(r.crc, crc_of(data));
    EXPECT_EQ(out.misplaced, 0);
    EXPECT_TRUE(out.bytes == data);
  }
}

// The caller hears, in growing steps, how much of the input no decode needs
// any more: always a piece or more behind the end, and most of the input
// by the end of a long stream. In place and while reading the input.
TEST(ParallelInflateCodec, InputPassedGrowsBehindTheDecode) {
  const auto data = mixed_data(6 << 20, 43);
  const auto stream = zlib_deflate(data);
  ParallelInflateTuning tuning;
  tuning.piece_bytes = 16 << 10;
  ASSERT_GT(stream.size(), 40 * tuning.piece_bytes);
  for (const CodecCase c : {CodecCase{"in place", false}, CodecCase{"reading", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> passed;  // only the calling thread calls it
    tuning.input_passed = [&](uint64_t n) { passed.push_back(n); };
    RecordingWriter out;
    const ParallelInflateResult r = run_codec(c, stream, data.size(), out, tuning);
    ASSERT_EQ(r.end, ParallelInflateResult::End::Done);
    EXPECT_TRUE(out.bytes == data);
    ASSERT_GE(passed.size(), 2u);
    for (size_t i = 1; i < passed.size(); i++) EXPECT_GE(passed[i], passed[i - 1] + 8 * tuning.piece_bytes);
    EXPECT_LE(passed.back() + tuning.piece_bytes, stream.size());
    EXPECT_GE(passed.back() + 10 * tuning.piece_bytes, stream.size());
  }
}

// A writer that takes concurrent writes: pieces arrive from the workers in
// any order. Each byte must be written exactly once, at its place. Shared
// state under a lock; read after the call (its threads joined).
class ConcurrentWriter final : public PieceWriter {
 public:
  ConcurrentWriter(size_t size, uint64_t fail_after) : bytes(size), times(size), fail_after_(fail_after) {}
  bool write_at(uint64_t offset, const uint8_t* data, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offset > bytes.size() || n > bytes.size() - offset || n == 0) {
      misplaced++;
      return false;
    }
    std::memcpy(bytes.data() + offset, data, n);
    for (size_t i = 0; i < n; i++) times[offset + i]++;
    total_ += n;
    if (total_ >= fail_after_) stop_ = true;
    return !stop_;
  }
  bool stopped() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }
  bool concurrent() const override { return true; }

  std::vector<uint8_t> bytes;
  std::vector<uint8_t> times;  // how often each byte was written
  int misplaced = 0;

 private:
  mutable std::mutex mutex_;
  uint64_t total_ = 0;
  uint64_t fail_after_;
  bool stop_ = false;
};

TEST(ParallelInflateCodec, ConcurrentWriterGetsEveryByteOnceAtItsPlace) {
  const auto data = mixed_data(6 << 20, 47);
  const auto stream = zlib_deflate(data);
  std::vector<uint8_t> input = padded(stream);
  ParallelInflateTuning tuning;
  tuning.piece_bytes = 16 << 10;
  for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
    SCOPED_TRACE(threads);
    ConcurrentWriter out(data.size(), UINT64_MAX);
    const auto r = inflate_parallel(input.data(), input.size(), data.size(), out, nullptr, threads, tuning);
    ASSERT_EQ(r.end, ParallelInflateResult::End::Done);
    EXPECT_EQ(r.size, data.size());
    EXPECT_EQ(r.crc, crc_of(data));
    EXPECT_EQ(out.misplaced, 0);
    EXPECT_TRUE(std::all_of(out.times.begin(), out.times.end(), [](uint8_t t) { return t == 1; }));
    EXPECT_TRUE(out.bytes == data);
  }
  // A failed write stops the call; the other workers write nothing more
  // once they see it, and the call says Stopped.
  ConcurrentWriter failing(data.size(), 1 << 20);
  const auto r = inflate_parallel(input.data(), input.size(), data.size(), failing, nullptr, 8, tuning);
  EXPECT_EQ(r.end, ParallelInflateResult::End::Stopped);
  EXPECT_LT(std::count(failing.times.begin(), failing.times.end(), 1), std::ptrdiff_t(data.size()));
}

TEST(ParallelInflateCodec, AStopFromTheWriterOrTheInputEndsTheCall) {
  const auto data = text_data(2 << 20, 43);
  const auto stream = zlib_deflate(data);
  std::vector<uint8_t> input = padded(stream);
  ParallelInflateTuning tuning;
  tuning.piece_bytes = 16 << 10;
  using End = ParallelInflateResult::End;

  // A write that answers false is the last one.
  RecordingWriter refusing(256 << 10);
  EXPECT_EQ(inflate_parallel(input.data(), input.size(), data.size(), refusing, nullptr, 4, tuning).end, End::Stopped);
  EXPECT_EQ(refusing.writes_after_stop, 0);
  EXPECT_LT(refusing.bytes.size(), data.size());

  // A stop seen between pieces, before anything is written.
  RecordingWriter stopping;
  stopping.stop_now = true;
  EXPECT_EQ(inflate_parallel(input.data(), input.size(), data.size(), stopping, nullptr, 4, tuning).end, End::Stopped);
  EXPECT_TRUE(stopping.bytes.empty());

  // An input that cannot be read half-way.
  RecordingWriter reading;
  std::vector<uint8_t> target(input.size(), 0);
  const InputFill fill = [&](uint64_t offset, uint8_t* dst, size_t n) {
    if (offset + n > stream.size() / 2) return false;
    std::memcpy(dst, stream.data() + offset, n);
    return true;
  };
  EXPECT_EQ(inflate_parallel_reading(target.data(), target.size(), fill, data.size(), reading, nullptr, 4, tuning).end,
            End::Stopped);
  EXPECT_LT(reading.bytes.size(), data.size());
}

}  // namespace
}  // namespace quelva::test
