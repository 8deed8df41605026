/*
 * Mines blocks on the saved chain, one full round per block. A round passes the safety guard,
 * reloads the chain, builds a candidate, searches its nonces, passes the submit guard, commits and
 * then relays. Guards, relay and the test hooks come in through the collaborators, so the same
 * loop runs against real or replaced services. The chain state held by the loop is replaced at
 * each reload and again at the commit, so heights and hashes have to be read from it at the right
 * moment. Any error before the relay ends the command, while blocks already committed stay.
 */
#include "orvd/mine_command.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

#include "builders/send_builders.h"
#include "chain/chain_state.h"
#include "chain/difficulty.h"
#include "config/config.h"
#include "mining/header_hasher.h"
#include "mining/mining_guards.h"
#include "orvd/mine_command_services.h"
#include "platform/user_file_lock.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/block_connect.h"
#include "storage/chain_update_lock.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/writer_lock.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

// Hashes between two duty-cycle pauses.
constexpr uint64_t kHashesPerPause = 10000;

// Caps the sum at the largest value instead of wrapping: with a one below the maximum and b = 5, a
// exceeds maximum - 5 and the maximum is returned. The test subtracts because a + b could itself
// wrap.
uint64_t saturating_sum(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

const wallet::WalletKey* default_key(const wallet::WalletFile& wallet) {
  if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) return nullptr;
  return &wallet.keys[*wallet.default_index];
}

// The given address, else the wallet's default key, created (and announced) when the wallet
// has none.
Result<chain::Address> choose_payout(const config::Config& config, const chain::ChainState& chain,
                                     const std::optional<std::string>& payout) {
  // The wallet is loaded even though its content is not used for a given address, so an unreadable
  // wallet stops the command here.
  if (payout) {
    ORV_TRY(wallet::load_wallet_file(config));
    return chain::parse_address_with_prefix(*payout, config.network.address_prefix);
  }
  ORV_ASSIGN_OR_RETURN(const DefaultMinerKey key, ensure_default_miner_key(config, chain, "miner"));
  if (key.created) std::printf("created miner address: %s\n", key.key.address.c_str());
  return chain::parse_address_with_prefix(key.key.address, config.network.address_prefix);
}

}  // namespace

// The key is created under the wallet's file lock, so a key another process added meanwhile
// is used instead of a second one.
Result<DefaultMinerKey> ensure_default_miner_key(const config::Config& config,
                                                 const chain::ChainState& chain,
                                                 std::string_view label) {
  ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
  // The usual case ends here, without entering the update cycle.
  if (const wallet::WalletKey* key = default_key(wallet)) return DefaultMinerKey{*key, false};
  bool created = false;
  ORV_TRY(wallet::update_wallet_file(config, [&](wallet::WalletFile& current) -> Status {
    // Copied out first, so that if the check below finds a key added meanwhile, the lookup after
    // the update sees that key too.
    wallet = current;
    if (default_key(current) != nullptr) return {};
    ORV_TRY(wallet::create_wallet_key(current, config, std::string(label),
                                      chain::chain_tip_height(chain)));
    created = true;
    // Copied again because the earlier copy predates the new key; without this the lookup below
    // would find none and report an empty wallet.
    wallet = current;
    return {};
  }));
  const wallet::WalletKey* key = default_key(wallet);
  if (key == nullptr) return Error("wallet empty");
  // The key is copied into the result, since the pointer leads into a wallet that ends with this
  // function.
  return DefaultMinerKey{*key, created};
}

void report_delivery(const Result<p2p::BlockRelayReport>& delivery) {
  // A failed delivery is a warning only; the block is already in the local chain by the time this
  // is called.
  if (!delivery.ok()) {
    std::fprintf(stderr, "block delivery warning: %s; automatic retry remains active\n",
                 delivery.error().full_text().c_str());
    return;
  }
  const std::string summary = delivery_summary(*delivery);
  if (p2p::is_block_relay_delivered(*delivery))
    std::printf("block_delivery: %s\n", summary.c_str());
  else
    std::printf("block_delivery_pending: %s; automatic retry is active\n", summary.c_str());
}

