// Parallel inflate of one large raw Deflate stream (a big ZIP entry).
//
// The compressed stream is cut into pieces of 2 MiB of input. Worker
// threads decode pieces speculatively, without knowing where a block starts
// or what the 32 KiB before the piece hold (chunk.h). The calling thread,
// the driver, walks the stream in order: it checks that each worker piece
// starts exactly where the accepted output ends, decodes itself whatever no
// worker piece covers, and commits accepted pieces. The workers then replace
// the placeholders for the unknown window in committed pieces, and one
// output thread writes the finished pieces in order through a streamed
// Sink output, adding them to the CRC-32 on the way.
//
// The parallel inflate never reports damage: a stream it cannot finish, or
// whose size or CRC-32 is wrong, makes it answer `false`, having deleted
// what it wrote, and the caller inflates the entry serially (which then
// tells what is wrong with it).
//
// Memory: the compressed entry is the caller's; decoded pieces in flight
// are charged to a meter whose limit comes from the decode budget, so a
// highly compressible entry does not grow towards its whole size: workers
// start a piece only while the meter has room, a worker piece that outgrows
// it is given up (its stretch is then decoded in order by the driver), and
// the driver waits while too many committed bytes are still unwritten. An
// entry whose pieces would expand so much that two of them do not fit the
// meter is not decoded ahead at all: the driver decodes it in order,
// straight into bytes since it knows the window, in small steps, while the
// output thread writes and the workers compute the pieces' CRC-32.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/deflate/chunk.h"
#include "core/error.h"
#include "core/records.h"
#include "core/sink.h"
#include "core/whole.h"

namespace quelva {

// Compressed bytes per piece.
inline constexpr uint64_t PIECE_BYTES = 0x200000;
// Step of the decode after the last piece, when the final block is not in.
inline constexpr uint64_t TAIL_STEP_BITS = uint64_t(1) << 24;

// What the parallel inflate needs to know of the entry.
struct ParallelInflateEntry {
  std::string_view name;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t crc32 = 0;
  EntryMeta meta;
};

// Test seams; production code uses the defaults.
struct ParallelInflateTuning {
  uint64_t piece_bytes = PIECE_BYTES;
  // Bytes of decoded pieces in flight; 0: from the decode budget's limit.
  uint64_t memory_limit = 0;
  // When set, receives the most bytes of decoded pieces held at once.
  uint64_t* peak_memory = nullptr;
  // Threads beyond this many fail to start, as when the system refuses.
  uint64_t thread_start_limit = UINT64_MAX;
};

// When the parallel inflate answers `false` after it had settled the entry's
// output (the conflict question, the counters of a kept or skipped entry),
// that settlement is handed back here, with an empty output file created
// again at the same name, so that the serial route writes through it and
// asks nothing twice. Dropping it unwritten deletes the file.
class ReservedOutput {
 public:
  ReservedOutput() = default;
  ReservedOutput(const ReservedOutput&) = delete;
  ReservedOutput& operator=(const ReservedOutput&) = delete;
  ~ReservedOutput();

  bool active() const { return out_.has_value(); }
  // Gives the output up now (the file is deleted), as dropping it would.
  void give_up();
  // Writes the whole entry and finishes the output; on an error the file is
  // deleted.
  Status write_whole(const uint8_t* data, size_t size);

 private:
  friend class ParallelInflater;
  std::optional<OutputFile> out_;
};

// Inflates the raw Deflate stream input[0..compressed_size) (followed by
// INPUT_PADDING readable bytes: input_len = compressed size + 16) on
// `threads` workers and writes it to the Sink as entry `entry.name`.
// `gate` admits two parallel inflates at a time. The pieces in flight are
// charged to `decode_budget` when given (the caller may instead already
// hold a reservation that covers the entry).
//
// true: written and verified. false: nothing of the entry remains written;
// decode serially (through `reserved` when it comes back active). An error:
// cancelled, a failed write, or a check_running / open_output error.
Result<bool, CoreError> inflate_parallel(const uint8_t* input, size_t input_len, const ParallelInflateEntry& entry,
                                         const Sink& sink, MemoryBudget& gate, MemoryBudget* decode_budget,
                                         size_t threads, ReservedOutput* reserved,
                                         const ParallelInflateTuning& tuning = {});

// Fills input[offset, offset + n) of an entry's compressed bytes from where
// they are kept (the archive); an error ends the inflate with that error.
using InputFill = std::function<Status(uint64_t offset, uint8_t* dst, size_t n)>;

// inflate_parallel over an input that is still to be read: `fill` reads the
// compressed bytes into input[0..compressed_size) on a thread of the call's
// own, in steps, while the workers decode the pieces already in place (the
// INPUT_PADDING bytes after them are the caller's and must be zero). When the
// answer is true or false, the whole input has been read (false: decode it
// serially); a failed read is returned as the call's error.
Result<bool, CoreError> inflate_parallel_reading(uint8_t* input, size_t input_len, const InputFill& fill,
                                                 const ParallelInflateEntry& entry, const Sink& sink,
                                                 MemoryBudget& gate, MemoryBudget* decode_budget, size_t threads,
                                                 ReservedOutput* reserved, const ParallelInflateTuning& tuning = {});

}  // namespace quelva
