// The speculative decoder on hand-made streams: placeholders and their
// resolution, the switch to bytes, the fixed-block states, the cap, and the
// start search's rules for stored headers.

#include "core/deflate/chunk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/deflate/deflate_test_util.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

std::optional<InflateInput> padded(const std::vector<uint8_t>& stream) { return InflateInput::copy_of(stream); }

std::vector<uint8_t> output_of(const PieceOutput& p, const std::vector<uint8_t>& window) {
  std::vector<uint8_t> out(p.symbols.size());
  EXPECT_TRUE(resolve_markers(p.symbols.view(), window, out.data()));
  out.insert(out.end(), p.bytes.data() + p.dup, p.bytes.data() + p.bytes.size());
  return out;
}

TEST(Speculative, MatchesBeforeTheStartBecomePlaceholders) {
  // A fixed block: literal 'x', then a match of length 5 at distance 3
  // (two bytes before the decode's start, then copies), end of block.
  BitWriter w;
  w.bits(1, 1);  // BFINAL
  w.bits(1, 2);  // fixed
  w.fixed_litlen('x');
  w.fixed_litlen(259);  // length 5
  w.fixed_dist(2);      // distance 3
  w.fixed_litlen(256);
  auto in = padded(w.finish());
  InflateTables t;
  auto out = inflate_speculative(t, in->view(), 0, BoundaryState::AT_HEADER, 1, UINT64_MAX, 1 << 20);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->symbols.size(), 6u);
  EXPECT_EQ(out->symbols.data()[0], 'x');
  EXPECT_EQ(out->symbols.data()[1], 0x10000 - 2);  // the byte 2 before the start
  EXPECT_EQ(out->symbols.data()[2], 0x10000 - 1);
  EXPECT_EQ(out->symbols.data()[3], 'x');
  EXPECT_EQ(out->symbols.data()[4], 0x10000 - 2);  // a copy of a placeholder
  EXPECT_TRUE(out->final_block);
  EXPECT_EQ(out->dup, 0u);  // never switched: placeholders in the last 32 KiB

  const std::vector<uint8_t> window = {'a', 'b', 'c'};
  EXPECT_EQ(output_of(*out, window), (std::vector<uint8_t>{'x', 'b', 'c', 'x', 'b', 'c'}));
  // At the start of the stream (a window of one byte) the match points
  // before the stream: the resolution fails.
  std::vector<uint8_t> bytes(6);
  EXPECT_FALSE(resolve_markers(out->symbols.view(), std::vector<uint8_t>{'c'}, bytes.data()));
  // A full window and many symbols go through the lookup table.
  std::vector<uint16_t> many(70000, uint16_t(0x10000 - 1));
  std::vector<uint8_t> big_window(40000, 7);
  big_window.back() = 9;
  std::vector<uint8_t> resolved(many.size());
  ASSERT_TRUE(resolve_markers(many, big_window, resolved.data()));
  EXPECT_EQ(resolved.front(), 9);
}

TEST(Speculative, SwitchesToBytesOncePlaceholderFree) {
  // In the middle of a block: one fixed block of 100,000 literals (none of
  // them a placeholder) goes to bytes after its first 32 KiB, whether its
  // start is the stream's or is entered in the middle.
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    std::vector<uint8_t> literals;
    for (int i = 0; i < 100000; i++) literals.push_back(uint8_t('a' + (i * 7) % 23));
    for (uint8_t c : literals) w.fixed_litlen(c);  // 8 bits each
    w.fixed_litlen(256);
    const auto stream = w.finish();
    auto in = padded(stream);
    InflateTables t;
    for (const uint64_t skipped : {0, 1000}) {
      SCOPED_TRACE(skipped);
      const uint64_t start = 3 + 8 * skipped;
      const BoundaryState state = skipped ? BoundaryState::IN_FIXED_FINAL : BoundaryState::AT_HEADER;
      auto out = inflate_speculative(t, in->view(), skipped ? start : 0, state, 8 * stream.size(), UINT64_MAX,
                                     kOutputCap);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->symbols.size(), kDeflateWindow);
      EXPECT_EQ(out->dup, kDeflateWindow);
      EXPECT_TRUE(out->final_block);
      EXPECT_EQ(output_of(*out, {}), std::vector<uint8_t>(literals.begin() + std::ptrdiff_t(skipped), literals.end()));
    }
  }
  // Several blocks.
  const auto data = make_data(200000, 5, true);
  const auto stream = zlib_deflate(data, {6, Z_DEFAULT_STRATEGY, Flush::Sync, 40000});
  auto in = padded(stream);
  InflateTables t;
  auto out = inflate_speculative(t, in->view(), 0, BoundaryState::AT_HEADER, 8 * stream.size(), UINT64_MAX,
                                 kOutputCap);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->dup, kDeflateWindow);
  EXPECT_LT(out->symbols.size(), data.size());
  EXPECT_EQ(output_of(*out, {}), data);
  // The cap is a failure, not a partial piece.
  EXPECT_FALSE(inflate_speculative(t, in->view(), 0, BoundaryState::AT_HEADER, 8 * stream.size(), UINT64_MAX,
                                   data.size() - 1)
                   .has_value());
  // With the window known, the output is plain bytes from the start.
  std::vector<uint8_t> none;
  auto known = inflate_speculative(t, in->view(), 0, BoundaryState::AT_HEADER, 8 * stream.size(), UINT64_MAX,
                                   kOutputCap, {}, &none);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->symbols.size(), 0u);
  EXPECT_EQ(output_of(*known, {}), data);
}

