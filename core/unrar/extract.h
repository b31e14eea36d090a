// RAR extraction through the UnRAR library: the planner and the entry pass.
//
// extract_rar_unrar takes a whole archive, or only the entries of a redo
// set (entries the native RAR5 paths gave back). It first lists the archive
// without ever asking the user about a missing volume, sets the progress
// total, and then runs
//  - one entry pass over the whole archive (solid archives, volume sets,
//    one selected entry or one thread, or a listing that met a missing
//    volume, which the pass may then find or ask for); or
//  - size-balanced groups in parallel on the decode pool, each an entry pass
//    on its own library handle that takes only its own entries and skips
//    the others. Largest entries first, each to the group with the smallest
//    total so far (every entry weighing at least 64 KiB), so the groups end
//    at about the same time.
//
// The entry pass walks the headers and, for each entry it takes: makes a
// folder; tests it (test run); reads an entry of at most 8 MiB into memory
// and hands it to the Sink's background writes, so the library goes on
// decoding while the file is created; or streams a larger one into a Sink
// output as the library decodes it. Links and file references are never
// created. A data handler on the pass's thread feeds the library's progress
// into the run's JobProgress and lets pause and cancel stop the library.
//
// Entry index: the position of an entry among the archive's file headers,
// counted from 0 in archive order, folders included, a file continued over
// several volumes counted once (its continuation headers are not entries).
// Redo sets name entries by this index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace quelva {

struct Sink;
namespace fs = std::filesystem;

using RarRedoSet = std::unordered_set<uint64_t>;

// Extracts (or tests) the archive's selected entries, or with a redo set
// only those of its entries. The calling thread's volume slot must hold the
// full volume hook (volume_hook); it holds it again on return.
Status extract_rar_unrar(const fs::path& archive, const Sink& sink, const Options& options,
                         const RarRedoSet* redo);

// One pass over all entries (a redo set limits it to those entries).
Status extract_unrar_sequential(const fs::path& archive, const Sink& sink, const Options& options,
                                const RarRedoSet* redo);

// The group of each entry index (entries that are not selected stay in
// group 0) for `groups` groups over the selected entries' unpacked sizes.
// `selected[i]` tells whether entry i takes part.
std::vector<uint32_t> plan_unrar_groups(const std::vector<uint64_t>& sizes, const std::vector<bool>& selected,
                                        uint32_t groups);

// Entries up to this size are read into memory; larger ones are streamed.
constexpr uint64_t kUnrarWholeEntryLimit = 8u << 20;

}  // namespace quelva
