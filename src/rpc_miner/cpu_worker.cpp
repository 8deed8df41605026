/*
 * Searches one lane of nonces for a header hash that meets the target and reports a find through a
 * channel. The worker hashes in passes, adds its counts to a shared total in portions, and ends on
 * a find, the stop flag, the job's expiry or the end of the lane. The channel counts its live
 * senders under the same mutex as its queue, so the receiver can tell a quiet moment from the end
 * of all work.
 */
#include "rpc_miner/cpu_worker.h"

#include <algorithm>

#include "mining/header_hasher.h"
#include "util/clock.h"
#include "util/text.h"

namespace orv::rpc_miner {
namespace {

// One past the largest 32-bit nonce, which is why nonces are counted in 64 bits.
constexpr uint64_t kNonceEnd = uint64_t{1} << 32;
// The kernel hashes this many nonces per pass; the stop flag is read before each pass.
constexpr size_t kBatch = mining::HeaderHasher::kLanes;
// Passes between clock reads: about a tenth of a millisecond of hashing, far inside the
// one-second expiry margin, while a clock read per nonce would cost a share of the rate.
constexpr uint32_t kPassesPerClockRead = 256;

// A clock before 1970 counts as 0. For an expiry of 100, second 98 still passes and 99 does not.
bool within_expiry_margin(uint64_t expires_at_unix) {
  const int64_t now = wall_clock()->now_unix_secs();
  const uint64_t unix_now = now < 0 ? 0 : static_cast<uint64_t>(now);
  return unix_now + 1 < expires_at_unix;
}

}  // namespace

CandidateChannel::Sender::Sender(std::shared_ptr<CandidateChannel> channel)
    : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

// A copy of a sender that was reset has no channel and counts for nothing.
CandidateChannel::Sender::Sender(const Sender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

// The parameter brings its own count; after the swap its destructor gives up the one this sender
// held.
CandidateChannel::Sender& CandidateChannel::Sender::operator=(Sender other) noexcept {
  std::swap(channel_, other.channel_);
  return *this;
}

CandidateChannel::Sender::~Sender() { reset(); }

void CandidateChannel::Sender::reset() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex_);
    --channel_->senders_;
  }
  // Notified while channel_ still holds the channel, since dropping the pointer may destroy it.
  // The wake-up lets a waiting receiver notice that the last sender has gone.
  channel_->changed_.notify_all();
  channel_.reset();
}

// Needs a sender that has not been reset, as reset() leaves channel_ null.
void CandidateChannel::Sender::send(FoundCandidate candidate) const {
  {
    std::lock_guard lock(channel_->mutex_);
    channel_->queue_.push_back(std::move(candidate));
  }
  channel_->changed_.notify_all();
}

CandidateChannel::Received CandidateChannel::receive(std::chrono::milliseconds wait,
                                                     FoundCandidate& out) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return !queue_.empty() || senders_ == 0; });
  // The queue is checked before the sender count, so candidates sent before the last sender left
  // are still delivered.
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Received::kCandidate;
  }
  return senders_ == 0 ? Received::kClosed : Received::kTimedOut;
}

CandidateChannel::Sender make_candidate_channel(std::shared_ptr<CandidateChannel>& receiver) {
  receiver = std::make_shared<CandidateChannel>();
  return CandidateChannel::Sender(receiver);
}

void cpu_worker_loop(const LaneWork& lane, std::atomic<bool>& stop,
                     std::atomic<uint64_t>& hashes, const CandidateChannel::Sender& sender) {
  chain::BlockHeaderBytes header{};
  std::copy(lane.header_prefix.begin(), lane.header_prefix.end(), header.begin());
  const mining::HeaderHasher hasher(header);
  // A step of 0 would hash the same nonce again and again, so it is taken as 1.
  const uint64_t step = std::max<uint64_t>(lane.nonce_step, 1);
  // A lane holds at most 2^32 nonces, so the worker's own count never nears its limit.
  uint64_t worker_hashes = 0;
  uint64_t uncounted = 0;
  uint64_t nonce = lane.first_nonce;
  bool lane_ends = false;
  uint32_t passes_to_clock = 0;
  std::array<uint32_t, kBatch> nonces{};
  chain::Hash32 digest;
  while (!lane_ends && nonce < kNonceEnd && !stop.load(std::memory_order_relaxed)) {
    // Starts at 0, so the clock is read before the first pass and an expired job costs no hashing.
    if (passes_to_clock == 0) {
      if (!within_expiry_margin(lane.expires_at_unix)) break;
      passes_to_clock = kPassesPerClockRead;
    }
    --passes_to_clock;
    size_t count = 0;
    while (count < kBatch && nonce < kNonceEnd) {
      nonces[count++] = static_cast<uint32_t>(nonce);
      // A huge step could wrap round to a low nonce; the lane ends instead, after the nonces
      // already gathered are hashed.
      if (__builtin_add_overflow(nonce, step, &nonce)) {
        lane_ends = true;
        break;
      }
    }
    if (auto hit = hasher.first_meeting_target(nonces, count, lane.target, digest)) {
      // The hit is an index into this pass, so index 3 adds 4 hashes.
      worker_hashes += *hit + 1;
      hashes.fetch_add(uncounted + *hit + 1, std::memory_order_relaxed);
      sender.send(FoundCandidate{lane.job_id, hex_encode(digest.data(), digest.size()),
                                 worker_hashes, lane.height, nonces[*hit]});
      // Set after the send, so the candidate is already queued when others see the flag.
      stop.store(true);
      return;
    }
    worker_hashes += count;
    uncounted += count;
    if (uncounted >= kHashCountStep) {
      hashes.fetch_add(uncounted, std::memory_order_relaxed);
      uncounted = 0;
    }
  }
  // Adds the remainder below kHashCountStep, which would otherwise be missing from the total.
  hashes.fetch_add(uncounted, std::memory_order_relaxed);
}

}  // namespace orv::rpc_miner
