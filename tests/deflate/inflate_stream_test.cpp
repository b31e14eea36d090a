// The streaming decoder: output handed out through a small window must equal
// the whole-buffer decode on every kind of stream, across many slides of the
// window, and damage, excess output and a consumer that stops end the
// decode cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/deflate/inflate_stream.h"
#include "tests/deflate/deflate_test_util.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

struct Streamed {
  bool ok = false;
  InflateStreamStop stop = InflateStreamStop::Damaged;
  InflateDone done{};
  std::vector<uint8_t> bytes;
  size_t calls = 0;
};

// Streams `stream` through a window of the smallest room (2 MiB), so that
// outputs of a few MiB already slide it several times.
Streamed stream_decode(const std::vector<uint8_t>& stream, uint64_t limit = UINT64_MAX,
                       DeflateFormat format = DeflateFormat::Deflate, InflateBuild build = InflateBuild::Auto,
                       size_t stop_after = SIZE_MAX) {
  Streamed s;
  auto in = InflateInput::copy_of(stream);
  auto state = InflateState::create();
  auto window = InflateWindow::allocate(0);
  if (!in || !state || !window) return s;
  size_t done_before = 0;
  const InflateConsumer consume = [&](std::span<const uint8_t> b, size_t input_done) {
    EXPECT_FALSE(b.empty());
    EXPECT_GE(input_done, done_before);
    EXPECT_LE(input_done, stream.size());
    // The decoder never reads what it has given up: spoil it.
    if (input_done > done_before) std::memset(in->data() + done_before, 0xA5, input_done - done_before);
    done_before = std::max(done_before, input_done);
    s.calls++;
    s.bytes.insert(s.bytes.end(), b.begin(), b.end());
    return s.calls < stop_after;
  };
  auto r = inflate_stream(*state, *window, in->view(), consume, limit, format, {build, true});
  s.ok = r.ok();
  if (r.ok()) s.done = *r;
  else s.stop = r.error().stop;
  return s;
}

std::vector<uint8_t> repeat_to(const std::vector<uint8_t>& piece, size_t size) {
  std::vector<uint8_t> d;
  while (d.size() < size) d.insert(d.end(), piece.begin(), piece.end());
  d.resize(size);
  return d;
}

struct Case {
  const char* name;
  std::vector<uint8_t> data;
  ZOptions options;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  const auto text = make_data(7 << 20, 1, true);
  const auto noise = make_data(5 << 20, 2, false);
  std::vector<uint8_t> mixed;
  for (int i = 0; i < 6; i++) {
    auto t = make_data(700 << 10, 10 + i, true), n = make_data(300 << 10, 20 + i, false);
    mixed.insert(mixed.end(), t.begin(), t.end());
    mixed.insert(mixed.end(), n.begin(), n.end());
  }
  c.push_back({"text", text, {}});
  c.push_back({"mixed", mixed, {}});
  c.push_back({"runs", std::vector<uint8_t>(9 << 20, 'x'), {9}});
  c.push_back({"logs", repeat_to(make_data(3000, 3, true), 8 << 20), {9}});
  c.push_back({"stored", noise, {0}});
  c.push_back({"noise_level6", noise, {6}});
  c.push_back({"fixed", text, {6, Z_FIXED}});
  c.push_back({"sync_flushes", mixed, {6, Z_DEFAULT_STRATEGY, Flush::Sync, 5000}});
  c.push_back({"huffman_only", text, {6, Z_HUFFMAN_ONLY}});
  c.push_back({"tiny", make_data(1000, 4, true), {}});
  c.push_back({"empty", {}, {}});
  return c;
}

TEST(InflateStream, EqualsTheDataAcrossSlides) {
  std::vector<InflateBuild> builds{InflateBuild::Baseline};
  if (has_bmi2()) builds.push_back(InflateBuild::Bmi2);
  for (const Case& c : cases()) {
    const auto stream = zlib_deflate(c.data, c.options);
    ASSERT_FALSE(stream.empty()) << c.name;
    for (InflateBuild b : builds) {
      auto s = stream_decode(stream, UINT64_MAX, DeflateFormat::Deflate, b);
      ASSERT_TRUE(s.ok) << c.name;
      EXPECT_EQ(s.done.produced, c.data.size()) << c.name;
      EXPECT_EQ(s.done.consumed, stream.size()) << c.name;
      EXPECT_TRUE(s.bytes == c.data) << c.name;
      if (c.data.size() > (4 << 20)) {
        EXPECT_GE(s.calls, 2u) << c.name;
      }
    }
  }
}

