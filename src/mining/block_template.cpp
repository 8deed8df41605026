/*
 * Picks mempool transactions for the next block and turns the pick into a candidate block. Shares
 * and ordinary transactions are ranked separately; shares go in first, then each ordinary
 * transaction is tested against a UTXO view that earlier picks have already changed. Count and
 * byte limits bound both groups. A candidate that fails its own checks is passed over, while an
 * error in a step for the whole block, such as its time or difficulty bits, ends the assembly. The
 * coinbase is not in the template: it is handed to the block builder, which puts it first.
 */
#include "mining/block_template.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "records/amount.h"
#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "records/hashing.h"
#include "chain/protocol_rules.h"
#include "chain/records_json.h"
#include "chain/script.h"
#include "mempool/relay_policy.h"
#include "mining/template_protocols.h"
#include "protocols/classification.h"
#include "protocols/vuk/vuk_markers.h"
#include "util/clock.h"

namespace orv::mining {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kTimeRuleHeight = chain::kProtocolEpoch3Height;

using OutPointSet = std::unordered_set<chain::OutPoint, chain::OutPointHasher>;

// The members of a message around its blocks ("type", heights, a request id) and its line feed,
// with room to spare.
constexpr uint64_t kMessageEnvelopeBytes = 4096;
// The block's header and brackets and a solo coinbase.
constexpr uint64_t kCoinbaseReserveBytes = 2048;
// Each output of a pool coinbase: the manager's commission and one per miner slot.
constexpr uint64_t kPayoutOutputBytes = 128;

// With 10 slots the pooled reserve is 2048 + 11 * 128 = 3456 bytes. The slot count is widened
// before one is added, so the sum is done in 64 bits.
uint64_t coinbase_reserve(const config::Config& config) {
  if (!config.pools.enabled || !config.features.pooled_mining_enabled) return kCoinbaseReserveBytes;
  return kCoinbaseReserveBytes + (uint64_t{config.pools.max_capacity_slots} + 1) * kPayoutOutputBytes;
}

// The chain's UTXO set as extended by the transactions chosen so far, without copying the
// set: chosen outputs sit in `added_`, spent base coins in `spent_`. A long chain's set is
// large and a template touches a few thousand coins of it.
class WorkingUtxos final : public chain::UtxoView {
 public:
  // Keeps a reference, so the base set must outlive this view and stay unchanged meanwhile.
  explicit WorkingUtxos(const chain::UtxoSet& base) : base_(base) {}

  // Added coins are looked up before the spent marks, because a transaction may spend a base coin
  // and create the same outpoint again. The new coin must then win over the mark.
  const chain::CoinRecord* find_coin(const chain::OutPoint& outpoint) const override {
    if (auto it = added_.find(outpoint); it != added_.end()) return &it->second;
    if (spent_.count(outpoint)) return nullptr;
    auto it = base_.find(outpoint);
    return it == base_.end() ? nullptr : &it->second;
  }

  // What connecting one transaction would change, checked as connect_transaction_utxos
  // checks it; applied by commit().
  struct Staged {
    std::vector<chain::OutPoint> spends;
    std::vector<std::pair<chain::OutPoint, chain::CoinRecord>> adds;
  };

  // Changes nothing in the view, so a failed or abandoned stage needs no undoing.
  Result<Staged> stage(const chain::Transaction& tx, const chain::Hash32& txid,
                       uint32_t height) const {
    Staged staged;
    // A share moves no coins: its staged change is empty, whatever its inputs and outputs say.
    if (chain::is_pool_share_transaction(tx)) return staged;
    OutPointSet spent_here;
    for (const chain::TxIn& in : tx.inputs) {
      // The view still shows a coin after its first use in this transaction, so the insert into
      // `spent_here` is what catches an outpoint listed twice.
      if (!find_coin(in.previous_output) || !spent_here.insert(in.previous_output).second) {
        return Error("missing UTXO during connect");
      }
      staged.spends.push_back(in.previous_output);
    }
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
      chain::OutPoint key{txid, static_cast<uint32_t>(i)};
      // The transaction's own spends are gone by the time its outputs are added.
      if (find_coin(key) && !spent_here.count(key)) return Error("duplicate created outpoint");
      staged.adds.emplace_back(key, chain::CoinRecord{tx.outputs[i], height, false});
    }
    return staged;
  }

