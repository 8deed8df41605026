/*
 * Gathers addresses to dial from several sources and passes them through one admission function,
 * which normalises, drops duplicates and filters out this node and quarantined peers. Admission
 * appends at the end and skips what is listed, so the order of the loops is the order of
 * preference, and cutting the list to a limit drops the least preferred.
 */
#include "p2p/peers/dial_candidates.h"

#include <algorithm>
#include <set>

#include "config/config.h"
#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/peers/peer_targets.h"
#include "util/clock.h"

namespace orv::p2p {

void admit_dial_candidate(const config::Config& config, std::string_view text,
                          std::vector<std::string>& list) {
  std::string address = strip_tcp_scheme(text);
  if (address.empty() || std::find(list.begin(), list.end(), address) != list.end()) return;
  if (is_self_or_quarantined_peer(config, address)) return;
  list.push_back(std::move(address));
}

Result<std::vector<std::string>> collect_dial_candidates(const config::Config& config) {
  std::vector<std::string> list;
  for (const std::string& seed : official_seed_addresses(config)) admit_dial_candidate(config, seed, list);

  Result<std::vector<P2PObservedPeer>> loaded = load_peer_registry(config.node.data_dir);
  std::vector<P2PObservedPeer> registry = loaded.ok() ? std::move(loaded).value() : std::vector<P2PObservedPeer>{};
  // Newest first; the stable sort keeps file order among equal stamps.
  std::stable_sort(registry.begin(), registry.end(), [](const P2PObservedPeer& a, const P2PObservedPeer& b) {
    return a.last_seen_unix > b.last_seen_unix;
  });
  const uint64_t now = unix_time_now();
  for (const P2PObservedPeer& peer : registry) {
    // A stamp ahead of the local clock counts as age 0, since the unsigned subtraction would wrap
    // to a huge age. An age of exactly 3600 still passes.
    const uint64_t age = now > peer.last_seen_unix ? now - peer.last_seen_unix : 0;
    if (age > kRecentPeerSecs) continue;
    if (!is_public_peer_address(peer.listen_addr)) continue;
    admit_dial_candidate(config, peer.listen_addr, list);
  }

  // A read error here returns at once and gives up the seeds and registry peers gathered so far.
  ORV_ASSIGN_OR_RETURN(std::set<std::string> book, load_peer_book(config));
  // A std::set iterates in ascending byte order already.
  for (const std::string& address : book) admit_dial_candidate(config, address, list);
  return list;
}

Result<std::vector<std::string>> build_dial_list(const config::Config& config, size_t limit) {
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> candidates, collect_dial_candidates(config));
  std::vector<std::string> list;
  for (const std::string& a : collect_peer_targets(config)) admit_dial_candidate(config, a, list);
  for (const std::string& a : official_seed_addresses(config)) admit_dial_candidate(config, a, list);
  // Admitted a second time because the new list already holds targets and seeds that the
  // candidates may repeat.
  for (const std::string& a : candidates) admit_dial_candidate(config, a, list);
  if (list.size() > limit) list.resize(limit);
  return list;
}

}  // namespace orv::p2p
