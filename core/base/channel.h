// The one hand-off between threads: a queue with any number of senders and
// one receiver.
//
// The receiver sees the channel closed once every Sender is gone and the
// queue is empty. A value sent after the Receiver is gone is dropped: senders
// never fail, so a thread that outlives its peer carries on. Capacity 0 means
// unbounded; a bounded channel makes send() wait for room (or for the
// receiver to go away).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ov {

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <typename T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable readable;  // a value arrived or the last sender left
    std::condition_variable writable;  // room was made or the receiver left
    std::deque<T> queue;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  // Copyable: each copy is one more sender. A default-constructed sender is
  // connected to nothing and drops what it is given.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        detach();
        shared_ = other.shared_;
        attach();
      }
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // Waits for room in a bounded channel.
    void send(T value) {
      if (!shared_) return;
      std::unique_lock lock(shared_->mutex);
      shared_->writable.wait(lock, [&] { return !shared_->receiver_alive || has_room(); });
      if (!shared_->receiver_alive) return;
      shared_->queue.push_back(std::move(value));
      lock.unlock();
      shared_->readable.notify_one();
    }

    // Never waits; false when the channel is full. A value for a receiver
    // that is gone counts as sent.
    bool try_send(T value) {
      if (!shared_) return true;
      std::unique_lock lock(shared_->mutex);
      if (!shared_->receiver_alive) return true;
      if (!has_room()) return false;
      shared_->queue.push_back(std::move(value));
      lock.unlock();
      shared_->readable.notify_one();
      return true;
    }

    // Drops this sender's share now instead of at destruction.
    void reset() { detach(); }
    explicit operator bool() const { return shared_ != nullptr; }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { attach(); }
    bool has_room() const { return shared_->capacity == 0 || shared_->queue.size() < shared_->capacity; }
    void attach() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void detach() {
      if (!shared_) return;
      bool last = false;
      {
        std::lock_guard lock(shared_->mutex);
        last = --shared_->senders == 0;
      }
      if (last) shared_->readable.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  // Move-only. Dropping it discards what is queued and releases every
  // sender waiting for room.
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, waiting for it; nothing once the channel is closed.
    std::optional<T> recv() {
      if (!shared_) return std::nullopt;
      std::unique_lock lock(shared_->mutex);
      shared_->readable.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
      return take(lock);
    }

    // A time-out past what the clock can hold waits without a limit.
    std::variant<T, TimedOut, Closed> recv_for(std::chrono::nanoseconds timeout) {
      if (!shared_) return Closed{};
      if (timeout > std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now()) {
        std::optional<T> value = recv();
        if (!value) return Closed{};
        return std::move(*value);
      }
      std::unique_lock lock(shared_->mutex);
      const bool ready =
          shared_->readable.wait_for(lock, timeout, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
      if (!ready) return TimedOut{};
      std::optional<T> value = take(lock);
      if (!value) return Closed{};
      return std::move(*value);
    }

    // Everything queued now; never waits.
    std::vector<T> drain() {
      std::vector<T> out;
      if (!shared_) return out;
      {
        std::lock_guard lock(shared_->mutex);
        out.reserve(shared_->queue.size());
        for (T& value : shared_->queue) out.push_back(std::move(value));
        shared_->queue.clear();
      }
      shared_->writable.notify_all();
      return out;
    }

    // Drops the receiving end now instead of at destruction.
    void reset() { close(); }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
      if (shared_->queue.empty()) return std::nullopt;
      std::optional<T> value(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
      lock.unlock();
      shared_->writable.notify_one();
      return value;
    }
    void close() {
      if (!shared_) return;
      std::deque<T> discarded;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_alive = false;
        discarded.swap(shared_->queue);
      }
      shared_->writable.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make(std::size_t capacity = 0) {
    auto shared = std::make_shared<Shared>();
    shared->capacity = capacity;
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace ov
