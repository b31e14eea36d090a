#include "setup/sys/text.h"

#include <cstdint>
#include <cwctype>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quelva::setup {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t min_of_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_of_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

#ifndef _WIN32
// UTF-8 <-> UTF-32 for the portable case mapping; invalid bytes become U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size() || !valid_utf8(s.substr(i, len))) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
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
  return out;
}

#endif

std::string map_case(std::string_view s, bool upper) {
#ifdef _WIN32
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::string(s);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  DWORD flags = upper ? LCMAP_UPPERCASE : LCMAP_LOWERCASE;
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, w.data(), n, nullptr, 0, nullptr, nullptr, 0);
  if (m <= 0) return std::string(s);
  std::wstring mapped(static_cast<size_t>(m), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, flags, w.data(), n, mapped.data(), m, nullptr, nullptr, 0);
  int k = WideCharToMultiByte(CP_UTF8, 0, mapped.data(), m, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(k), '\0');
  WideCharToMultiByte(CP_UTF8, 0, mapped.data(), m, out.data(), k, nullptr, nullptr);
  return out;
#else
  std::u32string u = decode(s);
  for (char32_t& c : u) {
    if (c < 0x80) {
      if (upper && c >= 'a' && c <= 'z') c -= 32;
      if (!upper && c >= 'A' && c <= 'Z') c += 32;
    } else {
      c = static_cast<char32_t>(upper ? std::towupper(static_cast<wint_t>(c)) : std::towlower(static_cast<wint_t>(c)));
    }
  }
  return encode(u);
#endif
}

}  // namespace

std::string upper_case(std::string_view s) { return map_case(s, true); }
std::string lower_case(std::string_view s) { return map_case(s, false); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string trim_trailing_backslash(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return std::string(s);
}

std::string quote_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and one more escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote the run is doubled so it stays literal.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

namespace {

template <class Ch>
std::vector<std::basic_string<Ch>> split_args(std::basic_string_view<Ch> line, bool with_program) {
  std::vector<std::basic_string<Ch>> args;
  size_t i = 0;
  // The program's path: up to the first blank or tab outside quotes; quotes
  // only toggle, backslashes are plain.
  bool quoted = false;
  while (with_program && i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
    if (line[i] == '"') quoted = !quoted;
    ++i;
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::basic_string<Ch> arg;
    quoted = false;
    while (i < line.size()) {
      Ch c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');  // an escaped, literal quote
            ++i;
          }
          // With an even run the quote keeps its meaning: handled next round.
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');  // "" inside quotes is one literal quote
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) { return split_args(line, true); }
std::vector<std::wstring> split_command_line(std::wstring_view line) { return split_args(line, true); }
std::vector<std::string> split_arguments(std::string_view text) { return split_args(text, false); }

bool same_dir(std::string_view a, std::string_view b) {
  return ascii_iequal(trim_trailing_backslash(a), trim_trailing_backslash(b));
}

}  // namespace quelva::setup
