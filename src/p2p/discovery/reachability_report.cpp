/*
 * Works out which peers the node can reach and which are merely known to be alive, joining direct
 * probes, the peer registry and the miners of recent blocks into one list. Probes run first, so
 * that later sources fold into an existing entry instead of adding a second one. The list is then
 * sorted, deduplicated and counted, in that order, and the headline is checked against the local
 * chain last. A step that fails leaves the report with less in it rather than ending it. Hooks in
 * the services argument replace the real clock, chain, records and network calls where they are
 * set.
 */
#include "p2p/discovery/reachability_report.h"

#include <algorithm>

#include <fmt/format.h>

#include "chain/chain_state.h"
#include "p2p/discovery/peer_registry_records.h"
#include "p2p/peers/dial_candidates.h"
#include "p2p/peers/local_address.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/session/dispatch.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/connect.h"
#include "p2p/transport/framing.h"
#include "p2p/transport/handshake.h"
#include "p2p/wire/peer_text.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/readonly_load.h"
#include "util/clock.h"
#include "util/operation_context.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

using std::chrono::milliseconds;

constexpr size_t kSeedsLooked = 4;
// Candidates are probed one after another, so eight silent ones add about 8 × 260 = 2080 ms to the
// report.
constexpr milliseconds kProbeLimit{260};
constexpr milliseconds kListConnect{320};
constexpr milliseconds kListRead{640};
constexpr uint64_t kListFrameCap = 65536;
constexpr size_t kMinerBlocks = 48;
// Caps the top of the clock alone; negative seconds pass through, and age() and seen_recently()
// deal with them.
constexpr int64_t kClockCap = 4294967295;

bool blank(std::string_view text) { return trim_white_space(text).empty(); }
bool blank(const std::optional<std::string>& text) {
  return !text || trim_white_space(*text).empty();
}
// A std::string converts equally well to a string_view and to an optional, so without this
// overload the call would be ambiguous.
bool blank(const std::string& text) { return trim_white_space(text).empty(); }

// The value, or an empty one for a step that failed.
template <typename T>
T or_empty(Result<T> result) {
  // Drops the error, which suits steps whose failure should just leave the report thinner.
  return result.ok() ? std::move(result).value() : T{};
}

// Seconds from `then` to `now`, 0 before 1970 or for a time ahead of the clock.
uint64_t age(int64_t now, uint64_t then) {
  // Both tests must come before the unsigned subtraction, which would wrap: now 1000 and then 1300
  // give 0, not a huge age.
  if (now < 0 || static_cast<uint64_t>(now) < then) return 0;
  return static_cast<uint64_t>(now) - then;
}

// Seen less than 901 seconds ago; always so before 1970.
bool seen_recently(int64_t now, uint64_t then) {
  // A time ahead of the clock has age 0 and therefore counts as recent.
  return now < 0 || age(now, then) <= kLiveWindowSecs;
}

void replace_unless_blank(std::optional<std::string>& field, std::string_view value) {
  if (!blank(value)) field = std::string(trim_white_space(value));
}

// What a peer announces of itself (its Version, or a registry record of it), taken where it
// is not blank.
template <typename Announced>
void take_announced(PeerReachabilityEntry& entry, const Announced& peer) {
  // A blank announcement leaves what the entry already holds. Height, tip hash and observed
  // address are left to the callers, which treat them differently.
  replace_unless_blank(entry.user_agent, peer.user_agent);
  replace_unless_blank(entry.node_id, peer.node_id);
  replace_unless_blank(entry.listen_addr, peer.listen_addr);
  replace_unless_blank(entry.role, peer.role);
  replace_unless_blank(entry.miner_address, peer.miner_address);
}

MonotonicInstant after(milliseconds span) { return std::chrono::steady_clock::now() + span; }

// The local Version sent to peers the report asks; built once per report.
Result<VersionMessage> local_version_for(const config::Config& config,
                                         const Result<chain::ChainState>& chain) {
  if (!chain.ok()) return chain.error();
  return build_version_message(config, *chain, config.mining.enabled ? "miner" : "node");
}

