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

// How much faster the reader hands decoded bytes on than a worker decodes
// stored ones, about: read in order, a block at offset X of the data is
// needed some X / kReaderPace compressed bytes' worth of decoding time
// after the first one. (A tar of small files, the slowest to hand on:
// about 12 ms of the reader's time per 24 MiB, against 80-90 ms per MiB of
// stored data for a worker.) Only the order of the blocks depends on it.
constexpr uint64_t kReaderPace = 128;

// Bytes past a lend() fetched toward the reader's cache: a tar header
// after up to 511 bytes of padding.
constexpr size_t kPrefetchAfterLent = 1024;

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

// One block on its way through the decoder. The decoding can stop after
// any LZMA2 chunk and go on later, on any thread: the window holds the
// whole block (it never slides) and the chunk decoder keeps its state
// between chunks.
struct BlockDecode {
  size_t index = 0;
  uint64_t charge = 0;         // the block's share of the budget
  std::vector<uint8_t> bytes;  // the block as stored
  LzmaWindow w;                // owns the output buffer while decoding
  Lzma2Decoder dec;
  std::optional<RunningCheck> check;
  std::span<const uint8_t> data;  // the LZMA2 data within `bytes`
  uint64_t off = 0;               // the next chunk in `data`
  uint64_t sent = 0;              // with a writer: bytes already queued for it
  bool head_done = false;         // the head of the data published (block 0)
  bool begun = false;             // read and given its window (or failed to)
  std::optional<IoError> failed;  // why it could not begin

  // The work left, in compressed bytes (decoding time follows them).
  uint64_t left() const { return data.size() - off; }

  Buffer take_buffer() {
    Buffer b;
    b.capacity = w.buf ? w.capacity : 0;
    b.data = std::move(w.buf);
    return b;
  }
};

// Checks the stored bytes of block `b` against what the layout said and
// makes `out` (at least window_capacity(b.uncompressed) bytes) its window.
IoResult<void> begin_block(const XzBlock& b, BlockDecode& d, Buffer out) {
  d.w.buf = std::move(out.data);
  d.w.capacity = out.capacity;
  d.w.dict_size = out.capacity;  // never slides
  const std::span<const uint8_t> bytes = d.bytes;
  // The header was read when the layout was; the bytes must still agree.
  auto h = parse_xz_block_header(bytes);
  if (!h || h->size != b.header.size || h->compressed != b.header.compressed ||
      h->uncompressed != b.header.uncompressed)
    return data_error();
  const uint64_t check_at = b.stored() - xz_check_size(b.check);
  for (uint64_t i = b.header.size + b.compressed(); i < check_at; i++) {
    if (bytes[i] != 0) return data_error();  // block padding
  }
  d.data = bytes.subspan(b.header.size, b.compressed());
  d.check.emplace(b.check);
  return {};
}

