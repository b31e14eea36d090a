/*
 * Turns a Brotli or LZ4 coder's input into plain bytes, holding one chunk at a time in memory.
 * read() copies from output_ and, once that is used up, calls next_chunk(), which collects
 * compressed bytes from input_ and has decode_chunk() fill output_ again. first_ is true until a
 * chunk has been collected, and only then may input without a chunk header be taken as one whole
 * stream. finished_ stops further reading of input_, but decoded bytes still waiting in output_
 * are handed out first.
 */
#include "core/sevenz/frames.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if QUELVA_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#if QUELVA_HAVE_LZ4
#include <lz4frame.h>
#endif

namespace quelva {

namespace {

constexpr uint32_t kChunkMagic = 0x184D2A50;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

IoError too_large() { return IoError::invalid_data("chunk larger than the decoder allows"); }

// Decodes one whole chunk, appending to `out`.
IoResult<void> decode_chunk(FrameCodec codec, const std::vector<uint8_t>& chunk, std::vector<uint8_t>& out) {
#if QUELVA_HAVE_BROTLI
  if (codec == FrameCodec::Brotli) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s) return IoError::with_message(IoKind::OutOfMemory, "out of memory");
    const uint8_t* next_in = chunk.data();
    size_t avail_in = chunk.size();
    IoResult<void> result;
    for (;;) {
      const size_t old = out.size();
      // Tested before each growth of 64 KiB, so the output can pass the limit by less than one
      // such step before it is refused.
      if (old >= kFrameChunkLimit) {
        result = too_large();
        break;
      }
      out.resize(old + (64u << 10));
      // Taken anew in each pass, because the resize may have moved the buffer.
      uint8_t* next_out = out.data() + old;
      size_t avail_out = 64u << 10;
      auto r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // avail_out is now the unused part of the 64 KiB; trimming it leaves out.size() equal to the
      // bytes really decoded, which the next pass appends to.
      out.resize(out.size() - avail_out);
      if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
      result = IoError::invalid_data("Invalid Data");  // an error, or the chunk ended inside the stream
      break;
    }
    BrotliDecoderDestroyInstance(s);
    return result;
  }
#endif
#if QUELVA_HAVE_LZ4
  if (codec == FrameCodec::Lz4) {
    LZ4F_dctx* d = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION)))
      return IoError::with_message(IoKind::OutOfMemory, "out of memory");
    size_t pos = 0;
    IoResult<void> result;
    // Runs until the input is used up rather than until a frame ends, so several LZ4 frames in one
    // chunk are decoded one after another.
    while (pos < chunk.size()) {
      const size_t old = out.size();
      if (old >= kFrameChunkLimit) {
        result = too_large();
        break;
      }
      out.resize(old + (64u << 10));
      size_t dst = 64u << 10;
      size_t src = chunk.size() - pos;
      // dst and src go in as the room and the input available, and come back as the bytes written
      // and consumed.
      size_t hint = LZ4F_decompress(d, out.data() + old, &dst, chunk.data() + pos, &src, nullptr);
      out.resize(old + dst);
      pos += src;
      if (LZ4F_isError(hint)) {
        result = IoError::with_message(IoKind::Other, LZ4F_getErrorName(hint));
        break;
      }
      // A call that neither consumes nor produces anything would repeat forever, so it ends the
      // loop with an error.
      if (src == 0 && dst == 0) {
        result = IoError::with_message(IoKind::Other, "LZ4 frame cut short");
        break;
      }
    }
    LZ4F_freeDecompressionContext(d);
    return result;
  }
#endif
  (void)chunk;
  (void)out;
  (void)codec;
  // make_frame_reader refuses a codec that was not compiled in, so a FrameReader does not get
  // here.
  return IoError::with_message(IoKind::Unsupported, "decoder not built in");
}

