// Path pieces as the console shows and derives them: the last component of
// an argument (with a trailing separator or "." ignored) and the folder
// that holds it.
#pragma once

#include <filesystem>
#include <optional>

namespace quelva::cli {

// The last named component; nothing for an empty path, a root, or a path
// that ends in "..".
std::optional<std::filesystem::path> last_component(const std::filesystem::path& path);

// The path without its last component; empty for a bare name.
std::filesystem::path folder_part(const std::filesystem::path& path);

// The default output folder of `extract`: the archive's file name cut
// before its first '.' ("extracted" when nothing is left), beside the
// archive: photos.2024.zip gives photos, .hidden.zip gives extracted.
std::filesystem::path default_output_folder(const std::filesystem::path& archive);

// The folder that holds the archive, "." for a bare file name.
std::filesystem::path archive_folder(const std::filesystem::path& archive);

}  // namespace quelva::cli
