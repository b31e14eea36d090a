// Whole-stream decoding (memory and positional sources) and parallel LZMA2
// segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "core/lzma_stream.h"
#include "tests/lzma/lzma_helpers.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// Encodes test data with liblzma, decodes it through decode_lzma_stream or decode_lzma2_segments,
// and compares the output with the input. Sources are either bytes in memory or a read callback,
// and output is gathered by a sink or, per segment, by a hook. The parallel tests join independent
// LZMA2 streams, scan them into segments, then decode with several threads. The sinks, callbacks
// and hooks built here hold pointers or references to local objects, so those objects must outlive
// the decode call. Damage must end as Corrupt, while errors from a sink or a hook end as Failed.
struct Collected {
  std::vector<uint8_t> bytes;
  size_t calls = 0;
  ByteSink sink() {
    return [this](std::span<const uint8_t> b) -> Result<void, CoreError> {
      // Counted before the bytes are looked at, so a call with an empty span shows up too.
      calls++;
      bytes.insert(bytes.end(), b.begin(), b.end());
      return {};
    };
  }
};

// The LZMA dictionary size travels inside the five property bytes, so the dictionary field stays
// 0. LZMA2 has no such bytes and passes its dictionary size in that field instead.
StreamMethod lzma_method(const LzmaParams& p) { return {StreamMethod::Lzma, 0, lzma_props(p)}; }
StreamMethod lzma2_method(uint64_t dict) { return {StreamMethod::Lzma2, dict, {}}; }

// A positional source over bytes, counting reads (segment workers read
// concurrently).
struct Positional {
  std::vector<uint8_t> data;
  // Atomic because several workers may call the read callback at once. They share `data` without a
  // lock, so it must not change during a decode.
  std::atomic<size_t> reads{0};
  StreamSource source() {
    return StreamSource::positional(data.size(), [this](uint64_t off, std::span<uint8_t> dst) -> IoResult<void> {
      reads++;
      // The offset is checked first so that the subtraction cannot wrap. Testing off + dst.size()
      // instead could overflow for a huge offset.
      if (off > data.size() || dst.size() > data.size() - off) return IoError::unexpected_eof();
      std::memcpy(dst.data(), data.data() + off, dst.size());
      return {};
    });
  }
};

// N independent LZMA2 streams joined (without their end bytes): every part
// starts with a dictionary reset, so the stream has N segments.
struct Joined {
  std::vector<uint8_t> stream, data;
  std::vector<size_t> part_sizes;
};
Joined joined_lzma2(size_t parts, size_t part_size, bool end_byte) {
  Joined j;
  for (size_t i = 0; i < parts; i++) {
    // Each part has its own seed and is 1000 bytes longer than the one before, so swapped or
    // misplaced parts change the result.
    auto d = make_data(part_size + i * 1000, 40 + i, true);
    auto s = encode_lzma2(d, {3, 0, 2, 1 << 20, 1});
    // Drops the part's 0x00 end byte. Left in, it would end the joined stream after the first
    // part.
    j.stream.insert(j.stream.end(), s.begin(), s.end() - 1);
    j.data.insert(j.data.end(), d.begin(), d.end());
    j.part_sizes.push_back(d.size());
  }
  if (end_byte) j.stream.push_back(0x00);
  return j;
}

TEST(DecodeLzmaStream, CopyOfNothing) {
  Collected c;
  auto r = decode_lzma_stream(StreamSource::in_memory({}), {}, 0, 1, c.sink());
  EXPECT_EQ(r.kind, LzmaStreamResult::Done);
  EXPECT_EQ(r.total, 0u);
  // The sink is called once even when there is nothing to deliver.
  EXPECT_EQ(c.calls, 1u);
}

