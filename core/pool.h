// Worker pools: a fixed set of named threads that run queued jobs.
//
// Every pool of a run (the writer pool "Quelva-write-{i}", the decode pools
// "Quelva-decode-{i}") has worker_count(threads) threads. Work is structured
// by scopes: a Scope collects the jobs spawned in it and its wait() returns
// only when all of them have ended. A thread waiting on a scope runs queued
// jobs of the same pool itself, so a pool job may open and wait on a nested
// scope without starving the pool.
//
// A thread that cannot be started is an error value returned by create();
// the process never aborts for it, whatever count it is asked for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/io_error.h"

namespace quelva {

class Scope;

class ThreadPool {
 public:
  using Job = std::function<void()>;
  // Starts one thread running `body`; throws std::system_error when the
  // system refuses (as std::thread does). Replaceable for tests.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // More threads than this in one pool is taken as a thread start the
  // system refused. Far above any useful count (a pool is sized from the
  // processor count or the user's thread option) and far below the point
  // where starting threads exhausts the system.
  static constexpr size_t kMaxPoolThreads = 4096;

  // Starts `threads` (at least 1) threads named name_prefix + index. A
  // thread that cannot be started makes the whole creation fail: the
  // threads already started are stopped and the error is returned. So does
  // a count above kMaxPoolThreads, before any thread starts.
  static IoResult<std::unique_ptr<ThreadPool>> create(size_t threads, std::string name_prefix,
                                                      const ThreadStarter& starter = {});

  // Runs every job still queued, then ends and joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t size() const { return threads_.size(); }

  // Queues a job outside any scope (the caller tracks its end itself) and
  // wakes a sleeping worker for it.
  void submit(Job job);

  // Queues a short job of a long stream (the caller tracks its end itself).
  // A wake-up costs the producer about as much as a small file costs its
  // writer, so post() wakes a worker only when none is awake, or when the
  // queue has grown beyond what the awake workers keep up with (they take
  // queued jobs in turn before they sleep). A posted job therefore never
  // waits unseen. A posted job must not wait for a job posted after it.
  void post(Job job);
  // Wakes a worker when jobs wait and none is awake to take them.
  void flush();

  // While one lives on a worker of `pool` (elsewhere it does nothing), that
  // worker waits on something that may take long (a question to the user)
  // and does not count as awake: queued jobs get another worker, and post()
  // wakes one for every job, as submit() does.
  class Blocking {
   public:
    explicit Blocking(ThreadPool* pool);
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    ThreadPool* pool_ = nullptr;
  };

  // Runs body(scope) and returns when body and every job it spawned have
  // ended.
  template <class F>
  void scope(F&& body);

  // Runs f(i) for every i in [begin, end) on the pool's threads and the
  // calling thread; returns when all calls have returned.
  void parallel_for(size_t begin, size_t end, const std::function<void(size_t)>& f);

  // Runs one queued job on the calling thread; false when the queue is empty.
  bool run_one();

 private:
  ThreadPool() = default;
  void worker_loop(size_t index);

  std::string name_prefix_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Job> queue_;
  size_t awake_ = 0;    // workers not sleeping on work_ready_ nor blocked (running or about to look at the queue)
  size_t blocked_ = 0;  // workers inside a Blocking
  bool stopping_ = false;
};

// Jobs spawned in a scope; wait() (also run by the destructor) returns when
// they have all ended.
class Scope {
 public:
  explicit Scope(ThreadPool& pool) : pool_(pool) {}
  ~Scope() { wait(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void spawn(std::function<void()> job);
  // Waits for every spawned job, running queued pool jobs meanwhile.
  void wait();
  ThreadPool& pool() { return pool_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    size_t running = 0;
  };
  ThreadPool& pool_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class F>
void ThreadPool::scope(F&& body) {
  Scope s(*this);
  body(s);
  s.wait();
}

// A decode pool of worker_count(threads) threads named "Quelva-decode-{i}";
// a failure to start it is RawIo (kind other, wrapping the pool's error).
CoreResult<std::unique_ptr<ThreadPool>> make_decode_pool(uint64_t threads);
// The writer pool of a run, named "Quelva-write-{i}".
CoreResult<std::unique_ptr<ThreadPool>> make_writer_pool(uint64_t threads);

// Starts one dedicated thread named `name` running `body`; a thread that
// cannot be started is an I/O error (never an abort).
IoResult<std::thread> start_named_thread(std::string name, std::function<void()> body);

}  // namespace quelva
