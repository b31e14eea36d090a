// Worker pools: named threads over one shared job queue, scopes that end
// when their jobs have ended, and parallel ranges.
//
// One queue under one mutex is enough here: pool jobs are whole entries,
// folders or 1 MiB pieces, so the queue is touched a few thousand times a
// second at most and never becomes the bottleneck.
#include "core/pool.h"

#include <system_error>

#include "core/os/os.h"
#include "core/whole.h"

namespace quelva {

namespace {

// Jobs report failures as values; an exception that slips out of one anyway
// must not take the whole process down with it.
void run_guarded(const ThreadPool::Job& job) {
  try {
    job();
  } catch (...) {
  }
}

IoError thread_start_failed(const std::string& why) {
  return IoError::with_message(IoKind::Other, "failed to start a worker thread: " + why);
}

// A count beyond the ceiling fails the way a refused thread start does, but
// before any thread is started: walking up to the system's own limit would
// first take every thread (and, on Windows, much of the memory) the system
// has, for seconds, only to fail in the end.
IoError too_many_threads(size_t asked) {
  return thread_start_failed(std::to_string(asked) + " threads asked, a pool may have at most " +
                             std::to_string(ThreadPool::kMaxPoolThreads));
}

}  // namespace

IoResult<std::unique_ptr<ThreadPool>> ThreadPool::create(size_t threads, std::string name_prefix,
                                                         const ThreadStarter& starter) {
  if (threads == 0) threads = 1;
  if (threads > kMaxPoolThreads) return too_many_threads(threads);
  std::unique_ptr<ThreadPool> pool;
  try {
    pool.reset(new ThreadPool());
    pool->name_prefix_ = std::move(name_prefix);
    pool->threads_.reserve(threads);
  } catch (const std::bad_alloc&) {
    return IoError::from_kind(IoKind::OutOfMemory);
  }
  for (size_t i = 0; i < threads; ++i) {
    ThreadPool* p = pool.get();
    auto body = [p, i] { p->worker_loop(i); };
    try {
      pool->threads_.push_back(starter ? starter(body) : std::thread(body));
    } catch (const std::system_error& e) {
      // The destructor stops and joins the threads started so far.
      return thread_start_failed(e.what());
    } catch (const std::bad_alloc&) {
      return IoError::from_kind(IoKind::OutOfMemory);
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Without threads (a failed start) anything queued still runs here.
  while (run_one()) {
  }
}

void ThreadPool::submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
  }
  work_ready_.notify_one();
}

bool ThreadPool::run_one() {
  Job job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  run_guarded(job);
  return true;
}

void ThreadPool::worker_loop(size_t index) {
  os::set_current_thread_name(name_prefix_ + std::to_string(index));
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Queued jobs run to their end even when the pool is going away.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(job);
  }
}

void ThreadPool::parallel_for(size_t begin, size_t end, const std::function<void(size_t)>& f) {
  if (begin >= end) return;
  const size_t count = end - begin;
  std::atomic<size_t> next{begin};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < end; i = next.fetch_add(1)) f(i);
  };
  Scope s(*this);
  const size_t helpers = std::min(count - 1, size());
  for (size_t k = 0; k < helpers; ++k) s.spawn(worker);
  worker();  // the calling thread takes indexes too
  s.wait();
}

// --- Scope -----------------------------------------------------------------------

void Scope::spawn(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->running += 1;
  }
  pool_.submit([state = state_, job = std::move(job)] {
    // The count drops even if the job misbehaves and throws, so that a
    // waiting scope cannot hang.
    run_guarded(job);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->running -= 1;
    }
    state->done.notify_all();
  });
}

void Scope::wait() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->running == 0) return;
    }
    // Help the pool rather than block one of its threads (or this one) idle.
    if (pool_.run_one()) continue;
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The timeout covers jobs queued by others after the queue looked empty.
    state_->done.wait_for(lock, std::chrono::milliseconds(5), [&] { return state_->running == 0; });
  }
}

// --- pools of a run -----------------------------------------------------------------

namespace {

CoreResult<std::unique_ptr<ThreadPool>> make_named_pool(uint64_t threads, const char* prefix) {
  auto pool = ThreadPool::create(worker_count(threads), prefix);
  if (!pool) return CoreError::raw_io(IoError::wrapping(IoKind::Other, std::move(pool).error()));
  return std::move(pool).value();
}

}  // namespace

CoreResult<std::unique_ptr<ThreadPool>> make_decode_pool(uint64_t threads) {
  return make_named_pool(threads, "Quelva-decode-");
}

CoreResult<std::unique_ptr<ThreadPool>> make_writer_pool(uint64_t threads) {
  return make_named_pool(threads, "Quelva-write-");
}

IoResult<std::thread> start_named_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      os::set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return IoError::with_message(IoKind::Other, std::string("failed to start thread: ") + e.what());
  } catch (const std::bad_alloc&) {
    return IoError::from_kind(IoKind::OutOfMemory);
  }
}

}  // namespace quelva