TEST(DecodeLzmaStream, LzmaInMemory) {
  const LzmaParams p{3, 0, 2, 1 << 16, 6};
  // Longer than one 8 MiB step: the window slides.
  const auto big = make_data(9 << 20, 1, true);
  {
    const LzmaParams fast{3, 0, 2, 1 << 16, 0};
    const auto stream = encode_lzma(big, fast, false);
    Collected c;
    auto r = decode_lzma_stream(StreamSource::in_memory(stream), lzma_method(fast), big.size(), 1, c.sink());
    ASSERT_EQ(r.kind, LzmaStreamResult::Done);
    EXPECT_EQ(r.total, big.size());
    EXPECT_TRUE(c.bytes == big);
  }
  // The expected size cuts the output.
  {
    const auto data = make_data(5000, 2, true);
    const auto stream = encode_lzma(data, p, false);
    Collected c;
    // The stream holds 5000 bytes and has no end marker. Input left over after the tenth output
    // byte is not damage.
    auto r = decode_lzma_stream(StreamSource::in_memory(stream), lzma_method(p), 10, 1, c.sink());
    ASSERT_EQ(r.kind, LzmaStreamResult::Done);
    EXPECT_EQ(r.total, 10u);
    EXPECT_TRUE(c.bytes == std::vector<uint8_t>(data.begin(), data.begin() + 10));
  }
  // An end marker ends it before the expected size; a stream under 64
  // bytes decodes from the padded copy.
  {
    const std::vector<uint8_t> data = {'s', 'e', 'v', 'e', 'n', '!', '!'};
    const auto stream = encode_lzma(data, p, true);
    // Guards the case itself: a longer stream would no longer take the short-input path.
    ASSERT_LT(stream.size(), 64u);
    Collected c;
    auto r = decode_lzma_stream(StreamSource::in_memory(stream), lzma_method(p), 1000, 1, c.sink());
    ASSERT_EQ(r.kind, LzmaStreamResult::Done);
    // The total is what was really decoded, 7, and not the expected 1000.
    EXPECT_EQ(r.total, 7u);
    EXPECT_TRUE(c.bytes == data);
  }
}

TEST(DecodeLzmaStream, LzmaDamaged) {
  const LzmaParams p{3, 0, 2, 1 << 16, 6};
  const auto data = make_data(100000, 3, true);
  const auto stream = encode_lzma(data, p, false);
  // These inputs must be rejected before any output, so the sink may not be called even once.
  auto corrupt_before_sink = [&](std::vector<uint8_t> s, StreamMethod m) {
    Collected c;
    auto r = decode_lzma_stream(StreamSource::in_memory(s), m, data.size(), 1, c.sink());
    EXPECT_EQ(r.kind, LzmaStreamResult::Corrupt);
    EXPECT_EQ(c.calls, 0u);
  };
  // Four bytes cannot start the decoder, which needs five bytes to set up the range coder.
  corrupt_before_sink({0, 1, 2, 3}, lzma_method(p));
  auto first_one = stream;
  // The first byte of a raw LZMA stream must be zero.
  first_one[0] = 1;
  corrupt_before_sink(first_one, lzma_method(p));
  auto bad_props = lzma_method(p);
  // The largest valid value is (4 * 5 + 4) * 9 + 8 = 224, so 225 is the first one out of range.
  bad_props.lzma_props[0] = 225;
  corrupt_before_sink(stream, bad_props);
  bad_props.lzma_props.pop_back();
  corrupt_before_sink(stream, bad_props);
  // Running out of input before the expected size.
  Collected c;
  auto cut = std::vector<uint8_t>(stream.begin(), stream.begin() + stream.size() / 2);
  EXPECT_EQ(decode_lzma_stream(StreamSource::in_memory(cut), lzma_method(p), data.size(), 1, c.sink()).kind,
            LzmaStreamResult::Corrupt);
}

TEST(DecodeLzmaStream, PositionalTakesOnlyLzma2) {
  Positional src{{0, 0, 0, 0, 0, 0}};
  Collected c;
  EXPECT_EQ(decode_lzma_stream(src.source(), lzma_method({}), 10, 1, c.sink()).kind, LzmaStreamResult::Corrupt);
  // Plain LZMA from a positional source is turned down before the source is touched.
  EXPECT_EQ(src.reads, 0u);
}

