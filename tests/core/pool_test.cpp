#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <system_error>
#include <thread>

#include "core/pool.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quelva {
namespace {

TEST(ThreadPool, ScopeEndsWhenAllJobsHaveEnded) {
  auto pool = ThreadPool::create(4, "t-");
  ASSERT_TRUE(pool.ok());
  std::atomic<int> done{0};
  (*pool)->scope([&](Scope& s) {
    for (int i = 0; i < 100; ++i)
      s.spawn([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        done.fetch_add(1);
      });
  });
  EXPECT_EQ(done.load(), 100);
}

TEST(ThreadPool, NestedScopesOnASingleThreadDoNotDeadlock) {
  auto pool = ThreadPool::create(1, "t-");
  ASSERT_TRUE(pool.ok());
  ThreadPool& p = **pool;
  std::atomic<int> inner{0};
  p.scope([&](Scope& outer) {
    for (int i = 0; i < 4; ++i)
      outer.spawn([&] {
        p.scope([&](Scope& s) {
          for (int k = 0; k < 4; ++k) s.spawn([&] { inner.fetch_add(1); });
        });
      });
  });
  EXPECT_EQ(inner.load(), 16);
}

TEST(ThreadPool, ParallelForVisitsEveryIndexOnce) {
  auto pool = ThreadPool::create(3, "t-");
  ASSERT_TRUE(pool.ok());
  std::vector<std::atomic<int>> hits(1000);
  (*pool)->parallel_for(10, 1000, [&](size_t i) { hits[i].fetch_add(1); });
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].load(), i < 10 ? 0 : 1) << i;
  (*pool)->parallel_for(5, 5, [&](size_t) { FAIL(); });
}

TEST(ThreadPool, FailedThreadStartIsAnErrorNotAnAbort) {
  int started = 0;
  ThreadPool::ThreadStarter starter = [&](std::function<void()> body) {
    if (started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    return std::thread(std::move(body));
  };
  auto pool = ThreadPool::create(4, "t-", starter);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().kind(), IoKind::Other);
  EXPECT_NE(pool.error().text().find("failed to start"), std::string::npos);
}

// An absurd count (the largest thread option) fails like a refused start,
// before any thread is started, rather than aborting on the size of the
// thread list or taking every thread the system has first.
TEST(ThreadPool, AbsurdCountIsAThreadStartError) {
  int started = 0;
  ThreadPool::ThreadStarter starter = [&](std::function<void()> body) {
    ++started;
    return std::thread(std::move(body));
  };
  for (size_t count : {size_t{SIZE_MAX}, ThreadPool::kMaxPoolThreads + 1}) {
    auto pool = ThreadPool::create(count, "t-", starter);
    ASSERT_FALSE(pool.ok()) << count;
    EXPECT_EQ(pool.error().kind(), IoKind::Other);
    EXPECT_EQ(pool.error().text().rfind("failed to start a worker thread: ", 0), 0u) << pool.error().text();
  }
  EXPECT_EQ(started, 0);

  for (auto make : {make_decode_pool, make_writer_pool}) {
    auto pool = make(UINT64_MAX);
    ASSERT_FALSE(pool.ok());
    EXPECT_TRUE(pool.error().is(CoreErrorKind::RawIo));
    const std::string text = format_core_error(pool.error());
    EXPECT_EQ(text.rfind("failed to start a worker thread: ", 0), 0u) << text;
  }
}

// Up to the ceiling the count is used as asked; the first start the system
// refuses ends the creation.
TEST(ThreadPool, CountAtTheCeilingStopsAtTheFirstRefusedStart) {
  int started = 0;
  ThreadPool::ThreadStarter starter = [&](std::function<void()> body) {
    if (started == 40) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    return std::thread(std::move(body));
  };
  auto pool = ThreadPool::create(ThreadPool::kMaxPoolThreads, "t-", starter);
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(started, 40);
  EXPECT_EQ(pool.error().text().rfind("failed to start a worker thread: ", 0), 0u) << pool.error().text();
}

