#pragma once
// Passing news on: blocks, transactions and adopted chains that a session took in go to other
// peers on worker threads of their own, so the session never waits on anyone. The workers are
// bounded: at most 8 transaction and 4 block diffusions run at once, each pool queues at most
// 1,024 jobs, and a full queue drops its oldest job (counted), so a flood of valid news
// cannot start thousands of threads. Workers exist only while there is work.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/relay/block_relay.h"
#include "p2p/session/intake.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

inline constexpr size_t kTxDiffusionWorkers = 8;
inline constexpr size_t kBlockDiffusionWorkers = 4;
inline constexpr size_t kDiffusionQueueCapacity = 1024;
inline constexpr size_t kDiffusionTxDialLimit = 8;
inline constexpr size_t kRelayMempoolMessageCap = 512;
inline constexpr uint32_t kRecentChainDepth = 128;
inline constexpr std::chrono::seconds kDiffusionConnectTimeout{2};
inline constexpr std::chrono::seconds kSyncChainDiffusionBudget{6};

// A bounded pool: jobs wait in a queue of `capacity`; at most `workers` threads run them.
// A worker takes the name of the job it runs, and ends when the queue is empty.
class DiffusionPool {
 public:
  DiffusionPool(size_t workers, size_t capacity);
  ~DiffusionPool();
  DiffusionPool(const DiffusionPool&) = delete;
  DiffusionPool& operator=(const DiffusionPool&) = delete;

  // Queues the job, dropping the oldest one when the queue is full; starts a worker when
  // fewer than the bound run. A worker that cannot start is reported on standard error
  // ("{name} worker allocation failed: {error}") and its job dropped when no worker remains.
  void submit(std::string thread_name, std::function<void()> job);

  uint64_t dropped() const { return dropped_.load(); }
  size_t running() const;
  // Waits until no job is queued or running; false when `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  struct Job {
    std::string name;
    std::function<void()> run;
  };
  void work();

  const size_t max_workers_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  size_t workers_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

// The node's diffusion on the bounded pools. Every method returns at once.
class RelayDiffusion final : public Diffusion {
 public:
  RelayDiffusion();

  // "orv-block-diffusion": a relay without persistence that skips the source.
  void diffuse_block(const config::Config& config, const chain::Block& block,
                     std::string_view source) override;
  // "orv-tx-diffusion": a non-durable delivery pass to 8 targets that skips the source.
  void diffuse_transaction(const config::Config& config, const chain::Transaction& tx,
                           std::string_view source) override;
  // relay_transactions_to_peers on a transaction worker; the count is dropped.
  void relay_transactions(const config::Config& config, std::vector<chain::Transaction> txs,
                          std::string_view skip, uint64_t fan_out) override;
  // Parked by the environment's parker while the thread holds the catch-up writer (so that the
  // push announces the committed chain, once for several adoptions under one hold), else
  // "orv-sync-chain-diffusion" now.
  void queue_chain_diffusion(const config::Config& config, std::string_view source) override;
  // "orv-sync-chain-diffusion": the recent-chain push within 6 s.
  void spawn_sync_chain_diffusion(const config::Config& config, std::string source);
  // "orv-block-chain-diffusion": the block relay, then the recent-chain push.
  void spawn_block_chain_diffusion(const config::Config& config, chain::Block block,
                                   std::string source);

  // Replaces the relay's dial list (tests).
  void set_dial_list_for_tests(RelayDialList dial_list);

  DiffusionPool& tx_pool() { return tx_pool_; }
  DiffusionPool& block_pool() { return block_pool_; }

 private:
  DiffusionPool tx_pool_;
  DiffusionPool block_pool_;
  std::mutex mutex_;
  RelayDialList dial_list_;
  RelayDialList dial_list();
};

// The process's diffusion.
RelayDiffusion& process_diffusion();

// One version and one mempool message (the first 512) to each of the first `fan_out` dial
// targets except the source; nothing is read. Gives the number of peers that took both.
Result<uint64_t> relay_transactions_to_peers(const config::Config& config,
                                             const std::vector<chain::Transaction>& txs,
                                             std::optional<std::string> source, uint64_t fan_out,
                                             const RelayDialList& dial_list = {});

// Version, tip inv, headers and chain of the last 128 blocks to each of
// min(max(max_outbound_peers, 16), 48) dial targets except the source; nothing is read.
// Gives the number of peers that took all four.
Result<uint64_t> push_recent_chain_to_peers(const config::Config& config,
                                            std::optional<std::string> source,
                                            const RelayDialList& dial_list = {});

}  // namespace orv::p2p