TEST(Speculative, FixedBlockLeftAtTheLimitAndEnteredInItsMiddle) {
  // A long non-final fixed block of literals, then a final empty one.
  BitWriter w;
  w.bits(0, 1);
  w.bits(1, 2);
  for (int i = 0; i < 4000; i++) w.fixed_litlen('a' + i % 20);  // 8 bits each
  w.fixed_litlen(256);
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_litlen(256);
  const auto stream = w.finish();
  auto in = padded(stream);
  InflateTables t;
  // Left at the limit: the state says the block goes on, BFINAL 0.
  auto first = inflate_speculative(t, in->view(), 0, BoundaryState::AT_HEADER, 1000, 1000, kOutputCap);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->end_state, BoundaryState::IN_FIXED_NOT_FINAL);
  EXPECT_EQ(first->end_bit, 3 + 8 * 125u);  // the first symbol boundary at or after bit 1000
  // Entered there with BFINAL unknown: reaching the block's end says so, and
  // the decode goes on with the next header.
  auto rest = inflate_speculative(t, in->view(), first->end_bit, BoundaryState::IN_FIXED_UNKNOWN, 8 * stream.size(),
                                  UINT64_MAX, kOutputCap);
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->began_mid_block);
  EXPECT_TRUE(rest->unknown_final_ended);
  EXPECT_TRUE(rest->final_block);
  EXPECT_EQ(rest->length(), 4000u - 125);
}

// A stored block of `len` bytes whose header starts `lead` bits into the
// stream (after a fixed block of lead - 3 bits... here: plain zero bits).
std::vector<uint8_t> stored_after_bits(unsigned lead_bits, bool final_block, uint16_t len) {
  BitWriter w;
  w.bits(0, lead_bits);
  w.bits(final_block ? 1 : 0, 1);
  w.bits(0, 2);
  w.align();
  w.byte(uint8_t(len));
  w.byte(uint8_t(len >> 8));
  w.byte(uint8_t(~len));
  w.byte(uint8_t(~len >> 8));
  for (unsigned i = 0; i < len; i++) w.byte(uint8_t(i * 7));
  return w.finish();
}

TEST(Speculative, EquivalentStoredHeaders) {
  auto in = padded(stored_after_bits(9, false, 10));
  // Headers at bits 9, 10, 11, 12 and 13 all reach byte 2 with zero bits
  // and BFINAL 0 (the zero lead bits read as BFINAL 0, BTYPE 00).
  EXPECT_TRUE(equivalent_stored_headers(in->view(), 9, 13));
  EXPECT_TRUE(equivalent_stored_headers(in->view(), 10, 12));
  // Bit 14 reaches byte 3 (its zero run ends inside LEN).
  EXPECT_FALSE(equivalent_stored_headers(in->view(), 9, 14));
  // A different BFINAL is not equivalent.
  auto fin = padded(stored_after_bits(9, true, 10));
  EXPECT_FALSE(equivalent_stored_headers(fin->view(), 8, 9));
}

TEST(Speculative, FinalStoredHeaderFoundOnlyWhenItEndsTheData) {
  // Piece 1 of 64 KiB pieces: a final stored block whose data end exactly
  // at the end is taken; with a byte more after it, the search finds none.
  BitWriter w;
  w.bits(0, 1);
  w.bits(0, 2);
  w.align();
  const uint16_t first_len = 65535;
  w.byte(uint8_t(first_len));
  w.byte(uint8_t(first_len >> 8));
  w.byte(0);
  w.byte(0);
  for (unsigned i = 0; i < first_len; i++) w.byte(uint8_t(i * 13 + 1) | 0x80);  // no plausible header bits
  auto head = w.finish();
  auto tail = stored_after_bits(0, true, 3000);
  std::vector<uint8_t> stream = head;
  stream.insert(stream.end(), tail.begin(), tail.end());
  auto in = padded(stream);
  InflateTables t;
  PieceResult found = decode_piece(t, in->view(), 1, 8 * 65536);
  ASSERT_EQ(found.outcome, PieceOutcome::Decoded);
  EXPECT_EQ(found.output.start_bit, 8 * uint64_t(head.size()));
  EXPECT_TRUE(found.output.final_block);

  stream.push_back(0);
  auto longer = padded(stream);
  PieceResult none = decode_piece(t, longer->view(), 1, 8 * 65536);
  EXPECT_EQ(none.outcome, PieceOutcome::NoStart);
}

