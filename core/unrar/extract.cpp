#include "core/unrar/extract.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/channel.h"
#include "core/pool.h"
#include "core/sink.h"
#include "core/unrar/open_archive.h"
#include "core/volumes.h"
#include "core/whole.h"

namespace quelva {

namespace {

// Every entry weighs at least this much in the group plan: opening and
// closing a file costs about as much as decoding this many bytes.
constexpr uint64_t kMinEntryWeight = 64u << 10;

// Which entries one pass takes, by entry index.
struct PassFilter {
  const RarRedoSet* redo = nullptr;                 // only these entries
  const std::vector<uint32_t>* group_of = nullptr;  // only entries of `group`
  uint32_t group = 0;

  bool takes(uint64_t index) const {
    if (redo && !redo->count(index)) return false;
    if (group_of && (index >= group_of->size() || (*group_of)[index] != group)) return false;
    return true;
  }
};

// The data handler of a pass: every decoded block counts as done, the
// library waits here while the run is paused, and stops when it is
// cancelled.
UnrarDataHandler progress_hook(std::shared_ptr<JobProgress> progress) {
  return [progress = std::move(progress)](uint64_t block) {
    progress->done_bytes.fetch_add(block);
    return !wait_while_paused(progress.get());
  };
}

Status skip_entry(UnrarArchive& archive) {
  if (auto skipped = skip_rar_data(archive); !skipped) return CoreError::rar(skipped.error());
  return {};
}

// The error of an entry the library failed on: a data error is Damaged, or
// WrongPassword when the entry is encrypted and a password was given.
CoreError entry_failure(const UnrarError& e, const UnrarEntryHeader& h, const Options& options) {
  return entry_error(CoreError::rar(e), h.name, options.password.has_value() && h.is_encrypted());
}

// Starts `thread` running `body`; false when the system refuses a thread.
template <typename Body>
bool start_thread(std::thread& thread, Body body) {
  try {
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Decoded bytes of a large entry travel to its writer thread in chunks of
// this size, at most kChunksInFlight at a time (the decoder waits beyond).
constexpr size_t kChunkBytes = 4u << 20;
constexpr size_t kChunksInFlight = 4;

// The writer thread of a large entry: writes the chunks the decoder sends,
// in order, and hands each emptied buffer back for reuse. After a failed
// write it takes no more chunks (the decoder's next send fails).
class ChunkWriter {
 public:
  explicit ChunkWriter(OutputFile& out) : out_(out) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  ~ChunkWriter() { static_cast<void>(finish()); }

  // Starts the thread; false when it cannot start (the caller then writes
  // on its own thread).
  bool start() { return start_thread(thread_, [this] { run(); }); }

  // Adds decoded bytes; false once the writer has failed.
  bool add(const uint8_t* data, size_t size) {
    while (size > 0) {
      if (chunk_.capacity() == 0) {
        if (auto spare = spares_.try_recv()) chunk_.swap(*spare);
        else chunk_.reserve(kChunkBytes);
      }
      const size_t n = std::min(size, kChunkBytes - chunk_.size());
      chunk_.insert(chunk_.end(), data, data + n);
      data += n;
      size -= n;
      if (chunk_.size() == kChunkBytes && !send_chunk()) return false;
    }
    return true;
  }

  // Sends what is left, waits for the thread and returns its outcome.
  Status finish() {
    if (thread_.joinable()) {
      if (!chunk_.empty()) send_chunk();
      chunks_.close_sender();
      thread_.join();
    }
    if (error_) return *error_;
    return {};
  }

 private:
  bool send_chunk() {
    std::vector<uint8_t> full;
    full.swap(chunk_);
    return chunks_.send(std::move(full));
  }

  void run() {
    while (auto chunk = chunks_.recv()) {
      if (auto w = write_output(out_, chunk->data(), chunk->size()); !w) {
        error_ = std::move(w).error();
        chunks_.close_receiver();
        return;
      }
      chunk->clear();
      spares_.send(std::move(*chunk));
    }
    chunks_.close_receiver();
  }

  OutputFile& out_;
  Channel<std::vector<uint8_t>> chunks_{kChunksInFlight};
  Channel<std::vector<uint8_t>> spares_{0};
  std::vector<uint8_t> chunk_;
  std::optional<CoreError> error_;  // written by the thread, read after the join
  std::thread thread_;
};

// An entry of more than kUnrarWholeEntryLimit bytes: streamed into a Sink
// output while the library decodes it. With `writer_thread` (the
// sequential pass, where nothing else keeps the cores busy) the writes are
// done on a thread of their own so that decoding goes on meanwhile; a group
// writes on its own thread and holds no chunks. A failed entry leaves
// nothing (and a file it was to replace stays as it was).
Status stream_large_entry(UnrarArchive& archive, const UnrarEntryHeader& h, const Sink& sink, const EntryMeta& meta,
                          const Options& options, bool writer_thread) {
  QV_TRY_ASSIGN(OutputFile out, open_output(sink, h.name, h.unpacked_size, meta));
  if (!out.has_file()) return skip_entry(archive);  // the existing file is kept
  out.track_progress = false;  // the data handler counts what the library decodes
  std::optional<CoreError> write_error;
  bool too_long = false;
  uint64_t received = 0;
  std::optional<ChunkWriter> writer;
  if (writer_thread) {
    writer.emplace(out);
    if (!writer->start()) writer.reset();
  }
  const UnrarBlockFn write = [&](const uint8_t* data, size_t size) {
    if (size > h.unpacked_size - received) {
      too_long = true;
      return false;
    }
    received += size;
    if (writer) return writer->add(data, size);
    if (auto w = write_output(out, data, size); !w) {
      write_error = std::move(w).error();
      return false;
    }
    return true;
  };
  UnrarStatus streamed = stream_rar_entry(archive, write);
  if (writer) {
    if (Status written = writer->finish(); !written) write_error = std::move(written).error();
    writer.reset();
  }
  if (!streamed || write_error) {
    discard_output(std::move(out));
    if (write_error) return std::move(*write_error);
    if (too_long) return CoreError::damaged(h.name);
    return entry_failure(streamed.error(), h, options);
  }
  finish_output(std::move(out));
  return {};
}

// A group's buffer keeps at most this much room from one entry to the next.
constexpr size_t kKeptBufferBytes = 1u << 20;

// An entry of at most kUnrarWholeEntryLimit bytes, decoded into `buffer`
// (kept by the pass from entry to entry) and written on this thread.
Status write_entry_here(UnrarArchive& archive, const UnrarEntryHeader& h, const Sink& sink, const EntryMeta& meta,
                        const Options& options, std::vector<uint8_t>& buffer) {
  QV_TRY_ASSIGN(OutputFile out, open_output(sink, h.name, h.unpacked_size, meta));
  if (!out.has_file()) return skip_entry(archive);  // the existing file is kept
  out.track_progress = false;  // the data handler counts what the library decodes
  if (auto read = read_rar_entry(archive, buffer, h.unpacked_size); !read) {
    discard_output(std::move(out));
    return entry_failure(read.error(), h, options);
  }
  Status written = write_output(out, buffer.data(), buffer.size());
  if (buffer.capacity() > kKeptBufferBytes) std::vector<uint8_t>().swap(buffer);
  if (!written) {
    discard_output(std::move(out));
    return written;
  }
  finish_output(std::move(out));
  return {};
}

// The sequential pass hands its decoded files to one thread of its own,
// which creates and writes them in the order handed over (so that of two
// entries of the same name the later one is settled last). At most
// kFilesInFlight files wait; the decoder then waits. One thread keeps up
// with one decoder, and handing over through a queue of our own costs the
// decoder no wake-up per file (the Sink's writer pool woke a writer for
// nearly every file: 37 us per file of the decoder's time under load).
constexpr size_t kFilesInFlight = 16;

class FileWriter {
 public:
  explicit FileWriter(const Sink& sink) : sink_(sink) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() { static_cast<void>(finish()); }

  // Starts the thread; false when it cannot start.
  bool start() { return start_thread(thread_, [this] { run(); }); }

  // A buffer for the next file, reusing one the thread is done with.
  std::vector<uint8_t> buffer(size_t size) {
    std::vector<uint8_t> out;
    if (auto spare = spares_.try_recv()) out.swap(*spare);
    out.resize(size);
    return out;
  }

  // Hands a decoded file over; once the thread has failed, its error.
  Status add(std::string name, const EntryMeta& meta, std::vector<uint8_t> data) {
    if (files_.send(File{std::move(name), meta, std::move(data)})) return {};
    return finish();
  }

  // Waits until every file handed over is written; the first error.
  Status finish() {
    if (thread_.joinable()) {
      files_.close_sender();
      thread_.join();
    }
    if (error_) return *error_;
    return {};
  }

 private:
  struct File {
    std::string name;
    EntryMeta meta;
    std::vector<uint8_t> data;
  };

  Status write(const File& f) {
    QV_TRY_ASSIGN(OutputFile out, open_output(sink_, f.name, f.data.size(), f.meta));
    if (!out.has_file()) return {};  // the existing file is kept
    out.track_progress = false;      // the data handler counted the bytes
    if (Status w = write_output(out, f.data.data(), f.data.size()); !w) {
      discard_output(std::move(out));
      return w;
    }
    finish_output(std::move(out));
    return {};
  }

  void run() {
    try {
      while (auto f = files_.recv()) {
        if (Status w = write(*f); !w) {
          error_ = std::move(w).error();
          break;
        }
        if (f->data.capacity() <= kKeptBufferBytes) {
          f->data.clear();
          spares_.send(std::move(f->data));
        }
      }
    } catch (const std::bad_alloc&) {
      error_ = CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory));
    }
    files_.close_receiver();
  }

  const Sink& sink_;
  Channel<File> files_{kFilesInFlight};
  // Unbounded, yet never long: a new buffer is made only when no spare is
  // there, so there are never more buffers than files in flight plus two.
  Channel<std::vector<uint8_t>> spares_{0};
  std::optional<CoreError> error_;  // written by the thread, read after the join
  std::thread thread_;
};

// Where a pass's files held in memory go: a group writes them itself into
// its own buffer; the sequential pass hands them to its FileWriter when
// that thread could start, else to the Sink's writers.
struct PassOutput {
  std::vector<uint8_t>* own_buffer = nullptr;
  FileWriter* writer = nullptr;
};

// One entry that the pass takes; the cursor stands before its data.
Status take_entry(UnrarArchive& archive, const UnrarEntryHeader& h, const Sink& sink, const Options& options,
                  const PassOutput& output) {
  std::vector<uint8_t>* const own_buffer = output.own_buffer;
  SinkShared& shared = *sink.shared;
  if (h.is_link()) {
    // Links and references to other entries are never created, nor is a
    // folder in place of a link or junction to a folder.
    QV_TRY(handle_symlink(sink, h.name, h.unpacked_size, /*add_progress=*/false));
    return skip_entry(archive);
  }
  if (h.is_dir()) {
    QV_TRY(create_dir_entry(sink, h.name));
    return skip_entry(archive);
  }
  QV_TRY_ASSIGN(auto path, output_path(sink, h.name));
  if (!path) {  // a test run
    if (shared.progress) set_current_entry(*shared.progress, h.name);
    if (auto tested = test_rar_entry(archive); !tested) return entry_failure(tested.error(), h, options);
    shared.count_file(h.unpacked_size);
    return {};
  }
  EntryMeta meta;
  meta.mtime = rar_entry_time(h);
  if (h.unpacked_size > kUnrarWholeEntryLimit)
    return stream_large_entry(archive, h, sink, meta, options, /*writer_thread=*/own_buffer == nullptr);

  if (own_buffer) return write_entry_here(archive, h, sink, meta, options, *own_buffer);
  if (output.writer) {
    std::vector<uint8_t> data = output.writer->buffer(static_cast<size_t>(h.unpacked_size));
    if (auto read = read_rar_entry(archive, data, h.unpacked_size); !read)
      return entry_failure(read.error(), h, options);
    return output.writer->add(h.name, meta, std::move(data));
  }
  if (shared.progress) set_current_entry(*shared.progress, h.name);
  std::vector<uint8_t> data = take_buffer(shared, static_cast<size_t>(h.unpacked_size));
  if (auto read = read_rar_entry(archive, data, h.unpacked_size); !read) return entry_failure(read.error(), h, options);
  // The data handler has counted the bytes already.
  return write_file(sink, h.name, meta, std::move(data), /*add_progress=*/false);
}

Status run_entry_loop(const fs::path& path, const Sink& sink, const Options& options, const PassFilter& filter,
                      const PassOutput& output) {
  SinkShared& shared = *sink.shared;
  std::optional<ScopedDataHandler> handler;
  if (shared.progress) handler.emplace(progress_hook(shared.progress));

  auto opened = open_rar_for_processing(unrar_request(path, options));
  if (!opened) return CoreError::rar(opened.error());
  UnrarArchive archive = std::move(opened).value();
  // A group passes over most entries: their names are never needed.
  const bool names_later = filter.group_of != nullptr || filter.redo != nullptr;
  for (uint64_t index = 0;;) {
    auto next = read_rar_header(archive, !names_later);
    if (!next) return CoreError::rar(next.error());
    if (!*next) return {};
    UnrarEntryHeader& h = **next;
    QV_TRY(check_running(shared));
    // The rest of a file from the previous volume, met after its start was
    // skipped: not an entry of its own.
    if (h.is_continuation()) {
      QV_TRY(skip_entry(archive));
      continue;
    }
    const uint64_t entry = index++;
    if (!filter.takes(entry)) {
      QV_TRY(skip_entry(archive));
      continue;
    }
    if (names_later) h.name = rar_header_name(archive);
    if (!is_selected(sink, h.name)) {
      QV_TRY(skip_entry(archive));
      continue;
    }
    QV_TRY(take_entry(archive, h, sink, options, output));
  }
}

Status run_entry_pass(const fs::path& path, const Sink& sink, const Options& options, const PassFilter& filter) {
  PassOutput output;
  // A group writes its files itself (see run_groups).
  std::vector<uint8_t> own_buffer;
  if (filter.group_of) {
    output.own_buffer = &own_buffer;
    return run_entry_loop(path, sink, options, filter, output);
  }
  std::optional<FileWriter> writer;
  if (sink.dest) {  // not a test run
    writer.emplace(sink);
    if (writer->start()) output.writer = &*writer;
    else writer.reset();
  }
  Status pass = run_entry_loop(path, sink, options, filter, output);
  // Every file handed over is written (or given up) before the pass ends.
  Status written = writer ? writer->finish() : Status{};
  if (!pass) return pass;
  return written;
}

// A pass never lets an exception out (memory for a buffer, say).
Status run_entry_pass_guarded(const fs::path& path, const Sink& sink, const Options& options,
                              const PassFilter& filter) {
  try {
    return run_entry_pass(path, sink, options, filter);
  } catch (const std::bad_alloc&) {
    return CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory));
  }
}

