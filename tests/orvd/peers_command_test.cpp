/*
 * Checks the two JSON renderings of a peer report. Both are fed the same made-up report: the
 * shared form must leave out network details and is compared as exact text, while the raw form
 * must keep them and is checked for key order and a few values. No node or connection is involved.
 */
#include "orvd/peers_command.h"

#include <gtest/gtest.h>

namespace orv::orvd {
namespace {

// One peer has most of its fields set, while the other has little beyond an address, a blank miner
// address and an error. Between them they show set, unset and blank values.
p2p::PeerReachabilityReport sample_report() {
  p2p::PeerReachabilityReport report;
  report.enabled = true;
  report.known_peers = 4;
  report.reachable_peers = 1;
  report.direct_reachable_peers = 1;
  report.globally_live_peers = 2;
  report.nat_private = true;
  report.stale_warning = "NAT/private: no public relay address advertised";
  p2p::PeerReachabilityEntry named;
  named.addr = "10.0.0.7:17444";
  named.reachable = true;
  named.height = 5;
  named.tip_hash = "ab";
  named.miner_address = " orv1miner ";
  named.node_id = "secret-node";
  named.last_seen_unix = 1700;
  p2p::PeerReachabilityEntry blank;
  blank.addr = "10.0.0.8:17444";
  blank.miner_address = "   ";
  blank.error = "connection refused";
  report.peers = {named, blank};
  return report;
}

TEST(PeersCommand, SharesCoinAddressesNeverNetworkAddresses) {
  // The exact text proves what is left out: addr, node_id, error and the warning are in the input
  // but not here. A miner address keeps its surrounding spaces, one made of spaces becomes
  // "Guest", and unset values become null.
  EXPECT_EQ(peers_report_json(sample_report()), R"({
  "enabled": true,
  "known_peers": 4,
  "peers": [
    {
      "height": 5,
      "last_seen_unix": 1700,
      "public_address": " orv1miner ",
      "reachable": true,
      "role": null,
      "tip_hash": "ab"
    },
    {
      "height": null,
      "last_seen_unix": null,
      "public_address": "Guest",
      "reachable": false,
      "role": null,
      "tip_hash": null
    }
  ],
  "privacy": "peer IPs hidden; use peers-raw only for local operator debugging",
  "reachable_peers": 1
})");
  EXPECT_EQ(peers_report_json({}).find("10.0.0"), std::string::npos);
  EXPECT_EQ(peers_report_json({}), R"({
  "enabled": false,
  "known_peers": 0,
  "peers": [],
  "privacy": "peer IPs hidden; use peers-raw only for local operator debugging",
  "reachable_peers": 0
})");
}

TEST(PeersCommand, RawReportKeepsDeclaredOrderAndNulls) {
  const std::string raw = peers_raw_json(sample_report());
  const char* keys[] = {"\"enabled\"", "\"known_peers\"", "\"reachable_peers\"",
                        "\"direct_reachable_peers\"", "\"globally_live_peers\"",
                        "\"relay_capable\"", "\"nat_private\"", "\"stale_warning\"", "\"peers\"",
                        "\"addr\"", "\"reachable\"", "\"global_live\"", "\"height\"",
                        "\"tip_hash\"", "\"user_agent\"", "\"error\"", "\"node_id\"",
                        "\"observed_addr\"", "\"listen_addr\"", "\"role\"", "\"miner_address\"",
                        "\"last_seen_unix\"", "\"seen_age_secs\""};
  // Each search starts at the previous match, so a key printed too early is not found. The quotes
  // belong to the needle, which keeps "reachable" from matching inside "reachable_peers".
  size_t at = 0;
  for (const char* key : keys) {
    const size_t found = raw.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_NE(raw.find("\"addr\": \"10.0.0.8:17444\""), std::string::npos);
  EXPECT_NE(raw.find("\"user_agent\": null"), std::string::npos);
  EXPECT_NE(raw.find("\"error\": \"connection refused\""), std::string::npos);
  EXPECT_EQ(raw.substr(0, 20), "{\n  \"enabled\": true,");
}

}  // namespace
}  // namespace orv::orvd