Result<std::vector<P2PObservedPeer>> read_peer_list(const config::Config& config,
                                                    platform::TcpSocket socket,
                                                    const VersionMessage& local) {
  ORV_TRY(socket.set_receive_timeout(kListRead));
  ORV_TRY(socket.set_send_timeout(kListConnect));
  // Version and request go out back to back, without waiting for the peer's own Version; the loop
  // below takes the answers as they come.
  ORV_TRY(serialize_wire_message(socket, WireMessage(local)));
  ORV_TRY(serialize_wire_message(socket, WireMessage(msg::GetPeerList{})));
  OperationScope reading(OperationContext{after(kListRead), std::nullopt, std::nullopt});
  FrameReader reader = new_frame_reader(std::move(socket));
  // The smaller limit wins: a configured 1048576 still reads frames up to 65536, while a
  // configured 4096 lowers the limit to 4096.
  const uint64_t limit = std::min<uint64_t>(config.p2p.max_message_bytes, kListFrameCap);
  const MonotonicInstant deadline = after(kListRead);
  // Other messages are read and passed over. The clock test between frames stops a talkative peer
  // that sends no list from holding up the report.
  while (std::chrono::steady_clock::now() < deadline) {
    Result<WireMessage> frame = read_frame(reader, limit);
    if (!frame.ok()) {
      // A quiet peer (timeout, would block, the deadline) simply has nothing to list.
      const ErrorKind kind = frame.error().kind();
      if (kind == ErrorKind::kTimedOut || kind == ErrorKind::kWouldBlock)
        return std::vector<P2PObservedPeer>{};
      return std::move(frame).error();
    }
    if (auto* version = std::get_if<VersionMessage>(&*frame)) {
      // A mismatch ends the exchange with an error before a later list is read.
      if (version->protocol != kProtocolVersion)
        return Error(fmt::format("unsupported protocol {}", version->protocol));
      ORV_TRY(check_chain_identity(config, version->network, version->magic,
                                   version->genesis_hash));
    } else if (auto* list = std::get_if<msg::PeerList>(&*frame)) {
      return std::move(list->peers);
    }
  }
  // Running out of time gives an empty list, not a failure, just as for a quiet peer.
  return std::vector<P2PObservedPeer>{};
}

Result<std::vector<P2PObservedPeer>> request_peer_list_with(const config::Config& config,
                                                            std::string_view address,
                                                            const VersionMessage& local) {
  OperationScope connecting(OperationContext{after(kListConnect), std::nullopt, std::nullopt});
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket socket, connect_peer(address, kListConnect));
  // The socket closes with it on every path.
  return read_peer_list(config, std::move(socket), local);
}

// The entry for a registry record of the second pass: everything as recorded.
PeerReachabilityEntry entry_of_record(const P2PObservedPeer& record, std::string addr,
                                      int64_t now) {
  // The reachable flag and the error are not set, since a record says nothing about a direct dial.
  // Strings are copied even when blank, so an optional field can be set yet empty; that is why
  // identity_key() tests with blank().
  PeerReachabilityEntry entry;
  entry.addr = std::move(addr);
  entry.global_live = seen_recently(now, record.last_seen_unix);
  entry.last_seen_unix = record.last_seen_unix;
  entry.seen_age_secs = age(now, record.last_seen_unix);
  entry.height = record.height;
  entry.tip_hash = record.tip_hash;
  entry.user_agent = record.user_agent;
  entry.node_id = record.node_id;
  entry.observed_addr = record.observed_addr;
  entry.listen_addr = record.listen_addr;
  entry.role = record.role;
  entry.miner_address = record.miner_address;
  return entry;
}

struct Headline {
  // Becomes the report's first stale_warning; check_headline() may replace it later.
  std::string text;
  bool relay_capable = false;
};

Headline advertised_headline(const config::Config& config) {
  // Judged from the advertised address alone: nothing here dials it to see whether it answers.
  const std::string advertised = local_advertised_address(config);
  if (blank(advertised)) return {"NAT/private: no public relay address advertised", false};
  if (is_public_peer_address(advertised))
    return {fmt::format("Relay capable: advertising {}", advertised), true};
  return {fmt::format("NAT/private: advertised address {} is not public", advertised), false};
}

std::string identity_key(const PeerReachabilityEntry& entry) {
  // The miner address comes first, so two nodes that pay one miner share a key and collapse into
  // one entry. The prefixes keep a node id from matching an equal miner address or peer address.
  if (!blank(entry.miner_address)) return "miner:" + *entry.miner_address;
  if (!blank(entry.node_id)) return "node:" + *entry.node_id;
  return "addr:" + entry.addr;
}

}  // namespace