// What the listing learnt for the plan: per entry index, its unpacked size
// and whether it takes part.
struct UnrarPlan {
  uint32_t archive_flags = 0;
  std::vector<uint64_t> sizes;
  std::vector<bool> selected;
};

// Lists the archive for the plan. Volumes are looked for beside the archive
// and in the search folders, never asked for: nothing comes back when one
// is missing (the entry pass then looks for it with the full hook, which may
// ask the user).
CoreResult<std::optional<UnrarPlan>> list_for_plan(const fs::path& path, const Sink& sink, const Options& options,
                                                   const RarRedoSet* redo) {
  bool volume_missing = false;
  const ScopedVolumeResolver probe(volume_probe(options, path, &volume_missing));
  auto opened = open_rar_for_list(unrar_request(path, options));
  if (!opened) return CoreError::rar(opened.error());
  UnrarArchive archive = std::move(opened).value();
  UnrarPlan plan;
  plan.archive_flags = archive.flags();
  for (uint64_t index = 0;;) {
    auto step = skip_rar_entry(archive);
    if (!step) {
      if (volume_missing) return std::optional<UnrarPlan>();
      return CoreError::rar(step.error());
    }
    if (!*step) break;
    const UnrarEntryHeader& h = **step;
    if (h.is_continuation()) continue;
    const bool wanted = (!redo || redo->count(index)) && !h.is_dir() && is_selected(sink, h.name);
    plan.sizes.push_back(h.unpacked_size);
    plan.selected.push_back(wanted);
    ++index;
  }
  if (volume_missing) return std::optional<UnrarPlan>();
  return std::optional<UnrarPlan>(std::move(plan));
}

