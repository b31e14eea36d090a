// .xz files of several blocks decoded in parallel by the engine's own LZMA2
// decoder: fixtures made with `xz -T` (block sizes, checks, filters,
// concatenated streams, padding), compared with the input and with what
// `xz -dc` makes of them; damaged, truncated and index-inconsistent copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/checksum.h"
#include "core/lib.h"
#include "core/stream.h"
#include "core/xz_index.h"
#include "core/xz_parallel.h"
#include "tests/support/test_support.h"

namespace quelva {
namespace {

using test::run_shell;
using test::sh_quote;
using test::TempDir;

constexpr uint64_t kBudget = 1ull << 30;

// Compressible and incompressible stretches, so blocks differ in kind.
std::string mixed_data(size_t size, uint64_t seed) {
  std::string out;
  for (uint64_t part = 0; out.size() < size; part++) {
    auto v = test::make_data(std::min<size_t>(size - out.size(), 700'000), seed + part, part % 3 != 2);
    out.append(v.begin(), v.end());
  }
  return out;
}

ReadAt memory_read_at(const std::string& bytes) {
  return [&bytes](uint64_t offset, std::span<uint8_t> dst) -> IoResult<void> {
    if (offset > bytes.size() || dst.size() > bytes.size() - offset) return IoError::unexpected_eof();
    std::memcpy(dst.data(), bytes.data() + offset, dst.size());
    return {};
  };
}

struct Decoded {
  std::string data;
  std::optional<IoError> error;
};

Decoded read_all(ByteReader& r) {
  Decoded out;
  std::vector<uint8_t> buf(70'000);  // not a divisor of any block size
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// The parallel reader over the bytes of an .xz file; the error is the
// reason it did not take them.
Result<Decoded, std::string> decode_parallel(const std::string& file, unsigned threads = 4,
                                             uint64_t budget = kBudget) {
  auto r = open_xz_parallel(memory_read_at(file), file.size(), threads, budget);
  if (!r) return Result<Decoded, std::string>(std::move(r).error());
  return read_all(**r);
}

// Through the engine's opening, whichever path it takes.
Decoded decode_opened(const fs::path& path, bool* is_tar = nullptr, uint64_t threads = 4) {
  Options options;
  auto input = open_input(path, options);
  if (!input) return {{}, IoError::with_message(IoKind::Other, "open: " + format_core_error(input.error()))};
  auto opened = open_single_stream(*input, input->kind, threads);
  if (!opened) return {{}, IoError::with_message(IoKind::Other, format_core_error(opened.error()))};
  if (is_tar) *is_tar = opened->is_tar;
  return read_all(*opened->reader);
}

struct Case {
  const char* name;
  const char* options;  // for xz, after -T4
  bool parallel;        // whether the parallel path takes it
};

TEST(XzBlocks, OutputMatchesTheInputAndXz) {
  QV_REQUIRE_TOOLS("xz");
  const Case cases[] = {
      {"64k-crc64", "--block-size=64KiB", true},
      {"1m-crc32", "--block-size=1MiB -C crc32", true},
      {"3m-sha256", "--block-size=3MiB -C sha256", true},
      {"1m-none", "--block-size=1MiB -C none", true},
      {"odd-size", "--block-size=333333 -1", true},
      {"x86", "--block-size=1MiB --x86 --lzma2", false},
      {"delta", "--block-size=1MiB --delta=dist=4 --lzma2", false},
      {"one-block", "--block-size=64MiB", false},
  };
  TempDir dir;
  const std::string data = mixed_data(5'000'000, 11);
  test::write_file(dir / "data", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path xz = dir / (std::string(c.name) + ".xz");
    ASSERT_EQ(run_shell("xz -T4 " + std::string(c.options) + " -c data > " + sh_quote(xz), dir.path()), 0);
    ASSERT_EQ(run_shell("xz -dc " + sh_quote(xz) + " > out && cmp -s out data", dir.path()), 0);
    const std::string file = test::read_text(xz);
    auto direct = decode_parallel(file);
    EXPECT_EQ(direct.ok(), c.parallel) << (direct.ok() ? "taken" : direct.error());
    if (direct.ok()) {
      ASSERT_FALSE(direct->error) << direct->error->text();
      EXPECT_TRUE(direct->data == data) << "decoded " << direct->data.size() << " of " << data.size();
    }
    auto opened = decode_opened(xz);
    ASSERT_FALSE(opened.error) << opened.error->text();
    EXPECT_TRUE(opened.data == data);
  }
}

TEST(XzBlocks, ConcatenatedStreamsWithPadding) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string a = mixed_data(2'500'000, 21), b = mixed_data(1'200'000, 22), c = "tiny";
  test::write_file(dir / "a", a);
  test::write_file(dir / "b", b);
  test::write_file(dir / "c", c);
  ASSERT_EQ(run_shell("xz -T4 --block-size=512KiB -c a > f.xz && dd if=/dev/zero bs=4 count=2 status=none >> f.xz && "
                      "xz -T4 --block-size=256KiB -C sha256 -c b >> f.xz && xz -C crc32 -c c >> f.xz && "
                      "dd if=/dev/zero bs=4 count=5 status=none >> f.xz",
                      dir.path()),
            0);
  const std::string file = test::read_text(dir / "f.xz");
  auto layout = read_xz_layout(memory_read_at(file), file.size());
  ASSERT_TRUE(layout.ok()) << layout.error();
  EXPECT_EQ(layout->streams, 3u);
  EXPECT_EQ(layout->uncompressed, a.size() + b.size() + c.size());
  auto got = decode_parallel(file);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_FALSE(got->error) << got->error->text();
  EXPECT_TRUE(got->data == a + b + c);
  auto xz_out = test::shell_output("xz -dc f.xz", dir.path());
  ASSERT_TRUE(xz_out.has_value());
  EXPECT_TRUE(*xz_out == got->data) << "differs from xz -dc";

  // Padding of two bytes, or bytes that are no stream, after the last one.
  for (const std::string& tail : {std::string(2, '\0'), std::string("not a stream"), std::string(4, '\x01')}) {
    test::write_file(dir / "tail.xz", file + tail);
    EXPECT_FALSE(decode_parallel(file + tail).ok());
    auto opened = decode_opened(dir / "tail.xz");
    EXPECT_TRUE(opened.error.has_value()) << "a tail of " << tail.size() << " bytes was accepted";
  }
}

TEST(XzBlocks, TheStatisticsLineSaysWhichDecoder) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(1'500'000, 61);
  test::write_file(dir / "d", data);
  ASSERT_EQ(run_shell("xz -T4 --block-size=512KiB -c d > multi.xz && xz -c d > single.xz", dir.path()), 0);
  struct StatsCase {
    const char* file;
    bool switched_off;
    const char* line;
  };
  const StatsCase cases[] = {
      {"multi.xz", false, "xz: own decoder, 3 blocks in 1 stream, 3 threads\n"},
      {"multi.xz", true, "xz: liblzma (QUELVA_NO_XZ_BLOCKS)\n"},
      {"single.xz", false, "xz: liblzma (fewer than two blocks)\n"},
  };
  test::ScopedEnv stats("QUELVA_STATS", "1");
  for (const StatsCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.switched_off ? " switched off" : ""));
    test::ScopedEnv off("QUELVA_NO_XZ_BLOCKS", c.switched_off ? std::optional<std::string>("1") : std::nullopt);
    testing::internal::CaptureStderr();
    auto got = decode_opened(dir / c.file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.line);
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_TRUE(got.data == data);
  }
}

TEST(XzBlocks, NumberedPartsAreReadAtOffsetsAcrossParts) {
  QV_REQUIRE_TOOLS("xz", "split");
  TempDir dir;
  const std::string data = mixed_data(2'000'000, 71);
  test::write_file(dir / "d", data);
  // Parts of 100,000 bytes: blocks, the index and the footer all cross them.
  ASSERT_EQ(run_shell("xz -T4 --block-size=300KiB -C sha256 -c d > d.xz && "
                      "split -b 100000 -d -a 3 --numeric-suffixes=1 d.xz d.xz.",
                      dir.path()),
            0);
  ASSERT_TRUE(fs::exists(dir / "d.xz.003"));
  test::ScopedEnv stats("QUELVA_STATS", "1");
  testing::internal::CaptureStderr();
  auto got = decode_opened(dir / "d.xz.002");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("xz: own decoder, 7 blocks in 1 stream", 0), 0u) << err;
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_TRUE(got.data == data);
}

TEST(XzBlocks, SmallBudgetStillDecodesInOrder) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(3'000'000, 31);
  test::write_file(dir / "d", data);
  ASSERT_EQ(run_shell("xz -T4 --block-size=200KiB -c d > d.xz", dir.path()), 0);
  const std::string file = test::read_text(dir / "d.xz");
  // Room for about one block at a time (a quarter of the budget is the
  // largest block taken), on 8 threads.
  for (uint64_t budget : {uint64_t{1} << 20, uint64_t{3} << 20, kBudget}) {
    SCOPED_TRACE(budget);
    auto got = decode_parallel(file, 8, budget * 4);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_FALSE(got->error) << got->error->text();
    EXPECT_TRUE(got->data == data);
  }
  // Dropped after the first read, with blocks still being decoded.
  auto r = open_xz_parallel(memory_read_at(file), file.size(), 8, kBudget);
  ASSERT_TRUE(r.ok());
  uint8_t buf[1000];
  auto n = (*r)->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), data.substr(0, *n));
}

