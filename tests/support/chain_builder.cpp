/*
 * Grows a regtest chain in memory, block by block, from a genesis block built out of the
 * configuration. Payments gather in a pending list along with their fees and the outpoints they
 * use; assembling turns that list into a mined block and leaves the builder as it was, while
 * appending applies a block to the coin view and empties the list. Payments draw on confirmed
 * coins, so a test mines until a key's coinbases mature, adds payments, then mines again. An index
 * of outpoints by key hash keeps coin selection and balances to one key's coins.
 */
#include "chain_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "chain/genesis.h"
#include "chain/script.h"
#include "mining/header_hasher.h"
#include "records/hashing.h"

namespace orv::test {

config::Config regtest_test_config() {
  config::Config c;
  c.network.name = "regtest";
  c.network.magic = "0x0b110907";
  c.network.default_port = 19444;
  c.network.address_prefix = "orvrt";
  c.node.data_dir = "data/regtest";
  c.p2p.enabled = true;
  c.p2p.bind = "127.0.0.1:19444";
  c.p2p.max_inbound_peers = 8;
  c.p2p.max_outbound_peers = 8;
  c.p2p.max_message_bytes = 32 * 1024 * 1024;
  c.p2p.max_blocks_per_message = 500;
  c.p2p.max_peer_errors = 10;
  c.p2p.connect_interval_secs = 5;
  c.p2p.peer_file = "peers.json";
  c.mempool.max_transactions = 5000;
  c.consensus.version = 1;
  // Amounts are in atoms, 100,000,000 to the coin: this cap is 21,000,000 coins, and the initial
  // subsidy below is 5,000,000,000 atoms.
  c.consensus.max_money_atoms = 2'100'000'000'000'000ull;
  c.consensus.subsidy_halving_interval = 150;
  c.consensus.initial_subsidy_atoms = 50 * 100'000'000ull;
  c.consensus.coinbase_maturity = 10;
  c.consensus.target_spacing_secs = 60;
  c.consensus.difficulty_adjustment_interval = 0;
  c.consensus.difficulty_max_adjustment_factor = 4;
  c.consensus.max_future_time_secs = 7200;
  c.consensus.max_block_transactions = 10000;
  c.consensus.pow_bits = "0x207fffff";
  c.consensus.genesis_time = 1'700'000'000;
  c.consensus.genesis_bits = "0x207fffff";
  c.consensus.genesis_nonce = 0;
  // These assignments replace whole settings structs, so the enabled flags must be cleared after
  // them, not before.
  c.vuk = config::default_vuk_settings();
  c.vuk_swap = config::default_vuk_swap_settings();
  c.pools = config::default_pools_settings();
  c.library = config::default_library_settings();
  c.verified_governance = config::default_verified_governance_settings();
  c.ons.enabled = false;
  c.vuk.enabled = false;
  c.vuk_swap.enabled = false;
  c.pools.enabled = false;
  c.library.enabled = false;
  c.verified_governance.enabled = false;
  return c;
}

// The table is built on the first call and lasts until the program ends, so a caller may keep the
// reference or its address, as coinbase_key_ does.
const TestKey& fixed_key(uint8_t number) {
  static const std::vector<TestKey> keys = [] {
    std::vector<TestKey> all;
    all.reserve(256);
    all.push_back(TestKey{});  // number 0 is not a valid secret
    for (int i = 1; i < 256; ++i) all.push_back(TestKey::from_seed(static_cast<uint8_t>(i)));
    return all;
  }();
  // Slot 0 is there so that the number is also the index; asking for it ends the program.
  if (number == 0) std::abort();
  return keys[number];
}

// The change is what remains: a value of 5,000,000,000 with outputs of 100,000 and a fee of
// 1,000,000 leaves 4,998,900,000. The subtraction is unsigned, so outputs plus fee must not exceed
// `value`. A change of zero still gets its output.
chain::Transaction signed_spend(const TestKey& key, const chain::OutPoint& spent, uint64_t value,
                                std::vector<chain::TxOut> outputs, uint64_t fee) {
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{spent, {}, 0xFFFFFFFF});
  uint64_t out = 0;
  // Summed before the move below empties `outputs`.
  for (const chain::TxOut& o : outputs) out += o.value;
  tx.outputs = std::move(outputs);
  tx.outputs.push_back(chain::TxOut{value - out - fee, key.p2pkh()});
  // Signs against the key's own script, so the spent coin must be locked to exactly that script.
  sign_input(tx, 0, key, key.p2pkh());
  return tx;
}

