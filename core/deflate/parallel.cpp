// Parallel inflate: the driver, the piece workers and the output thread
// (see parallel.h for the design, chunk.h for the speculative decoding).
//
// Threads and what they share. One mutex guards `InflateShared`; every
// change that others may wait for is followed by a wake-up of those it
// concerns (see InflateShared: the driver and the output thread, one idle
// worker, or all workers). The lock is never held while decoding, replacing
// placeholders or writing.
//
//   - workers: serve the queue of committed pieces first (replacing their
//     placeholders once the preceding output is known), then decode new
//     pieces in index order, at most `lookahead` pieces ahead of the driver
//     and only while the memory meter has room;
//   - driver (the calling thread): takes the pieces in order; accepts a
//     worker piece that starts exactly where the accepted output ends (or at
//     an equivalent stored-block header), decodes the stretch before a piece
//     that starts further on (a gap), rejects the rest, and decodes itself
//     every piece no worker has finished once it has fallen behind;
//   - output thread: hands the resolved pieces to the PieceWriter in commit
//     order and combines their CRC-32s; with a concurrent writer the workers
//     have written each piece at its offset when they resolved it, and the
//     output thread only combines the CRC-32s.
//
// Give-up rule: when the first min(workers, pieces - 1) worker pieces judged
// were all rejected, the stream defeats speculation: the workers start no
// more pieces and the driver decodes the rest in order (about the speed of
// the serial inflate, with the CRC-32 and writing on the output thread).

#include "core/deflate/parallel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/checksum.h"
#include "core/os/os.h"

namespace quelva {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ns(Clock::time_point since) {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

// The last min(32 KiB, all) bytes of the output accepted so far. Shared,
// read-only, by the driver and the resolve jobs that need it.
using TailWindow = std::shared_ptr<const std::vector<uint8_t>>;

enum class SlotState : uint8_t { Empty, NoStart, Failed, Decoded };

struct PieceSlot {
  SlotState state = SlotState::Empty;
  PieceOutput piece;
};

struct ResolveJob {
  PieceOutput piece;
  TailWindow window;
  uint64_t seq = 0;
  uint64_t charge = 0;  // what the piece added to `unwritten`
  uint64_t offset = 0;  // where the piece's output starts
};

enum class ResolvedState : uint8_t { Pending, Failed, Ready };

struct ResolvedPiece {
  ResolvedState state = ResolvedState::Pending;
  PieceBuffer<uint8_t> head;  // the piece's symbols as bytes
  PieceOutput piece;          // its byte part follows the head
  uint64_t charge = 0;        // what the piece added to `unwritten`
  uint32_t crc = 0;           // CRC-32 of the piece's output alone
  uint64_t written = 0;       // its length, when a worker has written it already
};

enum class OutputEnd : uint8_t { Finished, Aborted, Stopped };

struct InflateShared {
  InflateShared(PaddedInput in, uint64_t memory_limit) : pool(memory_limit / 2), input(in) {
    meter.limit = memory_limit;
  }

  // First, so that it goes last: every piece buffer returns to it.
  BufferPool pool;

  // Fixed for the call.
  const PaddedInput input;
  uint64_t piece_bits = 0;
  uint64_t pieces = 0;
  uint64_t workers = 0;
  uint64_t lookahead = 0;
  uint64_t unwritten_limit = 0;  // committed bytes the output may lag behind
  uint64_t piece_bytes = 0;

  std::mutex mutex;
  // Two wake-up channels under the one mutex: the driver and the output
  // thread wait on `changed`, the workers on `work`. An event that gives the
  // workers one more job (a resolve job, one more piece allowed, room for
  // one more piece) wakes one of them; waking all of them each time made
  // every piece cost a storm of wake-ups and a convoy on the mutex, which
  // slowed the driver and the output thread.
  std::condition_variable changed;
  uint64_t events = 0;
  std::condition_variable work;
  uint64_t work_events = 0;

  std::vector<PieceSlot> slots;
  std::deque<ResolveJob> resolve_queue;
  std::deque<ResolvedPiece> resolved;  // from sequence number `resolved_base` on
  uint64_t resolved_base = 0;
  uint64_t next_piece = 0;
  uint64_t driver_piece = 0;
  uint64_t committed = 0;
  uint64_t unwritten = 0;  // bytes held by pieces committed and not yet written
  bool stop_new = false;
  bool done = false;
  bool abort = false;
  // The writer asked to stop, or the input could not be read: the call ends
  // Stopped.
  bool stopped = false;
  // Bytes of the input in place: all of them, unless the call reads the
  // input itself while decoding (inflate_parallel_reading).
  uint64_t ready = 0;
  std::atomic<bool> stop_reading{false};  // the call ends Stopped: stop reading

