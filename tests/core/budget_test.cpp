#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/os/os.h"
#include "core/whole.h"

namespace quelva {
namespace {

using namespace std::chrono_literals;

// Starts acquire(n) on a thread. The budget's own count of waiting
// requests says when that thread is inside acquire() and blocked, so the
// tests never guess with a sleep.
class PendingAcquire {
 public:
  PendingAcquire(MemoryBudget& b, uint64_t n) : t_([&b, n, this] {
    b.acquire(n);
    passed_ = true;
  }) {}
  ~PendingAcquire() {
    if (t_.joinable()) t_.join();
  }
  bool passed() const { return passed_; }
  // Waits until the request has passed or blocks in the budget; true when it
  // blocks (false when it passed, or did neither within the limit).
  bool blocks(const MemoryBudget& b, uint64_t waiting_before = 0) const {
    return until([&] { return passed_ || b.waiters() > waiting_before; }) && !passed_;
  }
  bool wait_passed() const {
    return until([&] { return passed_.load(); });
  }

 private:
  template <class F>
  static bool until(F cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::atomic<bool> passed_{false};
  std::thread t_;
};

// A request that does not fit beside the holders waits, and passes when
// enough is released: the budget's rule with a few limits and holders.
TEST(MemoryBudget, WaitsUntilTheRequestFits) {
  struct Case {
    const char* what;
    uint64_t limit;
    std::vector<uint64_t> held;  // acquired before the request, in order
    uint64_t request;
    size_t releases_to_pass;  // how many holders (from the first) must go first
  };
  const Case cases[] = {
      {"80 held, 30 more exceeds 100", 100, {80}, 30, 1},
      {"a lone holder above the limit blocks even 1", 100, {500}, 1, 1},
      {"a gate of two lets a third in when one leaves", 2, {1, 1}, 1, 1},
      {"60 and 30 held: releasing 60 makes room for 50", 100, {60, 30}, 50, 1},
      {"30 and 60 held: releasing 30 is not enough for 50", 100, {30, 60}, 50, 2},
      {"a zero limit admits one holder at a time", 0, {10}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBudget b(c.limit);
    for (uint64_t n : c.held) b.acquire(n);
    PendingAcquire pending(b, c.request);
    ASSERT_TRUE(pending.blocks(b));
    for (size_t i = 0; i < c.held.size(); ++i) {
      // Still blocked before the release that makes room.
      if (i < c.releases_to_pass) {
        EXPECT_EQ(b.waiters(), 1u);
      }
      b.release(c.held[i]);
      if (i + 1 == c.releases_to_pass) {
        ASSERT_TRUE(pending.wait_passed());
      } else if (i + 1 < c.releases_to_pass) {
        // A release that does not make room wakes the waiter, which waits
        // again (holders and bytes tell it is still outside).
        EXPECT_EQ(b.holders(), c.held.size() - i - 1);
        EXPECT_FALSE(pending.passed());
      }
    }
    EXPECT_EQ(b.in_use(), c.request);
    EXPECT_EQ(b.holders(), 1u);
    EXPECT_EQ(b.waiters(), 0u);
    b.release(c.request);
    EXPECT_EQ(b.holders(), 0u);
  }
}

// Requests that fit pass at once, whatever else is held.
TEST(MemoryBudget, PassesAtOnceWhenItFits) {
  struct Case {
    const char* what;
    uint64_t limit;
    std::vector<uint64_t> held;
    uint64_t request;
    bool fits;
  };
  const Case cases[] = {
      {"80 + 20 reaches the limit exactly", 100, {80}, 20, true},
      {"80 + 21 passes it", 100, {80}, 21, false},
      {"a lone request larger than the limit", 100, {}, 500, true},
      {"nothing beside a holder above the limit", 100, {500}, 0, false},
      {"a zero limit with no holder", 0, {}, 1, true},
      {"a zero limit with a holder", 0, {10}, 1, false},
      {"a gate of two with one holder", 2, {1}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBudget b(c.limit);
    for (uint64_t n : c.held) b.acquire(n);
    EXPECT_EQ(b.try_acquire(c.request), c.fits);
    EXPECT_EQ(b.holders(), c.held.size() + (c.fits ? 1 : 0));
    if (c.fits) {
      // acquire() passes without waiting too.
      b.release(c.request);
      b.acquire(c.request);
      EXPECT_EQ(b.waiters(), 0u);
      b.release(c.request);
    }
    for (uint64_t n : c.held) b.release(n);
    EXPECT_EQ(b.in_use(), 0u);
  }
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
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    std::optional<std::string_view> env;
    std::optional<uint64_t> memory;
    uint64_t decode, write;
  };
  const Case cases[] = {
      {std::nullopt, 4 * kGiB, 805306368u, 134217728u},     // 3/16 and 1/32 of memory
      {std::nullopt, 1 * kGiB, 268435456u, 67108864u},      // the lower clamps
      {std::nullopt, 64 * kGiB, 2147483648u, 536870912u},   // the upper clamps
      {std::nullopt, std::nullopt, 2147483648u, 536870912u},  // no memory figure
      // The variable wins when it parses; otherwise memory decides, silently.
      {"512", 64 * kGiB, 536870912u, 536870912u},
      {"0", 64 * kGiB, 0u, 536870912u},
      {"-1", 4 * kGiB, 805306368u, 134217728u},
      {"", 4 * kGiB, 805306368u, 134217728u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.env ? *c.env : "(unset)") << " / " << c.memory.value_or(0));
    EXPECT_EQ(decode_budget_from(c.env, c.memory), c.decode);
    EXPECT_EQ(write_budget_from(c.memory), c.write);
  }
}

// The process-wide limits are the rules above applied to this process's
// variable and this machine's memory.
TEST(BudgetLimits, ProcessWideValuesFollowTheRules) {
  const auto env = os::get_env("QUELVA_BUDGET_MB");
  std::optional<std::string_view> text;
  if (env) text = std::string_view(*env);
  const auto memory = os::physical_memory();
  EXPECT_EQ(decode_budget_limit(), decode_budget_from(text, memory));
  EXPECT_EQ(write_budget_limit(), write_budget_from(memory));
  EXPECT_GE(write_budget_limit(), 64u << 20);
  EXPECT_LE(write_budget_limit(), 512u << 20);
}

}  // namespace
}  // namespace quelva