Result<std::vector<P2PObservedPeer>> request_peer_list(const config::Config& config,
                                                       std::string_view address) {
  // Loads a chain snapshot for this single request; the report builds its Version once and calls
  // request_peer_list_with() instead.
  ORV_ASSIGN_OR_RETURN(VersionMessage local,
                       local_version_for(config, storage::load_chain_snapshot(config)));
  return request_peer_list_with(config, address, local);
}

const P2PObservedPeer* find_registry_peer(const std::vector<P2PObservedPeer>& registry,
                                          std::string_view address) {
  // Two passes let a listen address win over an observed one anywhere in the list: if record 0 was
  // observed at the address and record 3 listens on it, record 3 is returned. The pointer refers
  // into the registry vector and is void once that is replaced.
  const std::string wanted = strip_tcp_scheme(address);
  for (const P2PObservedPeer& record : registry)
    if (strip_tcp_scheme(record.listen_addr) == wanted) return &record;
  for (const P2PObservedPeer& record : registry)
    if (strip_tcp_scheme(record.observed_addr) == wanted) return &record;
  return nullptr;
}

void merge_registry_peer(PeerReachabilityEntry& entry, const P2PObservedPeer& record,
                         int64_t now) {
  // Merging can raise liveness but not lower it; dedupe_and_count() takes it away again from
  // entries whose last sighting is too old.
  if (!entry.global_live) entry.global_live = seen_recently(now, record.last_seen_unix);
  // Age and time are set together so that both describe the same sighting, the record's, whatever
  // the entry held before.
  entry.seen_age_secs = age(now, record.last_seen_unix);
  entry.last_seen_unix = record.last_seen_unix;
  take_announced(entry, record);
  replace_unless_blank(entry.observed_addr, record.observed_addr);
  // Height and tip hash only fill gaps, so the values a peer gave in a direct probe win over
  // recorded ones.
  if (!entry.height) entry.height = record.height;
  if (blank(entry.tip_hash)) {
    // Cleared first, so that a blank hash on both sides ends as no hash instead of an empty or
    // white-space string.
    entry.tip_hash.reset();
    replace_unless_blank(entry.tip_hash, record.tip_hash);
  }
}

bool merge_into_existing_entry(std::vector<PeerReachabilityEntry>& entries,
                               const P2PObservedPeer& record, int64_t now) {
  const std::string_view miner = trim_white_space(record.miner_address);
  auto found = std::find_if(entries.begin(), entries.end(), [&](const PeerReachabilityEntry& e) {
    if (e.node_id == record.node_id) return true;
    // Without the empty test, a record that names no miner would fold into the first entry whose
    // miner address is set but blank.
    return !miner.empty() && e.miner_address && trim_white_space(*e.miner_address) == miner;
  });
  if (found == entries.end()) return false;
  merge_registry_peer(*found, record, now);
  return true;
}

void sort_reachability_entries(std::vector<PeerReachabilityEntry>& entries) {
  // Stable, so ties keep the order in which entries were added: probed candidates, then registry
  // records, then recent miners.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PeerReachabilityEntry& a, const PeerReachabilityEntry& b) {
                     if (a.reachable != b.reachable) return a.reachable;
                     if (a.global_live != b.global_live) return a.global_live;
                     // A missing time counts as 0 on either side: 5 sorts before a missing time,
                     // while 0 and a missing time tie. This keeps the ordering consistent, as the
                     // sort requires.
                     return a.last_seen_unix && *a.last_seen_unix > b.last_seen_unix.value_or(0);
                   });
}