// Cut short or with a flipped byte, the streaming decoder agrees with the
// whole-buffer decoder: both fail, or both give the same bytes.
TEST(InflateStream, AgreesWithTheWholeDecoderOnDamage) {
  const auto data = make_data(3 << 20, 5, true);
  const auto stream = zlib_deflate(data, {});
  ASSERT_FALSE(stream.empty());
  std::vector<std::vector<uint8_t>> damaged;
  for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, stream.size() / 3, stream.size() - 20, stream.size() - 1})
    damaged.emplace_back(stream.begin(), stream.begin() + cut);
  for (size_t at : {size_t{3}, size_t{200}, stream.size() / 2, stream.size() - 3}) {
    auto d = stream;
    d[at] ^= 0x5a;
    damaged.push_back(d);
  }
  for (const auto& d : damaged) {
    auto whole = decode(d, data.size());  // exact size expected
    auto s = stream_decode(d, data.size());
    if (whole) {
      ASSERT_TRUE(s.ok);
      EXPECT_TRUE(s.bytes == *whole);
    } else {
      // The whole decoder also fails on a wrong length; the stream then
      // ends with another length or fails.
      EXPECT_TRUE(!s.ok || s.done.produced != data.size() || s.bytes != data);
      if (!s.ok) {
        EXPECT_NE(s.stop, InflateStreamStop::Stopped);
      }
    }
  }
}

// Input read in slices of every size, from a reader handing out `step`
// bytes a call, through the smallest slice buffer: the same output, the
// stream's exact length consumed and what follows it left in the slices.
// Lent: the input comes in pieces of `step` bytes, each in a buffer of its
// own with padding of 0xEE bytes behind it (freed when the slices let it
// go, so that a read of a piece given up is caught by the sanitizers).
struct Sliced {
  bool ok = false;
  InflateStreamStop stop = InflateStreamStop::Damaged;
  InflateDone done{};
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> rest;  // what the slices still hold afterwards
};

Sliced slice_decode(const std::vector<uint8_t>& input, size_t step, size_t fail_at = SIZE_MAX,
                    bool lent = false) {
  Sliced s;
  size_t at = 0;
  auto slices = lent ? InflateSlices::lending(
                           [&]() -> std::optional<InflateSlices::Piece> {
                             if (at >= fail_at) return std::nullopt;
                             const size_t n = std::min(step, input.size() - at);
                             auto piece = std::make_shared<std::vector<uint8_t>>(n + kInputPadding, 0xEE);
                             if (n) std::memcpy(piece->data(), input.data() + at, n);
                             at += n;
                             return InflateSlices::Piece{piece, {piece->data(), n}};
                           },
                           0)
                     : InflateSlices::allocate(
                           [&](std::span<uint8_t> dst) -> std::optional<size_t> {
                             if (at >= fail_at) return std::nullopt;
                             const size_t n = std::min({step, dst.size(), input.size() - at});
                             if (n) std::memcpy(dst.data(), input.data() + at, n);
                             at += n;
                             return n;
                           },
                           0);
  auto state = InflateState::create();
  auto window = InflateWindow::allocate(0);
  if (!slices || !state || !window) return s;
  EXPECT_EQ(slices->capacity(), 2 * kInflateRefillAt);
  const InflateConsumer consume = [&](std::span<const uint8_t> b, size_t input_done) {
    EXPECT_LE(input_done, at);
    s.bytes.insert(s.bytes.end(), b.begin(), b.end());
    return true;
  };
  auto r = inflate_stream(*state, *window, *slices, consume);
  s.ok = r.ok();
  if (r.ok()) s.done = *r;
  else s.stop = r.error().stop;
  if (s.ok) {
    for (;;) {
      EXPECT_TRUE(slices->fill(SIZE_MAX));
      const auto a = slices->available();
      if (a.empty()) break;
      s.rest.insert(s.rest.end(), a.begin(), a.end());
      slices->consume(a.size());
    }
  }
  return s;
}

TEST(InflateStream, ReadInSlices) {
  const std::vector<uint8_t> after = {'n', 'e', 'x', 't', 0, 1, 2, 3, 4, 5, 6};
  for (const Case& c : cases()) {
    auto input = zlib_deflate(c.data, c.options);
    ASSERT_FALSE(input.empty()) << c.name;
    const size_t stream_size = input.size();
    input.insert(input.end(), after.begin(), after.end());
    // Lent pieces: seams inside the stitch buffer's reach (4099), a piece
    // longer than it (300,007) and whole read-ahead chunks (1 MiB).
    for (bool lent : {false, true}) {
      for (size_t step : {size_t{1}, size_t{4099}, size_t{300007}, size_t{1} << 20}) {
        if (step == 1 && input.size() > (1 << 20)) continue;  // slow, and covered by the tiny cases
        auto s = slice_decode(input, step, SIZE_MAX, lent);
        ASSERT_TRUE(s.ok) << c.name << " step " << step << " lent " << lent << " stop " << int(s.stop);
        EXPECT_EQ(s.done.produced, c.data.size()) << c.name;
        EXPECT_EQ(s.done.consumed, stream_size) << c.name;
        EXPECT_TRUE(s.bytes == c.data) << c.name << " step " << step << " lent " << lent;
        EXPECT_TRUE(s.rest == after) << c.name << " lent " << lent;
      }
    }
  }
}

