// The own Deflate decoder against zlib: generated streams of every kind must
// decode to the same bytes through every build and both loops; damaged
// streams must fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "tests/deflate/deflate_test_util.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

// Data that exercises every kind of match: text, noise, byte runs, short
// periodic patterns (distances 2-7), long repeats (lengths 258 and distances
// near 32 KiB), and structured binary.
std::vector<uint8_t> mixed_data(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(size + 70000);
  while (out.size() < size) {
    switch (rng() % 6) {
      case 0: {
        auto t = make_data(1 + rng() % 4000, rng(), true);
        out.insert(out.end(), t.begin(), t.end());
        break;
      }
      case 1:
        for (size_t n = 1 + rng() % 1500; n > 0; n--) out.push_back(uint8_t(rng()));
        break;
      case 2:
        out.insert(out.end(), 1 + rng() % 700, uint8_t(rng()));
        break;
      case 3: {
        size_t period = 2 + rng() % 6, n = 1 + rng() % 600;
        uint8_t pat[8];
        for (auto& b : pat) b = uint8_t(rng());
        for (size_t i = 0; i < n; i++) out.push_back(pat[i % period]);
        break;
      }
      case 4:
        if (out.size() > 100) {
          size_t back = 1 + rng() % std::min<size_t>(out.size(), 33000);
          size_t n = 1 + rng() % 1200;
          size_t from = out.size() - back;
          for (size_t i = 0; i < n; i++) out.push_back(out[from + i]);
        }
        break;
      case 5:
        for (size_t n = 1 + rng() % 800; n > 0; n--) {
          uint32_t v = uint32_t(rng() % 4096);
          out.push_back(uint8_t(v));
          out.push_back(uint8_t(v >> 8));
          out.push_back(0);
          out.push_back(0);
        }
        break;
    }
  }
  out.resize(size);
  return out;
}

struct Case {
  const char* name;
  ZOptions z;
};

TEST(Inflate, MatchesZlibOverLevelsStrategiesAndFlushes) {
  const Case cases[] = {
      {"level1", {1}},
      {"level2", {2}},
      {"level3", {3}},
      {"level4", {4}},
      {"level5", {5}},
      {"level6", {6}},
      {"level7", {7}},
      {"level8", {8}},
      {"level9", {9, Z_DEFAULT_STRATEGY, Flush::None, 0, 9}},
      {"stored", {0}},
      {"fixed", {6, Z_FIXED}},
      {"huffman-only", {6, Z_HUFFMAN_ONLY}},
      {"rle", {6, Z_RLE}},
      {"filtered", {6, Z_FILTERED}},
      {"sync-flush", {6, Z_DEFAULT_STRATEGY, Flush::Sync, 777}},
      {"full-flush", {9, Z_DEFAULT_STRATEGY, Flush::Full, 5000}},
      {"fixed-sync-flush", {1, Z_FIXED, Flush::Sync, 100}},
  };
  const size_t sizes[] = {0, 1, 7, 100, 258, 259, 300, 4096, 70000, 300000};
  uint64_t seed = 1;
  for (const Case& c : cases) {
    for (size_t size : sizes) {
      for (int kind = 0; kind < 3; kind++) {
        std::vector<uint8_t> data = kind == 0   ? mixed_data(size, seed)
                                    : kind == 1 ? make_data(size, seed, true)
                                                : make_data(size, seed, false);
        seed++;
        std::vector<uint8_t> stream = zlib_deflate(data, c.z);
        ASSERT_FALSE(stream.empty() && size > 0);
        for (InflateTuning t : all_tunings()) {
          auto got = decode(stream, data.size(), t);
          ASSERT_TRUE(got.has_value()) << c.name << " size " << size << " kind " << kind << " " << describe(t);
          ASSERT_TRUE(*got == data) << c.name << " size " << size << " kind " << kind << " " << describe(t);
        }
      }
    }
  }
}

