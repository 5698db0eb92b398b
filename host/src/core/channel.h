// Multi-producer, single-consumer channels, bounded or unbounded, and a select
// over several receivers with a deadline.
//
// A channel disconnects from either side: when every Sender is gone, the
// receiver drains what is queued and then sees Disconnected; when the Receiver
// is gone, sends fail. Waiting never spins: receivers and selects sleep on
// condition variables with steady-clock deadlines.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace core {

using Clock = std::chrono::steady_clock;

enum class SendError { Full, Disconnected };
enum class RecvError { Empty, Timeout, Disconnected };

namespace detail {

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    std::lock_guard lock(mutex);
    woken = true;
    cv.notify_one();
  }
};

struct ChannelBase {
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  size_t senders = 0;
  bool receiver_alive = true;
  std::vector<Waiter*> waiters;

  virtual ~ChannelBase() = default;
  virtual bool has_items_locked() const = 0;

  // Ready for a select: an item is queued, or no sender is left.
  bool ready() {
    std::lock_guard lock(mutex);
    return has_items_locked() || senders == 0;
  }
  void add_waiter(Waiter* w) {
    std::lock_guard lock(mutex);
    waiters.push_back(w);
  }
  void remove_waiter(Waiter* w) {
    std::lock_guard lock(mutex);
    waiters.erase(std::remove(waiters.begin(), waiters.end(), w), waiters.end());
  }
  void wake_waiters_locked() {
    for (auto* w : waiters) w->wake();
  }
};

template <typename T>
struct Channel final : ChannelBase {
  explicit Channel(size_t cap) : capacity(cap) {}
  std::deque<T> queue;
  size_t capacity;  // 0: unbounded
  // When set (unbounded channels only), a new item first removes the queued
  // items it makes moot.
  bool (*supersedes)(const T& newer, const T& older) = nullptr;