TEST(DecodeLzmaStream, Lzma2SerialBothSources) {
  const auto data = make_data(3 << 20, 4, true);
  auto stream = encode_lzma2(data, {3, 0, 2, 1 << 20, 1});
  for (bool end_byte : {true, false}) {
    // The pop changes the shared stream, so the pass with the end byte has to come first.
    if (!end_byte) stream.pop_back();
    Collected m, p;
    // liblzma resets the dictionary only at the start of its stream, which leaves a single
    // segment, so offering eight threads still gives a serial decode.
    auto rm = decode_lzma_stream(StreamSource::in_memory(stream), lzma2_method(1 << 20), data.size(), 8, m.sink());
    ASSERT_EQ(rm.kind, LzmaStreamResult::Done);
    EXPECT_TRUE(m.bytes == data);
    Positional src{stream};
    auto rp = decode_lzma_stream(src.source(), lzma2_method(1 << 20), data.size(), 8, p.sink());
    ASSERT_EQ(rp.kind, LzmaStreamResult::Done);
    EXPECT_EQ(rp.total, data.size());
    EXPECT_TRUE(p.bytes == data);
  }
}

TEST(DecodeLzmaStream, PositionalReadFailures) {
  const auto data = make_data(200000, 5, true);
  auto stream = encode_lzma2(data, {3, 0, 2, 1 << 20, 1});
  // The range ends inside the last chunk: the read's end-of-data error.
  Positional cut{std::vector<uint8_t>(stream.begin(), stream.end() - 10)};
  Collected c;
  auto r = decode_lzma_stream(cut.source(), lzma2_method(1 << 20), data.size(), 1, c.sink());
  // Stops the test here on any other kind, because the next line dereferences `failure`.
  ASSERT_EQ(r.kind, LzmaStreamResult::Failed);
  EXPECT_EQ(r.failure->io().kind(), IoKind::UnexpectedEof);
  // A read that fails as invalid data (e.g. a wrong key) is a damaged stream.
  auto bad = StreamSource::positional(stream.size(), [](uint64_t, std::span<uint8_t>) -> IoResult<void> {
    return IoError::invalid_data("checksum mismatch");
  });
  EXPECT_EQ(decode_lzma_stream(bad, lzma2_method(1 << 20), data.size(), 1, c.sink()).kind,
            LzmaStreamResult::Corrupt);
}

TEST(DecodeLzmaStream, SinkFailurePassesThrough) {
  const auto data = make_data(100000, 6, true);
  auto stream = encode_lzma2(data, {});
  ByteSink refuse = [](std::span<const uint8_t>) -> Result<void, CoreError> { return CoreError::cancelled(); };
  auto r = decode_lzma_stream(StreamSource::in_memory(stream), lzma2_method(1 << 20), data.size(), 1, refuse);
  ASSERT_EQ(r.kind, LzmaStreamResult::Failed);
  EXPECT_EQ(r.failure->kind(), CoreErrorKind::Cancelled);
}

// ---------------------------------------------------------------- segments

ReadAt memory_read_at(const std::vector<uint8_t>& data) {
  // The callback keeps a reference to the vector, so the vector must outlive it.
  return [&data](uint64_t off, std::span<uint8_t> dst) -> IoResult<void> {
    if (off > data.size() || dst.size() > data.size() - off) return IoError::unexpected_eof();
    std::memcpy(dst.data(), data.data() + off, dst.size());
    return {};
  };
}