TEST(ThreadPool, QueuedJobsRunBeforeThePoolEnds) {
  std::atomic<int> done{0};
  {
    auto pool = ThreadPool::create(2, "t-");
    ASSERT_TRUE(pool.ok());
    for (int i = 0; i < 50; ++i) (*pool)->submit([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 50);
}

// Polls `done` for up to five seconds.
template <class F>
bool within_seconds(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(ThreadPool, PostedJobsBelowABatchRunAfterFlush) {
  auto pool = ThreadPool::create(4, "t-");
  ASSERT_TRUE(pool.ok());
  std::atomic<int> done{0};
  // Let the workers settle asleep, then post fewer jobs than a batch: they
  // wait for company until flush() wakes a worker, which takes them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < 3; ++i) (*pool)->post([&] { done.fetch_add(1); });
  (*pool)->flush();
  EXPECT_TRUE(within_seconds([&] { return done.load() == 3; }));
}

TEST(ThreadPool, LongStreamOfPostedJobsAllRun) {
  auto pool = ThreadPool::create(8, "t-");
  ASSERT_TRUE(pool.ok());
  std::atomic<int> done{0};
  constexpr int kJobs = 20000;
  for (int i = 0; i < kJobs; ++i) (*pool)->post([&] { done.fetch_add(1); });
  (*pool)->flush();
  EXPECT_TRUE(within_seconds([&] { return done.load() == kJobs; }));
}

TEST(ThreadPool, BlockedWorkerDoesNotHoldPostedJobsBack) {
  auto pool = ThreadPool::create(2, "t-");
  ASSERT_TRUE(pool.ok());
  ThreadPool* p = pool->get();
  std::atomic<bool> blocked{false}, release{false};
  std::atomic<int> done{0};
  p->post([&] {
    ThreadPool::Blocking blocking(p);
    blocked = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  p->flush();
  ASSERT_TRUE(within_seconds([&] { return blocked.load(); }));
  // The one posted job neither fills a batch nor is flushed: the other
  // worker must take it because the first one is blocked.
  p->post([&] { done.fetch_add(1); });
  EXPECT_TRUE(within_seconds([&] { return done.load() == 1; }));
  release = true;
}

#if defined(__linux__)
std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(ThreadPool, ThreadsAreNamedByIndex) {
  auto pool = make_decode_pool(16);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ((*pool)->size(), 16u);
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  // Plain submits (a scope's waiter would take jobs itself); every thread
  // is held until all 16 have taken one job each.
  for (int i = 0; i < 16; ++i)
    (*pool)->submit([&] {
      arrived.fetch_add(1);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (arrived.load() < 16 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      {
        std::lock_guard<std::mutex> lock(m);
        names.insert(thread_name());
      }
      finished.fetch_add(1);
    });
  while (finished.load() < 16) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(arrived.load(), 16);
  // Linux keeps 15 bytes: "Quelva-decode-1" and "Quelva-decode-15" both read
  // "Quelva-decode-1"; the writer names fit.
  EXPECT_TRUE(names.count("Quelva-decode-0"));
  EXPECT_TRUE(names.count("Quelva-decode-9"));
  auto writers = make_writer_pool(3);
  ASSERT_TRUE(writers.ok());
  std::string seen;
  (*writers)->submit([&] {
    std::lock_guard<std::mutex> lock(m);
    seen = thread_name();
  });
  writers->reset();
  EXPECT_EQ(seen.rfind("Quelva-write-", 0), 0u);
}

TEST(ThreadPool, NamedThread) {
  std::string seen;
  auto t = start_named_thread("Quelva-inflate", [&] { seen = thread_name(); });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_EQ(seen, "Quelva-inflate");
}
#endif

}  // namespace
}  // namespace quelva
