// Helpers of the Deflate tests: raw streams made with zlib, a bit writer to
// craft damaged streams, and decoding through every build and loop.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/deflate/inflate.h"

namespace quelva::test {

enum class Flush { None, Sync, Full };

struct ZOptions {
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  Flush flush = Flush::None;
  size_t flush_every = 0;  // input bytes between flushes
  int mem_level = 8;
};

// A raw Deflate stream of `data` made by zlib.
inline std::vector<uint8_t> zlib_deflate(const std::vector<uint8_t>& data, ZOptions o = {}) {
  z_stream z{};
  if (deflateInit2(&z, o.level, Z_DEFLATED, -15, o.mem_level, o.strategy) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64 + data.size() / 8);
  z.next_out = out.data();
  z.avail_out = unsigned(out.size());
  size_t done = 0;
  const size_t step = o.flush == Flush::None || o.flush_every == 0 ? data.size() : o.flush_every;
  for (;;) {
    size_t n = std::min(step, data.size() - done);
    z.next_in = const_cast<uint8_t*>(data.data() + done);
    z.avail_in = unsigned(n);
    done += n;
    const bool last = done == data.size();
    int flush = last ? Z_FINISH : o.flush == Flush::Sync ? Z_SYNC_FLUSH : Z_FULL_FLUSH;
    int rc = deflate(&z, flush);
    if (last) {
      if (rc != Z_STREAM_END) return {};
      break;
    }
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib's own decoding of a raw stream, for comparison; nothing when zlib
// rejects it or it produces more than `limit` bytes.
inline std::optional<std::vector<uint8_t>> zlib_inflate(const uint8_t* data, size_t size, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out(limit + 1);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = unsigned(size);
  z.next_out = out.data();
  z.avail_out = unsigned(out.size());
  int rc = inflate(&z, Z_FINISH);
  size_t produced = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced > limit) return std::nullopt;
  out.resize(produced);
  return out;
}

// Writes bits least significant first, as Deflate packs them.
class BitWriter {
 public:
  void bits(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; i++) put((value >> i) & 1);
  }
  // A Huffman codeword: most significant bit first.
  void code(uint32_t codeword, unsigned len) {
    for (unsigned i = len; i-- > 0;) put((codeword >> i) & 1);
  }
  void align() {
    while (nbits_ % 8) put(0);
  }
  void byte(uint8_t b) {
    align();
    bytes_.push_back(b);
    nbits_ += 8;
  }
  // Fixed-code literal/length symbol and distance symbol.
  void fixed_litlen(unsigned sym) {
    if (sym < 144) code(0x30 + sym, 8);
    else if (sym < 256) code(0x190 + sym - 144, 9);
    else if (sym < 280) code(sym - 256, 7);
    else code(0xC0 + sym - 280, 8);
  }
  void fixed_dist(unsigned sym) { code(sym, 5); }
  std::vector<uint8_t> finish() {
    align();
    return bytes_;
  }

 private:
  void put(unsigned bit) {
    if (nbits_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() |= uint8_t(bit << (nbits_ % 8));
    nbits_++;
  }
  std::vector<uint8_t> bytes_;
  size_t nbits_ = 0;
};

// Every way the decoder can run: builds available on this processor, with and
// without the fast loop.
inline std::vector<InflateTuning> all_tunings() {
  std::vector<InflateTuning> t;
  for (bool fast : {true, false}) {
    t.push_back({InflateBuild::Baseline, fast});
    if (has_bmi2()) t.push_back({InflateBuild::Bmi2, fast});
  }
  return t;
}

inline std::string describe(InflateTuning t) {
  return std::string(t.build == InflateBuild::Bmi2 ? "bmi2" : "baseline") + (t.fast_loop ? "/fast" : "/careful");
}

// Decodes `stream` expecting exactly `size` bytes; nothing on failure.
inline std::optional<std::vector<uint8_t>> decode(const std::vector<uint8_t>& stream, size_t size,
                                                  InflateTuning tuning = {},
                                                  DeflateFormat format = DeflateFormat::Deflate) {
  auto in = InflateInput::copy_of(stream);
  auto out = InflateOutput::allocate(size);
  if (!in || !out) return std::nullopt;
  if (!inflate_exact(in->view(), *out, format, tuning).ok()) return std::nullopt;
  return std::move(*out).take();
}

}  // namespace quelva::test
