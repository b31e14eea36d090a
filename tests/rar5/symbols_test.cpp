// The meaning of every kind of RAR 5 symbol, checked against the UnRAR
// library: streams written symbol by symbol (every length and distance
// slot, the repeat distances, the repeat of the last match, each filter
// with its edge cases) decode natively to exactly what `unrar` prints.
#include <gtest/gtest.h>

#include "tests/rar5/rar5_fixture.h"
#include "tests/rar5/rar5_writer.h"

namespace quelva {
namespace {

using test::Rar5Symbols;
using test::TempDir;

// Decodes `syms` natively (size `size`), writes the archive with the CRC of
// that output and checks that unrar prints the same bytes with a good CRC.
std::vector<uint8_t> decode_and_compare(Rar5Symbols& syms, uint64_t size, bool v1 = false) {
  auto packed = test::rar5_block(syms.w, true);
  std::vector<uint8_t> in = packed;
  in.resize(in.size() + kRar5InputPadding, 0);
  std::vector<uint8_t> out(size + kRar5OutputSlack);
  Rar5DecoderLease d;
  EXPECT_TRUE(unpack_rar5(in.data(), packed.size(), out.data(), size, v1, *d));
  out.resize(size);
  if (!test::have_tool("unrar")) return out;
  TempDir dir;
  const uint32_t crc = crc32_update(0, out.data(), out.size());
  test::write_file(dir / "s.rar", test::rar5_archive("f.bin", packed, size, crc, v1));
  auto got = test::unrar_print(dir / "s.rar", "f.bin");
  EXPECT_EQ(test::run_shell("unrar t -inul -p- s.rar", dir.path()), 0) << "unrar reports an error";
  EXPECT_TRUE(got.has_value());
  if (got) EXPECT_TRUE(*got == out) << "native and unrar outputs differ";
  return out;
}

std::string pattern(size_t n) {
  std::string s;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    s.push_back(char('a' + (x >> 16) % 26));
  }
  return s;
}

// Writes symbols that use every main and repeat length slot, each
// distance slot that fits, the length adjustments, the repeat distances and
// the repeat of the last match; returns the output size.
uint64_t write_every_slot(Rar5Symbols& s) {
  s.tables();
  uint64_t pos = 0;
  auto lit = [&](const std::string& t) {
    s.literals(t);
    pos += t.size();
  };
  lit(pattern(3000));
  // Each main length slot at its smallest and largest length.
  for (unsigned slot = 0; slot < 44; ++slot) {
    const unsigned b = slot < 8 ? 0 : slot / 4 - 1;
    const uint64_t base = slot < 8 ? slot + 2 : 2 + (uint64_t(4 + (slot & 3)) << b);
    for (uint64_t len : {base, base + (uint64_t(1) << b) - 1}) {
      s.match(len, 1 + (len % 700));
      pos += len;
    }
  }
  // Distances of each slot that fits the output so far, low and high end.
  for (unsigned d = 0; d < 40; ++d) {
    const unsigned b = d < 4 ? 0 : d / 2 - 1;
    const uint64_t base = d < 4 ? d + 1 : (uint64_t(2 + (d & 1)) << b) + 1;
    for (uint64_t dist : {base, base + (uint64_t(1) << b) - 1}) {
      if (dist > pos) continue;
      s.match(5, dist);
      pos += 5;
    }
    if (pos < 600000) {
      s.match(4097, 1 + d);  // grow the output to reach further slots
      pos += 4097;
    }
  }
  // Around the length adjustments at 0x100, 0x2000 and 0x40000.
  for (uint64_t dist : {0xFFull, 0x100ull, 0x101ull, 0x2000ull, 0x2001ull, 0x40000ull, 0x40001ull}) {
    s.match(20, dist);
    pos += 20;
  }
  // Repeat distances, each repeat length slot, and the last match again.
  s.match(7, 3);
  s.match(9, 50);
  s.match(11, 700);
  s.match(13, 4000);
  pos += 7 + 9 + 11 + 13;
  for (unsigned k : {2u, 0u, 3u, 1u, 1u}) {
    s.repeat(k, 6 + k);
    pos += 6 + k;
  }
  for (unsigned slot = 0; slot < 44; ++slot) {
    const unsigned b = slot < 8 ? 0 : slot / 4 - 1;
    const uint64_t len = slot < 8 ? slot + 2 : 2 + (uint64_t(4 + (slot & 3)) << b) + ((uint64_t(1) << b) - 1);
    s.repeat(slot % 4, len);
    pos += len;
  }
  s.repeat_last();
  pos += 4097;  // the last repeat had the largest length
  lit("tail");
  return pos;
}

TEST(Rar5Symbols, EveryLengthAndDistanceSlot) {
  Rar5Symbols s;
  const uint64_t size = write_every_slot(s);
  auto out = decode_and_compare(s, size);
  // Format version 1 differs only in its larger distance alphabet (which
  // this unrar does not read): the same symbols give the same bytes.
  Rar5Symbols s1(true);
  ASSERT_EQ(write_every_slot(s1), size);
  auto packed = test::rar5_block(s1.w, true);
  packed.resize(packed.size() + kRar5InputPadding, 0);
  std::vector<uint8_t> out1(size + kRar5OutputSlack);
  Rar5DecoderLease d;
  ASSERT_TRUE(unpack_rar5(packed.data(), packed.size() - kRar5InputPadding, out1.data(), size, true, *d));
  out1.resize(size);
  EXPECT_TRUE(out1 == out);
}

TEST(Rar5Symbols, StartOfFileCases) {
  // A repeat of the last match before any match copies nothing; a distance
  // reaching before the start of the file gives zero bytes.
  Rar5Symbols s;
  s.tables();
  s.repeat_last();
  s.literals("xy");
  s.match(6, 2);
  s.match(10, 100);
  s.literals("z");
  auto out = decode_and_compare(s, 19);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("xyxyxyxy") + std::string(10, '\0') + "z");
}

