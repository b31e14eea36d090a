// UTF-8 text: the program's one decoder, validator and encoder.
//
// A code point of UTF-8 is one lead byte and 0 to 3 continuation bytes
// (10xxxxxx):
//
//   U+0000..U+007F      0xxxxxxx
//   U+0080..U+07FF      110xxxxx 10xxxxxx
//   U+0800..U+FFFF      1110xxxx 10xxxxxx 10xxxxxx
//   U+10000..U+10FFFF   11110xxx 10xxxxxx 10xxxxxx 10xxxxxx
//
// A sequence is invalid when a continuation byte is missing or stands
// alone, when it is longer than the code point needs (an overlong form, as
// C0 AF for '/', which would slip past a check for the short form), when it
// encodes a UTF-16 surrogate (U+D800..U+DFFF), or when it goes past
// U+10FFFF. The lossy conversion replaces each byte that does not start a
// valid sequence with U+FFFD and goes on with the next byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelva {

inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point that starts at s[i] (i < s.size()) and sets `len`
// to its length in bytes. An invalid sequence gives U+FFFD with `len` 1.
uint32_t decode_utf8(std::string_view s, size_t i, size_t& len);

// Whether all of `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// `bytes` as UTF-8 text: every byte that does not start a valid sequence
// becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `cp` (a surrogate or a value past U+10FFFF
// appends U+FFFD).
void append_utf8(std::string& out, uint32_t cp);

// The UTF-16 form of `cp` in units[0..n), n returned: one unit up to U+FFFF,
// a surrogate pair above (a surrogate or a value past U+10FFFF gives
// U+FFFD).
size_t utf16_units(uint32_t cp, char16_t (&units)[2]);

// UTF-16 code units as UTF-8: a surrogate pair becomes one character, an
// unpaired surrogate becomes U+FFFD. Never fails.
std::string utf16_to_string_lossy(std::u16string_view units);

}  // namespace quelva
