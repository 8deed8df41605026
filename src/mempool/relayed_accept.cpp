#include "mempool/relayed_accept.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A submission waiting for the acceptance mutex. Whichever caller holds the mutex next takes
// every submission waiting for the same live chain and commits them together: a commit
// rewrites the whole state, so twenty peers submitting at once cost about one commit, not
// twenty, while each answer is still given only after the commit that holds its transaction.
struct Submission {
  const chain::Transaction* tx = nullptr;
  chain::Hash32 txid{};
  storage::LiveChainEntry* entry = nullptr;
  std::optional<TxAcceptOutcome> outcome;  // set by the caller that led its group
};

// One group at most this large, so that no answer waits behind an unbounded batch.
constexpr size_t kMaxGroup = 256;

struct WaitingRoom {
  std::mutex mutex;
  std::map<const PoisonMutex*, std::vector<Submission*>> waiting;
};

WaitingRoom& waiting_room() {
  // Never destroyed: a session thread may still submit during exit.
  static WaitingRoom* room = new WaitingRoom;
  return *room;
}

void enter(const PoisonMutex& mutex, Submission& submission) {
  WaitingRoom& room = waiting_room();
  std::lock_guard lock(room.mutex);
  room.waiting[&mutex].push_back(&submission);
}

// Leaves the room; gives the outcome a group leader left, if any.
std::optional<TxAcceptOutcome> leave(const PoisonMutex& mutex, Submission& submission) {
  WaitingRoom& room = waiting_room();
  std::lock_guard lock(room.mutex);
  auto it = room.waiting.find(&mutex);
  if (it != room.waiting.end()) {
    std::erase(it->second, &submission);
    if (it->second.empty()) room.waiting.erase(it);
  }
  return std::move(submission.outcome);
}

// The waiting submissions on the same live chain as `leader`, in the order they came,
// taken out of the room. Empty when a leader before it answered `leader` already.
std::vector<Submission*> take_group(const PoisonMutex& mutex, Submission& leader) {
  WaitingRoom& room = waiting_room();
  std::lock_guard lock(room.mutex);
  if (leader.outcome) return {};
  auto it = room.waiting.find(&mutex);
  if (it == room.waiting.end()) return {&leader};
  std::vector<Submission*> group;
  std::vector<Submission*> left;
  size_t others = 0;
  for (Submission* s : it->second) {
    if (s == &leader) {
      group.push_back(s);
    } else if (s->entry == leader.entry && others < kMaxGroup - 1) {
      group.push_back(s);
      ++others;
    } else {
      left.push_back(s);
    }
  }
  it->second = std::move(left);
  if (it->second.empty()) room.waiting.erase(it);
  return group;
}

void answer_all(const std::vector<Submission*>& group, std::vector<TxAcceptOutcome>& outcomes) {
  WaitingRoom& room = waiting_room();
  std::lock_guard lock(room.mutex);
  for (size_t i = 0; i < group.size(); ++i) group[i]->outcome = std::move(outcomes[i]);
}

TxAcceptOutcome rejected(const std::string& txid, std::string reason) {
  TxAcceptOutcome out;
  out.txid = txid;
  out.status = "rejected";
  out.reason = std::move(reason);
  return out;
}

// The acceptance of one group, each member answered as if it came alone: the only shared
// step is the commit, and a failed commit answers every member that needed it.
class GroupAcceptance {
 public:
  GroupAcceptance(const config::Config& config, storage::LiveChainEntry& entry,
                  const storage::ChainSaver& save, const std::vector<Submission*>& group)
      : config_(config), entry_(entry), save_(save), group_(group), outcomes_(group.size()) {
    for (size_t i = 0; i < group.size(); ++i) outcomes_[i].txid = chain::hash32_to_hex(group[i]->txid);
  }

  std::vector<TxAcceptOutcome> run() {
    std::vector<size_t> pending(group_.size());
    for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    for (int attempt = 0; attempt < 2 && !pending.empty(); ++attempt) pending = attempt_once(pending);
    if (!pending.empty()) {
      // The tip moved under both attempts.
      std::optional<Tip> tip;
      if (Result<PoisonMutex::Guard> guard = entry_.mutex.lock(); guard.ok()) tip = tip_of(entry_.chain);
      for (size_t i : pending) {
        TxAcceptOutcome& out = outcomes_[i];
        out = rejected(out.txid,
                       "canonical tip changed during transaction admission; retry delivery on "
                       "the current tip");
        if (tip) set_tip(out, *tip);
      }
    }
    return std::move(outcomes_);
  }

  // Every member answered with `reason` (the acceptance stopped half-way).
  std::vector<TxAcceptOutcome> failed(const std::string& reason) {
    for (TxAcceptOutcome& out : outcomes_) out = rejected(out.txid, reason);
    return std::move(outcomes_);
  }

 private:
  // How a member that the commit must cover is answered once it succeeded.
  enum class Needs { kAdmitted, kKnown };
  struct Saving {
    size_t index;
    Needs needs;
  };

