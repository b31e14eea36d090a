// Worker pools: named threads over one shared job queue, scopes that end
// when their jobs have ended, and parallel ranges.
//
// One queue under one mutex is enough here: pool jobs are whole entries,
// folders or 1 MiB pieces, so the queue is touched some ten thousand times a
// second at most. What does cost is waking a sleeping worker (a futex wake
// and a reschedule, paid by the thread that queues): post() wakes one only
// when the workers awake fall behind, so a stream of small files keeps a
// few workers busy instead of waking one per file.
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

// post() wakes another worker once more than this many jobs per awake
// worker are waiting.
constexpr size_t kPostBacklogPerWorker = 16;

// The pool the calling thread is a worker of, if any.
thread_local const ThreadPool* t_worker_of = nullptr;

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

void ThreadPool::post(Job job) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    // Every awake worker looks at the queue again before it sleeps, so a
    // job queued while one is awake is never stranded.
    if (blocked_ > 0)
      wake = true;  // the awake count says little while some may wait for long
    else if (awake_ == 0)
      wake = true;
    else
      wake = queue_.size() > kPostBacklogPerWorker * awake_;
  }
  if (wake) work_ready_.notify_one();
}

void ThreadPool::flush() {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = awake_ == 0 && !queue_.empty();
  }
  if (wake) work_ready_.notify_one();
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

ThreadPool::Blocking::Blocking(ThreadPool* pool) {
  if (!pool || t_worker_of != pool) return;
  pool_ = pool;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(pool->mutex_);
    pool->awake_ -= 1;
    pool->blocked_ += 1;
    wake = !pool->queue_.empty();
  }
  if (wake) pool->work_ready_.notify_one();
}

ThreadPool::Blocking::~Blocking() {
  if (!pool_) return;
  std::lock_guard<std::mutex> lock(pool_->mutex_);
  pool_->blocked_ -= 1;
  pool_->awake_ += 1;
}

void ThreadPool::worker_loop(size_t index) {
  os::set_current_thread_name(name_prefix_ + std::to_string(index));
  t_worker_of = this;
  std::unique_lock<std::mutex> lock(mutex_);
  awake_ += 1;
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      awake_ -= 1;
      work_ready_.wait(lock);
      awake_ += 1;
    }
    // Queued jobs run to their end even when the pool is going away.
    if (queue_.empty()) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded(job);
    job = nullptr;  // the job's captures end outside the lock, like the job
    lock.lock();
  }
  awake_ -= 1;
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
