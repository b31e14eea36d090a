// Shared helpers of the Sink tests: a scratch output folder with a run's
// Options and JobProgress, and small readers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/sink.h"
#include "tests/support/test_support.h"

namespace quelva::test {

struct SinkRun {
  TempDir dir;
  Options options;
  std::shared_ptr<JobProgress> progress = std::make_shared<JobProgress>();

  fs::path out() const { return dir / "out"; }

  // A Sink writing under out() (or a test run when `test_run`).
  Sink make(bool test_run = false) {
    options.progress = progress;
    auto sink = make_sink(options, test_run ? std::nullopt : std::optional<fs::path>(out()));
    EXPECT_TRUE(sink.ok());
    return std::move(sink).value();
  }
};

inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Waits up to `limit` for `cond`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Yields `data` at most `step` bytes per call and counts what it gave.
class TrickleReader final : public ByteReader {
 public:
  TrickleReader(std::vector<uint8_t> data, size_t step) : data_(std::move(data)), step_(step) {}
  IoResult<size_t> read(uint8_t* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    if (k) std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    if (on_read) on_read(pos_);
    return k;
  }
  size_t consumed() const { return pos_; }
  std::function<void(size_t)> on_read;

 private:
  std::vector<uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace quelva::test
