// libFuzzer target: the RAR 5 header walk over arbitrary bytes.
//  - Plain header blocks, as a walker (and explaining a failed RAR run)
//    reads them: every header lies inside the data, every walk moves on.
//  - The encrypted form under a fixed key: the same rules after decryption.
//  - The whole walk of read_rar5_archive over the bytes as a one-volume
//    archive (the signature is put in front): records must be consistent.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/rar5/mod.h"

namespace {

const quelva::Rar5Key& fixed_key() {
  static quelva::Rar5Key* key = [] {
    auto* k = new quelva::Rar5Key();
    const uint8_t salt[16] = {};
    quelva::rar5_kdf(reinterpret_cast<const uint8_t*>("pw"), 2, salt, 0, *k);
    return k;
  }();
  return *key;
}

void walk(const uint8_t* data, size_t len, const quelva::Rar5Key* key) {
  uint64_t offset = len > 0 ? data[0] % 16 : 0;
  while (auto h = quelva::read_rar5_header(data, len, offset, key)) {
    if (h->body > h->bytes.size() || h->extra_start > h->bytes.size()) abort();
    if (h->next_offset <= offset || h->data_offset <= offset) abort();
    if (h->bytes.size() > len) abort();
    offset = h->next_offset;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  walk(data, len, nullptr);
  walk(data, len, &fixed_key());

  // One scratch file per process, removed when it ends.
  static const struct Scratch {
    std::string path = "/tmp/quelva-fuzz-rar5-" + std::to_string(getpid()) + ".rar";
    ~Scratch() { unlink(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(quelva::kRar5Mark, 1, 8, f);
  std::fwrite(data, 1, len, f);
  std::fclose(f);
  auto r = quelva::read_rar5_archive(path, quelva::Options{});
  if (r.ok() && r->has_value()) {
    const quelva::Rar5Archive& a = **r;
    for (size_t i = 0; i < a.files.size(); ++i) {
      const quelva::Rar5File& file = a.files[i];
      if (file.entry_index != i || file.pieces.empty()) abort();
      uint64_t sum = 0;
      for (const auto& p : file.pieces) {
        if (p.volume >= a.volumes.size()) abort();
        sum += p.size;
      }
      if (sum != file.packed_size) abort();
    }
  }
  return 0;
}
