// Times one decoder (or CRC-32) on one input, on one thread.
//
//   inflate_bench --decoder NAME[,NAME...] --stream FILE.deflate --original FILE [--seconds S]
//
// The stream is a raw Deflate stream of the original file. The output is
// checked once against the original, then the decode is repeated for about S
// seconds (default 2) and the fastest run is reported, as one line:
//   decoder=NAME bytes=N best_s=T mb_s=M
// Decoders: quelva, quelva-baseline, quelva-bmi2, quelva-careful, libdeflate,
// zlib, isal; quelva-stream and isal-stream decode through a 1 MiB window
// (the engine's streaming decoder, isal_inflate into a reused buffer) and
// take the CRC-32 of every piece, as the serial ZIP and .gz routes do (the
// check against the original is then by CRC); quelva-lent is quelva-stream
// fed as the serial ZIP route feeds it: 1 MiB chunks copied by a read-ahead
// thread and lent to the decoder, which reads them where they lie;
// crc-quelva, crc-portable, crc-zlib, crc-libdeflate, crc-isal (these time
// CRC-32 over the original and need no stream). best_cpu_s, the fastest run
// in the thread's processor time, leaves out the time the thread waited for
// a core on a busy machine.
//
// Several decoders, comma-separated, run in turns in the same process (one
// run of each, again and again) and each gets its own line. On a machine
// whose speed drifts (a shared host, a virtual machine), two decoders timed
// in separate processes a minute apart differ by more than most changes
// do; in turns, a slow spell falls on all of them alike, so the ratio of
// their best times holds steadier. bench/bench.py runs each decoder in its
// own process, so that each one's peak memory can be measured.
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
#include <algorithm>
#include <optional>
#include <vector>

