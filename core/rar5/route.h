// The routing of one RAR extraction (or test) run: which files the native
// RAR 5 decoders take and which the UnRAR path does.
//
// Older RAR formats, archives the native reader does not take and, with
// QUELVA_NO_RAR5 set, every archive go to the UnRAR path whole. In a
// non-solid RAR 5 archive the native passes run first; files they refuse or
// give back are then handed to the UnRAR path as a set of entry indices. A
// solid archive is native only as a whole: its compressed files depend on
// one another, so they take the engine in one run, or the whole archive goes
// to the UnRAR path.
//
// The UnRAR path itself is the caller's, reached through a callback, so
// this module knows nothing of the library.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_set>

#include "core/error.h"
#include "core/records.h"

namespace quelva {

struct Sink;
namespace fs = std::filesystem;

// Runs the UnRAR path over the whole archive (nothing) or over the files of
// a redo set (by entry index).
using Rar5UnrarPass = std::function<Status(const std::optional<std::unordered_set<uint64_t>>& redo)>;

Status extract_rar_routed(const fs::path& archive, const Sink& sink, const Options& options,
                          const Rar5UnrarPass& unrar);

}  // namespace quelva
