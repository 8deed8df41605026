// The choice of the inbound session that gives way to a newcomer: deliverers and the longest
// connected are shielded, the crowded address group loses first and within it the quietest;
// a stream of newcomers that deliver nothing never pushes a deliverer out.
#include <gtest/gtest.h>

#include <map>

#include "p2p/session/inbound_eviction.h"

namespace orv::p2p::testing {
namespace {

using namespace std::chrono_literals;

// A single origin for the whole run, so that equal second counts in the tables give exactly equal
// instants and ties are real ties.
const MonotonicInstant kStart = std::chrono::steady_clock::now();

MonotonicInstant at(int seconds) { return kStart + std::chrono::seconds(seconds); }

// A session by name; times are seconds after kStart, -1 for "never".
struct Peer {
  std::string name;
  int connected = 0;
  int heard = 0;
  int block = -1;
  int tx = -1;
  std::string group = "g";
  bool priority = false;
  bool handshaken = true;
};

// Turns the named peers into the snapshot the chooser takes and maps the chosen id back to a name.
// An empty result means nobody gives way.
std::optional<std::string> victim(const std::vector<Peer>& peers, EvictionShields shields) {
  std::vector<InboundSessionView> views;
  std::map<uint64_t, std::string> names;
  for (const Peer& p : peers) {
    // Ids follow the position in the list, starting at 1. Reversing the list therefore also
    // renumbers the sessions, so a choice that leaned on ids would show up in the reversed check.
    const uint64_t id = views.size() + 1;
    names[id] = p.name;
    views.push_back(InboundSessionView{id, at(p.connected), at(p.heard),
                                       p.block < 0 ? std::nullopt : std::optional(at(p.block)),
                                       p.tx < 0 ? std::nullopt : std::optional(at(p.tx)), p.group,
                                       p.priority, p.handshaken});
  }
  const std::optional<uint64_t> chosen = choose_inbound_victim(views, shields);
  if (!chosen) return std::nullopt;
  // at() throws for an id that was not in the snapshot, so an invented victim fails the test.
  return names.at(*chosen);
}

TEST(InboundEvictionTest, ChoosesByShieldsThenGroupThenQuiet) {
  struct Case {
    std::string name;
    EvictionShields shields;
    std::vector<Peer> peers;
    std::optional<std::string> expected;
  };
  // Shields are given as block deliverers, transaction deliverers, longest connected. In the case
  // with "both", the block shield covers "both" and the transaction shield passes on to "txs",
  // leaving "idle"; had "both" used up the two shields, the quieter "txs" would have gone. In the
  // last case h1 and h2 are shielded, so "honest" counts 1 against 2 for "host"; x1 and x2 tie at
  // 50 and the later arrival, x2, goes.
  const std::vector<Case> cases = {
      {"priority and unintroduced sessions are never chosen", {0, 0, 0},
       {{.name = "submitter", .priority = true}, {.name = "silent", .handshaken = false}},
       std::nullopt},
      {"the quietest goes", {0, 0, 0},
       {{.name = "talks", .connected = 1, .heard = 50}, {.name = "reads", .connected = 2, .heard = 2}},
       "reads"},
      {"of two as quiet, the later arrival", {0, 0, 0},
       {{.name = "old", .connected = 1, .heard = 5}, {.name = "new", .connected = 3, .heard = 5}},
       "new"},
      {"the most recent block deliverer is shielded, an older one is not", {1, 0, 0},
       {{.name = "fresh", .connected = 1, .heard = 1, .block = 30},
        {.name = "stale", .connected = 2, .heard = 2, .block = 10},
        {.name = "idle", .connected = 3, .heard = 40}},
       "stale"},
      {"transaction deliverers have shields of their own", {1, 1, 0},
       {{.name = "blocks", .connected = 1, .heard = 1, .block = 30},
        {.name = "txs", .connected = 2, .heard = 2, .tx = 20},
        {.name = "idle", .connected = 3, .heard = 40}},
       "idle"},
      {"a block deliverer does not use up a transaction shield", {1, 1, 0},
       {{.name = "both", .connected = 1, .heard = 1, .block = 30, .tx = 30},
        {.name = "txs", .connected = 2, .heard = 2, .tx = 20},
        {.name = "idle", .connected = 3, .heard = 40}},
       "idle"},
      {"the longest connected are shielded", {0, 0, 2},
       {{.name = "first", .connected = 1, .heard = 1},
        {.name = "second", .connected = 2, .heard = 2},
        {.name = "third", .connected = 3, .heard = 60}},
       "third"},
      {"every candidate shielded", {1, 1, 1},
       {{.name = "blocks", .connected = 5, .block = 9}, {.name = "txs", .connected = 6, .tx = 9},
        {.name = "oldest", .connected = 1}},
       std::nullopt},
      {"the crowded group loses first, though another is quieter", {0, 0, 0},
       {{.name = "lone", .connected = 1, .heard = 1, .group = "honest"},
        {.name = "host1", .connected = 2, .heard = 20, .group = "host"},
        {.name = "host2", .connected = 3, .heard = 10, .group = "host"}},
       "host2"},
      {"groups as large: the one whose candidate is quieter", {0, 0, 0},
       {{.name = "a1", .connected = 1, .heard = 30, .group = "a"},
        {.name = "b1", .connected = 2, .heard = 8, .group = "b"}},
       "b1"},
      {"shielded members do not count for their group", {0, 0, 2},
       {{.name = "h1", .connected = 1, .heard = 1, .group = "honest"},
        {.name = "h2", .connected = 2, .heard = 2, .group = "honest"},
        {.name = "h3", .connected = 3, .heard = 3, .group = "honest"},
        {.name = "x1", .connected = 4, .heard = 50, .group = "host"},
        {.name = "x2", .connected = 5, .heard = 50, .group = "host"}},
       "x2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(victim(c.peers, c.shields), c.expected);
    // The input order of the snapshot does not matter.
    std::vector<Peer> reversed(c.peers.rbegin(), c.peers.rend());
    EXPECT_EQ(victim(reversed, c.shields), c.expected);
  }
}

TEST(InboundEvictionTest, NewcomersThatDeliverNothingNeverPushADelivererOut) {
  // Sixteen normal slots: two block deliverers, two transaction deliverers and twelve idle
  // sessions; then a host keeps arriving, each newcomer taking the place of the victim and
  // then staying as quiet as the rest.
  const EvictionShields shields = eviction_shields(16);
  std::vector<Peer> peers;
  for (int i = 0; i < 16; ++i) {
    Peer p{.name = "idle" + std::to_string(i), .connected = i, .heard = i};
    // Deliverers are as quiet as their neighbours: once idle4 has gone in round 0, miner5 with
    // heard = 5 would be next if its block did not shield it.
    if (i == 5 || i == 9) p = {.name = "miner" + std::to_string(i), .connected = i, .heard = i, .block = i};
    if (i == 7 || i == 11) p = {.name = "relay" + std::to_string(i), .connected = i, .heard = i, .tx = i};
    peers.push_back(p);
  }
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    std::optional<std::string> gone = victim(peers, shields);
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(gone);
    // rfind with position 0 matches only at the start, so this is a prefix test that also accepts
    // the "idle-new" names.
    EXPECT_EQ(gone->rfind("idle", 0), 0u) << *gone;
    for (const char* kept : {"idle0", "idle1", "idle2", "idle3"}) EXPECT_NE(*gone, kept);  // the longest connected
    // Names are unique, so exactly one session leaves and the table is back at sixteen after the
    // push below. Rounds 0 to 7 use up the original unshielded idles; round 8 then removes
    // idle-new0, the quietest newcomer.
    std::erase_if(peers, [&](const Peer& p) { return p.name == *gone; });
    // Later than the 0 to 15 of the first sessions, so a newcomer cannot become one of the four
    // longest connected.
    const int now = 100 + round;
    peers.push_back({.name = "idle-new" + std::to_string(round), .connected = now, .heard = now});
  }
}

TEST(InboundEvictionTest, ShieldsAndGroups) {
  struct Shares {
    uint64_t slots;
    size_t blocks, txs, longest;
  };
  // The rows fit an eighth of the slots, rounded up, for each kind of deliverer and a quarter,
  // rounded down, for the longest connected: 9 slots give 2, 2 and 2. Rounding up matters for a
  // single slot, which still gets a deliverer shield.
  for (const Shares& s : std::vector<Shares>{{0, 0, 0, 0}, {1, 1, 1, 0}, {9, 2, 2, 2}, {16, 2, 2, 4}, {64, 8, 8, 16}}) {
    SCOPED_TRACE(s.slots);
    const EvictionShields shields = eviction_shields(s.slots);
    EXPECT_EQ(shields.recent_blocks, s.blocks);
    EXPECT_EQ(shields.recent_txs, s.txs);
    EXPECT_EQ(shields.longest_connected, s.longest);
  }
  // IPv4 addresses group by their first three bytes and IPv6 by the first 48 bits, so
  // 2001:db8:1:2::5 and 2001:db8:1:ffff::1 fall together. An IPv4-mapped address joins its IPv4
  // group, which keeps one host from counting as two groups. Text that is no address forms a group
  // of its own.
  const std::vector<std::pair<std::string, std::string>> groups = {
      {"10.1.2.3", "10.1.2.0/24"},
      {"10.1.2.250", "10.1.2.0/24"},
      {"10.1.3.3", "10.1.3.0/24"},
      {"127.0.0.16", "127.0.0.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.0/24"},
      {"2001:db8:1:2::5", "2001:0db8:0001::/48"},
      {"2001:db8:1:ffff::1", "2001:0db8:0001::/48"},
      {"not-an-ip", "not-an-ip"},
  };
  for (const auto& [host, group] : groups) EXPECT_EQ(network_group(host), group) << host;
}

}  // namespace
}  // namespace orv::p2p::testing
