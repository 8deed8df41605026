/*
 * Tests that the environment built by rpc::full_node_environment() replaces the seams a node must
 * not leave at their defaults, and that the replacements take effect. The first tests compare seam
 * names only. The rule tests install that environment, fetch the rules through the installed_*
 * accessors and expect the exact refusal texts of the VUK and governance protocols, both for a
 * block and for a single transaction. The last test drives chain diffusion against two peers while
 * the catch-up writer is held and after it is released. Installation has to come before any
 * accessor is called.
 */
#include "rpc/full_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "chain/genesis.h"
#include "chain/protocol_rules.h"
#include "chain/script.h"
#include "chain/test_keys.h"
#include "p2p/block_peer.h"
#include "protocols/protocol_tx_rules.h"
#include "records/address.h"
#include "support/chain_builder.h"
#include "p2p/relay/diffusion.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/relay_fixture.h"
#include "sync/run/catch_up_writer.h"

namespace orv::orvd {
namespace {

// Keeps the order environment_seams() gives; the comparisons with unfilled_node_seams() below
// likewise depend on order as well as content.
std::vector<std::string_view> seam_names(const Environment& env) {
  std::vector<std::string_view> names;
  for (const EnvironmentSeam& seam : environment_seams(env)) names.push_back(seam.name);
  return names;
}

// A transaction of key 1 carrying `marker`, spending its coin of 1000 atoms (`fill` names the
// coin), which is added to `utxos`.
chain::Transaction signed_marker_transaction(const std::string& marker, uint64_t marker_atoms,
                                             uint8_t fill, chain::UtxoSet& utxos) {
  chain::Transaction tx;
  tx.version = 1;
  chain::OutPoint coin;
  // Every byte of the txid becomes `fill`, so two transactions in one UTXO set need different
  // values. With an equal value the outpoint would repeat, and emplace would leave the earlier
  // coin in place.
  coin.txid.fill(fill);
  tx.inputs.push_back(chain::TxIn{coin, {}, 0xFFFFFFFF});
  // The marker is the only output, so the rest of the coin is the fee: with one marker atom, 1000
  // - 1 = 999 atoms.
  tx.outputs.push_back(chain::TxOut{marker_atoms, chain::Bytes(marker.begin(), marker.end())});
  utxos.emplace(coin, chain::CoinRecord{chain::TxOut{1000, test::fixed_key(1).p2pkh()}, 1, false});
  // Signed last, once the input and output are in place, and against the same p2pkh script the
  // coin was just recorded with.
  test::sign_input(tx, 0, test::fixed_key(1), test::fixed_key(1).p2pkh());
  return tx;
}

// Puts a minimal coinbase, with a null outpoint and no outputs, ahead of the given transactions,
// so the first of them ends up at index 1. The list is taken by value and the caller's copy stays
// as it was.
std::vector<chain::Transaction> block_of(std::vector<chain::Transaction> txs) {
  chain::Transaction coinbase;
  coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {1}, 0});
  txs.insert(txs.begin(), coinbase);
  return txs;
}

config::Config vuk_config() {
  config::Config config = test::regtest_test_config();
  config.features.vuk_native_coin_enabled = true;
  config.vuk.enabled = true;
  config.vuk.activation_height = 1;
  // Key 4 is deliberately not key 1, which signs the transfers: the refusals expected below rely
  // on the sender having no VUK of its own.
  config.vuk.protocol_address = chain::address_to_string(
      chain::Address{config.network.address_prefix, test::fixed_key(4).key_hash});
  return config;
}

// Changes the config in place, so it can be stacked on vuk_config(). The defaults are assigned
// first because they overwrite the whole section, including the switch and heights set after them.
void enable_governance(config::Config& config) {
  config.verified_governance = config::default_verified_governance_settings();
  config.verified_governance.enabled = true;
  config.verified_governance.activation_height = 1;
  config.verified_governance.min_lock_blocks = 1;
}

// The prefix comes from the config, so an address written into a marker belongs to the same
// network as the rules that read it.
std::string key_address(uint8_t key, const config::Config& config) {
  return chain::address_to_string(
      chain::Address{config.network.address_prefix, test::fixed_key(key).key_hash});
}