  // Expects a change staged against the view as it is now. Spends go before adds, so an outpoint
  // both spent and created ends up present.
  void commit(Staged staged) {
    for (const chain::OutPoint& op : staged.spends) {
      // A coin that was not among the added ones must come from the base, which cannot be changed
      // and is therefore marked instead.
      if (added_.erase(op) == 0) spent_.insert(op);
    }
    for (auto& [op, coin] : staged.adds) added_.insert_or_assign(op, std::move(coin));
  }

 private:
  const chain::UtxoSet& base_;
  std::unordered_map<chain::OutPoint, chain::CoinRecord, chain::OutPointHasher> added_;
  OutPointSet spent_;
};

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// Step 11.1: the VUK fees a transaction's transfer and conversion markers pay in VUK.
bool pays_vuk_fee(const chain::Transaction& tx, const std::string& prefix) {
  u128 sum = 0;
  auto add = [&sum](u128 v) { sum = v > ~u128{0} - sum ? ~u128{0} : sum + v; };
  for (const chain::TxOut& out : tx.outputs) {
    if (auto m = protocols::decode_vuk_transfer_marker(out.script_pubkey, prefix);
        m && m->fee_asset == "VUK") {
      add(m->fee);
    }
    if (auto m = protocols::decode_vuk_conversion_marker(out.script_pubkey, prefix);
        m && m->fee_asset == "VUK") {
      add(m->fee);
    }
  }
  return sum != 0;
}

struct Candidate {
  // Points into the chain's mempool, which must not change while candidates are in use.
  const chain::Transaction* tx;
  chain::Hash32 txid;
  // Ordering key: (marker class or share parent height, txid). The txid bytes order like
  // their lowercase hexadecimal text.
  uint32_t rank;
};

// The txid settles equal ranks, so the order does not depend on how the mempool happens to be
// arranged.
bool candidate_less(const Candidate& a, const Candidate& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  return a.txid < b.txid;
}

// Step 15: the block time, with the HF133 median-time rule on mainnet.
Result<uint32_t> template_time(const std::vector<chain::Block>& blocks,
                               const config::Config& config, uint32_t height) {
  const uint32_t now = unix_time_now();
  if (config.network.name != "mainnet" || height < kTimeRuleHeight) return now;
  // `blocks` must hold exactly heights 0 to `height` - 1, since the median is taken at its end.
  if (blocks.size() != height) {
    return Error("ASERT requires the complete branch prefix through its parent");
  }
  ORV_ASSIGN_OR_RETURN(const uint32_t mtp, chain::median_time_past(blocks, blocks.size()));
  // Without this, `mtp + 1` below would wrap to 0.
  if (mtp == kU32Max) return Error("HF133 median-time overflow");
  const uint64_t window_end =
      std::min<uint64_t>(uint64_t{now} + config.consensus.max_future_time_secs, kU32Max);
  // The time must be above the median and inside the allowed future. With a median of 1000 and an
  // allowance of 60, a clock at 990 gives a window end of 1050 and the time 1001; a clock at 900
  // gives 960 and fails.
  if (mtp >= window_end) {
    return Error("HF133 candidate clock is behind the valid timestamp window");
  }
  return std::max(now, mtp + 1);
}

}  // namespace