// Bytes lent out of decoded blocks equal the data, stay good after the
// reader is gone, and hold their blocks: with kMaxLentBlocks blocks held the
// reader stops lending (reads still work) until a hold is dropped. Under a
// budget of about one block, held blocks keep their budget: the decoding
// goes on once they come back.
TEST(XzBlocks, LentBytesHoldTheirBlocks) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(3'000'000, 41);
  test::write_file(dir / "d", data);
  ASSERT_EQ(run_shell("xz -T4 --block-size=200KiB -c d > d.xz", dir.path()), 0);
  const std::string file = test::read_text(dir / "d.xz");
  for (uint64_t budget : {kBudget, uint64_t{3} << 20}) {
    SCOPED_TRACE(budget);
    std::vector<LentBytes> held;
    std::string got;
    {
      auto r = open_xz_parallel(memory_read_at(file), file.size(), 4, budget);
      ASSERT_TRUE(r.ok()) << r.error();
      XzParallelReader& x = **r;
      // Whole blocks lent and held, until the reader says no more.
      while (x.can_lend()) {
        auto lent = x.lend(200 * 1024);
        ASSERT_TRUE(lent.ok()) << lent.error().text();
        ASSERT_GT(lent->size, 0u);
        got.append(reinterpret_cast<const char*>(lent->data), lent->size);
        held.push_back(*lent);
        if (held.size() > 100) break;
      }
      // Each piece was a whole block (200 KiB blocks): lending stopped when
      // the next piece would have needed one more held block.
      ASSERT_EQ(held.size(), size_t(XzParallelReader::kMaxLentBlocks));
      // Reads copy meanwhile.
      std::vector<uint8_t> buf(50'000);
      auto n = x.read(buf.data(), buf.size());
      ASSERT_TRUE(n.ok());
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
      // Dropping the first holds lets it lend again; the rest is lent as
      // it comes, each piece dropped at once.
      std::vector<LentBytes> keep(held.end() - 1, held.end());
      held.erase(held.end() - 1, held.end());
      std::vector<LentBytes> dropped;
      dropped.swap(held);
      dropped.clear();
      held = keep;
      for (;;) {
        ASSERT_TRUE(x.can_lend());
        auto lent = x.lend(123'457);
        ASSERT_TRUE(lent.ok()) << lent.error().text();
        if (lent->size == 0) break;
        got.append(reinterpret_cast<const char*>(lent->data), lent->size);
      }
    }
    EXPECT_TRUE(got == data);
    // The piece kept past the reader is still the data it was.
    ASSERT_EQ(held.size(), 1u);
    const LentBytes& last = held.front();
    const size_t at = data.find(std::string(reinterpret_cast<const char*>(last.data), std::min<size_t>(last.size, 64)));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.data), last.size), data.substr(at, last.size));
  }
}

