// libFuzzer target: CRC-32 (every path) against zlib's, whole and split.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>

#include "core/checksum.h"

// Takes zlib's result as the reference and aborts on the first mismatch, so a normal return means
// all three computations agreed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  const uint32_t want = uint32_t(crc32(0, data, unsigned(len)));
  if (quelva::crc32_update(0, data, len) != want) abort();
  if (quelva::crc32_update_portable(0, data, len) != want) abort();
  // The + 1 lets the second part be empty too: first byte 9, len 4 gives 9 % 5 = 4. Empty input
  // must not read data[0].
  const size_t split = len ? data[0] % (len + 1) : 0;
  if (quelva::crc32_update(quelva::crc32_update(0, data, split), data + split, len - split) != want) abort();
  return 0;
}