TEST(InflateStream, SlicesCutShortOrFailing) {
  const auto data = make_data(3 << 20, 7, true);
  const auto stream = zlib_deflate(data, {});
  struct Row {
    size_t cut;
    size_t fail_at;
    InflateStreamStop stop;
  };
  const Row rows[] = {
      {stream.size() / 2, SIZE_MAX, InflateStreamStop::Truncated},
      {stream.size() - 1, SIZE_MAX, InflateStreamStop::Truncated},
      {0, SIZE_MAX, InflateStreamStop::Truncated},
      {stream.size(), 0, InflateStreamStop::InputFailed},
      {stream.size(), stream.size() / 2, InflateStreamStop::InputFailed},
  };
  for (const Row& row : rows) for (bool lent : {false, true}) {
    const std::vector<uint8_t> input(stream.begin(), stream.begin() + row.cut);
    auto s = slice_decode(input, 65536, row.fail_at, lent);
    ASSERT_FALSE(s.ok) << row.cut << " " << row.fail_at << " lent " << lent;
    // A cut stream is found out either where it ends or as damage before.
    if (row.stop == InflateStreamStop::Truncated) {
      EXPECT_TRUE(s.stop == InflateStreamStop::Truncated || s.stop == InflateStreamStop::Damaged) << row.cut;
    } else {
      EXPECT_EQ(s.stop, row.stop) << row.fail_at;
    }
    EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), data.begin()));
  }
}

TEST(InflateStream, LimitAndConsumerStop) {
  const auto data = make_data(6 << 20, 6, true);
  const auto stream = zlib_deflate(data, {});
  struct Row {
    uint64_t limit;
    size_t stop_after;
    bool ok;
    InflateStreamStop stop;
  };
  const Row rows[] = {
      {data.size(), SIZE_MAX, true, {}},
      {data.size() - 1, SIZE_MAX, false, InflateStreamStop::TooLong},
      {1000, SIZE_MAX, false, InflateStreamStop::TooLong},
      {UINT64_MAX, 1, false, InflateStreamStop::Stopped},
      {UINT64_MAX, 2, false, InflateStreamStop::Stopped},
  };
  for (const Row& row : rows) {
    auto s = stream_decode(stream, row.limit, DeflateFormat::Deflate, InflateBuild::Auto, row.stop_after);
    EXPECT_EQ(s.ok, row.ok) << row.limit << " " << row.stop_after;
    if (!row.ok) {
      EXPECT_EQ(s.stop, row.stop);
      EXPECT_LE(s.bytes.size(), row.limit);
      if (row.stop_after != SIZE_MAX) {
        EXPECT_EQ(s.calls, row.stop_after);  // nothing after a stop
      }
      // What was handed out is a prefix of the data.
      EXPECT_TRUE(std::equal(s.bytes.begin(), s.bytes.end(), data.begin()));
    }
  }
}

TEST(InflateStream, Deflate64Of7Zip) {
  QV_REQUIRE_TOOLS("7zz");
  TempDir dir;
  // Matches up to 64 KiB back and far longer than 258 bytes, across slides.
  std::vector<uint8_t> data;
  for (uint64_t seed = 0; data.size() < (6 << 20); seed++) {
    auto block = make_data(50000, seed, false), text = make_data(10000, seed + 100, true);
    for (const auto* p : {&block, &text, &block}) data.insert(data.end(), p->begin(), p->end());
    data.insert(data.end(), 70000, uint8_t('a' + seed % 26));
  }
  write_file(dir.path() / "f.bin", data);
  ASSERT_EQ(run_shell("7zz a -tzip -mm=Deflate64 -mx=9 a.zip f.bin >/dev/null", dir.path()), 0);
  const auto zip = read_file(dir.path() / "a.zip");
  ASSERT_GE(zip.size(), 30u);
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= uint32_t(zip[at + i]) << (8 * i);
    return v;
  };
  ASSERT_EQ(le(8, 2), 9u);
  const size_t start = 30 + le(26, 2) + le(28, 2), packed = le(18, 4);
  ASSERT_LE(start + packed, zip.size());
  const std::vector<uint8_t> stream(zip.begin() + start, zip.begin() + start + packed);
  auto s = stream_decode(stream, data.size(), DeflateFormat::Deflate64);
  ASSERT_TRUE(s.ok);
  EXPECT_TRUE(s.bytes == data);
}

}  // namespace
}  // namespace quelva::test