std::vector<P2PObservedPeer> recent_chain_miners(const chain::ChainState& chain,
                                                 std::string_view address_prefix,
                                                 const std::optional<std::string>& local_miner,
                                                 int64_t now) {
  std::vector<P2PObservedPeer> miners;
  if (!chain.blocks) return miners;
  const auto& blocks = *chain.blocks;
  // The counter stays one above the height, so the unsigned value cannot wrap and block 0 is left
  // out. With 100 blocks the walk covers heights 99 down to 52, with 3 blocks heights 2 and 1.
  // Blocks skipped below still use up the allowance.
  for (size_t h = blocks.size(), walked = 0; h > 1 && walked < kMinerBlocks; --h, ++walked) {
    const size_t height = h - 1;
    const chain::Block& block = blocks[height];
    if (block.transactions.empty() || block.transactions[0].outputs.empty()) continue;
    const chain::Bytes& script = block.transactions[0].outputs[0].script_pubkey;
    // Accepts just the standard 25-byte pay-to-public-key-hash script, whose bytes 3 to 22 are the
    // 20-byte hash copied below. The size test comes first and keeps the indexing in bounds.
    if (script.size() != 25 || script[0] != 0x76 || script[1] != 0xA9 || script[2] != 0x14 ||
        script[23] != 0x88 || script[24] != 0xAC)
      continue;
    chain::Address address{std::string(address_prefix), {}};
    std::copy(script.begin() + 3, script.begin() + 23, address.payload.begin());
    const std::string text = chain::address_to_string(address);
    if (blank(text) || (local_miner && *local_miner == text)) continue;
    // An old block is skipped without ending the walk, because a lower block can carry a later
    // time.
    if (!seen_recently(now, block.header.time)) continue;
    const std::string hash = chain::hash32_to_hex(chain::block_header_hash(block.header));
    auto known = std::find_if(miners.begin(), miners.end(),
                              [&](const P2PObservedPeer& m) { return m.miner_address == text; });
    if (known == miners.end()) {
      P2PObservedPeer miner;
      // A made-up id, since a block names no node; a match with a listed peer comes through the
      // miner address.
      miner.node_id = "miner:" + text;
      miner.height = static_cast<uint32_t>(height);
      miner.tip_hash = hash;
      miner.user_agent = std::string(kRecentMinerAgent);
      miner.role = std::string(kRecentMinerRole);
      miner.miner_address = text;
      miner.last_seen_unix = block.header.time;
      miners.push_back(std::move(miner));
    } else if (block.header.time >= known->last_seen_unix) {
      // The walk goes downward, so this runs when a lower block is as late or later. If height 90
      // has time 1000 and height 88 has time 1005, the record ends with 88 and 1005; height, hash
      // and time must come from the same block.
      known->height = static_cast<uint32_t>(height);
      known->tip_hash = hash;
      known->last_seen_unix = block.header.time;
    }
  }
  return miners;
}

void dedupe_and_count(PeerReachabilityReport& report, uint64_t dial_candidates,
                      uint64_t successful_probes) {
  std::vector<PeerReachabilityEntry> kept;
  std::vector<std::string> keys;
  // The first entry of a key is kept, so the list must already be sorted with the best entry in
  // front. Entries are moved out, and report.peers is unusable until it is assigned below.
  for (PeerReachabilityEntry& entry : report.peers) {
    std::string key = identity_key(entry);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    kept.push_back(std::move(entry));
  }
  // Must run before the live count. A missing age counts as too old, and an entry that answered a
  // probe is left alone.
  for (PeerReachabilityEntry& entry : kept)
    if (!entry.reachable && (!entry.seen_age_secs || *entry.seen_age_secs > kLiveWindowSecs))
      entry.global_live = false;
  report.peers = std::move(kept);
  // Candidates beyond the probe allowance have no entry of their own: 5 entries from 12 candidates
  // give 12 known peers.
  report.known_peers = std::max<uint64_t>(report.peers.size(), dial_candidates);
  // Counted by answered probes, not by entries kept after deduplication.
  report.reachable_peers = successful_probes;
  report.direct_reachable_peers = successful_probes;
  report.globally_live_peers = static_cast<uint64_t>(
      std::count_if(report.peers.begin(), report.peers.end(),
                    [](const PeerReachabilityEntry& e) { return e.reachable || e.global_live; }));
}

