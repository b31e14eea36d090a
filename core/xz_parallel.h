// Parallel decoding of .xz files made of several blocks (what `xz -T`
// writes), with the engine's own LZMA2 decoder.
//
// The layout reader (xz_index.h) finds every block and its sizes from the
// stream footers and indexes. Workers then take blocks, each decoding one
// whole block into a buffer of its uncompressed size and checking it
// against its check (CRC-32, CRC-64, SHA-256 or none), its block header and
// its index record. The reader hands the buffers on in file order, so the
// result is the same byte stream a sequential decoder yields.
//
// The reader spends some time on each block it hands on (a tar reader:
// milliseconds for a block of small files), so a block is needed later the
// further into the data it lies, and takes the longer to decode the larger
// it is stored. Blocks are taken by their slack, the difference of the two
// (xz_blocks_by_slack): file order, except that a large block from later in
// the data starts early instead of decoding alone at the end while the
// other workers idle and the reader waits. Once fewer blocks are left to
// take than there are workers, the blocks in work share the workers chunk
// by chunk by the same measure (a block's decoding can stop after any
// LZMA2 chunk and go on later on any worker): every worker stays busy to
// the end, and the blocks still end in file order, spaced for the reader.
//
// Memory: a block is charged to a budget (its uncompressed plus compressed
// size) before it is decoded and released when the reader has handed all of
// it on; blocks are charged in file order (taking a block charges every
// block before it), so the block the reader waits for always holds its
// share. Buffers are reused from block to block.
//
// Damage is reported with the texts of the sequential decoder: "lzma data
// error" (invalid data) for a block that does not decode, does not check or
// does not match its header or record; a failed read passes on unchanged.
// The blocks before a damaged one are handed on first.
//
// A caller that owns an output taking writes at offsets (a file of known
// size) can instead have every block written at its place in the data, in
// stretches of a few MiB queued by its worker while it decodes and written
// by the calling thread (write_all_to): nothing waits for the blocks before
// it, no worker waits for a write (one file takes one write at a time
// anyway), the writes spread over the decoding, and nothing is copied out
// in order. Blocks are then taken largest first (by stored size), so that
// the smallest ones fill the last round of work, and once fewer blocks are
// left to take than there are workers, the blocks in work share the
// workers chunk by chunk, so that they all end together instead of a last
// round leaving most workers idle. A block's budget share and buffer go
// back once all of it is written. Output is written before its block's
// check is known: a failed block means the caller gives the whole output
// up.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/deflate/parallel.h"
#include "core/lzma_stream.h"
#include "core/reader.h"
#include "core/result.h"
#include "core/xz_index.h"

namespace quelva {

// Whether the parallel path takes a file of this layout with `threads`
// workers and this budget: at least two blocks and two threads, every block
// of one LZMA2 filter, a known check (none, CRC-32, CRC-64, SHA-256), no
// block above a quarter of the budget. The error is the reason it does not.
Result<void, std::string> xz_parallel_eligible(const XzLayout& layout, unsigned threads, uint64_t budget);

// Test seams; production code uses the defaults.
struct XzParallelTuning {
  // Blocks share the workers from the start, and a worker goes on with
  // another block after any chunk when that one is more urgent (by default
  // only in the last rounds, and only when it is clearly more urgent).
  bool share_always = false;
};

// The order in which blocks are taken when read in order: least slack
// first, a block's slack being its offset in the data divided by the
// reader's pace (see xz_parallel.cpp) less its stored size. Equal slacks
// in file order.
std::vector<size_t> xz_blocks_by_slack(const XzLayout& layout);

// The order in which blocks are taken when written at offsets: largest
// stored size first (decoding time follows it), equal sizes in file order.
std::vector<size_t> xz_blocks_largest_first(const XzLayout& layout);

class XzParallelReader final : public ByteReader {
 public:
  ~XzParallelReader() override;
  IoResult<size_t> read(uint8_t* buf, size_t n) override;
  // A read copies out of a decoded block (after waiting for it).
  bool reads_from_memory() const override { return true; }
  // Bytes of a decoded block, lent with a hold on it: the block's buffer
  // and its share of the decode budget stay taken until the last lent byte
  // is dropped. At most kMaxLentBlocks blocks are held so at a time; past
  // that can_lend() is false until some come back (reads still copy).
  static constexpr int kMaxLentBlocks = 3;
  bool can_lend() const override;
  IoResult<LentBytes> lend(size_t n) override;

  // Bytes the head() of the data holds (a tar header's worth).
  static constexpr size_t kHeadSize = 512;
  // The first kHeadSize bytes of the data (all of the first block when it is
  // shorter), as soon as the first block has decoded that far: the decision
  // what the data is needs no whole block. Reads nothing.
  IoResult<std::span<const uint8_t>> head();

  // The unread bytes of the current block, waiting for one when needed;
  // empty at the end of the data.
  IoResult<std::span<const uint8_t>> peek();

  // The size of the whole decoded data (from the indexes).
  uint64_t size() const;
  // Whether read() has handed nothing out yet (peek() may have looked).
  bool untouched() const { return !read_any_; }

  // Decodes the rest of the data straight into `writer`, whose write_at is
  // called from this thread only (its stopped() from the workers too): each
  // byte is written once, at its offset, as the workers queue their blocks'
  // decoded stretches. Only while
  // untouched(). Returns when no worker is left; true: every byte written;
  // false: the writer stopped it (a cancel or a failed write: the writer
  // keeps the reason). The error is that of the first block in file order
  // that failed (damage or a failed read), as read() would have given it.
  // Afterwards the reader is at its end.
  IoResult<bool> write_all_to(PieceWriter& writer);

  // "N blocks in M streams, T threads" for the statistics line.
  const std::string& description() const { return description_; }

  struct Shared;

 private:
  friend Result<std::unique_ptr<XzParallelReader>, std::string> open_xz_parallel(ReadAt, uint64_t, unsigned,
                                                                                  uint64_t,
                                                                                  const XzParallelTuning&);
  XzParallelReader() = default;
  IoResult<void> next_block();

  std::shared_ptr<Shared> shared_;
  size_t index_ = 0;  // the block being handed on (blocks before it are done)
  bool started_ = false;
  bool read_any_ = false;
  std::span<const uint8_t> current_;
  std::shared_ptr<const void> current_hold_;  // the current block, once bytes of it are lent
  std::optional<IoError> failure_;  // repeated by every later read
  std::string description_;
};

// Reads the layout of the `size` bytes that `read_at` reads (it must allow
// calls from several threads at once) and starts decoding on `threads`
// workers. The error is the reason the file is left to the sequential
// decoder (an unusable layout, a file the path does not take, a thread that
// would not start).
Result<std::unique_ptr<XzParallelReader>, std::string> open_xz_parallel(ReadAt read_at, uint64_t size,
                                                                        unsigned threads, uint64_t budget,
                                                                        const XzParallelTuning& tuning = {});

}  // namespace quelva
