#pragma once
// The protocol state of a chain's tip, derived rather than stored: a block rule, an admission
// or a report reads the state a ChainState keeps for its tip, and where none is kept (a chain
// just loaded, or moved to another branch) the state is derived from the nearest kept state
// below that still lies on the chain, or rebuilt from the initial state. Every derivation
// applies validated blocks only.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "chain/chain_state.h"
#include "chain/protocol_rules.h"
#include "config/config.h"
#include "util/result.h"

namespace orv::chain {

// The tip's state and up to five below it: a reorganisation of up to five blocks finds its
// fork point's state kept, a deeper one derives it from the oldest still on the chain.
inline constexpr size_t kKeptProtocolStates = 6;

// The state after the block at `height` of `chain` (at most its tip height) as `rules`
// derive it. An empty chain gives the initial state.
Result<std::shared_ptr<const ProtocolStateBase>> chain_protocol_state_at(
    const ChainState& chain, uint32_t height, const config::Config& config,
    const ProtocolRules& rules);
// The same at the tip.
Result<std::shared_ptr<const ProtocolStateBase>> chain_protocol_state(
    const ChainState& chain, const config::Config& config, const ProtocolRules& rules);
// The tip's state, kept in `chain` for the next reader.
Result<std::shared_ptr<const ProtocolStateBase>> keep_tip_protocol_state(
    ChainState& chain, const config::Config& config,
    const std::shared_ptr<const ProtocolRules>& rules);
// Keeps `state` as the state after `chain`'s tip, with the kept states below it that still
// lie on the chain (the oldest dropped beyond kKeptProtocolStates).
void keep_protocol_state(ChainState& chain, const std::shared_ptr<const ProtocolRules>& rules,
                         std::shared_ptr<const ProtocolStateBase> state);

}  // namespace orv::chain