TEST(XzBlocks, TarVerdictAcrossTinyBlocks) {
  QV_REQUIRE_TOOLS("xz", "tar");
  TempDir dir;
  test::write_file(dir / "src" / "f.txt", mixed_data(20'000, 41));
  test::write_file(dir / "src" / "g.txt", mixed_data(30'000, 42));
  // POSIX and old v7 headers (no magic: known by the header checksum), in
  // blocks smaller than a header and in blocks that hold it whole; the
  // plain data in small blocks is no tar.
  struct VerdictCase {
    const char* name;
    const char* make;
    bool is_tar;
  };
  const VerdictCase cases[] = {
      {"posix-tiny", "tar --format=posix -C src -cf t.tar f.txt g.txt && xz -T4 --block-size=100 -c t.tar", true},
      {"v7-tiny", "tar --format=v7 -C src -cf t.tar f.txt g.txt && xz -T4 --block-size=300 -c t.tar", true},
      {"v7-whole", "tar --format=v7 -C src -cf t.tar f.txt g.txt && xz -T4 --block-size=16KiB -c t.tar", true},
      {"data", "cp src/g.txt t.tar && xz -T4 --block-size=1000 -c t.tar", false},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_shell(std::string(c.make) + " > t.xz", dir.path()), 0);
    const std::string file = test::read_text(dir / "t.xz");
    ASSERT_TRUE(decode_parallel(file).ok()) << "small blocks were not taken";
    bool is_tar = !c.is_tar;
    auto got = decode_opened(dir / "t.xz", &is_tar);
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(is_tar, c.is_tar);
    EXPECT_TRUE(got.data == test::read_text(dir / "t.tar"));
  }
}

// ---------------------------------------------------------------- damage

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = v << 8 | uint8_t(s[at + i]);
  return v;
}
void put_le32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = char(v >> (8 * i));
}
uint32_t crc_of(const std::string& s, size_t at, size_t n) {
  return crc32_update(0, reinterpret_cast<const uint8_t*>(s.data() + at), n);
}

TEST(XzBlocks, DamagedCopiesFailWithTheBlocksBeforeThemDelivered) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(4'000'000, 51);
  test::write_file(dir / "d", data);
  ASSERT_EQ(run_shell("xz -T4 --block-size=1MiB -C crc64 -c d > d.xz", dir.path()), 0);
  const std::string file = test::read_text(dir / "d.xz");
  auto layout = read_xz_layout(memory_read_at(file), file.size());
  ASSERT_TRUE(layout.ok()) << layout.error();
  ASSERT_EQ(layout->blocks.size(), 4u);
  const XzBlock& third = layout->blocks[2];
  const size_t data_at = size_t(third.offset + third.header.size);
  const size_t check_at = size_t(third.offset + third.stored() - 8);

  struct Damage {
    const char* name;
    std::string bytes;
    bool parallel;  // the layout is still usable
  };
  std::vector<Damage> damages;
  auto flipped = [&](size_t at) {
    std::string s = file;
    s[at] ^= 0x20;
    return s;
  };
  damages.push_back({"compressed data", flipped(data_at + size_t(third.compressed() / 2)), true});
  damages.push_back({"check", flipped(check_at + 3), true});
  damages.push_back({"first control byte", flipped(data_at), true});
  damages.push_back({"block header", flipped(size_t(third.offset) + 1), false});
  damages.push_back({"stream header", flipped(7), false});
  damages.push_back({"index", flipped(file.size() - 12 - 6), false});
  damages.push_back({"footer", flipped(file.size() - 3), false});
  {
    // Block header and index agree with each other and not with the data:
    // the third block's uncompressed size one byte short in both, CRCs mended.
    std::string s = file;
    const size_t h = size_t(third.offset);
    const size_t hsize = third.header.size;
    // The header: size byte, flags, compressed size varint, uncompressed varint.
    size_t pos = h + 2;
    while (uint8_t(s[pos]) & 0x80) pos++;
    pos++;
    ASSERT_EQ(uint8_t(s[pos]), 0x80u);  // 1 MiB = 80 80 40
    s[pos] = char(0xFF);                // 1 MiB - 1 = FF FF 3F
    s[pos + 1] = char(0xFF);
    s[pos + 2] = char(0x3F);
    put_le32(s, h + hsize - 4, crc_of(s, h, hsize - 4));
    const size_t index_size = (size_t(le32(s, s.size() - 8)) + 1) * 4;
    const size_t index_at = s.size() - 12 - index_size;
    const std::string rec("\x80\x80\x40", 3);
    size_t r = s.find(rec, index_at);
    r = s.find(rec, r + 3);
    r = s.find(rec, r + 3);  // the third record's uncompressed size
    ASSERT_LT(r, s.size() - 12);
    s.replace(r, 3, "\xFF\xFF\x3F", 3);
    put_le32(s, s.size() - 16, crc_of(s, index_at, index_size - 4));
    damages.push_back({"sizes in header and index", s, true});
  }
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    auto got = decode_parallel(d.bytes);
    EXPECT_EQ(got.ok(), d.parallel) << (got.ok() ? "taken" : got.error());
    if (got.ok()) {
      ASSERT_TRUE(got->error.has_value()) << "damage not reported";
      EXPECT_EQ(got->error->text(), "lzma data error");
      EXPECT_EQ(got->error->kind(), IoKind::InvalidData);
      EXPECT_EQ(got->data.size(), 2u << 20) << "the two blocks before the damage come first";
      EXPECT_TRUE(got->data == data.substr(0, got->data.size()));
    }
    test::write_file(dir / "bad.xz", d.bytes);
    auto opened = decode_opened(dir / "bad.xz");
    EXPECT_TRUE(opened.error.has_value()) << "damage not reported through the engine";
  }

  // Cut anywhere: never taken whole, always an error.
  for (size_t cut : {size_t(12), file.size() / 3, file.size() / 2, file.size() - 13, file.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(decode_parallel(file.substr(0, cut)).ok());
    test::write_file(dir / "cut.xz", file.substr(0, cut));
    EXPECT_TRUE(decode_opened(dir / "cut.xz").error.has_value());
  }
}

