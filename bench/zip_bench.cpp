// Extracts or tests one ZIP archive with the engine's ZIP driver and prints
// the wall time, for bench/bench.py's ZIP cases.
//
//   zip_bench x ARCHIVE OUTDIR [THREADS]
//   zip_bench t ARCHIVE [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/sink.h"
#include "core/volumes.h"
#include "core/zip.h"

using namespace quelva;

int main(int argc, char** argv) {
  // argc is tested first, so argv[1] is read only when it exists; x needs one argument more than t
  // because OUTDIR comes before the optional THREADS.
  if (argc < 3 || (std::string(argv[1]) == "x" && argc < 4)) {
    std::fprintf(stderr, "usage: zip_bench x ARCHIVE OUTDIR [THREADS] | zip_bench t ARCHIVE [THREADS]\n");
    return 2;
  }
  const bool extract = std::string(argv[1]) == "x";
  Options options;
  options.conflict = ConflictPolicy::overwrite();
  // THREADS sits at index 4 after OUTDIR and at index 3 without it; when it is left out,
  // options.threads keeps its default.
  int threads_arg = extract ? 4 : 3;
  if (argc > threads_arg) options.threads = std::strtoull(argv[threads_arg], nullptr, 10);
  std::optional<std::filesystem::path> dest;
  if (extract) dest = argv[3];

  // The clock starts before the archive is opened, so opening it, making the folder and building
  // the sink all count towards the printed time.
  auto start = std::chrono::steady_clock::now();
  auto input = open_input(argv[2], options);
  if (!input.ok()) {
    std::fprintf(stderr, "error: %s\n", format_core_error(input.error()).c_str());
    return 1;
  }
  if (dest) std::filesystem::create_directories(*dest);
  auto sink = make_sink(options, dest);
  if (!sink.ok()) {
    std::fprintf(stderr, "error: %s\n", format_core_error(sink.error()).c_str());
    return 1;
  }
  // The outcome of extract_zip passes through end_run together with the sink, and the clock is
  // read only after both have returned.
  auto result = end_run(sink.value(), extract_zip(input.value(), sink.value(), options));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", format_core_error(result.error()).c_str());
    return 1;
  }
  std::printf("%.3f s  files %llu  bytes %llu\n", seconds, (unsigned long long)result.value().files,
              (unsigned long long)result.value().bytes);
  return 0;
}
