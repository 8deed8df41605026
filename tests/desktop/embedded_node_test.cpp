/*
 * Checks what the embedded node's thread reports through its channel and which blocks the node
 * refuses. The first test hands run_embedded_node_thread() small fake runners and reads the
 * channel after each. The second runs the full node on a thread of its own, submits a
 * rule-breaking block to it over local TCP, and then stops it. In both, a disconnected channel
 * with no value in it means the thread ended without a complaint.
 */
#include "desktop/data/embedded_node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "chain/test_keys.h"
#include "desktop_fixture.h"
#include "p2p/relay/block_relay.h"
#include "platform/tcp.h"
#include "records/address.h"
#include "records/hashing.h"
#include "rpc/full_node.h"
#include "storage/commit.h"
#include "support/chain_builder.h"
#include "util/environment.h"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the thread says for each way its runner ends.
TEST(EmbeddedNodeThread, SaysOnceWhyTheNodeStoppedAndNothingWhenItWasStopped) {
  const struct {
    const char* name;
    NodeRunner runner;
    std::optional<std::string> message;
  } cases[] = {
      {"stopped by its token", [](config::Config, CancelToken) { return Status(); }, std::nullopt},
      {"start-up failure",
       [](config::Config, CancelToken) -> Status {
         return Error("could not load the chain").caused_by(Error("failed to read chain-status.json"));
       },
       "Embedded P2P listener stopped: could not load the chain: failed to read chain-status.json"},
      {"a throwing runner",
       [](config::Config, CancelToken) -> Status { throw std::runtime_error("out of memory"); },
       "Embedded P2P listener stopped: embedded node thread failed: out of memory"},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = make_channel<std::string>();
    // Called directly on the test's thread, so the runner has ended and the sender is gone before
    // try_recv() looks.
    run_embedded_node_thread(config::Config{}, std::move(sender), c.runner, CancelToken());
    std::optional<std::string> got;
    const PollState state = receiver.try_recv(got);
    if (c.message) {
      ASSERT_EQ(state, PollState::kValue) << c.name;
      EXPECT_EQ(got, c.message) << c.name;
      // Disconnected right after the one value proves that the message was sent once only.
      EXPECT_EQ(receiver.try_recv(got), PollState::kDisconnected) << c.name;
    } else {
      EXPECT_EQ(state, PollState::kDisconnected) << c.name;
    }
  }
  // A window that is gone: the text is dropped without harm.
  auto [sender, receiver] = make_channel<std::string>();
  { auto gone = std::move(receiver); }
  run_embedded_node_thread(config::Config{}, std::move(sender),
                           [](config::Config, CancelToken) -> Status { return Error("x"); }, CancelToken());
}

