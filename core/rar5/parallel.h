// The parallel RAR 5 engine: one big file, or all compressed files of a
// solid archive as one stream, decoded on several threads at once.
//
// Huffman decoding is serial within a stream of blocks, but each block
// header gives the block's exact length and most blocks start with fresh
// tables. The engine splits the work into four stages that overlap:
//
//   scanner ----> batches of blocks (>= 1 MiB packed, each starting with tables)
//   workers ----> one SymbolBuffer per batch: literals and compact match
//                 records, with every reference to state from before the
//                 batch (repeat distances, last length) left as a placeholder
//   phase B ----> (the calling thread) replays the buffers strictly in order
//                 into a sliding window: copies, filters, file boundaries
//   drain   ----> hashes each file, checks it, writes it via the EntryWriter
//
// Any data problem anywhere gives Redo: the files the run wrote are removed
// and the caller hands them to the UnRAR path, which then decides what the
// data is worth. An error of the output side (I/O, unsafe path, cancel) is
// the run's error. An abnormal end of any engine thread (an exception, no
// memory) is a Redo too, never the end of the process.
#pragma once

#include <cstdint>
#include <vector>

#include "core/os/os.h"
#include "core/rar5/mod.h"
#include "core/rar5/single.h"
#include "core/sink.h"

namespace quelva {

// Decodes the engine files (compressed, eligible, in archive order; one
// file, or every compressed file of a solid archive) with a budget of
// `threads` threads. Done, Redo or Failed; never DamagedAfterWrite.
Rar5Outcome run_rar5_engine(const std::vector<os::File>& volumes, const std::vector<const Rar5File*>& files,
                            const Sink& sink, uint64_t threads);

// The sizing rules, for tests.
struct Rar5EngineSizing {
  uint64_t total = 0;   // unpacked bytes of all engine files
  uint64_t span = 0;    // min(largest dictionary, total): the history kept
  uint64_t slack = 0;   // span clamped to 64 MiB .. 1 GiB
  uint64_t window = 0;  // min(span + slack, total + 8200) + 8200
  uint64_t workers = 0;
  uint64_t lead = 0;    // batches the workers may run ahead of phase B
};
uint64_t rar5_engine_workers(uint64_t threads);
Rar5EngineSizing rar5_engine_sizing(const std::vector<const Rar5File*>& files, uint64_t threads);

// Dictionaries above this are left to the UnRAR path.
inline constexpr uint64_t kRar5EngineMaxSpan = uint64_t(4) << 30;

}  // namespace quelva
