// One file of a RAR 5 archive decoded on one thread, timed: the native
// decoder (packed data read and decrypted, blocks, filters, checksum) or the
// UnRAR library testing the same file (decode and checksum, data handed to
// a callback that drops it). Both read the archive from the page cache.
//
//   rar5_bench native|unrar ARCHIVE NAME [ROUNDS]
//
// Prints the best round as "<seconds> <MB/s> <cpu seconds>", the last the
// process's CPU time (all its threads), which a busy machine disturbs less
// than the wall clock. Pin the process to one core (taskset -c N) so that
// the library's own threads cannot help it.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/rar5/mod.h"
#include "core/rar5/unpack.h"

#ifdef QUELVA_HAVE_UNRAR
#include <unrar/dll.hpp>
#endif

using namespace quelva;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool native_once(const Rar5Archive& a, const Rar5File& f, const std::vector<os::File>& handles) {
  std::vector<uint8_t> in;
  in.reserve(f.packed_size + kRar5InputPadding);
  if (read_packed_range(f, handles, 0, f.packed_size, in)) return false;
  in.resize(f.packed_size + kRar5InputPadding, 0);
  // The output as the single-file decoder holds a large file.
  os::BigBuffer out = os::BigBuffer::allocate(f.unpacked_size + kRar5OutputSlack);
  if (out.empty()) return false;
  Rar5DecoderLease d;
  if (!unpack_rar5(in.data(), f.packed_size, out.data(), f.unpacked_size, f.format_v1, *d)) return false;
  Rar5Hasher h(f.checksum.kind);
  h.update(out.data(), f.unpacked_size);
  return verify_rar5_hash(f.hash_key.get(), f.checksum, std::move(h));
}

#ifdef QUELVA_HAVE_UNRAR
int CALLBACK drop_data(UINT msg, LPARAM, LPARAM, LPARAM) { return msg == UCM_PROCESSDATA ? 1 : -1; }

bool unrar_once(const std::string& archive, const std::string& name) {
  RAROpenArchiveDataEx open{};
  std::vector<char> path(archive.begin(), archive.end());
  path.push_back(0);
  open.ArcName = path.data();
  open.OpenMode = RAR_OM_EXTRACT;
  open.Callback = drop_data;
  HANDLE h = RAROpenArchiveEx(&open);
  if (!h || open.OpenResult != 0) return false;
  bool ok = false;
  RARHeaderDataEx header{};
  while (RARReadHeaderEx(h, &header) == 0) {
    const bool mine = name == header.FileName;
    if (RARProcessFile(h, mine ? RAR_TEST : RAR_SKIP, nullptr, nullptr) != 0) break;
    if (mine) {
      ok = true;
      break;
    }
  }
  RARCloseArchive(h);
  return ok;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: rar5_bench native|unrar ARCHIVE NAME [ROUNDS]\n");
    return 2;
  }
  const std::string mode = argv[1], archive = argv[2], name = argv[3];
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  auto read = read_rar5_archive(archive, Options{});
  if (!read.ok() || !read->has_value()) {
    std::fprintf(stderr, "not a native RAR 5 archive\n");
    return 1;
  }
  const Rar5Archive& a = **read;
  const Rar5File* f = nullptr;
  for (const auto& x : a.files)
    if (x.name == name) f = &x;
  if (!f) {
    std::fprintf(stderr, "no file %s\n", name.c_str());
    return 1;
  }
  auto handles = open_volume_handles(a.volumes);
  if (!handles.ok()) return 1;
  double best = 1e30, best_cpu = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = now(), c0 = cpu_now();
    bool ok = false;
    if (mode == "native") {
      ok = native_once(a, *f, *handles);
#ifdef QUELVA_HAVE_UNRAR
    } else if (mode == "unrar") {
      ok = unrar_once(archive, name);
#endif
    }
    const double t = now() - t0;
    if (!ok) {
      std::fprintf(stderr, "%s: decoding failed\n", mode.c_str());
      return 1;
    }
    best = std::min(best, t);
    best_cpu = std::min(best_cpu, cpu_now() - c0);
  }
  std::printf("%.3f %.1f %.3f\n", best, f->unpacked_size / best / 1e6, best_cpu);
  return 0;
}
