// The ZIP records of the creator, checked field by field, including the
// Zip64 boundaries with synthetic sizes and offsets.
#include <gtest/gtest.h>

#include "core/create.h"
#include "tests/create/zip_dump.h"

namespace quelva {
namespace {

using test::le;

// Builds ZIP records in memory from hand-picked field values and compares the resulting bytes with
// numbers written out here, so no archive file is needed. The header tests fill a fields struct,
// pass it through a small wrapper around the builder, and read the bytes back as little-endian
// numbers at fixed offsets. Extra fields are split into id and data before they are compared.
// Sizes and offsets near 32 bits are only numbers, so the Zip64 switch can be tested without large
// data.
FileTime ft(uint64_t v) { return FileTime{v}; }

// Packs hours from bit 11, minutes from bit 5 and half seconds in the low five bits. 13:45:58
// becomes 0x6800 | 0x05a0 | 29 = 0x6dbd; an odd second gives the same value as the even one before
// it.
uint16_t dos_time(int h, int m, int s) { return static_cast<uint16_t>(h << 11 | m << 5 | s / 2); }
// The year is counted from 1980 and starts at bit 9, the month at bit 5. 2024-02-29 becomes 44 <<
// 9 | 2 << 5 | 29 = 0x585d. Years before 1980 would go negative, so callers pass 1980 to 2107.
uint16_t dos_date(int y, int mo, int d) { return static_cast<uint16_t>((y - 1980) << 9 | mo << 5 | d); }

TEST(DosDateTime, ConvertsLocalCalendarTime) {
  const FileTime t = ft(133536879580000000ull);  // 2024-02-29 13:45:58 UTC
  // The second argument is in seconds and is added to UTC. With -14 * 3600, 13:45:58 becomes
  // 23:45:58 on 28 February, so date and time must be derived from the shifted instant together.
  EXPECT_EQ(dos_date_time_at_offset(t, 0), (DosDateTime{dos_time(13, 45, 58), dos_date(2024, 2, 29)}));
  // One hour east: the local clock shows 14:45:58 the same day.
  EXPECT_EQ(dos_date_time_at_offset(t, 3600), (DosDateTime{dos_time(14, 45, 58), dos_date(2024, 2, 29)}));
  // Eleven hours west crosses back to the day before.
  EXPECT_EQ(dos_date_time_at_offset(t, -14 * 3600), (DosDateTime{dos_time(23, 45, 58), dos_date(2024, 2, 28)}));
  // Sub-second parts are dropped, odd seconds halved down.
  EXPECT_EQ(dos_date_time_at_offset(ft(133536879589999999ull), 0).time, dos_time(13, 45, 58));
}

TEST(DosDateTime, OutOfRangeYearsGiveTheEpochOf1980) {
  // 0x0021 is 1 << 5 | 1: month 1, day 1, year 0 after 1980. A plain zero would not do, since it
  // would mean month 0 and day 0.
  const DosDateTime epoch{0, 0x0021};
  EXPECT_EQ(dos_date_time_at_offset(ft(119600063990000000ull), 0), epoch);  // 1979-12-31 23:59:59
  EXPECT_EQ(dos_date_time_at_offset(ft(159992928000000000ull), 0), epoch);  // 2108-01-01
  EXPECT_EQ(dos_date_time_at_offset(ft(0), 0), epoch);                      // 1601
  // 1980-01-01 00:00:01: the halved second truncates to 0.
  EXPECT_EQ(dos_date_time_at_offset(ft(119600064010000000ull), 0), epoch);
  // The last second that still fits: 2107 is year 127, the most seven bits can hold. The input is
  // 23:59:59, whose 59 / 2 = 29 equals the half seconds of 23:59:58.
  EXPECT_EQ(dos_date_time_at_offset(ft(159992927990000000ull), 0),
            (DosDateTime{dos_time(23, 59, 58), dos_date(2107, 12, 31)}));
}

// One little-endian field of a record: where, how wide, what it must hold.
struct Field {
  // Added to the failure message, since one loop checks all the fields and the line number alone
  // would not tell them apart.
  const char* what;
  // Both count bytes, with the offset taken from the start of the record or extra data passed in.
  size_t offset, width;
  uint64_t value;
};

// The bounds are asserted before the read, so a record that is too short fails instead of being
// read past its end. A failed ASSERT leaves only this helper: later fields are not checked, but
// the calling test goes on.
void expect_fields(const std::vector<uint8_t>& record, std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    ASSERT_LE(f.offset + f.width, record.size()) << f.what;
    EXPECT_EQ(le(record, f.offset, f.width), f.value) << f.what;
  }
}

// ASSERT macros need a function returning void, so a refused build is reported with EXPECT and
// gives an empty vector. The bounds check in expect_fields then fails on it too.
std::vector<uint8_t> local(const LocalHeaderFields& f) {
  auto r = build_local_header(f);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::vector<uint8_t>{};
}

std::vector<uint8_t> central(const CentralHeaderFields& f) {
  auto r = build_central_header(f);
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::vector<uint8_t>{};
}

TEST(LocalHeader, PlainFile) {
  LocalHeaderFields f;
  f.name = "dir/a.txt";
  // Time comes first, then date, in the same order as at offsets 10 and 12 of the record. Two
  // different values reveal a swap.
  f.dos_time = {0x1234, 0x5678};
  f.method = kMethodDeflate;
  f.crc = 0xdeadbeef;
  f.compressed = 100;
  f.uncompressed = 300;
  const auto h = local(f);
  // The fixed part is 30 bytes and the name follows it directly, here 9 bytes with no extra field.
  ASSERT_EQ(h.size(), 30u + 9u);
  expect_fields(h, {
                       {"signature", 0, 4, 0x04034b50u},
                       {"version needed", 4, 2, 20u},
                       {"flags (ASCII name: no UTF-8 flag)", 6, 2, 0u},
                       {"method", 8, 2, 8u},
                       {"DOS time", 10, 2, 0x1234u},
                       {"DOS date", 12, 2, 0x5678u},
                       {"CRC-32", 14, 4, 0xdeadbeefu},
                       {"compressed size", 18, 4, 100u},
                       {"uncompressed size", 22, 4, 300u},
                       {"name length", 26, 2, 9u},
                       {"extra length", 28, 2, 0u},
                   });
  EXPECT_EQ(std::string(h.begin() + 30, h.end()), "dir/a.txt");
}

TEST(LocalHeader, NonAsciiNameSetsTheUtf8Flag) {
  LocalHeaderFields f;
  f.name = "caf\xc3\xa9.txt";
  // Bytes 6 and 7 hold the flags. Bit 11, 0x0800, says the name is UTF-8; the two bytes above 0x7f
  // are what turn it on.
  EXPECT_EQ(le(local(f), 6, 2), 0x0800u);
}

TEST(LocalHeader, Zip64AndAes) {
  LocalHeaderFields f;
  f.name = "big";
  f.method = kMethodDeflate;
  f.compressed = 0x1'0000'0005ull;
  f.uncompressed = 0x2'0000'0000ull;
  // Set by hand, because the builder is told whether to use Zip64 here; local_header_needs_zip64
  // makes that choice and has its own test below.
  f.zip64 = true;
  auto h = local(f);
  expect_fields(h, {
                       {"version needed", 4, 2, 45u},
                       {"compressed size", 18, 4, 0xffffffffu},
                       {"uncompressed size", 22, 4, 0xffffffffu},
                       {"extra length", 28, 2, 20u},
                   });
  // The extra data starts at 30 + 3 name bytes = 33. Its 20 bytes are a 4-byte id and length
  // followed by two 8-byte sizes.
  auto extra = test::parse_extra(h, 33, 20);
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0].id, 0x0001);
  ASSERT_EQ(extra[0].data.size(), 16u);
  EXPECT_EQ(le(extra[0].data, 0, 8), 0x2'0000'0000ull);  // uncompressed first
  EXPECT_EQ(le(extra[0].data, 8, 8), 0x1'0000'0005ull);

  // The same fields are built again with encryption added, so the Zip64 part must stay and the AES
  // field is appended: 4 + 7 = 11 more bytes, 20 + 11 = 31. The needed version rises from 45 to
  // 51, the higher of the two demands.
  f.encrypted = true;
  h = local(f);
  expect_fields(h, {
                       {"version needed", 4, 2, 51u},
                       {"flags: encrypted", 6, 2, 0x0001u},
                       {"method: AES", 8, 2, 99u},
                       {"extra length", 28, 2, 31u},
                   });
  extra = test::parse_extra(h, 33, 31);
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra[1].id, 0x9901);
  // The last two bytes keep the real method, 8 for deflate, because the method field of the header
  // now says 99.
  EXPECT_EQ(extra[1].data, (std::vector<uint8_t>{2, 0, 'A', 'E', 3, 8, 0}));
}

