#include "mempool/relayed_accept.h"

#include <exception>
#include <optional>
#include <utility>

#include "records/hashing.h"
#include "chain/transaction_rules.h"
#include "mempool/admission.h"
#include "storage/commit.h"
#include "storage/load_chain.h"

namespace orv::mempool {
namespace {

struct Tip {
  uint32_t height = 0;
  chain::Hash32 hash{};
  friend bool operator==(const Tip&, const Tip&) = default;
};

Tip tip_of(const chain::ChainState& chain) {
  return Tip{chain::chain_tip_height(chain), chain::chain_tip_hash(chain)};
}

// Height of the block (from 1; genesis is never searched) that holds the txid.
std::optional<uint32_t> confirmed_height(const chain::ChainState& chain,
                                         const chain::Hash32& txid) {
  const auto& blocks = *chain.blocks;
  for (size_t h = 1; h < blocks.size(); ++h) {
    for (const chain::Transaction& tx : blocks[h].transactions) {
      if (chain::transaction_has_txid(tx, txid)) return static_cast<uint32_t>(h);
    }
  }
  return std::nullopt;
}

bool pooled(const chain::ChainState& chain, const chain::Hash32& txid) {
  if (chain.mempool_index && chain::mempool_index_describes(*chain.mempool_index, chain.mempool)) {
    return chain.mempool_index->txid_set.count(txid) != 0;
  }
  for (const chain::Transaction& tx : *chain.mempool) {
    if (chain::transaction_has_txid(tx, txid)) return true;
  }
  return false;
}

bool committed(const config::Config& config, const chain::ChainState& chain) {
  return storage::zad_matches_chain_and_mempool(config, *chain.blocks, *chain.mempool);
}

class Acceptance {
 public:
  Acceptance(const config::Config& config, storage::LiveChainEntry& entry,
             const storage::ChainSaver& save, chain::Hash32 txid)
      : config_(config), entry_(entry), save_(save), txid_(txid) {
    outcome_.txid = chain::hash32_to_hex(txid);
  }

  TxAcceptOutcome run(const chain::Transaction& tx) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (std::optional<TxAcceptOutcome> done = attempt_once(tx)) return std::move(*done);
    }
    // The tip moved under both attempts.
    TxAcceptOutcome out = base();
    out.status = "rejected";
    out.reason =
        "canonical tip changed during transaction admission; retry delivery on the current tip";
    if (Result<PoisonMutex::Guard> guard = entry_.mutex.lock(); guard.ok()) {
      set_tip(out, tip_of(entry_.chain));
    }
    return out;
  }

  TxAcceptOutcome poisoned(std::string reason) {
    TxAcceptOutcome out = base();
    out.status = "rejected";
    out.reason = std::move(reason);
    return out;
  }

 private:
  TxAcceptOutcome base() const {
    TxAcceptOutcome out;
    out.txid = outcome_.txid;
    return out;
  }
  static void set_tip(TxAcceptOutcome& out, const Tip& tip) {
    out.height = tip.height;
    out.tip_hash = chain::hash32_to_hex(tip.hash);
  }
  TxAcceptOutcome answer(std::string status, uint32_t height, const Tip& tip, bool admitted,
                         std::string reason = {}) const {
    TxAcceptOutcome out = base();
    out.status = std::move(status);
    out.height = height;
    out.tip_hash = chain::hash32_to_hex(tip.hash);
    out.reason = std::move(reason);
    out.admitted = admitted;
    return out;
  }

  // The live chain, or nothing when its lock is poisoned.
  std::optional<chain::ChainState> snapshot() {
    Result<PoisonMutex::Guard> guard = entry_.mutex.lock();
    if (!guard.ok()) return std::nullopt;
    return entry_.chain;
  }
  // A poisoned lock counts as an unchanged tip.
  bool tip_moved(const Tip& since) {
    Result<PoisonMutex::Guard> guard = entry_.mutex.lock();
    if (!guard.ok()) return false;
    return tip_of(entry_.chain) != since;
  }

