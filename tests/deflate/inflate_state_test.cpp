// The decoder state: a caller's state carries over correctly from stream to
// stream, and the calls without a state stay sound on threads that come and
// go (the way extraction threads do).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/deflate/deflate_test_util.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// 'a', then fixed-code length symbol 285 at distance 1: 1 + 258 bytes in
// Deflate; in Deflate64, where 285 takes 16 extra bits (here all ones),
// 1 + 65538. Read with the other format's fixed tables, neither stream
// gives its data.
std::vector<uint8_t> longest_match_stream(DeflateFormat format) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_litlen('a');
  w.fixed_litlen(285);
  if (format == DeflateFormat::Deflate64) w.bits(65535, 16);
  w.fixed_dist(0);
  w.fixed_litlen(256);
  return w.finish();
}

struct Stream {
  DeflateFormat format;
  std::vector<uint8_t> compressed;
  std::vector<uint8_t> data;  // empty: the stream is damaged
};

Result<InflateDone, InflateError> decode_with(InflateState& state, const Stream& s, std::vector<uint8_t>& got) {
  auto in = InflateInput::copy_of(s.compressed);
  auto out = InflateOutput::allocate(s.data.empty() ? 1000 : s.data.size());
  if (!in || !out) return InflateError{};
  auto r = inflate_into(state, in->view(), out->buffer(), out->size(), s.format);
  got = std::move(*out).take();
  if (r.ok()) got.resize(r->produced);
  return r;
}

TEST(InflateState, OneStateServesStreamsOfBothFormatsInTurn) {
  const auto text = make_data(40000, 7, true);
  ZOptions fixed;
  fixed.strategy = Z_FIXED;
  std::vector<uint8_t> as_deflate(259, 'a'), as_deflate64(65539, 'a');
  auto damaged = zlib_deflate(text);
  ASSERT_GT(damaged.size(), 100u);
  damaged[0] |= 6;  // block type 3

  // Each stream depends on what its predecessor left in the tables: the
  // fixed code of the other format, a dynamic code, a half-built code.
  const std::vector<Stream> streams = {
      {DeflateFormat::Deflate, zlib_deflate(text, fixed), text},
      {DeflateFormat::Deflate64, longest_match_stream(DeflateFormat::Deflate64), as_deflate64},
      {DeflateFormat::Deflate, longest_match_stream(DeflateFormat::Deflate), as_deflate},
      {DeflateFormat::Deflate, zlib_deflate(text), text},
      {DeflateFormat::Deflate, damaged, {}},
      {DeflateFormat::Deflate, zlib_deflate(text, fixed), text},
      {DeflateFormat::Deflate64, longest_match_stream(DeflateFormat::Deflate64), as_deflate64},
      {DeflateFormat::Deflate64, zlib_deflate(text), text},
  };
  auto state = InflateState::create();
  ASSERT_TRUE(state);
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < streams.size(); i++) {
      std::vector<uint8_t> got;
      auto r = decode_with(*state, streams[i], got);
      if (streams[i].data.empty()) {
        EXPECT_FALSE(r.ok()) << "stream " << i;
      } else {
        ASSERT_TRUE(r.ok()) << "stream " << i;
        EXPECT_TRUE(got == streams[i].data) << "stream " << i;
      }
    }
  }
}

TEST(InflateState, StatesMoveWithTheirTables) {
  auto a = InflateState::create();
  ASSERT_TRUE(a);
  load_fixed_tables(a->tables());
  const InflateTables* tables = &a->tables();
  InflateState b = std::move(*a);
  EXPECT_EQ(&b.tables(), tables);
  EXPECT_TRUE(b.tables().fixed_loaded);
}

// Short-lived threads decoding with and without a state of their own. A
// per-thread cache torn down at thread exit crashed here in the Windows
// build, so the rounds are many and the threads short.
TEST(InflateState, ThreadsThatComeAndGoDecodeSoundly) {
  const auto data = make_data(3000, 11, true);
  const auto stream = zlib_deflate(data);
  auto in = InflateInput::copy_of(stream);
  ASSERT_TRUE(in);
  std::atomic<int> failures{0};
  for (int round = 0; round < 100; round++) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        auto out = InflateOutput::allocate(data.size());
        if (!out) {
          failures++;
          return;
        }
        bool ok;
        if (t % 2 == 0) {
          ok = inflate_exact(in->view(), *out).ok();
        } else {
          auto state = InflateState::create();
          ok = state && inflate_exact(*state, in->view(), *out).ok();
        }
        if (!ok || !std::equal(data.begin(), data.end(), out->data())) failures++;
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quelva::test
