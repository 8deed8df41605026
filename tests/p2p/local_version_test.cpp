/*
 * Covers what a node says to its peers: answers to their requests, the choice of mempool
 * transactions to relay, the version message, and the rules for advertised and official addresses.
 * Most request tests go through answer(), which sends a reply into one end of a socket pair and
 * decodes it from the other, so the framing is exercised along with the content. The builders for
 * shares and other transactions make inputs with distinct txids, because relay order depends on
 * them. The configuration comes from a regtest base, and tests tighten single limits to reach the
 * edges.
 */
#include "p2p/session/local_version.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mempool/admission.h"
#include "records/address.h"
#include "records/hashing.h"
#include "config/config.h"
#include "p2p/transport/framing.h"
#include "p2p/socket_pair.h"
#include "chain/chain_state.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"

namespace orv::p2p {
namespace {

using storage::testing::TempDir;

config::Config test_config(const TempDir& dir) {
  config::Config config = test::regtest_test_config();
  config.node.data_dir = dir.path().string();
  // Equal to the frame limit answer() reads with, so a reply built within this configuration can
  // be read back.
  config.p2p.max_message_bytes = 1 << 24;
  config.p2p.max_blocks_per_message = 500;
  config.pools.max_share_txs_per_block = 128;
  return config;
}

// Yields heights 0 to 9: the builder's first block and nine mined on top, so a block's index
// equals its height.
std::vector<chain::Block> ten_blocks(const config::Config& config) {
  test::ChainBuilder builder(config);
  EXPECT_TRUE(builder.mine_empty_blocks(9, test::fixed_key(1)).ok());
  return builder.blocks();
}

// Answers `request` and returns the message the peer receives.
WireMessage answer(const config::Config& config, std::span<const chain::Block> blocks,
                   std::span<const chain::Transaction> mempool, const WireMessage& request) {
  auto pair = test::loopback_socket_pair();
  // The whole reply is sent before the same thread reads any of it, so this relies on the socket
  // pair buffering a full message.
  auto outcome = answer_peer_request(pair.a, config, blocks, mempool, request);
  EXPECT_EQ(outcome.value(), AnswerOutcome::kAnswered);
  FrameReader reader = new_frame_reader(std::move(pair.b));
  auto got = read_frame(reader, 1 << 24);
  EXPECT_TRUE(got.ok()) << got.error().full_text();
  return *got;
}

TEST(AnswerPeerRequest, HeadersAndChainsFromAHeight) {
  TempDir dir;
  auto config = test_config(dir);
  auto blocks = ten_blocks(config);
  ASSERT_EQ(blocks.size(), 10u);

  // The requested height is included: 8 on a chain ending at 9 gives two headers.
  auto headers = std::get<msg::Headers>(answer(config, blocks, {}, msg::GetHeaders{8})).headers;
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].height, 8u);
  EXPECT_EQ(headers[1].height, 9u);
  EXPECT_EQ(headers[1].hash, chain::hash32_to_hex(chain::block_header_hash(blocks[9].header)));
  EXPECT_EQ(headers[1].header, blocks[9].header);
  // One past the tip is answered with an empty list and not refused, so the peer still receives a
  // message.
  EXPECT_TRUE(std::get<msg::Headers>(answer(config, blocks, {}, msg::GetHeaders{10})).headers.empty());

  // The largest 32-bit height guards the range arithmetic: adding the limit of 500 in 32 bits
  // would wrap to 499 and no longer look past the tip.
  const std::pair<uint32_t, size_t> chains[] = {{12, 0}, {10, 0}, {9, 1}, {0, 10}, {4294967295u, 0}};
  for (const auto& [from, count] : chains) {
    auto chain = std::get<msg::Chain>(answer(config, blocks, {}, msg::GetChain{from}));
    // The start height echoes the request even when no blocks follow.
    EXPECT_EQ(chain.start_height, from);
    ASSERT_EQ(chain.blocks.size(), count) << from;
    if (count) {
      EXPECT_EQ(chain.blocks.back(), blocks.back());
    }
  }
  // Eight blocks remain from height 2, so the limit of 3 is what cuts the answer.
  config.p2p.max_blocks_per_message = 3;
  EXPECT_EQ(std::get<msg::Chain>(answer(config, blocks, {}, msg::GetChain{2})).blocks.size(), 3u);
}

