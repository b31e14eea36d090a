/*
 * Turns the folder tree into what the browse window shows: ordered or searched rows, cell texts,
 * status texts and icon keys. Case mapping lies at the bottom; search and extensions use it
 * directly, natural_compare through a folding of its own. compare_entries builds on
 * natural_compare and serves both presort_children and build_rows, so rows sorted ahead in the
 * same order need only a check. Rows are entry indices into the tree, where entry 0 is the root
 * and parents precede their children. No state is kept between calls.
 */
#include "gui/browse/rows.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "core/utf8.h"
#include "gui/win/describe.h"

namespace quelva::gui {

namespace {

// Code points from `first` to `last`, counted in steps of `stride`, that map by adding `delta`.
// With first 0x100, stride 2 and delta 1, 0x102 maps to 0x103 while 0x101 is skipped and stays as
// it is.
struct CaseRun {
  uint32_t first, last;
  int32_t delta;
  uint32_t stride;
};
// A code point whose mapping is spelled out as UTF-8 text, which lets one character become
// several.
struct CaseSpecial {
  uint32_t cp;
  const char* utf8;
};

#include "gui/browse/case_tables.inc"

// Up to three code points.
struct Mapped {
  uint32_t cp[3];
  size_t n = 0;
};

// The special mappings are tried first and win over the runs. The runs must be sorted by `first`,
// because they are searched by halving; a code point that neither table covers maps to itself.
template <size_t R, size_t S>
Mapped map_case(uint32_t cp, const CaseRun (&runs)[R], const CaseSpecial (&special)[S]) {
  Mapped m;
  for (const CaseSpecial& sp : special) {
    if (sp.cp != cp) continue;
    std::string_view s = sp.utf8;
    // The bound on m.n keeps a longer mapping from writing past the three places in Mapped.
    for (size_t i = 0; i < s.size() && m.n < 3;) {
      size_t len = 1;
      m.cp[m.n++] = decode_utf8(s, i, len);
      i += len;
    }
    return m;
  }
  // The last run that starts at or before cp.
  auto it = std::upper_bound(std::begin(runs), std::end(runs), cp,
                             [](uint32_t c, const CaseRun& r) { return c < r.first; });
  m.n = 1;
  m.cp[0] = cp;
  // No run starts at or before cp, so std::prev below would step in front of the table.
  if (it == std::begin(runs)) return m;
  const CaseRun& r = *std::prev(it);
  // The search made sure that cp >= r.first, so the unsigned difference cannot wrap. The sum is
  // taken in 64 signed bits because delta may be negative.
  if (cp <= r.last && (cp - r.first) % r.stride == 0) m.cp[0] = static_cast<uint32_t>(int64_t(cp) + r.delta);
  return m;
}

Mapped lower_cp(uint32_t cp) { return map_case(cp, kLowerRuns, kLowerSpecial); }
Mapped upper_cp(uint32_t cp) { return map_case(cp, kUpperRuns, kUpperSpecial); }

// The lower-case form natural_compare uses: a table for Latin-1, the
// Unicode mapping above it.
Mapped fold_for_compare(uint32_t cp) {
  Mapped m;
  // Capitals lie 0x20 below their small letters here: 0xC0 becomes 0xE0. 0xD7, the multiplication
  // sign, sits among them but is no letter and must stay.
  if (cp < 0x100) {
    m.n = 1;
    if (cp >= 'A' && cp <= 'Z') cp += 0x20;
    else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;
    m.cp[0] = cp;
    return m;
  }
  return lower_cp(cp);
}

// `from` and `to`: the ASCII letters a mapping changes ('A', 'a' to lower).
template <class Map>
std::string map_text(std::string_view text, Map map, char from, char to) {
  std::string out;
  // Only a first guess, since a mapped character may take more or fewer bytes than the one it
  // replaces.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // ASCII needs no table.
      out.push_back(c >= from && c <= from + 25 ? static_cast<char>(c - from + to) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 1;
    const Mapped m = map(decode_utf8(text, i, len));
    for (size_t k = 0; k < m.n; ++k) append_utf8(out, m.cp[k]);
    i += len;
  }
  return out;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_digit(uint32_t cp) { return cp >= '0' && cp <= '9'; }

// Reduces a result to -1, 0 or 1, as std::string_view::compare promises only a sign;
// compare_entries can then negate it without overflow.
int sign_of(int v) { return (v > 0) - (v < 0); }

// Compares optional values, an absent one below a present one.
template <class T>
int compare_optional(const std::optional<T>& a, const std::optional<T>& b) {
  if (a && b) return *a < *b ? -1 : (*b < *a ? 1 : 0);
  return int(a.has_value()) - int(b.has_value());
}

// Tests the room left before adding, so the sum stops at UINT64_MAX instead of wrapping to a small
// size.
uint64_t add_saturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

constexpr const char* kDot = " \u00b7 ";

}  // namespace

// A click on the current column turns its direction round; a new column starts ascending for names
// and descending for the others. Columns outside 0 to 3 change nothing.
SortOrder sort_after_click(SortOrder current, int column) {
  if (column < 0 || column > 3) return current;
  if (current.column == column) return {current.column, !current.ascending};
  return {static_cast<uint8_t>(column), column == kSortName};
}

// --- text helpers -------------------------------------------------------------

std::string unicode_lower(std::string_view text) { return map_text(text, lower_cp, 'A', 'a'); }
std::string unicode_upper(std::string_view text) { return map_text(text, upper_cp, 'a', 'A'); }

// Trims both ends and keeps white space inside: "  a b " gives "a b". The result is a view into
// `text`, which must outlive it.
std::string_view trim_unicode_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 1;
    if (!is_unicode_space(decode_utf8(text, begin, len))) break;
    begin += len;
  }
  // UTF-8 is decoded forwards only, so the end is found by scanning on and noting where each
  // visible character stops. Text of white space alone leaves end at begin, an empty view.
  size_t end = begin;
  // The end of the last character that is not white space.
  for (size_t i = begin; i < text.size();) {
    size_t len = 1;
    const bool space = is_unicode_space(decode_utf8(text, i, len));
    i += len;
    if (!space) end = i;
  }
  return text.substr(begin, end - begin);
}

