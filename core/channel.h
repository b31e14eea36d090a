// A bounded channel: a FIFO queue between threads where a sender waits
// while the queue is full and a receiver waits while it is empty.
//
//   Channel<Chunk> ch(16);
//   producer:  while (...) if (!ch.send(std::move(c))) break;  // receiver gone
//              ch.close_sender();
//   consumer:  while (auto c = ch.recv()) use(*c);  // ends after the last item
//              ch.close_receiver();
//
// Either side may leave at any time. close_sender() lets the receiver take
// what is queued and then see the end; close_receiver() drops what is
// queued and makes every send, waiting or later, return false, so a
// producer never waits for a consumer that has gone.
//
// Wake-ups are what a channel costs (a futex call on each side, several
// microseconds on a loaded machine), so they are only made when someone
// waits, and a sender that found the queue full is woken only once the
// queue is down to half its capacity: the two sides then take turns in
// runs of items instead of one item each. Items that are small should be
// grouped by the sender (a vector of them as one item).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace quelva {

template <typename T>
class Channel {
 public:
  // At most `capacity` items queued; 0 is unbounded (send never waits).
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value`, waiting while the queue is full. False (and `value`
  // dropped) once the receiver has gone.
  bool send(T value) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!receiver_gone_ && full()) {
      ++senders_waiting_;
      not_full_.wait(lock, [&] { return receiver_gone_ || !full(); });
      --senders_waiting_;
    }
    if (receiver_gone_) return false;
    queue_.push_back(std::move(value));
    if (receivers_waiting_) not_empty_.notify_one();
    return true;
  }

  // The next item, waiting while the queue is empty; nothing once the
  // sender has gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty() && !sender_gone_) {
      ++receivers_waiting_;
      not_empty_.wait(lock, [&] { return !queue_.empty() || sender_gone_; });
      --receivers_waiting_;
    }
    return pop();
  }

  // The next item if one is queued; never waits.
  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pop();
  }

  // No more sends: a waiting receiver is woken.
  void close_sender() {
    std::lock_guard<std::mutex> lock(mutex_);
    sender_gone_ = true;
    not_empty_.notify_all();
  }

  // No more receives: queued items are dropped, waiting senders woken.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(queue_);
      not_full_.notify_all();
    }
    // (dropped outside the lock: an item's destructor may be slow)
  }

  // Whether the receiver has left (the sender may stop early).
  bool receiver_gone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receiver_gone_;
  }
  // How many senders wait for room (for tests and statistics).
  size_t senders_waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return senders_waiting_;
  }
  // How many receivers wait for an item (for tests and statistics).
  size_t receivers_waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receivers_waiting_;
  }

 private:
  // Under the lock.
  bool full() const { return capacity_ != 0 && queue_.size() >= capacity_; }
  std::optional<T> pop() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    // A waiting sender found the queue full; it is woken once half of it
    // is free (at the latest when it is empty).
    if (senders_waiting_ && queue_.size() <= capacity_ / 2) not_full_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> queue_;
  size_t senders_waiting_ = 0, receivers_waiting_ = 0;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

}  // namespace quelva
