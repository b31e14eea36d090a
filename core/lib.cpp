#include "core/lib.h"

#include <new>
#include <vector>

#include "core/rar.h"
#include "core/sink.h"
#include "core/tar.h"
#include "core/zip.h"

namespace quelva {

namespace {

// --- drivers of other formats ------------------------------------------------

// A temporary stand-in until the 7z driver lands: it answers that its
// format is not supported yet. The 7z driver is to get the shared VolumeSet
// of numbered parts (input.volumes) or else the archive mapped with
// map_archive(input.path), released after the call.
Status extract_7z_input(const Input& input, const Sink& sink, const Options& options) {
  return CoreError::unsupported("7z archives");
}

// --- tar and single streams ----------------------------------------------------

// GNU sparse files ('S') are regular files whose holes the tar reader fills
// with zeros; skipping them would drop a file's data.
bool is_regular_type(char type) {
  return type == kTarRegular || type == kTarRegularOld || type == kTarContiguous || type == kTarGnuSparse;
}

// Reads exactly `size` bytes (at most kWholeFileLimit) of the current entry
// into a buffer of the Sink's; an early end is an error.
IoResult<std::vector<uint8_t>> read_whole_entry(TarReader& tar, uint64_t size, const Sink& sink) {
  std::vector<uint8_t> data;
  try {
    data = take_buffer(*sink.shared, static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return IoError::from_kind(IoKind::OutOfMemory);
  }
  size_t got = 0;
  while (got < data.size()) {
    QV_TRY_ASSIGN(size_t n, tar.read_data(data.data() + got, data.size() - got));
    if (n == 0) return IoError::fill_whole_buffer();
    got += n;
  }
  return data;
}

// A symbolic link is never created: a test counts it as a file the size of
// its target, an extraction as skipped.
Status handle_tar_symlink(const Sink& sink, const std::string& name, const TarEntry& e) {
  QV_TRY(check_running(*sink.shared));
  if (sink.shared->progress) set_current_entry(*sink.shared->progress, name);
  QV_TRY_ASSIGN(auto path, output_path(sink, name));
  if (!path) {
    sink.shared->count_file(e.link_name.size());
  } else {
    sink.shared->skipped.fetch_add(1);
  }
  return {};
}

Status handle_tar_entry(TarReader& tar, const TarEntry& e, const Sink& sink) {
  const std::string name = utf8_lossy(e.path);
  if (!is_selected(sink, name)) return {};

  EntryMeta meta;
  if (e.mtime)
    if (auto ft = tar_time_to_filetime(*e.mtime)) meta.mtime = FileTime{*ft};

  if (is_regular_type(e.type)) {
    meta.mode = e.mode;
    // Small entries are read whole and written by the writer pool, so the
    // next entry decodes while this one is created on disk.
    if (!sink.is_test() && e.size <= kWholeFileLimit) {
      auto data = read_whole_entry(tar, e.size, sink);
      if (!data) return CoreError::raw_io(std::move(data).error());
      return write_file(sink, name, meta, std::move(*data), /*add_progress=*/true);
    }
    return write_entry(sink, name, e.size, meta, tar.entry_reader());
  }
  switch (e.type) {
    case kTarDirectory: return create_dir_entry(sink, name);
    case kTarSymlink: return handle_tar_symlink(sink, name, e);
    default:
      // Hard links, devices, FIFOs, pax global headers and unknown types.
      sink.shared->skipped.fetch_add(1);
      return {};
  }
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

Status extract_tar_stream(ByteReader& stream, const fs::path& archive, const Sink& sink) {
  TarReader tar(stream);
  for (;;) {
    auto next = tar.next();
    if (!next) return CoreError::io_at(archive, std::move(next).error());
    if (!*next) return {};
    QV_TRY(handle_tar_entry(tar, **next, sink));
  }
}

Status extract_single_file(ByteReader& stream, const Input& input, const Sink& sink) {
  EntryMeta meta;
  if (auto info = os::stat(input.path, /*follow=*/true)) meta.mtime = info->mtime;
  const std::string name = single_stream_name(input.name_path);
  QV_TRY(check_running(*sink.shared));
  SinkShared& shared = *sink.shared;

  if (!is_selected(sink, name)) {
    auto drained = drain_reader(stream);
    if (!drained) return CoreError::raw_io(std::move(drained).error());
    return {};
  }
  if (shared.progress) set_current_entry(*shared.progress, name);
  QV_TRY_ASSIGN(auto path, output_path(sink, name));
  if (!path) {
    auto n = pump_to_writer(stream, write_nothing, shared);
    if (!n) return CoreError::raw_io(std::move(n).error());
    shared.count_file(*n);
    return {};
  }
  // The size is unknown until the stream has been decoded.
  QV_TRY_ASSIGN(auto created, create_output_file_named(shared, *path, std::nullopt, meta.mtime));
  if (!created) {
    auto n = pump_to_writer(stream, write_nothing, shared);
    if (!n) return CoreError::raw_io(std::move(n).error());
    return {};
  }
  os::File& out = created->file;
  auto n = pump_to_writer(
      stream, [&out](const uint8_t* data, size_t size) { return write_all_handle(out, data, size); }, shared);
  if (!n) return io_error_at(*path, std::move(n).error());
  set_output_time(meta, out);
  shared.count_file(*n);
  return {};
}

CoreResult<Summary> extract_archive(const fs::path& archive, const std::optional<fs::path>& dest,
                                    const Options& options) {
  QV_TRY_ASSIGN(Input input, open_input(archive, options));
  if (dest) {
    if (auto made = os::create_dirs(*dest); !made) return CoreError::io_at(*dest, std::move(made).error());
  }
  QV_TRY_ASSIGN(Sink sink, make_sink(options, dest));

  Status status;
  switch (input.kind) {
    case ArchiveKind::Zip: status = extract_zip(input, sink, options); break;
    case ArchiveKind::SevenZip: status = extract_7z_input(input, sink, options); break;
    case ArchiveKind::Rar: {
      // The RAR driver gets the located first volume and opens the volumes
      // itself.
      status = extract_rar(input.path, sink, options);
      if (!status) status = explain_failure(input.path, *options.volumes.search, std::move(status).error());
      break;
    }
    case ArchiveKind::Tar:
    case ArchiveKind::Gzip:
    case ArchiveKind::Xz:
    case ArchiveKind::Zstd:
    case ArchiveKind::Bzip2: {
      auto opened = open_single_stream(input, input.kind, options.threads);
      if (!opened) {
        status = std::move(opened).error();
      } else if (opened->is_tar) {
        status = extract_tar_stream(*opened->reader, input.path, sink);
      } else {
        status = extract_single_file(*opened->reader, input, sink);
      }
      break;
    }
  }
  return end_run(sink, std::move(status));
}

}  // namespace quelva
