/*
 * Carries one extraction or test run from opening the input to its summary. Failures up to the
 * creation of the sink return at once; from then on the driver's result is kept in a status, which
 * end_run receives together with the sink.
 */
#include "core/lib.h"

#include <new>
#include <vector>

#include "core/rar.h"
#include "core/sevenz/mod.h"
#include "core/sink.h"
#include "core/tar_extract.h"
#include "core/xz_extract.h"
#include "core/zip.h"

namespace quelva {

Status extract_single_file(ByteReader& stream, const Input& input, const Sink& sink) {
  EntryMeta meta;
  // A failed stat is not an error here: the entry just goes out without a time.
  if (auto info = os::stat(input.path, /*follow=*/true)) meta.mtime = info->mtime;
  // Blocks decoded in parallel are written at their offsets by their
  // workers; other streams' size is unknown until they have been decoded.
  if (auto* blocks = dynamic_cast<XzParallelReader*>(&stream); blocks && blocks->untouched())
    return write_xz_blocks(*blocks, sink, single_stream_name(input.name_path), meta);
  return write_entry(sink, single_stream_name(input.name_path), std::nullopt, meta, stream);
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
      // The search pointer is dereferenced on failure, so it must be set for RAR input.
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
        // Stored rather than returned, so that a stream that fails to open still reaches end_run.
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