void update_merkle_root(chain::Block& block) {
  std::vector<chain::Hash32> txids;
  txids.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) txids.push_back(chain::compute_txid(tx));
  block.header.merkle_root = chain::compute_merkle_root(txids);
}

// Bits that do not expand to a target fail the test and leave the nonce unchanged.
void mine_header(chain::BlockHeader& header) {
  auto target = chain::compact_to_target_bytes(header.bits);
  if (!target.ok()) {
    ADD_FAILURE() << "cannot mine bits " << header.bits << ": " << target.error().full_text();
    return;
  }
  // Ascending from the header's nonce, wrapping past 0xFFFFFFFF, like a plain loop would.
  const mining::HeaderHasher hasher(header);
  for (uint32_t first = header.nonce;; first = 0) {
    if (auto found = hasher.find_nonce(first, uint64_t{1} << 32, *target)) {
      header.nonce = *found;
      return;
    }
  }
}

// The root comes first because the nonce search hashes the header that contains it; a nonce found
// earlier would belong to a different header.
void reseal_block(chain::Block& block) {
  update_merkle_root(block);
  mine_header(block.header);
}

// Genesis goes into blocks_ alone: its outputs enter neither utxos_ nor owned_, so add_payments
// cannot select them. On a bad genesis blocks_ stays empty, and assemble() must not follow, since
// it reads the last block.
ChainBuilder::ChainBuilder(config::Config config) : config_(std::move(config)) {
  auto genesis = chain::build_genesis_block(config_);
  if (!genesis.ok()) {
    ADD_FAILURE() << "genesis: " << genesis.error().full_text();
    return;
  }
  blocks_.push_back(std::move(genesis).value());
}

bool ChainBuilder::spendable(const chain::CoinRecord& coin) const {
  if (!coin.is_coinbase) return true;
  const uint32_t h = next_height();
  // With maturity 10, a coinbase from height 1 can first go into block 11. The first comparison
  // keeps the unsigned subtraction from wrapping.
  return h >= coin.height && h - coin.height >= config_.consensus.coinbase_maturity;
}

// Pending transactions are searched too, so a transaction may spend an output of another one
// waiting for the same block. Null means the outpoint is in neither place.
const chain::CoinRecord* ChainBuilder::find_pending_or_confirmed(
    const chain::OutPoint& outpoint) const {
  if (auto it = utxos_.find(outpoint); it != utxos_.end()) return &it->second;
  for (const auto& tx : pending_) {
    if (outpoint.vout >= tx.outputs.size() || chain::compute_txid(tx) != outpoint.txid) continue;
    // A pending output has no stored record to point at, so one is made here. The pointer is good
    // until the next call on this thread that finds a pending output.
    static thread_local chain::CoinRecord coin;
    coin = chain::CoinRecord{tx.outputs[outpoint.vout], next_height(), false};
    return &coin;
  }
  return nullptr;
}

