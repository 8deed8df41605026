/*
 * Builds the peer and block source rows the desktop shows, and judges whether the node's own
 * address is reachable from outside. The report reads its inputs through a table of callbacks, so
 * the same merging runs on the node library or on substitutes. Rows gather in order: official
 * publication, direct probes, then registry records, which update a matching row or add one;
 * configured seeds appear when nothing else did. A sort puts the strongest rows first and the
 * dedupe after it keeps the first of each identity, so the order of these steps decides which row
 * survives. Liveness is settled last, on the rows kept.
 */
#include "desktop/data/reachability.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "p2p/peers/dial_candidates.h"
#include "p2p/peers/local_address.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/transport/handshake.h"
#include "p2p/wire/peer_text.h"
#include "platform/tcp.h"
#include "sync/official/official_fetch.h"
#include "util/clock.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

// Both budgets are in milliseconds and the two waits follow each other, so a report may spend 700
// + 350 = 1050 ms here when the sources keep to them, besides any name lookup.
constexpr uint64_t kOfficialTipBudgetMs = 700;
constexpr uint64_t kProbeBudgetMs = 350;

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }
bool blank(std::string_view s) { return trim_white_space(s).empty(); }

// A bare host (no port) resolves too: the probe only asks whether it names a public address.
bool resolves_to_public_ip(std::string_view text) {
  std::string address = std::string(p2p::strip_tcp_scheme(text));
  if (address.empty()) return false;
  // A literal address is judged at once, without a name lookup.
  if (auto ip = p2p::IpAddress::parse(address)) return p2p::is_public_ip(*ip);
  std::string host_port = address;
  // The port is filler for the resolver's host:port form: "example.org" is looked up as
  // "example.org:0".
  if (host_port.find(':') == std::string::npos) host_port += ":0";
  auto resolved = platform::resolve_host_port(host_port, 8);
  if (!resolved.ok()) return false;
  // One public address among the results is enough, so a name with both a private and a public
  // address counts as public.
  return std::any_of(resolved->begin(), resolved->end(), [](const platform::SocketAddress& a) {
    return p2p::is_public_ip(p2p::IpAddress::of(a));
  });
}

// A time ahead of our clock gives age 0 instead of wrapping round: now 100 and seen 130 is 0, not
// a huge unsigned number.
uint64_t age_of(uint64_t now, uint64_t seen) { return now > seen ? now - seen : 0; }

// Makes a row from a record that matched none. It leaves `reachable` alone, because a stored
// record is no contact made during this report.
ReachabilityEntry registry_entry(const RegistryPeer& r, uint64_t now) {
  ReachabilityEntry e;
  e.addr = blank(r.listen_addr) ? r.observed_addr : r.listen_addr;
  e.user_agent = r.user_agent;
  e.role = r.role;
  e.node_id = r.node_id;
  e.observed_addr = r.observed_addr;
  e.listen_addr = r.listen_addr;
  e.miner_address = r.miner_address;
  e.height = r.height;
  e.tip_hash = r.tip_hash;
  e.last_seen_unix = r.last_seen_unix;
  e.seen_age_secs = age_of(now, r.last_seen_unix);
  e.global_live = *e.seen_age_secs <= kRegistryLiveSecs;
  return e;
}

// Folds a registry record into a row already listed. A live row stays live here, and a height or
// tip hash it already has is kept, so a probed row keeps the tip the probe saw.
void merge_record(ReachabilityEntry& e, const RegistryPeer& r, uint64_t now) {
  const uint64_t age = age_of(now, r.last_seen_unix);
  if (!e.global_live) e.global_live = age <= kRegistryLiveSecs;
  e.seen_age_secs = age;
  e.last_seen_unix = r.last_seen_unix;
  // A blank value in the record does not erase what the row knows; any other value replaces it,
  // trimmed.
  auto take = [](std::optional<std::string>& field, std::string_view value) {
    if (!blank(value)) field = trimmed(value);
  };
  take(e.node_id, r.node_id);
  take(e.observed_addr, r.observed_addr);
  take(e.listen_addr, r.listen_addr);
  take(e.role, r.role);
  take(e.miner_address, r.miner_address);
  take(e.user_agent, r.user_agent);
  if (!e.height) e.height = r.height;
  if (!e.tip_hash || blank(*e.tip_hash)) {
    e.tip_hash = blank(r.tip_hash) ? std::nullopt : std::optional<std::string>(trimmed(r.tip_hash));
  }
}