// Literal-heavy and plain loop variants, and long runs of each, on a large
// input through the fast loop.
TEST(Inflate, LargeMixedStreamThroughEveryBuild) {
  std::vector<uint8_t> data = mixed_data(3 << 20, 99);
  for (int level : {1, 6, 9}) {
    std::vector<uint8_t> stream = zlib_deflate(data, {level});
    for (InflateTuning t : all_tunings()) {
      if (!t.fast_loop) continue;
      auto got = decode(stream, data.size(), t);
      ASSERT_TRUE(got && *got == data) << "level " << level << " " << describe(t);
    }
  }
}

// The stream and the output end exactly at the buffers' edges: a buffer that
// holds only the padding behind the data (not zero here, as in a mapped
// archive) and an output buffer of exactly size + kOutputSlack.
TEST(Inflate, StreamsEndingAtTheBufferEdges) {
  for (size_t size : {0, 1, 258, 259, 1000, 65536, 200001}) {
    std::vector<uint8_t> data = mixed_data(size, size + 5);
    std::vector<uint8_t> stream = zlib_deflate(data, {6});
    std::vector<uint8_t> mapped(stream.size() + 3 + kInputPadding, 0xFF);
    std::memcpy(mapped.data() + 3, stream.data(), stream.size());
    auto input = PaddedInput::within(mapped, 3, stream.size());
    ASSERT_TRUE(input);
    EXPECT_FALSE(PaddedInput::within(mapped, 4, stream.size()));
    for (InflateTuning t : all_tunings()) {
      std::vector<uint8_t> out(size + kOutputSlack);
      auto done = inflate_into(*input, out, size, DeflateFormat::Deflate, t);
      ASSERT_TRUE(done.ok()) << size << " " << describe(t);
      EXPECT_EQ(done->produced, size);
      EXPECT_EQ(done->consumed, stream.size());
      EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << size << " " << describe(t);
    }
  }
}

TEST(Inflate, OutputBufferWithoutSlackIsRefusedNotOverrun) {
#ifdef NDEBUG
  std::vector<uint8_t> data = make_data(1000, 3, true);
  auto in = InflateInput::copy_of(zlib_deflate(data));
  std::vector<uint8_t> out(1000 + kOutputSlack - 1);
  EXPECT_FALSE(inflate_into(in->view(), out, 1000).ok());
#else
  GTEST_SKIP() << "asserts in debug builds";
#endif
}

// A stream that produces more or less than the expected size fails, through
// the fast loop and the careful loop alike.
TEST(Inflate, WrongExpectedSizeFails) {
  std::vector<uint8_t> data = mixed_data(100000, 8);
  std::vector<uint8_t> stream = zlib_deflate(data, {6});
  for (InflateTuning t : all_tunings()) {
    for (size_t size : {size_t(0), size_t(1), size_t(99999), size_t(99998), size_t(100001), size_t(150000)})
      EXPECT_FALSE(decode(stream, size, t)) << size << " " << describe(t);
  }
}

TEST(Inflate, TruncatedStreamsFailWithoutReadingOutside) {
  std::vector<uint8_t> data = mixed_data(20000, 11);
  for (int level : {0, 1, 6}) {
    std::vector<uint8_t> stream = zlib_deflate(data, {level});
    for (size_t cut = 0; cut < stream.size(); cut += (cut < 64 || stream.size() - cut < 64) ? 1 : 97) {
      std::vector<uint8_t> part(stream.begin(), stream.begin() + cut);
      for (InflateTuning t : all_tunings()) {
        auto got = decode(part, data.size(), t);
        // A stream missing its last byte may still end inside the zero padding.
        if (cut + 1 < stream.size()) {
          EXPECT_FALSE(got) << "level " << level << " cut " << cut << " " << describe(t);
        }
      }
    }
  }
}

// Crafted streams.

std::vector<uint8_t> fixed_block(std::initializer_list<std::pair<unsigned, unsigned>> symbols, bool final = true) {
  // Each pair: (literal/length symbol, distance symbol or ~0u); extra bits 0.
  BitWriter w;
  w.bits(final, 1);
  w.bits(1, 2);
  for (auto [sym, dist] : symbols) {
    w.fixed_litlen(sym);
    if (dist != ~0u) w.fixed_dist(dist);
  }
  w.fixed_litlen(256);
  return w.finish();
}