TEST(XzBlocks, WhatTheParallelPathTakes) {
  auto block = [](uint64_t uncompressed, uint64_t unpadded, uint8_t check, std::vector<uint64_t> filters) {
    XzBlock b;
    b.uncompressed = uncompressed;
    b.unpadded = unpadded;
    b.check = check;
    b.header.size = 12;
    for (uint64_t id : filters) b.header.filters.push_back({id, id == kXzFilterLzma2 ? std::vector<uint8_t>{16}
                                                                                     : std::vector<uint8_t>{}});
    return b;
  };
  const XzBlock good = block(1 << 20, 300'000, kXzCheckCrc64, {kXzFilterLzma2});
  struct EligibleCase {
    const char* name;
    std::vector<XzBlock> blocks;
    unsigned threads;
    const char* why_not;  // nullptr: taken
  };
  const EligibleCase cases[] = {
      {"two good blocks", {good, good}, 2, nullptr},
      {"one thread", {good, good}, 1, "one thread"},
      {"one block", {good}, 8, "fewer than two blocks"},
      {"x86 before lzma2", {good, block(1 << 20, 300'000, kXzCheckCrc64, {kXzFilterX86, kXzFilterLzma2})}, 8,
       "filters other than LZMA2 alone"},
      {"check id 2", {good, block(1 << 20, 300'000, 2, {kXzFilterLzma2})}, 8, "an unsupported check"},
      {"block above a quarter", {good, block(300u << 20, 300'000, kXzCheckCrc32, {kXzFilterLzma2})}, 8,
       "blocks too large"},
      {"sizes near 2^63 do not wrap",
       {good, block(uint64_t{1} << 63, (uint64_t{1} << 63) - 4, kXzCheckNone, {kXzFilterLzma2})}, 8,
       "blocks too large"},
  };
  for (const EligibleCase& c : cases) {
    SCOPED_TRACE(c.name);
    XzLayout layout;
    layout.blocks = c.blocks;
    auto r = xz_parallel_eligible(layout, c.threads, kBudget);
    if (!c.why_not) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.why_not);
    }
  }
}

TEST(XzBlocks, BlockHeaderParser) {
  // The size byte, `body` (flags, sizes, filters), zero padding, CRC-32.
  auto header = [](const std::string& body) {
    std::string h = std::string(1, '\0') + body;
    while ((h.size() + 4) % 4) h.push_back('\0');
    h[0] = char((h.size() + 4) / 4 - 1);
    h.resize(h.size() + 4);
    put_le32(h, h.size() - 4, crc_of(h, 0, h.size() - 4));
    return h;
  };
  struct HeaderCase {
    const char* name;
    std::string body;
    bool valid;
  };
  const HeaderCase cases[] = {
      {"lzma2 with both sizes", std::string("\xC0\x10\x80\x01\x21\x01\x16", 7), true},
      {"lzma2 without sizes", std::string("\x00\x21\x01\x16", 4), true},
      {"reserved flag bit", std::string("\x04\x21\x01\x16", 4), false},
      {"redundant varint byte", std::string("\x40\x90\x00\x21\x01\x16", 6), false},
      {"zero compressed size", std::string("\x40\x00\x21\x01\x16", 5), false},
      {"properties past the header", std::string("\x00\x21\x7F\x16", 4), false},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string h = header(c.body);
    auto parsed = parse_xz_block_header(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
    EXPECT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->size, h.size());
    ASSERT_EQ(parsed->filters.size(), 1u);
    EXPECT_EQ(parsed->filters[0].id, kXzFilterLzma2);
    // A wrong CRC-32 or a cut header is refused.
    std::string bad = h;
    bad.back() ^= 1;
    EXPECT_FALSE(parse_xz_block_header(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())));
    EXPECT_FALSE(parse_xz_block_header(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size() - 1)));
  }
}

// ---------------------------------------------------------------- written at offsets

// A writer taking concurrent writes that keeps an image of the output and
// how often each byte was written; it can refuse a write or be stopped.
class RecordingWriter final : public PieceWriter {
 public:
  explicit RecordingWriter(size_t size, size_t refuse_from = SIZE_MAX)
      : image_(size, '\0'), times_(size, 0), refuse_from_(refuse_from) {}
  bool write_at(uint64_t offset, const uint8_t* data, size_t n) override {
    std::lock_guard lock(mutex_);
    if (writes_++ >= refuse_from_) {
      stopped_.store(true);
      return false;
    }
    if (offset > image_.size() || n > image_.size() - offset) {
      overran_ = true;
      return false;
    }
    std::memcpy(image_.data() + offset, data, n);
    for (size_t i = 0; i < n; i++) times_[offset + i]++;
    return true;
  }
  bool concurrent() const override { return true; }
  bool stopped() const override { return stopped_.load(); }
  void stop() { stopped_.store(true); }
  size_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  // After the run (the workers are joined): whether [0, n) of the image is
  // `want`, each byte written once.
  bool holds_once(const std::string& want) const {
    std::lock_guard lock(mutex_);
    if (overran_ || want.size() > image_.size()) return false;
    for (size_t i = 0; i < want.size(); i++) {
      if (times_[i] != 1 || image_[i] != want[i]) return false;
    }
    return true;
  }
  bool all_once(const std::string& want) const {
    std::lock_guard lock(mutex_);
    return want.size() == image_.size() && !overran_ &&
           std::all_of(times_.begin(), times_.end(), [](uint8_t t) { return t == 1; }) && image_ == want;
  }

 private:
  mutable std::mutex mutex_;
  std::string image_;
  std::vector<uint8_t> times_;
  size_t writes_ = 0;
  const size_t refuse_from_;
  bool overran_ = false;
  std::atomic<bool> stopped_{false};
};

TEST(XzBlocks, WorkersWriteEveryBlockOnceAtItsOffset) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(3'000'000, 81);
  test::write_file(dir / "d", data);
  ASSERT_EQ(run_shell("xz -T4 --block-size=200KiB -C sha256 -c d > d.xz", dir.path()), 0);
  const std::string file = test::read_text(dir / "d.xz");
  struct WriteCase {
    const char* name;
    unsigned threads;
    uint64_t budget;
    const char* look;  // before the writer takes over: nothing, "peek" or "head"
  };
  const WriteCase cases[] = {
      {"2 threads", 2, kBudget, ""},
      {"8 threads", 8, kBudget, ""},
      {"8 threads, room for about one block", 8, uint64_t{1} << 22, ""},
      {"after a peek that waited for the first block", 4, kBudget, "peek"},
      {"after the head", 4, kBudget, "head"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_xz_parallel(memory_read_at(file), file.size(), c.threads, c.budget);
    ASSERT_TRUE(r.ok()) << r.error();
    XzParallelReader& reader = **r;
    EXPECT_EQ(reader.size(), data.size());
    if (c.look == std::string("peek")) {
      auto head = reader.peek();
      ASSERT_TRUE(head.ok());
      ASSERT_FALSE(head->empty());
    }
    if (c.look == std::string("head")) {
      auto head = reader.head();
      ASSERT_TRUE(head.ok()) << head.error().text();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(head->data()), head->size()),
                data.substr(0, XzParallelReader::kHeadSize));
    }
    ASSERT_TRUE(reader.untouched());
    RecordingWriter writer(data.size());
    auto done = reader.write_all_to(writer);
    ASSERT_TRUE(done.ok()) << done.error().text();
    EXPECT_TRUE(*done);
    EXPECT_TRUE(writer.all_once(data));
    uint8_t byte;
    auto after = reader.read(&byte, 1);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, 0u) << "the reader is at its end";
  }
  // A first block that does not decode: the head is its error.
  {
    auto layout = read_xz_layout(memory_read_at(file), file.size());
    ASSERT_TRUE(layout.ok());
    const XzBlock& first = layout->blocks[0];
    std::string bad = file;
    bad[size_t(first.offset + first.header.size)] ^= 0x20;  // the first control byte
    auto r = open_xz_parallel(memory_read_at(bad), bad.size(), 4, kBudget);
    ASSERT_TRUE(r.ok());
    auto head = (*r)->head();
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().text(), "lzma data error");
  }
  // A read hands bytes out: the reader is no longer untouched.
  auto r = open_xz_parallel(memory_read_at(file), file.size(), 4, kBudget);
  ASSERT_TRUE(r.ok());
  uint8_t buf[10];
  ASSERT_TRUE((*r)->read(buf, sizeof buf).ok());
  EXPECT_FALSE((*r)->untouched());
}

