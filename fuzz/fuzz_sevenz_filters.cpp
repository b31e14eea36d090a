// libFuzzer target: the branch converters, Delta and BCJ2 on arbitrary
// bytes. The first byte picks the kind and the read size; each kernel must
// convert the same bytes whether fed whole or in pieces through its reader,
// and BCJ2 over four streams cut from the input must end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/bcj.h"

namespace {

class Bytes final : public quelva::ByteReader {
 public:
  Bytes(const uint8_t* p, size_t n) : b_(p, p + n) {}
  quelva::IoResult<size_t> read(uint8_t* out, size_t n) override {
    size_t m = std::min(n, b_.size() - pos_);
    if (m) std::memcpy(out, b_.data() + pos_, m);
    pos_ += m;
    return m;
  }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quelva;
  if (size < 2) return 0;
  const auto kind = BcjKind(data[0] % 9);
  const size_t piece = 1 + data[1] % 97;
  const uint8_t* in = data + 2;
  const size_t n = size - 2;

  BcjState whole = BcjState::make(kind, 1 + data[1]);
  std::vector<uint8_t> expect(in, in + n);
  const size_t done = bcj_convert(whole, expect.data(), expect.size());
  if (done > n + 4) abort();
  BcjFilterReader r(std::make_unique<Bytes>(in, n), BcjState::make(kind, 1 + data[1]));
  std::vector<uint8_t> got, buf(piece);
  for (;;) {
    auto k = r.read(buf.data(), buf.size());
    if (!k.ok()) abort();
    if (*k == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *k);
  }
  if (got != expect) abort();

  // BCJ2: the input cut in four.
  const size_t q = n / 4;
  Bcj2Reader b(std::make_unique<Bytes>(in, q), std::make_unique<Bytes>(in + q, q), std::make_unique<Bytes>(in + 2 * q, q),
               std::make_unique<Bytes>(in + 3 * q, n - 3 * q));
  size_t total = 0;
  for (;;) {
    auto k = b.read(buf.data(), buf.size());
    if (!k.ok() || *k == 0) break;
    total += *k;
    if (total > 5 * n + 64) abort();  // at most 4 target bytes per main byte
  }
  return 0;
}