TEST(Inflate, ShortDistancesRepeatTheirPattern) {
  // a b c, then a match of length 10 (symbol 264) at distance 3 (symbol 2).
  auto stream = fixed_block({{'a', ~0u}, {'b', ~0u}, {'c', ~0u}, {264, 2}});
  for (InflateTuning t : all_tunings()) {
    auto got = decode(stream, 13, t);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "abcabcabcabca");
  }
}

TEST(Inflate, DistanceReachingBeforeTheStartFails) {
  // Distance equal to the position is valid; one more is not.
  auto ok = fixed_block({{'a', ~0u}, {'b', ~0u}, {257, 1}});
  auto bad = fixed_block({{'a', ~0u}, {'b', ~0u}, {257, 2}});  // distance 3
  for (InflateTuning t : all_tunings()) {
    auto got = decode(ok, 5, t);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "ababa");
    EXPECT_FALSE(decode(bad, 5, t));
  }
}

TEST(Inflate, MatchPastTheOutputFailsAndOneEndingAtItPasses) {
  auto stream = fixed_block({{'x', ~0u}, {258, 0}});  // x + 4 copies
  for (InflateTuning t : all_tunings()) {
    EXPECT_TRUE(decode(stream, 5, t));
    EXPECT_FALSE(decode(stream, 4, t));
    auto in = InflateInput::copy_of(stream);
    std::vector<uint8_t> out(4 + kOutputSlack);
    EXPECT_FALSE(inflate_into(in->view(), out, 4, DeflateFormat::Deflate, t).ok());
  }
}

TEST(Inflate, InvalidFixedSymbolsFail) {
  // The fixed code has codewords for length symbols 286 and 287 and distance
  // symbols 30 and 31, which Deflate does not define.
  struct Case {
    unsigned litlen, dist;
    size_t size;  // the size the stream would have
  };
  const Case cases[] = {{286, ~0u, 1}, {287, ~0u, 1}, {257, 30, 4}, {257, 31, 4}};
  for (const auto& c : cases) {
    const auto stream = fixed_block({{'a', ~0u}, {c.litlen, c.dist}});
    for (InflateTuning t : all_tunings()) {
      EXPECT_FALSE(decode(stream, c.size, t)) << c.litlen << " " << c.dist << " " << describe(t);
    }
  }
}

TEST(Inflate, BlockTypeThreeFails) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(3, 2);
  EXPECT_FALSE(decode(w.finish(), 0));
}

TEST(Inflate, StoredBlocks) {
  BitWriter w;
  w.bits(0, 1);  // not final, stored
  w.bits(0, 2);
  w.align();
  for (int b : {3, 0, 0xFC, 0xFF, int('a'), int('b'), int('c')}) w.byte(uint8_t(b));
  w.bits(1, 1);  // final, stored, LEN 0
  w.bits(0, 2);
  w.align();
  for (int b : {0, 0, 0xFF, 0xFF}) w.byte(uint8_t(b));
  auto stream = w.finish();
  auto got = decode(stream, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "abc");

  // LEN 1 with NLEN 1; data beyond the input; data beyond the output.
  BitWriter bad;
  bad.bits(1, 1);
  bad.bits(0, 2);
  for (int b : {1, 0, 1, 0, int('a')}) bad.byte(uint8_t(b));
  EXPECT_FALSE(decode(bad.finish(), 1));
  std::vector<uint8_t> short_data(stream.begin(), stream.begin() + 6);
  EXPECT_FALSE(decode(short_data, 3));
  EXPECT_FALSE(decode(stream, 2));
}