TEST(XzBlocks, WritingEndsWithTheFirstFailedBlockOrTheWritersStop) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(6'000'000, 91);
  test::write_file(dir / "d", data);
  ASSERT_EQ(run_shell("xz -T4 --block-size=1MiB -c d > d.xz", dir.path()), 0);
  const std::string file = test::read_text(dir / "d.xz");
  auto layout = read_xz_layout(memory_read_at(file), file.size());
  ASSERT_TRUE(layout.ok()) << layout.error();
  ASSERT_EQ(layout->blocks.size(), 6u);
  auto middle_of = [&](size_t block) {
    const XzBlock& b = layout->blocks[block];
    return size_t(b.offset + b.header.size + b.compressed() / 2);
  };
  std::string damaged_2_and_4 = file;
  damaged_2_and_4[middle_of(2)] ^= 0x20;
  damaged_2_and_4[middle_of(4)] ^= 0x20;
  // Reads of block 3 fail (as a disk error would); block 4 is damaged.
  std::string damaged_4 = file;
  damaged_4[middle_of(4)] ^= 0x20;
  const XzBlock& third = layout->blocks[3];
  auto failing_read = [&](uint64_t offset, std::span<uint8_t> dst) -> IoResult<void> {
    // The layout reader's look at the header passes; the worker's read of the whole block fails.
    if (offset == third.offset && dst.size() == third.stored())
      return IoError::with_message(IoKind::Other, "read failed here");
    return memory_read_at(damaged_4)(offset, dst);
  };

  struct StopCase {
    const char* name;
    ReadAt read_at;
    size_t refuse_from;  // the writer refuses this write and later ones
    bool stopped_first;  // the writer is stopped before the run (a cancel)
    const char* error;   // nullptr: the run ends with false (the writer's stop)
    size_t good_blocks;  // blocks that must be written whole, from the start
  };
  const StopCase cases[] = {
      {"damage in blocks 2 and 4", memory_read_at(damaged_2_and_4), SIZE_MAX, false, "lzma data error", 2},
      {"read error in block 3, damage in 4", failing_read, SIZE_MAX, false, "read failed here", 3},
      {"the writer refuses its third write", memory_read_at(file), 2, false, nullptr, 0},
      {"the writer is stopped from the start", memory_read_at(file), SIZE_MAX, true, nullptr, 0},
      {"a refused write wins over damage", memory_read_at(damaged_2_and_4), 0, false, nullptr, 0},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_xz_parallel(c.read_at, file.size(), 4, kBudget);
    ASSERT_TRUE(r.ok()) << r.error();
    RecordingWriter writer(data.size(), c.refuse_from);
    if (c.stopped_first) writer.stop();
    auto done = (*r)->write_all_to(writer);
    if (c.error) {
      ASSERT_FALSE(done.ok()) << "no error";
      EXPECT_EQ(done.error().text(), c.error);
    } else {
      ASSERT_TRUE(done.ok()) << done.error().text();
      EXPECT_FALSE(*done);
    }
    EXPECT_TRUE(writer.holds_once(data.substr(0, c.good_blocks << 20)));
    // The failure stays: a later read repeats it (or finds the end).
    uint8_t byte;
    auto again = (*r)->read(&byte, 1);
    if (c.error) {
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().text(), c.error);
    }
  }
}

