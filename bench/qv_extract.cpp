// Runs the engine entry on one archive from the shell and prints the wall
// time, for bench/bench.py's tar and single-stream cases (a bench-only tool
// until the console program exists).
//
//   qv_extract x ARCHIVE OUTDIR [THREADS]
//   qv_extract t ARCHIVE [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/lib.h"

using namespace quelva;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "x" && mode != "t") || argc < 3 || (mode == "x" && argc < 4)) {
    std::fprintf(stderr, "usage: qv_extract x ARCHIVE OUTDIR [THREADS] | qv_extract t ARCHIVE [THREADS]\n");
    return 2;
  }
  const bool extract = mode == "x";
  Options options;
  options.conflict = ConflictPolicy::overwrite();
  const int threads_arg = extract ? 4 : 3;
  if (argc > threads_arg) options.threads = std::strtoull(argv[threads_arg], nullptr, 10);
  std::optional<std::filesystem::path> dest;
  if (extract) dest = argv[3];

  const auto start = std::chrono::steady_clock::now();
  auto result = extract_archive(argv[2], dest, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", format_core_error(result.error()).c_str());
    return 1;
  }
  std::printf("seconds=%.3f files=%llu dirs=%llu bytes=%llu skipped=%llu\n", seconds,
              (unsigned long long)result->files, (unsigned long long)result->dirs,
              (unsigned long long)result->bytes, (unsigned long long)result->skipped);
  return 0;
}