// Walks the key's outpoints in creation order until their sum reaches `needed`. Change from a
// pending payment is not on offer, because owned_ grows in append().
Result<std::vector<std::pair<chain::OutPoint, chain::CoinRecord>>> ChainBuilder::select_coins(
    const TestKey& from, uint64_t needed) {
  std::vector<std::pair<chain::OutPoint, chain::CoinRecord>> chosen;
  auto owned = owned_.find(from.key_hash);
  if (owned == owned_.end()) return Error("test key owns no coins");
  auto& outpoints = owned->second;
  // Spent coins are the oldest; drop them so that long chains stay linear.
  std::erase_if(outpoints, [&](const chain::OutPoint& op) { return !utxos_.contains(op); });
  uint64_t total = 0;
  for (const chain::OutPoint& op : outpoints) {
    // The second condition makes a request for 0 still pick one coin, since a spend needs an
    // input.
    if (total >= needed && !chosen.empty()) break;
    // Still in utxos_ until the block is appended, but already used by a payment in this block.
    if (pending_spent_.contains(op)) continue;
    const chain::CoinRecord& coin = utxos_.at(op);
    if (!spendable(coin)) continue;
    chosen.emplace_back(op, coin);
    total += coin.tx_out.value;
  }
  if (total < needed || chosen.empty()) return Error("test key has too little spendable value");
  return chosen;
}

Result<chain::Transaction> ChainBuilder::add_spend(const TestKey& from, const TestKey& to,
                                                   uint64_t amount, uint64_t fee) {
  return add_payments(from, {{&to, amount}}, fee);
}

// Coins are selected before the pending state is touched, so a payment that fails leaves the block
// being built as it was.
Result<chain::Transaction> ChainBuilder::add_payments(
    const TestKey& from, const std::vector<std::pair<const TestKey*, uint64_t>>& payees,
    uint64_t fee) {
  uint64_t needed = fee;
  for (const auto& [key, amount] : payees) needed += amount;
  ORV_ASSIGN_OR_RETURN(auto coins, select_coins(from, needed));

  chain::Transaction tx;
  tx.version = 1;
  uint64_t total = 0;
  for (const auto& [op, coin] : coins) {
    tx.inputs.push_back(chain::TxIn{op, {}, 0xFFFFFFFF});
    total += coin.tx_out.value;
  }
  for (const auto& [key, amount] : payees) tx.outputs.push_back({amount, key->p2pkh()});
  // An exact match gets no change output; whatever is left over must be paid back here or it would
  // go to the miner as extra fee.
  if (total > needed) tx.outputs.push_back({total - needed, from.p2pkh()});
  // Signing waits until the inputs and outputs are complete, because sign_input works on the
  // transaction as it stands.
  for (size_t i = 0; i < coins.size(); ++i) {
    sign_input(tx, i, from, coins[i].second.tx_out.script_pubkey);
  }
  for (const auto& [op, coin] : coins) pending_spent_.insert(op);
  pending_fees_ += fee;
  pending_.push_back(tx);
  return tx;
}

void ChainBuilder::add_transaction(chain::Transaction tx) {
  uint64_t in = 0;
  for (const auto& input : tx.inputs) {
    // An input found in neither place adds nothing, so a test can add a spend of an unknown coin.
    if (const chain::CoinRecord* coin = find_pending_or_confirmed(input.previous_output)) {
      in += coin->tx_out.value;
    }
    pending_spent_.insert(input.previous_output);
  }
  uint64_t out = 0;
  for (const auto& output : tx.outputs) out += output.value;
  // Outputs above the known inputs leave the fees alone; the unsigned difference would wrap.
  if (in > out) pending_fees_ += in - out;
  pending_.push_back(std::move(tx));
}