#include "core/checksum.h"
#include "core/deflate/inflate.h"
#include "core/deflate/inflate_stream.h"
#include "core/reader.h"
#include "core/stream.h"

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
  std::string decoders, stream_path, original_path;
  double seconds = 2.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--decoder") decoders = argv[i + 1];
    else if (k == "--stream") stream_path = argv[i + 1];
    else if (k == "--original") original_path = argv[i + 1];
    else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    else fail("unknown option");
  }
  if (decoders.empty() || original_path.empty()) fail("usage: --decoder NAME[,NAME...] --stream F --original F");
  std::vector<std::string> names;
  for (size_t at = 0; at <= decoders.size();) {
    const size_t comma = std::min(decoders.find(',', at), decoders.size());
    names.push_back(decoders.substr(at, comma - at));
    at = comma + 1;
  }
  bool any_stream = false;
  for (const std::string& n : names) any_stream |= n.rfind("crc-", 0) != 0;

  const std::vector<uint8_t> original = read_all(original_path);
  const size_t size = original.size();
  std::vector<uint8_t> stream;
  if (any_stream) stream = read_all(stream_path);
  const uint32_t original_crc = uint32_t(crc32(0, original.data(), unsigned(size)));

  // Buffers are made once, outside the timed runs, for every decoder alike.
  auto input = quelva::InflateInput::copy_of(stream);
  auto output = quelva::InflateOutput::allocate(size);
  if (!input || !output) fail("out of memory");
  uint8_t* out = output->data();
  std::fill(out, out + size, 0);

  // One decoder: its run, and the CRC-32 it leaves for the check.
  struct Timed {
    std::string name;
    std::function<bool()> run;
    std::shared_ptr<uint32_t> crc_sink = std::make_shared<uint32_t>(0);
    double best = 1e30, best_cpu = 1e30, total = 0;
    int runs = 0;
  };
  std::vector<Timed> timed;
  libdeflate_decompressor* ld = nullptr;
  z_stream z{};
  bool zlib_ready = false;
  for (const std::string& decoder : names) {
    Timed t;
    t.name = decoder;
    uint32_t* const crc_sink = t.crc_sink.get();
    std::function<bool()>& run = t.run;
    auto quelva_with = [&](InflateTuning tuning) {
      return [&, tuning] {
        auto r = quelva::inflate_into(input->view(), output->buffer(), size, quelva::DeflateFormat::Deflate, tuning);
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
      if (!ld) ld = libdeflate_alloc_decompressor();
      run = [&] {
        size_t actual = 0;
        return libdeflate_deflate_decompress(ld, stream.data(), stream.size(), out, size, &actual) ==
                   LIBDEFLATE_SUCCESS &&
               actual == size;
      };
    } else if (decoder == "zlib") {
      if (!zlib_ready && inflateInit2(&z, -15) != Z_OK) fail("zlib init");
      zlib_ready = true;
      run = [&] {
        inflateReset(&z);
        z.next_in = stream.data();
        z.avail_in = unsigned(stream.size());
        z.next_out = out;
        z.avail_out = unsigned(size);
        return inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == size;
      };
    } else if (decoder == "isal") {
      auto isal = std::make_shared<inflate_state>();
      run = [&, isal] {
        isal_inflate_init(isal.get());
        isal->crc_flag = ISAL_DEFLATE;
        isal->next_in = stream.data();
        isal->avail_in = uint32_t(stream.size());
        isal->next_out = out;
        isal->avail_out = uint32_t(size);
        return isal_inflate(isal.get()) == ISAL_DECOMP_OK && isal->block_state == ISAL_BLOCK_FINISH &&
               isal->total_out == size;
      };
    } else if (decoder == "quelva-stream" || decoder == "quelva-lent") {
      auto state = quelva::InflateState::create();
      auto window = quelva::InflateWindow::allocate();
      if (!state || !window) fail("out of memory");
      const bool lent = decoder == "quelva-lent";
      run = [&, crc_sink, lent, st = std::make_shared<quelva::InflateState>(std::move(*state)),
             w = std::make_shared<quelva::InflateWindow>(std::move(*window))] {
        uint32_t crc = 0;
        const quelva::InflateConsumer check = [&](std::span<const uint8_t> bytes, size_t) {
          crc = quelva::crc32_update(crc, bytes.data(), bytes.size());
          return true;
        };
        bool ok;
        if (lent) {
          // As the serial ZIP route reads an entry: four 1 MiB chunks ahead.
          auto ahead = quelva::start_read_ahead(std::make_unique<quelva::MemoryReader>(stream.data(), stream.size()), 4);
          if (!ahead) return false;
          std::optional<quelva::IoError> error;
          auto slices = quelva::InflateSlices::lending([&] { return quelva::lend_piece(**ahead, error); });
          if (!slices) return false;
          auto r = quelva::inflate_stream(*st, *w, *slices, check, size);
          ok = r.ok() && r->produced == size;
        } else {
          auto r = quelva::inflate_stream(*st, *w, input->view(), check, size);
          ok = r.ok() && r->produced == size;
        }
        *crc_sink = crc;
        return ok;
      };
    } else if (decoder == "isal-stream") {
      auto isal = std::make_shared<inflate_state>();
      auto piece = std::make_shared<std::vector<uint8_t>>(size_t{1} << 20);
      run = [&, crc_sink, isal, piece] {
        isal_inflate_init(isal.get());
        isal->crc_flag = ISAL_GZIP_NO_HDR;
        isal->next_in = stream.data();
        isal->avail_in = uint32_t(stream.size());
        size_t total = 0;
        while (isal->block_state != ISAL_BLOCK_FINISH) {
          isal->next_out = piece->data();
          isal->avail_out = uint32_t(piece->size());
          if (isal_inflate(isal.get()) != ISAL_DECOMP_OK) return false;
          total += piece->size() - isal->avail_out;
          if (isal->avail_out == piece->size() && isal->block_state != ISAL_BLOCK_FINISH) return false;
        }
        *crc_sink = isal->crc;
        return total == size;
      };
    } else if (decoder == "crc-quelva") {
      run = [&, crc_sink] { return (*crc_sink ^= quelva::crc32_update(0, original.data(), size)), true; };
    } else if (decoder == "crc-portable") {
      run = [&, crc_sink] { return (*crc_sink ^= quelva::crc32_update_portable(0, original.data(), size)), true; };
    } else if (decoder == "crc-zlib") {
      run = [&, crc_sink] { return (*crc_sink ^= uint32_t(crc32(0, original.data(), unsigned(size)))), true; };
    } else if (decoder == "crc-libdeflate") {
      run = [&, crc_sink] { return (*crc_sink ^= libdeflate_crc32(0, original.data(), size)), true; };
    } else if (decoder == "crc-isal") {
      run = [&, crc_sink] { return (*crc_sink ^= crc32_gzip_refl(0, original.data(), size)), true; };
    } else {
      fail("unknown decoder");
    }
    timed.push_back(std::move(t));
  }

  // Every decoder is checked once before any is timed.
  for (Timed& t : timed) {
    const bool is_crc = t.name.rfind("crc-", 0) == 0;
    const bool streams = t.name.size() > 7 && t.name.compare(t.name.size() - 7, 7, "-stream") == 0;
    if (!is_crc && !streams) std::fill(out, out + size, 0);
    if (!t.run()) fail("decode failed");
    if (streams || t.name == "quelva-lent" || is_crc) {
      if (*t.crc_sink != original_crc) fail(is_crc ? "wrong CRC-32" : "wrong CRC-32 of the output");
    } else if (std::memcmp(out, original.data(), size) != 0) {
      fail("decoded bytes differ from the original");
    }
  }

  using clock = std::chrono::steady_clock;
  const auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
  };
  // In turns: one run of each decoder per round, at least five rounds.
  const double budget = seconds * double(timed.size());
  double spent = 0;
  for (int round = 0; spent < budget || round < 5; round++) {
    for (Timed& t : timed) {
      auto t0 = clock::now();
      const double c0 = cpu_now();
      t.run();
      t.best_cpu = std::min(t.best_cpu, cpu_now() - c0);
      double dt = std::chrono::duration<double>(clock::now() - t0).count();
      t.best = std::min(t.best, dt);
      t.total += dt;
      t.runs++;
      spent += dt;
    }
  }
  // Peak resident memory of this process (Linux; 0 elsewhere), shared by
  // all its decoders. The rusage of a child would count the forked parent's
  // pages too.
  long peak_kib = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %ld kB", &peak_kib) == 1) break;
    std::fclose(f);
  }
  for (const Timed& t : timed)
    std::printf("decoder=%s bytes=%zu best_s=%.6f mb_s=%.1f runs=%d peak_kib=%ld best_cpu_s=%.6f\n", t.name.c_str(),
                size, t.best, double(size) / t.best / 1e6, t.runs, peak_kib, t.best_cpu);
  if (ld) libdeflate_free_decompressor(ld);
  if (zlib_ready) inflateEnd(&z);
  return 0;
}
