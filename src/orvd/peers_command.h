#pragma once
// "peers": the reachability report for sharing, peers shown by coin address (or "Guest") and
// never by network address. "peers-raw": the whole report, addresses included, for local
// debugging.

#include <string>

#include "config/config.h"
#include "p2p/discovery/reachability_report.h"
#include "util/result.h"

namespace orv::orvd {

inline constexpr std::string_view kPeersPrivacyText =
    "peer IPs hidden; use peers-raw only for local operator debugging";

// The "peers" document: keys in ascending byte order, two-space indentation, no final line feed.
std::string peers_report_json(const p2p::PeerReachabilityReport& report);
// The "peers-raw" document: the report's fields in declared order, absent values as null.
std::string peers_raw_json(const p2p::PeerReachabilityReport& report);

Status run_peers(const config::Config& config);
Status run_peers_raw(const config::Config& config);

}  // namespace orv::orvd
