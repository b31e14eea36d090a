#include "gui/browse/tree.h"

#include <utility>

#include "core/sink.h"

namespace quelva::gui {

namespace {

// The part of `path` before its last '/', or empty.
std::string_view parent_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

EntryIndex find(const PathIndex& index, std::string_view path, bool* found) {
  if (index.empty()) {
    *found = false;
    return 0;
  }
  auto it = index.find(path);
  *found = it != index.end();
  return *found ? it->second : 0;
}

// The bytes of the paths a row would add: its own and those of the
// folders above it not made yet; nothing when it is past the limits.
std::optional<size_t> row_cost(const PathIndex& index, std::string_view p, const TreeLimits& limits) {
  if (p.size() > limits.max_path) return std::nullopt;
  size_t depth = 1;
  for (char c : p) depth += c == '/';
  if (depth > limits.max_depth) return std::nullopt;
  size_t cost = p.size();
  bool found = false;
  for (std::string_view up = parent_path(p); !up.empty(); up = parent_path(up)) {
    find(index, up, &found);
    if (found) break;
    cost += up.size();
  }
  return cost;
}

}  // namespace

EntryIndex add_tree_entry(std::vector<BrowseEntry>& tree, EntryIndex parent, std::string path, bool folder) {
  BrowseEntry e;
  const size_t slash = path.rfind('/');
  e.name = slash == std::string::npos ? path : path.substr(slash + 1);
  e.path = std::move(path);
  e.parent = parent;
  e.kind = folder ? kEntryFolder : kEntryFile;
  const EntryIndex at = tree.size();
  tree.push_back(std::move(e));
  tree[parent].children.push_back(at);
  return at;
}

EntryIndex ensure_folder(std::vector<BrowseEntry>& tree, PathIndex& index, std::string_view path_view) {
  if (path_view.empty()) return 0;
  bool found = false;
  EntryIndex at = find(index, path_view, &found);
  if (found) return at;
  // Our own copy: the caller's text may live in the tree, which grows below.
  const std::string path(path_view);
  // Walk up to the nearest folder that exists, then make the missing ones
  // outermost first. A loop, not a recursion: the depth is the archive's.
  std::vector<std::string_view> missing{std::string_view(path)};
  EntryIndex parent = 0;
  for (std::string_view up = parent_path(path); !up.empty(); up = parent_path(up)) {
    const EntryIndex e = find(index, up, &found);
    if (found) {
      parent = e;
      break;
    }
    missing.push_back(up);
  }
  for (size_t i = missing.size(); i-- > 0;) {
    parent = add_tree_entry(tree, parent, std::string(missing[i]), true);
    tree[parent].packed_size = 0;
    index[std::string(missing[i])] = parent;
  }
  return parent;
}

std::vector<BrowseEntry> build_folder_tree(std::vector<ListEntry> rows, const TreeLimits& limits, size_t* left_out) {
  std::vector<BrowseEntry> tree;
  tree.reserve(rows.size() + 1);
  tree.emplace_back();
  tree[0].packed_size = 0;
  tree[0].kind = kEntryFolder;
  PathIndex index;
  index.reserve(rows.size());

  size_t spent = 0, skipped = 0;
  for (ListEntry& row : rows) {
    std::string p = normalize_entry_name(row.name);
    if (p.empty()) continue;
    const std::optional<size_t> cost = row_cost(index, p, limits);
    if (!cost || *cost > limits.path_budget - spent) {
      ++skipped;
      continue;
    }
    spent += *cost;
    const EntryIndex f = ensure_folder(tree, index, parent_path(p));
    bool found = false;
    const EntryIndex existing = find(index, p, &found);
    if (found) {
      // A repeated path, or a folder made earlier for rows below it: the
      // row lends its time, and a file row its sizes to a file entry.
      BrowseEntry& e = tree[existing];
      if (row.modified) e.modified = row.modified;
      if (!row.is_dir && !e.is_folder()) {
        e.size = row.size;
        e.packed_size = row.packed;
      }
      continue;
    }
    const EntryIndex e = add_tree_entry(tree, f, p, row.is_dir);
    BrowseEntry& entry = tree[e];
    entry.modified = row.modified;
    if (row.is_dir) {
      entry.packed_size = 0;
    } else {
      entry.size = row.size;
      entry.packed_size = row.packed;
      entry.file_count = 1;
    }
    index[std::move(p)] = e;
  }
  if (left_out) *left_out = skipped;

  // Children follow their parents, so walking backwards sums each subtree
  // before it is added to its own parent.
  for (EntryIndex i = tree.size(); i-- > 1;) {
    const BrowseEntry& child = tree[i];
    BrowseEntry& parent = tree[child.parent];
    parent.size = add_saturating(parent.size, child.size);
    parent.file_count = add_saturating(parent.file_count, child.file_count);
    if (parent.packed_size && child.packed_size)
      parent.packed_size = add_saturating(*parent.packed_size, *child.packed_size);
    else
      parent.packed_size.reset();
  }
  return tree;
}

std::vector<EntryIndex> folder_chain(const std::vector<BrowseEntry>& tree, EntryIndex folder) {
  std::vector<EntryIndex> chain;
  if (folder >= tree.size()) folder = 0;
  for (EntryIndex at = folder; at != 0; at = tree[at].parent) chain.push_back(at);
  chain.push_back(0);
  return {chain.rbegin(), chain.rend()};
}

bool is_below(const std::vector<BrowseEntry>& tree, EntryIndex entry, EntryIndex ancestor) {
  if (entry == 0 || entry >= tree.size()) return false;
  for (EntryIndex at = tree[entry].parent;; at = tree[at].parent) {
    if (at == ancestor) return true;
    if (at == 0) return false;
  }
}

uint64_t count_folders(const std::vector<BrowseEntry>& tree) {
  uint64_t n = 0;
  for (size_t i = 1; i < tree.size(); ++i) n += tree[i].is_folder();
  return n;
}

}  // namespace quelva::gui
