// The ZIP creation driver: scan, cut into jobs, compress on worker threads,
// write in order into a temporary file, then put it in the archive's place.
//
// The archive's own name is touched only by the final rename, after the new
// archive is complete and flushed to disk. The temporary file is created
// exclusively, so an existing file or link of that name is never truncated
// or written through, and it is removed again on every failure.
#include <algorithm>
#include <system_error>
#include <thread>

#include "core/create.h"
#include "core/pool.h"

namespace quelva {
namespace {

// Joins the worker threads however the driver leaves.
class WorkerThreads {
 public:
  ~WorkerThreads() { join(); }
  bool start(std::function<void()> body) {
    try {
      threads_.emplace_back(std::move(body));
      return true;
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  size_t count() const { return threads_.size(); }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// Compression workers for the thread option: 0 means one per processor. The
// count is held to what a pool may start, so the job window it sizes (a few
// pieces per worker) stays a sane amount of memory.
uint64_t thread_setting(uint64_t threads) {
  if (threads == 0) threads = std::max(1u, os::logical_processors());
  return std::min<uint64_t>(threads, ThreadPool::kMaxPoolThreads);
}

struct ScanResult {
  std::vector<InputEntry> entries;
  Summary summary;
};

CoreResult<ScanResult> scan_inputs(const std::vector<os::Path>& inputs, const std::optional<os::Path>& archive) {
  ScanResult r;
  for (const os::Path& input : inputs) {
    QV_TRY_ASSIGN(InputMeta meta, read_input_meta(input));
    QV_TRY_ASSIGN(std::string name, top_level_name(input));
    QV_TRY(scan_input_tree(input, name, meta, archive, r.entries, r.summary));
  }
  return r;
}

CoreError out_of_memory() { return CoreError::raw_io(IoError::from_kind(IoKind::OutOfMemory)); }

// The writer, with an allocation failure turned into an error so that the
// workers are still stopped and joined.
Status write_archive_guarded(ZipOutput& out, const std::vector<InputEntry>& entries,
                             const std::vector<CompressJob>& jobs, bool encrypted, JobProgress* progress,
                             Summary& summary, CreateShared& shared) {
  try {
    return write_zip_archive(out, entries, jobs, encrypted, progress, summary, shared);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace

Status compress_and_write(os::File file, const std::vector<InputEntry>& entries,
                          const std::vector<CompressJob>& jobs, int level, const CreateOptions& options,
                          Summary& summary, size_t flush_threshold) {
  const uint64_t threads = thread_setting(options.threads);
  const bool encrypted = options.password && !options.password->empty();
  const std::optional<std::string> password = encrypted ? options.password : std::nullopt;
  JobProgress* progress = options.progress.get();

  CreateShared shared(job_window_for(threads));
  ZipOutput out(std::move(file), flush_threshold);
  Status status;
  {
    WorkerThreads workers;
    const uint64_t wanted = std::max<uint64_t>(1, std::min<uint64_t>(threads, jobs.size()));
    for (uint64_t i = 0; i < wanted; ++i) {
      const bool started = workers.start([&] {
        try {
          compress_worker(shared, jobs, entries, level, password, progress);
        } catch (...) {
          std::lock_guard lock(shared.mutex);
          shared.broken = true;
        }
        shared.result_ready.notify_all();
      });
      if (!started) break;
    }
    if (workers.count() == 0)
      status = CoreError::raw_io(IoError::with_message(IoKind::Other, "could not start a compression thread"));
    else
      status = write_archive_guarded(out, entries, jobs, encrypted, progress, summary, shared);
    // Whatever the writer's outcome: release workers waiting for the window
    // and drop the pieces nobody will write.
    stop_compression(shared);
    workers.join();
  }
  if (status.ok()) {
    // On disk before it takes the archive's name.
    if (auto synced = out.file.sync(); !synced) status = CoreError::raw_io(std::move(synced).error());
  }
  close_zip_output(out);
  return status;
}

bool is_zip_archive_name(const os::Path& archive) {
  const std::string name = os::path_to_utf8(archive.filename());
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 'z' && lower(ext[1]) == 'i' && lower(ext[2]) == 'p';
}

os::Path temporary_archive_path(const os::Path& archive) {
  os::Path name = archive.filename();
  name += ".quelva-tmp";
  return archive.parent_path() / name;
}

CoreResult<CreateResult> create_zip(const std::vector<os::Path>& inputs, const os::Path& archive,
                                    const CreateOptions& options) {
  CreateResult result;
  try {
    if (os::stat(archive, /*follow=*/true).ok() && !options.overwrite)
      return CoreError::io_at(archive, IoError::with_message(IoKind::AlreadyExists, "the archive already exists"));

    // The archive being replaced may lie inside an input folder; the scan
    // leaves it out by its canonical path.
    std::optional<os::Path> archive_canonical;
    {
      std::error_code ec;
      os::Path canonical = std::filesystem::canonical(archive, ec);
      if (!ec) archive_canonical = std::move(canonical);
    }

    QV_TRY_ASSIGN(ScanResult scan, scan_inputs(inputs, archive_canonical));
    result.summary = scan.summary;
    const int level = std::clamp(options.level, 0, 9);
    const std::vector<CompressJob> jobs = make_compress_jobs(scan.entries, level);
    if (options.progress) {
      uint64_t total = 0;
      for (const auto& e : scan.entries) total += e.size;
      options.progress->total_bytes.store(total);
    }

    const os::Path temp = temporary_archive_path(archive);
    auto file = os::File::create_new(temp);
    if (!file && file.error().kind() == IoKind::AlreadyExists) {
      // Most likely left by a run that was killed. This run did not create
      // it, so it is not removed here: the user is told what to do.
      return CoreError::io_at(temp, IoError::with_message(IoKind::AlreadyExists,
                                                          "a temporary file of an earlier run that was stopped is in "
                                                          "the way; delete it and try again"));
    }
    if (!file) return CoreError::io_at(temp, std::move(file).error());

    Status written;
    try {
      written = compress_and_write(std::move(*file), scan.entries, jobs, level, options, result.summary,
                                   ZipOutput::kFlushThreshold);
    } catch (const std::bad_alloc&) {
      written = out_of_memory();
    }
    if (!written) {
      (void)os::remove_file(temp);
      return std::move(written).error();
    }
    if (auto moved = os::rename_replace(temp, archive); !moved) {
      // Keeping it would only block the next attempt: the temporary name is
      // created exclusively.
      (void)os::remove_file(temp);
      return CoreError::io_at(archive, std::move(moved).error());
    }
    auto info = os::stat(archive, /*follow=*/true);
    result.archive_size = info ? info->size : 0;
    return result;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace quelva
