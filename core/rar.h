// The RAR format driver: the one entry through which extract_archive
// extracts or tests a RAR archive or volume set.
//
// The driver decides which decoder takes each file (core/rar5/route.h):
// the native RAR5 decoders take the RAR5 files they can read, and hand the
// entries they give up to the UnRAR library path (core/unrar/extract.h) as
// a redo set (entry indices). Older formats, archives the native reader
// does not take and, with QUELVA_NO_RAR5 set, every archive go to the UnRAR
// path whole.
//
// Volumes are opened by the decoders themselves; when the next one is not
// beside the first, the run's volume resolver looks in the extra folders
// and asks the user (the missing-volume callback) on the driver's thread.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "core/records.h"

namespace quelva {

struct Sink;

// `archive` is the located first volume of a set, or the archive itself.
Status extract_rar(const std::filesystem::path& archive, const Sink& sink, const Options& options);

}  // namespace quelva
