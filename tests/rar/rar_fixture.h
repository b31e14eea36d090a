// RAR archives made at test time with the rar program (RAR5), from small
// source trees, and the checks the RAR tests share.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "core/lib.h"
#include "core/os/os.h"
#include "tests/support/test_support.h"

namespace quelva::test {

// Adds `what` (names relative to `src`) to `archive`; rar's own output and
// questions are off. rar reads names and passwords in a UTF-8 locale, so
// that non-ASCII ones are stored as the Unicode text they are.
inline int make_rar(const fs::path& src, const fs::path& archive, const std::string& switches,
                    const std::string& what = ".") {
  return run_shell("LC_ALL=C.UTF-8 rar a -idq -y " + switches + " " + sh_quote(archive) + " " + what + " >/dev/null",
                   src);
}

// Paths below `root` (with '/' between parts) and what they are: "dir" or
// the file's bytes.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = os::path_to_utf8(fs::relative(it->path(), root).generic_string());
    if (it->is_symlink()) {
      out[rel] = "symlink";
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      auto bytes = read_file(it->path());
      out[rel] = std::string(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// Expects `out` to hold exactly the tree `src` holds.
inline void expect_same_tree(const fs::path& src, const fs::path& out) {
  const auto want = tree_of(src);
  const auto got = tree_of(out);
  for (const auto& [name, data] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << name;
    } else if (it->second != data) {
      ADD_FAILURE() << "differs: " << name << " (" << it->second.size() << " bytes, want " << data.size() << ")";
    }
  }
  for (const auto& [name, data] : got)
    if (!want.count(name)) ADD_FAILURE() << "unexpected " << name;
}

// The files (not folders) and their total size in a tree.
inline std::pair<uint64_t, uint64_t> files_and_bytes(const fs::path& root) {
  uint64_t files = 0, bytes = 0;
  for (const auto& [name, data] : tree_of(root))
    if (data != "dir") ++files, bytes += data.size();
  return {files, bytes};
}

// Leftover temporary files of replaced outputs anywhere below `root`.
inline std::vector<std::string> temporary_files(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& [name, data] : tree_of(root)) {
    const std::string leaf = name.substr(name.rfind('/') + 1);
    if (leaf.rfind(".quelva-", 0) == 0) found.push_back(name);
  }
  return found;
}

// The two ways the engine takes a RAR 5 archive: routed (the native RAR 5
// decoders first, what they give back by the UnRAR library) and with
// QUELVA_NO_RAR5 set (everything by the UnRAR library; an empty value counts).
inline constexpr const char* kRarRoutes[] = {"routed", "unrar"};

// Selects a route for one scope.
class RarRoute {
 public:
  explicit RarRoute(std::string_view route) {
    if (route == "unrar") env_.emplace("QUELVA_NO_RAR5", "");
  }

 private:
  std::optional<ScopedEnv> env_;
};

inline std::string error_text(const CoreResult<Summary>& r) {
  return r.ok() ? std::string("success") : format_core_error(r.error());
}

}  // namespace quelva::test