// The embedded node is the daemon's full node: a block that breaks a protocol rule is refused
// for that rule, with the rule's own text, exactly as `orvd node` refuses it.
TEST(EmbeddedNodeThread, RefusesABlockForTheProtocolRuleTheDaemonRefusesItFor) {
  testing::TempProfile profile;
  // Swaps in the full node's environment but carries over the current wallet seal key path, which
  // the replacement would otherwise overwrite.
  ScopedEnvironment node_environment([](Environment& e) {
    Environment full = rpc::full_node_environment();
    full.wallet_seal_key_path = e.wallet_seal_key_path;
    e = std::move(full);
  });
  config::Config config = test::regtest_test_config();
  config.features.vuk_native_coin_enabled = true;
  config.vuk.enabled = true;
  config.vuk.activation_height = 1;
  config.vuk.protocol_address =
      chain::address_to_string(chain::Address{config.network.address_prefix, test::fixed_key(4).key_hash});
  config.p2p.enabled = true;
  config.p2p.max_outbound_peers = 0;
  config.p2p.bootnodes.clear();
  config.rpc.enabled = false;
  {
    // Port 0 makes the system pick a free port. The test needs its number to dial the node, and
    // the listener closes at the end of this block so that the node can bind the port itself.
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener.ok());
    config.p2p.bind = "127.0.0.1:" + std::to_string(listener->local_address()->port());
  }
  config.node.data_dir = (profile.root() / "embedded").string();
  // The sender gets its own data directory and port, because two nodes sharing either would
  // collide.
  config::Config sender_config = config::clone_config(config);
  sender_config.node.data_dir = (profile.root() / "sender").string();
  sender_config.p2p.bind = "127.0.0.1:0";

  test::ChainBuilder builder(config);
  ASSERT_TRUE(builder.mine_empty_blocks(11, test::fixed_key(1)).ok());
  // Both sides save the same chain before the bad transaction is added, so the new block extends
  // the tip each of them holds.
  ASSERT_TRUE(storage::save_chain(config, test::in_memory_chain(builder)).ok());
  ASSERT_TRUE(storage::save_chain(sender_config, test::in_memory_chain(builder)).ok());

  // A transfer of VUK that key 1 does not hold, in an otherwise valid block.
  const chain::Transaction& reward = builder.blocks()[1].transactions[0];
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint{chain::compute_txid(reward), 0}, {}, 0xFFFFFFFF});
  const std::string marker = "VUK1|transfer|" +
                             chain::address_to_string(chain::Address{config.network.address_prefix,
                                                                     test::fixed_key(1).key_hash}) +
                             "|" + config.vuk.protocol_address + "|5|0|ORV";
  tx.outputs.push_back(chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())});
  // The outputs add up to the input: a reward of 50 would split into 1 for the marker and 49 back
  // to key 1. That leaves the VUK balance as the reason to refuse.
  tx.outputs.push_back(chain::TxOut{reward.outputs[0].value - 1, test::fixed_key(1).p2pkh()});
  test::sign_input(tx, 0, test::fixed_key(1), test::fixed_key(1).p2pkh());
  builder.add_transaction(tx);
  auto bad = builder.assemble();
  ASSERT_TRUE(bad.ok()) << bad.error().full_text();

  CancelToken stop;
  auto [sender, receiver] = make_channel<std::string>();
  // The sender moves into the thread, so the channel disconnects when the node ends and not when
  // the test does.
  std::thread node([&, sender = std::move(sender)]() mutable {
    run_embedded_node_thread(config::clone_config(config), std::move(sender), full_node_runner(), stop);
  });
  // The node listens once it has loaded its chain.
  const auto patience = std::chrono::steady_clock::now() + seconds(60);
  bool listening = false;
  while (!listening && std::chrono::steady_clock::now() < patience) {
    auto address = platform::SocketAddress::parse(config.p2p.bind);
    listening = platform::TcpSocket::connect(*address, milliseconds(200)).ok();
    if (!listening) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(listening) << "the embedded node never listened on " << config.p2p.bind;

  p2p::BlockRelayOptions options;
  // Replaces the usual choice of peers, so the relay dials the embedded node alone and exactly one
  // result comes back.
  options.dial_list = [&](const config::Config&, size_t) {
    return Result<std::vector<std::string>>(std::vector<std::string>{config.p2p.bind});
  };
  auto relayed = p2p::run_block_submit_relay(sender_config, *bad, std::nullopt, false, options);
  // Stop and join come before the assertions: a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the process.
  stop.set();
  node.join();
  ASSERT_TRUE(relayed.ok()) << relayed.error().full_text();
  ASSERT_EQ(relayed->results.size(), 1u);
  EXPECT_EQ(relayed->results[0].status, "rejected");
  EXPECT_NE(relayed->results[0].reason.find("insufficient VUK balance"), std::string::npos)
      << relayed->results[0].reason;
  std::optional<std::string> said;
  // A stop by token counts as a normal end, so no text may be waiting; if there is one, the
  // failure prints it.
  EXPECT_EQ(receiver.try_recv(said), PollState::kDisconnected) << said.value_or("");
}

}  // namespace
}  // namespace orv::desktop
