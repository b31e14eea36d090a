#include "core/tar_extract.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/sink.h"
#include "core/tar.h"
#include "core/utf8.h"

namespace quelva {

namespace {

// GNU sparse files ('S') are regular files whose holes the tar reader fills
// with zeros; skipping them would drop a file's data.
bool is_regular_type(char type) {
  return type == kTarRegular || type == kTarRegularOld || type == kTarContiguous || type == kTarGnuSparse;
}

// Reads exactly `size` bytes (at most kWholeFileLimit) of the current entry
// into a buffer of the Sink's, the first `head` of them already lent; an
// early end is an error.
IoResult<std::vector<uint8_t>> read_whole_entry(TarReader& tar, uint64_t size, const Sink& sink,
                                                const LentBytes& head = {}) {
  std::vector<uint8_t> data;
  try {
    data = take_buffer(*sink.shared, static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return IoError::from_kind(IoKind::OutOfMemory);
  }
  if (head.size > 0) std::memcpy(data.data(), head.data, head.size);
  size_t got = head.size;
  while (got < data.size()) {
    QV_TRY_ASSIGN(size_t n, tar.read_data(data.data() + got, data.size() - got));
    if (n == 0) return IoError::fill_whole_buffer();
    got += n;
  }
  return data;
}

// A sparse file: its holes are left as holes (skip_output) and only the
// stored blocks are written, so a small archive of a huge, mostly empty
// file neither fills the disk nor spends time writing zeros. The free space
// is checked against the stored data before anything is written.
Status write_sparse_entry(TarReader& tar, const TarEntry& e, const std::string& name, const EntryMeta& meta,
                          const Sink& sink) {
  QV_TRY_ASSIGN(OutputFile out, open_output(sink, name, e.size, meta));
  QV_TRY(check_free_space(out, tar.stored_left()));
  std::vector<uint8_t> buf;
  try {
    buf.resize(kWritePiece);
  } catch (const std::bad_alloc&) {
    return CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory));
  }
  for (;;) {
    if (const uint64_t hole = tar.hole_ahead()) {
      tar.skip_hole(hole);
      QV_TRY(skip_output(out, hole));
      continue;
    }
    auto got = tar.read_data(buf.data(), buf.size());
    if (!got) return CoreError::raw_io(std::move(got).error());
    if (*got == 0) break;
    QV_TRY(write_output(out, buf.data(), *got));
  }
  if (out.written != e.size) return CoreError::raw_io(IoError::unexpected_eof());
  finish_output(std::move(out));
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
    if (tar.is_sparse()) return write_sparse_entry(tar, e, name, meta, sink);
    // Small entries are read whole and written by the writer pool, so the
    // next entry decodes while this one is created on disk.
    if (!sink.is_test() && e.size <= kWholeFileLimit) {
      // Where the input holds the whole entry in its memory, the entry is
      // written straight from there; only an entry that spans two pieces
      // of the input is copied together.
      if (tar.can_lend_data() && e.size > 0) {
        auto lent = tar.lend_data(static_cast<size_t>(e.size));
        if (!lent) return CoreError::raw_io(std::move(lent).error());
        if (lent->size == e.size) return write_file_lent(sink, name, meta, std::move(*lent), /*add_progress=*/true);
        auto data = read_whole_entry(tar, e.size, sink, *lent);
        if (!data) return CoreError::raw_io(std::move(data).error());
        return write_file(sink, name, meta, std::move(*data), /*add_progress=*/true);
      }
      auto data = read_whole_entry(tar, e.size, sink);
      if (!data) return CoreError::raw_io(std::move(data).error());
      return write_file(sink, name, meta, std::move(*data), /*add_progress=*/true);
    }
    return write_entry(sink, name, e.size, meta, tar.entry_reader());
  }
  switch (e.type) {
    case kTarDirectory:
      // Made by the writer pool in its turn, while the next entries decode.
      return hand_over_dir_entry(sink, name);
    case kTarSymlink:
      // Never created: a test counts it as a file as long as its target.
      QV_TRY(check_running(*sink.shared));
      return handle_symlink(sink, name, e.link_name.size(), /*add_progress=*/false);
    default:
      // Hard links, devices, FIFOs, pax global headers and unknown types.
      sink.shared->skipped.fetch_add(1);
      return {};
  }
}

}  // namespace

Status extract_tar_stream(ByteReader& stream, const fs::path& archive, const Sink& sink) {
  TarReader tar(stream);
  for (;;) {
    auto next = tar.next();
    if (!next) return CoreError::io_at(archive, std::move(next).error());
    if (!*next) return {};
    QV_TRY(handle_tar_entry(tar, **next, sink));
  }
}

}  // namespace quelva
