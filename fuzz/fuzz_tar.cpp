// libFuzzer target: the tar reader on arbitrary bytes. Every entry's data is
// read in odd-sized pieces or skipped; the reader must end with an entry
// list or an error, never a crash, a hang or a large allocation. The kind
// tests (head and ZIP end record) see the same bytes first.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/detect.h"
#include "core/tar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  auto kind = quelva::detect_kind(data, std::min<size_t>(len, 512));
  // A head that holds a tar header is a tar, unless a signature came first.
  if (quelva::is_tar_head(data, len, true) && !kind) abort();
  (void)quelva::zip_end_in_tail(data, len, len);
  quelva::MemoryReader in(data, len);
  quelva::TarReader tar(in);
  uint8_t buf[777];
  for (int entries = 0; entries < 10000; ++entries) {
    auto next = tar.next();
    if (!next || !*next) return 0;
    // Read some entries, skip others; a sparse file of huge size is only
    // read for a while.
    if (entries % 2 == 0) {
      for (int reads = 0; reads < 4096; ++reads) {
        auto n = tar.read_data(buf, sizeof buf);
        if (!n || *n == 0) break;
        if (*n > sizeof buf) abort();
      }
    }
  }
  return 0;
}
