// The parallel RAR 5 engine as a whole: sizing, the threads of a run, the
// drain thread, and how their results become the run's outcome.
#include "core/rar5/parallel.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "core/rar5/entry_writer.h"
#include "core/rar5/parallel_internal.h"
#include "core/whole.h"

namespace quelva {

namespace {

using engine::DrainMessage;
using engine::EngineRun;
using engine::StageResult;

constexpr uint64_t kMargin = 8200;
constexpr uint64_t kMinSlack = uint64_t(64) << 20;
constexpr uint64_t kMaxSlack = uint64_t(1) << 30;
// What one SymbolBuffer in flight is charged (literals and records of a
// batch of about 1 MiB packed data).
constexpr uint64_t kSymbolBufferCharge = uint64_t(8) << 20;

// The windows and symbol buffers of all engine runs in the process share
// the decode budget's limit; a run alone above it still goes (alone).
MemoryBudget& engine_budget() {
  static MemoryBudget* budget = new MemoryBudget(decode_budget_limit());
  return *budget;
}

// The drain thread: hashes each file, checks it and writes it.
class Drain {
 public:
  Drain(EngineRun& run, EntryWriter& writer) : run_(run), writer_(writer) {}

  StageResult run() {
    while (auto batch = run_.drain.recv()) {
      if (run_.abort.load()) return StageResult::ok();  // phase B failed first and reports it
      uint64_t lent = 0;
      for (DrainMessage& m : *batch) {
        StageResult r = take(m, lent);
        if (r.kind != StageResult::Kind::Ok) return r;
      }
      // Lent window bytes are counted once per batch: phase B waits for
      // them only after it has sent its batch.
      if (lent) {
        std::lock_guard<std::mutex> lock(run_.drained.mutex);
        run_.drained.drained += lent;
        run_.drained.changed.notify_all();
      }
    }
    return StageResult::ok();
  }

 private:
  StageResult take(DrainMessage& m, uint64_t& lent) {
    switch (m.kind) {
      case DrainMessage::Kind::BeginFile: {
        cur_.emplace(Current{m.file, Rar5Hasher(run_.files.at(m.file)->checksum.kind)});
        if (Status st = writer_.begin(m.file); !st) return StageResult::core(std::move(st).error());
        break;
      }
      case DrainMessage::Kind::Block: {
        if (!cur_) return StageResult::data();
        cur_->hasher.update(m.block.data(), m.block.size());
        if (Status st = writer_.write(m.block.data(), m.block.size()); !st)
          return StageResult::core(std::move(st).error());
        m.block.clear();
        (void)run_.recycle.send(std::move(m.block));
        break;
      }
      case DrainMessage::Kind::Slice: {
        if (!cur_) return StageResult::data();
        cur_->hasher.update(m.data, m.size);
        if (Status st = writer_.write(m.data, m.size); !st) return StageResult::core(std::move(st).error());
        lent += m.size;
        break;
      }
      case DrainMessage::Kind::EndFile: {
        if (!cur_ || cur_->file != m.file) return StageResult::data();
        const Rar5File& f = *run_.files[m.file];
        Rar5Hasher hasher = std::move(cur_->hasher);
        cur_.reset();
        if (!verify_rar5_hash(f.hash_key.get(), f.checksum, std::move(hasher))) return StageResult::data();
        if (Status st = writer_.end(m.file); !st) return StageResult::core(std::move(st).error());
        break;
      }
    }
    return StageResult::ok();
  }

