/*
 * Gives a test one funded builder: chain_from turns it into a ChainState, and spend draws signed
 * transactions on the same coins. The two rule classes replace the protocol checks with fixed
 * answers, so that a result depends on the mempool code and not on protocol rules. They count only
 * while a ScopedBlockRules or ScopedTxRules that holds them is alive. A test sets the fields of
 * StandInTxRules through its own shared pointer, and the gate there can refuse a transaction by
 * looking at what is already pooled.
 */
#pragma once
// Regtest chains with spendable coins, pool shares and stand-in protocol rules for the
// mempool tests.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "records/hashing.h"
#include "chain/protocol_rules.h"
#include "protocols/protocol_tx_rules.h"
#include "chain/chain_state.h"
#include "support/chain_builder.h"
#include "util/environment.h"

namespace orv::mempool::testing {

// The mempool is taken by value and moved on, so a caller may hand over a temporary or keep its
// own list. Left out, the chain starts with an empty pool.
inline chain::ChainState chain_from(const test::ChainBuilder& builder,
                                    std::vector<chain::Transaction> mempool = {}) {
  return test::in_memory_chain(builder, std::move(mempool));
}

// A pool share transaction on `parent_height` of `blocks`; `nonce` makes it unique.
inline chain::Transaction share_on(const std::vector<chain::Block>& blocks, uint32_t parent_height,
                                   uint64_t nonce, const std::string& miner = "orvrt1miner",
                                   uint8_t pool = 0x11) {
  chain::Hash32 pool_id{};
  pool_id.fill(pool);
  // A height past the end gives the all-zero hash instead of reading outside the vector: with ten
  // blocks, height 9 gets a real parent hash and height 10 gets zeros.
  const chain::Hash32 parent = parent_height < blocks.size()
                                   ? chain::block_header_hash(blocks[parent_height].header)
                                   : chain::Hash32{};
  // The last two fields are the same for every share, so equal arguments give equal transactions.
  // The nonce is part of the text, which lets two shares on one parent differ.
  const std::string text =
      fmt::format("POOLSHARE1|{}|{}|{}|{}|{}|02ab|3044", chain::hash32_to_hex(pool_id), miner,
                  parent_height, chain::hash32_to_hex(parent), nonce);
  chain::Transaction tx;
  tx.version = chain::kPoolShareTxVersion;
  // The null outpoint means that a share spends no coin, so it needs no funding from the builder.
  // The share text travels as the signature script, and there are no outputs.
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(),
                                  chain::Bytes(text.begin(), text.end()), 0xFFFFFFFF});
  return tx;
}

// Block rules that pass everything and burn a fixed amount per transaction.
class BurningRules final : public chain::ProtocolRules {
 public:
  // Both amounts are fixed here and returned whatever the outputs or height are; BurningRules(0)
  // therefore charges nothing at all.
  explicit BurningRules(uint64_t burn, uint64_t ons_fee = 0) : burn_(burn), ons_fee_(ons_fee) {}
  // The outputs are not examined, so each call answers the full amount: with a burn of 500, three
  // calls give 1500 in sum.
  Result<uint64_t> check_infusion_marker_rule(const config::Config&, std::span<const chain::TxOut>,
                                              uint32_t) const override {
    return burn_;
  }
  Result<uint64_t> ons_miner_split_fee(const config::Config&, std::span<const chain::TxOut>,
                                       uint32_t) const override {
    return ons_fee_;
  }
  // Zero is a successful answer here, not an error. It is spelled as uint64_t so that the literal
  // has the type the Result carries.
  Result<uint64_t> check_library_fees(const config::Config&, std::span<const chain::TxOut>,
                                      uint32_t) const override {
    return uint64_t{0};
  }
  Result<uint64_t> vuk_swap_protocol_fee(const config::Config&, std::span<const chain::TxOut>,
                                         uint32_t) const override {
    return uint64_t{0};
  }
  // An empty Status means success; this check and the five block checks below refuse nothing.
  Status validate_block_ons_rules(std::span<const chain::Transaction>,
                                  const chain::ProtocolStateBase&, uint32_t,
                                  const config::Config&) const override {
    return {};
  }
  Status validate_block_vuk_rules(std::span<const chain::Transaction>, std::span<const chain::Block>,
                                  const chain::ProtocolStateBase&, const chain::UtxoSet&, uint32_t,
                                  const config::Config&) const override {
    return {};
  }
  Status validate_block_vuk_sale_rules(std::span<const chain::Transaction>,
                                       const chain::ProtocolStateBase&, const chain::UtxoSet&,
                                       uint32_t, const config::Config&) const override {
    return {};
  }
  Status validate_block_pool_rules(std::span<const chain::Transaction>,
                                   std::span<const chain::Block>, const chain::ProtocolStateBase&, const chain::UtxoSet&, uint32_t,
                                   const config::Config&) const override {
    return {};
  }
  Status validate_block_library_rules(const chain::Block&, const chain::ProtocolStateBase&,
                                      const chain::UtxoSet&, uint32_t,
                                      const config::Config&) const override {
    return {};
  }
  Status validate_block_governance_rules(std::span<const chain::Transaction>,
                                         const chain::ProtocolStateBase&, const chain::UtxoSet&,
                                         uint32_t, const config::Config&) const override {
    return {};
  }

 private:
  uint64_t burn_;
  uint64_t ons_fee_;
};

