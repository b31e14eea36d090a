#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/whole.h"

namespace quelva {
namespace {

using namespace std::chrono_literals;

// Starts acquire(n) on a thread; `passed` tells whether it has returned.
struct PendingAcquire {
  std::atomic<bool> passed{false};
  std::thread t;
  PendingAcquire(MemoryBudget& b, uint64_t n) : t([&b, n, this] {
    b.acquire(n);
    passed = true;
  }) {}
  ~PendingAcquire() {
    if (t.joinable()) t.join();
  }
  bool wait_passed(std::chrono::milliseconds limit = 2000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!passed && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return passed;
  }
};

TEST(MemoryBudget, FitsBesideHoldersUpToTheLimit) {
  MemoryBudget b(100);
  b.acquire(80);
  EXPECT_TRUE(b.try_acquire(20));  // 80 + 20 = 100 passes
  b.release(20);
  PendingAcquire thirty(b, 30);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(thirty.passed);  // 80 + 30 > 100
  b.release(80);
  EXPECT_TRUE(thirty.wait_passed());
  EXPECT_EQ(b.in_use(), 30u);
  b.release(30);
  EXPECT_EQ(b.holders(), 0u);
}

TEST(MemoryBudget, LoneRequestLargerThanTheLimitPasses) {
  MemoryBudget b(100);
  b.acquire(500);  // must not block
  EXPECT_EQ(b.in_use(), 500u);
  PendingAcquire one(b, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(one.passed);
  b.release(500);
  EXPECT_TRUE(one.wait_passed());
  b.release(1);
}

TEST(MemoryBudget, GateOfTwo) {
  MemoryBudget gate(2);
  gate.acquire(1);
  gate.acquire(1);
  PendingAcquire third(gate, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third.passed);
  gate.release(1);
  EXPECT_TRUE(third.wait_passed());
  gate.release(1);
  gate.release(1);
}

TEST(MemoryBudget, ZeroLimitAdmitsOneHolderAtATime) {
  MemoryBudget b(0);
  b.acquire(10);
  EXPECT_FALSE(b.try_acquire(0 + 1));
  b.release(10);
  EXPECT_TRUE(b.try_acquire(1));
  b.release(1);
}

TEST(MemoryBudget, ReservationsReleaseOnScopeExit) {
  MemoryBudget b(100);
  {
    BudgetReservation r(b, 60);
    EXPECT_EQ(b.in_use(), 60u);
    r.release();
    EXPECT_EQ(b.in_use(), 0u);
    r.release();  // released already: releases nothing
    EXPECT_EQ(b.holders(), 0u);
    BudgetReservation moved_from(b, 40);
    BudgetReservation holder = std::move(moved_from);
    EXPECT_EQ(b.holders(), 1u);
  }
  EXPECT_EQ(b.in_use(), 0u);
  EXPECT_EQ(b.holders(), 0u);
}

TEST(BudgetLimits, ParseBudgetMb) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {"512", 536870912ull},
      {"+512", 536870912ull},
      {"0", 0},
      {"00064", 64ull << 20},
      {"-512", std::nullopt},
      {" 512", std::nullopt},
      {"512 ", std::nullopt},
      {"0x200", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"18446744073709551615", UINT64_MAX},   // fits 64 bits; the byte count saturates
      {"17592186044415", 17592186044415ull << 20},  // the largest that does not saturate
      {"17592186044416", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // does not fit 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_budget_mb(c.text), c.bytes);
  }
}

TEST(BudgetLimits, FromPhysicalMemory) {
  const uint64_t GiB = 1ull << 30;
  EXPECT_EQ(decode_budget_from(std::nullopt, 4 * GiB), 805306368u);
  EXPECT_EQ(write_budget_from(4 * GiB), 134217728u);
  EXPECT_EQ(decode_budget_from(std::nullopt, 1 * GiB), 268435456u);
  EXPECT_EQ(write_budget_from(1 * GiB), 67108864u);
  EXPECT_EQ(decode_budget_from(std::nullopt, 64 * GiB), 2147483648u);
  EXPECT_EQ(write_budget_from(64 * GiB), 536870912u);
  EXPECT_EQ(decode_budget_from(std::nullopt, std::nullopt), 2147483648u);
  EXPECT_EQ(write_budget_from(std::nullopt), 536870912u);
  // The variable wins when it parses; otherwise memory decides, silently.
  EXPECT_EQ(decode_budget_from("512", 64 * GiB), 536870912u);
  EXPECT_EQ(decode_budget_from("0", 64 * GiB), 0u);
  EXPECT_EQ(decode_budget_from("-1", 4 * GiB), 805306368u);
  EXPECT_EQ(decode_budget_from("", 4 * GiB), 805306368u);
}

TEST(BudgetLimits, ProcessWideValuesAreStable) {
  EXPECT_EQ(decode_budget_limit(), decode_budget_limit());
  EXPECT_GE(write_budget_limit(), 64u << 20);
  EXPECT_LE(write_budget_limit(), 512u << 20);
}

}  // namespace
}  // namespace quelva
