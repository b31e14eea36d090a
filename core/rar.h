// The RAR format driver: the one entry through which extract_archive
// extracts or tests a RAR archive or volume set.
//
// The driver decides which decoder takes each file. Today every archive,
// RAR 1.5 to RAR5, goes to the UnRAR library path (core/unrar/extract.h),
// as it always does when QUELVA_NO_RAR5 is set. The native RAR5 decoders
// will take the RAR5 files they can read here, before that path, and hand
// the entries they give up to it as a redo set (entry indices).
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
