// Memory budgets. Many decoders of a run hold whole entries in memory at
// once, and background writes keep decoded files in memory until they are on
// disk; two process-wide byte budgets bound this:
//
//  - the decode budget: each format driver builds a MemoryBudget with
//    decode_budget_limit() for its run, and a decoder acquires its in-memory
//    need before it allocates;
//  - the write budget: write_file() waits while queued background writes
//    would exceed write_budget_limit().
//
// A request is delayed, never refused: a request passes when nobody else
// holds the budget (so one request larger than the limit still runs, alone)
// or when it fits beside the current holders. The same record with limit 2
// and requests of 1 is a gate that lets two holders through at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace quelva {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until n bytes can be held: at once when there is no holder, else
  // when in_use + n <= limit. No queue and no fairness.
  void acquire(uint64_t n);
  // Takes the bytes only if that is possible without waiting.
  bool try_acquire(uint64_t n);
  // Returns n bytes of an earlier acquire and wakes every waiter.
  void release(uint64_t n);

  uint64_t limit() const { return limit_; }
  uint64_t in_use() const;
  uint64_t holders() const;
  // Requests inside acquire() that wait for a release now.
  uint64_t waiters() const;

 private:
  bool fits(uint64_t n) const { return holders_ == 0 || (in_use_ <= limit_ && n <= limit_ - in_use_); }

  const uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  uint64_t in_use_ = 0;
  uint64_t holders_ = 0;
  uint64_t waiters_ = 0;
};

// A held reservation, released when the object goes away (or by release()).
class BudgetReservation {
 public:
  BudgetReservation() = default;
  // Acquires n bytes of `budget` (may wait).
  BudgetReservation(MemoryBudget& budget, uint64_t n) : budget_(&budget), n_(n) { budget.acquire(n); }
  BudgetReservation(BudgetReservation&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.budget_ = nullptr; }
  BudgetReservation& operator=(BudgetReservation&& o) noexcept;
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;
  ~BudgetReservation() { release(); }

  // Acquires n bytes only if that is possible without waiting (releasing
  // what was held first); false when it is not.
  bool try_acquire(MemoryBudget& budget, uint64_t n);
  void release();
  bool held() const { return budget_ != nullptr; }
  uint64_t bytes() const { return n_; }

 private:
  MemoryBudget* budget_ = nullptr;
  uint64_t n_ = 0;
};

// The process-wide decode budget in bytes, computed on first use from
// QUELVA_BUDGET_MB, else from physical memory.
uint64_t decode_budget_limit();
// The process-wide background-write budget in bytes, from physical memory.
uint64_t write_budget_limit();

// The pure rules behind the two limits, for tests and for the one-time
// computation.
//
// A QUELVA_BUDGET_MB value: optional '+', then digits only, fitting 64 bits.
// Returns bytes (value x 1 MiB, saturating at the 64-bit maximum), or
// nothing when the text is no such number.
std::optional<uint64_t> parse_budget_mb(std::string_view text);
// The decode budget from the variable's text (nothing when unset) and the
// physical memory (nothing when the query failed): the parsed value, else
// 3/16 of memory clamped to 256 MiB..2 GiB, else 2 GiB.
uint64_t decode_budget_from(std::optional<std::string_view> env_value, std::optional<uint64_t> physical_memory);
// The write budget: 1/32 of memory clamped to 64 MiB..512 MiB, else 512 MiB.
uint64_t write_budget_from(std::optional<uint64_t> physical_memory);

// The worker count rule of every pool of a run: `threads` when not 0, else
// the logical processor count the system reports, at least 1.
size_t worker_count(uint64_t threads);
size_t worker_count_for(uint64_t threads, unsigned reported_processors);

}  // namespace quelva
