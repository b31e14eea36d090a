// PPMd decoders: variant I revision 1 (ZIP method 98) and variant H (the 7z
// PPMd coder).
//
// PPMd predicts each byte from the preceding bytes (contexts of order 1 up
// to a maximum order) and codes it with a range coder. A context lists the
// symbols seen after it with frequencies; a symbol not listed is coded as an
// escape, and the decoder moves to the shorter (suffix) context with the
// symbols already tried masked out. Escape frequencies come from adaptive
// "secondary escape estimation" tables, contexts with one symbol use binary
// probabilities. The model lives in one memory block of a size fixed by the
// stream: a text area that grows upward and 12-byte units for contexts and
// symbol lists, carved by a small sub-allocator. The encoder and the decoder
// must evolve the same model bit for bit, so the allocator, the update rules
// and what happens when memory runs out (variant I: restart or cut off the
// model; variant H: restart) are part of the format.
#pragma once

#include <cstdint>
#include <memory>

#include "core/io_error.h"
#include "core/reader.h"

namespace quelva {

// The data error of a damaged PPMd stream.
IoError ppmd_damaged();

// ZIP method 98: the entry data starts with a 2-byte little-endian header
// (bits 0-3: order - 1, bits 4-11: memory in MiB - 1, bits 12-15: restore
// method), read from `inner` here. Yields at most `expected_size` bytes; an
// end marker ends the data earlier. Order below 2 or a restore method above
// 1 is "Wrong PPMd parameter"; a range coder that cannot start is "Could not
// initialize the range decoder"; both are invalid-data errors. Errors of
// `inner` pass through.
IoResult<std::unique_ptr<ByteReader>> new_ppmd_zip_reader(std::unique_ptr<ByteReader> inner, uint64_t expected_size);

// The 7z PPMd coder (variant H with the 7z range coder): `order` 2..64,
// `memory` 2 KiB .. 4 GiB - 36 bytes, from the coder properties. Failures
// are invalid-data errors with the texts "Wrong PPMd parameter", "Could not
// initialize the range decoder", "Io error: {}" (an error of `inner` while
// starting) and "Memory allocation error (out of memory?)".
IoResult<std::unique_ptr<ByteReader>> new_ppmd7_reader(std::unique_ptr<ByteReader> inner, uint32_t order,
                                                       uint32_t memory, uint64_t expected_size);

}  // namespace quelva
