// Texts of the browse window that need no window: the breadcrumb's link
// markup and the reading of a clicked link, the Info text, the list's cell
// texts, icon keys and empty-list text, and the command lines of the child extractions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace quelva::gui {

// One folder of the breadcrumb: its entry index and its label (the archive's
// name for the root, else the folder's name).
struct CrumbFolder {
  uint32_t entry = 0;
  std::string label;
};

// The breadcrumb's markup for the chain from the root to the current folder:
// labels joined by "  \u203a  ", every folder but the last a link
// <a id="N">label</a>, every "<" of a label shown as "\u2039" so that it
// cannot open a tag.
std::string breadcrumb_markup(const std::vector<CrumbFolder>& chain);

// The entry index a clicked link names: decimal digits with at most one
// leading "+"; nothing for an empty id, a lone sign, another character or a
// number past 64 bits.
std::optional<uint64_t> parse_link_id(std::string_view id);

// The extension of a file name upper-cased (ASCII letters): the text after
// the last '.', empty when there is none or the only dot leads the name.
std::string extension_upper(std::string_view name);
// The same lower-cased: the icon key of a file ("" without an extension).
std::string extension_lower(std::string_view name);

// What the Info box says about the open archive.
struct InfoFacts {
  std::string archive_path;  // in full
  std::string archive_name;
  uint64_t files = 0;    // files in the whole archive
  uint64_t folders = 0;  // folder entries other than the root
  uint64_t size = 0;
  std::optional<uint64_t> packed;
  std::optional<uint64_t> archive_file_size;  // absent when the file's metadata cannot be read
  bool encrypted = false;                     // a password is in use
};
std::string info_text(const InfoFacts& f);

// The cell text of a Modified column: local time as "2024-02-03 14:05";
// empty without a time or outside the dates that can be shown.
// `utc_offset_seconds` absent: the system's time zone.
std::string modified_text(std::optional<FileTime> t, std::optional<int64_t> utc_offset_seconds = std::nullopt);

// The Name cell while a search shows results from below the current folder:
// the entry's path with the folder's path and its "/" cut from the front.
std::string path_below(std::string_view entry_path, std::string_view folder_path);

// "No matches" while the search box holds more than blanks, else "This
// folder is empty".
std::string empty_list_text(bool searching);

// Whether a search text is blank: empty, or only white space.
bool is_blank(std::string_view text);

// The archive paths a child extraction gets for "Extract to": nothing means
// the whole archive.
//   selected   paths of the selected rows' entries, in list order
//   shown      paths of all rows shown
// With a selection, its paths with consecutive repetitions kept once.
// Without one: nothing at the root with a blank search, else every row shown.
std::optional<std::vector<std::string>> extract_items(const std::vector<std::string>& selected,
                                                      const std::vector<std::string>& shown, bool at_root,
                                                      bool search_blank);

// Child command lines: t <archive>, and x <archive> -o <folder>, followed by
// --items <list> --base <folder path> when a list is given.
std::vector<std::string> test_arguments(const std::string& archive);
std::vector<std::string> extract_arguments(const std::string& archive, const std::string& output,
                                           const std::optional<std::string>& items_file,
                                           const std::string& base);

}  // namespace quelva::gui