  // An outcome, or nothing to ask for another attempt.
  std::optional<TxAcceptOutcome> attempt_once(const chain::Transaction& tx) {
    std::optional<chain::ChainState> snap = snapshot();
    if (!snap) {
      TxAcceptOutcome out = base();
      out.status = "rejected";
      out.reason = "canonical chain mutex poisoned";
      return out;
    }
    const Tip tip = tip_of(*snap);
    if (std::optional<uint32_t> h = confirmed_height(*snap, txid_)) {
      return answer("already_confirmed", *h, tip, false);
    }

    if (pooled(*snap, txid_)) {
      if (committed(config_, *snap)) return answer("already_known", tip.height, tip, false);
      // Pooled only in memory: make it durable before saying it is known.
      if (Status saved = save_(config_, *snap); !saved.ok()) {
        if (tip_moved(tip)) return std::nullopt;
        return answer("rejected", tip.height, tip, false,
                      "durable existing-mempool commit failed: " + saved.error().full_text());
      }
      std::optional<chain::ChainState> live = snapshot();
      if (!live) live = *snap;
      const Tip live_tip = tip_of(*live);
      if (std::optional<uint32_t> h = confirmed_height(*live, txid_)) {
        return answer("already_confirmed", *h, live_tip, false);
      }
      if (pooled(*live, txid_) && committed(config_, *live)) {
        return answer("already_known", live_tip.height, live_tip, false);
      }
      return std::nullopt;
    }

    if (chain::is_pool_share_transaction(tx)) {
      return answer("rejected", tip.height, tip, false,
                    "pool shares use the bounded mempool relay path, not tx-submit");
    }

    chain::ChainState candidate = *snap;
    Result<chain::Hash32> admitted = admit_transaction_to_mempool(candidate, tx, config_);
    if (!admitted.ok()) {
      return answer("rejected", tip.height, tip, false, admitted.error().message());
    }
    if (Status saved = save_(config_, candidate); !saved.ok()) {
      if (tip_moved(tip)) return std::nullopt;
      return answer("rejected", tip.height, tip, false,
                    "durable mempool commit failed: " + saved.error().full_text());
    }
    std::optional<chain::ChainState> live = snapshot();
    if (!live) live = candidate;
    const Tip live_tip = tip_of(*live);
    if (std::optional<uint32_t> h = confirmed_height(*live, txid_)) {
      return answer("already_confirmed", *h, live_tip, true);
    }
    if (pooled(*live, txid_)) return answer("accepted", live_tip.height, live_tip, true);
    // Another writer replaced the chain between our commit and this check.
    return std::nullopt;
  }

  const config::Config& config_;
  storage::LiveChainEntry& entry_;
  const storage::ChainSaver& save_;
  chain::Hash32 txid_;
  TxAcceptOutcome outcome_;
};

}  // namespace

PoisonMutex& transaction_acceptance_mutex() {
  static PoisonMutex mutex("transaction acceptance");
  return mutex;
}

TxAcceptOutcome accept_relayed_transaction(const config::Config& config,
                                           storage::LiveChainEntry& entry, chain::Transaction tx) {
  return accept_relayed_transaction(config, entry, std::move(tx), storage::save_chain,
                                    transaction_acceptance_mutex());
}

TxAcceptOutcome accept_relayed_transaction(const config::Config& config,
                                           storage::LiveChainEntry& entry, chain::Transaction tx,
                                           const storage::ChainSaver& save, PoisonMutex& mutex) {
  const chain::Hash32 txid = chain::compute_txid(tx);
  Acceptance acceptance(config, entry, save, txid);
  Result<PoisonMutex::Guard> guard = mutex.lock();
  if (!guard.ok()) return acceptance.poisoned(guard.error().message());
  try {
    return acceptance.run(tx);
  } catch (const std::exception& e) {
    // The acceptance stopped half-way: later callers learn it from the poisoned mutex.
    guard.value().poison();
    return acceptance.poisoned(std::string("transaction acceptance failed: ") + e.what());
  }
}

}  // namespace orv::mempool