TEST(ScanLzma2Segments, CutsAtDictionaryResets) {
  auto j = joined_lzma2(3, 300000, true);
  j.stream.insert(j.stream.end(), {1, 2, 3});  // after the end byte: ignored
  auto segs = scan_lzma2_segments(memory_read_at(j.stream), j.stream.size());
  ASSERT_TRUE(segs);
  ASSERT_EQ(segs->size(), 3u);
  EXPECT_EQ((*segs)[0].packed_start, 0u);
  // Nothing precedes segment 0, so no properties are known on entry. Segment 1 has 93, which is (2
  // * 5 + 0) * 9 + 3 for pb 2, lp 0, lc 3.
  EXPECT_FALSE((*segs)[0].props_known);
  EXPECT_TRUE((*segs)[1].props_known);
  EXPECT_EQ((*segs)[1].props, 93);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ((*segs)[i].unpacked, j.part_sizes[i]);
  EXPECT_EQ((*segs)[0].packed_end, (*segs)[1].packed_start);
  EXPECT_EQ((*segs)[2].packed_end, j.stream.size() - 4);  // the end byte is in no segment

  // Streams that cannot be cut.
  auto cannot = [](std::vector<uint8_t> s) { EXPECT_FALSE(scan_lzma2_segments(memory_read_at(s), s.size())); };
  cannot({});
  // A one-byte stored chunk (the size field holds size minus one) that does not reset the
  // dictionary, so no segment can start there.
  cannot({0x02, 0x00, 0x00, 'x'});
  // An LZMA chunk with no reset and no new properties.
  cannot({0x80, 0, 0, 0, 0});
  cannot({0x03});
  // An end byte alone leaves no segment to decode.
  cannot({0x00});
}

TEST(DecodeLzma2Parallel, MatchesSerialAndKeepsOrder) {
  const auto j = joined_lzma2(6, 200000, true);
  auto segs = scan_lzma2_segments(memory_read_at(j.stream), j.stream.size());
  ASSERT_TRUE(segs);
  EXPECT_TRUE(parallel_lzma2_eligible(4, *segs));
  EXPECT_FALSE(parallel_lzma2_eligible(1, *segs));
  // One segment gives nothing to share out, however many threads there are.
  EXPECT_FALSE(parallel_lzma2_eligible(4, {segs->front()}));
  // Covers fewer threads than the six segments as well as more. The sink only appends, so equal
  // bytes also prove the order.
  for (unsigned threads : {2u, 3u, 16u}) {
    Collected m, p;
    auto rm = decode_lzma_stream(StreamSource::in_memory(j.stream), lzma2_method(1 << 20), j.data.size(), threads,
                                 m.sink());
    ASSERT_EQ(rm.kind, LzmaStreamResult::Done);
    EXPECT_EQ(rm.total, j.data.size());
    EXPECT_TRUE(m.bytes == j.data);
    EXPECT_EQ(m.calls, 6u);  // one call per segment
    Positional src{j.stream};
    auto rp = decode_lzma_stream(src.source(), lzma2_method(1 << 20), j.data.size(), threads, p.sink());
    ASSERT_EQ(rp.kind, LzmaStreamResult::Done);
    EXPECT_TRUE(p.bytes == j.data);
  }
}

TEST(DecodeLzma2Parallel, DamagedSegmentStopsAfterEarlierOnes) {
  auto j = joined_lzma2(5, 200000, true);
  // Scanned before the damage to find the bytes to flip. Offset 20 lies beyond the six-byte chunk
  // header and the five range coder start bytes, so the sizes stay intact and the segments are
  // still cut in the same places.
  auto segs = scan_lzma2_segments(memory_read_at(j.stream), j.stream.size()).value();
  // Damage the range-coded data of segment 3 (index 2).
  j.stream[segs[2].packed_start + 20] ^= 0xFF;
  j.stream[segs[2].packed_start + 21] ^= 0xFF;
  Collected c;
  auto r = decode_lzma_stream(StreamSource::in_memory(j.stream), lzma2_method(1 << 20), j.data.size(), 4, c.sink());
  EXPECT_EQ(r.kind, LzmaStreamResult::Corrupt);
  const size_t first_two = j.part_sizes[0] + j.part_sizes[1];
  // Exactly 200000 + 201000 = 401000 bytes arrive, none from the damaged segment. The size is
  // asserted first because std::equal relies on it to stay inside j.data.
  ASSERT_EQ(c.bytes.size(), first_two);
  EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), j.data.begin()));
}

