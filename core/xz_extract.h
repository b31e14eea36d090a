// Writing a multi-block .xz file's data to its output file at offsets: each
// block goes to its place in the file while it decodes, instead of being
// copied out in order (see XzParallelReader::write_all_to).
#pragma once

#include <string_view>

#include "core/sink.h"
#include "core/xz_parallel.h"

namespace quelva {

// Writes the whole decoded data of `blocks` (untouched()) as the entry
// `name`: one positional output of the data's size. Everything the sequential copy holds still holds: the
// entry's conflict and selection rules (open_output), every block checked
// (a file is kept only when all are good), the first failed block's error
// (at the output path), no file left behind on any failure, progress,
// pause and cancel.
Status write_xz_blocks(XzParallelReader& blocks, const Sink& sink, std::string_view name, const EntryMeta& meta);

}  // namespace quelva
