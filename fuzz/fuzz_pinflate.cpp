// libFuzzer target: the parallel inflate on arbitrary streams, cut into tiny
// pieces so that every input has many of them, with the input in place or
// arriving while it decodes. Whatever the stream, the call must end: Done
// with the size and CRC-32 of exactly what it wrote, and Done with the
// declared size and CRC-32 exactly when zlib decodes the stream to them;
// never Stopped (nothing stops it here), a crash or a hang.
//
// Input: byte 0 picks the piece size (512 B to 4 KiB), the thread count (1 or
// 4), whether the input arrives while decoding, and whether the declared
// size and CRC-32 are zlib's; bytes 1-3 give a declared size otherwise; the
// rest is the raw stream.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/deflate/parallel.h"
#include "tests/deflate/deflate_test_util.h"

using namespace quelva;

namespace {

// Keeps the pieces, which must arrive in order.
class CheckingWriter final : public PieceWriter {
 public:
  bool write_at(uint64_t offset, const uint8_t* data, size_t n) override {
    if (offset != bytes.size() || n == 0) abort();
    bytes.insert(bytes.end(), data, data + n);
    return true;
  }
  bool stopped() const override { return false; }
  std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 4 || len > (16 << 10)) return 0;
  const uint64_t piece_bytes = uint64_t(512) << (data[0] & 3);
  const size_t threads = (data[0] & 4) ? 4 : 1;
  const bool arriving = data[0] & 8;
  const bool from_zlib = data[0] & 16;
  const uint8_t* stream = data + 4;
  const size_t stream_len = len - 4;

  const auto reference = test::zlib_inflate(stream, stream_len, 1 << 20);
  uint64_t size = data[1] | (uint64_t(data[2]) << 8) | (uint64_t(data[3] & 0x0f) << 16);
  uint32_t crc = uint32_t(size * 2654435761u);
  if (from_zlib && reference) {
    size = reference->size();
    crc = uint32_t(::crc32(0, reference->data(), uInt(reference->size())));
  }
  const bool right = reference && reference->size() == size &&
                     crc == uint32_t(::crc32(0, reference->data(), uInt(reference->size())));

  std::vector<uint8_t> input(stream_len + kInputPadding, 0);
  if (!arriving) std::memcpy(input.data(), stream, stream_len);
  ParallelInflateTuning tuning;
  tuning.piece_bytes = piece_bytes;
  tuning.memory_limit = 16 << 20;
  // What the decode says it has passed only grows, and stays a piece short
  // of the end of the input.
  uint64_t passed = 0;
  tuning.input_passed = [&](uint64_t n) {
    if (n <= passed || n + piece_bytes > stream_len) abort();
    passed = n;
  };

  CheckingWriter out;
  ParallelInflateResult r;
  if (arriving) {
    const InputFill fill = [&](uint64_t offset, uint8_t* dst, size_t n) {
      std::memcpy(dst, stream + offset, n);
      return true;
    };
    r = inflate_parallel_reading(input.data(), input.size(), fill, size, out, nullptr, threads, tuning);
    // Whatever the answer, the whole input is in place for a serial decode.
    if (std::memcmp(input.data(), stream, stream_len) != 0) abort();
  } else {
    r = inflate_parallel(input.data(), input.size(), size, out, nullptr, threads, tuning);
  }
  using End = ParallelInflateResult::End;
  if (r.end == End::Stopped) abort();
  if (r.end == End::Done) {
    if (r.size != out.bytes.size()) abort();
    if (r.crc != uint32_t(::crc32(0, out.bytes.data(), uInt(out.bytes.size())))) abort();
  }
  const bool verified = r.end == End::Done && r.size == size && r.crc == crc;
  if (verified != right) abort();
  return 0;
}