TEST(Inflate, EmptyFinalBlockGivesEmptyOutput) {
  for (InflateTuning t : all_tunings()) {
    auto got = decode(fixed_block({}), 0, t);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
}

// A dynamic block header writer for crafted codes: literal/length and
// distance lengths sent with code-length symbols 0-15 only, each as a 4-bit
// code (code-length codes 0..15 of length 4 form a complete code).
std::vector<uint8_t> dynamic_header(BitWriter& w, const std::vector<uint8_t>& litlen, const std::vector<uint8_t>& dist,
                                    std::optional<std::vector<unsigned>> raw_cl_symbols = std::nullopt) {
  w.bits(1, 1);
  w.bits(2, 2);
  w.bits(unsigned(litlen.size() - 257), 5);
  w.bits(unsigned(dist.size() - 1), 5);
  w.bits(15, 4);  // all 19 code-length lengths
  static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (unsigned i = 0; i < 19; i++) w.bits(order[i] < 16 ? 4 : 0, 3);
  auto emit = [&](unsigned sym) { w.code(sym, 4); };  // canonical: symbol s has codeword s
  if (raw_cl_symbols) {
    for (unsigned s : *raw_cl_symbols) emit(s);
  } else {
    for (uint8_t l : litlen) emit(l);
    for (uint8_t l : dist) emit(l);
  }
  return {};
}

TEST(Inflate, CraftedDynamicCodes) {
  // Literal 'A' and 'B' (length 2), end-of-block (length 1); no distances.
  std::vector<uint8_t> litlen(257, 0), dist(1, 0);
  litlen['A'] = 2;
  litlen['B'] = 2;
  litlen[256] = 1;
  {
    BitWriter w;
    dynamic_header(w, litlen, dist);
    w.code(2, 2);  // A (codes: 256 -> 0, A -> 10, B -> 11)
    w.code(3, 2);  // B
    w.code(0, 1);
    auto got = decode(w.finish(), 2);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "AB");
  }
  {
    // End-of-block without a code fails.
    auto no_eob = litlen;
    no_eob[256] = 0;
    no_eob['C'] = 1;
    BitWriter w;
    dynamic_header(w, no_eob, dist);
    w.code(0, 1);
    EXPECT_FALSE(decode(w.finish(), 1));
  }
  {
    // Over-subscribed literal/length code.
    auto over = litlen;
    over['C'] = 1;
    BitWriter w;
    dynamic_header(w, over, dist);
    w.code(0, 8);
    EXPECT_FALSE(decode(w.finish(), 0));
  }
  {
    // Incomplete code: its unused codeword fails when it occurs.
    auto incomplete = litlen;
    incomplete['B'] = 0;  // codeword 11 unused
    BitWriter w;
    dynamic_header(w, incomplete, dist);
    w.code(2, 2);
    w.code(3, 2);
    EXPECT_FALSE(decode(w.finish(), 2));
  }
  {
    // A length symbol with an empty distance code fails.
    auto with_len = litlen;
    with_len.push_back(2);  // symbol 257
    with_len['B'] = 0;
    BitWriter w;
    dynamic_header(w, with_len, dist);
    w.code(2, 2);  // A
    w.code(3, 2);  // 257
    w.bits(0, 8);
    EXPECT_FALSE(decode(w.finish(), 4));
  }
  {
    // Repeat-previous as the very first code-length symbol fails.
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(0, 4);  // 4 code-length lengths: 16, 17, 18, 0
    w.bits(1, 3);  // 16: length 1
    w.bits(0, 3);
    w.bits(0, 3);
    w.bits(1, 3);  // 0: length 1
    w.code(1, 1);  // symbol 16 (codes: 0 -> 0, 16 -> 1)
    w.bits(0, 2);
    w.bits(0, 32);
    EXPECT_FALSE(decode(w.finish(), 0));
  }
}

TEST(Inflate, HeaderCountsBeyondTheAlphabetFail) {
  // HLIT 30 and 31 always fail; HDIST 30 and 31 fail in Deflate only, where
  // distance symbols 30 and 31 do not exist.
  for (unsigned hlit : {29u, 30u, 31u}) {
    for (unsigned hdist : {29u, 30u, 31u}) {
      std::vector<uint8_t> litlen(257 + hlit, 0), dist(hdist + 1, 0);
      litlen['A'] = 1;
      litlen[256] = 1;
      dist[hdist] = 1;
      dist[hdist - 1] = 1;
      BitWriter w;
      dynamic_header(w, litlen, dist);
      w.bits(0, 32);
      auto in = InflateInput::copy_of(w.finish());
      for (DeflateFormat f : {DeflateFormat::Deflate, DeflateFormat::Deflate64}) {
        InflateTables tables;
        BitReader r = BitReader::at_byte(in->view(), 0);
        r.consume(3);
        bool expected = hlit < 30 && (hdist < 30 || f == DeflateFormat::Deflate64);
        EXPECT_EQ(load_dynamic_tables(tables, r, true, f), expected) << hlit << " " << hdist;
      }
    }
  }
}

