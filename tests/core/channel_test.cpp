#include "core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quelva {
namespace {

// Spins (yielding) until `done` holds; false after 20 s, so that a broken
// channel fails the test instead of hanging it.
bool wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Channel, EveryItemArrivesOnceAndInOrder) {
  // Capacities that make the sender wait at every item (1), in runs (3, 64),
  // or never (0: unbounded); two senders, each one's items in its order.
  for (size_t capacity : {size_t(0), size_t(1), size_t(3), size_t(64)}) {
    SCOPED_TRACE(capacity);
    Channel<uint64_t> ch(capacity);
    constexpr uint64_t kPerSender = 20000;
    auto sender = [&](uint64_t tag) {
      for (uint64_t i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch.send(tag << 32 | i));
    };
    std::thread a(sender, 1), b(sender, 2);
    std::thread closer([&] {
      a.join();
      b.join();
      ch.close_sender();
    });
    uint64_t next[3] = {0, 0, 0};
    uint64_t count = 0;
    [&] {
      while (auto v = ch.recv()) {
        const uint64_t tag = *v >> 32, i = *v & 0xFFFFFFFF;
        ASSERT_TRUE(tag == 1 || tag == 2);
        ASSERT_EQ(i, next[tag]) << "sender " << tag;
        ++next[tag];
        ++count;
      }
    }();
    ch.close_receiver();  // after a failure: the senders stop instead of waiting
    closer.join();
    EXPECT_EQ(count, 2 * kPerSender);
    EXPECT_FALSE(ch.recv().has_value());  // stays ended
  }
}

TEST(Channel, SenderWaitsWhileFullUntilTheReceiverTakes) {
  for (size_t capacity : {size_t(1), size_t(4)}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(ch.send(static_cast<int>(i)));
    std::atomic<bool> returned{false};
    std::thread extra([&] {
      EXPECT_TRUE(ch.send(-1));
      returned.store(true);
    });
    EXPECT_TRUE(wait_until([&] { return ch.senders_waiting() == 1; }));
    EXPECT_FALSE(returned.load());  // parked inside send, the item not queued
    for (size_t i = 0; i < capacity; ++i) {
      auto v = ch.recv();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, static_cast<int>(i));
    }
    auto last = ch.recv();  // waits for the parked sender if it has not queued yet
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(*last, -1);
    extra.join();
    EXPECT_TRUE(returned.load());
  }
}

TEST(Channel, ReceiverWaitsUntilAnItemOrTheSendersEnd) {
  struct Case {
    bool send_item;
    bool expect_item;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    Channel<int> ch(2);
    std::optional<int> got;
    std::thread receiver([&] { got = ch.recv(); });
    EXPECT_TRUE(wait_until([&] { return ch.receivers_waiting() == 1; }));
    if (c.send_item) {
      EXPECT_TRUE(ch.send(7));
    } else {
      ch.close_sender();
    }
    receiver.join();  // `got` is read after the join
    EXPECT_EQ(got.has_value(), c.expect_item);
    if (c.expect_item) {
      EXPECT_EQ(*got, 7);
    }
  }
}

TEST(Channel, SenderCloseStillDeliversWhatIsQueued) {
  Channel<int> ch(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ch.send(i));
  ch.close_sender();
  for (int i = 0; i < 5; ++i) {
    auto v = ch.try_recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, i);
  }
  EXPECT_FALSE(ch.try_recv().has_value());
  EXPECT_FALSE(ch.recv().has_value());  // does not wait: the sender has gone
}

TEST(Channel, ReceiverCloseReleasesAWaitingSenderAndDropsTheQueue) {
  auto item = std::make_shared<int>(1);
  Channel<std::shared_ptr<int>> ch(2);
  ASSERT_TRUE(ch.send(item));
  ASSERT_TRUE(ch.send(item));
  EXPECT_EQ(item.use_count(), 3);
  std::atomic<int> result{-1};
  std::thread blocked([&] { result.store(ch.send(item) ? 1 : 0); });
  EXPECT_TRUE(wait_until([&] { return ch.senders_waiting() == 1; }));
  ch.close_receiver();
  blocked.join();
  EXPECT_EQ(result.load(), 0);          // the waiting send failed
  EXPECT_FALSE(ch.send(item));          // and every later one
  EXPECT_EQ(item.use_count(), 1);       // nothing queued is kept alive
  EXPECT_FALSE(ch.try_recv().has_value());
}

TEST(Channel, TryRecvNeverWaits) {
  Channel<int> ch(1);
  EXPECT_FALSE(ch.try_recv().has_value());
  ASSERT_TRUE(ch.send(3));
  auto v = ch.try_recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 3);
  EXPECT_FALSE(ch.try_recv().has_value());
}

}  // namespace
}  // namespace quelva
