// libFuzzer target: the parallel inflate on arbitrary streams, cut into tiny
// pieces so that every input has many of them, with the input in place or
// arriving while it decodes. Whatever the stream, the call must end: true
// exactly when zlib decodes the stream to the declared size and CRC-32,
// false otherwise, never an error (nothing is written), a crash or a hang.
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
#include "core/sink.h"
#include "tests/deflate/deflate_test_util.h"

using namespace quelva;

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

  // One test-run Sink per thread count for the whole session: making one
  // starts its thread pools.
  static Sink* sinks[2] = {nullptr, nullptr};
  Sink*& sink = sinks[threads == 4];
  if (!sink) {
    Options options;
    options.threads = threads;
    auto made = make_sink(options, std::nullopt);
    if (!made.ok()) abort();
    sink = new Sink(std::move(made).value());
  }
  std::vector<uint8_t> input(stream_len + INPUT_PADDING, 0);
  if (!arriving) std::memcpy(input.data(), stream, stream_len);
  const ParallelInflateEntry entry{"entry", stream_len, size, crc, {}};
  MemoryBudget gate(2);
  ParallelInflateTuning tuning;
  tuning.piece_bytes = piece_bytes;
  tuning.memory_limit = 16 << 20;

  Result<bool, CoreError> r = false;
  if (arriving) {
    const InputFill fill = [&](uint64_t offset, uint8_t* dst, size_t n) -> Status {
      std::memcpy(dst, stream + offset, n);
      return {};
    };
    r = inflate_parallel_reading(input.data(), input.size(), fill, entry, *sink, gate, nullptr, threads, nullptr,
                                 tuning);
    // Whatever the answer, the whole input is in place for a serial decode.
    if (r.ok() && std::memcmp(input.data(), stream, stream_len) != 0) abort();
  } else {
    r = inflate_parallel(input.data(), input.size(), entry, *sink, gate, nullptr, threads, nullptr, tuning);
  }
  if (!r.ok() || *r != right) abort();
  return 0;
}
