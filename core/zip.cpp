#include "core/zip.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <unordered_map>

#include "core/checksum.h"
#include "core/deflate/inflate.h"
#include "core/deflate/inflate_stream.h"
#include "core/deflate/parallel.h"
#include "core/pool.h"
#include "core/sink_positional.h"
#include "core/stream.h"
#include "core/volumes.h"
#include "core/zip_crypto.h"
#include "core/zip_own.h"

namespace quelva {

namespace {

constexpr uint64_t kMapLimit = uint64_t(2) << 30;       // larger archives are read, not mapped
constexpr uint64_t kParallelMinimum = uint64_t(64) << 20;  // parallel inflate from this output size
constexpr size_t kParallelMinThreads = 4;
// Entries that expand more than this many times are decoded serially: long
// matches make one core decode them faster than a disk takes the output
// (a 1 GiB entry of logs at 73:1 tests in 0.17 s on one thread), while the
// pieces of a parallel decode would each expand to a hundred MiB or more.
constexpr uint64_t kParallelMaxRatio = 8;

// --- reading the archive file ------------------------------------------------------

// Waits while the run is paused; false once it is cancelled.
bool keep_going(const Sink& sink) {
  const JobProgress* progress = sink.shared->progress.get();
  if (wait_while_paused(progress)) return false;
  return !sink.shared->cancelled.load() && !(progress && progress->cancel.load());
}

// A reader-owned source over the archive file: a ReadAheadReader, whose
// window grows while reads run on sequentially, so the many small reads of
// header parsing become few large ones.
class ReadAheadSource final : public ZipSource {
 public:
  ReadAheadSource(ArchiveReadContext& ctx, uint64_t size) : reader_(ctx, size) {}
  uint64_t size() const override { return reader_.end(); }
  IoResult<void> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset > reader_.end() || n > reader_.end() - offset) return IoError::unexpected_eof();
    reader_.seek(offset);
    return read_exact(reader_, buf, n);
  }

 private:
  ReadAheadReader reader_;
};

// A source over a positional read callback (a joined range of parts).
class CallbackSource final : public ZipSource {
 public:
  CallbackSource(ReadAtFn read_at, uint64_t size) : read_at_(std::move(read_at)), size_(size) {}
  uint64_t size() const override { return size_; }
  IoResult<void> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    if (offset > size_ || n > size_ - offset) return IoError::unexpected_eof();
    return read_at_(offset, buf, n);
  }

 private:
  ReadAtFn read_at_;
  uint64_t size_;
};

// Notes whether a read of the archive itself failed (as opposed to the
// archive being shorter than its records say), so that such a failure is
// reported as the I/O error it is.
class TrackingSource final : public ZipSource {
 public:
  TrackingSource(std::unique_ptr<ZipSource> inner, std::shared_ptr<std::optional<IoError>> failure)
      : inner_(std::move(inner)), failure_(std::move(failure)) {}
  uint64_t size() const override { return inner_->size(); }
  IoResult<void> read_at(uint64_t offset, uint8_t* buf, size_t n) override {
    auto r = inner_->read_at(offset, buf, n);
    if (!r.ok() && r.error().kind() != IoKind::UnexpectedEof && !*failure_) *failure_ = r.error();
    return r;
  }

 private:
  std::unique_ptr<ZipSource> inner_;
  std::shared_ptr<std::optional<IoError>> failure_;
};

using SourceFactory = std::function<std::unique_ptr<ZipSource>()>;

}  // namespace

// --- entry metadata --------------------------------------------------------------------

std::optional<FileTime> zip_entry_filetime(const ZipEntry& e) {
  const uint8_t* p = e.extra.data();
  size_t n = e.extra.size();
  for (size_t i = 0; n - i >= 4;) {
    uint16_t id = uint16_t(p[i] | p[i + 1] << 8);
    size_t len = std::min<size_t>(uint16_t(p[i + 2] | p[i + 3] << 8), n - i - 4);
    const uint8_t* d = p + i + 4;
    if (id == 0x5455 && len >= 5 && (d[0] & 1)) {
      uint64_t s = uint32_t(d[1] | d[2] << 8 | d[3] << 16 | uint32_t(d[4]) << 24);
      return FileTime{s * 10000000 + os::kFileTimeUnixEpoch};
    }
    if (id == 0x000a && len >= 32) {
      // Attribute tag 1 (24 bytes: modification, access, creation time).
      for (size_t k = 4; k + 4 <= len;) {
        uint16_t tag = uint16_t(d[k] | d[k + 1] << 8), size = uint16_t(d[k + 2] | d[k + 3] << 8);
        if (tag == 1 && size >= 8 && k + 4 + 8 <= len) {
          uint64_t v = 0;
          for (int b = 7; b >= 0; --b) v = v << 8 | d[k + 4 + b];
          if (v >= os::kFileTimeUnixEpoch && v <= UINT64_MAX / 100) return FileTime{v};
          return std::nullopt;
        }
        k += 4 + size;
      }
    }
    i += 4 + len;
  }
  if (!e.dos_time_valid()) return std::nullopt;
  unsigned sec = (e.dos_time & 31) * 2;
  if (sec == 60) sec = 58;
  return local_datetime_to_filetime(uint16_t((e.dos_date >> 9) + 1980), uint8_t((e.dos_date >> 5) & 15),
                                    uint8_t(e.dos_date & 31), uint8_t(e.dos_time >> 11),
                                    uint8_t((e.dos_time >> 5) & 63), uint8_t(sec));
}

std::optional<uint32_t> zip_entry_mode(uint32_t a, uint8_t h) {
  if (a == 0) return std::nullopt;
  if (h == 0) {
    uint32_t mode = (a & 0x10) ? 040775 : 0100664;
    if (a & 1) mode &= 0140555;
    return mode;
  }
  uint32_t unix_mode = a >> 16;
  if (h == 3 || unix_mode != 0) return unix_mode & 0170777;
  return std::nullopt;
}