  struct Current {
    uint64_t file;
    Rar5Hasher hasher;
  };
  EngineRun& run_;
  EntryWriter& writer_;
  std::optional<Current> cur_;
};

}  // namespace

namespace engine {

StageResult drain_rar5_output(EngineRun& run, EntryWriter& writer) {
  StageResult r;
  try {
    r = Drain(run, writer).run();
  } catch (const std::exception&) {
    r = StageResult::data();  // an abnormal end: the run gives its files back
  }
  {
    std::lock_guard<std::mutex> lock(run.drained.mutex);
    run.drained.finished = true;
    run.drained.changed.notify_all();
  }
  run.drain.close_receiver();
  run.recycle.close_receiver();
  run.drain_cycles.store(os::thread_cycles());
  return r;
}

}  // namespace engine

uint64_t rar5_engine_workers(uint64_t threads) {
  if (threads <= 7) return std::max<uint64_t>(threads, 1);
  return std::min<uint64_t>(threads - 2, 8);
}

Rar5EngineSizing rar5_engine_sizing(const std::vector<const Rar5File*>& files, uint64_t threads) {
  Rar5EngineSizing s;
  uint64_t dict = 0;
  for (const Rar5File* f : files) {
    s.total = s.total > UINT64_MAX - f->unpacked_size ? UINT64_MAX : s.total + f->unpacked_size;
    dict = std::max(dict, f->dictionary_size);
  }
  s.span = std::min(dict, s.total);
  s.slack = std::clamp(s.span, kMinSlack, kMaxSlack);
  const uint64_t by_total = s.total > UINT64_MAX - kMargin ? UINT64_MAX : s.total + kMargin;
  s.window = std::min(s.span + s.slack, by_total) + kMargin;
  s.workers = rar5_engine_workers(threads);
  s.lead = 2 * s.workers + 2;
  return s;
}

namespace {

struct PipelineResult {
  StageResult result;
  uint64_t phase_b_cycles = 0;
  double waited = 0;
};

// Touches one byte of every page of the window on up to four threads (the
// rest of the run already going), so that phase B does not fault them in
// one by one (a thread that cannot start leaves its part to this one).
void prefault(os::BigBuffer& window) {
  constexpr size_t kPage = 4096;
  const size_t size = window.size();
  const size_t chunk = std::max<size_t>((size + 3) / 4, 1);
  uint8_t* const base = window.data();
  auto touch = [base, size](size_t from, size_t to) {
    for (size_t at = from; at < to && at < size; at += kPage) base[at] = 0;
  };
  std::vector<std::thread> threads;
  for (size_t from = 0; from < size; from += chunk) {
    try {
      threads.emplace_back(touch, from, from + chunk);
    } catch (const std::exception&) {
      touch(from, from + chunk);
    }
  }
  for (std::thread& t : threads) t.join();
}

// Starts the threads, runs phase B here, ends every thread.
PipelineResult run_pipeline(EngineRun& run, uint64_t workers, RarEntryWriter& writer, uint64_t cycles_at_start) {
  PipelineResult out;
  std::vector<std::thread> threads;
  StageResult drain_result;
  std::thread drain;
  bool started = true;
  try {
    threads.emplace_back([&run] { engine::scan_rar5_blocks(run); });
    for (uint64_t i = 0; i < workers; ++i) threads.emplace_back([&run] { engine::decode_rar5_blocks(run); });
    drain = std::thread([&run, &writer, &drain_result] { drain_result = engine::drain_rar5_output(run, writer); });
  } catch (const std::exception&) {
    started = false;  // a thread could not start: give the files back
  }
  if (started) {
    prefault(run.window_buffer);
    out.result = engine::replay_rar5_batches(run, out.waited);
  } else {
    out.result = StageResult::data();
  }
  if (out.result.kind != StageResult::Kind::Ok) run.stop();
  out.phase_b_cycles = os::thread_cycles() - cycles_at_start;
  run.drain.close_sender();
  if (drain.joinable()) drain.join();
  for (std::thread& t : threads) t.join();
  if (started && drain_result.kind != StageResult::Kind::Ok) out.result = std::move(drain_result);
  return out;
}

}  // namespace

Rar5Outcome run_rar5_engine(const std::vector<os::File>& volumes, const std::vector<const Rar5File*>& files,
                            const Sink& sink, uint64_t threads) {
  if (files.empty()) return Rar5Outcome::done();
  const Rar5EngineSizing size = rar5_engine_sizing(files, threads);
  if (size.span > kRar5EngineMaxSpan) return Rar5Outcome::redo();

  BudgetReservation memory(engine_budget(), size.window + size.lead * kSymbolBufferCharge);
  EngineRun run(volumes, files);
  run.start = std::chrono::steady_clock::now();
  run.lead = size.lead;
  run.span = size.span;
  run.slack = size.slack;
  run.window = size.window;
  run.stats = os::get_env("QUELVA_STATS").has_value();
  const uint64_t cycles_at_start = os::thread_cycles();

  // The window: zero pages, with the large-page hint.
  run.window_buffer = os::BigBuffer::allocate(static_cast<size_t>(size.window));
  if (run.window_buffer.empty()) return Rar5Outcome::redo();

  RarEntryWriter writer(sink, files);
  PipelineResult p = run_pipeline(run, size.workers, writer, cycles_at_start);

  if (run.stats) {
    uint64_t batches = 0, blocks = 0;
    {
      std::lock_guard<std::mutex> lock(run.shared.mutex);
      batches = run.shared.batches.size();
      blocks = run.shared.scan == engine::ScanState::Finished ? run.shared.blocks : 0;
    }
    const double per = static_cast<double>(size.total ? size.total : 1);
    std::fprintf(stderr,
                 "engine: window %llu MB, %llu chunks, %llu blocks, phase A %.2f cycles/B, phase B %.2f cycles/B, "
                 "drain %.2f cycles/B\n",
                 static_cast<unsigned long long>(size.span >> 20), static_cast<unsigned long long>(batches),
                 static_cast<unsigned long long>(blocks), double(run.phase_a_cycles.load()) / per,
                 double(p.phase_b_cycles) / per, double(run.drain_cycles.load()) / per);
    std::fflush(stderr);
  }

  switch (p.result.kind) {
    case StageResult::Kind::Ok: return Rar5Outcome::done();
    case StageResult::Kind::Core:
      writer.clean_open_entry();
      return Rar5Outcome::failed(std::move(*p.result.error));
    case StageResult::Kind::Data: break;
  }
  writer.clean_open_entry();
  writer.remove_outputs();
  return Rar5Outcome::redo();
}

}  // namespace quelva
