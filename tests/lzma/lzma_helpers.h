// Stream makers and reader helpers shared by the LZMA tests. Streams come
// from liblzma's encoder, so the decoder is checked against an independent
// implementation.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/reader.h"

namespace quelva::test {

struct LzmaParams {
  uint32_t lc = 3, lp = 0, pb = 2;
  uint32_t dict = 1 << 20;
  uint32_t preset = 6;
};

inline lzma_options_lzma lzma_options(const LzmaParams& p) {
  lzma_options_lzma o;
  lzma_lzma_preset(&o, p.preset);
  o.lc = p.lc;
  o.lp = p.lp;
  o.pb = p.pb;
  o.dict_size = p.dict;
  return o;
}

inline std::vector<uint8_t> raw_encode(lzma_filter* filters, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
  size_t out_pos = 0;
  lzma_ret r = lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &out_pos, out.size());
  if (r != LZMA_OK) throw std::runtime_error("liblzma encode failed: " + std::to_string(r));
  out.resize(out_pos);
  return out;
}

// A raw LZMA stream; with `end_marker` it ends with the end-of-stream marker.
inline std::vector<uint8_t> encode_lzma(const std::vector<uint8_t>& data, const LzmaParams& p, bool end_marker) {
  lzma_options_lzma o = lzma_options(p);
  o.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
  lzma_set_ext_size(o, data.size());
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  return raw_encode(filters, data);
}

// A raw LZMA2 stream (with its end byte).
inline std::vector<uint8_t> encode_lzma2(const std::vector<uint8_t>& data, const LzmaParams& p) {
  lzma_options_lzma o = lzma_options(p);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  return raw_encode(filters, data);
}

// The 5 property bytes of a raw LZMA stream.
inline std::vector<uint8_t> lzma_props(const LzmaParams& p) {
  uint8_t d = static_cast<uint8_t>((p.pb * 5 + p.lp) * 9 + p.lc);
  return {d, uint8_t(p.dict), uint8_t(p.dict >> 8), uint8_t(p.dict >> 16), uint8_t(p.dict >> 24)};
}

// Owns bytes and hands out at most `piece` bytes per read.
class PieceReader final : public ByteReader {
 public:
  explicit PieceReader(std::vector<uint8_t> data, size_t piece = SIZE_MAX) : data_(std::move(data)), piece_(piece) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    reads_++;
    size_t k = std::min({n, piece_, data_.size() - pos_});
    if (k) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t reads() const { return reads_; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  size_t piece_;
  size_t reads_ = 0;
};

// Fails every read; shows that a reader was not touched.
class FailingReader final : public ByteReader {
 public:
  IoResult<size_t> read(uint8_t*, size_t) override { return IoError::with_message(IoKind::Other, "must not be read"); }
};

// Reads everything, in pieces of `piece` bytes.
inline IoResult<std::vector<uint8_t>> read_all(ByteReader& r, size_t piece = 65536) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    auto got = r.read(buf.data(), buf.size());
    if (!got) return std::move(got).error();
    if (*got == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *got);
  }
}

}  // namespace quelva::test
