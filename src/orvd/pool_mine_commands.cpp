/*
 * Runs two console commands for pooled mining. The join path passes the network guard, loads chain
 * and wallet, resolves one miner key, submits a single share and prints a JSON report. The mine
 * path resolves its key once, then repeats for each requested block: safety check, chain reload,
 * share submission, parent check, nonce search over pool templates, submit check, commit and
 * relay. The chain state `held` links these steps and is reloaded after an accepted share, before
 * the template is built. A refused share only warns, while a failing guard, template, search or
 * commit ends the command.
 */
#include "orvd/pool_mine_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "chain/signatures.h"
#include "config/config.h"
#include "mempool/admission.h"
#include "mining/block_template.h"
#include "mining/mining_guards.h"
#include "mining/mining_job.h"
#include "mining/template_protocols.h"
#include "orvd/json_output.h"
#include "sync/tx/tx_guard_network.h"
#include "p2p/delivery/delivery_outbox.h"
#include "platform/user_file_lock.h"
#include "protocols/pools/pool_share_target.h"
#include "protocols/pools/pool_share.h"
#include "protocols/protocol_tx_rules.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/chain_update_lock.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/writer_lock.h"
#include "util/text.h"
#include "wallet/signing.h"
#include "wallet/tx_guard.h"

namespace orv::orvd {
namespace {

constexpr std::string_view kPoolMinerNotice =
    "HF128 can bootstrap an empty PPLNS window from a valid pending share. Re-run pool-join or "
    "pool-mine to submit or refresh a current-parent share; no solo confirmation is required.";
constexpr std::string_view kJoinNotice =
    "First accepted share makes this miner active after the share tx is confirmed in a block.";

// The report of a pass that could not build or check its block. It is printed, and the
// command then fails with the same message so that scripts see it.
Error not_mined(const std::string& miner, const chain::Hash32& pool_id, const Error& error) {
  nlohmann::json doc = nlohmann::json::object();
  doc["miner_address"] = miner;
  doc["note"] = kPoolMinerNotice;
  doc["pool_block_not_mined"] = error.message();
  doc["pool_id"] = chain::hash32_to_hex(pool_id);
  print_json_document(doc);
  return error;
}

}  // namespace

Status run_pool_join(const config::Config& config, std::string_view pool_id_text,
                     const std::optional<std::string>& miner_address) {
  // With p2p on, a guard failure ends the command before chain or wallet is loaded and before a
  // share is made; with p2p off the join relies on local state alone.
  if (config.p2p.enabled) {
    const std::unique_ptr<wallet::TxGuardNetwork> network = sync::make_tx_guard_network();
    Result<wallet::GuardSyncReport> report = wallet::guard_transaction_creation(config, *network);
    if (!report.ok()) {
      return std::move(report).error().context("transaction parent/synchronization guard failed");
    }
  }
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const wallet::WalletFile wallet, wallet::load_wallet_file(config));
  ORV_ASSIGN_OR_RETURN(const chain::Hash32 pool_id, chain::parse_hash32_hex(pool_id_text));
  ORV_ASSIGN_OR_RETURN(const wallet::WalletKey key,
                       find_pool_miner_key(config.network.address_prefix, wallet, miner_address));
  // Taken before the submission so the report names the parent height the share started from; an
  // empty chain reports 0 without asking for a tip.
  const uint32_t parent_height = chain.blocks->empty() ? 0 : chain::chain_tip_height(chain);
  // The last argument is the starting nonce. A join is a single submission, so it starts at 0,
  // whereas run_pool_mine passes on the nonce it has reached.
  ORV_ASSIGN_OR_RETURN(const ShareSubmission share,
                       submit_pool_share(config, chain, pool_id, key, kPoolShareOriginTag, 0));
  nlohmann::json doc = nlohmann::json::object();
  doc["joined_by_share"] = true;
  doc["local_mempooltx"] = chain.mempool->size();
  doc["miner_address"] = key.address;
  doc["note"] = kJoinNotice;
  doc["parent_height"] = parent_height;
  doc["pool_id"] = chain::hash32_to_hex(pool_id);
  doc["share_nonce"] = share.nonce;
  doc["share_txid"] = chain::hash32_to_hex(share.txid);
  print_json_document(doc);
  return {};
}

