// The one UTF-8 decoder against the sequences that must not pass: a lossy
// name, a validated command-line value and a quoted error text all rest on it.
#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"

namespace quelva {
namespace {

// Holds the UTF-8 and UTF-16 conversions to exact results, where malformed input turns into
// U+FFFD, spelled in UTF-8 by this constant, instead of stopping the conversion. Whole strings go
// through is_valid_utf8 and utf8_lossy first; then decode_utf8, append_utf8 and the UTF-16
// functions are taken one code point at a time and checked against each other, so that the two
// directions agree.
const std::string kFffd = "\xEF\xBF\xBD";

// The strings are built from plain literals, which end at the first zero byte, so a row cannot
// hold an embedded NUL this way.
struct Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;  // utf8_lossy of the bytes
};

// Must stay below kFffd, which its rows use while they are initialised at start-up. A broken
// sequence gives one U+FFFD for each of its bytes: E2 82 followed by x becomes two of them and
// then x.
const Case kCases[] = {
    {"ascii", "plain/name.txt", true, "plain/name.txt"},
    {"two three four bytes", "gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xF0\x9F\x98\x80", true,
     "gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xF0\x9F\x98\x80"},
    {"the replacement character itself", "\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},
    {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"stray continuation byte", "a\x80z", false, "a" + kFffd + "z"},
    {"byte that never occurs", "\xFF", false, kFffd},
    {"cut short at the end", "ab\xC3", false, "ab" + kFffd},
    {"cut short by ASCII", "\xE2\x82x", false, kFffd + kFffd + "x"},
    {"overlong slash", "\xC0\xAF", false, kFffd + kFffd},
    {"overlong three-byte NUL", "\xE0\x80\x80", false, kFffd + kFffd + kFffd},
    {"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
};

TEST(Utf8, ValidityAndLossyConversion) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    // The replaced text must itself pass the check, or a caller could not hand it on as UTF-8.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

// Walks the string by the returned lengths: 1 + 2 + 3 + 4 + 1 = 11 bytes. The stray last byte
// still gives length 1, so a loop like this one moves on over bad input.
TEST(Utf8, DecodeGivesCodePointAndLength) {
  const std::string s = "a\xC3\xBC\xE2\x80\x93\xF0\x9F\x98\x80\x80";
  const std::pair<uint32_t, size_t> want[] = {{'a', 1}, {0xFC, 2}, {0x2013, 3}, {0x1F600, 4}, {0xFFFD, 1}};
  size_t i = 0;
  for (const auto& [cp, len] : want) {
    size_t got_len = 0;
    EXPECT_EQ(decode_utf8(s, i, got_len), cp) << i;
    EXPECT_EQ(got_len, len) << i;
    i += got_len;
  }
  EXPECT_EQ(i, s.size());
}

TEST(Utf8, EncodeRoundTripsAndReplacesWhatIsNoCharacter) {
  // These values sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and
  // 10000, and the two ends of the range.
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    append_utf8(s, cp);
    size_t len;
    EXPECT_EQ(decode_utf8(s, 0, len), cp);
    EXPECT_EQ(len, s.size());
  }
  // The first and last surrogate, and the first value past the highest code point.
  for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u}) {
    std::string s;
    append_utf8(s, bad);
    EXPECT_EQ(s, kFffd) << bad;
  }
}

TEST(Utf8, FromUtf16) {
  EXPECT_EQ(utf16_to_string_lossy(u"C:\\"), "C:\\");
  EXPECT_EQ(utf16_to_string_lossy(u"\u00DCber \U0001F600"), "\xC3\x9C" "ber \xF0\x9F\x98\x80");
  // The arrays have no terminator, so their lengths are passed. The b after the lone high unit
  // must survive and not be taken as its second half.
  const char16_t lone_high[] = {u'a', 0xD83D, u'b'};
  EXPECT_EQ(utf16_to_string_lossy({lone_high, 3}), "a" + kFffd + "b");
  const char16_t lone_low[] = {0xDE00};
  EXPECT_EQ(utf16_to_string_lossy({lone_low, 1}), kFffd);
  const char16_t swapped[] = {0xDE00, 0xD83D};
  EXPECT_EQ(utf16_to_string_lossy({swapped, 2}), kFffd + kFffd);
}

TEST(Utf8, ToUtf16Units) {
  struct Case {
    uint32_t cp;
    std::u16string units;
  };
  // For 1F600, taking off 10000 leaves F600; its upper ten bits 3D give D83D and its lower ten
  // bits 200 give DE00.
  const Case cases[] = {
      {0x41, u"A"},
      {0xFFFF, {char16_t(0xFFFF)}},
      {0x10000, {char16_t(0xD800), char16_t(0xDC00)}},
      {0x1F600, {char16_t(0xD83D), char16_t(0xDE00)}},
      {0x10FFFF, {char16_t(0xDBFF), char16_t(0xDFFF)}},
      {0xD800, {char16_t(0xFFFD)}},  // a surrogate is no code point
      {0x110000, {char16_t(0xFFFD)}},
  };
  for (const Case& c : cases) {
    // Two units are the most a code point needs; n tells how many of them were filled.
    char16_t units[2];
    const size_t n = utf16_units(c.cp, units);
    EXPECT_EQ(std::u16string(units, n), c.units) << std::hex << c.cp;
    // Back to UTF-8, a code point gives the same as append_utf8.
    std::string direct;
    append_utf8(direct, c.cp);
    EXPECT_EQ(utf16_to_string_lossy(std::u16string_view(units, n)), direct) << std::hex << c.cp;
  }
}

}  // namespace
}  // namespace quelva
