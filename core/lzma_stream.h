// Whole-stream LZMA, LZMA2 and Copy decoding into a byte sink, for the 7z
// fast path: no reader chain, the packed bytes come straight from memory
// (decoded in place) or from positional reads of the archive.
//
// LZMA2 streams whose dictionary is reset now and then are cut into
// segments at those resets (scan_lzma2_segments) and the segments decode in
// parallel under a memory budget, their outputs handed to the sink in
// stream order (decode_lzma2_parallel).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/io_error.h"
#include "core/result.h"

namespace quelva {

// Consumer of decoded bytes; called from one thread at a time. A failure
// stops the decoding and is passed on unchanged.
using ByteSink = std::function<Result<void, CoreError>(std::span<const uint8_t>)>;

// Reads exactly dst.size() bytes at `offset` of a stream; past the end an
// error of kind unexpected end of data. Parallel segment decoding calls it
// from several threads at once.
using ReadAt = std::function<IoResult<void>(uint64_t offset, std::span<uint8_t> dst)>;

// Where the packed bytes of a stream are.
struct StreamSource {
  // In memory (read_at empty): the whole stream.
  std::span<const uint8_t> memory;
  // Elsewhere, e.g. a range of the archive: its length and a positional
  // reader over it.
  uint64_t length = 0;
  ReadAt read_at;

  static StreamSource in_memory(std::span<const uint8_t> bytes) { return {bytes, bytes.size(), {}}; }
  static StreamSource positional(uint64_t length, ReadAt read_at) { return {{}, length, std::move(read_at)}; }
  bool is_memory() const { return !read_at; }
};

// What the stream is.
struct StreamMethod {
  enum Kind : uint8_t { Lzma2, Lzma, Copy };
  Kind kind = Copy;
  uint64_t dict_size = 0;           // Lzma2
  std::vector<uint8_t> lzma_props;  // Lzma: the 5 property bytes
};

struct LzmaStreamResult {
  enum Kind : uint8_t {
    Done,     // total bytes went to the sink
    Corrupt,  // invalid stream data (or a read that failed as invalid data)
    Failed,   // the sink's failure, or RawIo for a failed read / no memory
  };
  Kind kind = Done;
  uint64_t total = 0;
  std::optional<CoreError> failure;

  static LzmaStreamResult done(uint64_t n) { return {Done, n, std::nullopt}; }
  static LzmaStreamResult corrupt() { return {Corrupt, 0, std::nullopt}; }
  static LzmaStreamResult failed(CoreError e) { return {Failed, 0, std::move(e)}; }
};

// Decodes a whole stream into `sink`. `expected_size` is the unpacked size
// of the stream: it bounds the window, and for LZMA it is the exact output
// size (an end marker may end it earlier). A positional source takes only
// LZMA2 (anything else is Corrupt). LZMA2 output is not compared with the
// expected size: the consumer checks totals and checksums.
LzmaStreamResult decode_lzma_stream(const StreamSource& source, const StreamMethod& method, uint64_t expected_size,
                                    unsigned threads, const ByteSink& sink);

// ---------------------------------------------------------------- segments

// An independently decodable piece of an LZMA2 stream: it starts at a
// dictionary reset.
struct Lzma2Segment {
  uint64_t packed_start = 0;  // offset of its first control byte
  uint64_t packed_end = 0;    // offset just past its last chunk
  uint64_t unpacked = 0;      // sum of its chunks' unpacked sizes
  bool props_known = false;   // properties in force before its first chunk
  uint8_t props = 0;
};

// Cuts a stream of `length` bytes at its dictionary resets by reading the
// chunk headers only. Nothing when it cannot be cut: empty, no reset at the
// start, an invalid control byte, or a failed read.
std::optional<std::vector<Lzma2Segment>> scan_lzma2_segments(const ReadAt& read_at, uint64_t length);
// The same over the whole of `source`, in memory or not.
std::optional<std::vector<Lzma2Segment>> scan_lzma2_segments(const StreamSource& source);

// The bytes of one segment: a view into memory, or a vector read for it.
struct SegmentBytes {
  std::vector<uint8_t> owned;
  std::span<const uint8_t> bytes;
};
using FetchSegment = std::function<IoResult<SegmentBytes>(uint64_t start, uint64_t end)>;

// Takes decoded bytes of a segment on the worker that decodes it, in pieces
// of about 4 MiB while the segment decodes: the segment's index, the offset
// of the piece in the stream's output and its bytes (valid during the call
// only). A segment's pieces come in order from one thread; different
// segments' pieces come from several workers at once. False stops the
// decoding; the hook's owner keeps the reason.
using SegmentHook = std::function<bool(size_t index, uint64_t offset, std::span<const uint8_t> bytes)>;

// What a parallel decode tells the owner of a SegmentHook.
struct SegmentHooks {
  SegmentHook piece;  // required
  // Optional: after the worker that took a segment is through with it,
  // decoded whole (true) or not (false: damaged, refused, stopped).
  std::function<void(size_t index, bool decoded)> ended;
  // Optional: once, when no further segment will be taken (the calling
  // thread has its result, or fewer workers than segments could start
  // while `all_at_once` is set): a piece hook that waits for other
  // segments must stop waiting.
  std::function<void()> stopped;
  // The piece hook may wait for later segments: it needs a worker for
  // every segment.
  bool all_at_once = false;
};

// At least 2 threads and 2 segments, and no segment above a quarter of
// lzma_budget().
bool parallel_lzma2_eligible(unsigned threads, const std::vector<Lzma2Segment>& segments);

// Decodes the segments on min(threads, segments) workers; the sink runs on
// the calling thread, in stream order. The first failed segment makes the
// result Corrupt (earlier segments have reached the sink by then).
//
// With a `hook`, each worker hands its segment to the hook instead, piece
// by piece as it decodes, and frees it at once (no sink call, no output
// waits for its turn); the
// calling thread only follows the segments in order: the first failed
// segment is Corrupt, the first refused by the hook (in stream order) a
// Failed result with a Cancelled error.
LzmaStreamResult decode_lzma2_parallel(const std::vector<Lzma2Segment>& segments, unsigned threads,
                                       const FetchSegment& fetch, const ByteSink& sink,
                                       const SegmentHooks* hooks = nullptr);

// The parallel route of decode_lzma_stream for an LZMA2 stream already cut
// into `segments` (eligible ones), every segment going to the hooks.
LzmaStreamResult decode_lzma2_segments(const StreamSource& source, const std::vector<Lzma2Segment>& segments,
                                       unsigned threads, const SegmentHooks& hooks);

// Limit of the budget of one parallel decode: physical memory / 8, clamped
// to 512 MiB..4 GiB (the decode budget when memory cannot be queried).
uint64_t lzma_budget();

}  // namespace quelva
