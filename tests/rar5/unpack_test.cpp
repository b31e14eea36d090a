// The RAR 5 decoder's pieces on hand-made bits: block headers, code tables,
// filters and copies at their edges.
#include <gtest/gtest.h>

#include "tests/rar5/rar5_writer.h"
#include "core/rar5/unpack.h"

namespace quelva {
namespace {

std::vector<uint8_t> padded(std::vector<uint8_t> v) {
  v.resize(v.size() + kRar5InputPadding, 0);
  return v;
}

TEST(Rar5Blocks, HeaderChecks) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool valid;
    uint64_t end_bit;
  };
  const Case cases[] = {
      {{0x80, 0xCA, 0x10}, true, 24 + 15 * 8 + 1},  // one size byte; 1 bit in the last byte
      {{0x80, 0xCB, 0x10}, false, 0},
      {{0x98, uint8_t(0x5A ^ 0x98), 0, 0, 0}, false, 0},  // four size bytes
      {{0x07, uint8_t(0x5A ^ 0x07 ^ 0x01), 0x01}, true, 24 + 8},
      {{0x00, uint8_t(0x5A ^ 0x01), 0x01}, true, 24 + 1},  // size 1, one bit
      {{0x08, uint8_t(0x5A ^ 0x08 ^ 0x34 ^ 0x12), 0x34, 0x12}, true, 32 + 0x1233 * 8 + 1},
  };
  for (const Case& c : cases) {
    auto in = padded(c.bytes);
    Rar5Bits bits{in.data(), 0};
    auto h = read_rar5_block_header(bits);
    EXPECT_EQ(h.has_value(), c.valid);
    if (h && c.valid) EXPECT_EQ(h->end_bit, c.end_bit);
  }
}

TEST(Rar5Tables, DegenerateCodes) {
  HuffmanTable t(20, 7, false);
  uint8_t lengths[20] = {};
  lengths[5] = 1;  // the only symbol, length 1
  t.build(lengths);
  auto in = padded({0x00, 0x00, 0xFF, 0xFF});
  Rar5Bits bits{in.data(), 0};
  EXPECT_EQ(t.decode(bits), 5u);
  EXPECT_EQ(bits.pos, 1u);
  bits.pos = 16;  // a 1 bit: the long search ends at length 15
  t.decode(bits);
  EXPECT_EQ(bits.pos, 31u);

  uint8_t none[20] = {};
  t.build(none);
  bits.pos = 0;
  EXPECT_EQ(t.decode(bits), 0u);
  EXPECT_EQ(bits.pos, 15u);

  // Over-subscribed lengths still give symbols, never a failure.
  uint8_t over[20];
  std::fill(over, over + 20, 1);
  t.build(over);
  bits.pos = 0;
  for (int i = 0; i < 4; ++i) t.decode(bits);
  EXPECT_GT(bits.pos, 0u);
}

// A table block written by hand: code-length-code lengths, then the codes.
TEST(Rar5Tables, CodeLengthEscapesAndRuns) {
  test::BitWriter w;
  // 15 then 0: length 15; 15 then 3: five zero lengths.
  w.put(15, 4);
  w.put(0, 4);
  w.put(15, 4);
  w.put(3, 4);
  for (int i = 6; i < 20; ++i) w.put(4, 4);  // the rest: length 4 (14 symbols)
  auto in = padded(w.bytes());
  Rar5Tables t;
  Rar5Bits bits{in.data(), 0};
  // Without enough input the limit stops it, after the code-length code
  // was built: symbols 6..19 have 4-bit codes 0000..1101, symbol 0 the
  // 15-bit code 1110 0000 0000 000, symbols 1..5 none.
  EXPECT_FALSE(read_huffman_tables(bits, 40, 64, t));
  auto probe = padded({0x00, 0xDE, 0x00, 0x00});
  Rar5Bits pb{probe.data(), 0};
  EXPECT_EQ(t.lengths.decode(pb), 6u);
  EXPECT_EQ(t.lengths.decode(pb), 6u);
  EXPECT_EQ(t.lengths.decode(pb), 19u);
  EXPECT_EQ(t.lengths.decode(pb), 0u);
  EXPECT_EQ(pb.pos, 12u + 15u);
}

