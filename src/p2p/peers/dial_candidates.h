#pragma once
// Whom the node may dial: the configured bootnodes and official seeds, then peers of the
// registry seen within the last hour that listen on a public address, then the peer book in
// byte order; normalised, never this node or a learned self-alias, each once.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

// Registry peers seen at most this long ago are dialled.
inline constexpr uint64_t kRecentPeerSecs = 3600;

// The admission rule of every dial list: appends the normalised `text` unless it is blank,
// names this node or a learned self-alias, or is listed already.
void admit_dial_candidate(const config::Config& config, std::string_view text,
                          std::vector<std::string>& list);

// Fails only with the peer book's read error; registry problems count as an empty registry.
Result<std::vector<std::string>> collect_dial_candidates(const config::Config& config);

// The peer targets, the official seeds, then the dial candidates, admitted as above and cut
// to `limit`. Fails as collect_dial_candidates does.
Result<std::vector<std::string>> build_dial_list(const config::Config& config, size_t limit);

}  // namespace orv::p2p
