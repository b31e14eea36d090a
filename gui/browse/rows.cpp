#include "gui/browse/rows.h"

namespace quelva::gui {

SortOrder sort_after_click(SortOrder current, int) { return current; }
std::string unicode_lower(std::string_view text) { return std::string(text); }
std::string unicode_upper(std::string_view text) { return std::string(text); }
std::string_view trim_unicode_space(std::string_view text) { return text; }
std::string search_text(std::string_view box_text) { return std::string(box_text); }
std::string_view take_digit_run(std::string_view s, size_t& pos) { return s.substr(pos, 0); }
int natural_compare(std::string_view a, std::string_view b) { return a.compare(b); }
bool compare_entries(const BrowseEntry& a, const BrowseEntry& b, SortOrder) { return a.name < b.name; }
std::vector<EntryIndex> search_matches(const std::vector<BrowseEntry>&, EntryIndex, std::string_view) { return {}; }
std::vector<EntryIndex> build_rows(const std::vector<BrowseEntry>& tree, EntryIndex folder, std::string_view,
                                   SortOrder) {
  return tree[folder].children;
}
std::vector<size_t> rows_to_reselect(const std::vector<EntryIndex>&, const std::unordered_set<EntryIndex>&) {
  return {};
}
std::optional<size_t> row_of(const std::vector<EntryIndex>&, EntryIndex) { return std::nullopt; }
std::optional<size_t> row_to_focus_after_enter(const std::vector<BrowseEntry>&, const std::vector<EntryIndex>&,
                                               EntryIndex, EntryIndex) {
  return std::nullopt;
}
std::string count_text(uint64_t, std::string_view word) { return std::string(word); }
std::string archive_extension(std::string_view) { return {}; }
std::string status_left_text(const std::vector<BrowseEntry>&, const std::vector<EntryIndex>&,
                             const std::vector<EntryIndex>&) {
  return {};
}
std::string status_right_text(const std::vector<BrowseEntry>&, std::string_view, const std::optional<std::string>&) {
  return {};
}
std::string name_cell(const std::vector<BrowseEntry>& tree, EntryIndex entry, EntryIndex, bool) {
  return tree[entry].name;
}
std::string size_cell(const BrowseEntry&) { return {}; }
std::string packed_cell(const BrowseEntry&) { return {}; }
std::string modified_cell(const BrowseEntry&) { return {}; }
std::string icon_key(const BrowseEntry&) { return {}; }
Options browse_worker_options(const std::optional<std::string>& password, const VolumeResolver& volumes) {
  Options o;
  o.password = password;
  o.volumes = volumes;
  o.conflict = ConflictPolicy::overwrite();
  return o;
}

}  // namespace quelva::gui
