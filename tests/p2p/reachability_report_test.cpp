/*
 * Checks the report on which peers a node can reach, from the full report down to its single
 * steps. The report joins three sources: peers probed directly, records in the peer registry, and
 * miners seen in recent blocks. Entries for the same peer are merged, sorted and counted, and a
 * headline is chosen. The fixture replaces the network, registry, clock and chain with fakes that
 * read its members when called, so a test sets those members first and then calls report(). The
 * last tests call the merging, sorting and headline functions on hand-made entries.
 */
#include "p2p/discovery/reachability_report.h"

#include <gtest/gtest.h>

#include "dispatch_fixture.h"
#include "records/address.h"
#include "records/hashing.h"
#include "util/clock.h"
#include "support/chain_builder.h"

namespace orv::p2p::testing {
namespace {

// Fixed time for ages; the fixture's clock returns it unless a test replaces now_unix.
constexpr int64_t kNow = 1'800'000'000;

// Height 7 and tip "ab" are the same in each record, so a test can tell a value taken from the
// registry from one given by a probe.
P2PObservedPeer record(std::string node_id, std::string listen, uint64_t last_seen,
                       std::string miner = "") {
  P2PObservedPeer r;
  r.node_id = std::move(node_id);
  r.listen_addr = std::move(listen);
  r.height = 7;
  r.tip_hash = "ab";
  r.user_agent = "/agent/";
  r.role = "node";
  r.miner_address = std::move(miner);
  r.last_seen_unix = last_seen;
  return r;
}

// A P2P-enabled node whose every outside step is a fake: no candidates, no seeds answer, the
// registry is in memory and the chain cannot be read unless a test gives one.
class ReachabilityTest : public ::testing::Test {
 protected:
  // The lambdas capture this and look at candidates_, answers_ and chain_ only when they run, so
  // changes a test makes after SetUp still take effect. An address without an entry in answers_
  // behaves like a refused connection.
  void SetUp() override {
    config_ = test::regtest_test_config();
    config_.node.data_dir = dir_.path().string();
    config_.p2p.enabled = true;
    config_.p2p.max_outbound_peers = 2;
    config_.p2p.public_probe_addr.clear();
    services_.records = &records_;
    services_.now_unix = [] { return kNow; };
    services_.dial_candidates = [this](const config::Config&) { return candidates_; };
    services_.request_peer_list = [](const config::Config&, std::string_view) {
      return Result<std::vector<P2PObservedPeer>>(Error("refused"));
    };
    services_.query_peer = [this](const config::Config&, std::string_view address,
                                  std::chrono::nanoseconds) -> Result<VersionMessage> {
      // Counted before the lookup, so refused probes are included and a count of zero means that
      // no probe was tried.
      ++queries_;
      auto it = answers_.find(std::string(address));
      if (it == answers_.end()) return Error("connection refused");
      return it->second;
    };
    services_.chain_snapshot = [this](const config::Config&) -> Result<chain::ChainState> {
      if (!chain_) return Error("no chain");
      return *chain_;
    };
  }

  PeerReachabilityReport report() { return peer_reachability_report(config_, services_); }

