// The decoding loop and the window at their boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/lzma.h"
#include "core/match_copy.h"
#include "tests/lzma/lzma_helpers.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// A stream that starts with one match reaching back exactly to the first
// byte of a preset dictionary: liblzma encodes `dict` again with `dict` as
// its preset dictionary (pb = lp = 0, so positions do not matter).
struct PresetMatch {
  std::vector<uint8_t> dict;
  std::vector<uint8_t> stream;  // followed by kLzmaPad zeros
  LzmaProps props{3, 0, 0};
};

PresetMatch make_preset_match(size_t n) {
  PresetMatch m;
  m.dict = make_data(n, 99, false);
  lzma_options_lzma o = lzma_options({3, 0, 0, 1 << 16, 6});
  o.preset_dict = m.dict.data();
  o.preset_dict_size = static_cast<uint32_t>(n);
  o.ext_flags = 0;
  lzma_set_ext_size(o, n);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  m.stream = raw_encode(filters, m.dict);
  m.stream.resize(m.stream.size() + kLzmaPad, 0);
  return m;
}

struct Run {
  LzmaRunOutcome outcome;
  LzmaWindow w;
};

// Decodes `m` into a window holding the preset dictionary, with the
// dictionary starting at `dict_start` and output allowed up to `end_after`
// bytes past the dictionary.
Run run_preset(const PresetMatch& m, uint64_t dict_start, uint64_t end_after, bool strict) {
  const uint64_t n = m.dict.size();
  auto w = LzmaWindow::create(n + end_after + 1024, 1 << 16).value();
  std::memcpy(w.buf.get(), m.dict.data(), n);
  w.pos = n;
  w.dict_start = dict_start;
  auto dec = LzmaDecoder::create(m.props).value();
  auto rc = start_range_decoder(m.stream).value();
  const uint64_t limit = m.stream.size() - kLzmaPad;
  auto outcome = lzma_decode_run(dec, rc, m.stream, limit, w, n + end_after, strict);
  return {outcome, std::move(w)};
}

TEST(LzmaDecodeRun, DistanceBoundsAreExact) {
  const auto m = make_preset_match(200);
  // rep0 + 1 == position - dictionary start reaches the first byte: valid.
  auto ok = run_preset(m, 0, 200, true);
  ASSERT_EQ(ok.outcome, LzmaRunOutcome::Stopped);
  EXPECT_EQ(ok.w.pos, 400u);
  EXPECT_EQ(std::memcmp(ok.w.buf.get() + 200, m.dict.data(), 200), 0);
  // One byte less of dictionary: the same match reaches before it.
  EXPECT_EQ(run_preset(m, 1, 200, true).outcome, LzmaRunOutcome::Corrupt);
}

TEST(LzmaDecodeRun, StrictEndAndOvershoot) {
  const auto m = make_preset_match(200);
  // A match whose last byte lands on end - 1 is fine (checked above); one
  // byte longer than the room is Corrupt when strict...
  EXPECT_EQ(run_preset(m, 0, 199, true).outcome, LzmaRunOutcome::Corrupt);
  // ...and copied whole otherwise, leaving the position past the end.
  auto loose = run_preset(m, 0, 199, false);
  ASSERT_EQ(loose.outcome, LzmaRunOutcome::Stopped);
  EXPECT_EQ(loose.w.pos, 400u);
}

TEST(LzmaDecodeRun, NothingHappensAtOrPastTheEnd) {
  const auto m = make_preset_match(100);
  auto w = LzmaWindow::create(4096, 4096).value();
  w.pos = 10;
  auto dec = LzmaDecoder::create(m.props).value();
  auto rc = start_range_decoder(m.stream).value();
  const RangeDecoderState before = rc;
  EXPECT_EQ(lzma_decode_run(dec, rc, m.stream, 1, w, 10, true), LzmaRunOutcome::Stopped);
  EXPECT_EQ(rc.pos, before.pos);
  EXPECT_EQ(rc.range, before.range);
  EXPECT_EQ(rc.code, before.code);
  EXPECT_EQ(w.pos, 10u);
}

TEST(LzmaDecodeRun, MatchAtTheDictionaryStartIsCorrupt) {
  // The preset-dictionary stream decoded without its dictionary: the first
  // symbol is a match with nothing to copy from.
  const auto m = make_preset_match(50);
  auto w = LzmaWindow::create(4096, 4096).value();
  auto dec = LzmaDecoder::create(m.props).value();
  auto rc = start_range_decoder(m.stream).value();
  EXPECT_EQ(lzma_decode_run(dec, rc, m.stream, m.stream.size() - kLzmaPad, w, 50, true), LzmaRunOutcome::Corrupt);
}

