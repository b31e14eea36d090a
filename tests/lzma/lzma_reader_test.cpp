// LzmaReader and Lzma2Reader against streams made by liblzma and xz.
#include <gtest/gtest.h>

#include "core/lzma.h"
#include "tests/lzma/lzma_helpers.h"
#include "tests/support/test_support.h"

namespace quelva::test {
namespace {

std::vector<uint8_t> mixed_data(size_t size, uint64_t seed) {
  // Text, random stretches and long runs: literals, matched literals, short
  // and long distances, rep matches.
  std::vector<uint8_t> out;
  uint64_t s = seed;
  while (out.size() < size) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    size_t piece = 1 + (s >> 33) % 5000;
    switch ((s >> 20) % 4) {
      case 0: {
        auto t = make_data(piece, s, true);
        out.insert(out.end(), t.begin(), t.end());
        break;
      }
      case 1: {
        auto t = make_data(piece, s, false);
        out.insert(out.end(), t.begin(), t.end());
        break;
      }
      case 2:
        out.insert(out.end(), piece, static_cast<uint8_t>(s >> 40));
        break;
      default:
        if (out.size() > 100) {
          size_t from = (s >> 8) % out.size();
          for (size_t i = 0; i < piece && from + i < out.size(); i++) out.push_back(out[from + i]);
        }
    }
  }
  out.resize(size);
  return out;
}

std::unique_ptr<LzmaReader> make_lzma_reader(std::vector<uint8_t> stream, const LzmaParams& p, uint64_t expected,
                                             size_t piece = SIZE_MAX) {
  auto props = lzma_props(p);
  auto r = new_lzma_reader(std::make_unique<PieceReader>(std::move(stream), piece), props, expected);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r) : nullptr;
}

struct RoundTrip {
  const char* name;
  LzmaParams params;
  size_t size;
  bool end_marker;
};

class LzmaRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(LzmaRoundTrip, MatchesInput) {
  const RoundTrip& c = GetParam();
  const auto data = mixed_data(c.size, c.size + c.params.lc);
  const auto stream = encode_lzma(data, c.params, c.end_marker);
  // Known size, read in odd pieces, input handed over 7 bytes at a time.
  {
    auto r = make_lzma_reader(stream, c.params, data.size(), 7);
    auto out = read_all(*r, 1000);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_TRUE(*out == data);
  }
  // Unknown size: only a stream with an end marker ends by itself.
  if (c.end_marker) {
    auto r = make_lzma_reader(stream, c.params, UINT64_MAX);
    auto out = read_all(*r);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_TRUE(*out == data);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, LzmaRoundTrip,
    ::testing::Values(RoundTrip{"default", {3, 0, 2, 1 << 20, 6}, 300000, false},
                      RoundTrip{"marker", {3, 0, 2, 1 << 20, 6}, 300000, true},
                      RoundTrip{"empty_marker", {3, 0, 2, 1 << 16, 1}, 0, true},
                      RoundTrip{"one_byte", {3, 0, 2, 1 << 16, 1}, 1, false},
                      RoundTrip{"lc0_lp4_pb4", {0, 4, 4, 1 << 20, 6}, 200000, true},
                      RoundTrip{"lc4_lp0_pb0", {4, 0, 0, 1 << 20, 6}, 200000, false},
                      RoundTrip{"lc2_lp2_pb4", {2, 2, 4, 1 << 20, 6}, 100000, true},
                      RoundTrip{"tiny_dict", {3, 0, 2, 4096, 6}, 400000, true},
                      // Window smaller than the data: compaction in the reader.
                      RoundTrip{"dict_64k_big", {3, 0, 2, 1 << 16, 1}, 5 << 20, false},
                      RoundTrip{"fast_preset", {1, 3, 0, 1 << 22, 0}, 1 << 20, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LzmaReader, EndMarkerBeforeExpectedSizeEndsTheData) {
  const auto data = mixed_data(5000, 1);
  LzmaParams p;
  auto r = make_lzma_reader(encode_lzma(data, p, true), p, 1000000);
  auto out = read_all(*r, 333);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(*out == data);
  uint8_t b;
  EXPECT_EQ(*r->read(&b, 1), 0u);
}

TEST(LzmaReader, StopsAtExpectedSize) {
  const auto data = mixed_data(50000, 2);
  LzmaParams p;
  auto r = make_lzma_reader(encode_lzma(data, p, false), p, 10);
  auto out = read_all(*r);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(*out == std::vector<uint8_t>(data.begin(), data.begin() + 10));
}

TEST(LzmaReader, ExpectedSizeZeroReadsNothing) {
  LzmaParams p;
  auto r = new_lzma_reader(std::make_unique<FailingReader>(), lzma_props(p), 0);
  ASSERT_TRUE(r.ok());
  uint8_t b[16];
  auto got = (*r)->read(b, sizeof b);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);
}

TEST(LzmaReader, RejectsBadProperties) {
  const std::vector<std::vector<uint8_t>> bad = {
      {93, 0, 0, 1},           // 4 bytes
      {93, 0, 0, 1, 0, 0},     // 6 bytes
      {225, 0, 0, 1, 0},       // lc/lp/pb byte out of range
  };
  for (const auto& props : bad) {
    auto r = new_lzma_reader(std::make_unique<FailingReader>(), props, 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(r.error().text(), "damaged LZMA data");
  }
  // 224 (lc 8, lp 4, pb 4) is valid.
  EXPECT_TRUE(new_lzma_reader(std::make_unique<FailingReader>(), std::vector<uint8_t>{224, 0, 0, 1, 0}, 100).ok());
}

TEST(LzmaReader, HugeDictionaryIsBoundedByExpectedSize) {
  // A 4 GiB dictionary for a 10-byte stream must not reserve gigabytes; the
  // stream decodes normally.
  const auto data = mixed_data(10, 3);
  LzmaParams p;
  auto stream = encode_lzma(data, p, false);
  auto r = new_lzma_reader(std::make_unique<PieceReader>(stream), std::vector<uint8_t>{93, 0xFF, 0xFF, 0xFF, 0xFF},
                           data.size());
  ASSERT_TRUE(r.ok());
  auto out = read_all(**r);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(*out == data);
}

TEST(LzmaReader, DamagedStartAndTruncation) {
  const auto data = mixed_data(20000, 4);
  LzmaParams p;
  const auto stream = encode_lzma(data, p, false);
  auto expect_damaged = [&](std::vector<uint8_t> s) {
    auto r = make_lzma_reader(std::move(s), p, data.size());
    auto out = read_all(*r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(out.error().text(), "damaged LZMA data");
    // The failure stays; it never turns into an end of data.
    uint8_t b;
    EXPECT_FALSE(r->read(&b, 1).ok());
  };
  auto first_not_zero = stream;
  first_not_zero[0] = 1;
  expect_damaged(first_not_zero);
  expect_damaged(std::vector<uint8_t>(stream.begin(), stream.begin() + 4));
  expect_damaged({});
  // Any cut that loses real data fails before the expected size is reached.
  for (size_t cut : {size_t{5}, size_t{100}, stream.size() / 2, stream.size() - 20})
    expect_damaged(std::vector<uint8_t>(stream.begin(), stream.begin() + cut));
}

TEST(LzmaReader, CorruptedStreamsEndWithoutCrash) {
  // Flipped bytes either decode to something (LZMA has no checksum) or are
  // reported; never a crash or a hang. A decode that succeeds gives exactly
  // the size the header promised: an end marker early is damage, and the
  // reader stops at the size.
  const auto data = mixed_data(30000, 5);
  LzmaParams p{3, 0, 2, 1 << 16, 6};
  const auto stream = encode_lzma(data, p, true);
  int failures = 0;
  for (size_t i = 5; i < stream.size(); i += 37) {
    auto s = stream;
    s[i] ^= static_cast<uint8_t>(0x55 + i);
    auto r = make_lzma_reader(std::move(s), p, data.size());
    auto out = read_all(*r);
    if (!out.ok()) {
      EXPECT_EQ(out.error().text(), "damaged LZMA data");
      failures++;
    } else {
      EXPECT_EQ(out->size(), data.size()) << "flip at " << i;
    }
  }
  EXPECT_GT(failures, 0);
}

TEST(LzmaReader, DecodesXzLzmaAloneFile) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const auto data = mixed_data(1 << 20, 6);
  write_file(dir / "in", data);
  // .lzma: 5 property bytes, 8 bytes of size (-1 = unknown, with an end
  // marker), then the raw stream.
  ASSERT_EQ(run_shell("xz --format=lzma --lzma1=preset=6,lc=2,lp=1,pb=1,dict=256KiB -k -c in > in.lzma", dir.path()), 0);
  auto file = read_file(dir / "in.lzma");
  ASSERT_GT(file.size(), 13u);
  std::vector<uint8_t> props(file.begin(), file.begin() + 5);
  uint64_t size = 0;
  for (int i = 0; i < 8; i++) size |= uint64_t{file[5 + i]} << (8 * i);
  auto r = new_lzma_reader(std::make_unique<PieceReader>(std::vector<uint8_t>(file.begin() + 13, file.end())), props,
                           size);
  ASSERT_TRUE(r.ok());
  auto out = read_all(**r);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(*out == data);
}

// ---------------------------------------------------------------- LZMA2

std::unique_ptr<Lzma2Reader> make_lzma2_reader(std::vector<uint8_t> stream, uint32_t dict, size_t piece = SIZE_MAX) {
  auto r = new_lzma2_reader(std::make_unique<PieceReader>(std::move(stream), piece), dict);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r) : nullptr;
}

IoResult<std::vector<uint8_t>> decode_lzma2(std::vector<uint8_t> stream, uint32_t dict = 1 << 20) {
  auto r = make_lzma2_reader(std::move(stream), dict, 5000);
  return read_all(*r, 4093);
}

TEST(Lzma2Reader, RoundTripsLiblzmaStreams) {
  struct Case {
    LzmaParams p;
    size_t size;
    bool compressible;
  };
  const Case cases[] = {
      {{3, 0, 2, 1 << 20, 1}, 3 << 20, true},   // many LZMA chunks, state resets
      {{3, 0, 2, 1 << 16, 1}, 1 << 20, false},  // random data: stored chunks
      {{0, 4, 4, 1 << 18, 6}, 500000, true},
      {{1, 3, 0, 4096, 6}, 300000, true},       // tiny dictionary
  };
  for (const auto& c : cases) {
    auto data = c.compressible ? mixed_data(c.size, c.size) : make_data(c.size, 9, false);
    auto out = decode_lzma2(encode_lzma2(data, c.p), c.p.dict);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_TRUE(*out == data) << "lc " << c.p.lc << " lp " << c.p.lp;
  }
}

TEST(Lzma2Reader, DictionaryResetsAndPropertyChanges) {
  // Joining LZMA2 streams (without their end bytes) gives one stream whose
  // later parts reset the dictionary and bring new properties.
  std::vector<uint8_t> stream, expect;
  const LzmaParams params[] = {{3, 0, 2, 1 << 20, 6}, {0, 2, 0, 1 << 16, 3}, {4, 0, 4, 1 << 20, 6}};
  for (int i = 0; i < 3; i++) {
    auto data = mixed_data(200000 + 1000 * i, 20 + i);
    auto s = encode_lzma2(data, params[i]);
    ASSERT_EQ(s.back(), 0x00);
    ASSERT_GE(s[0], 0xE0);
    stream.insert(stream.end(), s.begin(), s.end() - 1);
    expect.insert(expect.end(), data.begin(), data.end());
  }
  // Window smaller than the whole output: compaction across chunk resets.
  auto out = decode_lzma2(stream, 1 << 20);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(*out == expect);
}

std::vector<uint8_t> stored_chunk(uint8_t control, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> c(3 + bytes.size());
  c[0] = control;
  c[1] = uint8_t((bytes.size() - 1) >> 8);
  c[2] = uint8_t(bytes.size() - 1);
  std::copy(bytes.begin(), bytes.end(), c.begin() + 3);
  return c;
}

TEST(Lzma2Reader, StoredChunks) {
  const std::vector<uint8_t> a(70, 'a'), b = make_data(65536, 3, false);
  // A lone stored chunk without a dictionary reset decodes (a fresh window
  // counts as reset).
  {
    auto out = decode_lzma2(stored_chunk(0x02, a));
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(*out == a);
  }
  // Stored, then LZMA chunks that see the stored bytes as history.
  auto lz = encode_lzma2(a, {3, 0, 2, 1 << 16, 6});
  std::vector<uint8_t> s = stored_chunk(0x01, b);
  auto s2 = stored_chunk(0x02, a);
  s.insert(s.end(), s2.begin(), s2.end());
  s.insert(s.end(), lz.begin(), lz.end());
  auto out = decode_lzma2(s);
  ASSERT_TRUE(out.ok()) << out.error().text();
  std::vector<uint8_t> expect = b;
  expect.insert(expect.end(), a.begin(), a.end());
  expect.insert(expect.end(), a.begin(), a.end());
  EXPECT_TRUE(*out == expect);
}

TEST(Lzma2Reader, EndByteIsOptionalButCutChunkIsAnError) {
  const auto data = mixed_data(100000, 30);
  auto s = encode_lzma2(data, {});
  s.pop_back();  // no end byte
  auto out = decode_lzma2(s);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(*out == data);

  // Cut inside a chunk: the inner reader's end-of-data error comes through.
  s.resize(s.size() - 10);
  out = decode_lzma2(s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), IoKind::UnexpectedEof);
}

TEST(Lzma2Reader, DamagedChunks) {
  const auto data = mixed_data(3000, 31);
  const auto good = encode_lzma2(data, {});
  ASSERT_EQ(good[0], 0xE0);
  auto expect_damaged = [](std::vector<uint8_t> s, const char* what) {
    auto out = decode_lzma2(std::move(s));
    ASSERT_FALSE(out.ok()) << what;
    EXPECT_EQ(out.error().kind(), IoKind::InvalidData) << what;
    EXPECT_EQ(out.error().text(), "damaged LZMA data") << what;
  };
  // A first chunk without properties.
  auto s = good;
  s[0] = 0x80;
  s.erase(s.begin() + 5);
  expect_damaged(s, "no properties");
  // Invalid control byte.
  expect_damaged({0x03, 0, 0, 0}, "control 0x03");
  // lc 4 + lp 1 exceeds the LZMA2 limit of 4.
  s = good;
  s[5] = (2 * 5 + 1) * 9 + 4;
  expect_damaged(s, "lc+lp 5");
  // Packed size one byte too small: the data needs a byte beyond the chunk.
  s = good;
  uint32_t packed = (uint32_t{s[3]} << 8 | s[4]) + 1;
  uint32_t short_packed = packed - 2;  // packed - 1, stored minus one
  s[3] = uint8_t(short_packed >> 8);
  s[4] = uint8_t(short_packed);
  s.erase(s.begin() + 6 + packed - 1);
  expect_damaged(s, "packed too small");
  // Unpacked size one byte larger than the data (the chunk runs out).
  s = good;
  uint32_t unpacked = (uint32_t{s[1]} << 8 | s[2]) + 1;
  s[1] = uint8_t(unpacked >> 8);
  s[2] = uint8_t(unpacked);
  expect_damaged(s, "unpacked too large");
}

TEST(Lzma2Reader, SlackBytesInsideAChunkAreAccepted) {
  // A chunk whose packed size leaves its last byte unread is accepted.
  const auto data = mixed_data(3000, 32);
  auto s = encode_lzma2(data, {});
  uint32_t packed = (uint32_t{s[3]} << 8 | s[4]) + 1;
  s[3] = uint8_t(packed >> 8);
  s[4] = uint8_t(packed);
  s.insert(s.begin() + 6 + packed, 0x00);
  auto out = decode_lzma2(s);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(*out == data);
}

TEST(Lzma2Reader, EndMarkerInsideAChunkIsDamaged) {
  // An LZMA stream with an end marker wrapped as one LZMA2 chunk that
  // claims one more byte than the marker leaves.
  const auto data = mixed_data(2000, 33);
  LzmaParams p{3, 0, 2, 1 << 16, 6};
  auto lz = encode_lzma(data, p, true);
  uint32_t unpacked = data.size() + 1 - 1, packed = lz.size() - 1;
  std::vector<uint8_t> s = {uint8_t(0xE0 | (unpacked >> 16)), uint8_t(unpacked >> 8), uint8_t(unpacked),
                            uint8_t(packed >> 8), uint8_t(packed), lzma_props(p)[0]};
  s.insert(s.end(), lz.begin(), lz.end());
  auto out = decode_lzma2(s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "damaged LZMA data");
}

TEST(Lzma2Reader, TruncationsAndFlipsNeverCrash) {
  const auto data = mixed_data(40000, 34);
  const auto good = encode_lzma2(data, {3, 0, 2, 1 << 16, 6});
  for (size_t cut = 0; cut < good.size(); cut += 97) {
    auto out = decode_lzma2(std::vector<uint8_t>(good.begin(), good.begin() + cut));
    if (out.ok()) {
      EXPECT_LT(out->size(), data.size());
    }
  }
  for (size_t i = 0; i < good.size(); i += 41) {
    auto s = good;
    s[i] ^= 0xA5;
    auto out = decode_lzma2(s);
    if (!out.ok()) {
      EXPECT_TRUE(out.error().kind() == IoKind::InvalidData || out.error().kind() == IoKind::UnexpectedEof);
    }
  }
}

TEST(Lzma2Reader, DecodesXzRawStream) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const auto data = mixed_data(3 << 19, 35);
  write_file(dir / "in", data);
  ASSERT_EQ(run_shell("xz --format=raw --lzma2=preset=6,dict=1MiB,lc=1,lp=1,pb=0 -k -c in > in.raw", dir.path()), 0);
  auto out = decode_lzma2(read_file(dir / "in.raw"), 1 << 20);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(*out == data);
}

}  // namespace
}  // namespace quelva::test