// A node running on this data directory commits too (blocks and transactions it takes in),
// each time under the writer lock for a moment: the found block waits for such a commit
// instead of failing the command, and is then tested against the tip that commit left. The
// block joins the chain as saved last under the chain update lock, so that what another
// command admitted while the block was searched stays in the saved mempool.
Result<chain::Hash32> commit_found_block(const config::Config& config, chain::ChainState& held,
                                         const chain::Block& block, uint32_t parent_height,
                                         const MineHooks& hooks, std::string_view stale_prefix) {
  const chain::Hash32& parent_hash = block.header.prev_block_hash;
  // One whole try: take the update lock, reload, compare the tip, save. The order matters, as a
  // chain read before the lock could change before the save. The lock is released when the try
  // ends, so other commands can proceed between tries and each retry judges the tip afresh.
  auto attempt = [&]() -> Result<chain::Hash32> {
    ORV_ASSIGN_OR_RETURN(const platform::UserFileLock update, storage::lock_chain_update(config));
    ORV_ASSIGN_OR_RETURN(held, storage::load_chain(config));
    // Both height and hash must match. If the candidate was built on #100 and another commit has
    // moved the tip to #101, or put a different block at #100, the found block is refused.
    if (chain::chain_tip_height(held) != parent_height || chain::chain_tip_hash(held) != parent_hash)
      return Error(fmt::format(
          "{}block became stale before submit: local tip is #{} {}, candidate parent was #{} {}",
          stale_prefix, chain::chain_tip_height(held), chain::hash32_to_hex(chain::chain_tip_hash(held)),
          parent_height, chain::hash32_to_hex(parent_hash)));
    return storage::accept_block_and_save(config, held, block, storage::save_chain);
  };
  if (!hooks.writer_busy) return storage::retry_while_writer_busy(attempt);
  for (;;) {
    // Returns on success, on an error other than a busy writer, or when the hook declines another
    // try; in the last case the caller receives the busy error itself.
    Result<chain::Hash32> hash = attempt();
    if (hash.ok() || !storage::is_writer_lock_busy(hash.error()) || !hooks.writer_busy()) return hash;
  }
}

std::string delivery_summary(const p2p::BlockRelayReport& r) {
  // The first figure adds two of the others: 3 accepted and 2 already known give acknowledged=5.
  return fmt::format(
      "acknowledged={} official_acknowledged={} direct_ack_peers={} accepted={} already_known={} "
      "stale_parent={} rejected={} legacy_sent={} timed_out={} attempts={} official_attempts={}",
      saturating_sum(r.accepted, r.already_known), r.official_acknowledgements,
      p2p::count_distinct_block_acks(r.results, p2p::AckClass::kDirectPeers), r.accepted,
      r.already_known, r.stale_parent, r.rejected, r.legacy_sent, r.timed_out, r.attempts,
      r.official_attempts);
}

Result<bool> search_block_nonces(chain::Block& block, uint8_t duty, uint64_t& hashes,
                                 uint64_t max_nonces) {
  ORV_ASSIGN_OR_RETURN(chain::TargetBytes target, chain::compact_to_target_bytes(block.header.bits));
  const mining::HeaderHasher hasher(block.header);
  // A duty of 25 gives a 75 ms pause. The subtraction needs a duty of at most 100, which run_mine
  // checks before it searches.
  const auto pause = std::chrono::milliseconds(100 - duty);
  uint64_t next = 0;
  // A nonce has 32 bits, so the search ends at 2^32 whatever the caller allows. The counter has 64
  // bits so that it can reach that end, and the casts below lose nothing because they happen only
  // below it.
  const uint64_t stop = std::min<uint64_t>(max_nonces, uint64_t{1} << 32);
  // The span follows the running total in hashes, not the nonce: a total of 12,500 leaves 7,500
  // until the next pause. A total carried over from an earlier call therefore keeps the pauses
  // evenly spaced.
  while (next < stop) {
    // Up to the next multiple of 10,000 hashes, where the pause falls.
    const uint64_t span = std::min(kHashesPerPause - hashes % kHashesPerPause, stop - next);
    std::optional<uint32_t> found =
        hasher.find_nonce(static_cast<uint32_t>(next), span, target);
    const uint64_t end = next + span;
    if (found) {
      // Only the misses before the winning nonce are added: a span starting at 20,000 with a hit
      // at 20,005 adds 5.
      hashes = saturating_sum(hashes, *found - next);
      block.header.nonce = *found;
      return true;
    }
    hashes = saturating_sum(hashes, end - next);
    next = end;
    // A last span cut short by the end of the range usually misses the multiple and does not
    // sleep; its remainder counts toward the next call. From zero, a full range ends at
    // 4,294,967,296, so the next call's first span is 2,704.
    if (duty <= 99 && hashes % kHashesPerPause == 0) std::this_thread::sleep_for(pause);
  }
  return false;
}

