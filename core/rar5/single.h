// Extracting one RAR 5 file by itself, natively.
//
// The whole packed data is read into memory (decrypted), decoded in one pass
// into a buffer that holds the entire file, filtered and verified, and only
// then handed to the Sink. Stored files above kWholeFileLimit are streamed
// instead, in 4 MiB chunks.
//
// It never reports a data error itself: whenever it cannot produce a
// verified file it answers Redo and the caller hands the file to the UnRAR
// library, which then decides what the user sees (damage, a wrong
// password, a missing part). The one exception is a large unencrypted
// stored file whose checksum fails after its bytes were already streamed
// out (DamagedAfterWrite; the partial file is removed).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/os/os.h"
#include "core/rar5/mod.h"
#include "core/whole.h"

namespace quelva {

struct Sink;

// The streaming chunk of large stored files.
inline constexpr uint64_t kRar5StoredChunk = 4u << 20;

struct Rar5Outcome {
  enum class Kind : uint8_t { Done, Failed, Redo, DamagedAfterWrite };
  Kind kind = Kind::Done;
  std::optional<CoreError> error;  // Failed
  std::optional<uint64_t> part;    // DamagedAfterWrite: the volume to name, if any

  static Rar5Outcome done() { return {}; }
  static Rar5Outcome redo() { return {Kind::Redo, std::nullopt, std::nullopt}; }
  static Rar5Outcome failed(CoreError e) { return {Kind::Failed, std::move(e), std::nullopt}; }
  static Rar5Outcome damaged_after_write(std::optional<uint64_t> part) {
    return {Kind::DamagedAfterWrite, std::nullopt, part};
  }
};

// Extracts (or tests) one file. `budget` bounds the packed plus unpacked
// bytes held by all in-memory decodes running at once.
Rar5Outcome decode_rar5_file(const std::vector<os::File>& volumes, const Rar5File& file, const Sink& sink,
                             MemoryBudget& budget);

}  // namespace quelva
