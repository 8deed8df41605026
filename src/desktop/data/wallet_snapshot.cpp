/*
 * Copies the live part of a freshly read snapshot into the one on display, and writes a whole
 * snapshot as JSON. The merge assigns the local chain's fields outright but lets the network pair
 * and the observed height pass a comparison first. The JSON side streams through one JsonWriter,
 * so keys come out in the order of the calls, and the small helpers above it each write a key
 * together with its value. Neither function keeps any state between calls.
 */
#include "desktop/data/wallet_snapshot.h"

#include <algorithm>

#include "util/json_writer.h"
#include "util/text.h"

namespace orv::desktop {

// The local tip is taken as it comes, even when it is lower than the one held, because a chain can
// reorganize to another tip. Fields that are not assigned here, such as the pool, peer and
// activity rows, keep what the last full load gave them, so a new live field needs its own line.
void merge_live_snapshot_part(const WalletSnapshot& source, WalletSnapshot& destination) {
  destination.tip_revision = source.tip_revision;
  destination.tip_height = source.tip_height;
  destination.tip_hash = source.tip_hash;
  // The rows are replaced as a whole rather than appended, so blocks that left the chain vanish
  // and none shows twice.
  destination.recent_blocks = source.recent_blocks;
  destination.mempool_count = source.mempool_count;
  destination.avg_spacing_10 = source.avg_spacing_10;
  destination.avg_spacing_20 = source.avg_spacing_20;
  destination.daa_text = source.daa_text;
  // The three balances move together with the tip, since a new block can turn immature coins
  // spendable; copying only some of them could show a total that doesn't match its parts.
  destination.spendable_orv = source.spendable_orv;
  destination.immature_orv = source.immature_orv;
  destination.total_orv = source.total_orv;
  destination.next_reward = source.next_reward;
  destination.infusion_active = source.infusion_active;
  // With 100 held, a source at 99 changes nothing, and a source at 100 counts only if its hash is
  // more than white space, so a known hash isn't wiped by a blank one. A source at 101 wins even
  // without a hash.
  if (source.network_height > destination.network_height ||
      (source.network_height == destination.network_height &&
       !trim_white_space(source.network_tip_hash).empty())) {
    // Height and hash are set together, so the hash shown never belongs to another height; after a
    // win without a hash the old one is cleared.
    destination.network_height = source.network_height;
    destination.network_tip_hash = source.network_tip_hash;
  }
  // Taking the larger value keeps a late or lagging source from lowering the height: 120 held and
  // 118 read stays 120.
  destination.observed_height = std::max(destination.observed_height, source.observed_height);
}

namespace {

// An empty list still writes its key with an empty array, so a reader finds the key in either
// case.
void strings(JsonWriter& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.value_string(s);
  w.end_array();
}

// Serves both the 32-bit heights and the 64-bit times; T has to be unsigned, as the value goes out
// through value_uint.
template <typename T>
void optional_uint(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  // The key is written before the test, so it is present in both branches. Null means unknown,
  // which keeps an unknown height apart from a real height of 0.
  w.key(key);
  if (v) {
    w.value_uint(*v);
  } else {
    w.value_null();
  }
}

}  // namespace

// Fields are listed by hand: one added to WalletSnapshot or its rows appears in the output only
// after a line is added here. Each begin call needs its matching end call, in reverse order, or
// the nesting breaks.
std::string wallet_snapshot_json(const WalletSnapshot& s) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  // The three lambdas share the one writer by reference, so they write into whichever object is
  // open at that moment; the row loops below rely on this.
  auto text = [&](std::string_view key, const std::string& v) {
    w.key(key);
    w.value_string(v);
  };
  auto number = [&](std::string_view key, uint64_t v) {
    w.key(key);
    w.value_uint(v);
  };
  auto flag = [&](std::string_view key, bool v) {
    w.key(key);
    w.value_bool(v);
  };
  w.begin_object();
  text("network", s.network);
  text("address_prefix", s.address_prefix);
  text("tip_hash", s.tip_hash);
  text("network_tip_hash", s.network_tip_hash);
  text("daa_text", s.daa_text);
  text("spendable_orv", s.spendable_orv);
  text("immature_orv", s.immature_orv);
  text("total_orv", s.total_orv);
  text("selected_vuk", s.selected_vuk);
  text("default_address", s.default_address);
  text("next_reward", s.next_reward);
  text("mined_supply", s.mined_supply);
  text("melted_orv", s.melted_orv);
  text("true_max_supply", s.true_max_supply);
  text("active_infused_vuk", s.active_infused_vuk);
  text("lifetime_infused_vuk", s.lifetime_infused_vuk);
  text("vuk_per_orv", s.vuk_per_orv);
  text("pow_bits", s.pow_bits);
  text("data_dir", s.data_dir);
  text("pools_protocol_address", s.pools_protocol_address);
  w.key("pool_rows");
  w.begin_array();
  for (const auto& p : s.pool_rows) {
    w.begin_object();
    // Share totals are 128 bits wide and go out as decimal text, because the number calls used
    // here take 64 bits at most.
    text("total_window_shares", u128_to_string(p.total_window_shares));
    text("wallet_window_shares", u128_to_string(p.wallet_window_shares));
    text("pool_id", p.pool_id);
    text("name", p.name);
    text("manager_address", p.manager_address);
    text("total_paid", p.total_paid);
    number("window_miners", p.window_miners);
    w.key("open_slots");
    // The one signed number: a pool with 10 slots and 12 active miners has -2 open slots, which
    // value_uint could not express.
    w.value_int(p.open_slots);
    number("capacity_slots", p.capacity_slots);
    number("created_height", p.created_height);
    number("commission_bps", p.commission_bps);
    flag("wallet_has_shares", p.wallet_has_shares);
    flag("manager_is_local", p.manager_is_local);
    w.end_object();
  }
  w.end_array();
  text("ons_protocol_name", s.ons_protocol_name);
  text("ons_protocol_address", s.ons_protocol_address);
  strings(w, "selected_names", s.selected_names);
  text("protocol_features", s.protocol_features);
  text("chain_notice", s.chain_notice);
  w.key("peer_rows");
  w.begin_array();
  for (const auto& p : s.peer_rows) {
    w.begin_object();
    text("addr", p.addr);
    flag("reachable", p.reachable);
    flag("global_live", p.global_live);
    optional_uint(w, "height", p.height);
    text("tip_hash", p.tip_hash);
    text("user_agent", p.user_agent);
    text("error", p.error);
    text("node_id", p.node_id);
    text("observed_addr", p.observed_addr);
    text("listen_addr", p.listen_addr);
    text("role", p.role);
    text("miner_address", p.miner_address);
    strings(w, "names", p.names);
    optional_uint(w, "last_seen_unix", p.last_seen_unix);
    optional_uint(w, "seen_age_secs", p.seen_age_secs);
    w.end_object();
  }
  w.end_array();
  w.key("recent_blocks");
  w.begin_array();
  for (const auto& b : s.recent_blocks) {
    w.begin_object();
    text("block_hash", b.block_hash);
    text("reward_text", b.reward_text);
    text("payee", b.payee);
    strings(w, "payee_names", b.payee_names);
    text("pool_id", b.pool_id);
    text("pool_name", b.pool_name);
    number("tx_count", b.tx_count);
    number("height", b.height);
    number("time", b.time);
    number("display_time", b.display_time);
    flag("from_local_chain", b.from_local_chain);
    flag("mined_by_wallet", b.mined_by_wallet);
    flag("pool_block", b.pool_block);
    w.end_object();
  }
  w.end_array();
  w.key("activity");
  w.begin_array();
  for (const auto& e : s.activity) {
    w.begin_object();
    text("txid", e.txid);
    text("kind", e.kind);
    text("status", e.status);
    text("direction", e.direction);
    text("amount_text", e.amount_text);
    text("fee_text", e.fee_text);
    text("address", e.address);
    text("detail", e.detail);
    text("ons_name", e.ons_name);
    // The height is optional, so an entry without one gets null instead of a misleading block 0.
    optional_uint(w, "height", e.height);
    number("confirmations", e.confirmations);
    number("time", e.time);
    w.end_object();
  }
  w.end_array();
  number("load_revision", s.load_revision);
  number("tip_revision", s.tip_revision);
  number("mempool_count", s.mempool_count);
  number("wallet_key_count", s.wallet_key_count);
  number("halving_interval", s.halving_interval);
  number("ons_name_count", s.ons_name_count);
  number("pool_count", s.pool_count);
  number("verified_wallet_count", s.verified_wallet_count);
  number("verified_pool_count", s.verified_pool_count);
  number("report_case_count", s.report_case_count);
  number("moderator_count", s.moderator_count);
  number("known_peers", s.known_peers);
  number("reachable_peers", s.reachable_peers);
  number("direct_reachable_peers", s.direct_reachable_peers);
  number("globally_live_peers", s.globally_live_peers);
  number("tip_height", s.tip_height);
  number("network_height", s.network_height);
  number("observed_height", s.observed_height);
  number("avg_spacing_10", s.avg_spacing_10);
  number("avg_spacing_20", s.avg_spacing_20);
  number("coinbase_maturity", s.coinbase_maturity);
  number("target_spacing_secs", s.target_spacing_secs);
  number("infusion_bootstrap_height", s.infusion_bootstrap_height);
  number("governance_activation_height", s.governance_activation_height);
  number("pools_activation_height", s.pools_activation_height);
  number("ons_activation_height", s.ons_activation_height);
  flag("infusion_active", s.infusion_active);
  flag("p2p_enabled", s.p2p_enabled);
  flag("relay_capable", s.relay_capable);
  flag("nat_private", s.nat_private);
  w.end_object();
  return out;
}

}  // namespace orv::desktop
