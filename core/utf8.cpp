/*
 * Converts between UTF-8 bytes, code points and UTF-16 units, with bad input turned into U+FFFD
 * instead of an error. decode_utf8 alone judges whether a sequence is valid; is_valid_utf8 and
 * utf8_lossy step through a string by the length it reports. append_utf8 writes the replacement
 * characters and all text that comes from UTF-16. No state is kept between calls.
 */
#include "core/utf8.h"

namespace quelva {

namespace {

bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

// `len` starts at 1 and is raised only on success, so a caller that adds it to its index moves
// forward even over bad bytes.
uint32_t decode_utf8(std::string_view s, size_t i, size_t& len) {
  const auto lead = static_cast<unsigned char>(s[i]);
  len = 1;
  if (lead < 0x80) return lead;
  // The length from the lead byte, and the smallest code point that needs it.
  size_t n;
  uint32_t least;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, least = 0x10000;
  } else {
    return kReplacementCharacter;  // a continuation byte, or 0xF8..0xFF
  }
  // Checked against the bytes left, so that the loop below cannot read past the end of a cut-off
  // sequence.
  if (n > s.size() - i) return kReplacementCharacter;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2
  // 82 AC gives 0x2, then 0x82, then 0x20AC.
  uint32_t cp = lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return kReplacementCharacter;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Well-formed bytes can still hold a forbidden value: ED A0 80 passes the loop and gives 0xD800.
  if (cp < least || cp > 0x10FFFF || is_surrogate(cp)) return kReplacementCharacter;
  len = n;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    // U+FFFD itself is three bytes long: a length of 1 means it stood for
    // an invalid byte.
    if (decode_utf8(s, i, len) == kReplacementCharacter && len == 1) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Exact for valid input; a replaced byte grows to three, so the string may still reallocate.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    // ASCII runs are copied as they are.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    size_t len;
    const uint32_t cp = decode_utf8(bytes, i, len);
    if (cp == kReplacementCharacter && len == 1)
      append_utf8(out, kReplacementCharacter);
    else
      out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || is_surrogate(cp)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t utf16_units(uint32_t cp, char16_t (&units)[2]) {
  if (cp > 0x10FFFF || is_surrogate(cp)) cp = kReplacementCharacter;
  if (cp < 0x10000) {
    units[0] = static_cast<char16_t>(cp);
    return 1;
  }
  // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
  cp -= 0x10000;
  units[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

std::string utf16_to_string_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    // A high surrogate without a low one after it consumes one unit only, so the next unit is
    // still read on its own.
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    append_utf8(out, cp);  // an unpaired surrogate becomes U+FFFD
  }
  return out;
}

}  // namespace quelva