TEST(DaemonEnvironment, FillsEverySeamBesideTheDefaultsItKeeps) {
  Environment env;
  // A member added to the environment stops this from compiling: list it in
  // environment_seams and decide whether the daemon fills it.
  auto& [file_ops, wall_clock, protocol_rules, mempool_rebuild, transaction_rules,
         template_protocols, tip_probe_sources, chain_diffusion_parker, wallet_seal_key_path,
         fork_safety_checkpoint_hash] = env;
  (void)file_ops, (void)wall_clock, (void)protocol_rules, (void)mempool_rebuild;
  (void)transaction_rules, (void)template_protocols, (void)tip_probe_sources;
  (void)chain_diffusion_parker, (void)wallet_seal_key_path, (void)fork_safety_checkpoint_hash;
  const std::vector<std::string_view> names = seam_names(env);
  // The binding above only pins the number of members. This count ties environment_seams() to it:
  // a member that was bound there but not listed would leave the two numbers different.
  ASSERT_EQ(names.size(), 10u);
  for (const EnvironmentSeam& seam : environment_seams(env)) EXPECT_TRUE(seam.at_default) << seam.name;
  // A kept name that matches no seam would excuse nothing, so each one has to be found in the real
  // list.
  for (std::string_view kept : rpc::kDefaultSeamsOfTheNode)
    EXPECT_NE(std::find(names.begin(), names.end(), kept), names.end()) << kept;

  EXPECT_EQ(rpc::unfilled_node_seams(rpc::full_node_environment()), std::vector<std::string_view>{});
  // An untouched environment shows which seams the check demands: six of the ten are reported, and
  // the other four may stay at their defaults.
  EXPECT_EQ(rpc::unfilled_node_seams(Environment{}),
            (std::vector<std::string_view>{"protocol_rules", "mempool_rebuild", "transaction_rules",
                                           "template_protocols",
                                           "tip_probe_sources", "chain_diffusion_parker"}));
}

TEST(DaemonEnvironment, EachSeamLeftAtItsDefaultIsNamed) {
  // Each case pairs a seam's name with a captureless lambda that puts just that seam back to
  // empty.
  const struct {
    std::string_view seam;
    void (*clear)(Environment&);
  } cases[] = {
      {"protocol_rules", [](Environment& e) { e.protocol_rules.reset(); }},
      {"mempool_rebuild", [](Environment& e) { e.mempool_rebuild = nullptr; }},
      {"transaction_rules", [](Environment& e) { e.transaction_rules.reset(); }},
      {"template_protocols", [](Environment& e) { e.template_protocols.reset(); }},
      {"tip_probe_sources", [](Environment& e) { e.tip_probe_sources.reset(); }},
      {"chain_diffusion_parker", [](Environment& e) { e.chain_diffusion_parker = nullptr; }},
  };
  for (const auto& c : cases) {
    // A fresh environment for each case keeps an earlier clearing from adding a second name to the
    // result.
    Environment env = rpc::full_node_environment();
    c.clear(env);
    EXPECT_EQ(rpc::unfilled_node_seams(env), std::vector<std::string_view>{c.seam}) << c.seam;
  }
}

// With VUK active the daemon's rules judge a transfer against the ledger, in blocks and in
// admission, where the default providers would refuse it as having no rules.
TEST(DaemonEnvironment, TheVukRulesAreTheProtocolsOwn) {
  // Installed before the accessors below are called, since they hand out whatever rules the
  // current environment holds.
  ScopedEnvironment daemon([](Environment& e) { e = rpc::full_node_environment(); });
  const config::Config config = vuk_config();
  chain::UtxoSet utxos;
  // The transfer moves 5 VUK that key 1 does not have. Its marker output carries one atom, the
  // amount the VUK rules require, so the balance is what fails.
  const chain::Transaction tx = signed_marker_transaction(
      "VUK1|transfer|" + key_address(1, config) + "|" + config.vuk.protocol_address + "|5|0|ORV",
      1, 0x42, utxos);
  const std::vector<chain::Transaction> block = block_of({tx});

  const auto rules = chain::installed_protocol_rules();
  auto state = rules->initial_protocol_state(config);
  ASSERT_TRUE(state.ok());
  const Status verdict = rules->validate_block_vuk_rules(block, {}, **state, utxos, 2, config);
  ASSERT_FALSE(verdict.ok());
  // The text matters, not just the failure: the default providers would refuse too, but with a
  // different error.
  EXPECT_EQ(verdict.error().full_text(), "insufficient VUK balance");

  // Admission takes a chain instead of a ready protocol state, so it gets one made of the genesis
  // block and a copy of the coins.
  chain::ChainState chain;
  chain.utxos = std::make_shared<chain::UtxoSet>(utxos);
  auto genesis = chain::new_chain_from_genesis(config);
  ASSERT_TRUE(genesis.ok());
  chain.blocks = genesis->blocks;
  const auto fee = protocols::installed_transaction_protocol_rules()->check_vuk_transaction(
      tx, chain, 2, config);
  ASSERT_FALSE(fee.ok());
  EXPECT_EQ(fee.error().full_text(), "insufficient VUK balance");
}