// Gives the needle the same lower case that search_matches applies to names. A box of white space
// alone gives an empty needle, which build_rows takes as no search.
std::string search_text(std::string_view box_text) { return unicode_lower(trim_unicode_space(box_text)); }

// --- order --------------------------------------------------------------------

std::string_view take_digit_run(std::string_view s, size_t& pos) {
  // `pos` is left just past the run. The digits stay text, so a number of any length can be
  // compared without overflow.
  const size_t start = pos;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  return s.substr(start, pos - start);
}

// Compares digit runs by value and other characters without regard to case. For "a2" and "a10" the
// letters match, then "2" is shorter than "10", so "a2" comes first. When one text ends, the
// shorter goes first. Zero is returned only for identical bytes: "a01" and "a1" tie in the loop
// and are then ordered by their bytes.
int natural_compare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i >= a.size()) return -1;
    if (j >= b.size()) return 1;
    size_t la = 1, lb = 1;
    const unsigned char ba = static_cast<unsigned char>(a[i]), bb = static_cast<unsigned char>(b[j]);
    // The common case, two ASCII letters or signs, without decoding.
    if (ba < 0x80 && bb < 0x80 && !(is_digit(ba) && is_digit(bb))) {
      const uint32_t fa = (ba >= 'A' && ba <= 'Z') ? ba + 0x20 : ba;
      const uint32_t fb = (bb >= 'A' && bb <= 'Z') ? bb + 0x20 : bb;
      if (fa != fb) return fa < fb ? -1 : 1;
      ++i, ++j;
      continue;
    }
    const uint32_t ca = ba < 0x80 ? ba : decode_utf8(a, i, la);
    const uint32_t cb = bb < 0x80 ? bb : decode_utf8(b, j, lb);
    if (is_digit(ca) && is_digit(cb)) {
      std::string_view ra = take_digit_run(a, i);
      std::string_view rb = take_digit_run(b, j);
      // For a run of zeros find_first_not_of returns npos, and min turns that into the whole
      // length: "000" becomes empty and equals "0". Without leading zeros the longer run is the
      // larger number, and runs of equal length compare digit by digit.
      ra.remove_prefix(std::min(ra.find_first_not_of('0'), ra.size()));
      rb.remove_prefix(std::min(rb.find_first_not_of('0'), rb.size()));
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb)) return sign_of(c);
      // take_digit_run has already moved i and j, so the steps at the end of the loop must be
      // skipped.
      continue;
    }
    if (ca != cb) {
      const Mapped fa = fold_for_compare(ca);
      const Mapped fb = fold_for_compare(cb);
      // Folding may give up to three code points; when one sequence is the beginning of the other,
      // the shorter goes first.
      for (size_t k = 0; k < fa.n || k < fb.n; ++k) {
        if (k >= fa.n) return -1;
        if (k >= fb.n) return 1;
        if (fa.cp[k] != fb.cp[k]) return fa.cp[k] < fb.cp[k] ? -1 : 1;
      }
    }
    i += la;
    j += lb;
  }
  // Equal but for case and leading zeros: the plain bytes decide.
  return sign_of(a.compare(b));
}

