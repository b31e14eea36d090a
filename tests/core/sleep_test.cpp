// os::sleep_ms: sleeps about as long as asked, from any thread, and leaves
// nothing behind that a thread's exit must clean up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/os/os.h"

namespace quelva {
namespace {

TEST(SleepMs, SleepsAtLeastAboutTheTimeAsked) {
  const auto t0 = std::chrono::steady_clock::now();
  os::sleep_ms(30);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // A timer may fire up to a tick early in wall-clock terms; never much.
  EXPECT_GE(ms.count(), 25);
  EXPECT_LT(ms.count(), 5000);
}

TEST(SleepMs, ShortLivedThreadsThatSleepEndCleanly) {
  // Many threads that sleep once and end, as pause waits on worker threads
  // do: nothing per thread may outlive it.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([] { os::sleep_ms(1); });
    for (auto& t : threads) t.join();
  }
  os::sleep_ms(0);
}

}  // namespace
}  // namespace quelva
