// libFuzzer target: a whole 7z test run over arbitrary bytes. The signature
// header is made valid (its CRCs recomputed, the next header put where the
// bytes say, or over the second half), so that the header grammar, the coder
// chains (LZMA, LZMA2, PPMd, BZip2, Deflate, Deflate64, BCJ, BCJ2, Delta,
// 7zAES with a fixed password) and the folder writer all see hostile data.
// The decode budget is small, one thread decodes. Seeds: real archives.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/checksum.h"
#include "core/sevenz/mod.h"
#include "core/sink.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QUELVA_BUDGET_MB", "64", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelva;
  if (size < 32) return 0;
  std::vector<uint8_t> a(data, data + size);
  auto le64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | a[at + i];
    return v;
  };
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) a[at + i] = uint8_t(v >> (8 * i));
  };
  const uint8_t sig[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  for (int i = 0; i < 6; ++i) a[i] = sig[i];
  const uint64_t room = size - 32;
  uint64_t offset = le64(12);
  if (offset > room) offset = room / 2;
  const uint64_t next = room - offset;
  put(12, offset, 8);
  put(20, next, 8);
  put(28, crc32_update(0, a.data() + 32 + offset, size_t(next)), 4);
  put(8, crc32_update(0, a.data() + 12, 20), 4);

  Options options;
  options.threads = 1;
  options.password = std::string("pw");
  auto sink = make_sink(options, std::nullopt);
  if (!sink.ok()) return 0;
  Status st = extract_7z(options, *sink, ArchiveSource::from_memory(a));
  (void)end_run(*sink, std::move(st));
  return 0;
}