class FrameReader final : public ByteReader {
 public:
  FrameReader(FrameCodec codec, std::unique_ptr<ByteReader> input) : codec_(codec), input_(std::move(input)) {}

  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    // Loops because a chunk may decode to no bytes at all; returning 0 for it would look like the
    // end of the data.
    for (;;) {
      if (pos_ < output_.size()) {
        const size_t m = std::min(n, output_.size() - pos_);
        std::memcpy(buf, output_.data() + pos_, m);
        pos_ += m;
        return m;
      }
      if (finished_ || n == 0) return size_t(0);
      QV_TRY(next_chunk());
    }
  }

 private:
  // Up to n bytes, fewer only at the end of the input.
  IoResult<size_t> read_some(uint8_t* p, size_t n) {
    // input_ may return short counts, so this asks again until n bytes are there or it returns 0.
    // The callers can then take a short result as the end of the input.
    size_t got = 0;
    while (got < n) {
      QV_TRY_ASSIGN(size_t k, input_->read(p + got, n - got));
      if (k == 0) break;
      got += k;
    }
    return got;
  }
  IoResult<void> read_exactly(std::vector<uint8_t>& v, uint64_t n) {
    // The length comes from the archive, so it is checked before memory is set aside for it.
    if (n > kFrameChunkLimit) return too_large();
    v.resize(size_t(n));
    QV_TRY_ASSIGN(size_t got, read_some(v.data(), v.size()));
    if (got != n) return IoError::unexpected_eof();
    return {};
  }

  IoResult<void> next_chunk() {
    output_.clear();
    pos_ = 0;
    uint8_t head[4];
    QV_TRY_ASSIGN(size_t got, read_some(head, 4));
    if (got == 0) {
      finished_ = true;
      return {};
    }
    std::vector<uint8_t> chunk;
    if (got == 4 && le32(head) == kChunkMagic) {
      std::vector<uint8_t> field;
      QV_TRY(read_exactly(field, 4));
      const uint32_t payload_len = le32(field.data());
      // The payload must hold at least the 4-byte chunk length. A longer one is read whole, to
      // reach the chunk behind it, but only its first 4 bytes are used.
      if (payload_len < 4) return IoError::from_kind(IoKind::InvalidData);
      std::vector<uint8_t> payload;
      QV_TRY(read_exactly(payload, payload_len));
      QV_TRY(read_exactly(chunk, le32(payload.data())));
    } else if (first_) {
      // No framing: the whole stream is one chunk.
      chunk.assign(head, head + got);
      for (;;) {
        // Checked again after each piece, so a stream that grows past the limit is refused before
        // the next read.
        if (chunk.size() > kFrameChunkLimit) return too_large();
        const size_t old = chunk.size();
        chunk.resize(old + (1u << 20));
        QV_TRY_ASSIGN(size_t k, input_->read(chunk.data() + old, 1u << 20));
        chunk.resize(old + k);
        if (k == 0) break;
      }
      finished_ = true;
    } else {
      finished_ = true;  // bytes after the last chunk that open no chunk
      return {};
    }
    first_ = false;
    return decode_chunk(codec_, chunk, output_);
  }

  FrameCodec codec_;
  std::unique_ptr<ByteReader> input_;
  std::vector<uint8_t> output_;
  size_t pos_ = 0;
  bool finished_ = false;
  bool first_ = true;
};

}  // namespace

CoreResult<std::unique_ptr<ByteReader>> make_frame_reader(FrameCodec codec, std::unique_ptr<ByteReader> input) {
  // Refusing here reports a missing decoder when the coder chain is built, before any input is
  // read.
  const bool built = (codec == FrameCodec::Brotli && QUELVA_HAVE_BROTLI) || (codec == FrameCodec::Lz4 && QUELVA_HAVE_LZ4);
  if (!built) return CoreError::unsupported("7z compression method");
  return std::unique_ptr<ByteReader>(std::make_unique<FrameReader>(codec, std::move(input)));
}

}  // namespace quelva
