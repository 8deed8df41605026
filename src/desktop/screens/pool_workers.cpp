/*
 * Carries one pool action from request to status result. run_pool_action loads the configuration
 * and dispatches on the request's type. Create, rename, commission decrease and top-up give a
 * build callback to send, which adds the guard and enters the shared transaction road, while join
 * loads chain and wallet itself and submits a share. The callbacks store the parsed id, name or
 * price in variables of the enclosing function, because the status message needs them after the
 * road returns.
 */
#include "desktop/screens/pool_workers.h"

#include <fmt/format.h>

#include "builders/pool_builders.h"
#include "config/config.h"
#include "desktop/data/node_config.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "storage/load_chain.h"
#include "sync/tx/pool_share_submit.h"
#include "sync/tx/transaction_frame.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {
namespace {

// The sent transaction as the status row shows it.
GuiPoolActionDone done_of(const GuiTxSubmitted& submitted, std::string_view action, std::string pool_id,
                          std::string message) {
  // second_counter is not set and keeps its default of 0. A delivery warning is copied along with
  // the success, since the transaction counts as sent even when there is one.
  GuiPoolActionDone done;
  done.action_word = std::string(action);
  done.txid = submitted.txid;
  done.pool_id = std::move(pool_id);
  done.acknowledgements = submitted.relayed_to_peers;
  done.message = std::move(message);
  done.delivery_warning = submitted.delivery_warning;
  return done;
}

// The road of the manager actions and the create: the storage/repair gate, then the frame.
Result<GuiTxSubmitted> send(const config::Config& config, const sync::TransactionBuild& build) {
  // The Library and ONS workers pass empty hooks and true to the same road; the pool actions
  // supply a guard and pass false.
  sync::TransactionFrameHooks hooks;
  hooks.guard = [](const config::Config& c) { return sync::guard_before_transaction(c); };
  return run_gui_transaction_road(config, build, hooks, false);
}

// Settles who manages a new pool: the given address, or the wallet's default key when the text is
// empty. A wallet without keys is refused even if an address is given, and either source goes
// through the same parsing and network prefix check.
Result<chain::Address> create_manager(const config::Config& config, const wallet::WalletFile& wallet,
                                      const std::string& given) {
  if (wallet.keys.empty()) return Error("wallet has no local private key");
  std::string text = given;
  if (text.empty()) {
    // The index is optional and may point past the keys, so both are tested before it is used:
    // with 2 keys, index 2 is refused.
    if (!wallet.default_index || *wallet.default_index >= wallet.keys.size()) return Error("wallet empty");
    text = wallet.keys[*wallet.default_index].address;
  }
  ORV_ASSIGN_OR_RETURN(const chain::Address address, chain::parse_address(text));
  if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  return address;
}

Result<GuiPoolActionDone> create(const config::Config& config, const PoolCreateRequest& r) {
  // Filled inside the callback and read only after send has succeeded, since a failure returns
  // before the message is built.
  std::string name;
  uint64_t price = 0;
  ORV_ASSIGN_OR_RETURN(
      const GuiTxSubmitted sent,
      send(config, [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_ASSIGN_OR_RETURN(const chain::Address manager, create_manager(config, wallet, r.manager_address));
        // This assigns to the outer variable. Declaring a new name here would shadow it and leave
        // the pool's name blank in the message.
        ORV_ASSIGN_OR_RETURN(name, protocols::validate_pool_name(r.name, config.pools.max_name_chars,
                                                                 config.pools.max_name_bytes));
        ORV_ASSIGN_OR_RETURN(const uint16_t commission, parse_u16(r.commission));
        // The builder is given the slot count, not this price. It is worked out for the message,
        // though a failing price rule still stops the action before anything is built.
        ORV_ASSIGN_OR_RETURN(price, protocols::pool_create_price(config, r.capacity_slots));
        ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
        return builders::build_pool_create_transaction(wallet, chain, config, name, manager, commission,
                                                       r.capacity_slots, fee);
      }));
  // The create transaction's id doubles as the new pool's id, so it fills both fields.
  return done_of(sent, "create", sent.txid,
                 fmt::format("Pool '{}' pending. Cost {} ORV, 50/50 protocol/miner split. Acknowledged by {} peer(s).",
                             name, chain::format_orv_amount(price), sent.relayed_to_peers));
}

Result<GuiPoolActionDone> rename(const config::Config& config, const PoolRenameRequest& r) {
  chain::Hash32 pool_id{};
  std::string name;
  ORV_ASSIGN_OR_RETURN(
      const GuiTxSubmitted sent,
      send(config, [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_ASSIGN_OR_RETURN(pool_id, chain::parse_hash32_hex(r.pool_id));
        ORV_ASSIGN_OR_RETURN(name, protocols::validate_pool_name(r.name, config.pools.max_name_chars,
                                                                 config.pools.max_name_bytes));
        ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
        // The request names no manager, so the builder receives all of the wallet's keys rather
        // than one picked here.
        return builders::build_pool_rename_transaction(wallet.keys, chain, config, pool_id, name, fee);
      }));
  // The id is written back from the parsed hash, so the result carries the hex form of
  // hash32_to_hex and not the request's own text.
  return done_of(sent, "rename", chain::hash32_to_hex(pool_id),
                 fmt::format("Pool rename to '{}' pending. Acknowledged by {} peer(s).", name, sent.relayed_to_peers));
}

Result<GuiPoolActionDone> lower_commission(const config::Config& config, const PoolCommissionRequest& r) {
  chain::Hash32 pool_id{};
  uint16_t bps = 0;
  ORV_ASSIGN_OR_RETURN(
      const GuiTxSubmitted sent,
      send(config, [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_ASSIGN_OR_RETURN(pool_id, chain::parse_hash32_hex(r.pool_id));
        // Read as whole basis points, hundredths of a percent: "250" goes to the builder as 250
        // and appears in the message as 2.50%.
        ORV_ASSIGN_OR_RETURN(bps, parse_u16(r.commission));
        ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
        return builders::build_pool_commission_transaction(wallet.keys, chain, config, pool_id, bps, fee);
      }));
  return done_of(sent, "commission decrease", chain::hash32_to_hex(pool_id),
                 fmt::format("Commission decrease to {:.2f}% pending. Acknowledged by {} peer(s).", bps / 100.0,
                             sent.relayed_to_peers));
}

Result<GuiPoolActionDone> top_up(const config::Config& config, const PoolTopUpRequest& r) {
  chain::Hash32 pool_id{};
  // Kept for the message only; the builder receives the slot count and the fee.
  uint64_t price = 0;
  ORV_ASSIGN_OR_RETURN(
      const GuiTxSubmitted sent,
      send(config, [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_ASSIGN_OR_RETURN(pool_id, chain::parse_hash32_hex(r.pool_id));
        // A zero step in a configuration read without the node's checks is refused by the
        // price rule, never divided by.
        ORV_ASSIGN_OR_RETURN(price, protocols::pool_top_up_price(config.pools.capacity_step_atoms,
                                                                 config.pools.capacity_step_slots, r.slots));
        ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
        return builders::build_pool_top_up_transaction(wallet.keys, chain, config, pool_id, r.slots, fee);
      }));
  return done_of(sent, "capacity top-up", chain::hash32_to_hex(pool_id),
                 fmt::format("Capacity top-up +{} slots pending. Cost {} ORV. Acknowledged by {} peer(s).", r.slots,
                             chain::format_orv_amount(price), sent.relayed_to_peers));
}

Result<GuiPoolActionDone> join(const config::Config& config, const PoolJoinRequest& r) {
  // Join does not pass through send, so it must call the guard itself. Running it first means that
  // a refusal comes before the chain and wallet are loaded.
  ORV_TRY(sync::guard_before_transaction(config));
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const wallet::WalletFile wallet, wallet::load_wallet_file(config));
  ORV_ASSIGN_OR_RETURN(const chain::Hash32 pool_id, chain::parse_hash32_hex(r.pool_id));
  // An empty address is passed on as an absent one, which leaves the choice of key to
  // find_pool_miner_key instead of asking it for an address with no text.
  std::optional<std::string> miner;
  if (!r.miner_address.empty()) miner = r.miner_address;
  ORV_ASSIGN_OR_RETURN(const wallet::WalletKey key,
                       sync::find_pool_miner_key(config.network.address_prefix, wallet, miner));
  ORV_ASSIGN_OR_RETURN(const sync::ShareSubmission share,
                       sync::submit_pool_share(config, chain, pool_id, key, kGuiPoolShareOrigin, 0));
  // Filled by hand because a share submission is not the GuiTxSubmitted that done_of takes. The
  // delivery warning therefore stays empty for a join.
  GuiPoolActionDone done;
  done.action_word = "join";
  done.txid = chain::hash32_to_hex(share.txid);
  done.pool_id = chain::hash32_to_hex(pool_id);
  done.acknowledgements = share.acknowledged;
  done.message = fmt::format(
      "Pool join share pending for {}. Acknowledged by {} peer(s). The miner is active once a block confirms it.",
      key.address, share.acknowledged);
  return done;
}

}  // namespace

