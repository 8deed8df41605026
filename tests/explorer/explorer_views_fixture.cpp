/*
 * Builds the chain that the explorer view tests read, together with the helpers that compare their
 * output with stored files. build_kinds_chain mines coinbases to key 1, spends them in hand-made
 * transactions that carry text markers, mines two more blocks and leaves one payment in the
 * mempool. Keys, amounts and marker texts are fixed so that the views give the same output on each
 * run. view_of then pairs a copy of the chain with an index, and expect_golden checks the
 * resulting JSON.
 */
#include "explorer_views_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "protocols/ons/ons.h"
#include "protocols/zoviz/zoviz.h"
#include "records/address.h"
#include "chain/script.h"
#include "records/hashing.h"

namespace orv::explorer_test {

using chain::Transaction;
using chain::TxOut;

config::Config explorer_test_config() {
  config::Config c = test::regtest_test_config();
  c.p2p.enabled = false;
  c.ons.enabled = true;
  c.ons.activation_height = 1;
  c.ons.miner_split_activation_height = 1;
  c.ons.max_label_chars = 16;
  c.ons.marker_output_atoms = 1;
  c.ons.base_registration_atoms = 1000;
  c.ons.price_coefficient_atoms = 1;
  chain::Address protocol{c.network.address_prefix, {}};
  // A fixed payload keeps the protocol address, and with it the stored output, the same on each
  // run.
  protocol.payload.fill(0xA0);
  c.ons.protocol_address = chain::address_to_string(protocol);
  c.ons.protocol_name = "ons";
  return c;
}

std::string address_of(const config::Config& config, const test::TestKey& key) {
  return chain::address_to_string(chain::Address{config.network.address_prefix, key.key_hash});
}

// The change goes last, so the caller's outputs keep their indexes from 0. It is value - out - fee
// in unsigned arithmetic, so outputs plus fee must not exceed `value`, which must be the real
// amount of the spent output. For `respend`, 5 coins less 2 coins less 5000 atoms returns 3 coins
// minus 5000 atoms.
Transaction signed_spend(const test::TestKey& key, const Transaction& from_tx, uint32_t vout,
                         uint64_t value, std::vector<TxOut> outputs, uint64_t fee) {
  Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint{chain::compute_txid(from_tx), vout}, {}, 0xFFFFFFFF});
  uint64_t out = 0;
  // The sum is taken before `outputs` is moved into the transaction. Signing comes last, because
  // the signature covers the outputs and a later change would invalidate it.
  for (const TxOut& o : outputs) out += o.value;
  tx.outputs = std::move(outputs);
  tx.outputs.push_back(TxOut{value - out - fee, key.p2pkh()});
  test::sign_input(tx, 0, key, key.p2pkh());
  return tx;
}

TxOut marker_output(const std::string& text, uint64_t value) {
  // The text's bytes become the output script as they are, with no opcode or length before them.
  return TxOut{value, chain::Bytes(text.begin(), text.end())};
}

namespace {

// Its data sits in the script of an input with a null outpoint, as fields parted by '|', so it
// spends no coin and has no outputs. Runs of repeated characters fill the long fields.
Transaction pool_share_transaction(const config::Config& config) {
  Transaction tx;
  tx.version = chain::kPoolShareTxVersion;
  const std::string script = "POOLSHARE1|" + std::string(64, 'c') + "|" +
                             address_of(config, test::fixed_key(3)) + "|5|" +
                             std::string(64, 'd') + "|42|02" + std::string(64, '1') + "|3044" +
                             std::string(8, 'e');
  tx.inputs.push_back(
      chain::TxIn{chain::OutPoint::null(), chain::Bytes(script.begin(), script.end()), 0});
  return tx;
}

}  // namespace