// Whether the groups may each read the archive on their own handle: one
// file, no solid stream running through the entries.
bool may_run_groups(const fs::path& path, uint32_t archive_flags) {
  if (archive_flags & (kRarArchiveVolume | kRarArchiveSolid | kRarArchiveFirstVolume)) return false;
  return !rar_volume_set(path).has_value();
}

// Runs the groups on the pool and waits for all of them. A group that has
// not started when another has failed is not run; the error of the failed
// group with the lowest number is the result.
//
// Each group creates and writes its files on its own thread. Handing every
// small file to the Sink's writers instead makes the groups queue on the
// hand-over: with 60,000 files of /usr on 16 groups they spent 80% of their
// time there (2.9 s for the archive, against 0.9 s when each group writes
// its own files; measured under load). The sequential pass keeps handing
// its files over: there the writers let the one decoder go on.
Status run_groups(ThreadPool& pool, const fs::path& path, const Sink& sink, const Options& options,
                  const RarRedoSet* redo, const std::vector<uint32_t>& group_of, uint32_t groups) {
  std::atomic<bool> stop{false};
  // Each slot is written by its own group only and read after the wait.
  std::vector<std::optional<CoreError>> results(groups);
  pool.scope([&](Scope& scope) {
    for (uint32_t g = 0; g < groups; ++g) {
      scope.spawn([&, g] {
        if (stop.load()) return;
        const PassFilter filter{redo, &group_of, g};
        Status done = run_entry_pass_guarded(path, sink, options, filter);
        if (!done) {
          results[g] = std::move(done).error();
          stop.store(true);
        }
      });
    }
  });
  for (auto& r : results)
    if (r) return std::move(*r);
  return {};
}

}  // namespace

