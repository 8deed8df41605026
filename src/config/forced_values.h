#pragma once
// The consensus values of the public networks, written over whatever a file says so that
// their protocol schedule and parameters cannot drift between nodes.

#include <string_view>

#include "config/config.h"

namespace orv::config {

// Deployment setting: the main network's pool protocol treasury. It receives half of every
// pool creation and top-up price, so it must be an address whose key the operators hold.
inline constexpr std::string_view kMainnetPoolsProtocolAddress =
    "orv17b864ac70136191b1b7504682a1be1e57006ca217ddef07d";

// Writes the forced values when `network.name` is exactly "mainnet" or "testnet" (byte
// comparison); every other name leaves the record untouched.
void apply_consensus_overrides(Config& config);

}  // namespace orv::config