TEST(LzmaDecodeRun, EndMarkerStopsEarly) {
  const auto data = make_data(1000, 5, true);
  auto stream = encode_lzma(data, {3, 0, 2, 1 << 16, 6}, true);
  stream.resize(stream.size() + kLzmaPad, 0);
  auto w = LzmaWindow::create(1 << 16, 1 << 16).value();
  auto dec = LzmaDecoder::create({3, 0, 2}).value();
  auto rc = start_range_decoder(stream).value();
  EXPECT_EQ(lzma_decode_run(dec, rc, stream, stream.size() - kLzmaPad, w, 50000, true), LzmaRunOutcome::EndMarker);
  EXPECT_EQ(w.pos, data.size());
  EXPECT_EQ(std::memcmp(w.buf.get(), data.data(), data.size()), 0);
}

// x86-64 builds decode literals, lengths and distance slots with their own
// code; it must leave exactly what the portable loop leaves: output, range
// decoder, state, distances and every probability, after each step of a
// stream cut at arbitrary input limits, and the same outcome on damaged
// data. The cases cover the literal context sizes (lc, lp), the position
// bits (pb: length trees), text (many matches and matched literals) and
// random bytes (many plain literals).
TEST(LzmaDecodeRun, OwnTreeCodeMatchesThePortableLoop) {
  struct Case {
    LzmaParams params;
    bool compressible;
    size_t damage_at;  // 0: intact; else a byte of the stream inverted there
  };
  const Case cases[] = {
      {{3, 0, 2, 1 << 20, 6}, true, 0},  {{3, 0, 2, 1 << 20, 6}, false, 0}, {{0, 2, 0, 1 << 20, 6}, true, 0},
      {{4, 0, 1, 1 << 20, 9}, true, 0},  {{1, 3, 4, 1 << 20, 2}, true, 0},  {{0, 4, 0, 1 << 20, 6}, false, 0},
      {{3, 0, 2, 1 << 20, 6}, true, 700}, {{2, 2, 2, 1 << 20, 6}, true, 5000}, {{3, 0, 2, 1 << 20, 6}, false, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lc " << c.params.lc << " lp " << c.params.lp << " pb " << c.params.pb
                                    << (c.compressible ? " text" : " random") << " damage " << c.damage_at);
    std::vector<uint8_t> data = make_data(150000, c.params.lc * 7 + c.params.lp, c.compressible);
    // Repeats with small changes: matches followed by matched literals.
    const std::vector<uint8_t> head(data.begin(), data.begin() + 20000);
    for (size_t i = 0; i < head.size(); i += 97) data.push_back(static_cast<uint8_t>(head[i] ^ 1));
    data.insert(data.end(), head.begin(), head.end());
    auto stream = encode_lzma(data, c.params, true);
    if (c.damage_at) stream[c.damage_at] ^= 0xFF;
    const uint64_t size = stream.size();
    stream.resize(size + kLzmaPad, 0);

    const LzmaProps props{c.params.lc, c.params.lp, c.params.pb};
    auto w_own = LzmaWindow::create(data.size() + 4096 + kLzmaWindowExtra, 1 << 20).value();
    auto w_ref = LzmaWindow::create(data.size() + 4096 + kLzmaWindowExtra, 1 << 20).value();
    auto d_own = LzmaDecoder::create(props).value();
    auto d_ref = LzmaDecoder::create(props).value();
    auto rc_own = start_range_decoder(stream).value();
    auto rc_ref = rc_own;
    LzmaRunOutcome own, ref;
    for (uint64_t limit = std::min<uint64_t>(1013, size);; limit = std::min(limit + 1013, size)) {
      own = lzma_decode_run(d_own, rc_own, stream, limit, w_own, data.size() + 4096, false);
      ref = lzma_decode_run_portable(d_ref, rc_ref, stream, limit, w_ref, data.size() + 4096, false);
      ASSERT_EQ(own, ref);
      if (own == LzmaRunOutcome::Corrupt) break;  // nothing else is defined then
      ASSERT_EQ(rc_own.pos, rc_ref.pos);
      ASSERT_EQ(rc_own.range, rc_ref.range);
      ASSERT_EQ(rc_own.code, rc_ref.code);
      ASSERT_EQ(d_own.state, d_ref.state);
      ASSERT_TRUE(std::equal(d_own.rep, d_own.rep + 4, d_ref.rep));
      ASSERT_EQ(d_own.probs, d_ref.probs);
      ASSERT_EQ(w_own.pos, w_ref.pos);
      ASSERT_EQ(std::memcmp(w_own.buf.get(), w_ref.buf.get(), w_own.pos), 0);
      if (own != LzmaRunOutcome::Stopped || limit == size) break;
    }
    if (c.damage_at == 0) {
      ASSERT_EQ(own, LzmaRunOutcome::EndMarker);
      ASSERT_EQ(w_own.pos, data.size());
      EXPECT_EQ(std::memcmp(w_own.buf.get(), data.data(), data.size()), 0);
    }
  }
}