TEST(LocalHeader, RefusesNamesLongerThanTheLengthField) {
  // 65535 is the largest value of the 16-bit name length. One more byte must be refused, since a
  // length wrapped to 0 would make readers take the name for other data.
  std::string name(65535, 'a');
  LocalHeaderFields f;
  f.name = name;
  EXPECT_TRUE(build_local_header(f).ok());
  name.push_back('a');
  f.name = name;
  auto r = build_local_header(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
  CentralHeaderFields c;
  c.name = name;
  EXPECT_FALSE(build_central_header(c).ok());
}

TEST(CentralHeader, SmallFileWithTimes) {
  CentralHeaderFields f;
  f.name = "a";
  f.method = kMethodDeflate;
  f.crc = 7;
  f.compressed = 10;
  f.uncompressed = 20;
  f.local_header_offset = 1234;
  f.attributes = kAttrArchive | kAttrReadOnly;
  // Three different small values, so that times written in the wrong order are noticed.
  f.write_time = ft(1);
  f.access_time = ft(2);
  f.creation_time = ft(3);
  const auto h = central(f);
  expect_fields(h, {
                       {"signature", 0, 4, 0x02014b50u},
                       {"version made by", 4, 2, 63u},
                       {"version needed", 6, 2, 20u},
                       {"compressed size", 20, 4, 10u},
                       {"uncompressed size", 24, 4, 20u},
                       {"external attributes", 38, 4, 0x21u},
                       {"local header offset", 42, 4, 1234u},
                   });
  // The extra data starts after 46 fixed bytes and a 1-byte name. Its length is read from the
  // record itself, so a wrong length field also shows up here.
  auto extra = test::parse_extra(h, 47, le(h, 30, 2));
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0].id, 0x000a);
  // Four leading bytes, a 2-byte tag, a 2-byte size and three 8-byte times: 4 + 4 + 24 = 32.
  ASSERT_EQ(extra[0].data.size(), 32u);
  expect_fields(extra[0].data, {
                                   {"NTFS tag", 4, 2, 1u},
                                   {"NTFS tag size", 6, 2, 24u},
                                   {"modification", 8, 8, 1u},
                                   {"access", 16, 8, 2u},
                                   {"creation", 24, 8, 3u},
                               });

  // No times at all: no NTFS field.
  f.write_time = f.access_time = f.creation_time = ft(0);
  EXPECT_EQ(le(central(f), 30, 2), 0u);
}

