// The 7z driver: extraction and test runs, and the listing helper.
//
// extract_7z opens the archive, writes the entries without data (folders,
// empty files) at once, then decodes the folders that hold selected
// entries in parallel on a decode pool, one folder per task. A folder
// takes the fast path when it is one LZMA, LZMA2 or Copy coder over one
// packed stream, optionally followed by the x86 branch converter: the
// stream is decoded straight from the mapped archive (or by positional
// reads of split parts), LZMA2 segments in parallel where the stream was
// cut by dictionary resets, or on a decoder thread whose 4 MiB blocks
// overlap decoding with writing. Every other folder goes through the coder
// chain. Both routes feed one FolderWriter per folder; a folder that is one
// big entry decoded in parallel segments is written at its offsets by the
// segment workers instead (FolderWriter's positional mode).
//
// Each folder may use threads for itself in proportion to its share of the
// unpacked bytes (folder_threads): the big folder of a solid archive gets
// the threads its segments can use.
//
// With QUELVA_STATS set, one line per decoded folder tells the route:
//   7z: folder N: fast|general mapped|positional parallel|thread|serial|chain
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/lzma_stream.h"
#include "core/records.h"
#include "core/sevenz/header.h"
#include "core/volumes.h"

namespace quelva {

struct Sink;

// Extracts or tests the 7z archive at `source` (mapped, or split parts).
Status extract_7z(const Options& options, const Sink& sink, const ArchiveSource& source);

// The engine entry's call: maps the archive (or takes its joined parts).
Status extract_7z_input(const Input& input, const Sink& sink, const Options& options);

// One listing row per entry that is not an anti item.
CoreResult<std::vector<ListEntry>> list_7z(const Options& options, const ArchiveSource& source);
CoreResult<std::vector<ListEntry>> list_7z_input(const Input& input, const Options& options);

// The fast-path plan of a folder: the main coder's stream method and
// whether the x86 branch converter follows it.
struct FastPathPlan {
  StreamMethod method;
  bool bcj_x86 = false;
};
std::optional<FastPathPlan> plan_7z_fast_path(const SevenzFolder& folder);

// Receives each route line (without its line break) besides QUELVA_STATS;
// called from the folder tasks, so it must lock what it touches. Null: none.
using SevenzRouteObserver = void (*)(const std::string& line);
void set_7z_route_observer(SevenzRouteObserver observer);

// max(1, T / max(1, min(F, T))): the even share of T threads among F folders.
uint64_t threads_per_folder(uint64_t threads, uint64_t folders);

// The threads one folder may use for itself: its share of T by size,
// ceil(T * size / total) (total: the unpacked bytes of all folders that are
// decoded), never below the even share and never above T. A solid archive's
// big folder thus gets the threads its LZMA2 segments can use while the
// small folders beside it keep their even share.
uint64_t folder_threads(uint64_t threads, uint64_t folders, uint64_t size, uint64_t total);

}  // namespace quelva
