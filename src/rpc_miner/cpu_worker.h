#pragma once
// One CPU thread of a mining round: it hashes the nonces of one lane of one job and reports
// the first solution to the round, which it then stops.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc_miner/mining_template.h"

namespace orv::rpc_miner {

struct FoundCandidate {
  std::string job_id;
  // The solution's digest in digest order (not reversed), lower-case hexadecimal.
  std::string hash;
  // The worker's hashes, the solution included.
  uint64_t worker_hashes = 0;
  uint32_t height = 0;
  uint32_t nonce = 0;
};

// Unbounded, many senders and one receiver; closed once every sender is gone.
class CandidateChannel {
 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<CandidateChannel> channel);
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept;
    ~Sender();
    // Never blocks.
    void send(FoundCandidate candidate) const;
    // Gives this sender up; the channel closes with its last one.
    void reset();

   private:
    std::shared_ptr<CandidateChannel> channel_;
  };

  enum class Received { kCandidate, kTimedOut, kClosed };

  // Waits at most `wait` for a message; a message already queued is taken even when closed.
  Received receive(std::chrono::milliseconds wait, FoundCandidate& out);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FoundCandidate> queue_;
  size_t senders_ = 0;
};

// A new channel and its first sender.
CandidateChannel::Sender make_candidate_channel(std::shared_ptr<CandidateChannel>& receiver);

// What one worker owns: the lane's job fields and its nonces first, first + step, ...
struct LaneWork {
  std::string job_id;
  uint32_t height = 0;
  uint64_t expires_at_unix = 0;
  std::array<uint8_t, kHeaderPrefixBytes> header_prefix{};
  std::array<uint8_t, kTargetBytes> target{};
  uint64_t first_nonce = 0;
  // 0 counts as 1.
  uint64_t nonce_step = 1;
};

// Hashes reach the shared counter in steps of this many (and at the end).
inline constexpr uint64_t kHashCountStep = 1'000'000;

// Ends at the first solution (sent, then the stop flag set), at the end of the lane, one
// second before the job expires or once `stop` is set. The clock is the environment's wall
// clock (util/clock.h).
void cpu_worker_loop(const LaneWork& lane, std::atomic<bool>& stop,
                     std::atomic<uint64_t>& hashes, const CandidateChannel::Sender& sender);

}  // namespace orv::rpc_miner
