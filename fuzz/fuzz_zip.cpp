// libFuzzer target: a test run of the ZIP driver over arbitrary bytes held in
// memory, with a password and two decode threads, so that every entry route
// runs: the program's own Deflate/Deflate64 (serial and parallel), LZMA,
// PPMd, BZip2, zstd and xz, ZipCrypto and AES. The run must end with a
// summary or an error, never a crash, a hang or a large allocation.
// Seeds: fuzz/corpus/fuzz_zip (small archives of every method).
#include <cstdint>
#include <cstring>

#include "core/sink.h"
#include "core/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  using namespace quelva;
  Options options;
  options.password = "pw";
  options.threads = 2;
  options.conflict = ConflictPolicy::overwrite();
  auto sink = make_sink(options, std::nullopt);
  if (!sink) return 0;
  ReadAtFn read_at = [&](uint64_t offset, uint8_t* buf, size_t n) -> IoResult<void> {
    if (offset > len || n > len - offset) return IoError::unexpected_eof();
    if (n > 0) std::memcpy(buf, data + offset, n);
    return {};
  };
  Status st = extract_zip_range("fuzz.zip", read_at, len, *sink, options);
  (void)end_run(*sink, std::move(st));
  return 0;
}