  storage::testing::TempDir dir_;
  config::Config config_;
  MemoryPeerRecords records_;
  ReachabilityServices services_;
  std::vector<std::string> candidates_;
  std::map<std::string, VersionMessage> answers_;
  std::optional<chain::ChainState> chain_;
  int queries_ = 0;
};

// A candidate is supplied on purpose: without one, zero queries would prove nothing about the
// disabled switch. The data directory must stay empty as well, so the early return has to come
// before anything is written.
TEST_F(ReachabilityTest, DisabledReportIsEmptyAndTouchesNothing) {
  config_.p2p.enabled = false;
  candidates_ = {"127.0.0.1:1"};
  const PeerReachabilityReport r = report();
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.known_peers + r.reachable_peers + r.globally_live_peers, 0u);
  EXPECT_FALSE(r.relay_capable || r.nat_private);
  EXPECT_TRUE(r.stale_warning.empty() && r.peers.empty());
  EXPECT_EQ(queries_, 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ReachabilityTest, AdvertisedAddressDecidesHeadlineAndFlags) {
  struct Case {
    std::string advertise;
    std::string headline;
    bool relay_capable;
  };
  // The headline shows the address without its scheme. Both an empty and a private address count
  // as NAT/private, and in these cases nat_private is the exact opposite of relay_capable.
  const Case cases[] = {
      {"", "NAT/private: no public relay address advertised", false},
      {"tcp://10.1.2.3:17444", "NAT/private: advertised address 10.1.2.3:17444 is not public", false},
      {"93.184.216.34:17444", "Relay capable: advertising 93.184.216.34:17444", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advertise);
    config_.p2p.advertise_addr = c.advertise;
    config_.p2p.bind = "127.0.0.1:17444";
    const PeerReachabilityReport r = report();
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.stale_warning, c.headline);
    EXPECT_EQ(r.relay_capable, c.relay_capable);
    EXPECT_EQ(r.nat_private, !c.relay_capable);
  }
}

TEST_F(ReachabilityTest, ProbedPeerAndItsRegistryRecordAreOneReachableEntryFirst) {
  candidates_ = {"127.0.0.1:2001", "127.0.0.1:2002"};
  VersionMessage answer;
  answer.height = 12;
  answer.tip_hash = "cd";
  answer.node_id = "node-b";
  answer.user_agent = " /peer/ ";
  answer.miner_address = "  ";
  answers_["127.0.0.1:2002"] = answer;
  // The registry writer stamps records with the system clock: the report reads the same one.
  services_.now_unix = nullptr;
  const uint64_t now = static_cast<uint64_t>(wall_clock()->now_unix_secs());
  // node-b is registered under port 9999 but answers on port 2002, so only the node id can join
  // the two. Both records are well under 900 seconds old and therefore live.
  records_.entries = {record("node-x", "127.0.0.1:3000", now - 10),
                      record("node-b", "127.0.0.1:9999", now - 500)};
  const PeerReachabilityReport r = report();
  ASSERT_EQ(r.peers.size(), 3u);
  const PeerReachabilityEntry& first = r.peers[0];
  EXPECT_EQ(first.addr, "127.0.0.1:2002");
  EXPECT_TRUE(first.reachable && first.global_live);
  EXPECT_EQ(first.height, 12u);
  EXPECT_EQ(first.user_agent, "/peer/");  // trimmed; a blank miner address is not taken
  EXPECT_FALSE(first.miner_address);
  // The fallback of 99 makes a missing age fail the check. One second is allowed because the real
  // clock may tick between the two readings.
  EXPECT_LE(first.seen_age_secs.value_or(99), 1u);
  // The live registry peer, then the failed probe with its error text.
  EXPECT_EQ(r.peers[1].addr, "127.0.0.1:3000");
  EXPECT_EQ(r.peers[2].error, "connection refused");
  EXPECT_EQ(r.reachable_peers, 1u);
  EXPECT_EQ(r.direct_reachable_peers, 1u);
  EXPECT_EQ(r.known_peers, 3u);
  // The probed peer and node-x are live; the refused address has no recent sighting and does not
  // count.
  EXPECT_EQ(r.globally_live_peers, 2u);
  // The probe was recorded first-hand in the registry.
  EXPECT_TRUE(records_.first_hand_ids.count("node-b"));
}

// The limit is inclusive: 900 seconds is still live, 901 is not. A record stamped 50 seconds in
// the future gets age 0 instead of a wrapped unsigned number, and so is live.
TEST_F(ReachabilityTest, RegistryLivenessEndsAfter900Seconds) {
  records_.entries = {record("fresh", "127.0.0.1:1", kNow - 900),
                      record("stale", "127.0.0.1:2", kNow - 901),
                      record("ahead", "127.0.0.1:3", kNow + 50)};
  const PeerReachabilityReport r = report();
  ASSERT_EQ(r.peers.size(), 3u);
  std::map<std::string, const PeerReachabilityEntry*> by_id;
  // The map holds pointers into r.peers, so the report must outlive it and stay unchanged. The id
  // is dereferenced without a check, which works because each record here has one.
  for (const auto& e : r.peers) by_id[*e.node_id] = &e;
  EXPECT_TRUE(by_id["fresh"]->global_live);
  EXPECT_EQ(by_id["fresh"]->seen_age_secs, 900u);
  EXPECT_FALSE(by_id["stale"]->global_live);
  EXPECT_TRUE(by_id["ahead"]->global_live);
  EXPECT_EQ(by_id["ahead"]->seen_age_secs, 0u);
  EXPECT_EQ(r.globally_live_peers, 2u);
}

TEST_F(ReachabilityTest, RecentMinersOfTheChain) {
  // Genesis is index 0, key 1 mines heights 1 to 3 and key 2 mines heights 4 and 5. That is why
  // the newest blocks expected below are 5 for key 2 and 3 for key 1.
  test::ChainBuilder builder(config_);
  ASSERT_TRUE(builder.mine_empty_blocks(3, test::fixed_key(1)).ok());
  ASSERT_TRUE(builder.mine_empty_blocks(2, test::fixed_key(2)).ok());
  chain::ChainState chain;
  chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
  const auto& blocks = *chain.blocks;
  const auto address_of = [&](uint8_t key) {
    return chain::address_to_string({config_.network.address_prefix, test::fixed_key(key).key_hash});
  };
  const uint32_t tip_time = blocks.back().header.time;

  // One entry per miner, newest block first. The miner's address also forms the node id, and both
  // network addresses stay empty because a block does not tell where its miner can be reached.
  auto miners = recent_chain_miners(chain, config_.network.address_prefix, std::nullopt, tip_time);
  ASSERT_EQ(miners.size(), 2u);
  EXPECT_EQ(miners[0].miner_address, address_of(2));
  EXPECT_EQ(miners[0].node_id, "miner:" + address_of(2));
  EXPECT_EQ(miners[0].role, "miner \xc2\xb7 recent block");
  EXPECT_EQ(miners[0].user_agent, "observed-from-active-chain");
  EXPECT_EQ(miners[0].height, 5u);
  EXPECT_EQ(miners[0].tip_hash, chain::hash32_to_hex(chain::block_header_hash(blocks[5].header)));
  EXPECT_EQ(miners[1].height, 3u);  // the newest block of key 1, never the genesis block
  EXPECT_TRUE(miners[0].observed_addr.empty() && miners[0].listen_addr.empty());

  // The local miner is left out; a miner whose newest block is 901 s old is not listed.
  EXPECT_EQ(recent_chain_miners(chain, config_.network.address_prefix, address_of(2), tip_time)
                .size(),
            1u);
  const uint32_t key1_time = blocks[3].header.time;
  // Taking the later of the two times puts both miners at least 901 seconds in the past, whatever
  // the spacing of the blocks. The next call sets key 1 at exactly 900 seconds, which is still
  // listed.
  auto later = recent_chain_miners(chain, config_.network.address_prefix, std::nullopt,
                                   std::max(tip_time, key1_time) + 901);
  EXPECT_TRUE(later.empty());
  auto edge = recent_chain_miners(chain, config_.network.address_prefix, std::nullopt,
                                  key1_time + 900);
  EXPECT_TRUE(std::any_of(edge.begin(), edge.end(),
                          [&](const P2PObservedPeer& m) { return m.miner_address == address_of(1); }));

  // A coinbase that does not start with a pay-to-public-key-hash output names no miner.
  (*chain.blocks)[5].transactions.edit()[0].outputs[0].script_pubkey = {0x51};
  (*chain.blocks)[4].transactions.edit()[0].outputs[0].script_pubkey = {0x51};
  miners = recent_chain_miners(chain, config_.network.address_prefix, std::nullopt, tip_time);
  ASSERT_EQ(miners.size(), 1u);
  EXPECT_EQ(miners[0].miner_address, address_of(1));
}

// The same miner address arrives twice, from the chain and from the answering peer. The single
// entry left must be the reachable one, so merging may not let the chain sighting replace the
// probe.
TEST_F(ReachabilityTest, MinerAnnouncedByAProbedPeerIsListedOnce) {
  test::ChainBuilder builder(config_);
  ASSERT_TRUE(builder.mine_empty_blocks(2, test::fixed_key(3)).ok());
  chain::ChainState chain;
  chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
  chain_ = chain;
  const std::string miner =
      chain::address_to_string({config_.network.address_prefix, test::fixed_key(3).key_hash});
  // Using the tip's own time gives the newest block age 0. With the fixture's fixed time the miner
  // could be too old to be listed, and there would be no duplicate to merge.
  services_.now_unix = [&] { return static_cast<int64_t>(chain.blocks->back().header.time); };
  candidates_ = {"127.0.0.1:2001"};
  VersionMessage answer;
  answer.node_id = "peer-1";
  answer.height = 2;
  answer.miner_address = miner;
  answers_["127.0.0.1:2001"] = answer;
  const PeerReachabilityReport r = report();
  ASSERT_EQ(r.peers.size(), 1u);
  EXPECT_TRUE(r.peers[0].reachable);
  EXPECT_EQ(r.peers[0].miner_address, miner);
}

TEST(ReachabilityEntries, DedupeKeysAndLiveness) {
  auto entry = [](std::string addr, std::optional<std::string> node,
                  std::optional<std::string> miner) {
    PeerReachabilityEntry e;
    e.addr = std::move(addr);
    e.node_id = std::move(node);
    e.miner_address = std::move(miner);
    e.global_live = true;
    e.seen_age_secs = 901;
    return e;
  };
  PeerReachabilityReport r;
  // The key is the miner address if it is not blank, else the node id, else the address. So b
  // falls to a through m1, d to c through n3, and the second e to the first by address. Seven
  // entries become four, and the earlier one of each pair is kept.
  r.peers = {entry("a", "n1", "m1"), entry("b", "n2", "m1"),   // same miner
             entry("c", "n3", " "), entry("d", "n3", std::nullopt),  // same node, blank miner
             entry("e", std::nullopt, std::nullopt), entry("e", " ", std::nullopt),  // same addr
             entry("f", "m1", std::nullopt)};  // node id "m1" is not the miner key "m1"
  r.peers[0].reachable = true;
  // All entries start as live with an age of 901 seconds. Liveness is worked out again here: a
  // keeps it because it is reachable, the others lose it, so one is counted. known_peers comes out
  // as the 9 passed in, not as the four entries left.
  dedupe_and_count(r, 9, 1);
  std::vector<std::string> kept;
  for (const auto& e : r.peers) kept.push_back(e.addr);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "c", "e", "f"}));
  EXPECT_TRUE(r.peers[0].global_live);   // reachable stays live
  EXPECT_FALSE(r.peers[1].global_live);  // 901 s unseen
  EXPECT_EQ(r.known_peers, 9u);
  EXPECT_EQ(r.globally_live_peers, 1u);
}

