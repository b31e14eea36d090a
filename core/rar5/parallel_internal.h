// The parts of the parallel RAR 5 engine and what they share (see
// core/rar5/parallel.h for the picture). Internal to core/rar5/parallel*.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/channel.h"
#include "core/error.h"
#include "core/os/os.h"
#include "core/rar5/entry_writer.h"
#include "core/rar5/mod.h"

namespace quelva::engine {

// One compressed block of an engine file.
struct BlockDesc {
  uint64_t file = 0;   // index into the engine file list
  uint64_t start = 0;  // offset of the header in the file's packed data
  uint64_t end = 0;    // offset after the block's data
  bool tables = false;
};

// Blocks decoded together; the first one carries tables. At least 1 MiB
// of packed data except the last; may cover several files.
struct BlockBatch {
  std::vector<BlockDesc> blocks;
};

// A placeholder for state from before a batch: 2^63 + k stands for repeat
// distance k, 2^63 alone for the last length.
inline constexpr uint64_t kPlaceholder = uint64_t(1) << 63;
inline bool is_placeholder(uint64_t v) { return (v & kPlaceholder) != 0; }

// One record of a decoded batch. `run` literals come first, then the
// effect given by the kind in the top 4 bits of `code`.
struct SymbolOp {
  uint64_t arg;   // distance (kinds 0, 5), filter (6: length << 32 | start), file index (8)
  uint32_t run;
  uint32_t code;
};
static_assert(sizeof(SymbolOp) == 16);

inline constexpr uint32_t kOpMatch = 0x00000000;       // + length
inline constexpr uint32_t kOpRepeatLast = 0x50000000;  // the last length from before the batch
inline constexpr uint32_t kOpFilter = 0x60000000;      // + type * 256 + channels
inline constexpr uint32_t kOpLiterals = 0x70000000;    // only literals
inline constexpr uint32_t kOpFile = 0x80000000;        // the output moves to file `arg`

struct SymbolBuffer {
  std::vector<uint8_t> literals;
  std::vector<SymbolOp> ops;
  uint64_t rep[4] = {};      // at the end of the batch (maybe placeholders)
  uint64_t last_length = 0;  // at the end of the batch (maybe the placeholder)
};

enum class ScanState : uint8_t { Running, Finished, Failed };

struct Slot {
  enum class State : uint8_t { Pending, Failed, Filled, Taken };
  State state = State::Pending;
  std::unique_ptr<SymbolBuffer> buffer;
};

// Scanner, workers and phase B meet here, under one lock held only to
// publish, claim, store or take.
struct EngineShared {
  std::mutex mutex;
  std::condition_variable batch_changed;  // workers wait: a batch, the scan's end, phase B took one
  std::condition_variable slot_changed;   // phase B waits: a result, the scan's end
  ScanState scan = ScanState::Running;
  uint64_t blocks = 0;
  std::vector<std::shared_ptr<const BlockBatch>> batches;
  std::deque<Slot> slots;
  uint64_t consumed = 0;
  double scan_seconds = 0;
};

// What phase B hands to the drain thread, in order (grouped: one channel
// item is a DrainBatch of up to about 1 MiB of output or many messages).
struct DrainMessage {
  enum class Kind : uint8_t { BeginFile, Block, Slice, EndFile };
  Kind kind = Kind::BeginFile;
  uint64_t file = 0;
  std::vector<uint8_t> block;     // Block: filtered bytes (owned)
  const uint8_t* data = nullptr;  // Slice: window bytes (lent)
  size_t size = 0;
};
using DrainBatch = std::vector<DrainMessage>;

// How many lent window bytes the drain thread has written.
struct DrainedCounter {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t drained = 0;
  bool finished = false;
};

// How a stage ended: success, a data problem (the run gives its files
// back), or an error of the output side.
struct StageResult {
  enum class Kind : uint8_t { Ok, Data, Core };
  Kind kind = Kind::Ok;
  std::optional<CoreError> error;
  static StageResult ok() { return {}; }
  static StageResult data() { return {Kind::Data, std::nullopt}; }
  static StageResult core(CoreError e) { return {Kind::Core, std::move(e)}; }
};

// Everything a run's threads borrow.
struct EngineRun {
  const std::vector<os::File>& volumes;
  const std::vector<const Rar5File*>& files;
  std::chrono::steady_clock::time_point start;
  uint64_t lead = 0;
  uint64_t span = 0;
  uint64_t slack = 0;
  uint64_t window = 0;
  bool stats = false;

  EngineShared shared;
  std::atomic<uint64_t> claim{0};
  std::atomic<bool> abort{false};
  std::atomic<uint64_t> phase_a_cycles{0};
  std::atomic<uint64_t> drain_cycles{0};

  std::mutex pool_mutex;
  std::vector<std::unique_ptr<SymbolBuffer>> pool;  // spare SymbolBuffers

  // The window, owned by the run so that slices lent to the drain thread
  // stay valid until it has been joined.
  os::BigBuffer window_buffer;

  DrainedCounter drained;
  Channel<DrainBatch> drain{8};
  Channel<std::vector<uint8_t>> recycle{0};

  EngineRun(const std::vector<os::File>& v, const std::vector<const Rar5File*>& f) : volumes(v), files(f) {}

  // Stops the scanner and the workers and wakes everyone who waits.
  void stop() {
    abort.store(true);
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.batch_changed.notify_all();
    shared.slot_changed.notify_all();
  }
};

// Thread bodies.
void scan_rar5_blocks(EngineRun& run);
void decode_rar5_blocks(EngineRun& run);
// Phase B on the calling thread; fills the waiting time.
StageResult replay_rar5_batches(EngineRun& run, double& waited_seconds);
StageResult drain_rar5_output(EngineRun& run, EntryWriter& writer);

}  // namespace quelva::engine