TEST(Rar5Tables, RepeatRunsAreCutAndCannotLead) {
  // Code lengths coded with symbols 4..19 at length 4 (complete code).
  auto write = [](std::initializer_list<std::pair<unsigned, std::pair<unsigned, unsigned>>> syms) {
    test::BitWriter w;
    std::vector<uint8_t> cl(20, 0);
    for (int s = 4; s < 20; ++s) cl[s] = 4;
    for (auto l : cl) w.put(l, 4);
    test::Code code(cl);
    for (auto [sym, extra] : syms) {
      code.put(w, sym);
      if (extra.second) w.put(extra.first, extra.second);
    }
    return w;
  };
  {
    // 17 with 127: 138 repeats of the previous length; 19 with 127 then
    // fills the rest with zeros, cut at the end of the array.
    auto w = write({{8, {0, 0}}, {17, {127, 7}}, {19, {127, 7}}, {19, {127, 7}}, {19, {127, 7}}});
    auto in = padded(w.bytes());
    Rar5Tables t;
    Rar5Bits bits{in.data(), 0};
    ASSERT_TRUE(read_huffman_tables(bits, w.bit_count() + 64, 64, t));
    for (int i = 0; i < 139; ++i) EXPECT_EQ(t.code_lengths[i], 8) << i;
    EXPECT_EQ(t.code_lengths[139], 0);
  }
  {
    auto w = write({{16, {0, 3}}});
    auto in = padded(w.bytes());
    Rar5Tables t;
    Rar5Bits bits{in.data(), 0};
    EXPECT_FALSE(read_huffman_tables(bits, 10000, 64, t));
  }
}

TEST(Rar5Filters, EdgeValues) {
  std::vector<uint8_t> scratch;
  // DELTA over 3 channels.
  std::vector<uint8_t> d = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(apply_rar5_filter(d.data(), d.size(), 0, 0, 3, scratch));
  EXPECT_EQ(d, (std::vector<uint8_t>{255, 253, 251, 253, 249, 245}));
  // E8 values at offset 0: A = -1 with O = 1 (byte after the opcode).
  struct E8Case {
    uint32_t offset;
    uint32_t a;
    uint32_t want;
  };
  const E8Case e8[] = {
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},  // O = 0: -1 + 0 < 0, unchanged
      {4, 0x00FFFFFFu, 0x00FFFFFAu},            // O = 5
      {4, 0x01000000u, 0x01000000u},            // out of range, unchanged
      {4, 0xFFFFFFFEu, 0x00FFFFFEu},    // -2 + 5 >= 0: + 0x1000000
  };
  for (const E8Case& c : e8) {
    std::vector<uint8_t> v = {0xE8, uint8_t(c.a), uint8_t(c.a >> 8), uint8_t(c.a >> 16), uint8_t(c.a >> 24), 0};
    apply_rar5_filter(v.data(), v.size(), c.offset, 1, 0, scratch);
    EXPECT_EQ(uint32_t(v[1] | v[2] << 8 | v[3] << 16 | uint32_t(v[4]) << 24), c.want) << std::hex << c.a;
  }
  // An E8 at N - 5 is converted, at N - 4 it is not.
  std::vector<uint8_t> tail = {0, 0xE8, 9, 0, 0, 0};
  apply_rar5_filter(tail.data(), tail.size(), 0, 1, 0, scratch);
  EXPECT_EQ(tail[2], 9 - 2);
  std::vector<uint8_t> short_tail = {0, 0, 0xE8, 9, 0, 0};
  apply_rar5_filter(short_tail.data(), short_tail.size(), 0, 1, 0, scratch);
  EXPECT_EQ(short_tail[3], 9);
  // ARM at file offset 0x1000 subtracts 0x400.
  std::vector<uint8_t> arm = {0x00, 0x05, 0x00, 0xEB};
  apply_rar5_filter(arm.data(), arm.size(), 0x1000, 3, 0, scratch);
  EXPECT_EQ(arm, (std::vector<uint8_t>{0x00, 0x01, 0x00, 0xEB}));
  // Unknown types fail.
  for (uint8_t type = 4; type < 8; ++type) EXPECT_TRUE(apply_rar5_filter(arm.data(), arm.size(), 0, type, 0, scratch));
}