// Unlike the local header above, which carries both sizes, the central header lists just the
// values that overflow. A value of 0xffffffff must move as well, because in a 32-bit slot it is
// the marker for "look in the Zip64 field".
TEST(CentralHeader, Zip64FieldHoldsOnlyTheValuesThatNeedIt) {
  struct Case {
    uint64_t uncompressed, compressed, offset;
    // The order is uncompressed, compressed, offset, with no gaps for values left out. For {5,
    // 0x100000000, 6} the compressed size therefore sits at byte 0 of the data.
    std::vector<uint64_t> expected;  // values in the Zip64 field, in order
  };
  const Case cases[] = {
      {0xfffffffe, 0xfffffffe, 0xfffffffe, {}},
      {0, 0, 0xffffffff, {0xffffffff}},
      {0x100000000, 5, 6, {0x100000000}},
      {5, 0x100000000, 6, {0x100000000}},
      {0x300000000, 0x200000000, 0x100000000, {0x300000000, 0x200000000, 0x100000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uncompressed << " " << c.compressed << " " << c.offset);
    CentralHeaderFields f;
    f.name = "x";
    f.uncompressed = c.uncompressed;
    f.compressed = c.compressed;
    f.local_header_offset = c.offset;
    const auto h = central(f);
    EXPECT_EQ(le(h, 6, 2), c.expected.empty() ? 20u : 45u);
    EXPECT_EQ(le(h, 20, 4), c.compressed > kZip64Limit ? 0xffffffffu : c.compressed);
    EXPECT_EQ(le(h, 24, 4), c.uncompressed > kZip64Limit ? 0xffffffffu : c.uncompressed);
    EXPECT_EQ(le(h, 42, 4), c.offset > kZip64Limit ? 0xffffffffu : c.offset);
    auto extra = test::parse_extra(h, 47, le(h, 30, 2));
    if (c.expected.empty()) {
      EXPECT_TRUE(extra.empty());
      continue;
    }
    ASSERT_EQ(extra.size(), 1u);
    ASSERT_EQ(extra[0].data.size(), 8 * c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(le(extra[0].data, 8 * i, 8), c.expected[i]);
  }
}

// Pins the order Zip64, NTFS, AES when all three are present. A write time alone is enough to
// bring in the NTFS field, and version 51 for AES wins over the 45 that the large offset asks for.
TEST(CentralHeader, EncryptedFileOrder) {
  CentralHeaderFields f;
  f.name = "s";
  f.method = kMethodStored;
  f.encrypted = true;
  f.local_header_offset = 0x100000000;
  f.write_time = ft(9);
  const auto h = central(f);
  EXPECT_EQ(le(h, 6, 2), 51u);
  EXPECT_EQ(le(h, 10, 2), 99u);
  auto extra = test::parse_extra(h, 47, le(h, 30, 2));
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra[0].id, 0x0001);
  EXPECT_EQ(extra[1].id, 0x000a);
  EXPECT_EQ(extra[2].id, 0x9901);
  EXPECT_EQ(extra[2].data[5], 0);  // actual method: stored
}

// The choice is made from the input size, allowing for output larger than the input. For stored
// data the switch lies exactly between 0xfffeffff and 0xffff0000; deflated data needs it earlier,
// already at 0xfff00000.
TEST(LocalHeader, Zip64ChoiceHoldsForDataThatGrew) {
  struct Case {
    const char* what;
    uint64_t size;
    bool stored, encrypted, zip64;
  };
  const Case cases[] = {
      {"small files never need it", 100 * kPieceBytes, false, false, false},
      // Stored data has exactly its size (plus 28 bytes when encrypted).
      {"stored just below", 0xfffeffff, true, false, false},
      {"stored and encrypted just below", 0xfffeffff, true, true, false},
      {"stored above", 0xffff0000, true, false, true},
      // Deflate of incompressible data below 0xfffeffff bytes can still pass
      // 0xffffffff bytes: such a file gets Zip64 fields in its local header.
      {"deflated near the limit", 0xfff00000, false, false, true},
      {"deflated and encrypted well below", 0xf0000000, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_header_needs_zip64(c.size, c.stored, c.encrypted), c.zip64) << c.what;
  }
}

TEST(EndRecords, EmptyArchiveIsOneEndRecord) {
  const auto e = build_end_records(0, 0, 0);
  // The 22 bytes are the signature and zeros: counts, size, offset and comment length are all 0.
  std::vector<uint8_t> expected(22, 0);
  expected[0] = 0x50, expected[1] = 0x4b, expected[2] = 5, expected[3] = 6;
  EXPECT_EQ(e, expected);
}

TEST(EndRecords, Zip64Boundaries) {
  struct Case {
    uint64_t offset, size, entries;
    bool zip64;
  };
  // One value at its limit is enough to add the Zip64 records: 65535 entries, or a size or offset
  // of 0xffffffff. One less in each still fits.
  const Case cases[] = {
      {100, 200, 65534, false},       {100, 200, 65535, true},         {0xfffffffe, 10, 1, false},
      {0xffffffff, 10, 1, true},      {10, 0xfffffffe, 1, false},      {10, 0xffffffff, 1, true},
      {0x123456789, 0x1000, 70000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " " << c.size << " " << c.entries);
    const auto e = build_end_records(c.offset, c.size, c.entries);
    // With Zip64 there are 56 bytes of end record, 20 of locator and the usual 22, together 98.
    ASSERT_EQ(e.size(), c.zip64 ? 98u : 22u);
    // The classic end record comes last in either form, so it starts at 0 or at 76.
    const size_t eocd = e.size() - 22;
    EXPECT_EQ(le(e, eocd, 4), 0x06054b50u);
    const uint64_t count16 = c.entries >= 0xffff ? 0xffff : c.entries;
    EXPECT_EQ(le(e, eocd + 8, 2), count16);
    EXPECT_EQ(le(e, eocd + 10, 2), count16);
    // The record holds size before offset, the reverse of the builder's argument order.
    EXPECT_EQ(le(e, eocd + 12, 4), std::min<uint64_t>(c.size, 0xffffffff));
    EXPECT_EQ(le(e, eocd + 16, 4), std::min<uint64_t>(c.offset, 0xffffffff));
    if (!c.zip64) continue;
    EXPECT_EQ(le(e, 0, 4), 0x06064b50u);
    // This length leaves out the signature and itself: 56 - 4 - 8 = 44.
    EXPECT_EQ(le(e, 4, 8), 44u);
    EXPECT_EQ(le(e, 12, 2), 45u);
    // The 64-bit fields hold the true values, including those that also fit the classic record.
    EXPECT_EQ(le(e, 24, 8), c.entries);
    EXPECT_EQ(le(e, 32, 8), c.entries);
    EXPECT_EQ(le(e, 40, 8), c.size);
    EXPECT_EQ(le(e, 48, 8), c.offset);
    EXPECT_EQ(le(e, 56, 4), 0x07064b50u);
    EXPECT_EQ(le(e, 64, 8), c.offset + c.size);  // the Zip64 end record follows the directory
    EXPECT_EQ(le(e, 72, 4), 1u);
  }
}

}  // namespace
}  // namespace quelva