TEST(InflateTables, FixedCodeIsLoadedOnceAndIsNotLiteralHeavy) {
  InflateTables tables;
  load_fixed_tables(tables);
  EXPECT_TRUE(tables.fixed_loaded);
  EXPECT_FALSE(tables.literal_heavy);
  tables.entries[0] = 0;  // a rebuild would restore it
  load_fixed_tables(tables);
  EXPECT_EQ(tables.entries[0], 0u);
  load_fixed_tables(tables, DeflateFormat::Deflate64);
  EXPECT_FALSE(tables.fixed_loaded);
  EXPECT_TRUE(tables.fixed64_loaded);
  EXPECT_NE(tables.entries[0], 0u);
}

TEST(InflateTables, LiteralHeavyFollowsTheCodeSpaceOfLiterals) {
  // End-of-block alone at length 15: literals take 32,767 / 32,768.
  std::vector<uint8_t> litlen(257, 0), dist(1, 0);
  for (int i = 0; i < 256; i++) litlen[i] = 8;
  litlen[255] = 9;
  litlen[254] = 9;  // make room: 254 lengths 8 + 2 of 9 = 1 - 1/256
  // Fill the rest with the end-of-block code down to length 15 is not
  // complete; an incomplete code is fine for the serial decoder.
  litlen[256] = 15;
  BitWriter w;
  dynamic_header(w, litlen, dist);
  w.bits(0, 32);
  auto in = InflateInput::copy_of(w.finish());
  InflateTables tables;
  BitReader r = BitReader::at_byte(in->view(), 0);
  r.consume(3);
  ASSERT_TRUE(load_dynamic_tables(tables, r, false));
  EXPECT_TRUE(tables.literal_heavy);
  EXPECT_FALSE(tables.fixed_loaded);
}

}  // namespace
}  // namespace quelva::test

namespace quelva::test {
namespace {

// Every variant of the fast loop (plain or literal-heavy, with or without
// the pair table) decodes the same block to the same bytes, whichever one
// the code would pick: on mixed data and on text, whose short literal codes
// fill the pair table.
TEST(InflateFastLoop, AllVariantsAgree) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int strategy;
    bool pairs_expected;
  };
  // Letters of falling frequency (a geometric law) coded with runs only
  // (distance 1): short literal codes between the matches.
  std::vector<uint8_t> skewed(12000);  // fewer symbols than zlib puts in one block
  std::mt19937_64 rng(78);
  std::geometric_distribution<int> letter(0.3);
  for (uint8_t& b : skewed) b = uint8_t('a' + std::min(letter(rng), 25));
  const Case cases[] = {{"mixed", mixed_data(60000, 77), Z_DEFAULT_STRATEGY, false},
                        {"skewed", skewed, Z_RLE, true}};
  for (const Case& c : cases) {
    // One dynamic block: a single deflate call with a large buffer.
    std::vector<uint8_t> stream = zlib_deflate(c.data, {6, c.strategy});
    auto in = InflateInput::copy_of(stream);
    for (InflateTuning t : all_tunings()) {
      for (int variant = 0; variant < 4; variant++) {
        const bool heavy = variant & 1, pairs = variant & 2;
        InflateTables tables;
        BitReader r = BitReader::at_byte(in->view(), 0);
        ASSERT_EQ(r.bitbuf & 7, 5u) << "expected one final dynamic block";
        r.consume(3);
        ASSERT_TRUE(load_dynamic_tables(tables, r, false));
        ASSERT_EQ(tables.pairs_active, c.pairs_expected) << c.name;
        if (pairs && !tables.pairs_active) continue;  // no pair table was built
        tables.literal_heavy = heavy;
        tables.pairs_active = pairs;
        auto out = InflateOutput::allocate(c.data.size());
        size_t pos = 0;
        const std::string what = std::string(c.name) + " " + describe(t) + " heavy " + std::to_string(heavy) +
                                 " pairs " + std::to_string(pairs);
        ASSERT_TRUE(inflate_fast_loop(tables, r, out->data(), pos, c.data.size(), DeflateFormat::Deflate, t))
            << what;
        EXPECT_EQ(pos, c.data.size()) << what;
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out->data())) << what;
      }
    }
  }
}