TEST(SendChainMessage, StreamsTheBytesTheWriterWouldWrite) {
  TempDir dir;
  auto config = test_config(dir);
  auto blocks = ten_blocks(config);
  auto pair = test::loopback_socket_pair();
  // Starting at height 3 there are seven blocks left, and the 4 limits the message to heights 3 to
  // 6.
  ASSERT_TRUE(send_chain_message(pair.a, 4, blocks, 3).ok());
  // Closing the sending end gives receive_all an end of stream to stop at.
  pair.a.close();
  msg::Chain expected{3, {blocks.begin() + 3, blocks.begin() + 7}};
  // Compares bytes and not decoded values, so streaming must match the encoder exactly, including
  // the newline that ends a frame.
  EXPECT_EQ(test::receive_all(pair.b), encode_wire_message(expected) + "\n");
}

// A mempool of large transactions is answered with as many as a peer of the same limits
// reads in one frame, in relay order; the whole of it would end the peer's session.
TEST(AnswerPeerRequest, AMempoolAnswerFitsThePeersFrame) {
  TempDir dir;
  auto config = test_config(dir);
  // 65536 bytes hold three transactions of about 20 kB each; a fourth would bring the answer to
  // about 80 kB.
  config.p2p.max_message_bytes = 64 * 1024;
  std::vector<chain::Transaction> mempool(10);
  for (size_t i = 0; i < mempool.size(); ++i) {
    mempool[i].version = 1;
    // A different previous hash for each transaction keeps the txids distinct, which makes the
    // relay order well defined.
    mempool[i].inputs.push_back({chain::OutPoint{chain::Hash32{static_cast<uint8_t>(i + 1)}, 0}, {}, 0});
    // Each byte of value 200 takes four characters as a JSON number with its comma, hence 5000
    // bytes become 20 kB.
    mempool[i].outputs.push_back({1000, chain::Bytes(5000, 200)});  // 20 kB of JSON
  }
  auto pair = test::loopback_socket_pair();
  ASSERT_EQ(answer_peer_request(pair.a, config, {}, mempool, msg::GetMempool{}).value(),
            AnswerOutcome::kAnswered);
  FrameReader reader = new_frame_reader(std::move(pair.b));
  auto got = read_frame(reader, config.p2p.max_message_bytes);
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  const std::vector<chain::Transaction> txs = std::get<msg::Mempool>(*got).txs;
  EXPECT_EQ(txs.size(), 3u);
  // The limit of 512 is far above ten, so this is the full relay order, and the answer must be its
  // first three entries.
  const std::vector<chain::Transaction> order = select_relay_transactions(config, mempool, 512);
  EXPECT_EQ(txs, std::vector<chain::Transaction>(order.begin(), order.begin() + 3));
  // When not even one transaction fits in 4096 bytes, the result is empty; the limit is not
  // exceeded to send something.
  EXPECT_TRUE(fit_mempool_answer(mempool, 4096).empty());
}

TEST(AnswerPeerRequest, SmallRequestsAndOtherKinds) {
  TempDir dir;
  auto config = test_config(dir);
  config.network.name = "mainnet";
  config.p2p.bootnodes = {"tcp://10.0.0.1:17444"};
  EXPECT_EQ(std::get<msg::Pong>(answer(config, {}, {}, msg::Ping{77})).nonce, 77u);
  auto addrs = std::get<msg::Addr>(answer(config, {}, {}, msg::GetAddr{})).addrs;
  ASSERT_EQ(addrs.size(), 4u);
  EXPECT_EQ(addrs[0], "10.0.0.1:17444");
  // No registry file: an empty list.
  EXPECT_TRUE(std::get<msg::PeerList>(answer(config, {}, {}, msg::GetPeerList{})).peers.empty());
  // The file appears between two otherwise equal requests, so the peer list must be read from the
  // data directory when a request is answered.
  storage::testing::write_text(
      dir.path() / "peer-registry.json",
      R"({"peers":[{"node_id":"n","observed_addr":"1.2.3.4:5","listen_addr":"","height":3,)"
      R"("tip_hash":"t","user_agent":"u","role":"node","miner_address":"","last_seen_unix":9}]})");
  auto peers = std::get<msg::PeerList>(answer(config, {}, {}, msg::GetPeerList{})).peers;
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].last_seen_unix, 9u);

  std::vector<chain::Transaction> mempool(3);
  for (size_t i = 0; i < mempool.size(); ++i) mempool[i].version = static_cast<uint32_t>(i + 1);
  // A limit of zero still relays one transaction: the effective limit never falls below one here,
  // although three are waiting.
  config.mempool.max_transactions = 0;
  EXPECT_EQ(std::get<msg::Mempool>(answer(config, {}, mempool, msg::GetMempool{})).txs.size(), 1u);

  auto pair = test::loopback_socket_pair();
  // Messages that call for no reply give a successful outcome of their own, so a caller can tell
  // them from a failed answer.
  for (const WireMessage& m : {WireMessage(msg::Pong{1}), WireMessage(msg::Inv{}), WireMessage(msg::Reject{"x"})})
    EXPECT_EQ(answer_peer_request(pair.a, config, {}, {}, m).value(), AnswerOutcome::kNothingToAnswer);
}