void check_headline(PeerReachabilityReport& report, uint32_t height, std::string_view tip_hash) {
  // Stays at the maximum instead of wrapping to 0, which would make nearly every height look too
  // high.
  const uint32_t next = height == UINT32_MAX ? height : height + 1;
  uint64_t disagreeing = 0, unvalidated = 0;
  for (const PeerReachabilityEntry& e : report.peers) {
    // Tips can be compared only at equal height, so peers ahead or behind are not counted. A peer
    // that gives no tip hash counts as disagreeing.
    if (e.reachable && e.height == height && (!e.tip_hash || *e.tip_hash != tip_hash))
      ++disagreeing;
    // One block ahead is tolerated as ordinary lag: at local height 100, a report of 101 passes
    // and 102 is counted.
    if (!e.reachable && e.global_live && e.height && *e.height > next) ++unvalidated;
  }
  // Disagreement seen by direct peers outranks mere reports. With neither, the headline from step
  // 4 stays.
  if (disagreeing != 0) {
    report.stale_warning = fmt::format(
        "Stale/fork warning: {} direct peer(s) disagree at local height #{}", disagreeing, height);
  } else if (unvalidated != 0) {
    report.stale_warning = fmt::format(
        "Telemetry note: {} unreachable high-tip report(s) ignored until a direct peer can "
        "validate them",
        unvalidated);
  }
}

