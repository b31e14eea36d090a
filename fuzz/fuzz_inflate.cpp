// libFuzzer target: the own Deflate/Deflate64 decoder on arbitrary streams.
//
// Input: byte 0 picks the format and the expected-size mode, bytes 1-3 give
// an output size (up to 128 KiB), the rest is the raw stream. Every build and
// loop (baseline/BMI2, fast/careful) and the streaming decoder through its
// window must agree exactly; for Deflate, every
// stream zlib decodes within the size must decode to zlib's bytes. With the
// sanitizers on, any read or write outside the padded buffers aborts.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/deflate/inflate.h"
#include "core/deflate/inflate_stream.h"
#include "tests/deflate/deflate_test_util.h"

namespace {

using namespace quelva;

struct Outcome {
  bool ok = false;
  size_t produced = 0;
  std::vector<uint8_t> bytes;
};

Outcome run(PaddedInput in, size_t size, DeflateFormat format, InflateTuning tuning) {
  std::vector<uint8_t> out(size + kOutputSlack);
  auto r = inflate_into(in, out, size, format, tuning);
  Outcome o;
  if (!r.ok()) return o;
  o.ok = true;
  o.produced = r->produced;
  if (o.produced > size) abort();
  o.bytes.assign(out.begin(), out.begin() + o.produced);
  return o;
}

// The streaming decoder with the size as its limit.
Outcome run_streaming(PaddedInput in, size_t size, DeflateFormat format) {
  Outcome o;
  auto state = InflateState::create();
  auto window = InflateWindow::allocate(0);
  if (!state || !window) abort();
  const InflateConsumer keep = [&](std::span<const uint8_t> b, size_t) {
    o.bytes.insert(o.bytes.end(), b.begin(), b.end());
    return true;
  };
  auto r = inflate_stream(*state, *window, in, keep, size, format);
  if (!r.ok()) return Outcome{};
  o.ok = true;
  o.produced = r->produced;
  if (o.produced != o.bytes.size()) abort();
  return o;
}

// The streaming decoder reading its input in slices of `step` bytes.
Outcome run_sliced(const uint8_t* data, size_t len, size_t size, DeflateFormat format, size_t step) {
  Outcome o;
  size_t at = 0;
  auto slices = InflateSlices::allocate(
      [&](std::span<uint8_t> dst) -> std::optional<size_t> {
        const size_t n = std::min({step, dst.size(), len - at});
        std::memcpy(dst.data(), data + at, n);
        at += n;
        return n;
      },
      0);
  auto state = InflateState::create();
  auto window = InflateWindow::allocate(0);
  if (!slices || !state || !window) abort();
  const InflateConsumer keep = [&](std::span<const uint8_t> b, size_t) {
    o.bytes.insert(o.bytes.end(), b.begin(), b.end());
    return true;
  };
  auto r = inflate_stream(*state, *window, *slices, keep, size, format);
  if (!r.ok()) return Outcome{};
  o.ok = true;
  o.produced = r->produced;
  if (o.produced != o.bytes.size() || r->consumed > len) abort();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 4) return 0;
  const DeflateFormat format = (data[0] & 1) ? DeflateFormat::Deflate64 : DeflateFormat::Deflate;
  const bool exact_from_zlib = data[0] & 2;
  size_t size = data[1] | (size_t(data[2]) << 8) | (size_t(data[3] & 0x01) << 16);
  // The stream in a buffer of exactly its length plus the padding, so the
  // sanitizers see any load beyond it.
  auto input = InflateInput::copy_of({data + 4, len - 4});
  if (!input) return 0;

  std::optional<std::vector<uint8_t>> reference;
  if (format == DeflateFormat::Deflate) {
    reference = test::zlib_inflate(data + 4, len - 4, 1 << 17);
    if (exact_from_zlib && reference) size = reference->size();
  }

  std::vector<InflateTuning> tunings = {{InflateBuild::Baseline, true}, {InflateBuild::Baseline, false}};
  if (has_bmi2()) tunings.push_back({InflateBuild::Bmi2, true});
  Outcome first = run(input->view(), size, format, tunings[0]);
  for (size_t i = 1; i < tunings.size(); i++) {
    Outcome o = run(input->view(), size, format, tunings[i]);
    if (o.ok != first.ok || o.produced != first.produced || o.bytes != first.bytes) abort();
  }
  Outcome streamed = run_streaming(input->view(), size, format);
  if (streamed.ok != first.ok || streamed.bytes != first.bytes) abort();
  Outcome sliced = run_sliced(data + 4, len - 4, size, format, 1 + data[0] % 61);
  if (sliced.ok != first.ok || sliced.bytes != first.bytes) abort();
  if (reference && reference->size() <= size) {
    if (!first.ok || first.bytes != *reference) abort();
  }
  return 0;
}