MineCollaborators::MineCollaborators(const MineHooks& hooks)
    : services(hooks.services), relay(hooks.relay) {
  // Owned here only when the hooks bring no services; services given by a hook are borrowed and
  // must outlive this object.
  if (services == nullptr) {
    own_services_ = make_command_guard_services();
    services = own_services_.get();
  }
  if (!relay) {
    relay = [](const config::Config& c, const chain::Block& b) {
      return p2p::relay_mined_block(c, b);
    };
  }
}

MineCollaborators::~MineCollaborators() = default;

Status run_mine(const config::Config& config, uint32_t count, std::optional<std::string> payout,
                const MineHooks& hooks) {
  MineCollaborators with(hooks);
  mining::MiningGuardServices* services = with.services;
  const auto& relay = with.relay;

  ORV_ASSIGN_OR_RETURN(chain::ChainState held, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(chain::Address address, choose_payout(config, held, payout));
  // Shows the address of a newly created key before a search that may take long.
  std::fflush(stdout);
  // Comes after the payout choice, so a count of zero still loads the chain and can create the
  // default key.
  if (count == 0) return {};
  const bool p2p = config.p2p.enabled;
  const uint8_t duty = config.mining.duty_cycle_percent;

  for (uint32_t mined = 0; mined < count;) {
    if (auto safe = mining::guard_mining_safety(config, *services); !safe.ok())
      return std::move(safe).error().context("mining safety check failed");
    // Reloaded after the safety guard and for every block, so the candidate is built on the chain
    // as saved now, not the one left from the round before.
    ORV_ASSIGN_OR_RETURN(held, storage::load_chain(config));
    if (p2p) {
      if (auto parent = mining::guard_mining_candidate_parent(config, chain::chain_tip_height(held),
                                                              chain::chain_tip_hash(held), *services);
          !parent.ok())
        return std::move(parent).error().context("mining candidate parent guard failed");
    }
    // Keeps the pause calculation of the search within 0 to 99 ms; 0 and 101 are both refused.
    if (duty < 1 || duty > 100) return Error("invalid duty cycle");
    ++mined;
    uint64_t hashes = 0;
    chain::Block block;
    // When all 2^32 nonces miss, the next extra nonce gives a new candidate on the same parent,
    // and the search starts again. The hash count lives outside this loop so that the pauses
    // continue across candidates.
    for (uint64_t extra_nonce = 0;; ++extra_nonce) {
      ORV_ASSIGN_OR_RETURN(block, builders::build_mining_candidate(held, config, address, extra_nonce));
      ORV_ASSIGN_OR_RETURN(bool found, search_block_nonces(block, duty, hashes));
      if (found) break;
    }
    const uint32_t parent_height = chain::chain_tip_height(held);
    // Parent height and hash are taken before the commit, which replaces the held chain. The
    // submit guard gets both, and the commit checks them against the tip.
    const chain::Hash32 parent_hash = block.header.prev_block_hash;
    if (hooks.after_found) hooks.after_found(block);
    if (p2p) {
      if (auto submit = mining::guard_mining_submit(config, parent_height, parent_hash, *services);
          !submit.ok())
        return std::move(submit).error().context("block submit guard failed");
    }
    // Committed before it is relayed, so peers are only offered a block this node has saved. A
    // stale block ends the whole command rather than starting another search.
    ORV_ASSIGN_OR_RETURN(chain::Hash32 hash,
                         commit_found_block(config, held, block, parent_height, hooks, ""));
    report_delivery(relay(config, block));
    std::printf("mined height=%u hash=%s\n", chain::chain_tip_height(held),
                chain::hash32_to_hex(hash).c_str());
    std::fflush(stdout);
  }
  return {};
}

}  // namespace orv::orvd