// The null outpoint and the share version are what mark a pool share. The number goes into two
// bytes of the input, so txids differ for values below 65536.
chain::Transaction share(uint32_t n) {
  chain::Transaction tx;
  tx.version = chain::kPoolShareTxVersion;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}, 0});
  return tx;
}
// An ordinary transaction for contrast with share(): the number is the output index it spends,
// which keeps the txids distinct.
chain::Transaction other(uint32_t n) {
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint{{}, n}, {}, 0});
  tx.outputs.push_back(chain::TxOut{1, {}});
  return tx;
}

TEST(SelectRelayTransactions, ReservesAQuarterForOthersAndCapsShares) {
  TempDir dir;
  auto config = test_config(dir);
  struct Case {
    size_t shares, others;
    uint64_t limit;
    size_t want_shares, want_others;
  };
  // With a limit of 96 a quarter, 24 places, is kept for other transactions. Only 10 exist, so the
  // 14 unused places go back to shares: 86 and 10. A limit of 2 still reserves one place, giving 1
  // and 1. Without others, 200 shares fill 96 places, but a limit of 1000 stops at the 128 set by
  // max_share_txs_per_block.
  const Case cases[] = {
      {200, 10, 96, 86, 10}, {0, 200, 96, 0, 96}, {5, 5, 2, 1, 1},
      {200, 0, 96, 96, 0},   {200, 0, 1000, 128, 0}, {3, 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<chain::Transaction> txs;
    for (size_t i = 0; i < c.shares; ++i) txs.push_back(share(static_cast<uint32_t>(i)));
    for (size_t i = 0; i < c.others; ++i) txs.push_back(other(static_cast<uint32_t>(i)));
    auto chosen = select_relay_transactions(config, txs, c.limit);
    size_t shares = 0;
    for (const auto& tx : chosen) shares += chain::is_pool_share_transaction(tx) ? 1 : 0;
    EXPECT_EQ(shares, c.want_shares) << c.shares << "/" << c.others << "/" << c.limit;
    EXPECT_EQ(chosen.size() - shares, c.want_others) << c.shares << "/" << c.others << "/" << c.limit;
    // Shares first, each group in txid order.
    for (size_t i = 1; i < chosen.size(); ++i) {
      bool a = chain::is_pool_share_transaction(chosen[i - 1]), b = chain::is_pool_share_transaction(chosen[i]);
      // Fails only when a share follows a transaction of the other kind.
      EXPECT_TRUE(a || !b);
      if (a == b) {
        // The strict comparison also rules out the same transaction being chosen twice.
        EXPECT_LT(chain::hash32_to_hex(chain::compute_txid(chosen[i - 1])),
                  chain::hash32_to_hex(chain::compute_txid(chosen[i])));
      }
    }
  }
}

// Without a height the text keeps its POOLSHARE1 start but has too few fields to read one from,
// giving a share whose place in the order can't come from its parent.
chain::Transaction marked_share(std::optional<uint32_t> parent_height, uint64_t nonce) {
  const std::string text =
      parent_height ? fmt::format("POOLSHARE1|{}|rorv1miner|{}|{}|{}|02ab|30cd", std::string(64, 'a'),
                                  *parent_height, std::string(64, 'b'), nonce)
                    : fmt::format("POOLSHARE1|not a pool id|{}", nonce);
  chain::Transaction tx;
  tx.version = chain::kPoolShareTxVersion;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(), chain::Bytes(text.begin(), text.end()), 0});
  return tx;
}

// Adds a sale purchase marker as a second output. The value on that output is the only thing
// callers vary to meet or break the policy.
chain::Transaction sale_purchase(const config::Config& config, uint32_t n, uint64_t marker_value) {
  const std::string buyer =
      chain::address_to_string(test::fixed_key(1).address(config.network.address_prefix));
  const std::string text = fmt::format("VUKSWAP1|sale-buy|v1|{}|0|1000000000000000000|0|0", buyer);
  chain::Transaction tx = other(n);
  tx.outputs.push_back(chain::TxOut{marker_value, chain::Bytes(text.begin(), text.end())});
  return tx;
}

