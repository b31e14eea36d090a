// The browse list's rows, their order and the texts around them, as plain
// functions over the folder tree, so that the window only moves the results
// into its controls.
//
//   - build_rows: the current folder's children, or the entries below it
//     whose names hold the search text, sorted stably by compare_entries:
//     folders before files always, then the sort column, then the name;
//   - natural_compare: names compared character by character without case,
//     runs of ASCII digits by their value (file2 before file10), ties broken
//     by the plain UTF-8 bytes so that different names are never equal;
//   - the two status strip texts, the cell texts and the icon key;
//   - browse_worker_options, the engine Options of the window's workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/records.h"
#include "gui/browse/tree.h"

namespace quelva::gui {

// Column numbers, as the list numbers its columns.
enum SortColumn : uint8_t { kSortName = 0, kSortSize = 1, kSortPacked = 2, kSortModified = 3 };

struct SortOrder {
  uint8_t column = kSortName;
  bool ascending = true;
};

// The order after a click on column `column` (0..3): the same column flips
// the direction; another column starts ascending for Name and descending
// (largest, newest first) for the others. Other columns change nothing.
SortOrder sort_after_click(SortOrder current, int column);

// --- text helpers ---------------------------------------------------------

// Unicode lower and upper case of UTF-8 text (full mappings: one character
// may become up to three). Invalid bytes become U+FFFD.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);
// The search box's text as a search: trimmed and lower-cased; empty means
// no search.
std::string search_text(std::string_view box_text);

// --- order ----------------------------------------------------------------

// The run of ASCII digits starting at s[pos] (which must be a digit);
// `pos` is left at the first non-digit or the end.
std::string_view take_digit_run(std::string_view s, size_t& pos);
// Negative, zero or positive as a sorts before, with or after b. Zero only
// for byte-identical names.
int natural_compare(std::string_view a, std::string_view b);
// Whether a goes before b.
bool compare_entries(const BrowseEntry& a, const BrowseEntry& b, SortOrder order);

// --- rows -----------------------------------------------------------------

// The entries below `folder` at any depth (never the folder itself, never
// the root) whose lower-cased name holds `needle` (already lower-cased), in
// entry order.
std::vector<EntryIndex> search_matches(const std::vector<BrowseEntry>& tree, EntryIndex folder,
                                       std::string_view needle);
// The rows for the folder and search (empty needle: the folder's
// children), sorted.
std::vector<EntryIndex> build_rows(const std::vector<BrowseEntry>& tree, EntryIndex folder, std::string_view needle,
                                   SortOrder order);
// Puts every folder's children in `order`. The order of the children is
// not seen otherwise (build_rows sorts, and different names never compare
// equal), so the listing thread does this once and the window's first
// build_rows for a large folder finds them sorted already.
void presort_children(std::vector<BrowseEntry>& tree, SortOrder order = {});
// The row numbers whose entries are in `keep`, ascending.
std::vector<size_t> rows_to_reselect(const std::vector<EntryIndex>& rows, const std::unordered_set<EntryIndex>& keep);
// The row that shows `entry`, if any.
std::optional<size_t> row_of(const std::vector<EntryIndex>& rows, EntryIndex entry);
// The row to focus after entering `folder` from `previous`: the row of the
// child of `folder` through which `previous` lies below it; nothing when
// there is none among the rows (the caller then focuses row 0).
std::optional<size_t> row_to_focus_after_enter(const std::vector<BrowseEntry>& tree,
                                               const std::vector<EntryIndex>& rows, EntryIndex previous,
                                               EntryIndex folder);

// --- texts ----------------------------------------------------------------

// "1 file", "0 files", "12 folders".
std::string count_text(uint64_t n, std::string_view word);
// The text after the last '.' of the name, upper-cased; empty when there is
// no dot, only a leading one, or the name is "..".
std::string archive_extension(std::string_view archive_name);

// The left status text: with a selection "3 selected \u00b7 1.2 MB", else
// "1 folder \u00b7 2 files \u00b7 <size of all rows>".
std::string status_left_text(const std::vector<BrowseEntry>& tree, const std::vector<EntryIndex>& rows,
                             const std::vector<EntryIndex>& selected);
// The right status text: "ZIP \u00b7 12 files \u00b7 3.0 MB[ \u2192 1.0 MB]",
// after the note and five spaces when there is a note.
std::string status_right_text(const std::vector<BrowseEntry>& tree, std::string_view archive_name,
                              const std::optional<std::string>& note);

// Cell texts of the list. `searching`: the search box holds non-blank text
// (the Name column then shows the path relative to `folder`).
std::string name_cell(const std::vector<BrowseEntry>& tree, EntryIndex entry, EntryIndex folder, bool searching);
std::string size_cell(const BrowseEntry& e);
std::string packed_cell(const BrowseEntry& e);
// "%Y-%m-%d %H:%M" in the local time zone; empty without a time or out of
// range.
std::string modified_cell(const BrowseEntry& e);
// "/" for folders; a file's lower-cased extension (empty without one).
std::string icon_key(const BrowseEntry& e);
// --- engine options -------------------------------------------------------

// The Options of a browse worker: the password, no selection, the window's
// volume resolver, all processors, no progress, overwrite.
Options browse_worker_options(const std::optional<std::string>& password, const VolumeResolver& volumes);

}  // namespace quelva::gui
