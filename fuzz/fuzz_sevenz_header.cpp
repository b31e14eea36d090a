// libFuzzer target: the 7z header reader on arbitrary bytes.
//  - The bytes as a whole archive (a valid signature header is put in front,
//    pointing at them as the next header, so the grammar is reached at once).
//  - The same bytes as a plain header passed to the grammar directly.
//  - Every entry with data points into a folder that exists, and a folder's
//    coders and bind pairs are within their limits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/checksum.h"
#include "core/sevenz/header.h"

namespace {

void check(const quelva::SevenzArchive& ar) {
  for (const auto& e : ar.entries) {
    if (e.has_stream && e.folder >= ar.folders.size()) abort();
    if (!e.has_stream && e.size != 0) abort();
  }
  for (const auto& f : ar.folders) {
    if (f.coders.empty() || f.coders.size() > 64) abort();
    uint64_t outputs = 0;
    for (const auto& c : f.coders) outputs += c.outputs;
    if (f.bind_pairs.size() + 1 != outputs || f.unpack_sizes.size() != outputs) abort();
  }
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelva;
  if (auto ar = parse_7z_header({data, size})) check(*ar);

  std::vector<uint8_t> a(32);
  const uint8_t sig[8] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  std::copy(sig, sig + 8, a.begin());
  for (int i = 0; i < 8; ++i) a[20 + i] = uint8_t(uint64_t(size) >> (8 * i));
  put32(a.data() + 28, crc32_update(0, data, size));
  put32(a.data() + 8, crc32_update(0, a.data() + 12, 20));
  a.insert(a.end(), data, data + size);
  auto password = make_7z_password(std::string("pw"));
  auto opened = open_7z(ArchiveSource::from_memory(a), *password);
  if (opened.ok()) check(*opened);
  return 0;
}