// Worked example without pools: a limit of 1000000 leaves a window of 995904. If the two newest
// blocks take 700000 together and a message holds three, the room is 295904, and the coinbase
// reserve brings the budget to 293856.
uint64_t block_template_byte_budget(const chain::ChainState& chain, const config::Config& config) {
  const uint64_t limit = config.p2p.max_message_bytes;
  if (limit <= kMessageEnvelopeBytes) return 0;
  const uint64_t window = limit - kMessageEnvelopeBytes;
  const std::vector<chain::Block>& blocks = *chain.blocks;
  const uint64_t count = std::max<uint64_t>(config.p2p.max_blocks_per_message, 1);
  // A chain message that already could not carry the blocks below is no business of the new
  // block: only messages that still fit are kept fitting.
  uint64_t used = 0;
  // Walks back from the tip over at most `count` - 1 blocks, leaving one place in the message for
  // the new block.
  for (uint64_t k = 1; k < count && k <= blocks.size(); ++k) {
    const uint64_t size = chain::compact_json_size(blocks[blocks.size() - k]) + 1;
    // `used` never exceeds `window`, so the subtraction cannot wrap.
    if (size > window - used) break;
    used += size;
  }
  const uint64_t room = window - used;
  const uint64_t reserve = coinbase_reserve(config);
  return room > reserve ? room - reserve : 0;
}