// The strongest identity at hand names the row: miner address, then node id, then address. Two
// nodes paying one miner therefore become one row. The prefixes keep equal texts of different
// kinds apart.
std::string dedupe_key(const ReachabilityEntry& e) {
  if (e.miner_address && !blank(*e.miner_address)) return "miner:" + trimmed(*e.miner_address);
  if (e.node_id && !blank(*e.node_id)) return "node:" + trimmed(*e.node_id);
  return "addr:" + e.addr;
}

}  // namespace

// Nothing is read or asked until the report calls an entry. The callbacks capture nothing and take
// the configuration or directory as arguments, so the table may outlive any configuration.
ReachabilitySources node_reachability_sources() {
  ReachabilitySources s;
  s.dial_candidate_count = [](const config::Config& c) -> uint64_t {
    auto list = p2p::collect_dial_candidates(c);
    return list.ok() ? list->size() : 0;
  };
  s.advertised_address = [](const config::Config& c) { return p2p::local_advertised_address(c); };
  s.is_public_address = resolves_to_public_ip;
  // An error means the fetch failed, an empty optional that it gave no tip. The report adds no row
  // in either case.
  s.official_tip = [](std::string_view network, uint64_t budget) -> Result<std::optional<OfficialTipSeen>> {
    ORV_ASSIGN_OR_RETURN(std::optional<sync::OfficialTip> tip, sync::fetch_official_tip(network, budget));
    if (!tip) return std::optional<OfficialTipSeen>();
    return std::optional<OfficialTipSeen>(OfficialTipSeen{tip->height, tip->tip_hash});
  };
  s.probe = [](const config::Config& c, uint64_t budget) {
    std::vector<ProbedTip> out;
    for (const auto& p : p2p::probe_peers_in_parallel(c, budget)) {
      out.push_back(ProbedTip{p.address, p.tip_hash, p.height, p.node_id});
    }
    return out;
  };
  s.node_id = [](std::string_view data_dir) { return p2p::local_node_id(data_dir); };
  s.registry = [](std::string_view data_dir) -> Result<std::vector<RegistryPeer>> {
    ORV_ASSIGN_OR_RETURN(std::vector<p2p::P2PObservedPeer> peers, p2p::load_peer_registry(data_dir));
    std::vector<RegistryPeer> out;
    for (auto& p : peers) {
      out.push_back(RegistryPeer{p.node_id, p.observed_addr, p.listen_addr, p.height, p.tip_hash,
                                 p.user_agent, p.role, p.miner_address, p.last_seen_unix});
    }
    return out;
  };
  s.seed_addresses = [](const config::Config& c) { return p2p::official_seed_addresses(c); };
  s.now_unix = [] { return static_cast<uint64_t>(unix_time_now()); };
  return s;
}

NetworkReachabilityReport network_reachability_report(const config::Config& config) {
  return network_reachability_report(config, node_reachability_sources());
}