// Literal bytes of `data`, then a filter over [start, start + len).
std::vector<uint8_t> filtered(const std::vector<uint8_t>& data, uint64_t start, uint64_t len, unsigned type,
                              unsigned channels = 1) {
  Rar5Symbols s;
  s.tables();
  s.filter(start, len, type, channels);
  for (uint8_t b : data) s.literal(b);
  return decode_and_compare(s, data.size());
}

std::vector<uint8_t> le_call(uint8_t op, uint32_t target) {
  return {op, uint8_t(target), uint8_t(target >> 8), uint8_t(target >> 16), uint8_t(target >> 24)};
}

TEST(Rar5Symbols, FiltersAsUnrarDecodesThem) {
  // E8 and E8E9: calls near both ends of the range, each sign case.
  std::vector<uint8_t> x86 = {0x90, 0x90, 0x90};
  for (uint32_t a : {0xFFFFFFFFu, 0x00FFFFFFu, 0x01000000u, 0xFFFFF000u, 0x80000000u, 0x00000005u}) {
    auto c = le_call(0xE8, a);
    x86.insert(x86.end(), c.begin(), c.end());
    auto j = le_call(0xE9, a);
    x86.insert(x86.end(), j.begin(), j.end());
    x86.push_back(0x55);
  }
  for (unsigned type : {1u, 2u}) {
    auto whole = filtered(x86, 0, x86.size(), type);
    // The last call starts 6 bytes before the end: converted when the range
    // ends one byte after it (i + 4 < N), left alone when it ends there.
    auto kept = filtered(x86, 0, x86.size() - 2, type);
    EXPECT_NE(whole, x86);
    if (type == 2) EXPECT_NE(kept, whole);
  }
  // ARM: BL words (top byte 0xEB) at several offsets.
  std::vector<uint8_t> arm;
  for (uint32_t i = 0; i < 64; ++i) {
    const uint32_t w = (i % 3 == 0) ? (0xEB000000u | (i * 0x1357)) : 0xE1A00000u + i;
    for (int k = 0; k < 4; ++k) arm.push_back(uint8_t(w >> (8 * k)));
  }
  EXPECT_NE(filtered(arm, 0, arm.size(), 3), arm);
  filtered(arm, 8, arm.size() - 9, 3);
  // DELTA over 1, 3 and 32 channels.
  std::vector<uint8_t> table;
  for (int i = 0; i < 999; ++i) table.push_back(uint8_t(i * 7 + (i % 3)));
  for (unsigned ch : {1u, 3u, 32u}) filtered(table, 0, table.size(), 0, ch);
  filtered(table, 100, 50, 0, 4);
}

}  // namespace
}  // namespace quelva
