/*
 * Decodes the XZ data piece by piece and can test it in full beforehand. The reader keeps the
 * decoder's state between calls, so each read goes on where the last one stopped, and an error,
 * once met, is returned by every later read. check_payload runs a reader of its own to the end and
 * compares the byte count.
 */
#include "setup/install/payload.h"

#include <lzma.h>

#include <vector>

namespace quelva::setup {

namespace {

std::string lzma_text(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_FORMAT_ERROR: return "not an XZ stream";
    case LZMA_OPTIONS_ERROR: return "unsupported XZ options";
    case LZMA_DATA_ERROR: return "the compressed data is damaged";
    case LZMA_BUF_ERROR: return "the compressed data is truncated";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported XZ integrity check";
    default: return "XZ decoder error " + std::to_string(static_cast<int>(r));
  }
}

}  // namespace

struct PayloadReader::State {
  lzma_stream strm = LZMA_STREAM_INIT;
  bool ended = false;
  std::optional<std::string> error;
};

PayloadReader::PayloadReader(std::span<const uint8_t> xz) : s_(std::make_unique<State>()) {
  // Concatenated: the stream may be followed by XZ stream padding.
  lzma_ret r = lzma_stream_decoder(&s_->strm, UINT64_MAX, LZMA_CONCATENATED | LZMA_TELL_UNSUPPORTED_CHECK);
  if (r != LZMA_OK) {
    s_->error = "the setup's payload can't be read: " + lzma_text(r);
    return;
  }
  // Only the pointer is kept, so the caller's bytes must outlive the reader.
  s_->strm.next_in = xz.data();
  s_->strm.avail_in = xz.size();
}

PayloadReader::~PayloadReader() { lzma_end(&s_->strm); }

PayloadReader::Read PayloadReader::read(uint8_t* out, size_t size) {
  if (s_->error) return {0, s_->error};
  if (s_->ended || size == 0) return {0, std::nullopt};
  s_->strm.next_out = out;
  s_->strm.avail_out = size;
  // The decoder may take in input without giving output yet; returning then would yield 0, which
  // callers take for the end.
  while (s_->strm.avail_out == size) {
    // All input is there from the start, so every call may finish the stream.
    lzma_ret r = lzma_code(&s_->strm, LZMA_FINISH);
    if (r == LZMA_STREAM_END) {
      s_->ended = true;
      break;
    }
    if (r != LZMA_OK && r != LZMA_GET_CHECK) {
      s_->error = "the setup's payload is damaged: " + lzma_text(r);
      return {0, s_->error};
    }
  }
  return {size - s_->strm.avail_out, std::nullopt};
}

std::optional<std::string> check_payload(std::span<const uint8_t> xz, uint64_t total) {
  PayloadReader reader(xz);
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t seen = 0;
  for (;;) {
    PayloadReader::Read r = reader.read(buf.data(), buf.size());
    if (r.error) return r.error;
    // Reading goes on after `total` bytes until a 0, since the stream's closing checks may still
    // fail.
    if (r.n == 0) break;
    seen += r.n;
    if (seen > total) return std::string("the setup's payload holds more data than its manifest lists");
  }
  if (seen < total) return std::string("the setup's payload is shorter than its manifest says");
  return std::nullopt;
}

}  // namespace quelva::setup
