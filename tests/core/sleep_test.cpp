// os::sleep_ms: sleeps about as long as asked, from any thread, and leaves
// nothing behind that a thread's exit must clean up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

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

// The kernel objects this process holds open: handles on Windows, file
// descriptors elsewhere; nothing when the system does not say.
std::optional<size_t> open_kernel_objects() {
#ifdef _WIN32
  DWORD n = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &n) || n == 0) return std::nullopt;
  return n;
#else
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  if (ec || n == 0) return std::nullopt;
  return n;
#endif
}

TEST(SleepMs, ShortLivedThreadsThatSleepEndCleanly) {
  // Many threads that sleep once and end, as pause waits on worker threads
  // do: every sleep returns, and nothing per sleep or per thread outlives it
  // (64 sleeps that each left a timer or a handle behind would show).
  auto sleep_on_threads = [](int rounds) {
    std::atomic<int> slept{0};
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::thread> threads;
      for (int i = 0; i < 16; ++i) threads.emplace_back([&slept] {
        os::sleep_ms(1);
        slept.fetch_add(1);
      });
      for (auto& t : threads) t.join();
    }
    return slept.load();
  };
  EXPECT_EQ(sleep_on_threads(1), 16);  // the runtime's first-use set-up happens here
  const auto before = open_kernel_objects();
  EXPECT_EQ(sleep_on_threads(4), 64);
  os::sleep_ms(0);
  const auto after = open_kernel_objects();
  if (!before || !after) GTEST_SKIP() << "the system does not count open objects";
  EXPECT_LT(*after, *before + 16) << "open before " << *before << ", after " << *after;
}

}  // namespace
}  // namespace quelva
