#pragma once
// The durable outbox "wallet-pending-txs.json": the wallet's own transactions that still have
// to reach the network, kept across restarts until peers acknowledge them and the chain
// confirms them.
//
// Locks, in this order: the pending-transaction mutex (threads of one process), the outbox's
// cross-process file lock (platform/user_file_lock.h), then the storage mutex inside each
// load and save. Every read-change-write holds the first two across load, change and save
// (PendingTxLock, update_pending_tx_file); plain readers call load_pending_tx_file alone.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/user_file_lock.h"
#include "records/records.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::wallet {

inline constexpr uint32_t kPendingTxFileVersion = 2;
inline constexpr std::string_view kPendingTxNetworkMismatch = "pending tx network mismatch";

struct PendingTxRecord {
  chain::Hash32 txid{};
  chain::Transaction tx;
  std::string label;
  uint32_t created_height = 0;
  uint64_t created_unix = 0;
  uint64_t last_rebroadcast_unix = 0;
  uint32_t confirmations_required = 0;
  // The members below may be absent in a file; they read as 0 or empty.
  uint64_t delivery_attempts = 0;
  uint64_t last_delivery_attempt_unix = 0;
  uint64_t next_delivery_retry_unix = 0;
  uint64_t peer_ack_count = 0;
  uint64_t official_seed_ack_count = 0;
  std::string last_ack_status;
  uint32_t last_ack_height = 0;
  std::string last_ack_tip;
  std::string last_rejection_reason;
  uint64_t delivered_unix = 0;
  friend bool operator==(const PendingTxRecord&, const PendingTxRecord&) = default;
};

struct PendingTxFile {
  uint32_t version = kPendingTxFileVersion;
  std::string network;
  // In the order they were added.
  std::vector<PendingTxRecord> txs;
  friend bool operator==(const PendingTxFile&, const PendingTxFile&) = default;
};

// The process-wide pending-transaction mutex ("pending transaction mutex poisoned").
PoisonMutex& pending_tx_mutex();

// Holds the pending-transaction mutex and the outbox's file lock for one read-change-write.
// A holder whose change fails half-way calls poison() so that later lockers refuse.
class PendingTxLock {
 public:
  PendingTxLock(PendingTxLock&&) noexcept = default;
  void poison() { guard_.poison(); }

 private:
  friend Result<PendingTxLock> lock_pending_txs(const config::Config& config);
  PendingTxLock(PoisonMutex::Guard guard, platform::UserFileLock file_lock)
      : guard_(std::move(guard)), file_lock_(std::move(file_lock)) {}
  PoisonMutex::Guard guard_;
  platform::UserFileLock file_lock_;
};

// Waits for both locks of `node.data_dir`'s outbox, creating the data directory when missing.
Result<PendingTxLock> lock_pending_txs(const config::Config& config);

// The outbox of `node.data_dir`; a missing file gives an empty outbox (version 2, the
// configured network) and writes nothing. "pending tx network mismatch" for another network.
Result<PendingTxFile> load_pending_tx_file(const config::Config& config);

// Replaces the outbox with `file` as given (version included); flushed with its directory.
// Callers that loaded what they save hold a PendingTxLock.
Status save_pending_tx_file(const config::Config& config, const PendingTxFile& file);

// One load-change-save under a PendingTxLock. Nothing is written when `change` fails or
// returns false (nothing changed).
Status update_pending_tx_file(const config::Config& config,
                              const std::function<Result<bool>(PendingTxFile&)>& change);

// Runs `change` on the outbox under the same locks as update_pending_tx_file and writes
// nothing: what that update would refuse (a lock or file that cannot be had, an outbox of
// another network, a change that fails), known before anything depends on the update.
Status check_pending_tx_update(const config::Config& config,
                               const std::function<Result<bool>(PendingTxFile&)>& change);

// Adds one delivery attempt's outcome to the first record with `txid` and saves with
// version 2. Counters saturate; false (and nothing written) when no record carries the id.
Result<bool> record_delivery_attempt(const config::Config& config, const chain::Hash32& txid,
                                     uint64_t attempts, uint64_t peer_acks,
                                     uint64_t official_seed_acks, std::string_view status,
                                     uint32_t ack_height, std::string_view ack_tip,
                                     std::string_view rejection_reason, bool delivered,
                                     uint64_t next_retry_unix);

// The file's pretty text (no line break after the final brace), or its compact form.
std::string pending_tx_file_to_json(const PendingTxFile& file, bool pretty = true);

// Readers: each record as an object or as an array of its values in field order; white
// space around the top value only. Errors end with " at line L column C".
Result<PendingTxFile> read_pending_tx_file_json(std::string_view text);
Result<std::vector<PendingTxRecord>> read_pending_tx_record_json(std::string_view text);

// Saturating u64 addition, for the outbox counters.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace orv::wallet
