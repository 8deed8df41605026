/*
 * Turns a block relay report into JSON: the per-peer results are gathered into an array first,
 * which then joins the report's totals in one object.
 */
#include "p2p/relay_quorum.h"

#include <nlohmann/json.hpp>

namespace orv::p2p {

nlohmann::json block_relay_report_json(const BlockRelayReport& report) {
  // Made an array up front, so a report without results gives [] and not null.
  nlohmann::json peers = nlohmann::json::array();
  for (const BlockRelayPeerResult& r : report.results) {
    // Because every element is a pair that starts with a string, the library builds an object from
    // this list, not an array.
    peers.push_back({{"peer", r.peer},
                     {"official", r.official},
                     {"transport", r.transport},
                     {"status", r.status},
                     {"height", r.height},
                     {"tip_hash", r.tip_hash},
                     {"reason", r.reason}});
  }
  return {{"block_hash", report.block_hash},
          {"height", report.height},
          {"attempts", report.attempts},
          {"official_attempts", report.official_attempts},
          {"connected", report.connected},
          {"acknowledgements", report.acknowledgements},
          {"official_acknowledgements", report.official_acknowledgements},
          {"accepted", report.accepted},
          {"already_known", report.already_known},
          {"stale_parent", report.stale_parent},
          {"rejected", report.rejected},
          {"legacy_sent", report.legacy_sent},
          {"timed_out", report.timed_out},
          {"pending_retry", report.pending_retry},
          {"peer_results", std::move(peers)}};
}

}  // namespace orv::p2p
