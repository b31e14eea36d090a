// Single compressed streams (.gz, .xz, .zst, .bz2) and plain tar streams.
//
// `open_single_stream` puts the decoder for the input's kind on the input
// and runs it on one dedicated thread, "Quelva-inflate", which decodes ahead
// of the consumer into 1 MiB chunks handed over a bounded channel of 16
// messages (at most 18 MiB of decoded data in flight per stream). The caller
// gets a plain ByteReader of the decoded bytes and a verdict on whether they
// are a tar archive (is_tar_head of core/detect.h on the decoded head).
//
// The end of the data is an explicit message on the channel. A reader that
// sees the channel close without it (the decoder thread died) reports an
// error, never a normal end: a truncated result must not pass as complete.
//
// Every member, frame or stream of a concatenated file is decoded, for all
// four formats; bytes after the last one that do not start another are an
// error. The xz decoder's memory is bounded by the decode budget, so a
// hostile header asking for a huge dictionary fails with a clear error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/deflate/inflate_stream.h"
#include "core/error.h"
#include "core/reader.h"
#include "core/volumes.h"

namespace quelva {

struct OpenedStream {
  bool is_tar = false;
  std::unique_ptr<ByteReader> reader;
};

// Opens the decoded stream of `input`, whose kind is one of Tar, Gzip, Xz,
// Zstd, Bzip2. `threads` is the Options worker count (0: all logical
// processors); only the xz decoder uses it. Errors while the first 512
// decoded bytes are read come back as Io with the archive path.
CoreResult<OpenedStream> open_single_stream(const Input& input, ArchiveKind kind, uint64_t threads);

// The decoders on their own (synchronous, no thread), each over an input
// reader it takes over. Errors are I/O errors with the texts users see.
// `memlimit`: bytes liblzma may use; a stream that needs more fails with
// "memory limit reached".
IoResult<std::unique_ptr<ByteReader>> make_xz_decoder(std::unique_ptr<ByteReader> input, uint32_t threads,
                                                      uint64_t memlimit);
IoResult<std::unique_ptr<ByteReader>> make_zstd_decoder(std::unique_ptr<ByteReader> input);
std::unique_ptr<ByteReader> make_bzip2_decoder(std::unique_ptr<ByteReader> input);

// Runs `decoder` (or any reader to be read ahead) on a new thread named
// `thread_name` and returns the reader of what it produces, whose reads copy
// out of memory. Dropping the reader stops and joins the thread. It lends
// whole chunks of at most 1 MiB, each followed by kInputPadding zero bytes.
IoResult<std::unique_ptr<ByteReader>> start_decoder_thread(std::unique_ptr<ByteReader> decoder,
                                                           std::string thread_name = "Quelva-inflate");

// Reads `source` ahead on a new thread, "Quelva-read", `depth` chunks at
// most; the reader it returns lends them as start_decoder_thread's does.
IoResult<std::unique_ptr<ByteReader>> start_read_ahead(std::unique_ptr<ByteReader> source, size_t depth);

// The next chunk `input` lends, as a piece for InflateSlices::lending (empty
// at the end). A failed read leaves its error in `error` and gives nothing.
std::optional<InflateSlices::Piece> lend_piece(ByteReader& input, std::optional<IoError>& error);

// The gzip decoder (every member, the engine's own inflate) on such a thread.
// With `lends_padded` the input is such a reader (its chunks are decoded
// where they lie); otherwise it is read into a buffer.
IoResult<std::unique_ptr<ByteReader>> start_gzip_decoder(std::unique_ptr<ByteReader> input,
                                                         bool lends_padded = false);

}  // namespace quelva
