// Parallel .xz block decoding; see xz_parallel.h.
#include "core/xz_parallel.h"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/checksum.h"
#include "core/crypto.h"
#include "core/lzma.h"
#include "core/os/os.h"
#include "core/pool.h"
#include "core/whole.h"

namespace quelva {

namespace {

IoError data_error() { return IoError::with_message(IoKind::InvalidData, "lzma data error"); }
IoError no_memory() { return IoError::with_message(IoKind::Other, "can't allocate memory"); }

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// With a writer, a decoding block's output goes to it in steps of at least
// this much (LZMA2 chunks decode to at most 2 MiB each).
constexpr uint64_t kWriteStep = 4u << 20;

// A reusable output buffer.
struct Buffer {
  std::unique_ptr<uint8_t[]> data;
  uint64_t capacity = 0;
};

// Window capacity for a block of `uncompressed` bytes: all of it, so the
// window never slides, plus the decoder's slack.
uint64_t window_capacity(uint64_t uncompressed) { return round_up_4k(uncompressed) + kLzmaWindowExtra; }

// A block's check, computed as its chunks decode: each chunk's output is
// still in the core's cache then, instead of being read back from memory
// once the whole block is done.
class RunningCheck {
 public:
  explicit RunningCheck(uint8_t check) : check_(check) {
    if (check_ == kXzCheckSha256) sha_.emplace();
  }

  void update(const uint8_t* data, uint64_t n) {
    switch (check_) {
      case kXzCheckCrc32:
        crc32_ = crc32_update(crc32_, data, size_t(n));
        break;
      case kXzCheckCrc64:
        crc64_ = lzma_crc64(data, size_t(n), crc64_);
        break;
      case kXzCheckSha256:
        sha_->update(data, size_t(n));
        break;
      default:
        break;
    }
  }

  bool matches(const uint8_t* stored) {
    switch (check_) {
      case kXzCheckNone:
        return true;
      case kXzCheckCrc32:
        return crc32_ == (uint32_t{stored[0]} | uint32_t{stored[1]} << 8 | uint32_t{stored[2]} << 16 |
                          uint32_t{stored[3]} << 24);
      case kXzCheckCrc64:
        return crc64_ == le64(stored);
      case kXzCheckSha256: {
        const crypto::Sha256Digest d = sha_->finish();
        return std::memcmp(d.data(), stored, d.size()) == 0;
      }
      default:
        return false;
    }
  }

