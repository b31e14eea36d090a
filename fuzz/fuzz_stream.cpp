// libFuzzer target: the single-stream decoders (gzip, xz, zstd, bzip2; the
// first byte picks one) on arbitrary bytes, read to the end or the first
// error, up to 64 MiB of output. Whatever the input, a decoder must end.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 1) return 0;
  const uint8_t pick = data[0] % 4;
  auto in = std::make_unique<quelva::MemoryReader>(data + 1, len - 1);
  std::unique_ptr<quelva::ByteReader> d;
  switch (pick) {
    case 0: {
      // Bit 2 of the first byte: the gzip input comes lent in chunks from a
      // read-ahead thread, decoded where they lie.
      const bool lent = (data[0] & 4) != 0;
      if (lent) {
        auto ahead = quelva::start_decoder_thread(std::move(in), "Quelva-read");
        if (!ahead) return 0;
        auto g = quelva::start_gzip_decoder(std::move(*ahead), true);
        if (!g) return 0;
        d = std::move(*g);
        break;
      }
      auto g = quelva::start_gzip_decoder(std::move(in));
      if (!g) return 0;
      d = std::move(*g);
      break;
    }
    case 1: {
      auto x = quelva::make_xz_decoder(std::move(in), 1, 64u << 20);
      if (!x) return 0;
      d = std::move(*x);
      break;
    }
    case 2: {
      auto z = quelva::make_zstd_decoder(std::move(in));
      if (!z) return 0;
      d = std::move(*z);
      break;
    }
    default: d = quelva::make_bzip2_decoder(std::move(in)); break;
  }
  static uint8_t buf[1 << 16];
  uint64_t total = 0;
  while (total < (64u << 20)) {
    auto n = d->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (*n > sizeof buf) abort();
    total += *n;
  }
  return 0;
}