// Decodes chunks of block `b` (begun) until it ends, or until `pause`,
// asked after each chunk, says to stop for now. True: the block decoded
// and checked; false: paused. `cancel` is looked at between chunks.
// `refused` is set when `chunk_out` stopped it.
IoResult<bool> decode_chunks(const XzBlock& b, BlockDecode& d, const std::atomic<bool>& cancel,
                             const ChunkOut& chunk_out, bool& refused, const std::function<bool()>& pause) {
  LzmaWindow& w = d.w;
  bool ended = false;
  while (d.off < d.data.size()) {
    if (cancel.load(std::memory_order_relaxed)) return data_error();
    const uint8_t control = d.data[d.off];
    // The first chunk resets the dictionary (or the block is empty).
    if (d.off == 0 && control != 0x00 && control != 0x01 && control < 0xE0) return data_error();
    w.flushed = w.pos;
    const uint64_t before = w.pos;  // the window never slides
    const auto chunk = decode_lzma2_chunk(d.dec, d.data.subspan(d.off), w);
    if (chunk.kind == Lzma2ChunkResult::Corrupt) return data_error();
    if (chunk.kind == Lzma2ChunkResult::EndOfStream) {
      ended = d.off + 1 == d.data.size();
      break;
    }
    d.off += chunk.consumed;
    if (w.pos > b.uncompressed) return data_error();
    d.check->update(w.buf.get() + before, w.pos - before);
    if (!chunk_out(w.buf.get(), w.pos, false)) {
      refused = true;
      return data_error();
    }
    if (d.off < d.data.size() && pause()) return false;
  }
  if (!ended || w.base != 0 || w.pos != b.uncompressed) return data_error();
  if (!chunk_out(w.buf.get(), w.pos, true)) {
    refused = true;
    return data_error();
  }
  if (!d.check->matches(d.bytes.data() + (b.stored() - xz_check_size(b.check)))) return data_error();
  return true;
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
  // order, the reader waits for the blocks one after another, so each is
  // needed by a time that grows with its offset in the data; blocks go by
  // their slack (xz_blocks_by_slack: the least first), which is file order
  // except that a large block is started that much earlier. The budget is
  // still charged in file order: taking a block charges every block before
  // it first, so the block the reader waits for always holds its share.
  // Once a writer takes the data at offsets, order no longer matters and
  // the largest blocks (by stored size, which their decoding time follows)
  // go first, so that the last round of a run is made of the smallest ones
  // instead of leaving threads idle while a few large blocks finish.
  std::mutex next_mutex;  // taken before `mutex` and the budget's lock
  size_t next = 0;        // no block before it is left to take
  std::vector<size_t> by_size;  // block indices, largest first (ties: file order)
  size_t next_by_size = 0;      // no block before it in by_size is left to take
  std::vector<size_t> by_slack;  // block indices, least slack first
  size_t next_by_slack = 0;      // no block before it in by_slack is left to take
  std::vector<uint8_t> taken;    // per block: a worker took it
  size_t charged_to = 0;         // read in order: blocks before it are charged
  std::vector<uint8_t> precharged;  // per block: charged and not yet taken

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

  // Sharing the cores at the end of a run. Blocks are decoded one per
  // worker, each to its end, while enough are left to take for every
  // worker. Left at that, a run of B blocks on W workers ends with a round
  // of B mod W blocks while the other workers idle (43 blocks of the same
  // size on 16 threads: 3 rounds for 2.7 rounds of work). So once fewer
  // blocks than workers are left to take, a worker stops after a chunk
  // when another block, parked or not yet begun, is clearly more urgent
  // than its own (by `switch_margin` compressed bytes), parks its own and
  // goes on with that one.
  //
  // Written at offsets, a block's urgency is the work it has left: the
  // blocks of the last rounds go forward together and end within a few
  // chunks of each other, and no worker idles before. Read in order, the
  // blocks must not all come at the end: the reader then spends some
  // milliseconds on each, one after another. A block's urgency is then
  // the negative of its slack, its work left less its offset's share of
  // the reader's pace (kReaderPace): the same rule keeps every worker busy,
  // but a block later in the data waits for a block before it unless it
  // has that much more work left, so the blocks end in file order, spaced
  // by about the time the reader needs for each.
  std::vector<std::unique_ptr<BlockDecode>> parked;  // under `next_mutex`
  size_t untaken = 0;          // blocks nobody took yet (under `next_mutex`)
  size_t share_below = 0;      // sharing while `untaken` is below it (set before the workers start)
  uint64_t switch_margin = 0;  // set before the workers start

  // The first block in file order nobody took yet (under `next_mutex`).
  size_t first_untaken() {
    while (next < slots.size() && taken[next]) next++;
    return next;
  }

  // The block a worker would take next, without taking it, or nothing when
  // none is left (under `next_mutex`). With a writer, blocks charged while
  // read in order go first: they already hold their share.
  std::optional<size_t> peek_fresh() {
    const size_t limit = take_limit.load();
    if (writer.load()) {
      if (const size_t first = first_untaken(); first < charged_to && first < limit) return first;
      return peek_largest();
    }
    while (next_by_slack < by_slack.size() && taken[by_slack[next_by_slack]]) next_by_slack++;
    if (next_by_slack == by_slack.size() || by_slack[next_by_slack] >= limit) {
      // Blocks past a failed one are not needed; the rest are in file order.
      const size_t first = first_untaken();
      if (first >= slots.size() || first >= limit) return std::nullopt;
      return first;
    }
    return by_slack[next_by_slack];
  }

  // Charges block `index` for taking it (under `next_mutex`): read in
  // order, every block before it too, in file order. Waits for the budget
  // only when `may_wait` and nothing else holds budget that only a worker
  // gives back (a parked block, a block charged and not taken): the budget
  // then comes back from the blocks in work or from the reader. False: not
  // charged now (blocks before it may be).
  bool charge(size_t index, bool may_wait) {
    if (precharged[index]) return true;
    if (writer.load()) {
      const uint64_t c = charge_of(index);
      if (may_wait && parked.empty()) {
        budget.acquire(c);
        return true;
      }
      return budget.try_acquire(c);
    }
    while (charged_to <= index) {
      const uint64_t c = charge_of(charged_to);
      if (may_wait && parked.empty() && first_untaken() >= charged_to) {
        budget.acquire(c);
      } else if (!budget.try_acquire(c)) {
        return false;
      }
      precharged[charged_to++] = 1;
    }
    return true;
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
    std::vector<uint8_t> bytes;  // a finished block's stored bytes, reused
    std::unique_ptr<BlockDecode> job;
    for (;;) {
      if (!job) {
        job = next_job(bytes);
        if (!job) return;
      }
      const size_t index = job->index;
      Slot result;
      bool parked_it = false;
      try {
        result = run(job, parked_it);
      } catch (const std::bad_alloc&) {
        // An error text that could not be allocated: the block fails, the
        // reader still gets its answer.
        result = Slot{};
        result.state = Slot::Failed;
        result.error = IoError::from_kind(IoKind::OutOfMemory);
        result.out = job->take_buffer();  // pieces queued may point into it
      }
      if (parked_it) continue;  // `job` is now the block to go on with
      if (result.state == Slot::Ready) {
        result.charged = job->charge;
      } else {
        budget.release(job->charge);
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
      bytes = std::move(job->bytes);
      job.reset();
    }
  }

  // The charge of block `index`: its window and its stored bytes.
  uint64_t charge_of(size_t index) const {
    const XzBlock& b = layout.blocks[index];
    return window_capacity(b.uncompressed) + b.stored();
  }

  // The largest block left to take (under `next_mutex`; with a writer).
  std::optional<size_t> peek_largest() {
    const size_t limit = take_limit.load();
    while (next_by_size < by_size.size() && (taken[by_size[next_by_size]] || by_size[next_by_size] >= limit))
      next_by_size++;
    if (next_by_size == by_size.size()) return std::nullopt;
    return by_size[next_by_size];
  }

  // How urgent block `index` is with `left` compressed bytes to decode
  // (see `parked`): the work left, less (read in order) the share of the
  // reader's pace of the block's offset.
  int64_t urgency(size_t index, uint64_t left) const {
    const int64_t u = int64_t(std::min<uint64_t>(left, INT64_MAX / 2));
    if (writer.load()) return u;
    return u - int64_t(std::min<uint64_t>(starts[index] / kReaderPace, INT64_MAX / 2));
  }
  int64_t urgency(const BlockDecode& d) const { return urgency(d.index, d.left()); }
  int64_t fresh_urgency(size_t index) const { return urgency(index, layout.blocks[index].compressed()); }

  // The most urgent parked block (under `next_mutex`); ties: the earliest
  // parked.
  std::vector<std::unique_ptr<BlockDecode>>::iterator most_urgent_parked() {
    return std::max_element(parked.begin(), parked.end(),
                            [&](const auto& a, const auto& b) { return urgency(*a) < urgency(*b); });
  }

  std::unique_ptr<BlockDecode> unpark(std::vector<std::unique_ptr<BlockDecode>>::iterator it) {
    std::unique_ptr<BlockDecode> d = std::move(*it);
    parked.erase(it);
    return d;
  }

  // Takes block `index`, charged (under `next_mutex`), to be begun.
  std::unique_ptr<BlockDecode> taken_block(size_t index) {
    auto d = std::make_unique<BlockDecode>();
    d->index = index;
    d->charge = charge_of(index);
    d->head_done = index != 0;
    taken[index] = 1;
    precharged[index] = 0;
    untaken--;
    return d;
  }

  // The block a worker that has none goes on with: a parked one or a new
  // one, whichever is more urgent; nothing when none is left. A new one
  // comes with its stored bytes read into `bytes` (moved into it).
  std::unique_ptr<BlockDecode> next_job(std::vector<uint8_t>& bytes) {
    std::unique_ptr<BlockDecode> d;
    {
      std::lock_guard next_lock(next_mutex);
      if (PieceWriter* w = writer.load(); w && w->stopped()) cancel.store(true);
      // After a cancel, parked blocks still end through the worker loop
      // (as failed ones), so that their buffers go after their pieces.
      if (cancel.load()) return parked.empty() ? nullptr : unpark(parked.end() - 1);
      const auto best = most_urgent_parked();
      std::optional<size_t> fresh = peek_fresh();
      if (best != parked.end() && (!fresh || urgency(**best) >= fresh_urgency(*fresh))) return unpark(best);
      if (!fresh) return nullptr;
      // Parked blocks hold budget that only their decoding gives back:
      // never wait for it while any is parked.
      if (!charge(*fresh, /*may_wait=*/true)) {
        if (best != parked.end()) return unpark(best);
        // Read in order, with blocks charged and not taken: the first of
        // them, which the reader needs first.
        fresh = first_untaken();
      }
      d = taken_block(*fresh);
    }
    d->bytes = std::move(bytes);
    begin(*d);
    return d;
  }

  // Reads the stored bytes of a taken block and gives it its window; a
  // failure is kept in the block (`failed`) for run() to report.
  void begin(BlockDecode& d) {
    const XzBlock& b = layout.blocks[d.index];
    d.begun = true;
    try {
      d.bytes.resize(size_t(b.stored()));
    } catch (const std::bad_alloc&) {
      d.failed = no_memory();
      return;
    }
    if (auto r = read_at(b.offset, d.bytes); !r) {
      d.failed = std::move(r).error();
      return;
    }
    Buffer out = take_buffer(window_capacity(b.uncompressed));
    if (!out.data) {
      d.failed = no_memory();
      return;
    }
    try {
      if (auto r = begin_block(b, d, std::move(out)); !r) d.failed = std::move(r).error();
    } catch (const std::bad_alloc&) {
      d.failed = IoError::from_kind(IoKind::OutOfMemory);
    }
  }

  // After a chunk of `job`, with a writer and few blocks left to take: the
  // block to go on with instead, when one has clearly more work left (see
  // `parked`); `job` is then parked (its decoding must not touch it again:
  // another worker may take it at once). Nothing, to go on with `job`.
  // Never waits for the lock or the budget: a worker that waits for the
  // budget holds the lock.
  std::unique_ptr<BlockDecode> switch_from(std::unique_ptr<BlockDecode>& job) {
    if (cancel.load(std::memory_order_relaxed)) return nullptr;
    std::unique_lock next_lock(next_mutex, std::try_to_lock);
    if (!next_lock.owns_lock()) return nullptr;
    const int64_t enough = urgency(*job) + int64_t(switch_margin);
    std::unique_ptr<BlockDecode> next;
    if (untaken < share_below) {
      if (const std::optional<size_t> fresh = peek_fresh();
          fresh && fresh_urgency(*fresh) > enough && charge(*fresh, /*may_wait=*/false)) {
        next = taken_block(*fresh);
      }
    }
    if (!next) {
      const auto best = most_urgent_parked();
      if (best == parked.end() || urgency(**best) <= enough) return nullptr;
      next = unpark(best);
    }
    parked.push_back(std::move(job));  // room for every block reserved: no allocation
    return next;
  }

  // Decodes `job` on until its block ends (the result), or parks it and
  // sets `parked_it`: `job` is then the block to go on with.
  Slot run(std::unique_ptr<BlockDecode>& job, bool& parked_it) {
    BlockDecode& d = *job;
    const size_t index = d.index;
    const XzBlock& b = layout.blocks[index];
    Slot slot;
    slot.state = Slot::Failed;
    if (d.failed) {
      slot.error = std::move(d.failed);
      slot.out = d.take_buffer();
      return slot;
    }
    // Once there is a writer (from the start, or switched to on the way),
    // the block is queued for it in steps while it decodes, so that writes
    // spread over the decoding instead of piling up when many blocks end
    // together. What is written before the block's check is known is given
    // up with the whole output if the check then fails.
    const ChunkOut chunk_out = [&](const uint8_t* data, uint64_t decoded, bool end) {
      if (!d.head_done && (end || decoded >= XzParallelReader::kHeadSize)) {
        publish_head(data, decoded);
        d.head_done = true;
      }
      // The rest goes with the block's last piece.
      if (end || !writer.load() || decoded - d.sent < kWriteStep) return true;
      queue_piece(index, d.sent, data + d.sent, decoded - d.sent);
      d.sent = decoded;
      return true;
    };
    std::unique_ptr<BlockDecode> next;
    const std::function<bool()> pause = [&] {
      next = switch_from(job);
      return next != nullptr;
    };
    bool refused = false;
    auto r = decode_chunks(b, d, cancel, chunk_out, refused, pause);
    if (r && !*r) {
      // `d` is parked, maybe already in another worker's hands.
      job = std::move(next);
      if (!job->begun) begin(*job);  // a new one
      parked_it = true;
      return slot;
    }
    if (!r) {
      slot.error = std::move(r).error();
      slot.refused = refused;
      // Pieces already queued point into it: the caller frees it after them.
      slot.out = d.take_buffer();
      return slot;
    }
    // Without a writer before its end, a block is handed on whole (by the
    // reader, or by write_all_to when it switched after that).
    slot.sent = d.sent;
    slot.state = Slot::Ready;
    slot.out = d.take_buffer();
    return slot;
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

std::vector<size_t> xz_blocks_by_slack(const XzLayout& layout) {
  // A block's slack: when the reader will want it (its offset in the data,
  // at the reader's pace) less how long it takes to decode (its stored
  // size), both in compressed bytes of decoding.
  std::vector<int64_t> slack(layout.blocks.size());
  uint64_t at = 0;
  for (size_t i = 0; i < slack.size(); i++) {
    const XzBlock& b = layout.blocks[i];
    slack[i] = int64_t(std::min<uint64_t>(at / kReaderPace, INT64_MAX / 2)) -
               int64_t(std::min<uint64_t>(b.compressed(), INT64_MAX / 2));
    at += b.uncompressed;  // the layout reader checked the sum
  }
  std::vector<size_t> order(slack.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return slack[a] < slack[b]; });
  return order;
}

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
                                                                        unsigned threads, uint64_t budget,
                                                                        const XzParallelTuning& tuning) {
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
  shared->by_slack = xz_blocks_by_slack(shared->layout);
  shared->precharged.assign(blocks, 0);
  shared->untaken = blocks;
  shared->parked.reserve(blocks);
  // Sharing starts once fewer blocks are left to take than there are workers.
  shared->share_below = tuning.share_always ? SIZE_MAX : wanted;
  // A sixteenth of the largest block: its blocks end within that much
  // work of each other, each worth several chunks (a switch costs the
  // caches a block's recent output and its model).
  shared->switch_margin =
      tuning.share_always ? 0
                          : std::max<uint64_t>(shared->layout.blocks[shared->by_size[0]].compressed() / 16, 64 << 10);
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
  // What usually comes next is read, not lent: a tar reader lends a file's
  // data and then reads the next header, at most 511 bytes of padding
  // further. The block was decoded on another core long before, so those
  // bytes are far from this one's cache; ask for them now, while the caller
  // hands the lent bytes on.
  for (size_t at = 0; at < kPrefetchAfterLent && at < current_.size(); at += 64)
    __builtin_prefetch(current_.data() + at);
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