  bool has_items_locked() const override { return !queue.empty(); }
  bool full_locked() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) { attach(); }
  Sender(const Sender& o) : ch_(o.ch_) { attach(); }
  Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(ch_, o.ch_);
    return *this;
  }
  ~Sender() { detach(); }

  explicit operator bool() const { return ch_ != nullptr; }

  // Blocks while a bounded channel is full; false when the receiver is gone.
  bool send(T value) const {
    if (!ch_) return false;
    std::unique_lock lock(ch_->mutex);
    ch_->not_full.wait(lock, [&] { return !ch_->receiver_alive || !ch_->full_locked(); });
    if (!ch_->receiver_alive) return false;
    push_locked(std::move(value));
    return true;
  }

  // Never blocks. On failure the value is left untouched in `value`.
  std::expected<void, SendError> try_send(T& value) const {
    if (!ch_) return std::unexpected(SendError::Disconnected);
    std::lock_guard lock(ch_->mutex);
    if (!ch_->receiver_alive) return std::unexpected(SendError::Disconnected);
    if (ch_->full_locked()) return std::unexpected(SendError::Full);
    push_locked(std::move(value));
    return {};
  }
  std::expected<void, SendError> try_send(T&& value) const { return try_send(value); }

  // Drops every item that waits in the channel: for a receiver that may not take them for a
  // long time (a worker held in a system call), whose queue should not hold memory meanwhile.
  // How many were dropped.
  size_t discard_queued() const {
    if (!ch_) return 0;
    std::deque<T> dropped;
    {
      std::lock_guard lock(ch_->mutex);
      dropped.swap(ch_->queue);
      ch_->not_full.notify_all();
    }
    return dropped.size();
  }

  // Never blocks. Offers `value` to the item queued last, which the receiver
  // has not taken yet: `merge(last, value)` folds it in and says whether it
  // did. True when it did (nothing new is queued); false when nothing waits,
  // the receiver is gone or `merge` declined, `value` then as it was.
  template <typename Merge>
  bool merge_into_last(T& value, Merge&& merge) const {
    if (!ch_) return false;
    std::lock_guard lock(ch_->mutex);
    if (!ch_->receiver_alive || ch_->queue.empty()) return false;
    return merge(ch_->queue.back(), value);
  }

  // How many items wait in the channel now.
  size_t queued() const {
    if (!ch_) return 0;
    std::lock_guard lock(ch_->mutex);
    return ch_->queue.size();
  }

 private:
  void push_locked(T&& value) const {
    if (ch_->supersedes) std::erase_if(ch_->queue, [&](const T& old) { return ch_->supersedes(value, old); });
    ch_->queue.push_back(std::move(value));
    ch_->not_empty.notify_one();
    ch_->wake_waiters_locked();
  }
  void attach() {
    if (!ch_) return;
    std::lock_guard lock(ch_->mutex);
    ++ch_->senders;
  }
  void detach() {
    if (!ch_) return;
    // Keep the channel alive until the lock is released: this may be the
    // last owner when the receiver has gone already.
    auto ch = std::move(ch_);
    std::lock_guard lock(ch->mutex);
    if (--ch->senders == 0) {
      ch->not_empty.notify_all();
      ch->wake_waiters_locked();
    }
  }

  std::shared_ptr<detail::Channel<T>> ch_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    ch_ = std::move(o.ch_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  explicit operator bool() const { return ch_ != nullptr; }

  // Blocks until an item arrives; nullopt once every sender is gone and the
  // queue is drained.
  std::optional<T> recv() {
    auto r = recv_until(Clock::time_point::max());
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  std::expected<T, RecvError> recv_until(Clock::time_point deadline) {
    if (!ch_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(ch_->mutex);
    auto ready = [&] { return !ch_->queue.empty() || ch_->senders == 0; };
    if (deadline == Clock::time_point::max()) {
      ch_->not_empty.wait(lock, ready);
    } else if (!ch_->not_empty.wait_until(lock, deadline, ready)) {
      return std::unexpected(RecvError::Timeout);
    }
    return pop_locked();
  }

  std::expected<T, RecvError> recv_for(Clock::duration d) { return recv_until(Clock::now() + d); }

  std::expected<T, RecvError> try_recv() {
    if (!ch_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(ch_->mutex);
    return pop_locked();
  }

  size_t size() const {
    std::lock_guard lock(ch_->mutex);
    return ch_->queue.size();
  }

  detail::ChannelBase* base() const { return ch_.get(); }

 private:
  std::expected<T, RecvError> pop_locked() {
    if (ch_->queue.empty())
      return std::unexpected(ch_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    T value = std::move(ch_->queue.front());
    ch_->queue.pop_front();
    ch_->not_full.notify_one();
    return value;
  }
  void close() {
    if (!ch_) return;
    {
      std::lock_guard lock(ch_->mutex);
      ch_->receiver_alive = false;
      ch_->queue.clear();
      ch_->not_full.notify_all();
    }
    ch_.reset();
  }

  std::shared_ptr<detail::Channel<T>> ch_;
};

// capacity 0 makes an unbounded channel.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto ch = std::make_shared<detail::Channel<T>>(capacity);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return channel<T>(0);
}

// An unbounded channel whose queue holds no item that a later one makes
// moot: each send first removes the queued items `supersedes(new, queued)`
// names. Requests that repeat (a flag, a newest value) thus take one place
// however often they are sent.
template <typename T>
std::pair<Sender<T>, Receiver<T>> coalescing(bool (*supersedes)(const T& newer, const T& older)) {
  auto ch = std::make_shared<detail::Channel<T>>(0);
  ch->supersedes = supersedes;
  return {Sender<T>(ch), Receiver<T>(ch)};
}

// Waits until one of several receivers is ready (an item queued, or
// disconnected) or a deadline passes. Arms are scanned from a rotating start,
// so a busy arm cannot starve the others.
class Select {
 public:
  template <typename T>
  size_t add(const Receiver<T>& rx) {
    arms_.push_back(rx.base());
    return arms_.size() - 1;
  }

  // Stops watching an arm (for example a channel that closed for good).
  void disable(size_t index) { arms_.at(index) = nullptr; }

  // An arm that watches nothing until `set` points it at a receiver.
  size_t add_slot() {
    arms_.push_back(nullptr);
    return arms_.size() - 1;
  }
  // Points an arm at a receiver that comes and goes between waits (null: none).
  template <typename T>
  void set(size_t index, const Receiver<T>* rx) {
    arms_.at(index) = rx ? rx->base() : nullptr;
  }

  // Index of a ready arm, or nullopt when the deadline passed first.
  std::optional<size_t> wait_until(Clock::time_point deadline);

 private:
  std::optional<size_t> scan();

  std::vector<detail::ChannelBase*> arms_;
  size_t next_ = 0;
};

}  // namespace core
