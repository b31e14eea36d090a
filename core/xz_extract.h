// Writing a multi-block .xz file's data to its output file from the block
// workers: each block goes to its offset in the file as soon as it has
// decoded and checked, instead of one thread copying the blocks out in
// order (see XzParallelReader::write_all_to).
#pragma once

#include <string_view>

#include "core/sink.h"
#include "core/xz_parallel.h"

namespace quelva {

// Writes the whole decoded data of `blocks` (untouched()) as the entry
// `name`: one positional output of the data's size, every block written by
// its worker. Everything the sequential copy holds still holds: the
// entry's conflict and selection rules (open_output), every block checked
// before it is written, the first failed block's error (at the output
// path), no file left behind on any failure, progress, pause and cancel.
Status write_xz_blocks(XzParallelReader& blocks, const Sink& sink, std::string_view name, const EntryMeta& meta);

}  // namespace quelva
