// libFuzzer target: the .xz layout reader (stream footers, indexes, block
// headers) on arbitrary bytes, and the parallel block decoder on whatever
// layout it accepts. Everything must end with a layout, a reason or an
// error, never a crash, a hang or a large allocation; an accepted layout
// must lie inside the input, and the block workers' writes inside the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/xz_index.h"
#include "core/xz_parallel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  using namespace quelva;
  const ReadAt read_at = [&](uint64_t offset, std::span<uint8_t> dst) -> IoResult<void> {
    if (offset > len || dst.size() > len - offset) return IoError::unexpected_eof();
    std::memcpy(dst.data(), data + offset, dst.size());
    return {};
  };
  parse_xz_block_header(std::span<const uint8_t>(data, len));
  auto layout = read_xz_layout(read_at, len);
  if (layout) {
    for (const XzBlock& b : layout->blocks) {
      if (b.offset > len || b.stored() > len - b.offset) abort();
      if (b.header.size + xz_check_size(b.check) > b.unpadded) abort();
    }
  }
  // Small budget: a hostile size never turns into a large buffer.
  auto reader = open_xz_parallel(read_at, len, 3, 64u << 20);
  if (!reader) return 0;
  uint8_t buf[4096];
  for (int reads = 0; reads < 100000; ++reads) {
    auto n = (*reader)->read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  // The same data written at offsets: every write must lie inside the
  // data's size, each byte written at most once.
  auto writing = open_xz_parallel(read_at, len, 3, 64u << 20);
  if (!writing) return 0;
  const uint64_t size = (*writing)->size();
  if (size > (64u << 20)) return 0;  // the budget allows a few such blocks only
  struct Bounds final : PieceWriter {
    std::mutex mutex;
    std::vector<uint8_t> seen;
    bool write_at(uint64_t offset, const uint8_t*, size_t n) override {
      std::lock_guard lock(mutex);
      if (n == 0 || offset > seen.size() || n > seen.size() - offset) abort();
      for (size_t i = 0; i < n; i++) {
        if (seen[offset + i]++) abort();
      }
      return true;
    }
    bool concurrent() const override { return true; }
    bool stopped() const override { return false; }
  } bounds;
  bounds.seen.resize(size_t(size));
  if (!(*writing)->head()) return 0;
  auto written = (*writing)->write_all_to(bounds);
  if (written && !*written) abort();  // this writer never stops
  return 0;
}