  PieceWriter* writer = nullptr;

  MemoryMeter meter;
  std::atomic<uint64_t> piece_estimate{0};  // largest charge of a worker piece seen

  std::atomic<uint64_t> decode_ns{0};
  std::atomic<uint64_t> resolve_ns{0};
  std::atomic<uint64_t> output_busy_ns{0};
  std::atomic<uint64_t> worker_write_ns{0};  // concurrent writes, summed over the workers

  // Callers hold the lock.
  // Wakes the driver and the output thread.
  void notify() {
    events++;
    changed.notify_all();
  }
  // Wakes one idle worker, or all of them.
  void notify_workers(bool all) {
    work_events++;
    if (all)
      work.notify_all();
    else
      work.notify_one();
  }
  void notify_everybody() {
    notify();
    notify_workers(true);
  }
  void wait(std::unique_lock<std::mutex>& lock) {
    const uint64_t seen = events;
    changed.wait(lock, [&] { return events != seen; });
  }
  void wait_for_work(std::unique_lock<std::mutex>& lock) {
    const uint64_t seen = work_events;
    work.wait(lock, [&] { return work_events != seen; });
  }
  // The input a decode may read now (callers hold the lock): all of it once
  // read; before that, the bytes read so far, of which the last
  // kInputPadding serve as the padding, so that a decode needing more fails
  // instead of reading what is not there yet.
  PaddedInput input_view() const {
    if (ready >= input.size()) return input;
    return *PaddedInput::within({input.data(), size_t(ready)}, 0, size_t(ready) - kInputPadding);
  }
  // Bytes that should be in place before a decode that ends near bit
  // `end_bit` starts: a piece more, for a block that runs past its end.
  uint64_t needed_for(uint64_t end_bit) const {
    const uint64_t want = std::max<uint64_t>(end_bit / 8 + piece_bytes, 4 * kInputPadding);
    return std::min<uint64_t>(want, input.size());
  }
  // Waits until `needed` bytes are in place; false on abort.
  bool wait_for_input(std::unique_lock<std::mutex>& lock, uint64_t needed) {
    while (ready < needed && !abort) wait(lock);
    return !abort;
  }