TEST(XzBlocks, LargestBlocksFirstOrder) {
  auto layout_of = [](std::vector<uint64_t> unpadded) {
    XzLayout l;
    for (uint64_t u : unpadded) {
      XzBlock b;
      b.unpadded = u;
      l.blocks.push_back(b);
    }
    return l;
  };
  struct OrderCase {
    const char* name;
    std::vector<uint64_t> unpadded;
    std::vector<size_t> want;
  };
  const OrderCase cases[] = {
      {"equal sizes keep file order", {100, 100, 100}, {0, 1, 2}},
      {"alternating sizes", {400, 500, 400, 500, 300}, {1, 3, 0, 2, 4}},
      {"padding counts (stored size)", {101, 104, 99}, {0, 1, 2}},
      {"largest last", {10, 20, 30}, {2, 1, 0}},
      {"none", {}, {}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xz_blocks_largest_first(layout_of(c.unpadded)), c.want);
  }
}

// Read in order, blocks are taken least slack first: file order, except
// that a block with much more stored data than the blocks before it starts
// that much earlier (its offset's share of the reader's pace, 1/128 of the
// decoded bytes before it, against its stored size).
TEST(XzBlocks, BlocksBySlackOrder) {
  auto layout_of = [](std::vector<std::pair<uint64_t, uint64_t>> sizes) {
    XzLayout l;
    for (auto [uncompressed, stored] : sizes) {
      XzBlock b;
      b.uncompressed = uncompressed;
      b.unpadded = stored;  // no header, no check: all of it compressed data
      l.blocks.push_back(b);
    }
    return l;
  };
  constexpr uint64_t M = 1 << 20;  // its share: 8192 stored bytes
  struct OrderCase {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> sizes;
    std::vector<size_t> want;
  };
  const OrderCase cases[] = {
      {"equal sizes keep file order", {{M, 1000}, {M, 1000}, {M, 1000}}, {0, 1, 2}},
      {"a large block starts before smaller ones", {{M, 5000}, {M, 1000}, {M, 1000}, {M, 20000}}, {0, 3, 1, 2}},
      {"and before the first when it outweighs its offset",
       {{M, 5000}, {M, 1000}, {M, 1000}, {M, 30000}},
       {3, 0, 1, 2}},
      {"a little more is not enough", {{M, 1000}, {M, 1000}, {M, 9000}}, {0, 1, 2}},
      {"equal slack keeps file order", {{128, 10}, {128, 11}, {128, 12}}, {0, 1, 2}},
      {"empty blocks", {{0, 0}, {0, 0}}, {0, 1}},
      {"none", {}, {}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xz_blocks_by_slack(layout_of(c.sizes)), c.want);
  }
}

// Read in order, the blocks of the last rounds share the workers as well
// (forced here from the start, switching at nearly every chunk): the data
// still comes out whole and in order for every block size, check and
// number of threads, also under a budget of a few blocks (blocks are
// charged in file order however they are taken), and damage in a block in
// the middle is reported after every block before it.
TEST(XzBlocks, ReadInOrderTheBlocksShareTheWorkers) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(6'000'000, 131);
  test::write_file(dir / "d", data);
  struct BlockFile {
    const char* options;
    std::string bytes;
  };
  std::vector<BlockFile> files;
  for (const char* options : {"--block-size=64KiB -C crc32", "--block-size=333333 -C crc64",
                              "--block-size=1MiB -C sha256"}) {
    ASSERT_EQ(run_shell(std::string("xz -T4 ") + options + " -c d > d.xz", dir.path()), 0);
    files.push_back({options, test::read_text(dir / "d.xz")});
  }
  // Damage in the middle of a block halfway through each file.
  auto damaged = [&](const std::string& file, uint64_t& good_bytes) {
    auto layout = read_xz_layout(memory_read_at(file), file.size());
    EXPECT_TRUE(layout.ok());
    if (!layout.ok()) return file;
    const size_t k = layout->blocks.size() / 2;
    good_bytes = 0;
    for (size_t i = 0; i < k; i++) good_bytes += layout->blocks[i].uncompressed;
    const XzBlock& b = layout->blocks[k];
    std::string s = file;
    s[size_t(b.offset + b.header.size + b.compressed() / 2)] ^= 0x20;
    return s;
  };

  struct ShareCase {
    std::string name;
    std::string bytes;
    unsigned threads;
    uint64_t budget;
    bool always;
    uint64_t good_bytes;  // damaged: the bytes before the damaged block
  };
  std::vector<ShareCase> cases;
  for (const BlockFile& f : files) {
    for (unsigned threads : {2u, 3u, 8u}) {
      cases.push_back({std::string(f.options) + ", from the start", f.bytes, threads, kBudget, true, SIZE_MAX});
      cases.push_back({std::string(f.options) + ", the last rounds", f.bytes, threads, kBudget, false, SIZE_MAX});
    }
    // The smallest budget the path takes: room for four of the largest
    // blocks, while blocks far ahead in file order are wanted first.
    uint64_t small = 1 << 20;
    while (!open_xz_parallel(memory_read_at(f.bytes), f.bytes.size(), 2, small).ok() && small < kBudget)
      small += 256 << 10;
    cases.push_back({std::string(f.options) + ", small budget", f.bytes, 8, small, true, SIZE_MAX});
    cases.push_back({std::string(f.options) + ", small budget, the last rounds", f.bytes, 8, small, false, SIZE_MAX});
    uint64_t good = 0;
    std::string bad = damaged(f.bytes, good);
    cases.push_back({std::string(f.options) + ", damaged", bad, 3, kBudget, true, good});
    cases.push_back({std::string(f.options) + ", damaged, 8 threads", std::move(bad), 8, kBudget, false, good});
  }
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name + ", " + std::to_string(c.threads) + " threads");
    XzParallelTuning tuning;
    tuning.share_always = c.always;
    auto r = open_xz_parallel(memory_read_at(c.bytes), c.bytes.size(), c.threads, c.budget, tuning);
    ASSERT_TRUE(r.ok()) << r.error();
    const Decoded got = read_all(**r);
    if (c.good_bytes != SIZE_MAX) {
      ASSERT_TRUE(got.error.has_value()) << "damage not reported";
      EXPECT_EQ(got.error->kind(), IoKind::InvalidData);
      EXPECT_EQ(got.data.size(), c.good_bytes) << "the blocks before the damage come first";
      EXPECT_TRUE(got.data == data.substr(0, got.data.size()));
    } else {
      ASSERT_FALSE(got.error) << got.error->text();
      EXPECT_TRUE(got.data == data) << "decoded " << got.data.size() << " of " << data.size();
    }
  }
}

