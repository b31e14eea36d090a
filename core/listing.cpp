// Listing an archive of any kind: the rows the front ends show.
#include <memory>

#include "core/lib.h"
#include "core/os/os.h"
#include "core/sevenz/mod.h"
#include "core/stream.h"
#include "core/tar.h"
#include "core/unrar/open_archive.h"
#include "core/utf8.h"
#include "core/volumes.h"
#include "core/zip.h"

namespace quelva {

namespace fs = std::filesystem;

namespace {

CoreResult<std::vector<ListEntry>> list_tar(ByteReader& stream, const fs::path& archive) {
  TarReader tar(stream);
  std::vector<ListEntry> rows;
  for (;;) {
    IoResult<std::optional<TarEntry>> next = tar.next();
    if (!next.ok()) return CoreError::io_at(archive, std::move(next).error());
    if (!next->has_value()) return rows;
    const TarEntry& e = **next;
    ListEntry row;
    row.name = utf8_lossy(e.path);
    row.size = e.size;
    row.is_dir = e.type == kTarDirectory;
    if (e.mtime) {
      if (auto ft = tar_time_to_filetime(*e.mtime)) row.modified = FileTime{*ft};
    }
    rows.push_back(std::move(row));
  }
}

// One row for a single compressed stream: its decoded length, counted by
// reading it to the end.
CoreResult<std::vector<ListEntry>> list_single_stream(ByteReader& stream, const Input& input) {
  std::vector<uint8_t> buf(8192);
  uint64_t total = 0;
  for (;;) {
    IoResult<size_t> n = stream.read(buf.data(), buf.size());
    if (!n.ok()) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return CoreError::io_at(input.path, std::move(n).error());
    }
    if (*n == 0) break;
    total += *n;
  }
  ListEntry row;
  row.name = single_stream_name(input.name_path);
  row.size = total;
  if (!input.volumes) {
    auto info = os::stat(input.path, /*follow=*/true);
    if (info.ok()) row.packed = info->size;
  }
  return std::vector<ListEntry>{std::move(row)};
}

// The rows of a RAR archive or volume set, read by the UnRAR library in list
// mode. Volumes missing beside the first are looked for in the search
// folders and asked for at the console, as in an extraction.
CoreResult<std::vector<ListEntry>> list_rar(const Input& input, const Options& options) {
  const ScopedVolumeResolver hook(volume_hook(options, input.path));
  auto listed = [&]() -> CoreResult<std::vector<ListEntry>> {
    auto opened = open_rar_for_list(unrar_request(input.path, options));
    if (!opened.ok()) return CoreError::rar(opened.error());
    std::vector<ListEntry> rows;
    for (;;) {
      auto step = skip_rar_entry(*opened);
      if (!step.ok()) return CoreError::rar(step.error());
      if (!*step) return rows;
      if (auto row = rar_list_row(**step)) rows.push_back(std::move(*row));
    }
  }();
  if (!listed.ok()) return explain_failure(input.path, *options.volumes.search, std::move(listed).error());
  return listed;
}

CoreResult<std::vector<ListEntry>> list_by_kind(const Input& input, const Options& options) {
  switch (input.kind) {
    case ArchiveKind::Zip:
      return list_zip_input(input);
    case ArchiveKind::SevenZip:
      return list_7z_input(input, options);
    case ArchiveKind::Rar:
      return list_rar(input, options);
    case ArchiveKind::Tar:
    case ArchiveKind::Gzip:
    case ArchiveKind::Xz:
    case ArchiveKind::Zstd:
    case ArchiveKind::Bzip2: {
      QV_TRY_ASSIGN(OpenedStream opened, open_single_stream(input, input.kind, options.threads));
      if (opened.is_tar) return list_tar(*opened.reader, input.path);
      return list_single_stream(*opened.reader, input);
    }
  }
  return CoreError::unknown_format();
}

}  // namespace

CoreResult<std::vector<ListEntry>> list_archive(const fs::path& archive, const Options& options) {
  QV_TRY_ASSIGN(Input input, open_input(archive, options));
  CoreResult<std::vector<ListEntry>> rows = list_by_kind(input, options);
  if (!rows.ok()) return map_password_error(std::move(rows).error());
  return rows;
}

}  // namespace quelva
