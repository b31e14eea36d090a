// libFuzzer target: walking RAR 5 header blocks over arbitrary bytes, as
// explaining a failed RAR run does. Every header must lie inside the data
// and every walk must move forward.
#include <cstdint>
#include <cstdlib>

#include "core/rar5/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  uint64_t offset = len > 0 ? data[0] % 16 : 0;
  while (auto h = quelva::read_rar5_header(data, len, offset)) {
    if (h->fields_offset > h->bytes.size()) abort();
    if (h->next_offset <= offset) abort();
    if (h->bytes.size() > len) abort();
    offset = h->next_offset;
  }
  return 0;
}