bool zip_entry_is_folder(const ZipEntry& e) {
  if (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\')) return true;
  // Some writers mark folders only by their attributes (MS-DOS 0x10 or a
  // Unix directory mode). Writing such an entry as an empty file would
  // block every file inside the folder.
  auto mode = zip_entry_mode(e.external_attributes, e.host_system());
  return e.uncompressed_size == 0 && mode && (*mode & 0170000) == 040000;
}

EntryMeta zip_entry_time_and_mode(const ZipEntry& e) {
  return EntryMeta{zip_entry_filetime(e), zip_entry_mode(e.external_attributes, e.host_system())};
}

bool deflate_ratio_possible(uint64_t compressed, uint64_t uncompressed) {
  // The longest match (258 bytes) takes at least 2 bits: 1032 bytes per
  // input byte, plus a little for the block headers of a tiny stream.
  return compressed > UINT64_MAX / 1032 || uncompressed <= compressed * 1032 + 1032;
}

EntryRoute choose_route(const ZipEntry& e, uint64_t budget_limit) {
  uint16_t method = e.actual_method();
  bool encrypted = e.is_encrypted() || e.has_aes;
  if ((method == kZipStored || method == kZipDeflated) && !encrypted) {
    uint64_t sum = e.compressed_size + e.uncompressed_size;
    bool fits = sum >= e.compressed_size && sum <= budget_limit;
    // A size Deflate cannot reach from its input is streamed (and then
    // found damaged) instead of sizing an allocation.
    if (method == kZipDeflated && !deflate_ratio_possible(e.compressed_size, e.uncompressed_size)) fits = false;
    return fits ? EntryRoute::Inflate : EntryRoute::Library;
  }
  if (method == kZipLzma || method == kZipXz) return EntryRoute::OwnDecoder;
  return EntryRoute::Library;
}

// --- the parallel inflate of one entry --------------------------------------------------

namespace {

// From this many threads on, the workers write the pieces they resolve
// themselves. Below it one output thread writes them in order while later
// pieces decode: one file takes one write at a time anyway, and a worker
// that writes is a worker that does not decode. Measured on a quiet 16-core
// machine (1 GiB entry to tmpfs): 4 threads 0.67 s with one writer against
// 0.82 s with the workers writing, 8 threads 0.54 against 0.61 s; at 16 both
// take the same time, and on a loaded machine the workers' writes win.
constexpr size_t kConcurrentWritesMinThreads = 16;
// The same where the writes proceed side by side (PositionalOutput's shared
// writes, a file in memory). 1 GiB entry to tmpfs, same run, moderate load:
// 8 threads 0.48-0.53 s with the workers writing against 0.64-0.66 s with
// one writer, 16 threads 0.45-0.47 s against 0.71-0.75 s; at 4 threads one
// writer stays ahead (0.66-0.70 s against 0.80-0.82 s).
constexpr size_t kSharedWritesMinThreads = 8;

// The entry's output as the parallel inflate's piece writer: each piece is
// written at its offset as soon as it is resolved (by the worker that
// resolved it when `concurrent`). Output past the entry's size stops the
// inflate without a write error: the entry is damaged, and the serial route
// says so.
class PositionalPieceWriter final : public PieceWriter {
 public:
  PositionalPieceWriter(PositionalOutput& out, bool concurrent) : out_(out), concurrent_(concurrent) {}
  bool write_at(uint64_t offset, const uint8_t* data, size_t n) override {
    if (offset > out_.size() || n > out_.size() - offset) {
      overran_.store(true);
      return false;
    }
    return out_.write_at(offset, data, n);
  }
  bool stopped() const override { return overran_.load() || out_.stopped(); }
  bool concurrent() const override { return concurrent_; }

  bool overran() const { return overran_.load(); }

 private:
  PositionalOutput& out_;
  const bool concurrent_;
  std::atomic<bool> overran_{false};
};

// The thread that allocates a shared output's pages ahead of its writers;
// stopped and joined by stop() or the destructor.
class Preparer {
 public:
  Preparer(PositionalOutput& out, bool start) : out_(out) {
    if (!start) return;
    // Without the thread the writers allocate the pages themselves.
    if (auto t = start_named_thread("Quelva-prepare", [this] { run(); })) thread_ = std::move(*t);
  }
  Preparer(const Preparer&) = delete;
  Preparer& operator=(const Preparer&) = delete;
  ~Preparer() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    constexpr uint64_t kStep = uint64_t(32) << 20;
    for (uint64_t at = 0; at < out_.size() && !stop_.load(); at += kStep)
      if (!out_.prepare(at, std::min(kStep, out_.size() - at))) return;
  }

  PositionalOutput& out_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives an unfinished output up: deleted, or, with `reserved`, emptied and
// kept for the serial route with what was settled for it.
Result<bool, CoreError> hand_back(OutputFile out, ReservedOutput* reserved) {
  take_back_progress(out);
  if (!reserved) {
    discard_output(std::move(out));
    return false;
  }
  QV_TRY(restart_output(out));
  reserved->hold(std::move(out));
  return false;
}

// The shared body of inflate_entry_parallel and _reading; `fill` is set for
// the second, which reads into `input`.
Result<bool, CoreError> run_entry_parallel(const uint8_t* input, size_t input_len, const EntryInputFill* fill,
                                           const ParallelInflateEntry& entry, const Sink& sink, MemoryBudget& gate,
                                           MemoryBudget* decode_budget, size_t threads, ReservedOutput* reserved,
                                           const ParallelInflateTuning& tuning) {
  uint8_t* const target = const_cast<uint8_t*>(input);  // only written through `fill`
  if (input_len < kInputPadding || input_len - kInputPadding != entry.compressed_size) {
    // The caller decodes serially: it needs the input whole.
    if (fill && input_len >= kInputPadding) QV_TRY((*fill)(0, target, input_len - kInputPadding));
    return false;
  }
  BudgetReservation gate_hold(gate, 1);
  QV_TRY(check_running(*sink.shared));
  QV_TRY_ASSIGN(OutputFile opened, open_output(sink, entry.name, entry.uncompressed_size, entry.meta));
  PositionalOutput out(std::move(opened), entry.uncompressed_size);
  QV_TRY(out.reserve());

  const bool shared = threads >= kSharedWritesMinThreads && out.share_writes();
  PositionalPieceWriter writer(out, shared || threads >= kConcurrentWritesMinThreads);
  // With shared writes, one thread gives the file its pages ahead of the
  // writers (fallocate, 32 MiB at a time): allocating pages of one file
  // from 16 threads at once spins on the file's page-cache locks, and the
  // writers then find the pages in place (they still clear each one as
  // they first touch it, then copy). An optimisation: if the
  // thread cannot start, or stops on an error, the writers allocate the
  // pages themselves (and find any error). 1 GiB entry, 16 threads, tmpfs,
  // 6 alternating runs: 0.362 s against 0.403 s mean, CPU 4.04 s against
  // 4.40 s.
  Preparer preparer(out, shared);
  std::optional<CoreError> read_error;  // set by the reading thread, read after the call
  ParallelInflateResult result;
  if (fill) {
    const InputFill codec_fill = [&](uint64_t offset, uint8_t* dst, size_t n) {
      Status st = (*fill)(offset, dst, n);
      if (st.ok()) return true;
      read_error = std::move(st).error();
      return false;
    };
    result = inflate_parallel_reading(target, input_len, codec_fill, entry.uncompressed_size, writer, decode_budget,
                                      threads, tuning);
  } else {
    result = inflate_parallel(input, input_len, entry.uncompressed_size, writer, decode_budget, threads, tuning);
  }

  preparer.stop();

  using End = ParallelInflateResult::End;
  if (result.end == End::Stopped && writer.overran() && !out.stopped() && !read_error) {
    // Too much output: the serial route decodes the entry (and finds the
    // damage). It needs the whole input, which the stop may have left
    // partly read.
    if (fill) {
      Status st = (*fill)(0, target, input_len - kInputPadding);
      if (!st.ok()) {
        static_cast<void>(out.finish(false));
        return std::move(st).error();
      }
    }
    return hand_back(out.release(), reserved);
  }
  if (result.end == End::Stopped) {
    // The first write error, else a read error, else the cancel.
    const bool write_failed = out.write_failed();
    Status given_up = out.finish(false);
    if (write_failed && !given_up.ok()) return std::move(given_up).error();
    if (read_error) return std::move(*read_error);
    return CoreError::cancelled();
  }
  if (result.end == End::Done && result.size == entry.uncompressed_size && result.crc == entry.crc32) {
    QV_TRY(out.finish(true));
    return true;
  }
  // Not finished here (or not what the entry says it is): the serial route
  // decodes it and tells what is wrong.
  return hand_back(out.release(), reserved);
}

}  // namespace

ReservedOutput::~ReservedOutput() { give_up(); }

void ReservedOutput::give_up() {
  if (out_) discard_output(std::move(*out_));
  out_.reset();
}

Status ReservedOutput::write_whole(const uint8_t* data, size_t size) {
  OutputFile out = std::move(*out_);
  out_.reset();
  Status st = write_output(out, data, size);
  if (!st.ok()) {
    discard_output(std::move(out));
    return st;
  }
  finish_output(std::move(out));
  return {};
}

Result<bool, CoreError> inflate_entry_parallel(const uint8_t* input, size_t input_len,
                                               const ParallelInflateEntry& entry, const Sink& sink,
                                               MemoryBudget& gate, MemoryBudget* decode_budget, size_t threads,
                                               ReservedOutput* reserved, const ParallelInflateTuning& tuning) {
  return run_entry_parallel(input, input_len, nullptr, entry, sink, gate, decode_budget, threads, reserved, tuning);
}

Result<bool, CoreError> inflate_entry_parallel_reading(uint8_t* input, size_t input_len, const EntryInputFill& fill,
                                                       const ParallelInflateEntry& entry, const Sink& sink,
                                                       MemoryBudget& gate, MemoryBudget* decode_budget,
                                                       size_t threads, ReservedOutput* reserved,
                                                       const ParallelInflateTuning& tuning) {
  return run_entry_parallel(input, input_len, &fill, entry, sink, gate, decode_budget, threads, reserved, tuning);
}

// --- the in-memory route -------------------------------------------------------------

namespace {

CoreError out_of_memory() { return CoreError::raw_io(IoError::with_message(IoKind::OutOfMemory, "out of memory")); }

// A failed read of the compressed bytes: a short archive is damage; any
// other failure is an I/O error of the archive (a cancelled read included,
// which the run reports as Cancelled anyway).
CoreError read_failure(const ZipRun& run, const ZipEntryData& e, IoError error) {
  if (error.kind() == IoKind::UnexpectedEof) return CoreError::damaged(e.name);
  return CoreError::io_at(run.archive_path, std::move(error));
}

Status write_decoded(const ZipRun& run, const ZipEntryData& e, std::vector<uint8_t> data) {
  if (e.uncompressed_size > kWholeFileLimit)
    return write_output_direct(*run.sink, e.name, e.meta, data.data(), data.size());
  return write_file(*run.sink, e.name, e.meta, std::move(data), true);
}

}  // namespace

// An entry larger than a whole-file write, decoded serially through a
// reusable window: its output goes to the file (or, in a test run, only
// through the checks) piece by piece, so memory does not grow with the entry
// and no output buffer is cleared or faulted in for nothing. A failed size or
// CRC check removes what was written.
constexpr size_t kReleaseStep = size_t{8} << 20;

// An entry's compressed bytes are read ahead on a thread of its own into
// 1 MiB chunks (with the decoder's input padding) that the decoder reads
// where they lie: the file's pages are copied out of the system's cache
// there, instead of being mapped in and let go again page by page on the
// decoding thread (a mapped archive) or read into the slices by the decoding
// thread itself (one read rather than mapped). Four chunks ahead at most.
constexpr size_t kReadAheadChunks = 4;

// The input of inflate_streamed: the whole compressed entry in memory, or
// nothing, and then it is read in slices as the decode goes.
Status inflate_streamed(const ZipRun& run, const ZipEntryData& e, std::optional<PaddedInput> input,
                        ReservedOutput& reserved) {
  auto state = InflateState::create();
  auto window = InflateWindow::allocate();
  if (!state || !window) return out_of_memory();
  std::optional<IoError> read_error;
  std::optional<InflateSlices> slices;
  // A mapped entry, or one to be read in slices, is read ahead when the
  // thread starts.
  std::unique_ptr<ByteReader> ahead;
  const bool from_mapping =
      input && run.mapped && input->data() >= run.mapped && input->data() < run.mapped + run.mapped_size;
  if ((from_mapping || !input) && run.read_at && !os::get_env("QUELVA_NO_ZIP_READ_AHEAD").has_value()) {
    auto started = start_read_ahead(std::make_unique<SectionReader>(run.read_at, e.data_offset, e.compressed_size),
                                    kReadAheadChunks);
    if (started) {
      ahead = std::move(*started);
      slices = InflateSlices::lending([&] { return lend_piece(*ahead, read_error); });
      if (!slices) return out_of_memory();
      input.reset();
    }
  }
  if (!input && !slices) {
    uint64_t at = 0;
    slices = InflateSlices::allocate([&run, &e, &read_error, at](std::span<uint8_t> dst) mutable -> std::optional<size_t> {
      const size_t n = size_t(std::min<uint64_t>(dst.size(), e.compressed_size - at));
      if (n == 0) return size_t{0};
      if (auto r = run.read_at(e.data_offset + at, dst.data(), n); !r.ok()) {
        read_error = std::move(r).error();
        return std::nullopt;
      }
      at += n;
      return n;
    });
    if (!slices) return out_of_memory();
  }
  std::optional<OutputFile> held = reserved.take();
  if (!held) {
    QV_TRY_ASSIGN(OutputFile opened, open_output(*run.sink, e.name, e.uncompressed_size, e.meta));
    held = std::move(opened);
  }
  OutputFile out = std::move(*held);
  QV_TRY(reserve_output(out, e.uncompressed_size));
  uint32_t crc = 0;
  std::optional<CoreError> write_error;
  // Input read from a mapped archive is let go as the decode passes it, so
  // that the entry's compressed bytes do not stay in memory either.
  const bool mapped = from_mapping && input;
  size_t released = 0;
  const InflateConsumer consume = [&](std::span<const uint8_t> bytes, size_t input_done) {
    if (mapped && input_done - released >= kReleaseStep) {
      os::Mapping::release(input->data() + released, input_done - released);
      released = input_done;
    }
    crc = crc32_update(crc, bytes.data(), bytes.size());
    Status st = write_output(out, bytes.data(), bytes.size());
    if (st.ok()) return true;
    write_error = std::move(st).error();
    return false;
  };
  auto r = input ? inflate_stream(*state, *window, *input, consume, e.uncompressed_size)
                 : inflate_stream(*state, *window, *slices, consume, e.uncompressed_size);
  if (!r.ok() || r->produced != e.uncompressed_size || crc != e.crc32) {
    take_back_progress(out);
    discard_output(std::move(out));
    if (write_error) return std::move(*write_error);
    if (read_error) return read_failure(run, e, std::move(*read_error));
    return CoreError::damaged(e.name);
  }
  finish_output(std::move(out));
  return {};
}

Status inflate_zip_entry(const ZipRun& run, const InflatePlan& plan) {
  const ZipEntryData& e = plan.entry;
  const Sink& sink = *run.sink;
  QV_TRY(check_running(*sink.shared));
  if (sink.shared->progress) set_current_entry(*sink.shared->progress, e.name);

  const bool stored = plan.stored;
  const uint64_t comp = e.compressed_size, size = e.uncompressed_size;
  // Sizes the archive cannot hold are damage; they never size an allocation.
  if (e.data_offset > run.archive_size || comp > run.archive_size - e.data_offset)
    return CoreError::damaged(e.name);
  if (stored && comp != size) return CoreError::damaged(e.name);
  if (!stored && !deflate_ratio_possible(comp, size)) return CoreError::damaged(e.name);

  bool candidate = !stored && run.threads >= kParallelMinThreads && size >= kParallelMinimum &&
                   size / kParallelMaxRatio < comp;
  const bool view_covers = run.mapped && e.data_offset <= run.mapped_size &&
                           comp + kInputPadding <= run.mapped_size - e.data_offset;
  // A parallel attempt that falls back hands over the output it settled
  // (conflict answer, counters), so the serial route asks nothing twice.
  ReservedOutput reserved;
  const ParallelInflateEntry parallel_entry{e.name, comp, size, e.crc32, e.meta};
  // An archive read rather than mapped (a rotating disk) is read by one
  // thread in archive order, which paces a parallel inflate of many
  // threads; when the entry is in the file cache already there is no seek
  // to save, and the workers read it mapped, all at once, without a copy.
  const uint8_t* cached = nullptr;
  std::shared_ptr<const void> cached_hold;
  if (candidate && !view_covers && run.map_if_cached)
    cached_hold = run.map_if_cached(e.data_offset, comp + kInputPadding, cached);
  if (candidate && (view_covers || cached_hold)) {
    const uint8_t* in = cached_hold ? cached : run.mapped + e.data_offset;
    // The mapped pages the decode has passed leave the process's memory (a
    // serial decode afterwards reads them again from the file).
    ParallelInflateTuning tuning;
    tuning.input_passed = [in](uint64_t n) { os::Mapping::release(in, size_t(n)); };
    QV_TRY_ASSIGN(bool done, inflate_entry_parallel(in, size_t(comp + kInputPadding), parallel_entry, sink,
                                                    *run.parallel_inflate_gate, run.decode_budget, run.threads,
                                                    &reserved, tuning));
    if (done) return {};
    cached_hold.reset();  // the serial route reads as usual
    candidate = false;
  }

  // An output kept from the parallel attempt holds the claim on the entry's
  // file. Waiting for memory while holding it could wait for ever on an
  // entry of the same name that holds memory and waits for the file, so
  // then the output is given up (the conflict is settled again when the
  // entry is written).
  // Large Deflate entries decode through a window (inflate_streamed); not
  // mapped and not for the parallel inflate, they are read in slices too.
  const bool streamed = !stored && size > kWholeFileLimit;
  const bool sliced = streamed && !view_covers && !candidate;
  const uint64_t window_bytes = InflateWindow::kHistory + kInflateWindowRoom;
  const uint64_t budget_bytes = stored    ? comp
                                : sliced  ? kInflateSliceSize + window_bytes
                                : streamed ? comp + window_bytes
                                           : comp + size;
  BudgetReservation reservation;
  if (!reservation.try_acquire(*run.decode_budget, budget_bytes)) {
    reserved.give_up();
    reservation = BudgetReservation(*run.decode_budget, budget_bytes);
  }

  if (stored) {
    std::vector<uint8_t> data;
    try {
      data.resize(size_t(comp));
    } catch (const std::bad_alloc&) {
      return out_of_memory();
    }
    if (auto r = run.read_at(e.data_offset, data.data(), data.size()); !r.ok())
      return read_failure(run, e, std::move(r).error());
    if (crc32_update(0, data.data(), data.size()) != e.crc32) return CoreError::damaged(e.name);
    return write_decoded(run, e, std::move(data));
  }

  // Deflate: straight from the mapped view when it also holds the padding,
  // else from one positional read into a padded buffer.
  if (sliced) return inflate_streamed(run, e, std::nullopt, reserved);
  std::optional<InflateInput> owned;
  std::optional<PaddedInput> input;
  if (view_covers)
    input = PaddedInput::within({run.mapped, size_t(run.mapped_size)}, size_t(e.data_offset), size_t(comp));
  if (!input) {
    owned = InflateInput::allocate(size_t(comp));
    if (!owned) return out_of_memory();
    if (candidate) {
      // The parallel inflate reads the entry itself, decoding what is
      // already in while the rest comes in; when it answers false the whole
      // entry has been read. The reservation above already covers the
      // pieces in flight.
      const EntryInputFill fill = [&](uint64_t offset, uint8_t* dst, size_t n) -> Status {
        if (auto r = run.read_at(e.data_offset + offset, dst, n); !r.ok())
          return read_failure(run, e, std::move(r).error());
        return {};
      };
      QV_TRY_ASSIGN(bool done, inflate_entry_parallel_reading(owned->data(), size_t(comp + kInputPadding), fill,
                                                              parallel_entry, sink, *run.parallel_inflate_gate,
                                                              nullptr, run.threads, &reserved));
      if (done) return {};
    } else if (auto r = run.read_at(e.data_offset, owned->data(), size_t(comp)); !r.ok()) {
      return read_failure(run, e, std::move(r).error());
    }
    input = owned->view();
  }

  if (streamed) return inflate_streamed(run, e, input, reserved);
  auto output = InflateOutput::allocate(size_t(size));
  if (!output) return out_of_memory();
  if (!inflate_exact(*input, *output).ok()) return CoreError::damaged(e.name);
  owned.reset();
  if (crc32_update(0, output->data(), size_t(size)) != e.crc32) return CoreError::damaged(e.name);
  if (reserved.active()) return reserved.write_whole(output->data(), size_t(size));
  return write_decoded(run, e, std::move(*output).take());
}

// --- plan and jobs ---------------------------------------------------------------------

ZipEntryPlan plan_entry(const ZipEntry& e, size_t i, uint64_t data_offset, uint64_t budget_limit) {
  ZipEntryPlan p;
  p.index = i;
  p.local_header_offset = e.local_header_offset;
  p.compressed_size = e.compressed_size;
  const ZipEntryData data{e.name, data_offset, e.compressed_size, e.uncompressed_size, e.crc32,
                          zip_entry_time_and_mode(e)};
  switch (choose_route(e, budget_limit)) {
    case EntryRoute::Inflate: p.route = InflatePlan{data, e.actual_method() == kZipStored}; break;
    case EntryRoute::OwnDecoder: p.route = OwnDecoderPlan{data, e.actual_method(), e.encryption()}; break;
    case EntryRoute::Library: p.route = LibraryPlan{i}; break;
  }
  return p;
}

void sort_plans(std::vector<ZipEntryPlan>& plans, bool archive_order) {
  if (archive_order)
    std::sort(plans.begin(), plans.end(),
              [](const ZipEntryPlan& a, const ZipEntryPlan& b) { return a.local_header_offset < b.local_header_offset; });
  else
    std::sort(plans.begin(), plans.end(),
              [](const ZipEntryPlan& a, const ZipEntryPlan& b) { return a.compressed_size > b.compressed_size; });
}

namespace {

struct PlanRun {
  const ZipArchive* archive = nullptr;
  SourceFactory make_source;  // a fresh reader-owned source over the archive
  bool archive_order = false; // rotating disk: jobs in local header order
};

// The reader's own entry reader, for everything the program does not decode
// itself.
Status extract_library_entry(const ZipRun& run, const PlanRun& pr, const LibraryPlan& plan) {
  const ZipEntry& e = pr.archive->entry(plan.index);
  if (e.flags & kZipFlagStrongEncryption) return CoreError::unsupported("PKWARE strong encryption");
  // A WinZip AES entry that opens has passed its password verifier: data
  // that then fails (its authentication code) is damage, not a wrong
  // password. ZipCrypto's one check byte lets 1 in 256 wrong passwords by.
  const bool password_in_use = run.password.has_value() && e.is_encrypted() && !e.has_aes;
  auto failure = std::make_shared<std::optional<IoError>>();
  auto reader = pr.archive->open_entry(plan.index, std::make_unique<TrackingSource>(pr.make_source(), failure),
                                       run.password);
  if (!reader.ok()) {
    // Damage found while opening (a header cut short, an AES strength the
    // format does not have, stored sizes that differ) is the entry's damage.
    if (reader.error().kind == ZipError::Kind::InvalidArchive) return CoreError::damaged(e.name);
    if (*failure) return CoreError::io_at(run.archive_path, **failure);
    return CoreError::zip(std::move(reader).error());
  }
  auto st = write_entry(*run.sink, e.name, e.uncompressed_size, zip_entry_time_and_mode(e), *reader.value());
  if (st.ok()) return {};
  if (*failure) return CoreError::io_at(run.archive_path, **failure);
  return entry_error(std::move(st).error(), e.name, password_in_use);
}

// The bytes an entry takes in the archive: its local header, name, extra
// field and data.
struct EntryExtent {
  uint64_t begin = 0;
  uint64_t end = 0;
  size_t index = 0;
};

EntryExtent entry_extent(const ZipEntry& e, size_t index, uint64_t data_start) {
  const uint64_t end = data_start > UINT64_MAX - e.compressed_size ? UINT64_MAX : data_start + e.compressed_size;
  return EntryExtent{e.local_header_offset, std::max(end, e.local_header_offset + 1), index};
}

// Each byte of an archive's data belongs to one entry. Central records that
// point into bytes another entry already takes (a thousand records sharing
// one local entry, or one starting inside another's data) make an archive
// that tests as hundreds of gigabytes from a few kilobytes: those entries,
// all but the first in archive-offset order, are marked.
std::vector<bool> overlapping_entries(std::vector<EntryExtent> extents, size_t count) {
  std::vector<bool> marked(count, false);
  std::sort(extents.begin(), extents.end(), [](const EntryExtent& a, const EntryExtent& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.index < b.index;
  });
  uint64_t reached = 0;
  for (const EntryExtent& x : extents) {
    if (x.begin < reached) marked[x.index] = true;
    reached = std::max(reached, x.end);
  }
  return marked;
}

// The plans as jobs: one plan each, except that plans of one entry name (one
// name twice in the archive) form one job that runs them in archive order,
// so that the Sink applies them in that order (under overwrite the later
// entry wins). A job sits where its first plan was in the sorted order.
// Nothing (and each plan is its own job) when no name repeats.
// Names are compared as stored, which costs next to nothing per entry;
// names that differ as text and still meet in one file ("a//b" and "a/b",
// or on Windows "A" and "a") are written one after the other in the order
// they are decoded.
std::vector<std::vector<size_t>> group_same_outputs(const ZipArchive& archive, const std::vector<ZipEntryPlan>& plans,
                                                    const Sink& sink) {
  if (sink.is_test()) return {};
  // Most archives hold each name once: then the plans run one by one.
  std::unordered_map<std::string_view, size_t> first_of;
  first_of.reserve(plans.size());
  bool repeated = false;
  for (size_t k = 0; k < plans.size(); ++k)
    repeated |= !first_of.emplace(archive.entry(plans[k].index).name, k).second;
  if (!repeated) return {};
  std::vector<std::vector<size_t>> jobs;
  std::vector<size_t> job_of_first(plans.size(), SIZE_MAX);
  for (size_t k = 0; k < plans.size(); ++k) {
    const size_t first = first_of.at(archive.entry(plans[k].index).name);
    if (job_of_first[first] == SIZE_MAX) {
      job_of_first[first] = jobs.size();
      jobs.push_back({k});
    } else {
      jobs[job_of_first[first]].push_back(k);
    }
  }
  for (auto& job : jobs)
    if (job.size() > 1)
      std::sort(job.begin(), job.end(), [&](size_t a, size_t b) { return plans[a].index < plans[b].index; });
  return jobs;
}

Status plan_and_run(const ZipArchive& archive, ZipRun& run, const PlanRun& pr, const Options& options) {
  const Sink& sink = *run.sink;
  const uint64_t budget_limit = run.decode_budget->limit();
  std::vector<uint64_t> data_starts(archive.size());
  std::vector<bool> overlapping;
  {
    std::vector<EntryExtent> extents;
    extents.reserve(archive.size());
    auto planning_source = pr.make_source();
    for (size_t i = 0; i < archive.size(); ++i) {
      auto start = archive.data_start(i, *planning_source);
      if (!start.ok()) return CoreError::zip(std::move(start).error());
      data_starts[i] = start.value();
      extents.push_back(entry_extent(archive.entry(i), i, start.value()));
    }
    overlapping = overlapping_entries(std::move(extents), archive.size());
  }
  std::vector<ZipEntryPlan> plans;
  uint64_t total = 0;
  for (size_t i = 0; i < archive.size(); ++i) {
    const ZipEntry& e = archive.entry(i);
    if (!is_selected(sink, e.name)) continue;
    if (zip_entry_is_folder(e)) {
      QV_TRY(create_dir_entry(sink, e.name));
      continue;
    }
    // Before anything is written: an entry whose bytes are another's is damage.
    if (overlapping[i]) return CoreError::damaged(e.name);
    ZipEntryPlan p = plan_entry(e, i, data_starts[i], budget_limit);
    total += e.uncompressed_size;
    plans.push_back(std::move(p));
  }
  if (sink.shared->progress) sink.shared->progress->total_bytes.store(total);

  sort_plans(plans, pr.archive_order);

  const std::vector<std::vector<size_t>> jobs = group_same_outputs(archive, plans, sink);

  QV_TRY_ASSIGN(auto pool, make_decode_pool(options.threads));
  // One job per plan (or per group of plans writing one file), in sorted
  // order. The pool's threads claim the next job from a shared index rather
  // than each job being queued on its own, so archives of many small files
  // do not queue one pool job per file.
  std::mutex first_mutex;
  std::optional<CoreError> first_error;
  std::atomic<bool> failed{false};
  const size_t job_count = jobs.empty() ? plans.size() : jobs.size();
  pool->parallel_for(0, job_count, [&](size_t j) {
    const size_t lone[1] = {j};
    const std::span<const size_t> members = jobs.empty() ? std::span<const size_t>(lone) : std::span<const size_t>(jobs[j]);
    for (size_t k : members) {
      // Once a job has failed, the plans not yet started are skipped.
      if (failed.load(std::memory_order_acquire)) return;
      Status st;
      try {
        st = std::visit(
            [&](const auto& route) -> Status {
              using Route = std::decay_t<decltype(route)>;
              if constexpr (std::is_same_v<Route, InflatePlan>) return inflate_zip_entry(run, route);
              else if constexpr (std::is_same_v<Route, OwnDecoderPlan>) return decode_zip_entry_own(run, route);
              else return extract_library_entry(run, pr, route);
            },
            plans[k].route);
      } catch (const std::bad_alloc&) {
        st = out_of_memory();
      }
      if (!st.ok()) {
        std::lock_guard<std::mutex> g(first_mutex);
        if (!first_error) first_error = std::move(st).error();
        failed.store(true, std::memory_order_release);
        return;
      }
    }
  });
  if (first_error) return std::move(*first_error);
  return {};
}

// The per-run state shared by the jobs, around plan_and_run.
Status run_archive(const ZipArchive& archive, ZipRun run, PlanRun pr, const Options& options) {
  MemoryBudget decode_budget(decode_budget_limit());
  MemoryBudget gate(2);
  run.decode_budget = &decode_budget;
  run.parallel_inflate_gate = &gate;
  run.threads = worker_count(options.threads);
  run.password = options.password;
  pr.archive = &archive;
  return plan_and_run(archive, run, pr, options);
}

}  // namespace

CoreResult<ZipArchive> open_zip_mapped(const uint8_t* data, size_t size) {
  MemoryZipSource src(data, size);
  auto a = ZipArchive::open_any(src);
  if (!a.ok()) return CoreError::zip(std::move(a).error());
  return std::move(a).value();
}

namespace {

// Whether archive[off, off + n), mapped at `at`, is in the file cache, after
// reading in order the few pages of it that are not (at most 1/32 of it):
// pages dropped from the cache here and there (memory taken by others) would
// otherwise send a whole large entry down the read route, which copies the
// entry and decodes behind one reading thread (a 294 MiB entry with 6 MiB
// of it dropped: 16 threads 0.59-0.65 s against 0.52 s mapped). Read in
// order they cost a rotating disk a few short seeks instead of a fault at
// random on every worker.
bool fetch_absent(ArchiveReadContext& ctx, uint64_t off, const uint8_t* at, uint64_t n) {
  // The cache is asked for 16 MiB at a time first, and page by page only
  // where it lacks some (the page walk takes 5 ms for 300 MB, before any
  // thread can start, and a few pages are often missing).
  constexpr uint64_t kSpan = uint64_t(16) << 20;
  const uint64_t most = n / 32;
  std::vector<os::Mapping::Stretch> gaps;
  uint64_t total = 0, widest = 0;
  for (uint64_t s = 0; s < n && total <= most; s += kSpan) {
    const uint64_t len = std::min(kSpan, n - s);
    if (ctx.file.cached(off + s, len) == true) continue;
    for (os::Mapping::Stretch g : os::Mapping::absent(at + s, size_t(len), most - total)) {
      g.offset += s;
      total += g.length, widest = std::max(widest, g.length);
      gaps.push_back(g);
    }
  }
  if (total > most) return false;
  if (gaps.empty()) return true;
  std::vector<uint8_t> scratch;
  try {
    scratch.resize(size_t(std::min<uint64_t>(widest, kReadPiece)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (const auto& g : gaps) {
    for (uint64_t done = 0; done < g.length;) {
      const size_t piece = size_t(std::min<uint64_t>(g.length - done, scratch.size()));
      if (!read_exact_at(ctx, off + g.offset + done, scratch.data(), piece).ok()) return false;
      done += piece;
    }
  }
  return true;
}

}  // namespace

Status extract_zip_file(const std::filesystem::path& path, const Sink& sink, const Options& options) {
  auto ctx = std::make_shared<ArchiveReadContext>();
  {
    auto f = os::File::open_read(path);
    if (!f.ok()) return CoreError::io_at(path, std::move(f).error());
    ctx->file = std::move(f).value();
  }
  ctx->keep_going = [&sink] { return keep_going(sink); };
  const DiskKind disk = detect_disk_kind(path);
  ctx->serialise = disk == DiskKind::Hdd;
  auto size_r = ctx->file.size();
  if (!size_r.ok()) return CoreError::io_at(path, std::move(size_r).error());
  const uint64_t size = size_r.value();

  ZipRun run;
  run.sink = &sink;
  run.archive_path = path;
  run.archive_size = size;
  run.read_at = [ctx](uint64_t off, uint8_t* buf, size_t n) { return read_exact_at(*ctx, off, buf, n); };
  if (disk == DiskKind::Hdd && size <= kMapLimit) {
    run.map_if_cached = [ctx](uint64_t off, uint64_t n, const uint8_t*& data) -> std::shared_ptr<const void> {
      auto m = os::Mapping::map(ctx->file);
      if (!m.ok() || off > m->size() || n > m->size() - off) return nullptr;
      if (!fetch_absent(*ctx, off, m->data() + off, n)) return nullptr;
      auto held = std::make_shared<os::Mapping>(std::move(m).value());
      data = held->data() + off;
      return held;
    };
  }

  if (disk == DiskKind::Hdd || size > kMapLimit) {
    PlanRun pr;
    pr.make_source = [ctx, size] { return std::make_unique<ReadAheadSource>(*ctx, size); };
    pr.archive_order = disk == DiskKind::Hdd;
    auto first = pr.make_source();
    auto a = ZipArchive::open(*first, true);
    if (!a.ok()) {
      auto second = pr.make_source();
      a = ZipArchive::open(*second, false);
      if (!a.ok()) return CoreError::zip(std::move(a).error());
    }
    return run_archive(a.value(), std::move(run), std::move(pr), options);
  }

  QV_TRY_ASSIGN(auto mapping, map_archive(path));
  auto shared_map = std::make_shared<ArchiveMapping>(std::move(mapping));
  QV_TRY_ASSIGN(ZipArchive archive, open_zip_mapped(shared_map->data(), shared_map->size()));
  run.mapped = shared_map->data();
  run.mapped_size = shared_map->size();
  PlanRun pr;
  pr.make_source = [shared_map] { return std::make_unique<MemoryZipSource>(shared_map->data(), shared_map->size()); };
  return run_archive(archive, std::move(run), std::move(pr), options);
}

Status extract_zip_range(const std::filesystem::path& first_part, ReadAtFn read_at, uint64_t total,
                         const Sink& sink, const Options& options) {
  SourceFactory make = [read_at, total] { return std::make_unique<CallbackSource>(read_at, total); };
  auto src = make();
  auto a = ZipArchive::open_any(*src);
  if (!a.ok()) return CoreError::zip(std::move(a).error());
  ZipRun run;
  run.sink = &sink;
  run.archive_path = first_part;
  run.archive_size = total;
  run.read_at = read_at;
  PlanRun pr;
  pr.make_source = make;
  return run_archive(a.value(), std::move(run), std::move(pr), options);
}

namespace {

// Reads of the joined range of numbered parts; the set lives as long as the
// function.
ReadAtFn volume_read_at(const Input& input) {
  std::shared_ptr<const VolumeSet> set = input.volumes->set();
  const uint64_t end = input.volumes->end();
  return [set, end](uint64_t off, uint8_t* buf, size_t n) { return read_whole_at(*set, end, off, buf, n); };
}

Status extract_zip_unguarded(const Input& input, const Sink& sink, const Options& options) {
  if (input.volumes) {
    return extract_zip_range(input.path, volume_read_at(input), input.volumes->end(), sink, options);
  }
  return extract_zip_file(input.path, sink, options);
}

}  // namespace

Status extract_zip(const Input& input, const Sink& sink, const Options& options) {
  // Archive input sizes the directory and the plans: a hostile archive can
  // make them fail to allocate, which ends the run instead of the process.
  try {
    return extract_zip_unguarded(input, sink, options);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

// --- listing -----------------------------------------------------------------------------

std::optional<ListEntry> list_zip(ZipRowCursor& c) {
  if (c.next >= c.count) return std::nullopt;
  size_t i = c.next++;
  if (!c.archive || i >= c.archive->size()) {
    c.error = CoreError::zip(ZipError::not_found());
    return std::nullopt;
  }
  auto src = c.make_source();
  auto start = c.archive->data_start(i, *src);
  if (!start.ok()) {
    c.error = CoreError::zip(std::move(start).error());
    return std::nullopt;
  }
  const ZipEntry& e = c.archive->entry(i);
  ListEntry row;
  row.name = e.name;
  row.is_dir = e.is_dir();
  row.packed = e.compressed_size;
  row.size = e.uncompressed_size;
  row.modified = zip_entry_filetime(e);
  return row;
}

namespace {

CoreResult<std::vector<ListEntry>> list_zip_unguarded(const Input& input) {
  ZipRowCursor cursor;
  std::shared_ptr<ArchiveMapping> map;
  if (input.volumes) {
    const uint64_t end = input.volumes->end();
    ReadAtFn read_at = volume_read_at(input);
    cursor.make_source = [read_at, end] { return std::make_unique<CallbackSource>(read_at, end); };
    auto src = cursor.make_source();
    auto a = ZipArchive::open_any(*src);
    if (!a.ok()) return CoreError::zip(std::move(a).error());
    cursor.archive = std::make_shared<ZipArchive>(std::move(a).value());
  } else {
    QV_TRY_ASSIGN(auto m, map_archive(input.path));
    map = std::make_shared<ArchiveMapping>(std::move(m));
    QV_TRY_ASSIGN(ZipArchive a, open_zip_mapped(map->data(), map->size()));
    cursor.archive = std::make_shared<ZipArchive>(std::move(a));
    cursor.make_source = [map] { return std::make_unique<MemoryZipSource>(map->data(), map->size()); };
  }
  cursor.count = cursor.archive->size();
  std::vector<ListEntry> rows;
  while (auto row = list_zip(cursor)) rows.push_back(std::move(*row));
  if (cursor.error) return std::move(*cursor.error);
  return rows;
}

}  // namespace

CoreResult<std::vector<ListEntry>> list_zip_input(const Input& input) {
  try {
    return list_zip_unguarded(input);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

CoreResult<std::vector<ListEntry>> list_zip_file(const std::filesystem::path& path) {
  Input input;
  input.path = path;
  input.name_path = path;
  input.kind = ArchiveKind::Zip;
  return list_zip_input(input);
}

}  // namespace quelva
