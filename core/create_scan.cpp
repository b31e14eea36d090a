// The input scan of ZIP creation: the user's paths become one flat list of
// entries, each folder before its contents and the contents sorted by the
// bytes of their names, so the same tree always gives the same archive.
//
// Only regular files and folders are taken. Symbolic links and junctions are
// counted as skipped and never followed (following them could archive data
// from outside the tree or loop forever); FIFOs, sockets and devices are
// skipped as well, since opening one could block or read without end.
#include <algorithm>
#include <array>
#include <system_error>

#include "core/create.h"

namespace quelva {
namespace {

constexpr std::array<std::string_view, 54> kStoredExtensions = {
    "zip",  "7z",   "rar",  "gz",   "tgz",  "xz",   "txz",  "bz2",  "tbz",  "tbz2", "zst",
    "tzst", "lz4",  "lzma", "br",   "cab",  "jpg",  "jpeg", "png",  "gif",  "webp", "heic",
    "heif", "avif", "jxl",  "mp3",  "aac",  "ogg",  "opus", "flac", "m4a",  "wma",  "mp4",
    "m4v",  "mkv",  "webm", "avi",  "mov",  "wmv",  "flv",  "docx", "xlsx", "pptx", "odt",
    "ods",  "odp",  "epub", "apk",  "jar",  "msix", "appx", "nupkg", "whl", "pdf"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Children are ordered by the bytes of their names: the raw bytes where
// paths are bytes, UTF-8 where they are UTF-16.
[[maybe_unused]] std::string name_bytes(const std::string& native, const os::Path&) { return native; }
[[maybe_unused]] std::string name_bytes(const std::wstring&, const os::Path& name) { return os::path_to_utf8(name); }
std::string sort_key(const os::Path& name) { return name_bytes(name.native(), name); }

bool too_long(const std::string& entry_name) { return entry_name.size() > kMaxEntryNameBytes; }

CoreError name_too_long(const os::Path& path) {
  return CoreError::io_at(path, IoError::with_message(IoKind::InvalidInput,
                                                      "the name is longer than a ZIP archive allows (65535 bytes)"));
}

// Whether `file` is the archive being replaced. Comparing file names first
// keeps the scan of a large tree from resolving every path; a file can only
// be the archive when its own name matches (links were left out).
bool is_the_archive(const os::Path& file, const os::Path& archive_canonical) {
  if (!ascii_iequal(os::path_to_utf8(file.filename()), os::path_to_utf8(archive_canonical.filename())))
    return false;
  std::error_code ec;
  const os::Path canonical = std::filesystem::canonical(file, ec);
  return !ec && canonical == archive_canonical;
}

InputEntry entry_for(const os::Path& path, std::string name, const InputMeta& meta) {
  InputEntry e;
  e.path = path;
  e.name = std::move(name);
  e.size = meta.is_dir() ? 0 : meta.size;
  e.modified = meta.write_time;
  e.write_time = meta.write_time;
  e.access_time = meta.access_time;
  e.creation_time = meta.creation_time;
  e.attributes = meta.attributes;
  e.is_dir = meta.is_dir();
  return e;
}

struct Pending {
  os::Path path;
  std::string name;  // without a trailing '/'
};

}  // namespace

bool is_stored_extension(std::string_view lower_ext) {
  return std::find(kStoredExtensions.begin(), kStoredExtensions.end(), lower_ext) != kStoredExtensions.end();
}

std::optional<std::string> file_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (file_name == "..") return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  return ext;
}

CoreResult<InputMeta> read_input_meta(const os::Path& path) {
  auto info = os::stat(path, /*follow=*/false);
  if (!info) return CoreError::io_at(path, std::move(info).error());
  InputMeta m;
  m.size = info->size;
  // The OS layer reports the last-write time only; it stands in for the
  // access and creation times of the NTFS field too.
  m.write_time = info->mtime;
  m.access_time = info->mtime;
  m.creation_time = info->mtime;
  const uint32_t readonly = info->readonly ? kAttrReadOnly : 0;
  switch (info->type) {
    case os::FileType::Regular:
      m.attributes = kAttrArchive | readonly;
      break;
    case os::FileType::Directory:
      m.attributes = kAttrDirectory | readonly;
      break;
    case os::FileType::Symlink:
      m.attributes = kAttrReparsePoint;
      m.reparse_tag = kReparseTagSymlink;
      break;
    case os::FileType::Other:
      m.special = true;
      break;
  }
  return m;
}

Status scan_input_tree(const os::Path& path, const std::string& name, const InputMeta& meta,
                       const std::optional<os::Path>& archive_canonical, std::vector<InputEntry>& out,
                       Summary& summary) {
  // Iterative pre-order walk: a deep tree must not exhaust the stack.
  std::vector<Pending> stack;
  stack.push_back({path, name});
  bool top = true;
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    InputMeta m;
    if (top) {
      m = meta;
      top = false;
    } else {
      QV_TRY_ASSIGN(m, read_input_meta(item.path));
    }

    if (m.is_name_surrogate() || m.special) {
      ++summary.skipped;
      continue;
    }
    if (!m.is_dir()) {
      if (archive_canonical && is_the_archive(item.path, *archive_canonical)) continue;
      if (too_long(item.name)) return name_too_long(item.path);
      const auto ext = file_extension(os::path_to_utf8(item.path.filename()));
      InputEntry e = entry_for(item.path, std::move(item.name), m);
      e.stored = ext && is_stored_extension(*ext);
      out.push_back(std::move(e));
      continue;
    }

    std::string dir_name = item.name + "/";
    if (too_long(dir_name)) return name_too_long(item.path);
    InputEntry e = entry_for(item.path, std::move(dir_name), m);
    e.stored = true;
    out.push_back(std::move(e));
    ++summary.dirs;

    auto children = os::list_dir(item.path);
    if (!children) return CoreError::io_at(item.path, std::move(children).error());
    std::vector<std::pair<std::string, os::Path>> sorted;
    sorted.reserve(children->size());
    for (auto& child : *children) sorted.emplace_back(sort_key(child), std::move(child));
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return std::lexicographical_compare(
          a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
          [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
    // Pushed in reverse so that the first child is visited next.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
      stack.push_back({item.path / it->second, item.name + "/" + os::path_to_utf8(it->second)});
  }
  return {};
}

CoreResult<std::string> top_level_name(const os::Path& input) {
  // The last real component: trailing separators and "." parts say nothing.
  os::Path last;
  bool has_name = false;
  for (const auto& part : input.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
    has_name = true;
  }
  if (has_name && last != "..") return os::path_to_utf8(last);

  std::error_code ec;
  const os::Path canonical = std::filesystem::canonical(input, ec);
  if (ec) return CoreError::io_at(input, IoError::from_os(ec.value()));
  const os::Path file_name = canonical.filename();
  if (file_name.empty()) return std::string("drive");
  return os::path_to_utf8(file_name);
}

}  // namespace quelva