Result<BlockTemplate> assemble_block_template(const chain::ChainState& chain,
                                              const config::Config& config,
                                              const std::optional<std::string>& payout_address,
                                              bool skip_vuk_fee_transactions,
                                              const std::optional<chain::Hash32>& preferred_pool_id,
                                              bool only_preferred_pool_shares) {
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // Holding both pointers for the whole call keeps the same rules alive from the first candidate
  // to the last.
  const std::shared_ptr<const TemplateProtocols> protocols = installed_template_protocols();
  const std::shared_ptr<const chain::ProtocolRules> rules = chain::installed_protocol_rules();

  // 1, 2
  const uint32_t tip = chain::chain_tip_height(chain);
  // Stays at the maximum instead of wrapping to 0, which would also break the `height - 1` in the
  // subsidy step.
  const uint32_t height = tip == kU32Max ? kU32Max : tip + 1;
  WorkingUtxos working(*chain.utxos);
  ORV_ASSIGN_OR_RETURN(std::unique_ptr<TemplateProtocolSession> session,
                       protocols->begin(chain, config, height, payout_address));

  // 3 to 6
  std::vector<Candidate> shares, ordinary;
  for (const chain::Transaction& tx : *chain.mempool) {
    if (chain::is_pool_share_transaction(tx)) {
      // Shares on the lowest parent height come first; one without a readable parent height sorts
      // last.
      shares.push_back({&tx, chain::compute_txid(tx),
                        protocols->share_parent_height(tx).value_or(kU32Max)});
    } else {
      ordinary.push_back(
          {&tx, chain::compute_txid(tx), protocols::classify_marker_transaction(config, tx)});
    }
  }
  std::sort(shares.begin(), shares.end(), candidate_less);
  const uint64_t max_block_txs = config.consensus.max_block_transactions;
  const uint64_t doubled = max_block_txs > kU64Max / 2 ? kU64Max : 2 * max_block_txs;
  // Twice the block limit, but at least 256 and at most 2048, and no more than are waiting. A
  // limit of 100 gives 256, a limit of 5000 gives 2048. Only the kept part needs sorting.
  const size_t keep = static_cast<size_t>(
      std::min<uint64_t>({std::max<uint64_t>(doubled, 256), 2048, ordinary.size()}));
  std::partial_sort(ordinary.begin(), ordinary.begin() + static_cast<std::ptrdiff_t>(keep),
                    ordinary.end(), candidate_less);
  ordinary.resize(keep);

  BlockTemplate out;
  // The extra one is the coinbase. A limit of 0 or 1 therefore leaves no room for other
  // transactions.
  auto space_left = [&] { return out.transactions.size() + 1 < max_block_txs; };
  // Bytes are spent only by a transaction that is taken.
  uint64_t bytes_left = block_template_byte_budget(chain, config);
  // Reports the size with one byte for a separator but does not charge it, since later checks may
  // still refuse the transaction.
  auto fits = [&](const chain::Transaction& tx, uint64_t& size) {
    size = chain::compact_json_size(tx) + 1;
    return size <= bytes_left && mempool::check_relay_policy(tx, config).ok();
  };
  auto take_share = [&](const Candidate& c) -> bool {
    uint64_t size = 0;
    if (!fits(*c.tx, size)) return false;
    // The session is asked last, so it sees only shares that passed the other checks. Nothing is
    // committed to `working`, as a share changes no coins.
    if (!chain::verify_transaction_inputs(*c.tx, working, height, config).ok()) return false;
    if (!session->admit_share(*c.tx, working).ok()) return false;
    bytes_left -= size;
    return true;
  };

  // 8: the preferred pool's first valid share leads the template.
  std::optional<chain::Hash32> preferred_txid;
  uint64_t share_count = 0;
  const uint64_t max_shares = config.pools.max_share_txs_per_block;
  if (preferred_pool_id && max_shares != 0 && space_left()) {
    for (const Candidate& c : shares) {
      if (protocols->share_pool_id(*c.tx) != preferred_pool_id) continue;
      if (!take_share(c)) continue;
      out.transactions.push_back(*c.tx);
      preferred_txid = c.txid;
      ++share_count;
      break;
    }
  }
  // 9
  for (const Candidate& c : shares) {
    if (!space_left() || share_count >= max_shares) break;
    // The leading share is already in the template and must not be taken a second time.
    if (preferred_txid && c.txid == *preferred_txid) continue;
    if (only_preferred_pool_shares && protocols->share_pool_id(*c.tx) != preferred_pool_id) continue;
    if (!take_share(c)) continue;
    out.transactions.push_back(*c.tx);
    ++share_count;
  }

  // 10, 11
  uint64_t total_fee = 0;
  if (space_left() && !ordinary.empty()) {
    // Runs once, and only when an ordinary transaction could still be taken. Unlike a refused
    // candidate, a failure here ends the assembly.
    ORV_TRY(session->prepare_ordinary());
    for (const Candidate& c : ordinary) {
      if (!space_left()) break;
      const chain::Transaction& tx = *c.tx;
      if (skip_vuk_fee_transactions && pays_vuk_fee(tx, config.network.address_prefix)) continue;
      uint64_t size = 0;
      if (!fits(tx, size)) continue;
      if (!session->check_sale_policy(tx).ok()) continue;
      // Inputs may come from the chain or from transactions chosen earlier in this loop. There is
      // one pass, so a child ranked ahead of its parent is not tried again.
      auto fee = chain::verify_transaction_inputs(tx, working, height, config);
      if (!fee.ok()) continue;
      auto melt = rules->check_infusion_marker_rule(config, tx.outputs, height);
      // The fee must cover the melt, which also keeps the subtraction below from wrapping.
      if (!melt.ok() || *fee < *melt) continue;
      const uint64_t miner_fee = *fee - *melt;
      auto ons = rules->ons_miner_split_fee(config, tx.outputs, height);
      auto library = rules->check_library_fees(config, tx.outputs, height);
      auto swap = rules->vuk_swap_protocol_fee(config, tx.outputs, height);
      if (!ons.ok() || !library.ok() || !swap.ok()) continue;
      // Both additions are checked before the sum is formed, so it cannot wrap to a small value
      // and let the transaction through.
      if (*ons > kU64Max - *library || *ons + *library > kU64Max - *swap) continue;
      // With a fee of 1000 and a melt of 200, 800 remain: protocol fees of 300, 400 and 50 pass,
      // while 300, 400 and 150 do not.
      if (miner_fee < *ons + *library + *swap) continue;

      std::optional<WorkingUtxos::Staged> staged;
      // Lets the session trigger the connect check during admission while the result is only
      // staged. The view changes after admission succeeds, so a refused transaction leaves no
      // coins behind. If the callback never ran, `staged` is empty and the transaction is skipped.
      auto connect = [&]() -> Status {
        auto s = working.stage(tx, c.txid, height);
        if (!s.ok()) return std::move(s).error();
        staged = std::move(s).value();
        return {};
      };
      if (!session->admit_ordinary(tx, *fee, working, connect).ok() || !staged) continue;
      working.commit(std::move(*staged));
      bytes_left -= size;
      // The melted part is left out, so the coinbase cannot claim it.
      total_fee = saturating_add(total_fee, miner_fee);
      out.transactions.push_back(tx);
    }
  }

  // 12
  for (const chain::Transaction& tx : out.transactions) {
    // Covers the chosen shares too, which did not go through this rule above. An error here ends
    // the assembly.
    ORV_ASSIGN_OR_RETURN(const uint64_t burnt,
                         rules->check_infusion_marker_rule(config, tx.outputs, height));
    if (burnt != 0) out.melt_free = false;
  }

  // 13
  const uint64_t halvings = (height - 1) / config.consensus.subsidy_halving_interval;
  const uint64_t subsidy = halvings < 64 ? config.consensus.initial_subsidy_atoms >> halvings : 0;
  if (total_fee > kU64Max - subsidy) return Error("reward overflow");
  out.coinbase_value = subsidy + total_fee;

  // 14 to 17
  out.prev_block_hash = chain::chain_tip_hash(chain);
  out.height = height;
  ORV_ASSIGN_OR_RETURN(out.time, template_time(blocks, config, height));
  ORV_ASSIGN_OR_RETURN(out.bits, chain::next_block_bits(config, blocks, blocks.size(), height));
  out.version = chain::expected_block_version(config, height);
  return out;
}

