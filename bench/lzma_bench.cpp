// One LZMA or LZMA2 stream decoded on one thread from memory to nothing:
// the engine's decoder loop against liblzma on the very same bytes, for
// tuning the loop (bench.py's lzmaone case; use perf on it directly).
//
//   lzma_bench own|liblzma lzma2 FILE DICT   raw LZMA2 (xz --format=raw)
//   lzma_bench own|liblzma lzma FILE         .lzma (xz --format=lzma)
//
// Prints wall seconds, output bytes and MiB/s of output.
#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/lzma_stream.h"
#include "core/os/os.h"

using namespace quelva;

namespace {

bool read_file(const char* path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// liblzma's raw or .lzma decoder into a reused 1 MiB buffer.
int run_liblzma(bool lzma2, const std::vector<uint8_t>& in, uint64_t dict, uint64_t& total) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_options_lzma opt{};
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret r;
  if (lzma2) {
    opt.dict_size = uint32_t(dict);
    r = lzma_raw_decoder(&s, filters);
  } else {
    r = lzma_alone_decoder(&s, UINT64_MAX);
  }
  if (r != LZMA_OK) return 1;
  std::vector<uint8_t> out(1 << 20);
  s.next_in = in.data();
  s.avail_in = in.size();
  for (;;) {
    s.next_out = out.data();
    s.avail_out = out.size();
    r = lzma_code(&s, LZMA_FINISH);
    total += out.size() - s.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) return 1;
  }
  lzma_end(&s);
  return 0;
}

int run_own(bool lzma2, const std::vector<uint8_t>& in, uint64_t dict, uint64_t& total) {
  StreamMethod method;
  std::span<const uint8_t> data(in);
  uint64_t expected = UINT64_MAX;
  if (lzma2) {
    method.kind = StreamMethod::Lzma2;
    method.dict_size = dict;
  } else {
    // .lzma: 5 property bytes, 8 bytes of size, then the stream.
    if (in.size() < 13) return 1;
    method.kind = StreamMethod::Lzma;
    method.lzma_props.assign(in.begin(), in.begin() + 5);
    expected = 0;
    for (int i = 0; i < 8; i++) expected |= uint64_t{in[5 + size_t(i)]} << (8 * i);
    data = data.subspan(13);
  }
  ByteSink sink = [&](std::span<const uint8_t> b) -> Result<void, CoreError> {
    total += b.size();
    return {};
  };
  auto r = decode_lzma_stream(StreamSource::in_memory(data), method, expected, 1, sink);
  return r.kind == LzmaStreamResult::Done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string who = argc > 1 ? argv[1] : "";
  const std::string kind = argc > 2 ? argv[2] : "";
  if ((who != "own" && who != "liblzma") || (kind != "lzma2" && kind != "lzma") || argc < 4 ||
      (kind == "lzma2" && argc < 5)) {
    std::fprintf(stderr, "usage: lzma_bench own|liblzma lzma2 FILE DICT | lzma_bench own|liblzma lzma FILE\n");
    return 2;
  }
  std::vector<uint8_t> in;
  if (!read_file(argv[3], in)) return std::fprintf(stderr, "cannot read %s\n", argv[3]), 1;
  const uint64_t dict = kind == "lzma2" ? std::strtoull(argv[4], nullptr, 10) : 0;
  const bool lzma2 = kind == "lzma2";
  uint64_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = who == "own" ? run_own(lzma2, in, dict, total) : run_liblzma(lzma2, in, dict, total);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) return std::fprintf(stderr, "decoding failed\n"), 1;
  std::printf("seconds=%.3f bytes=%llu MiB/s=%.1f\n", seconds, (unsigned long long)total,
              double(total) / (1 << 20) / seconds);
  return 0;
}
