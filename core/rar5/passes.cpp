#include "core/rar5/passes.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/pool.h"
#include "core/rar5/single.h"
#include "core/whole.h"

namespace quelva {

namespace {

constexpr uint64_t kBigFileFloor = 64u << 20;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What the small-file jobs share, each part under its own lock.
struct SmallPass {
  const std::vector<os::File>& volumes;
  const Sink& sink;
  MemoryBudget budget{decode_budget_limit()};
  std::mutex error_mutex;
  std::optional<CoreError> first_error;
  std::atomic<bool> failed{false};
  std::mutex redo_mutex;
  std::vector<uint64_t> redo;
  std::mutex damaged_mutex;
  std::vector<Rar5Damaged> damaged;

  SmallPass(const std::vector<os::File>& v, const Sink& s) : volumes(v), sink(s) {}

  void run(const Rar5File& file) {
    if (failed.load()) return;
    Rar5Outcome out = decode_rar5_file(volumes, file, sink, budget);
    switch (out.kind) {
      case Rar5Outcome::Kind::Done: break;
      case Rar5Outcome::Kind::Redo: {
        std::lock_guard<std::mutex> lock(redo_mutex);
        redo.push_back(file.entry_index);
        break;
      }
      case Rar5Outcome::Kind::DamagedAfterWrite: {
        std::lock_guard<std::mutex> lock(damaged_mutex);
        damaged.push_back({file.name, out.part});
        break;
      }
      case Rar5Outcome::Kind::Failed: {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::move(*out.error);
        failed.store(true);
        break;
      }
    }
  }
};

}  // namespace

std::optional<uint64_t> rar5_big_file_threshold(uint64_t total, uint64_t threads) {
  if (threads < 2) return std::nullopt;
  return std::max(total / threads, kBigFileFloor);
}

Rar5Plan plan_rar5_files(const Rar5Archive& archive, const Sink& sink, uint64_t budget_limit, uint64_t threads) {
  Rar5Plan plan;
  std::vector<const Rar5File*> over_budget, candidates;
  for (const Rar5File& f : archive.files) {
    if (!is_selected(sink, f.name)) continue;
    // A link to a folder is no folder: the UnRAR path passes over it.
    if (f.folder && f.link) {
      plan.unrar.push_back(f.entry_index);
      continue;
    }
    if (f.folder) {
      plan.folders.push_back(&f);
      continue;
    }
    plan.total_bytes = saturating_add(plan.total_bytes, f.unpacked_size);
    if (!f.eligible) {
      plan.unrar.push_back(f.entry_index);
    } else if (f.compressed() && saturating_add(f.unpacked_size, f.packed_size) > budget_limit) {
      over_budget.push_back(&f);
    } else {
      candidates.push_back(&f);
    }
  }
  uint64_t candidate_bytes = 0;
  for (const Rar5File* f : candidates) candidate_bytes = saturating_add(candidate_bytes, f->unpacked_size);
  const auto threshold = rar5_big_file_threshold(candidate_bytes, threads);
  plan.engine = std::move(over_budget);
  for (const Rar5File* f : candidates) {
    if (f->compressed() && threshold && f->unpacked_size >= *threshold)
      plan.engine.push_back(f);
    else
      plan.small.push_back(f);
  }
  std::stable_sort(plan.small.begin(), plan.small.end(),
                   [](const Rar5File* a, const Rar5File* b) { return a->packed_size > b->packed_size; });
  return plan;
}

Rar5PassResult run_rar5_passes(const std::vector<const Rar5File*>& engine, const std::vector<const Rar5File*>& small,
                               const std::vector<os::File>& volumes, const Sink& sink, uint64_t threads) {
  Rar5PassResult result;
  // The parallel engine is not there yet: its files go to the UnRAR path.
  for (const Rar5File* f : engine) result.engine_redo.push_back(f->entry_index);

  auto pool = make_decode_pool(threads);
  if (!pool) {
    result.error = std::move(pool).error();
    return result;
  }
  SmallPass pass(volumes, sink);
  (*pool)->scope([&](Scope& scope) {
    for (const Rar5File* f : small) scope.spawn([&pass, f] { pass.run(*f); });
  });
  result.error = std::move(pass.first_error);
  result.small_redo = std::move(pass.redo);
  result.damaged = std::move(pass.damaged);
  return result;
}

CoreError make_damaged_error(const std::vector<fs::path>& volumes, const std::string& name,
                             std::optional<uint64_t> part) {
  if (part && *part < volumes.size()) return CoreError::damaged_in(name, volumes[*part]);
  return CoreError::damaged(name);
}

std::string rar5_stats_line(const Rar5Plan& plan, const Rar5PassResult& result) {
  const size_t small_done = plan.small.size() - result.small_redo.size();
  const size_t engine_done = plan.engine.size() - result.engine_redo.size();
  return "rar5: " + std::to_string(small_done) + " files by Quelva's decoder, " + std::to_string(engine_done) +
         " big files by the engine (multithreaded), " +
         std::to_string(result.small_redo.size() + result.engine_redo.size()) + " failed the check, " +
         std::to_string(plan.unrar.size()) + " not supported -> unRAR\n";
}

}  // namespace quelva
