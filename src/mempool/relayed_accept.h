#pragma once
// Durable acceptance of a transaction a peer submits and waits on: it is admitted to a copy
// of the live chain, that copy is committed, and the answer is given only once the live
// chain holds the committed mempool. "accepted" and "already_known" therefore always name
// a transaction in a mempool that is on disk. Submissions that wait for the acceptance mutex
// together share one commit: each is answered as if it came alone, after the commit that
// holds it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "records/records.h"
#include "config/config.h"
#include "storage/block_connect.h"
#include "storage/live_registry.h"
#include "util/mutex.h"

namespace orv::mempool {

struct TxAcceptOutcome {
  std::string txid;    // 64 lowercase hexadecimal digits
  std::string status;  // "accepted", "already_known", "already_confirmed" or "rejected"
  uint32_t height = 0;
  std::string tip_hash;  // empty where no chain could be read
  std::string reason;    // set for "rejected" only
  // True only when this call admitted the transaction and committed the mempool holding it.
  bool admitted = false;
};

// The process-wide "transaction acceptance" mutex that serialises every acceptance (or group
// of acceptances sharing a commit).
PoisonMutex& transaction_acceptance_mutex();

// Accepts `tx` into the live chain of `entry` (the registered entry of the configured data
// directory), committing with storage::save_chain. Never fails: problems are "rejected".
TxAcceptOutcome accept_relayed_transaction(const config::Config& config,
                                           storage::LiveChainEntry& entry, chain::Transaction tx);

// The same with the commit step and the serialising mutex given, so that tests can put
// another writer between a snapshot and its commit. Callers that wait on the same mutex for
// the same entry are grouped under the commit step of the one that leads the group.
TxAcceptOutcome accept_relayed_transaction(const config::Config& config,
                                           storage::LiveChainEntry& entry, chain::Transaction tx,
                                           const storage::ChainSaver& save, PoisonMutex& mutex);

// How many submissions wait for `mutex` now (tests: a group forms from them).
size_t waiting_for_acceptance(const PoisonMutex& mutex);

}  // namespace orv::mempool