 private:
  uint8_t check_;
  uint32_t crc32_ = 0;
  uint64_t crc64_ = 0;
  std::optional<crypto::Sha256> sha_;
};

// Output handed on while a block decodes: after each chunk, with the
// block's buffer and the bytes decoded so far (the buffer never slides, so
// they stay where they are); `end` once the block has decoded to its size.
// False: stop decoding (the writer stopped).
using ChunkOut = std::function<bool(const uint8_t* data, uint64_t decoded, bool end)>;

// Decodes block `b`, whose stored bytes are `bytes`, into `out` (a buffer
// of at least window_capacity(b.uncompressed) bytes). `cancel` is looked at
// between chunks. `refused` is set when `chunk_out` stopped it.
IoResult<void> decode_block(const XzBlock& b, std::span<const uint8_t> bytes, Buffer& out,
                            const std::atomic<bool>& cancel, const ChunkOut& chunk_out, bool& refused) {
  const uint64_t data_start = b.header.size;
  const uint64_t compressed = b.compressed();
  const uint64_t check_at = b.stored() - xz_check_size(b.check);
  // The header was read when the layout was; the bytes must still agree.
  auto h = parse_xz_block_header(bytes);
  if (!h || h->size != b.header.size || h->compressed != b.header.compressed ||
      h->uncompressed != b.header.uncompressed)
    return data_error();
  for (uint64_t i = data_start + compressed; i < check_at; i++) {
    if (bytes[i] != 0) return data_error();  // block padding
  }

  LzmaWindow w;
  w.buf = std::move(out.data);
  w.capacity = out.capacity;
  w.dict_size = out.capacity;  // never slides
  struct GiveBack {
    LzmaWindow& w;
    Buffer& out;
    ~GiveBack() { out.data = std::move(w.buf); }
  } give_back{w, out};

  Lzma2Decoder dec;
  RunningCheck check(b.check);
  const std::span<const uint8_t> data = bytes.subspan(data_start, compressed);
  uint64_t off = 0;
  bool ended = false;
  while (off < data.size()) {
    if (cancel.load(std::memory_order_relaxed)) return data_error();
    const uint8_t control = data[off];
    // The first chunk resets the dictionary (or the block is empty).
    if (off == 0 && control != 0x00 && control != 0x01 && control < 0xE0) return data_error();
    w.flushed = w.pos;
    const uint64_t before = w.pos;  // the window never slides
    const auto chunk = decode_lzma2_chunk(dec, data.subspan(off), w);
    if (chunk.kind == Lzma2ChunkResult::Corrupt) return data_error();
    if (chunk.kind == Lzma2ChunkResult::EndOfStream) {
      ended = off + 1 == data.size();
      break;
    }
    off += chunk.consumed;
    if (w.pos > b.uncompressed) return data_error();
    check.update(w.buf.get() + before, w.pos - before);
    if (!chunk_out(w.buf.get(), w.pos, false)) {
      refused = true;
      return data_error();
    }
  }
  if (!ended || w.base != 0 || w.pos != b.uncompressed) return data_error();
  if (!chunk_out(w.buf.get(), w.pos, true)) {
    refused = true;
    return data_error();
  }
  if (!check.matches(bytes.data() + check_at)) return data_error();
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

struct XzParallelReader::Shared {
  struct Slot {
    // Written: gone to the writer (write_all_to).
    enum State : uint8_t { Pending, Ready, Failed, Written } state = Pending;
    Buffer out;
    uint64_t charged = 0;
    std::optional<IoError> error;
    uint64_t sent = 0;     // bytes already queued for the writer
    bool refused = false;  // Failed: the writer stopped it
  };

  // With a writer, decoded stretches wait here for the writing thread (the
  // caller of write_all_to), so that no worker waits for a write: one file
  // takes one write at a time anyway. A block's last piece owns its buffer
  // and budget share, which go back once everything before it is written.
  struct Piece {
    size_t index = 0;
    uint64_t offset = 0;
    const uint8_t* data = nullptr;
    uint64_t n = 0;
    bool last = false;     // the block's buffer and charge go back after it
    bool settles = false;  // the block is then Written
    Buffer out;
    uint64_t charged = 0;
  };

  Shared(XzLayout l, ReadAt r, uint64_t budget_limit)
      : layout(std::move(l)), read_at(std::move(r)), budget(budget_limit), slots(layout.blocks.size()) {}

  const XzLayout layout;
  const ReadAt read_at;
  MemoryBudget budget;
  std::atomic<bool> cancel{false};

  // Which block a worker takes next (all under `next_mutex`). Read in
  // order, blocks go in file order: the reader waits for them in that
  // order, and each block holds its budget share before any later one.
  // Once a writer takes the data at offsets, order no longer matters and
  // the largest blocks (by stored size, which their decoding time follows)
  // go first, so that the last round of a run is made of the smallest ones
  // instead of leaving threads idle while a few large blocks finish.
  std::mutex next_mutex;  // taken before `mutex` and the budget's lock
  size_t next = 0;        // no block before it is left to take
  std::vector<size_t> by_size;  // block indices, largest first (ties: file order)
  size_t next_by_size = 0;      // no block before it in by_size is left to take
  std::vector<uint8_t> taken;   // per block: a worker took it

  std::mutex mutex;
  std::condition_variable stored;
  std::vector<Slot> slots;
  std::vector<Buffer> spare;  // buffers handed back by the reader
  size_t spare_limit = 0;     // set before the workers start
  bool stop = false;
  size_t running = 0;         // workers that have not left work()

  // Set once, under `mutex`, by write_all_to: from then on the workers
  // queue what they decode for it.
  std::atomic<PieceWriter*> writer{nullptr};
  bool write_stopped = false;  // a write returned false (under `mutex`)
  // Blocks from here on are not taken: a block before them failed, so
  // nothing after it is needed (under `next_mutex` for the takers).
  std::atomic<size_t> take_limit{SIZE_MAX};
  std::vector<uint64_t> starts;  // each block's offset in the decoded data
  // The first bytes of the first block, copied out by its worker (under
  // `mutex`; `head_ready` once set).
  std::vector<uint8_t> head;
  bool head_ready = false;
  std::deque<Piece> queue;  // under `mutex`

  std::vector<std::thread> workers;
  std::atomic<int> lent_blocks{0};  // blocks held by lent bytes

  // The block a worker takes next, or nothing when none is left (under
  // `next_mutex`).
  std::optional<size_t> take_next() {
    const size_t limit = take_limit.load();
    size_t index;
    if (writer.load()) {
      while (next_by_size < by_size.size() && (taken[by_size[next_by_size]] || by_size[next_by_size] >= limit))
        next_by_size++;
      if (next_by_size == by_size.size()) return std::nullopt;
      index = by_size[next_by_size++];
    } else {
      while (next < slots.size() && taken[next]) next++;
      if (next >= slots.size() || next >= limit) return std::nullopt;
      index = next++;
    }
    taken[index] = 1;
    return index;
  }

  // With a writer: block `index` failed; later blocks are not needed.
  void note_failure(size_t index) {
    size_t cur = take_limit.load();
    while (index < cur && !take_limit.compare_exchange_weak(cur, index)) {
    }
  }

  // Writes a decoded block at its offset, then gives its budget share and
  // buffer back. False: the writer stopped.
  bool put(size_t index, Slot& slot, PieceWriter& w) {
    const uint64_t n = layout.blocks[index].uncompressed;
    const bool ok = n == 0 || w.write_at(starts[index], slot.out.data.get(), size_t(n));
    budget.release(slot.charged);
    slot.charged = 0;
    give_buffer(std::move(slot.out));
    return ok;
  }

  // After put(): the block's state, and a stop for everyone when the
  // writer said so.
  void settle_written(size_t index, bool ok) {
    {
      std::lock_guard lock(mutex);
      slots[index] = Slot{};
      slots[index].state = ok ? Slot::Written : Slot::Pending;
      if (!ok) {
        write_stopped = true;
        cancel.store(true);
      }
    }
    stored.notify_all();
  }

  void worker_left() {
    // No block is left to take: a spare buffer is of no more use. Each
    // worker frees one on its way out, so that the buffers are unmapped on
    // many threads instead of one after another when the reader goes.
    Buffer dropped;
    {
      std::lock_guard lock(mutex);
      running--;
      if (!spare.empty()) {
        dropped = std::move(spare.back());
        spare.pop_back();
      }
    }
    stored.notify_all();
  }

  void publish_head(const uint8_t* data, uint64_t decoded) {
    {
      std::lock_guard lock(mutex);
      if (head_ready) return;
      head.assign(data, data + std::min<uint64_t>(decoded, XzParallelReader::kHeadSize));
      head_ready = true;
    }
    stored.notify_all();
  }

  // A spare buffer of at least `capacity` bytes, or a new one.
  Buffer take_buffer(uint64_t capacity) {
    {
      std::lock_guard lock(mutex);
      for (size_t i = 0; i < spare.size(); i++) {
        if (spare[i].capacity >= capacity) {
          Buffer b = std::move(spare[i]);
          spare[i] = std::move(spare.back());
          spare.pop_back();
          return b;
        }
      }
    }
    Buffer b;
    b.data.reset(new (std::nothrow) uint8_t[capacity]);
    if (!b.data) return b;
    b.capacity = capacity;
    // A block's window of tens of MiB: large pages spare page faults when it
    // is first written and TLB misses of matches far back.
    os::advise_large_pages(b.data.get(), size_t(capacity));
    return b;
  }

  void give_buffer(Buffer b) {
    if (!b.data) return;
    std::lock_guard lock(mutex);
    // Keep as many as there are workers plus the reader's; drop the rest
    // (also when the list cannot grow).
    if (spare.size() <= spare_limit) {
      try {
        spare.push_back(std::move(b));
      } catch (const std::bad_alloc&) {
      }
    }
  }

  void work() {
    std::vector<uint8_t> bytes;
    for (;;) {
      size_t index;
      uint64_t charge;
      {
        std::lock_guard next_lock(next_mutex);
        if (cancel.load()) return;
        if (PieceWriter* w = writer.load(); w && w->stopped()) {
          cancel.store(true);
          return;
        }
        const std::optional<size_t> taken_index = take_next();
        if (!taken_index) return;
        index = *taken_index;
        const XzBlock& b = layout.blocks[index];
        charge = window_capacity(b.uncompressed) + b.stored();
        budget.acquire(charge);
      }
      Slot result;
      try {
        result = decode(index, bytes);
      } catch (const std::bad_alloc&) {
        // An error text that could not be allocated: the block fails, the
        // reader still gets its answer.
        result = Slot{};
        result.state = Slot::Failed;
        result.error = IoError::from_kind(IoKind::OutOfMemory);
      }
      if (result.state == Slot::Ready) {
        result.charged = charge;
      } else {
        budget.release(charge);
      }
      Buffer unused;  // a failed block's buffer, back to the spares
      {
        std::lock_guard lock(mutex);
        if (stop) {
          if (result.state == Slot::Ready) budget.release(result.charged);
          return;
        }
        if (result.refused) {
          write_stopped = true;
          cancel.store(true);
        }
        if (writer.load()) {
          // The rest of the block, or (failed) only its buffer, after its
          // pieces already queued.
          Piece p;
          p.index = index;
          p.last = true;
          if (result.state == Slot::Ready) {
            const uint64_t n = layout.blocks[index].uncompressed;
            p.offset = starts[index] + result.sent;
            p.data = result.out.data.get() + result.sent;
            p.n = n - result.sent;
            p.settles = true;
            p.charged = result.charged;
          } else {
            note_failure(index);
          }
          p.out = std::move(result.out);
          queue.push_back(std::move(p));  // std::bad_alloc here ends the program, as anywhere
          if (result.state != Slot::Ready) slots[index] = std::move(result);
        } else {
          if (result.state != Slot::Ready) unused = std::move(result.out);
          slots[index] = std::move(result);
        }
      }
      stored.notify_all();
      give_buffer(std::move(unused));
    }
  }

  // A stretch of block `index` for the writing thread.
  void queue_piece(size_t index, uint64_t from, const uint8_t* data, uint64_t n) {
    {
      std::lock_guard lock(mutex);
      Piece p;
      p.index = index;
      p.offset = starts[index] + from;
      p.data = data;
      p.n = n;
      queue.push_back(std::move(p));
    }
    stored.notify_all();
  }

  Slot decode(size_t index, std::vector<uint8_t>& bytes) {
    const XzBlock& b = layout.blocks[index];
    Slot slot;
    slot.state = Slot::Failed;
    try {
      bytes.resize(size_t(b.stored()));
    } catch (const std::bad_alloc&) {
      slot.error = no_memory();
      return slot;
    }
    if (auto r = read_at(b.offset, bytes); !r) {
      slot.error = std::move(r).error();
      return slot;
    }
    Buffer out = take_buffer(window_capacity(b.uncompressed));
    if (!out.data) {
      slot.error = no_memory();
      return slot;
    }
    // Once there is a writer (from the start, or switched to on the way),
    // the block is queued for it in steps while it decodes, so that writes
    // spread over the decoding instead of piling up when many blocks end
    // together. What is written before the block's check is known is given
    // up with the whole output if the check then fails.
    uint64_t sent = 0;
    bool head_done = index != 0;
    const ChunkOut chunk_out = [&](const uint8_t* data, uint64_t decoded, bool end) {
      if (!head_done && (end || decoded >= XzParallelReader::kHeadSize)) {
        publish_head(data, decoded);
        head_done = true;
      }
      // The rest goes with the block's last piece.
      if (end || !writer.load() || decoded - sent < kWriteStep) return true;
      queue_piece(index, sent, data + sent, decoded - sent);
      sent = decoded;
      return true;
    };
    bool refused = false;
    if (auto r = decode_block(b, bytes, out, cancel, chunk_out, refused); !r) {
      slot.error = std::move(r).error();
      slot.refused = refused;
      // Pieces already queued point into it: the caller frees it after them.
      slot.out = std::move(out);
      return slot;
    }
    // Without a writer before its end, a block is handed on whole (by the
    // reader, or by write_all_to when it switched after that).
    slot.sent = sent;
    slot.state = Slot::Ready;
    slot.out = std::move(out);
    return slot;
  }

  // Stops the workers: the ones waiting for the budget get through, see the
  // stop and leave; a block being decoded ends at its next chunk.
  void shut_down() {
    cancel.store(true);
    {
      std::lock_guard lock(mutex);
      stop = true;
      for (Slot& s : slots) {
        if (s.state == Slot::Ready) budget.release(s.charged);
        s = Slot{};
      }
    }
    for (auto& t : workers) t.join();
    workers.clear();
  }
};

std::vector<size_t> xz_blocks_largest_first(const XzLayout& layout) {
  std::vector<size_t> order(layout.blocks.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return layout.blocks[a].stored() > layout.blocks[b].stored(); });
  return order;
}

Result<void, std::string> xz_parallel_eligible(const XzLayout& layout, unsigned threads, uint64_t budget) {
  using R = Result<void, std::string>;
  if (threads < 2) return R(std::string("one thread"));
  if (layout.blocks.size() < 2) return R(std::string("fewer than two blocks"));
  for (const XzBlock& b : layout.blocks) {
    if (b.check != kXzCheckNone && b.check != kXzCheckCrc32 && b.check != kXzCheckCrc64 &&
        b.check != kXzCheckSha256)
      return R(std::string("an unsupported check"));
    const auto& f = b.header.filters;
    if (f.size() != 1 || f[0].id != kXzFilterLzma2) return R(std::string("filters other than LZMA2 alone"));
    if (f[0].props.size() != 1 || f[0].props[0] > 40) return R(std::string("bad LZMA2 properties"));
    // Each part on its own first: hostile sizes near 2^63 must not wrap.
    const uint64_t quarter = budget / 4;
    if (b.uncompressed > quarter || b.stored() > quarter || window_capacity(b.uncompressed) + b.stored() > quarter)
      return R(std::string("blocks too large"));
  }
  return {};
}

Result<std::unique_ptr<XzParallelReader>, std::string> open_xz_parallel(ReadAt read_at, uint64_t size,
                                                                        unsigned threads, uint64_t budget) {
  using R = Result<std::unique_ptr<XzParallelReader>, std::string>;
  auto layout = read_xz_layout(read_at, size);
  if (!layout) return R(std::move(layout).error());
  if (auto ok = xz_parallel_eligible(*layout, threads, budget); !ok) return R(std::move(ok).error());

  std::unique_ptr<XzParallelReader> reader(new XzParallelReader());
  const size_t blocks = layout->blocks.size();
  const uint64_t streams = layout->streams;
  auto shared = std::make_shared<XzParallelReader::Shared>(std::move(*layout), std::move(read_at), budget);
  const size_t wanted = std::min<size_t>(threads, blocks);
  shared->spare_limit = wanted;
  shared->starts.reserve(blocks);
  shared->taken.assign(blocks, 0);
  shared->by_size = xz_blocks_largest_first(shared->layout);
  uint64_t at = 0;
  for (const XzBlock& b : shared->layout.blocks) {
    shared->starts.push_back(at);
    at += b.uncompressed;  // the layout reader checked the sum
  }
  for (size_t i = 0; i < wanted; i++) {
    {
      std::lock_guard lock(shared->mutex);
      shared->running++;
    }
    auto t = start_named_thread("Quelva-xz", [s = shared.get()] {
      s->work();
      s->worker_left();
    });
    if (!t) {
      shared->worker_left();
      break;
    }
    shared->workers.push_back(std::move(*t));
  }
  if (shared->workers.size() < 2) {
    shared->shut_down();
    return R(std::string("threads would not start"));
  }
  reader->description_ = std::to_string(blocks) + " blocks in " + std::to_string(streams) + " stream" +
                         (streams == 1 ? "" : "s") + ", " + std::to_string(shared->workers.size()) + " threads";
  reader->shared_ = std::move(shared);
  return R(std::move(reader));
}

XzParallelReader::~XzParallelReader() {
  if (shared_) shared_->shut_down();
}

namespace {

// A decoded block some of whose bytes are lent: its buffer and budget go
// back when the last hold on it is dropped, on whatever thread that is.
struct LentBlock {
  std::shared_ptr<XzParallelReader::Shared> shared;
  Buffer out;
  uint64_t charged = 0;
  ~LentBlock();
};

}  // namespace

LentBlock::~LentBlock() {
  shared->budget.release(charged);
  shared->give_buffer(std::move(out));
  shared->lent_blocks.fetch_sub(1);
}

bool XzParallelReader::can_lend() const {
  // Lending more of a block already held adds no hold; a block not yet
  // lent from (or the next one) needs room for one more.
  return (current_hold_ != nullptr && !current_.empty()) || shared_->lent_blocks.load() < kMaxLentBlocks;
}

IoResult<LentBytes> XzParallelReader::lend(size_t n) {
  if (n == 0) return LentBytes{};
  QV_TRY_ASSIGN(std::span<const uint8_t> avail, peek());
  const size_t take = std::min(n, avail.size());
  if (take == 0) return LentBytes{};  // the end of the data
  if (!current_hold_) {
    // The block's buffer and budget move to the hold; next_block then finds
    // nothing to give back for it.
    std::shared_ptr<LentBlock> hold;
    try {
      hold = std::make_shared<LentBlock>();
    } catch (const std::bad_alloc&) {
      return IoError::from_kind(IoKind::OutOfMemory);
    }
    shared_->lent_blocks.fetch_add(1);  // given back by the hold's destructor
    hold->shared = shared_;
    {
      std::lock_guard lock(shared_->mutex);
      Shared::Slot& slot = shared_->slots[index_];
      hold->out = std::move(slot.out);
      hold->charged = std::exchange(slot.charged, 0);
    }
    current_hold_ = std::move(hold);
  }
  LentBytes lent{current_hold_, avail.data(), take};
  current_ = avail.subspan(take);
  return lent;
}

// Finishes the current block (its budget and buffer go back, or stay with
// the bytes lent out of it) and waits for the next one.
IoResult<void> XzParallelReader::next_block() {
  Shared& s = *shared_;
  current_hold_.reset();
  if (started_) {
    Shared::Slot done;
    {
      std::lock_guard lock(s.mutex);
      done = std::move(s.slots[index_]);
      s.slots[index_] = Shared::Slot{};
    }
    s.budget.release(done.charged);
    s.give_buffer(std::move(done.out));
    index_++;
  }
  started_ = true;
  current_ = {};
  if (index_ >= s.slots.size()) return {};
  std::unique_lock lock(s.mutex);
  s.stored.wait(lock, [&] { return s.slots[index_].state != Shared::Slot::Pending; });
  Shared::Slot& slot = s.slots[index_];
  if (slot.state == Shared::Slot::Failed) {
    failure_ = slot.error ? *slot.error : data_error();
    return *failure_;
  }
  current_ = std::span<const uint8_t>(slot.out.data.get(), s.layout.blocks[index_].uncompressed);
  return {};
}

uint64_t XzParallelReader::size() const { return shared_->layout.uncompressed; }

IoResult<bool> XzParallelReader::write_all_to(PieceWriter& writer) {
  if (failure_) return *failure_;
  Shared& s = *shared_;
  current_ = {};
  // Blocks decoded before the switch are written here; the workers write
  // the rest themselves.
  std::vector<size_t> ready;
  {
    std::lock_guard lock(s.mutex);
    s.writer.store(&writer);
    // Empty blocks a peek went past are done.
    for (size_t i = 0; started_ && i < index_; i++) s.slots[i].state = Shared::Slot::Written;
    for (size_t i = 0; i < s.slots.size(); i++) {
      if (s.slots[i].state == Shared::Slot::Ready) ready.push_back(i);
      if (s.slots[i].state == Shared::Slot::Failed) s.note_failure(i);
    }
  }
  for (size_t i : ready) {
    if (i >= s.take_limit.load()) break;  // not needed: an earlier block failed
    Shared::Slot slot;
    {
      std::lock_guard lock(s.mutex);
      slot = std::move(s.slots[i]);
      s.slots[i] = Shared::Slot{};
    }
    s.settle_written(i, s.put(i, slot, writer));
  }
  {
    // Write what the workers queue until none is left. A cancel is seen by
    // the writer only when asked: ask now and then while waiting, so that
    // a long block stops at its next chunk.
    std::unique_lock lock(s.mutex);
    for (;;) {
      if (!s.queue.empty()) {
        Shared::Piece p = std::move(s.queue.front());
        s.queue.pop_front();
        const bool skip = s.write_stopped;
        lock.unlock();
        const bool ok = skip || p.n == 0 || writer.write_at(p.offset, p.data, size_t(p.n));
        if (p.last) {
          s.budget.release(p.charged);
          s.give_buffer(std::move(p.out));
        }
        lock.lock();
        if (!ok) {
          s.write_stopped = true;
          s.cancel.store(true);
        }
        if (p.settles && !s.write_stopped) s.slots[p.index].state = Shared::Slot::Written;
        continue;
      }
      if (s.running == 0) break;
      if (!s.stored.wait_for(lock, std::chrono::milliseconds(20),
                             [&] { return !s.queue.empty() || s.running == 0; }) &&
          writer.stopped())
        s.cancel.store(true);
    }
  }
  for (auto& t : s.workers) t.join();
  s.workers.clear();
  started_ = true;
  index_ = s.slots.size();

  std::lock_guard lock(s.mutex);
  auto release_all = [&] {
    for (Shared::Slot& slot : s.slots) {
      if (slot.state == Shared::Slot::Ready) s.budget.release(slot.charged);
      slot = Shared::Slot{};
    }
  };
  if (s.write_stopped || writer.stopped()) {
    release_all();
    return false;
  }
  for (Shared::Slot& slot : s.slots) {
    if (slot.state == Shared::Slot::Written) continue;
    // The first block not written: failed, or never taken after a stop.
    failure_ = slot.state == Shared::Slot::Failed && slot.error ? *slot.error : data_error();
    release_all();
    return *failure_;
  }
  return true;
}

IoResult<std::span<const uint8_t>> XzParallelReader::head() {
  if (failure_) return *failure_;
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.stored.wait(lock, [&] { return s.head_ready || s.slots[0].state == Shared::Slot::Failed; });
  if (!s.head_ready) {
    failure_ = s.slots[0].error ? *s.slots[0].error : data_error();
    return *failure_;
  }
  // Set once and never changed: safe to hand out.
  return std::span<const uint8_t>(s.head);
}

IoResult<std::span<const uint8_t>> XzParallelReader::peek() {
  if (failure_) return *failure_;
  while (current_.empty() && (!started_ || index_ < shared_->slots.size())) QV_TRY(next_block());
  return current_;
}

IoResult<size_t> XzParallelReader::read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t{0};
  QV_TRY_ASSIGN(std::span<const uint8_t> avail, peek());
  const size_t take = std::min(n, avail.size());
  if (take == 0) return size_t{0};  // the end of the data
  std::memcpy(buf, avail.data(), take);
  current_ = avail.subspan(take);
  read_any_ = true;
  return take;
}

}  // namespace quelva