NetworkReachabilityReport network_reachability_report(const config::Config& config,
                                                      const ReachabilitySources& src) {
  NetworkReachabilityReport report;
  // Leaves before the first source is called, so a node with P2P off causes no lookup, fetch or
  // probe.
  if (!config.p2p.enabled) return report;
  report.enabled = true;
  report.known_peers = src.dial_candidate_count(config);
  // One clock reading serves the whole report, so the ages of its rows can be compared.
  const uint64_t now = src.now_unix();

  const std::string advertised = src.advertised_address(config);
  if (blank(advertised)) {
    report.stale_warning = "NAT/private: no public relay address advertised";
    report.nat_private = true;
  } else if (src.is_public_address(advertised)) {
    report.stale_warning = fmt::format("Relay capable: advertising {}", advertised);
    report.relay_capable = true;
  } else {
    report.stale_warning = fmt::format("NAT/private: advertised address {} is not public", advertised);
    report.nat_private = true;
  }

  auto& peers = report.peers;
  if (auto tip = src.official_tip(config.network.name, kOfficialTipBudgetMs); tip.ok() && *tip) {
    ReachabilityEntry e;
    e.addr = std::string(kOfficialTipLocation);
    e.user_agent = "official-http-publication";
    e.role = "single HTTP publication (not an independent seed)";
    e.global_live = true;
    e.last_seen_unix = now;
    e.seen_age_secs = 0;
    e.height = (*tip)->height;
    e.tip_hash = (*tip)->tip_hash;
    peers.push_back(std::move(e));
  }

  std::vector<ProbedTip> probed = src.probe(config, kProbeBudgetMs);
  // The limit of three counts probe results, not answers: heights 0, 120 and 0 in the first three
  // places give one row, whatever follows.
  for (size_t i = 0; i < probed.size() && i < 3; ++i) {
    const ProbedTip& p = probed[i];
    if (p.height == 0) continue;
    ReachabilityEntry e;
    e.addr = p.address;
    e.user_agent = "official-direct-tip";
    e.role = "direct seed";
    e.reachable = true;
    e.global_live = true;
    e.last_seen_unix = now;
    e.seen_age_secs = 0;
    e.height = p.height;
    e.tip_hash = p.tip_hash;
    // Left unset when blank, since a set but empty id would match a registry record without an id
    // in the loop below.
    if (!blank(p.node_id)) e.node_id = p.node_id;
    peers.push_back(std::move(e));
  }

  // An id that cannot be read counts as empty, a registry that cannot be read as empty.
  Result<std::string> own = src.node_id(config.node.data_dir);
  const std::string own_id = own.ok() ? *own : std::string();
  Result<std::vector<RegistryPeer>> read_registry = src.registry(config.node.data_dir);
  std::vector<RegistryPeer> registry = read_registry.ok() ? std::move(read_registry).value() : std::vector<RegistryPeer>{};
  report.known_peers = std::max<uint64_t>(report.known_peers, registry.size());
  for (const RegistryPeer& r : registry) {
    if (r.node_id == own_id) continue;
    const std::string miner = trimmed(r.miner_address);
    ReachabilityEntry* match = nullptr;
    // Rows added by earlier records are searched too, so two records of one node end in one row. A
    // blank miner address matches nothing.
    for (auto& e : peers) {
      if ((e.node_id && *e.node_id == r.node_id) ||
          (!miner.empty() && trimmed(e.miner_address.value_or("")) == miner)) {
        match = &e;
        break;
      }
    }
    // `match` points into `peers`, so it has to be used before a push_back can move the rows.
    if (match) {
      merge_record(*match, r, now);
      continue;
    }
    const std::string addr = blank(r.listen_addr) ? r.observed_addr : r.listen_addr;
    if (std::any_of(peers.begin(), peers.end(), [&](const ReachabilityEntry& e) { return e.addr == addr; })) {
      continue;
    }
    peers.push_back(registry_entry(r, now));
  }

  // Placeholders for a report with no other row. They carry no age, so the last pass does not
  // count them as live.
  if (peers.empty()) {
    std::vector<std::string> seeds = src.seed_addresses(config);
    for (size_t i = 0; i < seeds.size() && i < 3; ++i) {
      std::string seed(p2p::strip_tcp_scheme(seeds[i]));
      if (seed.empty()) continue;
      ReachabilityEntry e;
      e.addr = std::move(seed);
      e.user_agent = "configured-bootstrap-seed";
      e.role = "bootstrap seed";
      e.error = "waiting for bounded official/direct probe";
      peers.push_back(std::move(e));
    }
  }

  if (peers.size() >= 2) {
    // Must run before the dedupe, which keeps the first row of each key: reachable before live
    // before most recently seen.
    std::stable_sort(peers.begin(), peers.end(), [](const ReachabilityEntry& a, const ReachabilityEntry& b) {
      if (a.reachable != b.reachable) return a.reachable;
      if (a.global_live != b.global_live) return a.global_live;
      return a.last_seen_unix.value_or(0) > b.last_seen_unix.value_or(0);
    });
  }
  std::unordered_set<std::string> keys;
  std::vector<ReachabilityEntry> kept;
  for (auto& e : peers) {
    if (keys.insert(dedupe_key(e)).second) kept.push_back(std::move(e));
  }
  peers = std::move(kept);
  uint64_t live = 0;
  for (auto& e : peers) {
    // Merging an older record can leave a live flag beside a large age, say 2000 seconds. This
    // makes the flag agree with the 900 second limit, except for rows reached directly.
    if (!e.reachable && (!e.seen_age_secs || *e.seen_age_secs > kRegistryLiveSecs)) e.global_live = false;
    if (e.reachable || e.global_live) ++live;
  }
  // The largest figure wins: 12 dial candidates, 30 registry records and 8 rows give 30.
  report.known_peers = std::max<uint64_t>(report.known_peers, peers.size());
  report.globally_live_peers = live;
  return report;
}

}  // namespace orv::desktop
