// The shipped regtest file switches names and the Library on at block 1: a chain mined with
// it that registers a name and publishes a post must validate from genesis under the rules
// the daemon installs, and the rules must bite (an underpaid name refuses its block).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "chain/script.h"
#include "chain/validation.h"
#include "config/load_config.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/protocol_rules_provider.h"
#include "records/address.h"
#include "records/hashing.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

using test::ChainBuilder;
using test::fixed_key;
using test::TestKey;

chain::Bytes bytes_of(const std::string& text) { return chain::Bytes(text.begin(), text.end()); }

// Library texts travel in the marker as hex digits, so a '|' inside a title or page cannot be
// taken for a separator.
std::string hex(const std::string& text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The prefix comes from the loaded file, so the addresses written into the markers belong to the
// network under test.
std::string address_of(const config::Config& config, const TestKey& key) {
  return chain::address_to_string(chain::Address{config.network.address_prefix, key.key_hash});
}

// The mature coinbase of `height`, paid to `key`.
std::pair<chain::OutPoint, chain::CoinRecord> coinbase_coin(const ChainBuilder& b, uint32_t height,
                                                            const TestKey& key) {
  // Matching on height and script is enough, since only a coinbase paid to `key` qualifies.
  // Whether the coin is mature is up to the caller, who must have mined enough blocks on top of
  // it.
  for (const auto& [outpoint, coin] : b.utxos()) {
    if (coin.is_coinbase && coin.height == height && coin.tx_out.script_pubkey == key.p2pkh()) {
      return {outpoint, coin};
    }
  }
  // Fatal assertions need a function returning void, so the failure is recorded here and the
  // caller carries on with an empty coin.
  ADD_FAILURE() << "no coinbase coin at height " << height;
  return {};
}

// Spends one coin of `key` into `outputs`, leaving `fee`, the change back to `key`.
chain::Transaction spend_into(const std::pair<chain::OutPoint, chain::CoinRecord>& coin,
                              const TestKey& key, std::vector<chain::TxOut> outputs,
                              uint64_t fee) {
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{coin.first, {}, 0xFFFFFFFF});
  // The change is whatever the coin holds beyond the fee and the requested outputs. The coin must
  // cover both, because the subtraction below is unsigned and would wrap.
  uint64_t spent = fee;
  for (const chain::TxOut& output : outputs) spent += output.value;
  // The change goes last, so the marker and payment outputs keep the positions the caller gave
  // them.
  outputs.push_back(chain::TxOut{coin.second.tx_out.value - spent, key.p2pkh()});
  tx.outputs = std::move(outputs);
  // Signing waits until the outputs are final, so the signature is made over the transaction as it
  // will be mined.
  test::sign_input(tx, 0, key, coin.second.tx_out.script_pubkey);
  return tx;
}

// Replays the builder's blocks from genesis and turns the outcome into text: "ok" or the full
// error. A test can then compare it or search it for one rule's message.
std::string chain_error(const ChainBuilder& b) {
  const Status s = chain::validate_chain_from_genesis(b.blocks(), b.utxos(), b.config(),
                                                      unix_time_now());
  return s.ok() ? "ok" : s.error().full_text();
}

