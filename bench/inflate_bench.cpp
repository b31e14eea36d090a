// Times one decoder (or CRC-32) on one input, on one thread.
//
//   inflate_bench --decoder NAME --stream FILE.deflate --original FILE [--seconds S]
//
// The stream is a raw Deflate stream of the original file. The output is
// checked once against the original, then the decode is repeated for about S
// seconds (default 2) and the fastest run is reported, as one line:
//   decoder=NAME bytes=N best_s=T mb_s=M
// Decoders: quelva, quelva-baseline, quelva-bmi2, quelva-careful, libdeflate,
// zlib, isal; quelva-stream and isal-stream decode through a 1 MiB window
// (the engine's streaming decoder, isal_inflate into a reused buffer) and
// take the CRC-32 of every piece, as the serial ZIP and .gz routes do (the
// check against the original is then by CRC); crc-quelva, crc-portable,
// crc-zlib, crc-libdeflate, crc-isal (these time CRC-32 over the original and
// need no stream). best_cpu_s, the fastest run in the thread's processor
// time, leaves out the time the thread waited for a core on a busy machine.
// bench/bench.py runs each decoder in its own process, so that each one's
// peak memory can be measured.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/deflate/inflate.h"
#include "core/deflate/inflate_stream.h"

namespace {

using quelva::InflateBuild;
using quelva::InflateTuning;

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string decoder, stream_path, original_path;
  double seconds = 2.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--decoder") decoder = argv[i + 1];
    else if (k == "--stream") stream_path = argv[i + 1];
    else if (k == "--original") original_path = argv[i + 1];
    else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    else fail("unknown option");
  }
  if (decoder.empty() || original_path.empty()) fail("usage: --decoder NAME --stream F --original F");

  const std::vector<uint8_t> original = read_all(original_path);
  const size_t size = original.size();
  std::vector<uint8_t> stream;
  if (decoder.rfind("crc-", 0) != 0) stream = read_all(stream_path);

  // Buffers are made once, outside the timed runs, for every decoder alike.
  auto input = quelva::InflateInput::copy_of(stream);
  auto output = quelva::InflateOutput::allocate(size);
  if (!input || !output) fail("out of memory");
  uint8_t* out = output->data();
  std::fill(out, out + size, 0);

  std::function<bool()> run;
  uint32_t crc_sink = 0;
  libdeflate_decompressor* ld = nullptr;
  z_stream z{};
  inflate_state isal{};

  auto quelva_with = [&](InflateTuning t) {
    return [&, t] {
      auto r = quelva::inflate_into(input->view(), output->buffer(), size, quelva::DeflateFormat::Deflate, t);
      return r.ok() && r->produced == size;
    };
  };
  if (decoder == "quelva") run = quelva_with({});
  else if (decoder == "quelva-baseline") run = quelva_with({InflateBuild::Baseline, true});
  else if (decoder == "quelva-bmi2") {
    if (!quelva::has_bmi2()) fail("no BMI2 on this processor");
    run = quelva_with({InflateBuild::Bmi2, true});
  } else if (decoder == "quelva-careful") run = quelva_with({InflateBuild::Auto, false});
  else if (decoder == "libdeflate") {
    ld = libdeflate_alloc_decompressor();
    run = [&] {
      size_t actual = 0;
      return libdeflate_deflate_decompress(ld, stream.data(), stream.size(), out, size, &actual) ==
                 LIBDEFLATE_SUCCESS &&
             actual == size;
    };
  } else if (decoder == "zlib") {
    if (inflateInit2(&z, -15) != Z_OK) fail("zlib init");
    run = [&] {
      inflateReset(&z);
      z.next_in = stream.data();
      z.avail_in = unsigned(stream.size());
      z.next_out = out;
      z.avail_out = unsigned(size);
      return inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == size;
    };
  } else if (decoder == "isal") {
    run = [&] {
      isal_inflate_init(&isal);
      isal.crc_flag = ISAL_DEFLATE;
      isal.next_in = stream.data();
      isal.avail_in = uint32_t(stream.size());
      isal.next_out = out;
      isal.avail_out = uint32_t(size);
      return isal_inflate(&isal) == ISAL_DECOMP_OK && isal.block_state == ISAL_BLOCK_FINISH &&
             isal.total_out == size;
    };
  } else if (decoder == "quelva-stream") {
    auto state = quelva::InflateState::create();
    auto window = quelva::InflateWindow::allocate();
    if (!state || !window) fail("out of memory");
    run = [&, st = std::make_shared<quelva::InflateState>(std::move(*state)),
           w = std::make_shared<quelva::InflateWindow>(std::move(*window))] {
      uint32_t crc = 0;
      const quelva::InflateConsumer check = [&](std::span<const uint8_t> bytes, size_t) {
        crc = quelva::crc32_update(crc, bytes.data(), bytes.size());
        return true;
      };
      auto r = quelva::inflate_stream(*st, *w, input->view(), check, size);
      crc_sink = crc;
      return r.ok() && r->produced == size;
    };
  } else if (decoder == "isal-stream") {
    std::vector<uint8_t> piece(size_t{1} << 20);
    run = [&, piece = std::move(piece)]() mutable {
      isal_inflate_init(&isal);
      isal.crc_flag = ISAL_GZIP_NO_HDR;
      isal.next_in = stream.data();
      isal.avail_in = uint32_t(stream.size());
      size_t total = 0;
      while (isal.block_state != ISAL_BLOCK_FINISH) {
        isal.next_out = piece.data();
        isal.avail_out = uint32_t(piece.size());
        if (isal_inflate(&isal) != ISAL_DECOMP_OK) return false;
        total += piece.size() - isal.avail_out;
        if (isal.avail_out == piece.size() && isal.block_state != ISAL_BLOCK_FINISH) return false;
      }
      crc_sink = isal.crc;
      return total == size;
    };
  } else if (decoder == "crc-quelva") {
    run = [&] { return (crc_sink ^= quelva::crc32_update(0, original.data(), size)), true; };
  } else if (decoder == "crc-portable") {
    run = [&] { return (crc_sink ^= quelva::crc32_update_portable(0, original.data(), size)), true; };
  } else if (decoder == "crc-zlib") {
    run = [&] { return (crc_sink ^= uint32_t(crc32(0, original.data(), unsigned(size)))), true; };
  } else if (decoder == "crc-libdeflate") {
    run = [&] { return (crc_sink ^= libdeflate_crc32(0, original.data(), size)), true; };
  } else if (decoder == "crc-isal") {
    run = [&] { return (crc_sink ^= crc32_gzip_refl(0, original.data(), size)), true; };
  } else {
    fail("unknown decoder");
  }

  const bool is_crc = decoder.rfind("crc-", 0) == 0;
  const bool streams = decoder.size() > 7 && decoder.compare(decoder.size() - 7, 7, "-stream") == 0;
  if (!run()) fail("decode failed");
  if (streams) {
    if (crc_sink != uint32_t(crc32(0, original.data(), unsigned(size)))) fail("wrong CRC-32 of the output");
  } else if (is_crc) {
    if (crc_sink != uint32_t(crc32(0, original.data(), unsigned(size)))) fail("wrong CRC-32");
  } else if (std::memcmp(out, original.data(), size) != 0) {
    fail("decoded bytes differ from the original");
  }

  using clock = std::chrono::steady_clock;
  const auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
  };
  double best = 1e30, best_cpu = 1e30, total = 0;
  int runs = 0;
  while (total < seconds || runs < 5) {
    auto t0 = clock::now();
    const double c0 = cpu_now();
    run();
    best_cpu = std::min(best_cpu, cpu_now() - c0);
    double dt = std::chrono::duration<double>(clock::now() - t0).count();
    best = std::min(best, dt);
    total += dt;
    runs++;
  }
  // Peak resident memory of this process (Linux; 0 elsewhere). The rusage
  // of a child would count the forked parent's pages too.
  long peak_kib = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %ld kB", &peak_kib) == 1) break;
    std::fclose(f);
  }
  std::printf("decoder=%s bytes=%zu best_s=%.6f mb_s=%.1f runs=%d peak_kib=%ld best_cpu_s=%.6f\n", decoder.c_str(),
              size, best, double(size) / best / 1e6, runs, peak_kib, best_cpu);
  if (ld) libdeflate_free_decompressor(ld);
  if (decoder == "zlib") inflateEnd(&z);
  return 0;
}