Status run_pool_mine(const config::Config& config, std::string_view pool_id_text, uint32_t blocks,
                     const std::optional<std::string>& miner_address, const MineHooks& hooks) {
  // The relay below is a reference into this object, so it must live until the last pass has
  // delivered its block.
  MineCollaborators with(hooks);
  mining::MiningGuardServices* services = with.services;
  const auto& relay = with.relay;
  // 1 to 4
  ORV_ASSIGN_OR_RETURN(const chain::Hash32 pool_id, chain::parse_hash32_hex(pool_id_text));
  ORV_ASSIGN_OR_RETURN(chain::ChainState held, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(wallet::WalletFile wallet, wallet::load_wallet_file(config));
  // A default key is made only when no address was given. The wallet was loaded before that, so
  // after a creation it has to be read again or the key lookup below would search a copy without
  // the new key.
  if (!miner_address) {
    ORV_ASSIGN_OR_RETURN(const DefaultMinerKey made,
                         ensure_default_miner_key(config, held, "pool-miner"));
    if (made.created) {
      std::printf("created pool miner address: %s\n", made.key.address.c_str());
      ORV_ASSIGN_OR_RETURN(wallet, wallet::load_wallet_file(config));
    }
  }
  ORV_ASSIGN_OR_RETURN(const wallet::WalletKey key,
                       find_pool_miner_key(config.network.address_prefix, wallet, miner_address));
  std::fflush(stdout);
  // Zero blocks is a success, but it comes after the key step, so a default key may still have
  // been created and its address printed.
  if (blocks == 0) return {};
  // A duty cycle outside 1 to 100 is refused before any share is made or block searched.
  const uint8_t duty = config.mining.duty_cycle_percent;
  if (duty < 1 || duty > 100) return not_mined(key.address, pool_id, Error("invalid duty cycle"));
  const bool p2p = config.p2p.enabled;

  // Kept outside the loop so that passes do not repeat a nonce: a share found at nonce 41 makes
  // the next pass start at 42. A failed submission leaves it unchanged.
  uint64_t share_nonce = 0;
  for (uint32_t pass = 0; pass < blocks; ++pass) {
    // 5.1 to 5.4
    if (auto safe = mining::guard_mining_safety(config, *services); !safe.ok()) {
      return std::move(safe).error().context("mining safety check failed");
    }
    // Each pass starts from storage, so it sees whatever was saved since the previous one.
    ORV_ASSIGN_OR_RETURN(held, storage::load_chain(config));
    Result<ShareSubmission> share = submit_pool_share(config, held, pool_id, key, kPoolShareOriginTag, share_nonce);
    if (share.ok()) {
      std::printf("pool share submitted txid=%s nonce=%llu\n",
                  chain::hash32_to_hex(share->txid).c_str(),
                  static_cast<unsigned long long>(share->nonce));
      std::fflush(stdout);
      ORV_ASSIGN_OR_RETURN(held, storage::load_chain(config));
      share_nonce = share->nonce + 1;
    } else {
      // A share that cannot be submitted does not stop the pass. The block search goes on with the
      // state in `held`, and the warning goes to stderr to keep stdout for results.
      std::fprintf(stderr, "pool share warning: %s\n", share.error().full_text().c_str());
      std::fflush(stderr);
    }
    if (p2p) {
      if (auto parent = mining::guard_mining_candidate_parent(
              config, chain::chain_tip_height(held), chain::chain_tip_hash(held), *services);
          !parent.ok()) {
        return std::move(parent).error().context("pool mining candidate parent guard failed");
      }
    }
    // 5.6, 5.7
    const uint32_t parent_height = chain::chain_tip_height(held);
    // Handed by reference to every search of this pass, so the count carries over from one extra
    // nonce to the next and restarts only with a new pass.
    uint64_t misses = 0;
    chain::Block block;
    // Has no upper bound: it ends with a found block or an error. Each round rebuilds the template
    // from `held` and puts a new extra nonce into the coinbase, which gives the nonce search a
    // different block to work on.
    for (uint64_t extra_nonce = 0;; ++extra_nonce) {
      Result<mining::PoolTemplate> pool_template =
          mining::installed_template_protocols()->build_pool_template(held, config, pool_id);
      if (!pool_template.ok()) return not_mined(key.address, pool_id, pool_template.error());
      // Must precede the coinbase call, which dereferences the outputs.
      if (!pool_template->payout_outputs) {
        return not_mined(key.address, pool_id, Error("pool template has no payout outputs"));
      }
      const chain::Transaction coinbase = mining::build_pool_coinbase_transaction(
          pool_template->block_template.height, *pool_template->payout_outputs, pool_id,
          extra_nonce, pool_template->mode);
      block = mining::build_candidate_block(pool_template->block_template, coinbase);
      Result<bool> found = search_block_nonces(block, duty, misses);
      if (!found.ok()) return not_mined(key.address, pool_id, found.error());
      if (*found) break;
    }
    // 5.8 to 5.12
    if (hooks.after_found) hooks.after_found(block);
    if (p2p) {
      // The search can take long, so the parent is checked again here, before the block is
      // committed, using the height noted before the search and the hash in the block itself.
      if (auto submit = mining::guard_mining_submit(config, parent_height,
                                                    block.header.prev_block_hash, *services);
          !submit.ok()) {
        return std::move(submit).error().context("pool block submit guard failed");
      }
    }
    ORV_ASSIGN_OR_RETURN(const chain::Hash32 hash,
                         commit_found_block(config, held, block, parent_height, hooks, "pool "));
    // Delivery follows the commit, and its outcome is only reported; it does not change the status
    // of the command.
    report_delivery(relay(config, block));
    std::printf("pooled mined height=%u hash=%s pool_id=%s\n", chain::chain_tip_height(held),
                chain::hash32_to_hex(hash).c_str(), chain::hash32_to_hex(pool_id).c_str());
    std::fflush(stdout);
  }
  return {};
}

}  // namespace orv::orvd