KindsChain build_kinds_chain() {
  KindsChain k;
  k.config = explorer_test_config();
  const config::Config& c = k.config;
  const test::TestKey& one = test::fixed_key(1);
  const test::TestKey& two = test::fixed_key(2);
  test::ChainBuilder builder(c);
  builder.pay_coinbase_to(one);
  EXPECT_TRUE(builder.mine_empty_blocks(16, one).ok());
  const auto coinbase = [&](size_t h) -> const Transaction& {
    return builder.blocks()[h].transactions.front();
  };
  // Read once and used as the amount of coinbases 2 to 7, so these blocks must all pay the same.
  // Each hand-made spend takes a coinbase of its own, which keeps them from conflicting.
  const uint64_t subsidy = coinbase(2).outputs.front().value;

  const uint64_t price = *protocols::ons_registration_price(c, "alice.orv");
  k.ons_registration = signed_spend(
      one, coinbase(2), 0, subsidy,
      {TxOut{protocols::ons_protocol_share(c, price, 17), chain::p2pkh_script(chain::parse_address(c.ons.protocol_address)->payload)},
       marker_output("ONS1|alice|" + address_of(c, two), c.ons.marker_output_atoms)},
      20'000);
  const std::string source = address_of(c, one);
  k.infusion = signed_spend(
      one, coinbase(3), 0, subsidy,
      {marker_output("RIDIZA1|infuse-vuk|v1|" + source + "|123456789012345678901234")}, 1'000);
  k.melt = signed_spend(
      one, coinbase(4), 0, subsidy,
      {marker_output("RIDIZA1|melt-orv|v1|" + source + "|250000000|5000000000000000000")}, 1'000);
  k.library_post = signed_spend(
      one, coinbase(5), 0, subsidy,
      {marker_output("LIB1|post|v1|" + std::string(64, 'a') + "|Hello|news|1", 1)}, 1'000);
  const std::string vault = *protocols::format_blast_vault_marker(
      "ORV", chain::Address{c.network.address_prefix, one.key_hash},
      *protocols::blast_code_hash("explorer-fixture-code"), 1'000, 2);
  k.zoviz_vault = signed_spend(one, coinbase(6), 0, subsidy, {marker_output(vault, 2'000)}, 1'000);
  k.pool_share = pool_share_transaction(c);
  for (const Transaction* tx : {&k.ons_registration, &k.infusion, &k.melt, &k.library_post,
                                &k.zoviz_vault, &k.pool_share})
    builder.add_transaction(*tx);
  // Taken from the coins the transactions above leave.
  auto paid = builder.add_spend(one, two, 5 * chain::kAtomsPerCoin, 10'000);
  EXPECT_TRUE(paid.ok());
  k.spend_with_fee = *paid;
  EXPECT_TRUE(builder.mine_block().ok());

  // Can be built only now, as it needs the finished payment's id. It spends output 0, the 5 coins
  // paid to key 2, and goes into a block of its own.
  k.respend = signed_spend(two, k.spend_with_fee, 0, 5 * chain::kAtomsPerCoin,
                           {TxOut{2 * chain::kAtomsPerCoin, test::fixed_key(3).p2pkh()}}, 5'000);
  builder.add_transaction(k.respend);
  EXPECT_TRUE(builder.mine_block().ok());

  // Not given to the builder, so no block holds it. It reaches the chain only through the mempool
  // list on the way out.
  k.pending = signed_spend(one, coinbase(7), 0, subsidy,
                           {TxOut{3 * chain::kAtomsPerCoin, two.p2pkh()}}, 2'000);
  k.chain = test::in_memory_chain(builder, {k.pending});
  return k;
}

void expect_golden(const std::string& name, const nlohmann::json& value) {
  const std::string path = std::string(ORV_SOURCE_DIR) + "/tests/explorer/golden/" + name + ".json";
  const std::string text = value.dump(2) + "\n";
  // Only the exact value "1" rewrites the file, and that run then compares nothing. Binary mode on
  // both paths keeps newlines untranslated, so the comparison is of exact bytes.
  if (const char* update = std::getenv("ORV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), text) << name;
}

explorer::ExplorerChainView view_of(const config::Config& config, const chain::ChainState& chain) {
  // The index is built from the same copy that the view holds, so the two agree and later changes
  // to the caller's chain do not reach them.
  auto shared = std::make_shared<const chain::ChainState>(chain);
  auto index = explorer::build_explorer_index(*shared, config, nullptr);
  EXPECT_TRUE(index.ok());
  return explorer::ExplorerChainView{shared, *index};
}

}  // namespace orv::explorer_test