  // Sets abort and wakes everybody.
  void set_abort() {
    std::lock_guard<std::mutex> lock(mutex);
    abort = true;
    notify_everybody();
  }
  // Ends the call Stopped (callers hold the lock): everybody stops at once.
  void stop_all() {
    stopped = true;
    abort = true;
    notify_everybody();
  }
};

uint64_t charge_of(const PieceOutput& p) { return p.symbols.charged_bytes() + p.bytes.charged_bytes(); }

// --- workers -----------------------------------------------------------------

// Replaces the placeholders of one committed piece and stores the result
// for the output thread.
void run_resolve_job(InflateShared& sh, ResolveJob job) {
  const auto t0 = Clock::now();
  ResolvedPiece r;
  r.charge = job.charge;
  r.head.set_memory({&sh.meter, true, &sh.pool});
  bool ok = r.head.reserve(std::max<size_t>(job.piece.symbols.size(), 1));
  if (ok) {
    ok = resolve_markers(job.piece.symbols.view(), *job.window, r.head.data());
    r.head.set_size(job.piece.symbols.size());
  }
  job.piece.symbols.reset();
  if (ok) {
    r.state = ResolvedState::Ready;
    r.piece = std::move(job.piece);
    // The output thread only combines the pieces' checksums.
    r.crc = crc32_update(0, r.head.data(), r.head.size());
    r.crc = crc32_update(r.crc, r.piece.bytes.data() + r.piece.dup, size_t(r.piece.new_bytes()));
  } else {
    r.state = ResolvedState::Failed;
    r.head.reset();
    job.piece.bytes.reset();
  }
  sh.resolve_ns.fetch_add(elapsed_ns(t0));
  job.window.reset();

  // A concurrent writer takes the piece now, at its offset; its memory goes
  // back at once.
  bool write_failed = false;
  if (r.state == ResolvedState::Ready && sh.writer->concurrent()) {
    const auto t1 = Clock::now();
    const uint64_t head = r.head.size(), tail = r.piece.new_bytes();
    bool ok = head == 0 || sh.writer->write_at(job.offset, r.head.data(), size_t(head));
    if (ok && tail > 0) ok = sh.writer->write_at(job.offset + head, r.piece.bytes.data() + r.piece.dup, size_t(tail));
    r.head.reset();
    r.piece = PieceOutput();
    r.written = head + tail;
    write_failed = !ok;
    sh.worker_write_ns.fetch_add(elapsed_ns(t1));
  }

  std::lock_guard<std::mutex> lock(sh.mutex);
  if (r.written) {
    sh.unwritten -= std::min(sh.unwritten, r.charge);
    r.charge = 0;
    sh.notify_workers(false);  // the piece's memory is free for another
  }
  if (write_failed) {
    // Stop the driver and the workers now, not after the whole entry.
    sh.stop_all();
    return;
  }
  if (job.seq >= sh.resolved_base) {
    const uint64_t i = job.seq - sh.resolved_base;
    if (sh.resolved.size() <= i) sh.resolved.resize(i + 1);
    sh.resolved[i] = std::move(r);
  }
  sh.notify();
}

void inflate_piece_worker(InflateShared& sh) {
  InflateTables tables;
  std::unique_lock<std::mutex> lock(sh.mutex);
  for (;;) {
    if (sh.abort) return;
    if (!sh.resolve_queue.empty()) {
      ResolveJob job = std::move(sh.resolve_queue.front());
      sh.resolve_queue.pop_front();
      lock.unlock();
      run_resolve_job(sh, std::move(job));
      lock.lock();
      continue;
    }
    if (!sh.stop_new && sh.next_piece < sh.pieces && sh.next_piece < sh.driver_piece + sh.lookahead &&
        sh.ready >= sh.needed_for((sh.next_piece + 1) * sh.piece_bits)) {
      // A piece ahead of the one the driver waits for starts only while its
      // likely size fits the meter; the front piece always may. A piece that
      // outgrows the meter fails, and the driver decodes that stretch itself
      // (in small steps, straight into bytes).
      const bool front = sh.next_piece <= sh.driver_piece;
      const bool room = sh.meter.held.load() + sh.piece_estimate.load() <= sh.meter.limit;
      if (front || room) {
        const uint64_t e = sh.next_piece++;
        if (e < sh.driver_piece) continue;
        const PaddedInput input = sh.input_view();
        lock.unlock();
        const auto t0 = Clock::now();
        // The front piece may outgrow the meter (by at most one piece): the
        // driver is waiting for it.
        std::atomic<bool> refused{false};
        PieceResult result =
            decode_piece(tables, input, e, sh.piece_bits, kOutputCap, {&sh.meter, front, &sh.pool, &refused});
        sh.decode_ns.fetch_add(elapsed_ns(t0));
        // What a piece takes, for the admission of the next ones.
        const uint64_t c = result.outcome == PieceOutcome::Decoded ? charge_of(result.output)
                           : refused.load()                         ? sh.meter.limit / 2
                                                                    : 0;
        uint64_t seen = sh.piece_estimate.load();
        while (c > seen && !sh.piece_estimate.compare_exchange_weak(seen, c)) {
        }
        lock.lock();
        if (e >= sh.driver_piece) {
          PieceSlot& slot = sh.slots[e];
          slot.piece = std::move(result.output);
          slot.state = result.outcome == PieceOutcome::Decoded ? SlotState::Decoded
                       : result.outcome == PieceOutcome::NoStart ? SlotState::NoStart
                                                                 : SlotState::Failed;
          sh.notify();
        } else {
          lock.unlock();
          result.output = PieceOutput();  // freed outside the lock
          lock.lock();
        }
        continue;
      }
    }
    if (sh.done && (sh.next_piece >= sh.pieces || sh.stop_new)) return;
    sh.wait_for_work(lock);
  }
}

// --- output thread ---------------------------------------------------------------

struct OutputResult {
  OutputEnd end = OutputEnd::Aborted;
  uint64_t total = 0;
  uint32_t crc = 0;
};

OutputResult inflate_output_thread(InflateShared& sh) {
  OutputResult result;
  std::unique_lock<std::mutex> lock(sh.mutex);
  for (uint64_t i = 0;; i++) {
    ResolvedPiece r;
    for (;;) {
      if (sh.abort) return result;
      if (!sh.resolved.empty() && sh.resolved.front().state != ResolvedState::Pending) {
        r = std::move(sh.resolved.front());
        sh.resolved.pop_front();
        sh.resolved_base++;
        break;
      }
      if (sh.done && i >= sh.committed) {
        result.end = OutputEnd::Finished;
        return result;
      }
      sh.wait(lock);
    }
    lock.unlock();
    if (r.state == ResolvedState::Failed) {
      // The stream cannot be right: stop everybody now.
      lock.lock();
      sh.abort = true;
      sh.notify_everybody();
      return result;
    }
    const auto t0 = Clock::now();
    const uint64_t tail = r.piece.bytes.size() - r.piece.dup;
    // At most two slices, written where they belong, without a copy (unless
    // a worker wrote the piece already).
    bool written = r.written > 0 || r.head.size() == 0 ||
                   sh.writer->write_at(result.total, r.head.data(), r.head.size());
    if (written && r.written == 0 && tail > 0)
      written = sh.writer->write_at(result.total + r.head.size(), r.piece.bytes.data() + r.piece.dup, size_t(tail));
    const uint64_t n = r.written > 0 ? r.written : r.head.size() + tail;
    result.crc = crc32_combine(result.crc, r.crc, n);
    const uint64_t charge = r.charge;
    result.total += n;
    r.head.reset();
    r.piece = PieceOutput();
    sh.output_busy_ns.fetch_add(elapsed_ns(t0));
    lock.lock();
    sh.unwritten -= std::min(sh.unwritten, charge);
    sh.notify();
    sh.notify_workers(false);  // the piece's memory is free for another
    if (!written) {
      // Stop the driver and the workers now, not after the whole entry.
      result.end = OutputEnd::Stopped;
      sh.stop_all();
      return result;
    }
  }
}

// --- driver -----------------------------------------------------------------------

struct DriverStats {
  uint64_t head_symbols = 0;
  uint64_t pieces_skipped = 0;
  uint64_t gaps_decoded = 0;
  uint64_t pieces_in_order = 0;
};

class Driver {
 public:
  Driver(InflateShared& sh, uint64_t compressed_size, const std::function<void(uint64_t)>* input_passed)
      : sh_(sh),
        total_bits_(8 * compressed_size),
        window_(std::make_shared<std::vector<uint8_t>>()),
        input_passed_(input_passed && *input_passed ? input_passed : nullptr) {}