// Written at offsets, blocks are decoded largest first, not in file order:
// the error is still that of the first failed block in file order, and
// every block before it is written whole.
TEST(XzBlocks, OutOfOrderDecodingKeepsTheFirstFailureInFileOrder) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(5'100'000, 111);
  test::write_file(dir / "d", data);
  // Eight blocks; block 6 holds 2 MiB, far more than any other.
  ASSERT_EQ(run_shell("xz -T4 --block-list=300KiB,400KiB,300KiB,400KiB,300KiB,300KiB,2MiB,1MiB -c d > d.xz",
                      dir.path()),
            0);
  const std::string file = test::read_text(dir / "d.xz");
  auto layout = read_xz_layout(memory_read_at(file), file.size());
  ASSERT_TRUE(layout.ok()) << layout.error();
  ASSERT_EQ(layout->blocks.size(), 8u);
  ASSERT_EQ(xz_blocks_largest_first(*layout)[0], 6u);
  auto start_of = [&](size_t block) {
    uint64_t at = 0;
    for (size_t i = 0; i < block; i++) at += layout->blocks[i].uncompressed;
    return size_t(at);
  };
  auto damaged = [&](size_t block) {
    const XzBlock& b = layout->blocks[block];
    std::string s = file;
    s[size_t(b.offset + b.header.size + b.compressed() / 2)] ^= 0x20;
    return s;
  };
  // Reads of `block` fail; the rest reads from `bytes`.
  auto failing_read = [&](const std::string& bytes, size_t block) -> ReadAt {
    const XzBlock b = layout->blocks[block];
    return [&bytes, b](uint64_t offset, std::span<uint8_t> dst) -> IoResult<void> {
      if (offset == b.offset && dst.size() == b.stored()) return IoError::with_message(IoKind::Other, "read failed here");
      return memory_read_at(bytes)(offset, dst);
    };
  };
  const std::string damaged_5 = damaged(5), damaged_6 = damaged(6);
  struct FailCase {
    const char* name;
    ReadAt read_at;
    const char* error;
    size_t good_blocks;
  };
  const FailCase cases[] = {
      {"a read error in block 5, the largest block 6 damaged", failing_read(damaged_6, 5), "read failed here", 5},
      {"block 5 damaged, reads of the largest block 6 fail", failing_read(damaged_5, 6), "lzma data error", 5},
      {"only the largest block 6 damaged", memory_read_at(damaged_6), "lzma data error", 6},
      {"a read error in block 7 only", failing_read(file, 7), "read failed here", 7},
  };
  for (unsigned threads : {2u, 3u, 8u}) {
    for (const FailCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      auto r = open_xz_parallel(c.read_at, file.size(), threads, kBudget);
      ASSERT_TRUE(r.ok()) << r.error();
      RecordingWriter writer(data.size());
      auto done = (*r)->write_all_to(writer);
      ASSERT_FALSE(done.ok()) << "no error";
      EXPECT_EQ(done.error().text(), c.error);
      EXPECT_TRUE(writer.holds_once(data.substr(0, start_of(c.good_blocks))));
    }
  }
}

// Written at offsets, the blocks of the last rounds share the workers:
// a worker parks its block after a chunk to go on with one that has more
// work left, and another worker may finish it. Every block still comes out
// once, checked (each kind of check carried across the switches), and
// damage or a stop in a shared block ends the run as it would otherwise.
// Sharing from the start (the seam) switches at nearly every chunk.
TEST(XzBlocks, BlocksShareTheWorkersChunkByChunk) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(7u << 20, 121);
  test::write_file(dir / "d", data);
  struct ShareFile {
    const char* check;
    std::string bytes;
  };
  std::vector<ShareFile> files;
  for (const char* check : {"crc32", "crc64", "sha256"}) {
    ASSERT_EQ(run_shell(std::string("xz -T4 --block-size=1MiB -C ") + check + " -c d > d.xz", dir.path()), 0);
    files.push_back({check, test::read_text(dir / "d.xz")});
  }
  auto layout = read_xz_layout(memory_read_at(files[0].bytes), files[0].bytes.size());
  ASSERT_TRUE(layout.ok()) << layout.error();
  ASSERT_EQ(layout->blocks.size(), 7u);
  const XzBlock& last = layout->blocks[6];
  std::string late_damage = files[0].bytes;
  late_damage[size_t(last.offset + last.header.size + last.compressed() * 7 / 8)] ^= 0x20;

  struct ShareCase {
    std::string name;
    const std::string* bytes;
    unsigned threads;
    bool always;         // share from the start
    size_t refuse_from;  // the writer refuses this write and later ones
    const char* error;   // nullptr: no error
  };
  std::vector<ShareCase> cases;
  for (const ShareFile& f : files) {
    cases.push_back({std::string(f.check) + ", the last rounds", &f.bytes, 3, false, SIZE_MAX, nullptr});
    cases.push_back({std::string(f.check) + ", from the start", &f.bytes, 2, true, SIZE_MAX, nullptr});
  }
  cases.push_back({"damage late in the last block", &late_damage, 3, true, SIZE_MAX, "lzma data error"});
  cases.push_back({"the writer refuses its fifth write", &files[0].bytes, 3, true, 4, nullptr});
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name + ", " + std::to_string(c.threads) + " threads");
    XzParallelTuning tuning;
    tuning.share_always = c.always;
    auto r = open_xz_parallel(memory_read_at(*c.bytes), c.bytes->size(), c.threads, kBudget, tuning);
    ASSERT_TRUE(r.ok()) << r.error();
    RecordingWriter writer(data.size(), c.refuse_from);
    auto done = (*r)->write_all_to(writer);
    if (c.error) {
      ASSERT_FALSE(done.ok()) << "no error";
      EXPECT_EQ(done.error().text(), c.error);
      EXPECT_TRUE(writer.holds_once(data.substr(0, 6u << 20)));
    } else if (c.refuse_from != SIZE_MAX) {
      ASSERT_TRUE(done.ok()) << done.error().text();
      EXPECT_FALSE(*done);
    } else {
      ASSERT_TRUE(done.ok()) << done.error().text();
      EXPECT_TRUE(*done);
      EXPECT_TRUE(writer.all_once(data));
      // How often blocks were set aside is not checked: the workers start
      // before the writer is attached, and until then (read in order)
      // nothing is shared, so on a busy machine two workers can finish
      // every block first. What is checked holds however they ran.
    }
  }
}

