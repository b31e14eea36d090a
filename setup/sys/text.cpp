/*
 * Maps letter case, compares folder texts and splits command lines, keeping no state between
 * calls. Both case functions run through one mapper with a Windows and a portable branch. The
 * splitters share one template for narrow and wide text, which differs only in whether it first
 * skips a program path.
 */
#include "setup/sys/text.h"

#include <cstdint>
#include <cwctype>

#include "core/utf8.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace quelva::setup {

namespace {

std::string map_case(std::string_view s, bool upper) {
#ifdef _WIN32
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  // Empty text also ends here, since a zero length makes the conversion return 0.
  if (n <= 0) return std::string(s);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  DWORD flags = upper ? LCMAP_UPPERCASE : LCMAP_LOWERCASE;
  // The invariant locale keeps the result independent of the user's language: "i" becomes "I"
  // under Turkish settings too. The mapped length is asked for, not assumed equal to n.
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, w.data(), n, nullptr, 0, nullptr, nullptr, 0);
  if (m <= 0) return std::string(s);
  std::wstring mapped(static_cast<size_t>(m), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, flags, w.data(), n, mapped.data(), m, nullptr, nullptr, 0);
  int k = WideCharToMultiByte(CP_UTF8, 0, mapped.data(), m, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(k), '\0');
  WideCharToMultiByte(CP_UTF8, 0, mapped.data(), m, out.data(), k, nullptr, nullptr);
  return out;
#else
  // Code point by code point; an invalid byte becomes U+FFFD.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    uint32_t c = decode_utf8(s, i, len);
    i += len;
    // ASCII is mapped by hand, so the C library's current locale affects only the other
    // characters.
    if (c < 0x80) {
      if (upper && c >= 'a' && c <= 'z') c -= 32;
      if (!upper && c >= 'A' && c <= 'Z') c += 32;
    } else {
      c = static_cast<uint32_t>(upper ? std::towupper(static_cast<wint_t>(c)) : std::towlower(static_cast<wint_t>(c)));
    }
    append_utf8(out, c);
  }
  return out;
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

// A drive root loses its backslash too: "C:\" becomes "C:". Forward slashes stay.
std::string trim_trailing_backslash(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return std::string(s);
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
          // Backslashes before a quote count in pairs. Four give two backslashes and leave the
          // quote to toggle quoting; three give one backslash and a literal quote. Before anything
          // else, as in C:\dir, the run is kept whole.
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
    // Pushed even when empty, so a lone pair of quotes yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) { return split_args(line, true); }
std::vector<std::wstring> split_command_line(std::wstring_view line) { return split_args(line, true); }
std::vector<std::string> split_arguments(std::string_view text) { return split_args(text, false); }

bool same_dir(std::string_view a, std::string_view b) {
  // "C:\Tools\" equals "c:\tools", but "C:/Tools" does not.
  return ascii_iequal(trim_trailing_backslash(a), trim_trailing_backslash(b));
}

}  // namespace quelva::setup