// With governance active the daemon's rules judge a vote against the VUK it would lock, in
// blocks and in admission, where the inactive providers would refuse it as having no rules.
TEST(DaemonEnvironment, TheGovernanceRulesAreTheProtocolsOwn) {
  ScopedEnvironment daemon([](Environment& e) { e = rpc::full_node_environment(); });
  config::Config config = test::regtest_test_config();
  enable_governance(config);
  chain::UtxoSet utxos;
  // The output amount is read from the governance settings, so enable_governance() must already
  // have filled them in.
  const chain::Transaction tx = signed_marker_transaction(
      "VGOV1|vote|" + key_address(1, config) + "|budget|x|yes|5|0|100",
      config.verified_governance.marker_output_atoms, 0x42, utxos);
  const std::vector<chain::Transaction> block = block_of({tx});
  // The 5 is the amount in the vote's marker and the 0 is what key 1 has available in the initial
  // state. Block check and admission must give this same text.
  const std::string refusal =
      "insufficient unlocked VUK for verified governance lock: required 5, available 0";

  const auto rules = chain::installed_protocol_rules();
  auto state = rules->initial_protocol_state(config);
  ASSERT_TRUE(state.ok());
  const Status verdict = rules->validate_block_governance_rules(block, **state, utxos, 2, config);
  ASSERT_FALSE(verdict.ok());
  EXPECT_EQ(verdict.error().full_text(), refusal);

  chain::ChainState chain;
  chain.utxos = std::make_shared<chain::UtxoSet>(utxos);
  auto genesis = chain::new_chain_from_genesis(config);
  ASSERT_TRUE(genesis.ok());
  chain.blocks = genesis->blocks;
  const Status admitted = protocols::installed_transaction_protocol_rules()
                              ->check_governance_transaction(tx, chain, utxos, 2, config);
  ASSERT_FALSE(admitted.ok());
  EXPECT_EQ(admitted.error().full_text(), refusal);
}

// A block that the VUK rule and the governance rule both refuse gets the VUK rule's error,
// which comes first, wherever in the block the two transactions stand.
TEST(DaemonEnvironment, OfTwoRefusingProtocolRulesTheEarlierOnesErrorIsTheBlocks) {
  ScopedEnvironment daemon([](Environment& e) { e = rpc::full_node_environment(); });
  config::Config config = vuk_config();
  enable_governance(config);
  chain::UtxoSet utxos;
  const chain::Transaction vote = signed_marker_transaction(
      "VGOV1|vote|" + key_address(1, config) + "|budget|x|yes|5|0|100",
      config.verified_governance.marker_output_atoms, 0x42, utxos);
  // Fill 0x43 gives the transfer a coin of its own, so the two transactions do not spend the same
  // outpoint and only the protocol rules can object.
  const chain::Transaction transfer = signed_marker_transaction(
      "VUK1|transfer|" + key_address(1, config) + "|" + config.vuk.protocol_address + "|5|0|ORV",
      1, 0x43, utxos);
  auto genesis = chain::new_chain_from_genesis(config);
  ASSERT_TRUE(genesis.ok());
  const auto rules = chain::installed_protocol_rules();
  auto state = rules->initial_protocol_state(config);
  ASSERT_TRUE(state.ok());
  for (const auto& txs : {std::vector<chain::Transaction>{vote, transfer},
                          std::vector<chain::Transaction>{transfer, vote}}) {
    chain::Block block;
    block.transactions = block_of(txs);
    // The block is checked at height 1, directly on genesis, which is also the height from which
    // both protocols are active.
    const Status verdict = chain::check_protocol_block_rules(*rules, block, *genesis->blocks,
                                                             **state, utxos, 1, config);
    ASSERT_FALSE(verdict.ok());
    EXPECT_EQ(verdict.error().full_text(), "insufficient VUK balance");
    // Alone, the vote fails on governance's own rule.
    block.transactions = block_of({vote});
    // This shows that the vote is refused on its own account. Without it, the check above could
    // pass with only one failing transaction and would prove nothing about precedence.
    EXPECT_EQ(chain::check_protocol_block_rules(*rules, block, *genesis->blocks, **state, utxos,
                                                1, config)
                  .error()
                  .full_text(),
              "insufficient unlocked VUK for verified governance lock: required 5, available 0");
  }
}

