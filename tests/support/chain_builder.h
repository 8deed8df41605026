#pragma once
// Builds valid regtest chains quickly for tests and benchmarks: fixed keys, coinbases paying
// a chosen key, signed pay-to-public-key-hash spends, and a miner that searches nonces at the
// chain's required target. The builder keeps its own UTXO view and never validates; tests
// hand its chains to the real checks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../chain/test_keys.h"
#include "chain/chain_state.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::test {

// A regtest configuration built in code: every protocol off, easy fixed target (0x207fffff,
// no retarget), 50-coin subsidy, coinbase maturity 10, genesis at 1,700,000,000.
config::Config regtest_test_config();

// The fixed key with this number (1..255).
const TestKey& fixed_key(uint8_t number);

// A signed spend by `key` of its coin `spent` worth `value`: `outputs` (markers and what they
// pay) first, `fee` left to the miner, the change back to the key last.
chain::Transaction signed_spend(const TestKey& key, const chain::OutPoint& spent, uint64_t value,
                                std::vector<chain::TxOut> outputs, uint64_t fee);

// Recomputes the merkle root of the block's transactions into its header.
void update_merkle_root(chain::Block& block);
// Searches nonces from the header's current one until its hash meets its own bits.
void mine_header(chain::BlockHeader& header);
// update_merkle_root, then mine_header.
void reseal_block(chain::Block& block);

class ChainBuilder {
 public:
  // Starts from the genesis block of `config` (aborts the test on a bad genesis_bits).
  explicit ChainBuilder(config::Config config);

  const config::Config& config() const { return config_; }
  const std::vector<chain::Block>& blocks() const { return blocks_; }
  const chain::UtxoSet& utxos() const { return utxos_; }
  // Height of the block being built.
  uint32_t next_height() const { return static_cast<uint32_t>(blocks_.size()); }

  // Key the coinbase of the block being built pays (the subsidy plus its fees).
  void pay_coinbase_to(const TestKey& key) { coinbase_key_ = &key; }
  // Seconds between block times (default: the configured target spacing).
  void set_time_step(uint32_t seconds) { time_step_ = seconds; }

  // Adds to the block being built a signed spend of `amount` from `from` to `to` with `fee`,
  // change back to `from`. Coins are taken from `from`'s spendable coins, oldest first.
  Result<chain::Transaction> add_spend(const TestKey& from, const TestKey& to, uint64_t amount,
                                       uint64_t fee = 0);
  // The same with several payees.
  Result<chain::Transaction> add_payments(
      const TestKey& from, const std::vector<std::pair<const TestKey*, uint64_t>>& payees,
      uint64_t fee = 0);
  // Adds a transaction built by the caller (already signed).
  void add_transaction(chain::Transaction tx);

  // The block being built: coinbase (subsidy + fees + `coinbase_extra` atoms), merkle root,
  // bits, time, mined. The builder does not change.
  Result<chain::Block> assemble(int64_t coinbase_extra = 0) const;
  // Appends `block` to the chain and its effects to the UTXO view, without validating it;
  // clears the block being built.
  Status append(chain::Block block);
  // assemble() then append(); the new tip is blocks().back().
  Status mine_block();
  // Mines `count` blocks paying `key`, with no other transactions.
  Status mine_empty_blocks(size_t count, const TestKey& key);

  // Spendable value held by `key` at the next height.
  uint64_t balance(const TestKey& key) const;

 private:
  Result<std::vector<std::pair<chain::OutPoint, chain::CoinRecord>>> select_coins(
      const TestKey& from, uint64_t needed);
  const chain::CoinRecord* find_pending_or_confirmed(const chain::OutPoint& outpoint) const;
  bool spendable(const chain::CoinRecord& coin) const;

  config::Config config_;
  std::vector<chain::Block> blocks_;
  chain::UtxoSet utxos_;
  // Outpoints per key hash in creation order; entries no longer in utxos_ are skipped.
  std::map<chain::Hash20, std::vector<chain::OutPoint>> owned_;
  std::vector<chain::Transaction> pending_;
  std::unordered_set<chain::OutPoint, chain::OutPointHasher> pending_spent_;
  uint64_t pending_fees_ = 0;
  const TestKey* coinbase_key_ = nullptr;
  std::optional<uint32_t> time_step_;
};

// The builder's chain as an in-memory chain (its own copies of blocks and UTXO set) with
// `mempool`.
chain::ChainState in_memory_chain(const ChainBuilder& builder,
                                 std::vector<chain::Transaction> mempool = {});

}  // namespace orv::test
