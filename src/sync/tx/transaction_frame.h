#pragma once
// The one road of every transaction a user makes (a daemon command, a desktop window): the
// guard, then chain and wallet loaded, the build, admission, the outbox's consent and the save,
// then durable delivery under the caller's origin. The callers differ only in how they show
// what is happening, which they do through the hooks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "chain/chain_state.h"
#include "records/records.h"
#include "util/result.h"
#include "wallet/wallet_file.h"

namespace orv::config {
struct Config;
}

namespace orv::sync {

// What the frame leaves once a transaction has been saved and handed to the outbox: the
// chain with it in the mempool, the transaction, and how its delivery went.
struct SentTransaction {
  chain::ChainState chain;
  chain::Transaction tx;
  chain::Hash32 txid{};
  uint64_t acknowledged = 0;
  std::optional<Error> outbox_failure;  // the outbox did not take the saved transaction
};

// Builds the signed transaction on the loaded chain and wallet; it may run again when a
// node's commit came first.
using TransactionBuild = std::function<Result<chain::Transaction>(const chain::ChainState& chain,
                                                                  const wallet::WalletFile& wallet)>;

struct TransactionFrameHooks {
  // The storage/repair gate, before anything is loaded; its error ends the frame.
  std::function<Status(const config::Config&)> guard;
  // A built transaction, before admission; an error ends the frame with nothing stored (a
  // secret the transaction depends on is made durable here).
  std::function<Status(const chain::Transaction& tx, const chain::Hash32& txid)> built;
  // Once admission and the outbox's consent took the transaction, before the save can let it
  // out; `replaced` is an earlier attempt's txid that was shown and never saved.
  std::function<void(const chain::Hash32& txid, const std::optional<chain::Hash32>& replaced)> show;
  // The save failed after `txid` was shown, and it is known never to have been saved.
  std::function<void(const chain::Hash32& txid)> unsaved;
};

// An error means nothing has left the node; once a result is returned the transaction has,
// and the caller must report it as sent (an outbox failure is a warning, not a failure). The
// transactions of one data directory run the frame one at a time from the chain's load to the
// save (storage/chain_update_lock.h).
Result<SentTransaction> run_transaction_frame(const config::Config& config, std::string_view origin,
                                              const TransactionBuild& build,
                                              const TransactionFrameHooks& hooks);

// Under the chain update lock: the saved chain, with the outbox's still unconfirmed
// transactions that had fallen out of its mempool admitted again (and then saved). A failed
// reconciliation only leaves them out; a failed load or save is returned.
Result<chain::ChainState> reconcile_outbox_into_saved_chain(const config::Config& config);

// The guard every interactive caller runs: only with P2P on, with this process's view of the
// network, its failure worded for the user.
Status guard_before_transaction(const config::Config& config);

}  // namespace orv::sync