// The block-start candidates, bit by bit, as the rules say.
bool candidate_at(const std::vector<uint8_t>& d, uint64_t p) {
  auto bit = [&](uint64_t i) -> unsigned { return i / 8 < d.size() ? (d[i / 8] >> (i % 8)) & 1 : 0; };
  auto field = [&](uint64_t at, unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; i++) v |= bit(at + i) << i;
    return v;
  };
  const unsigned type = field(p + 1, 2);
  if (type == 2) {
    if (field(p + 3, 5) >= 30 || field(p + 8, 5) >= 30) return false;
    const unsigned lengths = std::min(field(p + 13, 4) + 4, 13u);
    unsigned kraft = 0;
    for (unsigned i = 0; i < lengths; i++) {
      const unsigned len = field(p + 17 + 3 * i, 3);
      if (len) kraft += 128 >> len;
    }
    return kraft <= 128;
  }
  if (type != 0) return false;
  const uint64_t boundary = (p + 3 + 7) / 8;
  for (uint64_t i = p + 3; i < 8 * boundary; i++)
    if (bit(i)) return false;
  const unsigned len = field(8 * boundary, 16), nlen = field(8 * boundary + 16, 16);
  return len != 0 && (len ^ nlen) == 0xffff;
}

// The 64-at-a-time search agrees with the bit-by-bit rules everywhere: on
// noise (with LEN/NLEN pairs planted at every alignment), on a real stream
// and from every starting bit within a few windows, up to ends that cut a
// window.
TEST(Speculative, BlockCandidatesMatchTheRulesBitByBit) {
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<uint8_t> noise = make_data(20000, 91, false);
  for (size_t at = 100; at + 4 < noise.size(); at += 997) {
    const uint16_t len = uint16_t(at * 7 + 1);
    noise[at] = uint8_t(len), noise[at + 1] = uint8_t(len >> 8);
    noise[at + 2] = uint8_t(~len), noise[at + 3] = uint8_t(~len >> 8);
    noise[at - 1] &= uint8_t(0x01 << (at % 8));  // mostly zero bits before it
  }
  inputs.push_back(noise);
  inputs.push_back(zlib_deflate(make_data(200000, 92, true), {6}));
  inputs.push_back(std::vector<uint8_t>(3000, 0));
  for (const auto& data : inputs) {
    auto in = padded(data);
    const uint64_t total = 8 * uint64_t(data.size());
    std::vector<uint64_t> expected;
    for (uint64_t p = 0; p < total; p++)
      if (candidate_at(data, p)) expected.push_back(p);
    // Walk from 0 with the search: the same positions in the same order.
    std::vector<uint64_t> got;
    for (uint64_t p = next_block_candidate(in->view(), 0, total); p < total;
         p = next_block_candidate(in->view(), p + 1, total))
      got.push_back(p);
    EXPECT_EQ(got, expected);
    // Every start within the first windows, and ends that cut a window.
    for (uint64_t from = 0; from < std::min<uint64_t>(total, 200); from++) {
      for (uint64_t end : {total, std::min<uint64_t>(total, from + 37), std::min<uint64_t>(total, 8 * 1000 + 5)}) {
        if (end < from) continue;
        const auto it = std::lower_bound(expected.begin(), expected.end(), from);
        const uint64_t want = it != expected.end() && *it < end ? *it : end;
        ASSERT_EQ(next_block_candidate(in->view(), from, end), want) << from << " " << end;
      }
    }
  }
}

// A full pool keeps the blocks that came back last: the pieces decoded now
// have the sizes that will be asked for next.
TEST(BufferPool, FullPoolMakesRoomByFreeingTheOldestBlocks) {
  constexpr size_t MiB = size_t(1) << 20;
  BufferPool pool(8 * MiB);
  void* old_block = ::operator new(4 * MiB);
  void* newer = ::operator new(4 * MiB);
  void* newest = ::operator new(3 * MiB);
  pool.give(old_block, 4 * MiB);
  pool.give(newer, 4 * MiB);
  pool.give(newest, 3 * MiB);  // 11 MiB > 8 MiB: the oldest goes
  size_t got = 0;
  EXPECT_EQ(pool.take(4 * MiB, &got), newer);
  EXPECT_EQ(got, 4 * MiB);
  EXPECT_EQ(pool.take(4 * MiB, &got), nullptr);
  EXPECT_EQ(pool.take(3 * MiB, &got), newest);
  ::operator delete(newer);
  ::operator delete(newest);
  // A block larger than the whole pool is never kept.
  pool.give(::operator new(9 * MiB), 9 * MiB);
  EXPECT_EQ(pool.take(1, &got), nullptr);
}

TEST(BufferPool, LargeRequestsRoundUpToWholeMiB) {
  constexpr size_t MiB = size_t(1) << 20;
  EXPECT_EQ(BufferPool::block_size(1000), 1000u);
  EXPECT_EQ(BufferPool::block_size(MiB), MiB);
  EXPECT_EQ(BufferPool::block_size(MiB + 1), 2 * MiB);
  EXPECT_EQ(BufferPool::block_size(7 * MiB + 12345), 8 * MiB);
}

}  // namespace
}  // namespace quelva::test