Result<chain::Block> ChainBuilder::assemble(int64_t coinbase_extra) const {
  const uint32_t h = next_height();
  chain::Transaction coinbase;
  coinbase.version = 1;
  chain::TxIn input{chain::OutPoint::null(), {}, 0xFFFFFFFF};
  // The height makes every coinbase, and so every txid, unique.
  for (int shift = 0; shift < 32; shift += 8) {
    // Four bytes, lowest first: height 258 gives 2, 1, 0, 0.
    input.signature_script.push_back(static_cast<uint8_t>(h >> shift));
  }
  coinbase.inputs.push_back(std::move(input));
  // Signed, so a negative `coinbase_extra` can underpay. A subsidy of 5,000,000,000 with fees of
  // 1,000,000 and an extra of 1 claims 5,001,000,001 atoms.
  const int64_t value = static_cast<int64_t>(chain::block_subsidy(config_, h) + pending_fees_) +
                        coinbase_extra;
  const TestKey& payee = coinbase_key_ ? *coinbase_key_ : fixed_key(1);
  // A sum of zero or less leaves the coinbase without outputs.
  if (value > 0) coinbase.outputs.push_back({static_cast<uint64_t>(value), payee.p2pkh()});

  chain::Block block;
  block.transactions.push_back(std::move(coinbase));
  block.transactions.insert(block.transactions.end(), pending_.begin(), pending_.end());
  block.header.version = chain::expected_block_version(config_, h);
  block.header.prev_block_hash = chain::block_header_hash(blocks_.back().header);
  // With the regtest settings and no time step set, block 1 is stamped 1,700,000,060, one spacing
  // after genesis.
  block.header.time = blocks_.back().header.time +
                      time_step_.value_or(config_.consensus.target_spacing_secs);
  ORV_ASSIGN_OR_RETURN(block.header.bits, chain::next_block_bits(config_, blocks_, h, h));
  // Last, because a later change to the transactions or the header would undo the root or the
  // proof of work.
  reseal_block(block);
  return block;
}

Status ChainBuilder::append(chain::Block block) {
  const uint32_t h = next_height();
  for (size_t i = 0; i < block.transactions.size(); ++i) {
    const chain::Transaction& tx = block.transactions[i];
    // Connecting in block order lets a transaction spend outputs of an earlier one in the same
    // block. Index 0 is treated as the coinbase.
    ORV_TRY(chain::connect_transaction_utxos(tx, utxos_, h, i == 0));
    const chain::Hash32 txid = chain::compute_txid(tx);
    for (size_t vout = 0; vout < tx.outputs.size(); ++vout) {
      // Outputs with other scripts still enter the coin view but belong to no key here, so
      // select_coins() and balance() pass them over.
      if (auto hash = chain::p2pkh_key_hash(tx.outputs[vout].script_pubkey)) {
        owned_[*hash].push_back(chain::OutPoint{txid, static_cast<uint32_t>(vout)});
      }
    }
  }
  blocks_.push_back(std::move(block));
  pending_.clear();
  pending_spent_.clear();
  pending_fees_ = 0;
  return {};
}

Status ChainBuilder::mine_block() {
  ORV_ASSIGN_OR_RETURN(chain::Block block, assemble());
  return append(std::move(block));
}

// Payments already pending would go into the first block, so call this with none waiting. The
// previous coinbase key is put back on success and on failure.
Status ChainBuilder::mine_empty_blocks(size_t count, const TestKey& key) {
  const TestKey* saved = coinbase_key_;
  coinbase_key_ = &key;
  for (size_t i = 0; i < count; ++i) {
    Status mined = mine_block();
    if (!mined.ok()) {
      coinbase_key_ = saved;
      return mined;
    }
  }
  coinbase_key_ = saved;
  return {};
}

// Coins that a pending payment uses still count until its block is appended; immature coinbases do
// not.
uint64_t ChainBuilder::balance(const TestKey& key) const {
  auto owned = owned_.find(key.key_hash);
  if (owned == owned_.end()) return 0;
  uint64_t total = 0;
  for (const chain::OutPoint& op : owned->second) {
    auto it = utxos_.find(op);
    if (it != utxos_.end() && spendable(it->second)) total += it->second.tx_out.value;
  }
  return total;
}

// Blocks and coins are copied, so changes to the returned chain do not reach the builder.
chain::ChainState in_memory_chain(const ChainBuilder& builder,
                                 std::vector<chain::Transaction> mempool) {
  chain::ChainState chain;
  chain.network = builder.config().network.name;
  chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
  chain.utxos = std::make_shared<chain::UtxoSet>(builder.utxos());
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(mempool));
  return chain;
}

}  // namespace orv::test
