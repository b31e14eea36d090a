// Parallel inflate of one large raw Deflate stream (a big ZIP entry).
//
// The compressed stream is cut into pieces of 2 MiB of input. Worker
// threads decode pieces speculatively, without knowing where a block starts
// or what the 32 KiB before the piece hold (chunk.h). The calling thread,
// the driver, walks the stream in order: it checks that each worker piece
// starts exactly where the accepted output ends, decodes itself whatever no
// worker piece covers, and commits accepted pieces. The workers then replace
// the placeholders for the unknown window in committed pieces and take each
// piece's CRC-32; one output thread hands the finished pieces in order to
// the caller's PieceWriter and combines their CRC-32s. A writer that takes
// concurrent writes gets each piece from the worker that finished it, at
// its offset, so that writing one large file goes as wide as decoding.
//
// The codec knows nothing of files: its caller owns the output, decides
// what a finished stream's size and CRC-32 must be, and what to do with an
// unfinished one. It never reports damage: a stream it cannot finish makes
// it answer Unfinished, and the caller inflates the entry serially (which
// then tells what is wrong with it).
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
#include "core/whole.h"

namespace quelva {

// Compressed bytes per piece.
inline constexpr uint64_t kInflatePieceBytes = 0x200000;
// Step of the decode after the last piece, when the final block is not in.
inline constexpr uint64_t kTailStepBits = uint64_t(1) << 24;

// Where the parallel inflate puts its output.
class PieceWriter {
 public:
  virtual ~PieceWriter() = default;
  // Puts `n` bytes (n > 0) at `offset` of the output. Unless concurrent(),
  // the inflate calls it from one thread at a time, with the pieces in
  // order; a writer may wait
  // here while its run is paused. False: stop now (the run is cancelled or
  // the write failed); the writer keeps the reason, its first error, for
  // its owner.
  virtual bool write_at(uint64_t offset, const uint8_t* data, size_t n) = 0;
  // True when write_at may be called from several threads at once and in
  // any order: each piece is then written by the worker that finished it,
  // at its offset, while later pieces decode.
  virtual bool concurrent() const { return false; }
  // Whether the writer wants the inflate to stop (a cancel seen, a write
  // failed). Cheap; polled between pieces, so that a stop is seen promptly
  // also while nothing is being written.
  virtual bool stopped() const = 0;
};

// Fills input[offset, offset + n) of the compressed bytes from where they are
// kept. False: the read failed (the filler keeps the reason); the inflate
// stops.
using InputFill = std::function<bool(uint64_t offset, uint8_t* dst, size_t n)>;

// Test seams; production code uses the defaults.
struct ParallelInflateTuning {
  uint64_t piece_bytes = kInflatePieceBytes;
  // Bytes of decoded pieces in flight; 0: from the decode budget's limit.
  uint64_t memory_limit = 0;
  // When set, receives the most bytes of decoded pieces held at once.
  uint64_t* peak_memory = nullptr;
  // Threads beyond this many fail to start, as when the system refuses.
  uint64_t thread_start_limit = UINT64_MAX;
  // When set, called by the calling thread with a growing n as the decode
  // moves on: no decode needs input[0, n) any more (decodes that will be
  // thrown away may still read it, and a caller that decodes serially
  // afterwards reads it again). A mapped input lets those pages go, so the
  // process does not hold the whole archive when it is done with most of it.
  std::function<void(uint64_t n)> input_passed;
};

struct ParallelInflateResult {
  enum class End : uint8_t {
    Done,        // the whole stream was decoded and written: `size` bytes with CRC-32 `crc`
    Unfinished,  // the stream could not be finished here (damage, speculation that failed, a
                 // thread that did not start): decode it serially; what was written is void
    Stopped,     // the writer asked to stop, or the input could not be read
  };
  End end = End::Unfinished;
  uint64_t size = 0;
  uint32_t crc = 0;
};

// Inflates the raw Deflate stream input[0, input_len - kInputPadding) (the
// kInputPadding bytes after it are readable) on `threads` workers into
// `out`. `expected_size` (the entry's declared size) only sizes the memory
// of the pieces in flight; the caller checks the result's size and CRC-32.
// The pieces in flight are charged to `decode_budget` when given (the caller
// may instead already hold a reservation that covers the entry).
ParallelInflateResult inflate_parallel(const uint8_t* input, size_t input_len, uint64_t expected_size,
                                       PieceWriter& out, MemoryBudget* decode_budget, size_t threads,
                                       const ParallelInflateTuning& tuning = {});

// inflate_parallel over an input that is still to be read: `fill` reads the
// compressed bytes into input[0, input_len - kInputPadding) on a thread of
// the call's own, in steps, while the workers decode the pieces already in
// place (the kInputPadding bytes after them are the caller's and must be
// zero). When the answer is Done or Unfinished, the whole input has been
// read; Stopped may leave it partly read.
ParallelInflateResult inflate_parallel_reading(uint8_t* input, size_t input_len, const InputFill& fill,
                                               uint64_t expected_size, PieceWriter& out,
                                               MemoryBudget* decode_budget, size_t threads,
                                               const ParallelInflateTuning& tuning = {});

}  // namespace quelva