// Extraction through the engine: the workers write the file; a damaged copy
// leaves no file (and a file it was to replace as it was), and a test run
// checks every block without writing.
TEST(XzBlocks, ExtractionWritesTheFileOrLeavesNothing) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(5'000'000, 101);
  test::write_file(dir / "d", data);
  ASSERT_EQ(run_shell("xz -T4 --block-size=1MiB -C crc32 -c d > d.xz", dir.path()), 0);
  const std::string file = test::read_text(dir / "d.xz");
  auto layout = read_xz_layout(memory_read_at(file), file.size());
  ASSERT_TRUE(layout.ok()) << layout.error();
  ASSERT_EQ(layout->blocks.size(), 5u);
  auto flipped = [&](size_t at) {
    std::string s = file;
    s[at] ^= 0x20;
    return s;
  };
  const XzBlock& b3 = layout->blocks[3];
  struct ExtractCase {
    const char* name;
    std::string bytes;
    bool good;
  };
  const ExtractCase cases[] = {
      {"good", file, true},
      {"compressed data of block 3", flipped(size_t(b3.offset + b3.header.size + b3.compressed() / 3)), false},
      {"check of block 3", flipped(size_t(b3.offset + b3.stored() - 2)), false},
  };
  const std::string old_content = "the file that was there before";
  for (const ExtractCase& c : cases) {
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (replacing ? ", over an existing file" : ""));
      TempDir run;
      test::write_file(run / "in" / "d.xz", c.bytes);
      if (replacing) test::write_file(run / "out" / "d", old_content);
      Options o;
      o.threads = 4;
      o.conflict = ConflictPolicy::overwrite();
      o.progress = std::make_shared<JobProgress>();
      std::optional<test::ScopedEnv> stats;
      stats.emplace("QUELVA_STATS", "1");
      testing::internal::CaptureStderr();
      auto done = extract_archive(run / "in" / "d.xz", run / "out", o);
      const std::string err = testing::internal::GetCapturedStderr();
      stats.reset();
      EXPECT_NE(err.find("xz: own decoder, 5 blocks"), std::string::npos) << err;
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(run / "out")) names.push_back(e.path().filename().string());
      if (c.good) {
        ASSERT_TRUE(done.ok()) << format_core_error(done.error());
        EXPECT_EQ(done->files, 1u);
        EXPECT_EQ(done->bytes, data.size());
        EXPECT_EQ(o.progress->done_bytes.load(), data.size());
        EXPECT_TRUE(test::read_text(run / "out" / "d") == data);
        EXPECT_EQ(names, std::vector<std::string>{"d"});
      } else {
        ASSERT_FALSE(done.ok()) << "damage not reported";
        EXPECT_NE(format_core_error(done.error()).find("lzma data error"), std::string::npos)
            << format_core_error(done.error());
        EXPECT_EQ(o.progress->done_bytes.load(), 0u) << "progress of the given-up file taken back";
        if (replacing) {
          EXPECT_EQ(names, std::vector<std::string>{"d"});
          EXPECT_EQ(test::read_text(run / "out" / "d"), old_content);
        } else {
          EXPECT_TRUE(names.empty()) << names.front();
        }
      }
      // A test run decodes and checks every block, writing nothing.
      Options t;
      t.threads = 4;
      auto tested = extract_archive(run / "in" / "d.xz", std::nullopt, t);
      EXPECT_EQ(tested.ok(), c.good);
      if (tested.ok()) {
        EXPECT_EQ(tested->bytes, data.size());
      }
    }
  }
}

// Blocks larger than the write step: their first stretches are written while
// they still decode, also when the block then turns out damaged (its buffer
// must outlive the stretches already queued).
TEST(XzBlocks, LargeBlocksGoOutInStretchesWhileTheyDecode) {
  QV_REQUIRE_TOOLS("xz");
  TempDir dir;
  const std::string data = mixed_data(27u << 20, 111);
  test::write_file(dir / "d", data);
  ASSERT_EQ(run_shell("xz -T4 -1 --block-size=9MiB -c d > d.xz", dir.path()), 0);
  const std::string file = test::read_text(dir / "d.xz");
  auto layout = read_xz_layout(memory_read_at(file), file.size());
  ASSERT_TRUE(layout.ok()) << layout.error();
  ASSERT_EQ(layout->blocks.size(), 3u);
  const XzBlock& second = layout->blocks[1];
  std::string late_damage = file;
  late_damage[size_t(second.offset + second.header.size + second.compressed() * 7 / 8)] ^= 0x20;
  struct LargeCase {
    const char* name;
    const std::string* bytes;
    size_t refuse_from;
    const char* error;   // nullptr: no error
    bool all;            // every byte written once (else only the first block)
  };
  const LargeCase cases[] = {
      {"good", &file, SIZE_MAX, nullptr, true},
      {"damage late in the second block", &late_damage, SIZE_MAX, "lzma data error", false},
      {"the writer refuses its second write", &file, 1, nullptr, false},
  };
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_xz_parallel(memory_read_at(*c.bytes), c.bytes->size(), 4, kBudget);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE((*r)->head().ok());
    RecordingWriter writer(data.size(), c.refuse_from);
    auto done = (*r)->write_all_to(writer);
    if (c.error) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().text(), c.error);
      EXPECT_TRUE(writer.holds_once(data.substr(0, 9u << 20)));
    } else {
      ASSERT_TRUE(done.ok()) << done.error().text();
      EXPECT_EQ(*done, c.all);
      if (c.all) {
        EXPECT_TRUE(writer.all_once(data));
        EXPECT_GT(writer.writes(), 3u) << "blocks written whole, not in stretches";
      }
    }
  }
}

}  // namespace
}  // namespace quelva