TEST(ShippedRegtest, NamesAndLibraryPostsValidateFromGenesis) {
  auto shipped = config::load_config(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  ASSERT_TRUE(shipped.ok()) << shipped.error().full_text();
  const config::Config& config = *shipped;
  ASSERT_TRUE(config.ons.enabled && config.library.enabled);
  // The provider is installed before any block is mined or validated. Without it the validation
  // below would not be run under the name and Library rules this test is about.
  ScopedEnvironment env([](Environment& e) { e.protocol_rules = protocol_rules_provider(); });

  const TestKey& miner = fixed_key(1);
  const TestKey& owner = fixed_key(2);
  ChainBuilder b(config);
  // The coinbases of blocks 1 and 2 are both spent below, hence two blocks beyond the maturity.
  ASSERT_TRUE(b.mine_empty_blocks(config.consensus.coinbase_maturity + 2, miner).ok());
  // Both marker transactions go into this block. The protocol share and the Library fee depend on
  // the height, so they are worked out for the same one.
  const uint32_t height = b.next_height();

  auto price = ons_registration_price(config, "alice.orv");
  ASSERT_TRUE(price.ok());
  auto protocol = chain::parse_address(config.ons.protocol_address);
  ASSERT_TRUE(protocol.ok());
  // The price has two parts: `share` is paid to the protocol address in an output, and the
  // remainder is left as the transaction fee for the miner.
  const uint64_t share = ons_protocol_share(config, *price, height);
  ASSERT_LT(share, *price) << "the miner split is active";
  // The marker names `owner`, while the coin and its change belong to `miner`. The index check at
  // the end can therefore tell the name's holder from its payer.
  auto registration = [&](uint64_t paid) {
    return std::vector<chain::TxOut>{
        {config.ons.marker_output_atoms, bytes_of("ONS1|alice.orv|" + address_of(config, owner))},
        {paid, chain::p2pkh_script(protocol->payload)}};
  };
  const std::vector<chain::TxOut> post = {
      {config.library.marker_output_atoms,
       bytes_of("LIB1|post|v1|" + address_of(config, miner) + "|" + hex("Hello") + "|" +
                hex("news") + "|0|1|" + hex("first post on regtest"))}};
  // The fee is asked of the rules for exactly these outputs and then left by the spend, so the
  // test holds no price of its own.
  auto post_fee = check_library_fees(config, post, height);
  ASSERT_TRUE(post_fee.ok()) << post_fee.error().full_text();
  ASSERT_GT(*post_fee, 0u);

  {
    // One atom short of the protocol's half: the name rule refuses the block.
    ChainBuilder under = b;
    under.add_transaction(
        spend_into(coinbase_coin(under, 1, miner), miner, registration(share - 1), *price - share));
    // Mining succeeds even with the short payment: the builder does not apply the name rule, and
    // the refusal appears only when the chain is validated from genesis.
    ASSERT_TRUE(under.mine_block().ok());
    EXPECT_NE(chain_error(under).find("ONS underpayment for alice.orv"), std::string::npos)
        << chain_error(under);
  }

  b.add_transaction(
      spend_into(coinbase_coin(b, 1, miner), miner, registration(share), *price - share));
  // The post spends the coinbase of block 2, because the registration in the same block already
  // uses that of block 1.
  b.add_transaction(spend_into(coinbase_coin(b, 2, miner), miner, post, *post_fee));
  ASSERT_TRUE(b.mine_block().ok());
  ASSERT_TRUE(b.mine_empty_blocks(1, miner).ok());
  EXPECT_EQ(chain_error(b), "ok");

  // The name index and the Library state are rebuilt from the blocks alone, which shows that the
  // markers were acted on and not merely tolerated by validation.
  auto index = build_ons_index(config, b.blocks());
  ASSERT_TRUE(index.ok());
  ASSERT_TRUE(index->contains("alice.orv"));
  EXPECT_EQ(index->at("alice.orv").owner, address_of(config, owner));
  EXPECT_EQ(index->at("alice.orv").height, height);
  auto library = build_library_state(config, b.blocks());
  ASSERT_TRUE(library.ok());
  ASSERT_EQ(library->posts.size(), 1u);
}

// The file says nobody holds the key of the name payments' address: its key hash is a hash
// of a text, not of a public key.
TEST(ShippedRegtest, NamePaymentsGoToAnAddressWithoutAKey) {
  auto shipped = config::load_config(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  ASSERT_TRUE(shipped.ok()) << shipped.error().full_text();
  auto protocol = chain::parse_address_with_prefix(shipped->ons.protocol_address,
                                                   shipped->network.address_prefix);
  ASSERT_TRUE(protocol.ok());
  const std::string label = "orvex regtest ons protocol address: no key";
  const chain::Hash32 digest = chain::sha256_once(
      {reinterpret_cast<const uint8_t*>(label.data()), label.size()});
  // The digest has 32 bytes and the address payload 20. This form of std::equal stops at the end
  // of the payload, so only the first 20 bytes of the digest are compared.
  EXPECT_TRUE(std::equal(protocol->payload.begin(), protocol->payload.end(), digest.begin()));
}

}  // namespace
}  // namespace orv::protocols