PeerReachabilityReport peer_reachability_report(const config::Config& config,
                                                const ReachabilityServices& services) {
  PeerReachabilityReport report;
  if (!config.p2p.enabled) return report;
  report.enabled = true;

  FilePeerRecords file_records;
  PeerRecords& records = services.records ? *services.records : file_records;
  const auto now = [&] {
    // Read anew on each call, because the probes take time and ages should reflect it.
    const int64_t secs = services.now_unix ? services.now_unix() : wall_clock()->now_unix_secs();
    return std::min(secs, kClockCap);
  };
  const auto snapshot = [&] {
    return services.chain_snapshot ? services.chain_snapshot(config)
                                   : storage::load_chain_snapshot(config);
  };
  // Kept as a Result: if the chain cannot be loaded, requests without a hook return this error,
  // and candidates are still listed with it.
  const Result<VersionMessage> local = local_version_for(config, snapshot());
  const auto peer_list = [&](std::string_view address) -> Result<std::vector<P2PObservedPeer>> {
    if (services.request_peer_list) return services.request_peer_list(config, address);
    if (!local.ok()) return local.error();
    return request_peer_list_with(config, address, *local);
  };
  const auto query = [&](std::string_view address) -> Result<VersionMessage> {
    if (services.query_peer) return services.query_peer(config, address, kProbeLimit);
    if (!local.ok()) return local.error();
    return probe_peer_version(config, address, kProbeLimit, *local);
  };
  const auto load_registry = [&]() -> Result<std::vector<P2PObservedPeer>> {
    return records.registry(config);
  };

  // 1. Dial candidates.
  Result<std::vector<std::string>> dialled =
      services.dial_candidates ? services.dial_candidates(config) : collect_dial_candidates(config);
  const std::vector<std::string> candidates = dialled.ok() ? *dialled : std::vector<std::string>{};

  // 2. Seed refresh: only the first four seeds are looked at.
  const std::vector<std::string> seeds = official_seed_addresses(config);
  // Runs before the registry is loaded, so that peers learned from the seeds are in it. Skipped
  // seeds still use up one of the places.
  for (size_t i = 0; i < seeds.size() && i < kSeedsLooked; ++i) {
    const std::string seed = strip_tcp_scheme(seeds[i]);
    if (seed.empty() || is_self_or_quarantined_peer(config, seed)) continue;
    if (auto list = peer_list(seed); list.ok())
      (void)update_peer_registry(config, records, std::move(list).value(), seed);
  }

  // 3. Registry.
  std::vector<P2PObservedPeer> registry = or_empty(load_registry());

  // 4. Headline and flags.
  Headline headline = advertised_headline(config);
  report.stale_warning = headline.text;
  report.relay_capable = headline.relay_capable;
  report.nat_private = !headline.relay_capable;

  // 5. Direct probes.
  const uint64_t allowance =
      std::min<uint64_t>(std::max<uint64_t>(config.p2p.max_outbound_peers, 4), 8);
  uint64_t probed_ok = 0;
  // The allowance is held between 4 and 8: a configured 2 gives 4, 6 gives 6 and 20 gives 8. A
  // candidate skipped below still uses up a place.
  for (size_t i = 0; i < candidates.size() && i < allowance; ++i) {
    const std::string& candidate = candidates[i];
    if (is_self_or_quarantined_peer(config, candidate)) continue;
    PeerReachabilityEntry entry;
    entry.addr = candidate;
    // Recorded data goes in before the probe, so a candidate that does not answer still shows what
    // was known of it.
    if (const P2PObservedPeer* record = find_registry_peer(registry, candidate))
      merge_registry_peer(entry, *record, now());
    Result<VersionMessage> answer = query(candidate);
    if (!answer.ok()) {
      entry.error = answer.error().full_text();
      report.peers.push_back(std::move(entry));
      continue;
    }
    const VersionMessage& peer = *answer;
    entry.reachable = true;
    entry.global_live = true;
    const int64_t at = now();
    // A negative clock becomes 0, as the cast would turn it into an enormous time.
    entry.last_seen_unix = at < 0 ? 0 : static_cast<uint64_t>(at);
    entry.seen_age_secs = 0;
    entry.height = peer.height;
    entry.tip_hash = peer.tip_hash;
    take_announced(entry, peer);
    ++probed_ok;
    (void)note_peer_version(config, records, candidate, peer.node_id, peer.listen_addr,
                            peer.height, peer.tip_hash, peer.user_agent, peer.role,
                            peer.miner_address);
    // Asked only of peers that answered; a failure here leaves the entry reachable.
    if (auto list = peer_list(candidate); list.ok()) {
      (void)update_peer_registry(config, records, std::move(list).value(), candidate);
      // Reloaded so that records just merged can be found by this and later candidates.
      registry = or_empty(load_registry());
      if (blank(entry.miner_address)) {
        const P2PObservedPeer* record = find_registry_peer(registry, candidate);
        // The peer may be recorded under another address than the one dialled, so its node id is
        // tried next.
        if (!record && entry.node_id) {
          auto same = std::find_if(registry.begin(), registry.end(),
                                   [&](const P2PObservedPeer& r) { return r.node_id == *entry.node_id; });
          if (same != registry.end()) record = &*same;
        }
        if (record) merge_registry_peer(entry, *record, now());
      }
    }
    report.peers.push_back(std::move(entry));
  }

  // 6. Second registry pass.
  if (auto reloaded = load_registry(); reloaded.ok()) registry = std::move(reloaded).value();
  // If the id cannot be read it becomes an empty string, and records that carry an id are then not
  // recognised as this node's own.
  const std::string local_id = or_empty(local_node_id(config.node.data_dir));
  for (const P2PObservedPeer& record : registry) {
    if (record.node_id == local_id) continue;
    if (merge_into_existing_entry(report.peers, record, now())) continue;
    std::string address = blank(record.listen_addr) ? record.observed_addr
                                                    : std::string(trim_white_space(record.listen_addr));
    // Catches entries that the identity match above misses, such as an unanswered candidate with
    // no node id.
    if (std::any_of(report.peers.begin(), report.peers.end(),
                    [&](const PeerReachabilityEntry& e) { return e.addr == address; }))
      continue;
    report.peers.push_back(entry_of_record(record, std::move(address), now()));
  }

  // 7. Recent miners of the local chain.
  if (Result<chain::ChainState> chain = snapshot(); chain.ok()) {
    // One reading serves the whole pass, so the recency test and the ages agree.
    const int64_t at = now();
    for (const P2PObservedPeer& miner : recent_chain_miners(
             *chain, config.network.address_prefix, local_miner_address(config), at)) {
      if (merge_into_existing_entry(report.peers, miner, at)) continue;
      PeerReachabilityEntry entry = entry_of_record(miner, "miner:" + miner.miner_address, at);
      // The miner record has empty addresses, which the copy turned into set but empty fields; a
      // block reveals no network address, so they are cleared.
      entry.observed_addr.reset();
      entry.listen_addr.reset();
      report.peers.push_back(std::move(entry));
    }
  }

  // 8–11. Order, deduplicate, liveness, counts.
  sort_reachability_entries(report.peers);
  // Relies on the sort just above: of two entries for one miner, the reachable one comes first and
  // is kept.
  dedupe_and_count(report, candidates.size(), probed_ok);

  // 12. Headline check against the local chain.
  if (Result<chain::ChainState> chain = snapshot(); chain.ok() && chain->blocks &&
                                                     !chain->blocks->empty()) {
    // The emptiness test above keeps this subtraction from wrapping. The snapshot is requested
    // again because the chain may have moved on during the probes.
    const uint32_t height = static_cast<uint32_t>(chain->blocks->size() - 1);
    check_headline(report, height,
                   chain::hash32_to_hex(chain::block_header_hash(chain->blocks->back().header)));
  }
  return report;
}

}  // namespace orv::p2p