// Transaction rules that pass everything, with chosen fees and an optional pool registry.
class StandInTxRules final : public protocols::TransactionProtocolRules {
 public:
  // The fees are read at each call, so a test that kept its pointer can still change them after
  // the rules are installed.
  u128 vuk_fee = 0;
  uint64_t sale_fee = 0;
  // Starts as a default-built registry and not as null, so callers can use the pointer unless a
  // test replaces it.
  std::shared_ptr<const protocols::PoolRegistry> registry =
      std::make_shared<const protocols::PoolRegistry>();
  // Consulted by every ordinary transaction whose inputs are good; sees the mempool so far.
  std::function<Status(const chain::Transaction&, const chain::ChainState&)> gate;

  Result<std::shared_ptr<const protocols::PoolRegistry>> pool_registry_at_height(
      const config::Config&, const std::vector<chain::Block>&) const override {
    return registry;
  }
  // Leaves the share context untouched, so no state builds up from one share to the next.
  Status validate_pool_transaction(protocols::PoolShareContext&, const chain::Transaction&,
                                   const std::vector<chain::Block>&, const chain::UtxoSet&,
                                   uint32_t, uint64_t, const config::Config&) const override {
    return {};
  }
  Result<u128> check_vuk_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                     uint32_t, const config::Config&) const override {
    // An empty std::function throws when called, hence the test first. If the gate refuses, its
    // error is returned in place of the fee. This method is const, so a gate that counts its calls
    // keeps the count in a captured variable.
    if (gate) ORV_TRY(gate(tx, chain));
    return vuk_fee;
  }
  Status check_infusion_transaction(const chain::Transaction&, const chain::ChainState&,
                                    uint32_t, const config::Config&) const override {
    return {};
  }
  Result<uint64_t> check_vuk_sale_buy(const chain::Transaction&, const chain::ChainState&,
                                      uint32_t, const config::Config&) const override {
    return sale_fee;
  }
  Status check_ons_transaction(const chain::Transaction&, const chain::ChainState&,
                               uint32_t, const config::Config&) const override {
    return {};
  }
  Status check_library_transaction(const chain::Transaction&, const chain::ChainState&,
                                   const chain::UtxoSet&, uint32_t,
                                   const config::Config&) const override {
    return {};
  }
  Status check_governance_transaction(const chain::Transaction&, const chain::ChainState&,
                                      const chain::UtxoSet&, uint32_t,
                                      const config::Config&) const override {
    return {};
  }
};

// Installs rules for the life of the object.
struct ScopedBlockRules {
  // The lambda moves out of the constructor's parameter by reference, so it has to run once, while
  // env is being constructed; afterwards the parameter is gone.
  explicit ScopedBlockRules(std::shared_ptr<const chain::ProtocolRules> r)
      : env([&](Environment& e) { e.protocol_rules = std::move(r); }) {}
  ScopedEnvironment env;
};
// Sets a different slot of the environment than ScopedBlockRules, so a test can hold both
// together.
struct ScopedTxRules {
  explicit ScopedTxRules(std::shared_ptr<const protocols::TransactionProtocolRules> r)
      : env([&](Environment& e) { e.transaction_rules = std::move(r); }) {}
  ScopedEnvironment env;
};

// A regtest chain of 30 blocks paying key 1 (20 mature coinbases) and key 2 with 40 coins of
// 1 ORV from one fan-out transaction.
class MempoolTest : public ::testing::Test {
 protected:
  // The empty blocks come first because the fan-out spends key 1's coinbases, which need time to
  // mature. Its outputs come to 40 * 100,000,000 = 4,000,000,000 atoms, with a fee of 10,000 on
  // top. Failures use EXPECT because gtest's ASSERT macros cannot return from a constructor.
  MempoolTest() : config_(make_config()), builder_(config_) {
    builder_.pay_coinbase_to(test::fixed_key(1));
    EXPECT_TRUE(builder_.mine_empty_blocks(29, test::fixed_key(1)).ok());
    std::vector<std::pair<const test::TestKey*, uint64_t>> fan;
    for (int i = 0; i < 40; ++i) fan.emplace_back(&test::fixed_key(2), 100'000'000);
    EXPECT_TRUE(builder_.add_payments(test::fixed_key(1), fan, 10'000).ok());
    EXPECT_TRUE(builder_.mine_block().ok());
  }

  // Static because it runs in the initializer list, before any member exists. With this minimum
  // spend(1000) just meets the relay fee and spend(10) falls short.
  static config::Config make_config() {
    config::Config c = test::regtest_test_config();
    c.mempool.min_relay_fee_atoms = 1000;
    return c;
  }

  // A signed spend of one of key 2's coins paying `fee`; the builder never reuses a coin.
  chain::Transaction spend(uint64_t fee) {
    // With a fee of 1000, a coin of 100,000,000 atoms leaves 49,999,000 after the payment. Each
    // call uses up one of the 40 coins.
    auto tx = builder_.add_spend(test::fixed_key(2), test::fixed_key(3), 50'000'000, fee);
    EXPECT_TRUE(tx.ok());
    return tx.ok() ? *tx : chain::Transaction{};
  }

  // Must stay declared before builder_: members are initialized in declaration order, and builder_
  // is constructed from config_.
  config::Config config_;
  test::ChainBuilder builder_;
};

}  // namespace orv::mempool::testing
