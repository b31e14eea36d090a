// The tar entry loop: every entry of a tar stream (plain, or decoded from a
// .gz/.xz/.zst/.bz2 file) goes to the Sink in archive order.
//
//  - regular and contiguous files (and GNU sparse files, whose holes the tar
//    reader fills with zeros): written whole by the writer pool when at most
//    kWholeFileLimit bytes (so the next entry decodes while this one is
//    created), else, and in every test run, streamed from the reader;
//  - folders: created;
//  - symbolic links: never created (a test counts one as a file as long as
//    its target);
//  - hard links, devices, FIFOs, pax global headers and unknown types:
//    counted as skipped.
// Names are the entry's path bytes read as UTF-8, invalid sequences replaced
// by U+FFFD; header times become FILETIMEs when they fit.
#pragma once

#include <filesystem>

#include "core/error.h"
#include "core/reader.h"

namespace quelva {

struct Sink;

// Reads `stream` as a tar archive into the Sink. `archive` names the archive
// in the Io error of a header that cannot be read.
Status extract_tar_stream(ByteReader& stream, const std::filesystem::path& archive, const Sink& sink);

}  // namespace quelva