TEST(DaemonEnvironment, TheTipProbesReachTheOfficialTipFetch) {
  const Environment env = rpc::full_node_environment();
  ASSERT_TRUE(env.tip_probe_sources);
  EXPECT_TRUE(env.tip_probe_sources->official_tip);
  // The peer lists keep the probes' own defaults.
  EXPECT_FALSE(env.tip_probe_sources->peer_targets);
  EXPECT_FALSE(env.tip_probe_sources->dial_candidates);
}

// Adds nothing to the relay fixture; it only gives the test below a suite name of its own.
class DaemonChainDiffusionTest : public test::BlockRelayTest {};

TEST_F(DaemonChainDiffusionTest, WaitsWhileTheCatchupWriterIsHeldAndRunsOnceWithTheLastSource) {
  ScopedEnvironment daemon([](Environment& e) {
    Environment installed = rpc::full_node_environment();
    // The clock already installed is carried over, because assigning the whole node environment
    // would otherwise replace it with the default one.
    installed.wall_clock = e.wall_clock;
    e = std::move(installed);
  });
  test::BlockPeer first(test::BlockPeer::silent());
  test::BlockPeer second(test::BlockPeer::silent());
  // Declared after the peers, so it is destroyed before them.
  p2p::RelayDiffusion diffusion;
  // The dial list is fixed to both peers whatever limit is asked for. A push leaves out its
  // source, so the peer that receives it tells which source was used.
  diffusion.set_dial_list_for_tests(
      [targets = std::vector<std::string>{first.address(), second.address()}](const config::Config&,
                                                                              size_t) {
        return Result<std::vector<std::string>>(targets);
      });

  auto guard = sync::acquire_catchup_writer(false, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(guard.ok()) << guard.error().full_text();
  ASSERT_EQ(guard->outcome(), sync::WriterOutcome::kAcquired);
  {
    // A nested hold, as an adoption inside a sync run takes it.
    auto nested = sync::acquire_catchup_writer(false, std::chrono::steady_clock::now() + std::chrono::minutes(1));
    ASSERT_TRUE(nested.ok());
    ASSERT_EQ(nested->outcome(), sync::WriterOutcome::kNested);
    diffusion.queue_chain_diffusion(config_, first.address());
    // Ending the nested hold must not start the push, because the outer guard still holds the
    // writer.
    sync::release_catchup_writer(*nested);
  }
  // This later source replaces the first one. It is written with a scheme while the dial list has
  // bare addresses, so the test also covers matching the two forms.
  diffusion.queue_chain_diffusion(config_, "tcp://" + second.address());
  // Nothing was handed to the pool while the writer is held.
  ASSERT_TRUE(diffusion.block_pool().wait_idle(std::chrono::seconds(120)));
  EXPECT_TRUE(first.received().empty());
  EXPECT_TRUE(second.received().empty());

  sync::release_catchup_writer(*guard);
  // Waiting for the connection to close comes first: an idle pool alone could also mean that the
  // push had not been queued yet.
  ASSERT_TRUE(first.wait_closed(1));
  ASSERT_TRUE(diffusion.block_pool().wait_idle(std::chrono::seconds(120)));
  // One push, skipping the second adoption's source.
  EXPECT_EQ(first.received_types(), (std::vector<std::string>{"version", "inv", "headers", "chain"}));
  EXPECT_TRUE(second.received().empty());

  // Without a hold the push starts at once.
  diffusion.queue_chain_diffusion(config_, first.address());
  // The source is now the first peer, so the push goes to the second, which had received nothing
  // until here.
  ASSERT_TRUE(second.wait_closed(1));
  ASSERT_TRUE(diffusion.block_pool().wait_idle(std::chrono::seconds(120)));
  EXPECT_EQ(second.received_types(), (std::vector<std::string>{"version", "inv", "headers", "chain"}));
}

}  // namespace
}  // namespace orv::orvd
