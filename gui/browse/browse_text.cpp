/*
 * Builds the strings the browse window shows or hands to a child process, from its arguments
 * alone, except that modified_text asks for the system's time zone when it gets no offset. A
 * breadcrumb link carries its folder's entry index as a decimal id, and parse_link_id reads that
 * number back after a click. For an extraction, extract_items picks the paths, and
 * extract_arguments names a list file only when it is given one.
 */
#include "gui/browse/browse_text.h"

#include <cstdio>

#include "core/decimal.h"
#include "core/utf8.h"
#include "gui/win/describe.h"

namespace quelva::gui {

namespace {

// Going byte by byte is enough for UTF-8: the byte of '<' does not occur inside a longer sequence.
std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '<') {
      out += "\u2039";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and ".profile" gives nothing. "name." also gives nothing, as dot + 1 is
  // then the size, which substr accepts.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string breadcrumb_markup(const std::vector<CrumbFolder>& chain) {
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += "  \u203a  ";
    std::string label = escape_label(chain[i].label);
    if (i + 1 < chain.size()) {
      out += "<a id=\"" + std::to_string(chain[i].entry) + "\">" + label + "</a>";
    } else {
      out += label;
    }
  }
  return out;
}

std::optional<uint64_t> parse_link_id(std::string_view id) { return parse_decimal_u64(id); }

std::string extension_upper(std::string_view name) {
  std::string out(extension_of(name));
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string extension_lower(std::string_view name) {
  std::string out(extension_of(name));
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string info_text(const InfoFacts& f) {
  std::string t = f.archive_path + "\n\n";
  t += "Format: " + extension_upper(f.archive_name) + "\n";
  t += "Files: " + std::to_string(f.files) + "\n";
  t += "Folders: " + std::to_string(f.folders) + "\n";
  t += "Size: " + format_size(f.size);
  // A packed size of 0 is treated like an absent one, and the line is left out.
  if (f.packed && *f.packed != 0) {
    // The product is taken in 128 bits because packed * 100 can pass 64 bits. An empty total gives
    // 100 instead of a division by zero. The division truncates: 2 of 3 bytes shows as 66%.
    unsigned __int128 ratio = f.size == 0 ? 100 : (unsigned __int128)(*f.packed) * 100 / f.size;
    t += "\nPacked: " + format_size(*f.packed) + " (" + std::to_string(uint64_t(ratio)) + "%)";
  }
  if (f.archive_file_size) t += "\nArchive file: " + format_size(*f.archive_file_size);
  if (f.encrypted) t += "\nEncrypted";
  return t;
}

std::string modified_text(std::optional<FileTime> t, std::optional<int64_t> utc_offset_seconds) {
  if (!t) return {};
  std::optional<CivilTime> c = utc_offset_seconds ? civil_time_at_offset(*t, *utc_offset_seconds) : local_time_zone(*t);
  if (!c) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(c->year), c->month, c->day,
                c->hour, c->minute);
  return buf;
}

std::string path_below(std::string_view entry_path, std::string_view folder_path) {
  if (folder_path.empty()) return std::string(entry_path);
  // The slash test keeps the cut on a folder boundary: below "docs", "docs/a.txt" becomes "a.txt",
  // but "docs2/a.txt" stays whole. A path equal to the folder's also stays whole.
  if (entry_path.size() > folder_path.size() && entry_path.substr(0, folder_path.size()) == folder_path &&
      entry_path[folder_path.size()] == '/') {
    return std::string(entry_path.substr(folder_path.size() + 1));
  }
  return std::string(entry_path);
}

std::string empty_list_text(bool searching) { return searching ? "No matches" : "This folder is empty"; }

bool is_blank(std::string_view text) {
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    uint32_t c = decode_utf8(text, i, len);
    bool space = (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                 (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                 c == 0x3000;
    if (!space) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> extract_items(const std::vector<std::string>& selected,
                                                      const std::vector<std::string>& shown, bool at_root,
                                                      bool search_blank) {
  if (!selected.empty()) {
    std::vector<std::string> out;
    for (const std::string& p : selected) {
      // The comparison is with the last path kept, so a, a, b, a gives a, b, a.
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
  if (at_root && search_blank) return std::nullopt;
  // With no rows shown this is an empty list, which differs from nullopt, the whole archive.
  return shown;
}

std::vector<std::string> test_arguments(const std::string& archive) { return {"t", archive}; }

std::vector<std::string> extract_arguments(const std::string& archive, const std::string& output,
                                           const std::optional<std::string>& items_file,
                                           const std::string& base) {
  std::vector<std::string> a{"x", archive, "-o", output};
  // The base goes only with a list; without one it is ignored.
  if (items_file) {
    a.insert(a.end(), {"--items", *items_file, "--base", base});
  }
  return a;
}

}  // namespace quelva::gui
