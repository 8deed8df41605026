#pragma once
// One-way channels from a worker thread to the GUI thread. The worker owns the sending end,
// the record keeps the receiving end; the GUI thread polls without waiting. A send to a
// dropped receiver is refused, so a worker outliving the window just ends.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/base/window_wake.h"

namespace orv::desktop {

namespace channel_detail {
template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;  // for a receiver that waits (recv_for)
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace channel_detail

enum class PollState { kEmpty, kValue, kDisconnected };

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Sender(const Sender& other) : Sender(other.shared_) {}
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0 && shared_->receiver_alive;
    }
    if (last) shared_->ready.notify_all();
    // A worker that ends without an answer is news too: its disconnection is shown.
    if (last) wake_window();
  }
  // False when the receiver is gone; the value is dropped then.
  bool send(T value) {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    wake_window();
    return true;
  }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // A waiting value, else whether senders remain.
  PollState try_recv(std::optional<T>& out) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->queue.empty()) {
      out.emplace(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
      return PollState::kValue;
    }
    return shared_->senders == 0 ? PollState::kDisconnected : PollState::kEmpty;
  }
  // As try_recv, but waits up to `limit` for a value or for the last sender to go (a worker
  // thread's receive; the GUI thread never waits).
  PollState recv_for(std::chrono::milliseconds limit, std::optional<T>& out) {
    std::unique_lock lock(shared_->mutex);
    shared_->ready.wait_for(lock, limit,
                            [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    if (!shared_->queue.empty()) {
      out.emplace(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
      return PollState::kValue;
    }
    return shared_->senders == 0 ? PollState::kDisconnected : PollState::kEmpty;
  }
  // Every sender is gone and nothing is left to take.
  bool disconnected() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.empty() && shared_->senders == 0;
  }

 private:
  void release() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    shared_->queue.clear();
  }
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// The record's field for a worker kind: absent while no worker of that kind runs.
template <typename T>
using WorkerChannel = std::optional<Receiver<T>>;

}  // namespace orv::desktop
