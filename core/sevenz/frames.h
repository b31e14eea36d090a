// The Brotli and LZ4 coders of 7z archives and their chunk framing.
//
// Their compressors may cut the data into chunks compressed on their own,
// each announced by a skippable frame (magic 0x184D2A50, a payload length
// of at least 4, and a payload whose first 4 bytes give the chunk's
// length). Data written without chunks is one compressed stream. The
// reader decodes one chunk at a time completely, then hands it out.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/reader.h"

namespace quelva {

enum class FrameCodec : uint8_t { Brotli, Lz4 };

// The reader of a Brotli or LZ4 coder over its input; Unsupported "7z
// compression method" when the program was built without that decoder.
CoreResult<std::unique_ptr<ByteReader>> make_frame_reader(FrameCodec codec, std::unique_ptr<ByteReader> input);

// The largest chunk (compressed or decoded) the reader holds in memory.
inline constexpr uint64_t kFrameChunkLimit = uint64_t{1} << 30;

}  // namespace quelva