std::vector<uint32_t> plan_unrar_groups(const std::vector<uint64_t>& sizes, const std::vector<bool>& selected,
                                        uint32_t groups) {
  std::vector<uint32_t> group_of(sizes.size(), 0);
  if (groups == 0) return group_of;
  std::vector<size_t> order;
  for (size_t i = 0; i < sizes.size(); ++i)
    if (i < selected.size() && selected[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  std::vector<uint64_t> totals(groups, 0);
  for (size_t i : order) {
    uint32_t g = 0;
    for (uint32_t k = 1; k < groups; ++k)
      if (totals[k] < totals[g]) g = k;
    group_of[i] = g;
    const uint64_t weight = std::max(sizes[i], kMinEntryWeight);
    totals[g] = weight > UINT64_MAX - totals[g] ? UINT64_MAX : totals[g] + weight;
  }
  return group_of;
}

Status extract_unrar_sequential(const fs::path& archive, const Sink& sink, const Options& options,
                                const RarRedoSet* redo) {
  return run_entry_pass_guarded(archive, sink, options, PassFilter{redo, nullptr, 0});
}

Status extract_rar_unrar(const fs::path& archive, const Sink& sink, const Options& options,
                         const RarRedoSet* redo) {
  std::optional<UnrarPlan> plan;
  try {
    QV_TRY_ASSIGN(plan, list_for_plan(archive, sink, options, redo));
  } catch (const std::bad_alloc&) {
    return CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory));
  }
  if (!plan) return extract_unrar_sequential(archive, sink, options, redo);

  uint64_t selected = 0, total = 0;
  for (size_t i = 0; i < plan->sizes.size(); ++i) {
    if (!plan->selected[i]) continue;
    ++selected;
    total = plan->sizes[i] > UINT64_MAX - total ? UINT64_MAX : total + plan->sizes[i];
  }
  // A redo set is part of a run whose total was set by the native paths.
  if (!redo && sink.shared->progress) sink.shared->progress->total_bytes.store(total);

  const uint64_t groups = std::min<uint64_t>(worker_count(options.threads), selected);
  if (groups < 2 || !may_run_groups(archive, plan->archive_flags))
    return extract_unrar_sequential(archive, sink, options, redo);
  const std::vector<uint32_t> group_of = plan_unrar_groups(plan->sizes, plan->selected, static_cast<uint32_t>(groups));
  plan.reset();
  // Without a pool the work still gets done, on this thread.
  auto pool = make_decode_pool(options.threads);
  if (!pool) return extract_unrar_sequential(archive, sink, options, redo);
  return run_groups(**pool, archive, sink, options, redo, group_of, static_cast<uint32_t>(groups));
}

}  // namespace quelva