TEST(LzmaProps, ByteRange) {
  auto p = lzma_props_from_byte(224);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->lc, 8u);
  EXPECT_EQ(p->lp, 4u);
  EXPECT_EQ(p->pb, 4u);
  EXPECT_FALSE(lzma_props_from_byte(225));
  p = lzma_props_from_byte(93);
  EXPECT_EQ(p->lc, 3u);
  EXPECT_EQ(p->lp, 0u);
  EXPECT_EQ(p->pb, 2u);
  // The biggest literal table (lc + lp = 12) still builds.
  EXPECT_TRUE(LzmaDecoder::create(*lzma_props_from_byte(224)));
}

TEST(LzmaWindow, ReserveHandsOutAndSlides) {
  constexpr uint64_t kDict = 8192, kStep = 10000;
  auto w = LzmaWindow::create(kDict + kStep + kLzmaWindowExtra, kDict).value();
  for (uint64_t i = 0; i < w.capacity; i++) w.buf[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got;
  auto sink = [&](std::span<const uint8_t> b) -> IoResult<void> {
    got.insert(got.end(), b.begin(), b.end());
    return {};
  };
  // Below the dictionary size nothing moves.
  w.pos = 5000;
  ASSERT_TRUE(window_reserve(w, kStep, sink).ok());
  EXPECT_EQ(got.size(), 5000u);
  EXPECT_EQ(w.base, 0u);
  EXPECT_EQ(w.pos, 5000u);

  // Near the end: slides by a multiple of 4096, keeps at least the
  // dictionary, and leaves room for a whole step.
  w.pos = w.capacity - 500;
  w.dict_start = 100;
  const uint8_t last = w.buf[w.pos - 1];
  ASSERT_TRUE(window_reserve(w, kStep, sink).ok());
  EXPECT_EQ(got.size(), w.capacity - 500);
  EXPECT_EQ(w.base % 4096, 0u);
  EXPECT_GT(w.base, 0u);
  EXPECT_GE(w.pos, kDict);
  EXPECT_LT(w.pos, kDict + 4096);
  EXPECT_GE(w.capacity - w.pos, kStep + kLzmaWindowSlack);
  EXPECT_EQ(w.flushed, w.pos);
  EXPECT_EQ(w.dict_start, 0u);  // moved below 0: clamped
  EXPECT_EQ(w.buf[w.pos - 1], last);

  // A failing sink stops before anything moves.
  w.pos = w.capacity - 400;
  const uint64_t base = w.base;
  auto fail = [](std::span<const uint8_t>) -> IoResult<void> { return IoError::with_message(IoKind::Other, "full"); };
  auto r = window_reserve(w, kStep, fail);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "full");
  EXPECT_EQ(w.base, base);
}

// copy_match against a byte-by-byte copy, for every route (distances 1, 2-7,
// 8-15, 16 and more) and lengths around its word sizes: the copied bytes,
// nothing written before the destination, and at most 15 bytes written
// behind the match.
TEST(MatchCopy, EqualsAByteByByteCopy) {
  constexpr size_t kHistory = 64, kRoom = 400;
  for (uint64_t dist : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64}) {
    for (uint64_t len : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 273}) {
      std::vector<uint8_t> got(kHistory + kRoom, 0xEE);
      for (size_t i = 0; i < kHistory; i++) got[i] = static_cast<uint8_t>(i * 37 + 1);
      std::vector<uint8_t> want = got;
      for (size_t i = 0; i < len; i++) want[kHistory + i] = want[kHistory + i - dist];
      copy_match(got.data() + kHistory, dist, len);
      SCOPED_TRACE(testing::Message() << "dist " << dist << " len " << len);
      ASSERT_TRUE(std::equal(want.begin(), want.begin() + kHistory + len, got.begin()));
      ASSERT_TRUE(std::all_of(got.begin() + kHistory + len + 15, got.end(), [](uint8_t b) { return b == 0xEE; }));
    }
  }
}

}  // namespace
}  // namespace quelva::test
