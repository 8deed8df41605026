#pragma once
// Delivering one transaction to one peer: a priority "tx-submit" session that waits for the
// peer's acknowledgement (answering the peer's requests meanwhile), else the legacy path (an
// ordinary Version and a plain tx message, unacknowledged). Each run sends exactly one
// PeerResult to its delivery pass, over the bounded channel below.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
#include "util/operation_context.h"

namespace orv::p2p {

inline constexpr std::chrono::seconds kTxAckWait{20};
inline constexpr std::chrono::milliseconds kMinTxSubmitSendTimeout{2000};

struct PeerResult {
  std::string peer;
  bool official = false;
  // "ack", "legacy", "spawn_error", or empty for a local policy rejection.
  std::string transport;
  // "accepted", "already_known", "already_confirmed", "rejected", "legacy_sent",
  // "transport_error", or what the peer answered.
  std::string status;
  uint32_t height = 0;
  std::string tip_hash;
  std::string reason;
  friend bool operator==(const PeerResult&, const PeerResult&) = default;
};

// A bounded multi-producer, single-consumer channel that counts its senders: the receiver
// learns that no result can come any more once every sender is gone. Sends never block; a
// send to a full channel or to a receiver that is gone is dropped, so a late result of a
// detached thread disappears silently.
template <typename T>
class BoundedChannel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    size_t capacity = 0;
    size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() { detach(); }
    // False when the value was dropped.
    bool send(T value) const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->queue.size() >= state_->capacity) return false;
      state_->queue.push_back(std::move(value));
      state_->ready.notify_one();
      return true;
    }
    // Gives up this sender early (as its destruction would).
    void reset() {
      detach();
      state_.reset();
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->ready.notify_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    // The next value, waiting at most `wait`; nothing on timeout or once disconnected and
    // empty.
    std::optional<T> receive_for(std::chrono::nanoseconds wait) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_for(lock, wait,
                             [&] { return !state_->queue.empty() || state_->senders == 0; });
      return take_locked();
    }
    std::optional<T> try_receive() {
      std::lock_guard lock(state_->mutex);
      return take_locked();
    }
    // Every sender is gone and nothing is queued.
    bool disconnected() {
      std::lock_guard lock(state_->mutex);
      return state_->senders == 0 && state_->queue.empty();
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> take_locked() {
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make(size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

using PeerResultChannel = BoundedChannel<PeerResult>;

// What one "orv-tx-submit" thread owns.
struct TxSubmitTask {
  std::shared_ptr<const config::Config> config;
  std::string address;
  chain::Transaction tx;
  std::chrono::nanoseconds connect_timeout{std::chrono::milliseconds(850)};
  // Read for the local Version and to answer the peer's requests.
  chain::ChainState chain;
  OperationContext context;
};

// Runs the session (else the fallback) under the task's context and sends one PeerResult.
void submit_transaction_to_peer(TxSubmitTask task, PeerResultChannel::Sender results);

}  // namespace orv::p2p