  static void set_tip(TxAcceptOutcome& out, const Tip& tip) {
    out.height = tip.height;
    out.tip_hash = chain::hash32_to_hex(tip.hash);
  }
  void answer(size_t i, std::string status, uint32_t height, const Tip& tip, bool admitted,
              std::string reason = {}) {
    TxAcceptOutcome& out = outcomes_[i];
    out.status = std::move(status);
    out.height = height;
    out.tip_hash = chain::hash32_to_hex(tip.hash);
    out.reason = std::move(reason);
    out.admitted = admitted;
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

  // Answers what it can; gives the members that ask for another attempt.
  std::vector<size_t> attempt_once(const std::vector<size_t>& pending) {
    std::optional<chain::ChainState> snap = snapshot();
    if (!snap) {
      for (size_t i : pending) outcomes_[i] = rejected(outcomes_[i].txid, "canonical chain mutex poisoned");
      return {};
    }
    const Tip tip = tip_of(*snap);
    std::optional<bool> snap_committed;
    chain::ChainState candidate = *snap;
    std::vector<Saving> saving;
    for (size_t i : pending) {
      const Submission& s = *group_[i];
      if (std::optional<uint32_t> h = confirmed_height(*snap, s.txid)) {
        answer(i, "already_confirmed", *h, tip, false);
        continue;
      }
      if (pooled(*snap, s.txid)) {
        if (!snap_committed) snap_committed = committed(config_, *snap);
        if (*snap_committed) {
          answer(i, "already_known", tip.height, tip, false);
        } else {
          // Pooled only in memory: made durable before it is said to be known.
          saving.push_back({i, Needs::kKnown});
        }
        continue;
      }
      // A member before it in this group brought it: known once that commit is done.
      if (pooled(candidate, s.txid)) {
        saving.push_back({i, Needs::kKnown});
        continue;
      }
      if (chain::is_pool_share_transaction(*s.tx)) {
        answer(i, "rejected", tip.height, tip, false,
               "pool shares use the bounded mempool relay path, not tx-submit");
        continue;
      }
      Result<chain::Hash32> admitted = admit_transaction_to_mempool(candidate, *s.tx, config_);
      if (!admitted.ok()) {
        answer(i, "rejected", tip.height, tip, false, admitted.error().message());
        continue;
      }
      saving.push_back({i, Needs::kAdmitted});
    }
    if (saving.empty()) return {};

    if (Status saved = save_(config_, candidate); !saved.ok()) {
      std::vector<size_t> again;
      if (tip_moved(tip)) {
        for (const Saving& m : saving) again.push_back(m.index);
        return again;
      }
      const std::string text = saved.error().full_text();
      for (const Saving& m : saving) {
        answer(m.index, "rejected", tip.height, tip, false,
               (m.needs == Needs::kAdmitted ? "durable mempool commit failed: "
                                            : "durable existing-mempool commit failed: ") +
                   text);
      }
      return again;
    }
    std::optional<chain::ChainState> live = snapshot();
    if (!live) live = candidate;
    const Tip live_tip = tip_of(*live);
    std::optional<bool> live_committed;
    std::vector<size_t> again;
    for (const Saving& m : saving) {
      const chain::Hash32& txid = group_[m.index]->txid;
      const bool admitted = m.needs == Needs::kAdmitted;
      if (std::optional<uint32_t> h = confirmed_height(*live, txid)) {
        answer(m.index, "already_confirmed", *h, live_tip, admitted);
        continue;
      }
      if (pooled(*live, txid)) {
        if (admitted) {
          answer(m.index, "accepted", live_tip.height, live_tip, true);
          continue;
        }
        if (!live_committed) live_committed = committed(config_, *live);
        if (*live_committed) {
          answer(m.index, "already_known", live_tip.height, live_tip, false);
          continue;
        }
      }
      // Another writer replaced the chain between our commit and this check.
      again.push_back(m.index);
    }
    return again;
  }

  const config::Config& config_;
  storage::LiveChainEntry& entry_;
  const storage::ChainSaver& save_;
  const std::vector<Submission*>& group_;
  std::vector<TxAcceptOutcome> outcomes_;
};

}  // namespace

size_t waiting_for_acceptance(const PoisonMutex& mutex) {
  WaitingRoom& room = waiting_room();
  std::lock_guard lock(room.mutex);
  auto it = room.waiting.find(&mutex);
  return it == room.waiting.end() ? 0 : it->second.size();
}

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
  Submission mine;
  mine.tx = &tx;
  mine.txid = chain::compute_txid(tx);
  mine.entry = &entry;
  const std::string txid = chain::hash32_to_hex(mine.txid);
  enter(mutex, mine);
  Result<PoisonMutex::Guard> guard = mutex.lock();
  if (!guard.ok()) {
    // A leader that failed half-way answered its whole group before poisoning the mutex.
    if (std::optional<TxAcceptOutcome> done = leave(mutex, mine)) return std::move(*done);
    return rejected(txid, guard.error().message());
  }
  const std::vector<Submission*> group = take_group(mutex, mine);
  if (group.empty()) return *leave(mutex, mine);
  GroupAcceptance acceptance(config, entry, save, group);
  std::vector<TxAcceptOutcome> outcomes;
  try {
    outcomes = acceptance.run();
  } catch (const std::exception& e) {
    // The acceptance stopped half-way: later callers learn it from the poisoned mutex.
    guard.value().poison();
    outcomes = acceptance.failed(std::string("transaction acceptance failed: ") + e.what());
  }
  answer_all(group, outcomes);
  return *leave(mutex, mine);
}

}  // namespace orv::mempool