// Whole-file decoding of small hand-made streams.
struct Stream {
  test::Rar5Symbols s;
  Stream() { s.tables(); }
  std::vector<uint8_t> packed(bool last = true) { return test::rar5_block(s.w, true, last); }
};

bool unpack(std::vector<uint8_t> packed, uint64_t size, std::vector<uint8_t>* out = nullptr) {
  const uint64_t n = packed.size();
  packed.resize(n + kRar5InputPadding, 0);
  std::vector<uint8_t> o(size + kRar5OutputSlack);
  Rar5DecoderLease d;
  bool ok = unpack_rar5(packed.data(), n, o.data(), size, false, *d);
  o.resize(size);
  if (out) *out = o;
  return ok;
}

TEST(Rar5Unpack, WholeFileOutcomes) {
  Stream a;
  a.s.literals("hello");
  a.s.filter(0, 3, 1);
  auto p = a.packed();
  std::vector<uint8_t> out;
  EXPECT_TRUE(unpack(p, 5, &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
  EXPECT_TRUE(unpack(p, 4, &out));   // output full before the last block ends
  EXPECT_FALSE(unpack(p, 6));        // one byte short
  EXPECT_TRUE(unpack(p, 0));         // empty file: still needs a valid table block
  // Input cut inside the block.
  EXPECT_FALSE(unpack(std::vector<uint8_t>(p.begin(), p.begin() + p.size() / 2), 5));
  // Not the last block, and nothing follows.
  Stream b;
  b.s.literals("hello");
  EXPECT_FALSE(unpack(b.packed(false), 5));
  // A first block without tables.
  auto no_tables = p;
  no_tables[0] &= 0x7F;
  no_tables[1] ^= 0x80;
  EXPECT_FALSE(unpack(no_tables, 5));
  // A filter reaching past the end of the file, and an unknown filter type.
  Stream c;
  c.s.filter(2, 10, 1);
  c.s.literals("hello");
  EXPECT_FALSE(unpack(c.packed(), 5));
  Stream u;
  u.s.filter(0, 2, 5);
  u.s.literals("hello");
  EXPECT_FALSE(unpack(u.packed(), 5));
  // A length above 4 MiB is read as 0 and changes nothing.
  Stream z;
  z.s.filter(0, 0x400001, 1);
  z.s.literals(std::string("\xE8\x01\x00\x00\x00x", 6));
  EXPECT_TRUE(unpack(z.packed(), 6, &out));
  EXPECT_EQ(out[1], 1);
}

TEST(Rar5Unpack, HostileStreamsStayInBounds) {
  // Random bytes behind a valid header: never a crash or a read past the
  // padding (the sanitizers watch), whatever the answer.
  for (uint32_t seed = 1; seed < 200; ++seed) {
    std::vector<uint8_t> p = {0xC0 | 0x10, 0, 0, 0};
    uint32_t x = seed;
    for (int i = 0; i < 300; ++i) {
      x = x * 1664525 + 1013904223;
      p.push_back(uint8_t(x >> 24));
    }
    p[2] = uint8_t(p.size() - 4), p[3] = 0;
    p[0] = 0xC0 | 0x08 | 7;
    p[1] = uint8_t(0x5A ^ p[0] ^ p[2] ^ p[3]);
    unpack(p, seed * 97);
  }
}

}  // namespace
}  // namespace quelva