// Whether `a` goes before `b`, as a strict order for the standard sorts. Folders are settled
// before the direction is applied, so they stay on top in descending order too.
bool compare_entries(const BrowseEntry& a, const BrowseEntry& b, SortOrder order) {
  if (a.is_folder() != b.is_folder()) return a.is_folder();
  int c = 0;
  switch (order.column) {
    case kSortSize:
      c = a.size < b.size ? -1 : (b.size < a.size ? 1 : 0);
      break;
    case kSortPacked:
      c = compare_optional(a.packed_size, b.packed_size);
      break;
    case kSortModified: {
      // Compared as signed numbers, so a time with the top bit set goes before the others instead
      // of after them.
      auto signed_time = [](const std::optional<FileTime>& t) {
        return t ? std::optional<int64_t>(static_cast<int64_t>(t->value)) : std::nullopt;
      };
      c = compare_optional(signed_time(a.modified), signed_time(b.modified));
      break;
    }
    default:
      c = natural_compare(a.name, b.name);
      break;
  }
  // This turns absent values round as well: they come first in ascending order and last in
  // descending order.
  if (!order.ascending) c = -c;
  // Equal sizes or times fall back to the name, which runs upwards whatever the direction.
  if (c == 0) c = natural_compare(a.name, b.name);
  return c < 0;
}

// --- rows -----------------------------------------------------------------------

std::vector<EntryIndex> search_matches(const std::vector<BrowseEntry>& tree, EntryIndex folder,
                                       std::string_view needle) {
  std::vector<EntryIndex> out;
  if (folder >= tree.size()) return out;
  // Whether each entry lies below the folder, decided in entry order:
  // a parent always comes before its children.
  std::vector<char> below(tree.size(), 0);
  // Starts at 1, as the root is never a match.
  for (EntryIndex i = 1; i < tree.size(); ++i) {
    const EntryIndex p = tree[i].parent;
    // One pass is enough because below[p] is settled before its children are reached. With folder
    // 2, entry 5 with parent 2 is below it, and so is entry 7 with parent 5. The folder itself is
    // not among its own matches.
    below[i] = p == folder || (p != 0 && below[p]);
    // Only the name is searched, not the path, and the needle must already be in lower case, as
    // search_text returns it.
    if (below[i] && unicode_lower(tree[i].name).find(needle) != std::string::npos) out.push_back(i);
  }
  return out;
}

std::vector<EntryIndex> build_rows(const std::vector<BrowseEntry>& tree, EntryIndex folder, std::string_view needle,
                                   SortOrder order) {
  if (folder >= tree.size()) return {};
  // Copies the child list, so sorting the rows leaves the tree as it was.
  std::vector<EntryIndex> rows = needle.empty() ? tree[folder].children : search_matches(tree, folder, needle);
  auto before = [&](EntryIndex a, EntryIndex b) { return compare_entries(tree[a], tree[b], order); };
  // One pass when the rows are in order already (presort_children).
  if (!std::is_sorted(rows.begin(), rows.end(), before)) std::stable_sort(rows.begin(), rows.end(), before);
  return rows;
}

void presort_children(std::vector<BrowseEntry>& tree, SortOrder order) {
  for (BrowseEntry& e : tree) {
    if (e.children.size() < 2) continue;
    // Only the lists of indices are reordered. The entries stay where they are, so every index and
    // parent number remains valid during and after the sort.
    std::stable_sort(e.children.begin(), e.children.end(),
                     [&](EntryIndex a, EntryIndex b) { return compare_entries(tree[a], tree[b], order); });
  }
}

// `keep` holds entry indices, which survive a new sort or search; the result holds their row
// positions in the new rows, in ascending order. Entries no longer shown are left out.
std::vector<size_t> rows_to_reselect(const std::vector<EntryIndex>& rows, const std::unordered_set<EntryIndex>& keep) {
  std::vector<size_t> out;
  if (keep.empty()) return out;
  for (size_t r = 0; r < rows.size(); ++r)
    if (keep.count(rows[r])) out.push_back(r);
  return out;
}

std::optional<size_t> row_of(const std::vector<EntryIndex>& rows, EntryIndex entry) {
  auto it = std::find(rows.begin(), rows.end(), entry);
  if (it == rows.end()) return std::nullopt;
  return static_cast<size_t>(it - rows.begin());
}

