// Decodes one .xz file to nothing and prints wall and CPU time, for
// bench/bench.py's xz cases and for comparing the engine's LZMA2 decoder
// with liblzma's thread for thread (CPU seconds per run).
//
//   xz_bench liblzma FILE THREADS   liblzma's stream decoder (threads >= 1)
//   xz_bench own FILE THREADS       the parallel block path (threads >= 2)
//   xz_bench own-at FILE THREADS    the same written at offsets (write_all_to),
//                                   to a writer that keeps nothing
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/os/os.h"
#include "core/reader.h"
#include "core/stream.h"
#include "core/xz_parallel.h"

using namespace quelva;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class FileByteReader final : public ByteReader {
 public:
  explicit FileByteReader(os::File f) : f_(std::move(f)) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override { return f_.read(buf, n); }

 private:
  os::File f_;
};

// Takes the blocks at their offsets and drops them.
class NullWriter final : public PieceWriter {
 public:
  bool write_at(uint64_t, const uint8_t*, size_t n) override {
    total += n;
    return true;
  }
  bool stopped() const override { return false; }
  uint64_t total = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "liblzma" && mode != "own" && mode != "own-at") || argc < 4) {
    std::fprintf(stderr, "usage: xz_bench liblzma|own|own-at FILE THREADS\n");
    return 2;
  }
  const unsigned threads = unsigned(std::strtoul(argv[3], nullptr, 10));
  auto file = os::File::open_read(argv[2]);
  if (!file) {
    std::fprintf(stderr, "error: %s\n", file.error().text().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  std::unique_ptr<ByteReader> reader;
  if (mode == "liblzma") {
    auto d = make_xz_decoder(std::make_unique<FileByteReader>(std::move(*file)), threads, UINT64_MAX);
    if (!d) return std::fprintf(stderr, "error: %s\n", d.error().text().c_str()), 1;
    reader = std::move(*d);
  } else {  // own, own-at
    auto size = file->size();
    if (!size) return 1;
    auto shared = std::make_shared<os::File>(std::move(*file));
    ReadAt read_at = [shared](uint64_t offset, std::span<uint8_t> dst) -> IoResult<void> {
      return shared->read_exact_at(offset, dst.data(), dst.size());
    };
    auto r = open_xz_parallel(read_at, *size, threads, uint64_t{2} << 30);
    if (!r) return std::fprintf(stderr, "not taken: %s\n", r.error().c_str()), 1;
    reader = std::move(*r);
  }
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  if (mode == "own-at") {
    NullWriter writer;
    auto done = static_cast<XzParallelReader&>(*reader).write_all_to(writer);
    if (!done || !*done) return std::fprintf(stderr, "error: not written\n"), 1;
    total = writer.total;
  }
  for (;;) {
    auto n = reader->read(buf.data(), buf.size());
    if (!n) return std::fprintf(stderr, "error: %s\n", n.error().text().c_str()), 1;
    if (*n == 0) break;
    total += *n;
  }
  reader.reset();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.3f cpu=%.3f bytes=%llu\n", seconds, cpu_seconds() - cpu_start, (unsigned long long)total);
  return 0;
}
