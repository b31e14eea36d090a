// The browse window's folder tree and row order on any names: the bytes are
// cut at '\n' into listing rows (the first byte of each line picks folder or
// file, packed size and time). The tree must keep its shape (children after
// their parent, each entry in exactly one child list, unique paths, totals
// that add up), and natural_compare must be a strict total order: zero only
// for equal names, antisymmetric, and a sort by it checked pairwise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gui/browse/rows.h"
#include "gui/browse/tree.h"

namespace {

using namespace quelva;
using namespace quelva::gui;

int sign(int v) { return (v > 0) - (v < 0); }

uint64_t sat(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

void check_tree(const std::vector<BrowseEntry>& t) {
  if (t.empty() || !t[0].is_folder() || !t[0].path.empty()) std::abort();
  std::vector<int> listed(t.size(), 0);
  std::set<std::string> paths;
  for (size_t i = 0; i < t.size(); ++i) {
    uint64_t size = 0, files = 0, packed = 0;
    bool all_packed = true;
    for (EntryIndex c : t[i].children) {
      if (c <= i || c >= t.size() || t[c].parent != i) std::abort();
      ++listed[c];
      size = sat(size, t[c].size);
      files = sat(files, t[c].file_count);
      if (t[c].packed_size)
        packed = sat(packed, *t[c].packed_size);
      else
        all_packed = false;
    }
    if (i > 0 && !paths.insert(t[i].path).second) std::abort();
    if (!t[i].is_folder()) continue;
    // A folder's totals are its children's, saturating (in any order).
    if (t[i].file_count != files || t[i].size != size) std::abort();
    if (t[i].packed_size.has_value() != all_packed || (all_packed && *t[i].packed_size != packed)) std::abort();
  }
  for (size_t i = 1; i < t.size(); ++i)
    if (listed[i] != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<ListEntry> rows;
  std::vector<std::string> names;
  for (size_t start = 0; start < text.size() && rows.size() < 4096;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const uint8_t flags = static_cast<uint8_t>(line[0]);
    ListEntry row;
    row.name = std::string(line.substr(1));
    row.is_dir = flags & 1;
    row.size = flags & 2 ? UINT64_MAX - flags : flags;
    if (flags & 4) row.packed = flags >> 3;
    if (flags & 8) row.modified = FileTime{uint64_t(flags) << 40};
    names.push_back(row.name);
    rows.push_back(std::move(row));
  }

  TreeLimits limits;
  limits.path_budget = 1 << 20;
  std::vector<BrowseEntry> tree = build_folder_tree(rows, limits);
  check_tree(tree);

  // The order: every pair of the first names, then a sort checked pairwise.
  names.resize(std::min<size_t>(names.size(), 64));
  for (const std::string& a : names)
    for (const std::string& b : names) {
      const int ab = sign(natural_compare(a, b)), ba = sign(natural_compare(b, a));
      if (ab != -ba || (ab == 0) != (a == b)) std::abort();
    }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return natural_compare(a, b) < 0; });
  for (size_t i = 0; i < sorted.size(); ++i)
    for (size_t j = i + 1; j < sorted.size(); ++j)
      if (natural_compare(sorted[i], sorted[j]) > 0) std::abort();  // transitivity broken

  // Rows, a search, the texts: in bounds whatever the tree.
  for (uint8_t column = 0; column < 4; ++column) {
    std::vector<EntryIndex> r = build_rows(tree, 0, "", {column, (column & 1) != 0});
    if (r.size() != tree[0].children.size()) std::abort();
  }
  if (!names.empty()) {
    const std::string needle = search_text(names[0]);
    for (EntryIndex e : build_rows(tree, 0, needle, {})) {
      if (e == 0 || e >= tree.size()) std::abort();
      (void)name_cell(tree, e, 0, true);
    }
  }
  (void)status_right_text(tree, names.empty() ? std::string() : names[0], std::nullopt);
  (void)unicode_upper(text);
  return 0;
}