// The script holds the height in 4 bytes and the extra nonce in 8, both lowest byte first, then
// the tag; height 258 becomes 02 01 00 00. Changing the extra nonce changes the txid, and with it
// the merkle root, which gives a miner a fresh range of header nonces.
Result<chain::Transaction> build_coinbase_transaction(uint32_t height, uint64_t value,
                                                      const chain::Address& payout,
                                                      uint64_t extra_nonce) {
  if (value > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  chain::Bytes script;
  script.reserve(4 + 8 + kSoloCoinbaseTag.size());
  for (int i = 0; i < 4; ++i) script.push_back(static_cast<uint8_t>(height >> (8 * i)));
  for (int i = 0; i < 8; ++i) script.push_back(static_cast<uint8_t>(extra_nonce >> (8 * i)));
  script.insert(script.end(), kSoloCoinbaseTag.begin(), kSoloCoinbaseTag.end());
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(), std::move(script), 0xFFFFFFFF});
  tx.outputs.push_back(chain::TxOut{value, chain::p2pkh_script(payout.payload)});
  return tx;
}

// The template is copied, not consumed, so it can serve again with another coinbase. Txids are
// gathered in block order after the coinbase is in place, because the merkle root depends on both;
// replacing or reordering a transaction later makes the root stale.
chain::Block build_candidate_block(const BlockTemplate& block_template,
                                   chain::Transaction coinbase) {
  chain::Block block;
  block.transactions.reserve(block_template.transactions.size() + 1);
  block.transactions.push_back(std::move(coinbase));
  block.transactions.insert(block.transactions.end(), block_template.transactions.begin(),
                            block_template.transactions.end());
  std::vector<chain::Hash32> txids;
  txids.reserve(block.transactions.size());
  for (const chain::Transaction& tx : block.transactions) txids.push_back(chain::compute_txid(tx));
  block.header.version = block_template.version;
  block.header.prev_block_hash = block_template.prev_block_hash;
  block.header.merkle_root = chain::compute_merkle_root(txids);
  block.header.time = block_template.time;
  block.header.bits = block_template.bits;
  block.header.nonce = 0;
  return block;
}

}  // namespace orv::mining