// Segments handed to a hook on their workers: every byte lands at its
// offset from both sources; a damaged segment, or one the hook refuses, is
// reported as such (the one earlier in the stream wins).
TEST(DecodeLzma2Parallel, HookTakesEachSegmentAtItsOffset) {
  auto j = joined_lzma2(5, 200000, true);
  auto segs = scan_lzma2_segments(memory_read_at(j.stream), j.stream.size()).value();
  struct Placed {
    // Hooks run on the workers, so the shared vectors need a lock.
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::vector<size_t> seen;
  };
  auto placing = [](Placed& p, size_t refuse) -> SegmentHooks {
    SegmentHooks hooks;
    hooks.piece = [&p, refuse](size_t index, uint64_t offset, std::span<const uint8_t> b) {
      std::lock_guard lock(p.mutex);
      // Recorded before the refusal check, so a refused segment is listed too.
      p.seen.push_back(index);
      if (index == refuse) return false;
      // The offset counts from the start of the whole output. Segment 1 may arrive at 200000
      // before segment 0, in which case the gap holds zeros until it is filled.
      if (p.bytes.size() < offset + b.size()) p.bytes.resize(offset + b.size());
      std::memcpy(p.bytes.data() + offset, b.data(), b.size());
      return true;
    };
    return hooks;
  };
  for (unsigned threads : {2u, 16u}) {
    for (bool positional : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + (positional ? " positional" : " memory"));
      Positional src{j.stream};
      const StreamSource source = positional ? src.source() : StreamSource::in_memory(j.stream);
      Placed all;
      // SIZE_MAX matches no segment index, so nothing is refused.
      auto r = decode_lzma2_segments(source, segs, threads, placing(all, SIZE_MAX));
      ASSERT_EQ(r.kind, LzmaStreamResult::Done);
      EXPECT_EQ(r.total, j.data.size());
      EXPECT_TRUE(all.bytes == j.data);
      // Workers finish in varying order and a segment may come in several pieces, so the indices
      // are sorted and made unique before comparing.
      std::sort(all.seen.begin(), all.seen.end());
      all.seen.erase(std::unique(all.seen.begin(), all.seen.end()), all.seen.end());
      EXPECT_EQ(all.seen, (std::vector<size_t>{0, 1, 2, 3, 4}));

      Placed refused;
      auto rr = decode_lzma2_segments(source, segs, threads, placing(refused, 3));
      ASSERT_EQ(rr.kind, LzmaStreamResult::Failed);
      EXPECT_TRUE(rr.failure->is(CoreErrorKind::Cancelled));
    }
  }
  // Segments above the piece size reach the hook in several pieces, in
  // order, while they decode.
  {
    auto big = joined_lzma2(2, 5u << 20, false);
    auto big_segs = scan_lzma2_segments(memory_read_at(big.stream), big.stream.size()).value();
    Placed p;
    auto r = decode_lzma2_segments(StreamSource::in_memory(big.stream), big_segs, 2, placing(p, SIZE_MAX));
    ASSERT_EQ(r.kind, LzmaStreamResult::Done);
    EXPECT_TRUE(p.bytes == big.data);
    // The segments are 5 MiB and 5 MiB + 1000 bytes. The count of two depends on the decoder's
    // piece size, so changing that size can change it.
    EXPECT_EQ(std::count(p.seen.begin(), p.seen.end(), size_t{0}), 2);
    EXPECT_EQ(std::count(p.seen.begin(), p.seen.end(), size_t{1}), 2);
  }
  // Segment 2 damaged, segment 3 refused: the damage comes first.
  auto damaged = j.stream;
  // Only a copy is altered, and its layout is unchanged, so the earlier scan still fits.
  damaged[segs[2].packed_start + 20] ^= 0xFF;
  damaged[segs[2].packed_start + 21] ^= 0xFF;
  Placed p;
  // With four threads the refusal of segment 3 may happen first in time. The result must still
  // follow stream position.
  auto r = decode_lzma2_segments(StreamSource::in_memory(damaged), segs, 4, placing(p, 3));
  EXPECT_EQ(r.kind, LzmaStreamResult::Corrupt);
}

TEST(DecodeLzma2Parallel, BudgetIsWithinLimits) {
  EXPECT_GE(lzma_budget(), 512ull << 20);
  // The ull suffix matters: 4096 << 20 is 2^32, which does not fit in a 32-bit int.
  EXPECT_LE(lzma_budget(), 4096ull << 20);
}

}  // namespace
}  // namespace quelva::test
