#pragma once
// The process-wide home of each running node's committed chain, keyed by the canonical path
// of its data directory. Readers take a snapshot or are told the chain is busy; they never
// wait for a writer. A saver never waits either: a chain that cannot be applied at once is
// parked and applied by a background publisher, at most one per key.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chain/chain_state.h"
#include "config/config.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::storage {

// One node's live chain. The node runner creates it, keeps it alive while it runs and reads
// or replaces `chain` only while holding `mutex`; a holder whose change fails half-way
// poisons the guard.
struct LiveChainEntry {
  explicit LiveChainEntry(chain::ChainState initial) : chain(std::move(initial)) {}
  LiveChainEntry(const LiveChainEntry&) = delete;
  LiveChainEntry& operator=(const LiveChainEntry&) = delete;

  PoisonMutex mutex{"live chain"};
  chain::ChainState chain;
};

// Key text to a weak reference: the registry never keeps an entry alive.
class LiveChainRegistry {
 public:
  static LiveChainRegistry& instance();

  // Registers `entry` under the key of `data_dir`, replacing the key's previous reference.
  // Fails with "live chain registry poisoned".
  Status register_entry(const std::filesystem::path& data_dir,
                        const std::shared_ptr<LiveChainEntry>& entry);
  // The live entry of `key`; a dead one is removed. Nothing when the registry is poisoned.
  std::shared_ptr<LiveChainEntry> find(const std::string& key);
  // True when no key is registered (or the registry is poisoned): find() can give nothing.
  bool empty();

  // For a holder that must report a half-done change of the map.
  PoisonMutex& mutex() { return mutex_; }

 private:
  LiveChainRegistry() = default;
  PoisonMutex mutex_{"live chain registry"};
  std::unordered_map<std::string, std::weak_ptr<LiveChainEntry>> entries_;
};

// The absolute path of `data_dir` with every symbolic link and "." or ".." resolved; the
// plain absolute path when it cannot be resolved (a directory that does not exist yet).
std::string canonical_registry_key(const std::filesystem::path& data_dir);

// The live entry serving `data_dir`, or nothing.
std::shared_ptr<LiveChainEntry> live_chain_registry_get(const std::filesystem::path& data_dir);

// The refusal of a snapshot while another thread holds the live chain.
inline constexpr std::string_view kLiveChainBusy = "live chain snapshot is busy; retry after the active writer";

// A copy of the live chain without waiting; nothing when no node of this process serves the
// directory. Fails with "live chain snapshot is busy; retry after the active writer" or
// "live chain mutex poisoned".
Result<std::optional<chain::ChainState>> try_snapshot_live_chain(const std::filesystem::path& data_dir);

// Offers a newly committed chain to the live entry of the configured data directory: applied
// at once when the entry is free, else parked for the publisher. Never waits, never fails.
void publish_live_chain(const config::Config& config, const chain::ChainState& chain);

// Applies `newer` to `current`: with equal tips a newer mempool that holds every transaction
// of the current one is taken as it stands, and otherwise the two are merged through the
// mempool rebuild; different tips replace `current` only when `newer` has strictly more work (or, when a work
// cannot be computed, a strictly greater height).
void swap_live_chain(const config::Config& config, chain::ChainState& current, const chain::ChainState& newer);

// Starts the publisher thread of `key` unless one runs already.
void start_live_chain_publisher(const config::Config& config, const std::string& key);

// Body of the publisher thread: applies parked chains of `key` until none is left.
void run_live_chain_publisher(const config::Config& config, const std::string& key);

// Waits until no publisher thread runs; false when `timeout` passed first. For tests and
// orderly shutdown.
bool wait_for_live_chain_publishers(std::chrono::milliseconds timeout);

}  // namespace orv::storage
