// Routing the files of a RAR 5 archive between the native decoders, and the
// native passes of a non-solid archive.
//
// Every selected file that the native reader marked eligible goes to one of
// two native paths: the single-file decoder on the decode pool (the "small"
// list, largest packed size first so the longest jobs start first) or the
// multithreaded engine (files too big for memory, and files that alone would
// take more than their share of the work). Everything else, and every file
// a native path gives back (Redo), is left to the UnRAR path by entry index,
// so the user always gets the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/rar5/mod.h"
#include "core/sink.h"

namespace quelva {

// The big-file threshold over S bytes of own-decoder candidates with T
// threads: max(S / T, 64 MiB); nothing (no threshold) for T = 1.
std::optional<uint64_t> rar5_big_file_threshold(uint64_t total, uint64_t threads);

// How many engine files run at once with T threads: min(files, max(T / 2,
// 1), 4); each then gets max(T / width, 1) threads.
uint64_t rar5_engine_pass_width(uint64_t files, uint64_t threads);

struct Rar5Plan {
  std::vector<const Rar5File*> folders;  // selected folders, archive order
  std::vector<const Rar5File*> engine;   // over-budget files, then big files
  std::vector<const Rar5File*> small;    // by packed size, largest first
  std::vector<uint64_t> unrar;           // entry indices of selected files the reader refused
  uint64_t total_bytes = 0;              // unpacked bytes of the selected files
};

// Splits the selected files of a non-solid archive. `budget_limit` is the
// decode budget's limit; `threads` the resolved thread count.
Rar5Plan plan_rar5_files(const Rar5Archive& archive, const Sink& sink, uint64_t budget_limit, uint64_t threads);

// A file whose data was written before its check failed.
struct Rar5Damaged {
  std::string name;
  std::optional<uint64_t> part;  // volume index
};

struct Rar5PassResult {
  std::optional<CoreError> error;   // the pool error, else the first file error, else the engine's
  std::vector<uint64_t> small_redo;
  std::vector<uint64_t> engine_redo;
  std::vector<Rar5Damaged> damaged;  // in the order they were found
};

// Runs the small list on a decode pool of options.threads threads, and the
// engine list beside it. Jobs that start after the first error are skipped.
Rar5PassResult run_rar5_passes(const std::vector<const Rar5File*>& engine, const std::vector<const Rar5File*>& small,
                               const std::vector<os::File>& volumes, const Sink& sink, uint64_t threads);

// DamagedIn naming the volume when the index names one, else Damaged.
CoreError make_damaged_error(const std::vector<fs::path>& volumes, const std::string& name,
                             std::optional<uint64_t> part);

// The statistics line of a non-solid run (QUELVA_STATS), with its line break.
std::string rar5_stats_line(const Rar5Plan& plan, const Rar5PassResult& result);

}  // namespace quelva