TEST(ReachabilityEntries, SortIsStableReachableThenLiveThenNewest) {
  auto entry = [](std::string addr, bool reachable, bool live, std::optional<uint64_t> seen) {
    PeerReachabilityEntry e;
    e.addr = std::move(addr);
    e.reachable = reachable;
    e.global_live = live;
    e.last_seen_unix = seen;
    return e;
  };
  // Each entry checks one level of the order. "reach" wins with the oldest time, 0, and "live"
  // with time 1 beats "new" with 9, so time matters only between entries with equal flags. An
  // entry without a time goes behind those that have one.
  std::vector<PeerReachabilityEntry> entries = {
      entry("old", false, false, 5), entry("none", false, false, std::nullopt),
      entry("live", false, true, 1), entry("new", false, false, 9), entry("reach", true, false, 0)};
  sort_reachability_entries(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.addr);
  EXPECT_EQ(order, (std::vector<std::string>{"reach", "live", "new", "old", "none"}));
}

TEST(ReachabilityEntries, HeadlineFromDirectDisagreementOrUnvalidatedTips) {
  auto entry = [](bool reachable, bool live, std::optional<uint32_t> height,
                  std::optional<std::string> tip) {
    PeerReachabilityEntry e;
    e.reachable = reachable;
    e.global_live = live;
    e.height = height;
    e.tip_hash = std::move(tip);
    return e;
  };
  struct Case {
    std::vector<PeerReachabilityEntry> peers;
    std::string headline;
  };
  const std::string kept = "NAT/private: no public relay address advertised";
  // The local tip is "aa" at height 10. In the second case "bb" and the missing tip at height 10
  // make two disagreements, while the peer at height 9 is not compared. In the third, only height
  // 12 counts: 11 is just one block ahead, and the entry at 99 is not live.
  const Case cases[] = {
      {{entry(true, true, 10, "aa")}, kept},
      {{entry(true, true, 10, "bb"), entry(true, true, 10, std::nullopt), entry(true, true, 9, "x")},
       "Stale/fork warning: 2 direct peer(s) disagree at local height #10"},
      {{entry(false, true, 12, "zz"), entry(false, true, 11, "zz"), entry(false, false, 99, "zz")},
       "Telemetry note: 1 unreachable high-tip report(s) ignored until a direct peer can validate "
       "them"},
  };
  for (const Case& c : cases) {
    PeerReachabilityReport r;
    // The headline is set beforehand because check_headline replaces it only when it finds
    // something; otherwise the earlier text must survive.
    r.stale_warning = kept;
    r.peers = c.peers;
    check_headline(r, 10, "aa");
    EXPECT_EQ(r.stale_warning, c.headline);
  }
}