  // The in-order walk; false when the driver fails (nothing is reported:
  // the serial inflate will tell what is wrong).
  bool run();
  DriverStats stats;

 private:
  void state_update(const PieceOutput& p);
  bool commit_piece(PieceOutput piece);
  // Decodes [bit_pos, end) itself, in steps, and commits the results. The
  // last step stops in a fixed block at `limit`.
  bool decode_stretch(uint64_t end, uint64_t limit);
  bool accept_after_gap(const PieceOutput& p) const;
  // Whether the writer wants to stop; then everybody stops (callers hold the
  // lock).
  bool writer_stopped() {
    if (!sh_.writer->stopped()) return false;
    sh_.stop_all();
    return true;
  }
  bool stored_equivalent(uint64_t s) const { return equivalent_stored_headers(sh_.input, s, bit_pos_); }
  void pass_input();

  InflateShared& sh_;
  const uint64_t total_bits_;
  InflateTables tables_;
  TailWindow window_;
  uint64_t bit_pos_ = 0;
  BoundaryState boundary_ = BoundaryState::AT_HEADER;
  bool final_seen_ = false;
  bool catching_up_ = false;
  uint64_t accepted_ = 0;
  uint64_t judged_ = 0;
  uint64_t output_end_ = 0;  // output bytes of the pieces committed so far
  double bytes_per_bit_ = 0.5;  // output per input bit of the driver's last own decode
  const std::function<void(uint64_t)>* input_passed_;
  uint64_t passed_ = 0;  // input bytes handed to input_passed_ so far
};

// The caller may let go of input the decode has passed, in steps of eight
// pieces (16 MiB): what lies a piece or more behind both the accepted
// output and the first piece the workers may still take.
void Driver::pass_input() {
  if (!input_passed_) return;
  const uint64_t kStep = 8 * sh_.piece_bytes;
  const uint64_t front = std::min(bit_pos_ / 8, sh_.driver_piece * sh_.piece_bytes);  // driver_piece: ours
  if (front < sh_.piece_bytes) return;
  const uint64_t n = front - sh_.piece_bytes;
  if (n < passed_ + kStep) return;
  passed_ = n;
  (*input_passed_)(n);
}

void Driver::state_update(const PieceOutput& p) {
  bit_pos_ = p.end_bit;
  pass_input();
  if (p.end_state == BoundaryState::AT_HEADER) {
    boundary_ = BoundaryState::AT_HEADER;
    final_seen_ = p.final_block;
  } else if (p.end_state == BoundaryState::IN_FIXED_UNKNOWN) {
    if (boundary_ != BoundaryState::IN_FIXED_NOT_FINAL && boundary_ != BoundaryState::IN_FIXED_FINAL)
      boundary_ = BoundaryState::IN_FIXED_UNKNOWN;
    final_seen_ = false;
  } else {
    boundary_ = p.end_state;
    final_seen_ = false;
  }
}

bool Driver::commit_piece(PieceOutput piece) {
  // The output must not run too far ahead of the writing.
  {
    std::unique_lock<std::mutex> lock(sh_.mutex);
    while (sh_.unwritten > sh_.unwritten_limit && !sh_.abort) sh_.wait(lock);
    if (sh_.abort) return false;
  }
  const size_t n = piece.symbols.size();
  const uint64_t fresh = piece.new_bytes();
  auto next = std::make_shared<std::vector<uint8_t>>();
  try {
    const uint8_t* bytes = piece.bytes.data() + piece.dup;
    if (fresh >= kDeflateWindow) {
      next->assign(bytes + fresh - kDeflateWindow, bytes + fresh);
    } else {
      const size_t k = std::min<size_t>(n, kDeflateWindow - size_t(fresh));
      const std::vector<uint8_t>& old = *window_;
      const size_t keep_old = std::min(old.size(), kDeflateWindow - size_t(fresh) - k);
      next->reserve(keep_old + k + size_t(fresh));
      next->insert(next->end(), old.end() - keep_old, old.end());
      next->resize(keep_old + k);
      if (!resolve_markers(piece.symbols.view().subspan(n - k), old, next->data() + keep_old)) return false;
      next->insert(next->end(), bytes, bytes + fresh);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  stats.head_symbols += n;
  const uint64_t length = charge_of(piece);
  {
    std::lock_guard<std::mutex> lock(sh_.mutex);
    const uint64_t offset = output_end_;
    output_end_ += piece.length();
    sh_.resolve_queue.push_back(ResolveJob{std::move(piece), window_, sh_.committed, length, offset});
    sh_.committed++;
    sh_.unwritten += length;
    sh_.notify_workers(false);  // a resolve job
  }
  window_ = std::move(next);
  return true;
}

bool Driver::decode_stretch(uint64_t end, uint64_t limit) {
  // Steps of a quarter piece keep the driver's own buffers small when the
  // data compress very well.
  const uint64_t step = std::max<uint64_t>(sh_.piece_bits / 4, 8192);
  while (!final_seen_ && bit_pos_ < end) {
    const bool last = end - bit_pos_ <= step;
    const uint64_t e = last ? end : bit_pos_ + step;
    const uint64_t l = last ? limit : std::min(e + kOverrunBits, limit);
    // The driver knows the window: its output is plain bytes, sized by the
    // ratio of its last step.
    const uint64_t hint = uint64_t(double(e - bit_pos_) * bytes_per_bit_);
    PaddedInput input = sh_.input;
    {
      std::unique_lock<std::mutex> lock(sh_.mutex);
      if (writer_stopped()) return false;
      if (!sh_.wait_for_input(lock, sh_.needed_for(l))) return false;
      input = sh_.input_view();
    }
    auto decode = [&](PaddedInput in) {
      return inflate_speculative(tables_, in, bit_pos_, boundary_, e, l, kOutputCap, {&sh_.meter, true, &sh_.pool},
                                 window_.get(), hint);
    };
    auto out = decode(input);
    if (!out && input.size() < sh_.input.size()) {
      // A block ran past what was read: decode again over all of it.
      {
        std::unique_lock<std::mutex> lock(sh_.mutex);
        if (!sh_.wait_for_input(lock, sh_.input.size())) return false;
      }
      out = decode(sh_.input);
    }
    if (!out) return false;
    PieceOutput& p = *out;
    // A decode that made no progress would loop for ever.
    if (p.end_bit <= bit_pos_ && !p.final_block) return false;
    if (p.end_bit > bit_pos_) bytes_per_bit_ = double(p.length()) / double(p.end_bit - bit_pos_);
    PieceOutput moved = std::move(p);
    const uint64_t end_bit = moved.end_bit;
    const BoundaryState end_state = moved.end_state;
    const bool fin = moved.final_block;
    if (!commit_piece(std::move(moved))) return false;
    PieceOutput marker;
    marker.end_bit = end_bit;
    marker.end_state = end_state;
    marker.final_block = fin;
    state_update(marker);
    if (end_state != BoundaryState::AT_HEADER && bit_pos_ >= limit) break;
  }
  return true;
}

bool Driver::accept_after_gap(const PieceOutput& p) const {
  if (final_seen_) return false;
  if (p.began_mid_block) {
    if (bit_pos_ != p.start_bit) return false;
    if (boundary_ == BoundaryState::IN_FIXED_NOT_FINAL) return true;
    if (boundary_ == BoundaryState::IN_FIXED_FINAL || boundary_ == BoundaryState::IN_FIXED_UNKNOWN)
      return !p.unknown_final_ended;
    return false;
  }
  return boundary_ == BoundaryState::AT_HEADER && (bit_pos_ == p.start_bit || stored_equivalent(p.start_bit));
}

bool Driver::run() {
  const uint64_t pieces = sh_.pieces;
  for (uint64_t v = 0; v < pieces && !final_seen_; v++) {
    const uint64_t piece_end = std::min((v + 1) * sh_.piece_bits, total_bits_);
    PieceSlot slot;
    {
      std::unique_lock<std::mutex> lock(sh_.mutex);
      for (;;) {
        if (sh_.abort || writer_stopped()) return false;
        if (v > 0 && piece_end <= bit_pos_) break;
        if (sh_.slots[v].state != SlotState::Empty || catching_up_ || sh_.stop_new) break;
        sh_.wait(lock);
      }
      slot = std::move(sh_.slots[v]);
      sh_.slots[v] = PieceSlot();
      sh_.driver_piece = v + 1;
      sh_.notify_workers(false);  // one more piece may start
    }
    if (v > 0 && piece_end <= bit_pos_) continue;  // wholly behind the accepted output

    if (slot.state == SlotState::Empty) {
      stats.pieces_in_order++;
      if (!decode_stretch(piece_end, piece_end + kOverrunBits)) return false;
      continue;
    }

    catching_up_ = true;
    bool accept = false;
    if (slot.state == SlotState::Decoded) {
      const PieceOutput& p = slot.piece;
      const uint64_t s = p.start_bit;
      bool gap = false;
      if (p.began_mid_block) {
        if (s == bit_pos_) {
          accept = boundary_ == BoundaryState::IN_FIXED_NOT_FINAL ||
                   ((boundary_ == BoundaryState::IN_FIXED_FINAL || boundary_ == BoundaryState::IN_FIXED_UNKNOWN) &&
                    !p.unknown_final_ended);
        } else {
          gap = s > bit_pos_;
        }
      } else {
        if (boundary_ == BoundaryState::AT_HEADER && (s == bit_pos_ || stored_equivalent(s)))
          accept = true;
        else
          gap = s > bit_pos_;
      }
      if (gap) {
        stats.gaps_decoded++;
        if (!decode_stretch(s, s)) return false;
        accept = accept_after_gap(p);
      }
    }

    if (accept) {
      const uint64_t end_bit = slot.piece.end_bit;
      PieceOutput marker;
      marker.end_bit = end_bit;
      marker.end_state = slot.piece.end_state;
      marker.final_block = slot.piece.final_block;
      if (!commit_piece(std::move(slot.piece))) return false;
      state_update(marker);
      catching_up_ = false;
      if (v > 0) accepted_++, judged_++;
    } else {
      slot.piece = PieceOutput();
      stats.pieces_skipped++;
      if (v > 0) judged_++;
    }
    if (accepted_ == 0 && judged_ >= std::min<uint64_t>(sh_.workers, pieces - 1)) {
      std::lock_guard<std::mutex> lock(sh_.mutex);
      if (!sh_.stop_new) {
        sh_.stop_new = true;
        sh_.notify_workers(true);
      }
    }
  }
  // The final block lies beyond the last piece: decode on in steps.
  while (!final_seen_) {
    const uint64_t before = bit_pos_;
    if (!decode_stretch(bit_pos_ + kTailStepBits, bit_pos_ + kTailStepBits)) return false;
    if (bit_pos_ == before && !final_seen_) return false;
  }
  return true;
}

void print_driver_stats(const InflateShared& sh, const DriverStats& st, double seconds) {
  std::fprintf(stderr, "deflate: %llu pieces, %llu skipped, %llu gaps, %llu in order; heads %llu MB; in order %.3f s\n",
               (unsigned long long)sh.pieces, (unsigned long long)st.pieces_skipped,
               (unsigned long long)st.gaps_decoded, (unsigned long long)st.pieces_in_order,
               (unsigned long long)(st.head_symbols >> 20), seconds);
}

void print_thread_stats(const InflateShared& sh) {
  std::fprintf(stderr,
               "deflate: workers %.3f s decoding + %.3f s replacing markers + %.3f s writing (%llu workers); "
               "output thread busy %.3f s\n",
               double(sh.decode_ns.load()) / 1e9, double(sh.resolve_ns.load()) / 1e9,
               double(sh.worker_write_ns.load()) / 1e9, (unsigned long long)sh.workers,
               double(sh.output_busy_ns.load()) / 1e9);
}

// Bytes of decoded pieces one call may hold: a quarter of the decode budget,
// within 128 .. 512 MiB (16 workers with pieces of a usual ratio, 34 pieces
// ahead of the driver, need about 350 MiB).
uint64_t default_memory_limit(const MemoryBudget* budget) {
  const uint64_t limit = budget ? budget->limit() : decode_budget_limit();
  return std::clamp<uint64_t>(limit / 4, uint64_t(128) << 20, uint64_t(512) << 20);
}

}  // namespace

// --- reading the input while decoding ----------------------------------------------

namespace {

// Body of the reading thread: fills the input front to back, two pieces at a
// time (so the first workers start soon), and publishes each step; a failed
// read stops the call.
void read_input(InflateShared& sh, const InputFill& fill, uint8_t* target) {
  const uint64_t size = sh.input.size();
  uint64_t done = 0;
  while (done < size && !sh.stop_reading.load()) {
    const uint64_t n = std::min(2 * sh.piece_bytes, size - done);
    const bool ok = fill(done, target + done, size_t(n));
    std::lock_guard<std::mutex> lock(sh.mutex);
    if (!ok) {
      sh.stop_all();
      return;
    }
    done += n;
    sh.ready = done;
    sh.notify_everybody();
  }
}

// The shared body of inflate_parallel and inflate_parallel_reading; `fill`
// and `target` are set for the second.
ParallelInflateResult run_parallel_inflate(const uint8_t* input, size_t input_len, const InputFill* fill,
                                           uint8_t* target, uint64_t expected_size, PieceWriter& out,
                                           MemoryBudget* decode_budget, size_t threads,
                                           const ParallelInflateTuning& tuning) {
  using End = ParallelInflateResult::End;
  if (input_len < kInputPadding) return {End::Unfinished};
  const uint64_t compressed_size = input_len - kInputPadding;
  if (tuning.piece_bytes == 0) {
    // The caller decodes serially: it needs the input whole.
    if (fill && !(*fill)(0, target, size_t(compressed_size))) return {End::Stopped};
    return {End::Unfinished};
  }

  // The bytes of the pieces in flight (and of the free blocks kept for
  // reuse, at most half as many) come out of the decode budget. Without a
  // budget the caller's own reservation, of at least the entry's size, pays
  // for them.
  uint64_t memory_limit = tuning.memory_limit ? tuning.memory_limit : default_memory_limit(decode_budget);
  if (!decode_budget && !tuning.memory_limit)
    memory_limit = std::min(memory_limit, std::max<uint64_t>(expected_size, uint64_t(64) << 20) / 3 * 2);
  BudgetReservation memory_hold;
  if (decode_budget) memory_hold = BudgetReservation(*decode_budget, memory_limit + memory_limit / 2);
  auto shared = std::make_unique<InflateShared>(
      *PaddedInput::within({input, input_len}, 0, size_t(compressed_size)), memory_limit);
  InflateShared& sh = *shared;
  sh.writer = &out;
  sh.piece_bits = 8 * tuning.piece_bytes;
  sh.piece_bytes = tuning.piece_bytes;
  sh.ready = fill ? 0 : compressed_size;
  sh.pieces = std::max<uint64_t>(1, (compressed_size + tuning.piece_bytes - 1) / tuning.piece_bytes);
  sh.workers = std::max<size_t>(1, threads);
  sh.lookahead = 2 * sh.workers + 2;
  // The committed output may lag behind the writing by about a piece per
  // worker: workers that write pieces side by side each hold one while
  // they write it, and a driver that waits for room stalls them all. (At
  // most 64 MiB made a 16-thread extraction of 1 GiB to tmpfs wait 0.35 s
  // of 0.58 s in commit_piece; at 128 MiB 0.16-0.2 s, and the run took
  // 0.56 s instead of 0.63 s, mean of 5 alternating runs under load.)
  sh.unwritten_limit = std::min<uint64_t>(sh.meter.limit / 2, std::max<uint64_t>(64, 8 * sh.workers) << 20);
  sh.piece_estimate = std::min<uint64_t>(sh.meter.limit / 4, 4 * tuning.piece_bytes + (uint64_t(2) << 20));
  sh.slots.resize(size_t(sh.pieces));
  // Pieces that expand so much that two of them (as 16-bit symbols, at
  // worst) would not fit the meter side by side are not decoded ahead at
  // all: the workers would only fill memory and throw pieces away, and the
  // driver does better alone, straight into bytes, with the writing on the
  // output thread.
  const uint64_t expected_piece = expected_size / sh.pieces * 2;
  if (2 * expected_piece > sh.meter.limit) sh.stop_new = true;
  const bool stats = os::get_env("QUELVA_STATS").has_value();

  // Threads. One that cannot be started ends the attempt: the caller
  // inflates the entry serially instead.
  std::vector<std::thread> workers;
  std::thread output_thread;
  std::thread reader;
  OutputResult output;
  bool started = true;
  try {
    uint64_t allowed = tuning.thread_start_limit;
    auto may_start = [&] {
      if (allowed-- == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    if (fill) {
      may_start();
      reader = std::thread([&sh, fill, target] { read_input(sh, *fill, target); });
    }
    for (uint64_t i = 0; i < sh.workers; i++) {
      may_start();
      workers.emplace_back([&sh] { inflate_piece_worker(sh); });
    }
    may_start();
    output_thread = std::thread([&] { output = inflate_output_thread(sh); });
  } catch (const std::system_error&) {
    started = false;
  } catch (const std::bad_alloc&) {
    started = false;
  }

  bool driver_ok = false;
  if (started) {
    Driver driver(sh, compressed_size, &tuning.input_passed);
    const auto t0 = Clock::now();
    driver_ok = driver.run();
    if (driver_ok && stats) print_driver_stats(sh, driver.stats, double(elapsed_ns(t0)) / 1e9);
  }

  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    sh.stop_new = true;
    sh.done = true;
    if (!driver_ok) sh.abort = true;
    sh.notify_everybody();
  }
  if (output_thread.joinable()) {
    output_thread.join();
    if (output.end != OutputEnd::Finished) sh.set_abort();
    if (stats) print_thread_stats(sh);
  } else {
    sh.set_abort();
  }
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    stopped = sh.stopped;
  }
  // A stop ends the call: the rest of the input is not needed. Otherwise
  // reading goes on to the end, for the serial route.
  if (stopped) sh.stop_reading = true;
  for (auto& w : workers) w.join();
  if (reader.joinable()) {
    reader.join();
  } else if (fill && !stopped) {
    // No reading thread could be started: read here.
    if (!(*fill)(0, target, size_t(compressed_size))) stopped = true;
  }
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    stopped = stopped || sh.stopped;  // the reading thread may have failed at the end
  }
  shared->slots.clear();  // frees whatever pieces were left
  shared->resolve_queue.clear();
  shared->resolved.clear();
  if (tuning.peak_memory) *tuning.peak_memory = shared->meter.peak.load();
  shared.reset();

  if (stopped) return {End::Stopped};
  if (driver_ok && output.end == OutputEnd::Finished) return {End::Done, output.total, output.crc};
  return {End::Unfinished};
}

}  // namespace

ParallelInflateResult inflate_parallel(const uint8_t* input, size_t input_len, uint64_t expected_size,
                                       PieceWriter& out, MemoryBudget* decode_budget, size_t threads,
                                       const ParallelInflateTuning& tuning) {
  return run_parallel_inflate(input, input_len, nullptr, nullptr, expected_size, out, decode_budget, threads, tuning);
}

ParallelInflateResult inflate_parallel_reading(uint8_t* input, size_t input_len, const InputFill& fill,
                                               uint64_t expected_size, PieceWriter& out,
                                               MemoryBudget* decode_budget, size_t threads,
                                               const ParallelInflateTuning& tuning) {
  return run_parallel_inflate(input, input_len, &fill, input, expected_size, out, decode_budget, threads, tuning);
}

}  // namespace quelva