std::string_view pool_action_word(const PoolAction& action) {
  // The cases follow the order of the alternatives in PoolAction, so reordering the variant means
  // renumbering them. PoolJoinRequest, index 4, falls to the default, and so would any alternative
  // added after it. The functions above write the same words by hand, so a changed word must be
  // changed in both places.
  switch (action.index()) {
    case 0: return "create";
    case 1: return "rename";
    case 2: return "commission decrease";
    case 3: return "capacity top-up";
    default: return "join";
  }
}

Result<GuiPoolActionDone> run_pool_action(const PoolActionRequest& request) {
  ORV_ASSIGN_OR_RETURN(const config::Config config,
                       load_gui_node_config(request.source.config_path, request.source.installed_daemon_data_dir));
  return std::visit(
      [&](const auto& r) -> Result<GuiPoolActionDone> {
        using T = std::decay_t<decltype(r)>;
        // The constexpr tests discard the calls that do not fit the type, which is what lets one
        // lambda compile for all five requests. There is no return after the last test, so a new
        // request type needs its own line here.
        if constexpr (std::is_same_v<T, PoolCreateRequest>) return create(config, r);
        if constexpr (std::is_same_v<T, PoolRenameRequest>) return rename(config, r);
        if constexpr (std::is_same_v<T, PoolCommissionRequest>) return lower_commission(config, r);
        if constexpr (std::is_same_v<T, PoolTopUpRequest>) return top_up(config, r);
        if constexpr (std::is_same_v<T, PoolJoinRequest>) return join(config, r);
      },
      request.action);
}

// The request is taken by value, so the thread holds its own copy of the texts for the whole run.
// A failure is sent as an outcome too, and the receiver is not left waiting for a message.
void run_pool_action_worker(Sender<WorkerOutcome<GuiPoolActionDone>> out, PoolActionRequest request) {
  out.send(worker_outcome(run_pool_action(request)));
}

}  // namespace orv::desktop
