// Memory budgets, the process-wide decode and write limits, and the worker
// count rule.
#include "core/whole.h"

#include <algorithm>
#include <mutex>

#include "core/decimal.h"
#include "core/os/os.h"

namespace quelva {

// --- MemoryBudget ---------------------------------------------------------------

void MemoryBudget::acquire(uint64_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Every release wakes all waiters: any one of them may fit now.
  if (!fits(n)) {
    // The count changes only while the mutex is held, so waiters() sees a request exactly while it
    // is blocked. The wait gives the mutex up while it sleeps, which lets release() in, and tests
    // fits() again under the lock.
    ++waiters_;
    released_.wait(lock, [&] { return fits(n); });
    --waiters_;
  }
  // An oversized request may push this past the limit. With limit 100 and no holder, 150 is
  // admitted; fits() then refuses even 0 bytes until that holder leaves.
  in_use_ += n;
  holders_ += 1;
}

bool MemoryBudget::try_acquire(uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fits(n)) return false;
  in_use_ += n;
  holders_ += 1;
  return true;
}

void MemoryBudget::release(uint64_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // n must be the amount acquired: the counter is unsigned, and a larger value would wrap it.
    in_use_ -= n;
    holders_ -= 1;
  }
  // Notified after the lock is dropped, so a woken waiter does not at once block on the mutex.
  released_.notify_all();
}

uint64_t MemoryBudget::in_use() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_use_;
}

uint64_t MemoryBudget::holders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holders_;
}

uint64_t MemoryBudget::waiters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_;
}

BudgetReservation& BudgetReservation::operator=(BudgetReservation&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = o.budget_;
    n_ = o.n_;
    // Clearing the source leaves one owner, so the bytes are released once.
    o.budget_ = nullptr;
  }
  return *this;
}

bool BudgetReservation::try_acquire(MemoryBudget& budget, uint64_t n) {
  // The old reservation is gone even when the new one fails; held() is then false.
  release();
  if (!budget.try_acquire(n)) return false;
  budget_ = &budget;
  n_ = n;
  return true;
}

void BudgetReservation::release() {
  if (budget_) {
    budget_->release(n_);
    // Null makes a second release, or the destructor after it, do nothing. bytes() keeps the last
    // amount.
    budget_ = nullptr;
  }
}

// --- limits ----------------------------------------------------------------------------

namespace {

constexpr uint64_t kMiB = 1ull << 20;

}  // namespace

std::optional<uint64_t> parse_budget_mb(std::string_view text) {
  const std::optional<uint64_t> parsed = parse_decimal_u64(text);
  if (!parsed) return std::nullopt;
  const uint64_t value = *parsed;
  // A count of mebibytes too large for a byte count saturates: wrapping
  // would turn a huge budget into a tiny one.
  if (value > (UINT64_MAX >> 20)) return UINT64_MAX;
  return value << 20;
}

uint64_t decode_budget_from(std::optional<std::string_view> env_value, std::optional<uint64_t> physical_memory) {
  if (env_value) {
    // Text that does not parse falls through to the memory rule. A parsed value is not clamped: 1
    // gives 1 MiB, below the 256 MiB floor used for memory.
    if (auto parsed = parse_budget_mb(*env_value)) return *parsed;
  }
  if (!physical_memory) return 2048 * kMiB;
  // Dividing first keeps the product from overflowing. 8 GiB gives 1.5 GiB; 16 GiB gives 3 GiB,
  // cut to 2 GiB.
  return std::clamp((*physical_memory / 16) * 3, 256 * kMiB, 2048 * kMiB);
}

uint64_t write_budget_from(std::optional<uint64_t> physical_memory) {
  if (!physical_memory) return 512 * kMiB;
  // 4 GiB of memory gives 128 MiB; 32 GiB gives 1 GiB, cut to 512 MiB.
  return std::clamp(*physical_memory / 32, 64 * kMiB, 512 * kMiB);
}

uint64_t decode_budget_limit() {
  // A function-local static is computed once, safely against concurrent
  // first use.
  static const uint64_t limit = [] {
    auto env = os::get_env("QUELVA_BUDGET_MB");
    std::optional<std::string_view> text;
    // The view points into `env`, which must stay alive until the call below returns.
    if (env) text = std::string_view(*env);
    return decode_budget_from(text, os::physical_memory());
  }();
  return limit;
}

uint64_t write_budget_limit() {
  static const uint64_t limit = write_budget_from(os::physical_memory());
  return limit;
}

size_t worker_count_for(uint64_t threads, unsigned reported_processors) {
  // The cap matters where size_t is narrower than 64 bits: a plain cast could turn a huge count
  // into 0.
  if (threads != 0) return static_cast<size_t>(std::min<uint64_t>(threads, SIZE_MAX));
  return reported_processors == 0 ? 1 : reported_processors;
}

size_t worker_count(uint64_t threads) { return worker_count_for(threads, os::logical_processors()); }

}  // namespace quelva