TEST(SelectRelayTransactions, DropsSalePolicyBreakersAndOrdersSharesByParentHeight) {
  TempDir dir;
  auto config = test_config(dir);
  // Nonces chosen so that txid order is not parent-height order.
  const chain::Transaction late = marked_share(7, 1), early = marked_share(2, 2),
                           middle = marked_share(5, 3), broken = marked_share(std::nullopt, 4);
  const chain::Transaction fair = sale_purchase(config, 1, config.vuk_swap.marker_output_atoms);
  // One atom above the configured marker value is enough to break the policy.
  const chain::Transaction unfair = sale_purchase(config, 2, config.vuk_swap.marker_output_atoms + 1);
  // Confirms the premise first: if this transaction were acceptable, its absence from the
  // selection below would prove nothing about the policy.
  ASSERT_FALSE(mempool::check_vuk_sale_mempool_policy(unfair.outputs, config).ok());
  // The second list is the first one reversed, so the result can't depend on the order of arrival.
  for (const auto& order : {std::vector<chain::Transaction>{unfair, broken, late, fair, early, middle},
                            std::vector<chain::Transaction>{middle, early, fair, late, broken, unfair}}) {
    // Parent heights 2, 5 and 7 come first, then the share with no readable height, then the other
    // transaction. The limit of 10 exceeds the six candidates, so a missing entry was dropped by
    // rule and not for lack of room.
    const std::vector<chain::Transaction> expected = {early, middle, late, broken, fair};
    EXPECT_EQ(select_relay_transactions(config, order, 10), expected);
  }
}

TEST(BuildVersionMessage, EmptyChainAndConfiguredFields) {
  TempDir dir;
  auto config = test_config(dir);
  config.p2p.advertise_addr = "tcp://node.example:17444";
  // Blank counts as unset, so the address comes from the identity file written next, with its
  // surrounding spaces removed.
  config.mining.miner_address = "  ";
  storage::testing::write_text(dir.path() / "node-identity.json", R"({"miner_address":" orv1x "})");
  // A chain without blocks must still give a usable message: height 0, a tip hash of 64 zero
  // digits and work of "0".
  chain::ChainState empty;
  auto v = build_version_message(config, empty, "tx-submit");
  ASSERT_TRUE(v.ok()) << v.error().full_text();
  EXPECT_EQ(v->protocol, 2u);
  EXPECT_EQ(v->user_agent, "/ORV Rure:1.8.6/");
  EXPECT_EQ(v->height, 0u);
  EXPECT_EQ(v->tip_hash, std::string(64, '0'));
  EXPECT_EQ(v->work, "0");
  EXPECT_EQ(v->listen_addr, "node.example:17444");
  EXPECT_EQ(v->role, "tx-submit");
  EXPECT_EQ(v->miner_address, "orv1x");
  EXPECT_EQ(v->node_id.size(), 32u);
}

TEST(LocalAdvertisedAddress, BindRules) {
  TempDir dir;
  struct Case {
    std::string network, bind, advertise, expected;
  };
  // The network name decides whether a private bind may be announced. A bind that can't be parsed
  // gives an empty address and no error, and an advertised value applies even when the bind is
  // loopback.
  const Case cases[] = {
      {"mainnet", "192.168.1.5:17444", "", ""},
      {"regtest", "192.168.1.5:17444", "", "192.168.1.5:17444"},
      {"mainnet", "8.8.4.4:17444", "", "8.8.4.4:17444"},
      {"regtest", "127.0.0.1:17444", "", ""},
      {"regtest", "[::1]:17444", "", ""},
      {"regtest", "not an address", "", ""},
      {"mainnet", "127.0.0.1:1", "tcp://tcp://a.example:1", "a.example:1"},
  };
  for (const auto& c : cases) {
    auto config = test_config(dir);
    config.network.name = c.network;
    config.p2p.bind = c.bind;
    config.p2p.advertise_addr = c.advertise;
    EXPECT_EQ(local_advertised_address(config), c.expected) << c.bind;
  }
}

TEST(IsOfficialDestination, BootnodesAndNetworkSeeds) {
  TempDir dir;
  auto config = test_config(dir);
  config.network.name = "mainnet";
  config.p2p.bootnodes = {"tcp://10.0.0.1:17444"};
  EXPECT_TRUE(is_official_destination(config, " tcp://10.0.0.1:17444"));
  EXPECT_TRUE(is_official_destination(config, "mainnet.seed.orvex.org:17444"));
  // The port is part of the match: the right seed host on another port is not official.
  EXPECT_FALSE(is_official_destination(config, "mainnet.seed.orvex.org:18444"));
  EXPECT_FALSE(is_official_destination(config, "10.0.0.2:17444"));
  // Seeds belong to one network, so the address accepted above is refused once the name changes.
  config.network.name = "regtest";
  EXPECT_FALSE(is_official_destination(config, "mainnet.seed.orvex.org:17444"));
}

}  // namespace
}  // namespace orv::p2p