// A code with literals of 3 to 13 bits (pairs of short literals in one
// first-level entry, single literals, literals behind a sub-table), a length
// and the end-of-block code: a long run of its symbols must decode the same
// through every build and loop, and the pair table is in use for it.
TEST(InflateTables, LiteralPairsDecodeLikeSingleLiterals) {
  std::vector<uint8_t> litlen(258, 0), dist(1, 1);  // one distance: 1
  auto set = [&](const char* syms, unsigned len) {
    for (const char* c = syms; *c; c++) litlen[uint8_t(*c)] = uint8_t(len);
  };
  set("abcd", 3);
  set("efgh", 4);
  set("ijklmnop", 6);
  set("qrstuvw", 7);
  set("x", 8);
  set("y", 9);
  set("z", 10);
  set("0", 11);
  set("1234", 13);
  litlen[256] = 5;  // end of block
  litlen[257] = 5;  // length 3
  uint32_t kraft = 0, count[16] = {};
  for (uint8_t l : litlen)
    if (l) kraft += 32768u >> l, count[l]++;
  ASSERT_EQ(kraft, 32768u) << "the code must be complete";
  // Canonical codewords (RFC 1951, 3.2.2).
  uint32_t next[16] = {}, code = 0;
  for (unsigned l = 1; l < 16; l++) next[l] = code = (code + count[l - 1]) << 1;
  std::vector<uint32_t> codeword(litlen.size());
  for (size_t s = 0; s < litlen.size(); s++)
    if (litlen[s]) codeword[s] = next[litlen[s]]++;

  // Symbols drawn as often as their code space says.
  std::vector<unsigned> by_space;
  for (size_t s = 0; s < litlen.size(); s++)
    if (litlen[s] && s != 256) by_space.insert(by_space.end(), size_t(32768u >> litlen[s]), unsigned(s));
  std::mt19937_64 rng(17);
  BitWriter w;
  dynamic_header(w, litlen, dist);
  std::vector<uint8_t> want;
  for (int i = 0; i < 40000; i++) {
    unsigned s = by_space[rng() % by_space.size()];
    if (s == 257 && want.empty()) s = 'a';
    w.code(codeword[s], litlen[s]);
    if (s == 257) {
      w.code(0, 1);  // distance code 0 (distance 1)
      want.insert(want.end(), 3, want.back());
    } else {
      want.push_back(uint8_t(s));
    }
  }
  w.code(codeword[256], litlen[256]);
  std::vector<uint8_t> stream = w.finish();

  auto in = InflateInput::copy_of(stream);
  InflateTables tables;
  BitReader r = BitReader::at_byte(in->view(), 0);
  r.consume(3);
  ASSERT_TRUE(load_dynamic_tables(tables, r, false));
  EXPECT_TRUE(tables.pairs_active);
  for (InflateTuning t : all_tunings()) {
    auto got = decode(stream, want.size(), t);
    ASSERT_TRUE(got) << describe(t);
    EXPECT_TRUE(*got == want) << describe(t);
  }

  // Long literal codes leave no room for pairs; the fixed code neither.
  load_fixed_tables(tables);
  EXPECT_FALSE(tables.pairs_active);
  std::vector<uint8_t> flat(257, 0);
  for (int i = 0; i < 256; i++) flat[i] = 8;
  flat[255] = flat[254] = 9;
  flat[256] = 15;
  BitWriter w2;
  dynamic_header(w2, flat, dist);
  w2.bits(0, 32);
  auto in2 = InflateInput::copy_of(w2.finish());
  BitReader r2 = BitReader::at_byte(in2->view(), 0);
  r2.consume(3);
  ASSERT_TRUE(load_dynamic_tables(tables, r2, false));
  EXPECT_FALSE(tables.pairs_active);
}

}  // namespace
}  // namespace quelva::test
