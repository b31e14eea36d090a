/*
 * Sorts the selected entries of an archive into work lists, then decodes two of them: small files
 * as jobs on a thread pool, engine files by a few threads that each run one engine at a time.
 * plan_rar5_files fills the lists, and run_rar5_passes takes the engine and small ones and runs
 * both passes side by side. Within a pass the threads share one struct, whose lists and first
 * error have their own locks, and those results are moved out once the pass has ended. Files that
 * neither pass could finish come back as entry indexes in the redo lists.
 */
#include "core/rar5/passes.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/pool.h"
#include "core/rar5/parallel.h"
#include "core/rar5/single.h"
#include "core/whole.h"

namespace quelva {

namespace {

constexpr uint64_t kBigFileFloor = 64u << 20;

// Clamps at UINT64_MAX, since a wrapped sum of two huge sizes would look small and slip under the
// budget limit.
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
    // After one job has failed, jobs not yet started return here at once; those already decoding
    // run to their end.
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
        // Only the error that takes the lock first is kept. A Failed outcome must carry an error,
        // as it is dereferenced unchecked.
        if (!first_error) first_error = std::move(*out.error);
        failed.store(true);
        break;
      }
    }
  }
};

// The engine pass: up to four engine files at once, each with its share of
// the threads.
struct EnginePass {
  const std::vector<const Rar5File*>& files;
  const std::vector<os::File>& volumes;
  const Sink& sink;
  uint64_t per_engine = 1;
  std::atomic<uint64_t> next{0};
  std::mutex error_mutex;
  std::optional<CoreError> first_error;
  std::atomic<bool> failed{false};
  std::mutex redo_mutex;
  std::vector<uint64_t> redo;

  EnginePass(const std::vector<const Rar5File*>& f, const std::vector<os::File>& v, const Sink& s)
      : files(f), volumes(v), sink(s) {}

  void loop() {
    // The atomic counter gives each index to one thread, so no file is decoded twice.
    for (uint64_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      if (failed.load()) return;
      // Each engine run gets a single file, so a run that gives up sends only that file to redo.
      const std::vector<const Rar5File*> one{files[i]};
      Rar5Outcome out = run_rar5_engine(volumes, one, sink, per_engine);
      if (out.kind == Rar5Outcome::Kind::Failed) {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::move(*out.error);
        failed.store(true);
      } else if (out.kind != Rar5Outcome::Kind::Done) {
        std::lock_guard<std::mutex> lock(redo_mutex);
        redo.push_back(files[i]->entry_index);
      }
    }
  }
};

// Runs the engine files with T threads in all; the worker threads that
// cannot start leave their share to the others (at least this thread).
void run_engine_workers(EnginePass& pass, uint64_t threads) {
  const uint64_t w = rar5_engine_pass_width(pass.files.size(), threads);
  // Written before any worker starts, so the loops read it without a lock. With 10 files and 6
  // threads the width is 3 and each engine gets 2 threads. The inner max avoids a division by zero
  // when there are no files.
  pass.per_engine = std::max<uint64_t>(threads / std::max<uint64_t>(w, 1), 1);
  std::vector<std::thread> workers;
  // Counts from 1 because the calling thread is itself one of the w workers.
  for (uint64_t i = 1; i < w; ++i) {
    try {
      workers.emplace_back([&pass] { pass.loop(); });
    } catch (const std::exception&) {
      break;
    }
  }
  pass.loop();
  for (std::thread& t : workers) t.join();
}

}  // namespace

uint64_t rar5_engine_pass_width(uint64_t files, uint64_t threads) {
  // At least two threads per engine once there are two: 16 threads give min(files, 8, 4), so at
  // most four engines.
  return std::min<uint64_t>({files, std::max<uint64_t>(threads / 2, 1), 4});
}

std::optional<uint64_t> rar5_big_file_threshold(uint64_t total, uint64_t threads) {
  if (threads < 2) return std::nullopt;
  // With 8 threads, a total of 1 GiB gives 128 MiB, while 256 MiB would give 32 MiB and is raised
  // to the 64 MiB floor.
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
      // These go to the engine whatever the threshold says, and their size stays out of the total
      // it is computed from.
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
    // Files stored without compression stay in the small list at any size, and so does every
    // candidate when there is no threshold.
    if (f->compressed() && threshold && f->unpacked_size >= *threshold)
      plan.engine.push_back(f);
    else
      plan.small.push_back(f);
  }
  // Largest packed size first; equal sizes keep their archive order.
  std::stable_sort(plan.small.begin(), plan.small.end(),
                   [](const Rar5File* a, const Rar5File* b) { return a->packed_size > b->packed_size; });
  return plan;
}

Rar5PassResult run_rar5_passes(const std::vector<const Rar5File*>& engine, const std::vector<const Rar5File*>& small,
                               const std::vector<os::File>& volumes, const Sink& sink, uint64_t threads) {
  Rar5PassResult result;
  // The engine pass runs on a thread of its own beside the pool (or, when
  // that thread cannot start, on this one after the pool).
  EnginePass engine_pass(engine, volumes, sink);
  const uint64_t resolved = worker_count(threads);
  std::thread engine_thread;
  bool engine_inline = false;
  if (!engine.empty()) {
    try {
      engine_thread = std::thread([&engine_pass, resolved] { run_engine_workers(engine_pass, resolved); });
    } catch (const std::exception&) {
      engine_inline = true;
    }
  }
  auto finish_engine = [&] {
    // The join must come before the redo list is moved, and on every return path: the thread
    // refers to the local engine_pass, and destroying a joinable std::thread ends the program.
    if (engine_thread.joinable()) engine_thread.join();
    if (engine_inline) run_engine_workers(engine_pass, resolved);
    result.engine_redo = std::move(engine_pass.redo);
  };

  auto pool = make_decode_pool(threads);
  if (!pool) {
    finish_engine();
    result.error = std::move(pool).error();
    return result;
  }
  SmallPass pass(volumes, sink);
  (*pool)->scope([&](Scope& scope) {
    for (const Rar5File* f : small) scope.spawn([&pass, f] { pass.run(*f); });
  });
  finish_engine();
  result.error = std::move(pass.first_error);
  // When both passes failed, the error of the small files wins.
  if (!result.error) result.error = std::move(engine_pass.first_error);
  result.small_redo = std::move(pass.redo);
  result.damaged = std::move(pass.damaged);
  return result;
}

CoreError make_damaged_error(const std::vector<fs::path>& volumes, const std::string& name,
                             std::optional<uint64_t> part) {
  // A part number outside the volume list falls back to the error that names only the entry.
  if (part && *part < volumes.size()) return CoreError::damaged_in(name, volumes[*part]);
  return CoreError::damaged(name);
}

std::string rar5_stats_line(const Rar5Plan& plan, const Rar5PassResult& result) {
  // The result must come from this same plan, or the unsigned subtraction could wrap.
  const size_t small_done = plan.small.size() - result.small_redo.size();
  const size_t engine_done = plan.engine.size() - result.engine_redo.size();
  return "rar5: " + std::to_string(small_done) + " files by Quelva's decoder, " + std::to_string(engine_done) +
         " big files by the engine (multithreaded), " +
         std::to_string(result.small_redo.size() + result.engine_redo.size()) + " failed the check, " +
         std::to_string(plan.unrar.size()) + " not supported -> unRAR\n";
}

}  // namespace quelva
