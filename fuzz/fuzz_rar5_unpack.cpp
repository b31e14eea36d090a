// libFuzzer target: the RAR 5 block, table and LZ decoder on arbitrary
// packed data, held to its padding contract: the input is followed by
// exactly kRar5InputPadding zero bytes and the output has exactly
// kRar5OutputSlack bytes of room, both in their own heap blocks so the
// address sanitizer sees any access past them. The first three bytes pick
// the output size (up to 1 MiB) and the format version.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/rar5/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 3) return 0;
  const uint64_t size = (uint64_t(data[0]) | uint64_t(data[1]) << 8 | uint64_t(data[2] & 0x0F) << 16);
  const bool v1 = data[2] & 0x80;
  data += 3;
  len -= 3;
  std::unique_ptr<uint8_t[]> in(new uint8_t[len + quelva::kRar5InputPadding]);
  std::memcpy(in.get(), data, len);
  std::memset(in.get() + len, 0, quelva::kRar5InputPadding);
  std::unique_ptr<uint8_t[]> out(new uint8_t[size + quelva::kRar5OutputSlack]());
  quelva::Rar5DecoderLease d;
  quelva::unpack_rar5(in.get(), len, out.get(), size, v1, *d);
  return 0;
}