std::optional<size_t> row_to_focus_after_enter(const std::vector<BrowseEntry>& tree,
                                               const std::vector<EntryIndex>& rows, EntryIndex previous,
                                               EntryIndex folder) {
  if (previous >= tree.size()) return std::nullopt;
  // Walk up from the folder we came from to the child of the new folder on
  // its chain.
  for (EntryIndex x = previous;; x = tree[x].parent) {
    // With `folder` 2, previous 9 below 4 and 4 below 2, the walk passes 9 and finds the row of 4.
    // The first test keeps the folder itself from being taken for its own child. When `folder` is
    // not above `previous`, the walk ends at the root and nothing gets the focus.
    if (x != folder && tree[x].parent == folder) return row_of(rows, x);
    if (x == 0) return std::nullopt;
  }
}

// --- texts ------------------------------------------------------------------------

std::string count_text(uint64_t n, std::string_view word) {
  std::string out = std::to_string(n);
  out += ' ';
  out += word;
  if (n != 1) out += 's';
  return out;
}

// Only the last extension counts: "a.tar.gz" gives "GZ". A name whose only dot is the first
// character, such as ".zip", has none.
std::string archive_extension(std::string_view archive_name) {
  if (archive_name == "..") return {};
  const size_t dot = archive_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return unicode_upper(archive_name.substr(dot + 1));
}

std::string status_left_text(const std::vector<BrowseEntry>& tree, const std::vector<EntryIndex>& rows,
                             const std::vector<EntryIndex>& selected) {
  if (!selected.empty()) {
    uint64_t bytes = 0;
    for (EntryIndex e : selected)
      if (e < tree.size()) bytes = add_saturating(bytes, tree[e].size);
    return std::to_string(selected.size()) + " selected" + kDot + format_size(bytes);
  }
  uint64_t folders = 0, files = 0, bytes = 0;
  for (EntryIndex e : rows) {
    if (e >= tree.size()) continue;
    (tree[e].is_folder() ? folders : files) += 1;
    bytes = add_saturating(bytes, tree[e].size);
  }
  return count_text(folders, "folder") + kDot + count_text(files, "file") + kDot + format_size(bytes);
}

std::string status_right_text(const std::vector<BrowseEntry>& tree, std::string_view archive_name,
                              const std::optional<std::string>& note) {
  // Without a tree there is no root to sum up, so the note stands alone.
  if (tree.empty()) return std::string(note ? *note : std::string());
  const BrowseEntry& root = tree[0];
  std::string summary =
      archive_extension(archive_name) + kDot + count_text(root.file_count, "file") + kDot + format_size(root.size);
  // An unknown or zero packed size is left out, arrow included.
  if (root.packed_size && *root.packed_size != 0) summary += " \u2192 " + format_size(*root.packed_size);
  if (note) return *note + "     " + summary;
  return summary;
}

std::string name_cell(const std::vector<BrowseEntry>& tree, EntryIndex entry, EntryIndex folder, bool searching) {
  if (entry >= tree.size()) return {};
  const BrowseEntry& e = tree[entry];
  if (!searching) return e.name;
  if (folder == 0 || folder >= tree.size()) return e.path;
  // Search results show paths relative to the folder: in "a/b", "a/b/c/d.txt" becomes "c/d.txt".
  // The test for '/' keeps "a/bc" from being cut as if it lay in "a/b".
  const std::string& base = tree[folder].path;
  if (e.path.size() > base.size() && e.path.compare(0, base.size(), base) == 0 && e.path[base.size()] == '/')
    return e.path.substr(base.size() + 1);
  return e.path;
}

std::string size_cell(const BrowseEntry& e) { return format_size(e.size); }

std::string packed_cell(const BrowseEntry& e) { return e.packed_size ? format_size(*e.packed_size) : std::string(); }

std::string modified_cell(const BrowseEntry& e) {
  // The cell stays empty both for an entry without a time and for a time that cannot be converted
  // to local time.
  if (!e.modified) return {};
  const std::optional<CivilTime> t = local_time_zone(*e.modified);
  if (!t) return {};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(t->year), t->month, t->day,
                t->hour, t->minute);
  return buf;
}

// "Photo.JPG" gives "jpg", so files that differ only in the case of their extension share a key.
// Folders all share "/", and names without an extension, ".profile" among them, get an empty key.
std::string icon_key(const BrowseEntry& e) {
  if (e.is_folder()) return "/";
  const size_t dot = e.name.rfind('.');
  if (dot == std::string::npos || dot == 0 || e.name == "..") return {};
  return unicode_lower(std::string_view(e.name).substr(dot + 1));
}

// --- engine options -----------------------------------------------------------------

Options browse_worker_options(const std::optional<std::string>& password, const VolumeResolver& volumes) {
  // The selection is left at its default here; plan_open fills it in for a single entry.
  Options o;
  o.password = password;
  o.volumes = volumes;
  o.threads = 0;
  o.conflict = ConflictPolicy::overwrite();
  return o;
}

}  // namespace quelva::gui