TEST(ReachabilityEntries, RegistryLookupAndMerge) {
  // Both records can answer for h:2, the first by its observed address and the second by its
  // listen address, so a search that stopped at the first match of either kind would return n1.
  std::vector<P2PObservedPeer> registry = {record("n1", "", 0), record("n2", "tcp://h:2", 0)};
  registry[0].observed_addr = "h:2";
  // A listen address wins over an earlier record's observed address.
  ASSERT_NE(find_registry_peer(registry, "tcp://h:2"), nullptr);
  EXPECT_EQ(find_registry_peer(registry, "tcp://h:2")->node_id, "n2");
  EXPECT_EQ(find_registry_peer(registry, "h:3"), nullptr);

  // A merge fills gaps and does not overwrite: height 3 stays although the record says 7, while
  // the blank tip counts as missing and becomes "ab". The node id is trimmed, and a blank miner
  // address is left unset. At 100 seconds old the record also makes the entry live.
  PeerReachabilityEntry e;
  e.height = 3;
  e.tip_hash = " ";
  P2PObservedPeer r = record(" n9 ", "", kNow - 100, "  ");
  merge_registry_peer(e, r, kNow);
  EXPECT_EQ(e.node_id, "n9");
  EXPECT_FALSE(e.miner_address);
  EXPECT_EQ(e.height, 3u);
  EXPECT_EQ(e.tip_hash, "ab");
  EXPECT_EQ(e.seen_age_secs, 100u);
  EXPECT_TRUE(e.global_live);
}

}  // namespace
}  // namespace orv::p2p::testing
