// The browse window's folder tree.
//
// Archives list their members as a flat run of paths, often without rows
// for the folders that hold them. build_folder_tree turns the rows of a
// listing into a tree of BrowseEntry records addressed by index:
//
//   - index 0 is the root folder (empty name and path);
//   - a child's index is always greater than its parent's, so one backward
//     pass sums every folder's subtree before the folder is added to its own
//     parent;
//   - folders that no row names are made on the way (outermost first) and
//     have no time; a later row for such a folder only gives it its time;
//   - a second row with the same path merges into the first entry;
//   - a folder's size and file count are the totals of everything below it;
//     its packed size is known only when it is known for every entry below
//     (an empty folder: 0).
//
// The build is linear: one hash lookup per row and per missing folder
// level, one append per new entry, one backward pass for the totals. It
// never recurses. Every folder keeps its full path, so a deep name costs
// the square of its length: rows deeper than TreeLimits::max_depth parts or
// longer than max_path bytes (no system could extract them) are left out,
// and so is every row that would take the paths kept past path_budget
// bytes. A hostile archive thus costs bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records.h"

namespace quelva::gui {

// An index into the tree; 0 is the root.
using EntryIndex = size_t;

constexpr uint8_t kEntryFile = 0;
constexpr uint8_t kEntryFolder = 1;

struct BrowseEntry {
  // File: the row's packed size. Folder: the sum over everything below,
  // present only when present for every entry below.
  std::optional<uint64_t> packed_size;
  std::string name;  // the part of `path` after its last '/'; empty for the root
  std::string path;  // normalised archive path, parts joined by '/'; unique in a tree
  std::vector<EntryIndex> children;  // in the order they were made
  uint64_t size = 0;        // file: the row's size; folder: the sum below (saturating)
  uint64_t file_count = 0;  // file: 1; folder: the files below at any depth
  EntryIndex parent = 0;    // 0 for the top level and the root itself
  std::optional<FileTime> modified;  // none for folders no row names
  uint8_t kind = kEntryFile;         // kEntryFile or kEntryFolder

  bool is_folder() const { return kind == kEntryFolder; }
};

// Maps each entry's path to its index while a tree is built (the root is
// not in it). Looked up by string_view without making a string.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PathIndex = std::unordered_map<std::string, EntryIndex, PathHash, std::equal_to<>>;

struct TreeLimits {
  size_t max_depth = 1024;
  size_t max_path = 32767;
  size_t path_budget = size_t(512) << 20;
};

// The tree of `rows`, root first. No rows: the root alone, with size 0,
// file count 0 and packed size 0. `left_out`, when given, counts the rows
// the limits left out.
std::vector<BrowseEntry> build_folder_tree(std::vector<ListEntry> rows, const TreeLimits& limits = {},
                                           size_t* left_out = nullptr);

// The index of the folder `path` (empty: the root), made with its missing
// ancestors when absent. An entry already at that path is returned
// whatever its kind.
EntryIndex ensure_folder(std::vector<BrowseEntry>& tree, PathIndex& index, std::string_view path);

// Appends an entry at `path` below `parent` and returns its index; its
// sizes, counts and time are left empty.
EntryIndex add_tree_entry(std::vector<BrowseEntry>& tree, EntryIndex parent, std::string path, bool folder);

// The folder chain from the root to `folder`, root first.
std::vector<EntryIndex> folder_chain(const std::vector<BrowseEntry>& tree, EntryIndex folder);

// Whether `ancestor` lies on the parent chain of `entry` (an entry is not
// its own ancestor; the root is everyone else's).
bool is_below(const std::vector<BrowseEntry>& tree, EntryIndex entry, EntryIndex ancestor);

// The number of folder entries other than the root.
uint64_t count_folders(const std::vector<BrowseEntry>& tree);

}  // namespace quelva::gui
