/*
 * Collects one reachability report and prints it in one of two JSON forms. Both commands share the
 * collection and the printing and differ only in the serialiser between them. The serialisers work
 * from the report alone and touch neither network nor output, so they can be called on a report
 * made by hand.
 */
#include "orvd/peers_command.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "sync/evidence/tip_evidence.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace orv::orvd {
namespace {

// Keeps the key in the document when the value is absent, as null. Both branches name the JSON
// type because a conditional expression needs one common type.
template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Writes key and value together, so a key is not left without its value. A text that is present
// but empty is written as an empty string, not as null.
void write_optional(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.value_string(*v);
  else w.value_null();
}

void write_optional(JsonWriter& w, std::string_view key, const std::optional<uint64_t>& v) {
  w.key(key);
  if (v) w.value_uint(*v);
  else w.value_null();
}

p2p::PeerReachabilityReport build_report(const config::Config& config) {
  p2p::ReachabilityServices services;
  // The time limit is passed on unchanged, so the report code decides how long a query may take.
  services.query_peer = [](const config::Config& c, std::string_view address,
                           std::chrono::nanoseconds limit) {
    return sync::query_peer_with_deadline(c, address, limit);
  };
  return p2p::peer_reachability_report(config, services);
}

// Takes the text by value so that the line feed can be appended. The flush hands the document over
// before the command returns.
Status print_document(std::string text) {
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

std::string peers_report_json(const p2p::PeerReachabilityReport& report) {
  nlohmann::json peers = nlohmann::json::array();
  for (const p2p::PeerReachabilityEntry& entry : report.peers) {
    // An address of white space alone counts as missing and becomes "Guest". Trimming serves the
    // test only; a real address is shown as it was received.
    const bool named = entry.miner_address && !trim_white_space(*entry.miner_address).empty();
    // Only the members named here reach the shared document. The network addresses, the node id
    // and the error text stay out because they are not copied.
    peers.push_back({{"height", or_null(entry.height)},
                     {"last_seen_unix", or_null(entry.last_seen_unix)},
                     {"public_address", named ? *entry.miner_address : std::string("Guest")},
                     {"reachable", entry.reachable},
                     {"role", or_null(entry.role)},
                     {"tip_hash", or_null(entry.tip_hash)}});
  }
  const nlohmann::json document = {{"enabled", report.enabled},
                                   {"known_peers", report.known_peers},
                                   {"peers", std::move(peers)},
                                   {"privacy", kPeersPrivacyText},
                                   {"reachable_peers", report.reachable_peers}};
  // Peer texts arrive from the network: bytes that are not UTF-8 are replaced, not fatal.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string peers_raw_json(const p2p::PeerReachabilityReport& report) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  w.begin_object();
  // Members appear in the order of these calls, so moving a line changes the document. Each key
  // must be followed directly by its value.
  w.key("enabled"), w.value_bool(report.enabled);
  w.key("known_peers"), w.value_uint(report.known_peers);
  w.key("reachable_peers"), w.value_uint(report.reachable_peers);
  w.key("direct_reachable_peers"), w.value_uint(report.direct_reachable_peers);
  w.key("globally_live_peers"), w.value_uint(report.globally_live_peers);
  w.key("relay_capable"), w.value_bool(report.relay_capable);
  w.key("nat_private"), w.value_bool(report.nat_private);
  w.key("stale_warning"), w.value_string(report.stale_warning);
  w.key("peers");
  w.begin_array();
  for (const p2p::PeerReachabilityEntry& e : report.peers) {
    w.begin_object();
    w.key("addr"), w.value_string(e.addr);
    w.key("reachable"), w.value_bool(e.reachable);
    w.key("global_live"), w.value_bool(e.global_live);
    // The height is rewrapped as a 64-bit optional to fit the numeric overload; an absent height
    // stays absent.
    write_optional(w, "height",
                   e.height ? std::optional<uint64_t>(*e.height) : std::optional<uint64_t>());
    write_optional(w, "tip_hash", e.tip_hash);
    write_optional(w, "user_agent", e.user_agent);
    write_optional(w, "error", e.error);
    write_optional(w, "node_id", e.node_id);
    write_optional(w, "observed_addr", e.observed_addr);
    write_optional(w, "listen_addr", e.listen_addr);
    write_optional(w, "role", e.role);
    // Written as received, or null, without the "Guest" substitute of the shared form.
    write_optional(w, "miner_address", e.miner_address);
    write_optional(w, "last_seen_unix", e.last_seen_unix);
    write_optional(w, "seen_age_secs", e.seen_age_secs);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

Status run_peers(const config::Config& config) {
  return print_document(peers_report_json(build_report(config)));
}

Status run_peers_raw(const config::Config& config) {
  return print_document(peers_raw_json(build_report(config)));
}

}  // namespace orv::orvd
