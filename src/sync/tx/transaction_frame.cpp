#include "sync/tx/transaction_frame.h"

#include "config/config.h"
#include "mempool/admission.h"
#include "p2p/delivery/delivery_outbox.h"
#include "platform/user_file_lock.h"
#include "records/hashing.h"
#include "storage/chain_update_lock.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/writer_lock.h"
#include "sync/adoption/adoption.h"
#include "sync/tx/tx_guard_network.h"
#include "wallet/tx_guard.h"

namespace orv::sync {

Status guard_before_transaction(const config::Config& config) {
  if (!config.p2p.enabled) return {};
  const std::unique_ptr<wallet::TxGuardNetwork> network = make_tx_guard_network();
  Result<wallet::GuardSyncReport> report = wallet::guard_transaction_creation(config, *network);
  if (!report.ok())
    return std::move(report).error().context("transaction parent/synchronization guard failed");
  return {};
}

Result<chain::ChainState> reconcile_outbox_into_saved_chain(const config::Config& config) {
  // Under the chain update lock from the load to the save, so that the save keeps what
  // another process admitted meanwhile.
  ORV_ASSIGN_OR_RETURN(const platform::UserFileLock update, storage::lock_chain_update(config));
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  // Reconciliation reads a copy while the transactions it gives back go into the chain that
  // is then saved.
  const chain::ChainState view = chain;
  Result<p2p::OutboxReconcileSummary> reconciled =
      p2p::reconcile_pending_txs(config, view, [&](const chain::Transaction& tx) -> Status {
        ORV_TRY(mempool::admit_transaction_to_mempool(chain, tx, config));
        return {};
      });
  if (reconciled.ok() && reconciled->readmitted > 0) ORV_TRY(storage::save_chain(config, chain));
  return chain;
}

Result<SentTransaction> run_transaction_frame(const config::Config& config, std::string_view origin,
                                              const TransactionBuild& build,
                                              const TransactionFrameHooks& hooks) {
  if (hooks.guard) ORV_TRY(hooks.guard(config));
  SentTransaction sent;
  // The txid shown, and whether it is known never to have been saved.
  std::optional<chain::Hash32> shown;
  bool shown_unsaved = false;
  // The chain with the new transaction is saved before anything leaves the node, and only
  // once the outbox has said it takes it: once the transaction is out, the caller must
  // report it whatever happens next, or a user who tries again pays twice. Until then
  // nothing is out, so a commit of a node running on this directory is waited for and the
  // transaction built again on what it committed.
  //
  // The chain update lock is held from the chain's load to the save of the admission, so that
  // this transaction is built on what every other one of the data directory saved before it:
  // no coin that another spends is offered again. It is taken after the guard, whose repair
  // may take long, and released before delivery, which waits for peers.
  Status saved = [&]() -> Status {
    ORV_ASSIGN_OR_RETURN(const platform::UserFileLock update, storage::lock_chain_update(config));
    return storage::retry_while_writer_busy_or([&]() -> Status {
      // An attempt runs again only after a save that a node's commit kept out.
      shown_unsaved = shown.has_value();
      ORV_ASSIGN_OR_RETURN(sent.chain, storage::load_chain(config));
      ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
      ORV_ASSIGN_OR_RETURN(sent.tx, build(sent.chain, wallet));
      if (hooks.built) ORV_TRY(hooks.built(sent.tx, chain::compute_txid(sent.tx)));
      ORV_ASSIGN_OR_RETURN(sent.txid,
                           mempool::admit_transaction_to_mempool(sent.chain, sent.tx, config));
      // The saved mempool lets the transaction out (a node relays it and miners take it), so
      // the outbox is asked first whether it takes it: a refusal afterwards would leave a
      // payment the user was told failed. A refusal here saves nothing, so nothing is shown.
      ORV_TRY(p2p::check_outbox_accepts(config, sent.chain, sent.tx));
      // From the save on the transaction may be out: its txid is shown before it starts.
      if (shown != sent.txid) {
        if (hooks.show) hooks.show(sent.txid, shown);
        shown = sent.txid;
      }
      shown_unsaved = false;
      Status committed = storage::save_chain(config, sent.chain);
      if (!committed.ok() && (storage::is_writer_lock_busy(committed.error()) ||
                              sync::is_storage_refusal(committed.error())))
        shown_unsaved = true;
      return committed;
    },
    // A node on this directory committed a block after the load: the engine refused the
    // older chain before writing anything, so the payment is built again on the node's tip
    // rather than failing a user who did nothing wrong.
    [](const Error& error) { return sync::is_storage_refusal(error); });
  }();
  if (!saved.ok()) {
    // Shown, and then known never saved (a later attempt failed before its save): the user is
    // told it did not go out. A save that failed in its course may still have committed, and
    // is only reported.
    if (shown && shown_unsaved && hooks.unsaved) hooks.unsaved(*shown);
    return std::move(saved).error();
  }
  // The saved transaction has left the node whatever happens here: the acknowledgement
  // count, or why the outbox did not take it after all (it changed since the check, or
  // could not be written).
  Result<uint64_t> acknowledged = p2p::deliver_transaction_durably(config, sent.chain, sent.tx, origin);
  if (acknowledged.ok()) {
    sent.acknowledged = *acknowledged;
  } else {
    sent.outbox_failure = std::move(acknowledged).error();
  }
  return sent;
}

}  // namespace orv::sync
