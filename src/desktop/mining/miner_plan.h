#pragma once
// How a miner worker fails (transiently, and its supervisor retries, or permanently, and the
// plan ends), the payout checks every worker runs before it builds a candidate, and the take
// of a solved block that reached the worker after its watch loop had ended.

#include <optional>
#include <string>
#include <string_view>

#include "chain/chain_state.h"
#include "config/config.h"
#include "desktop/base/channel.h"
#include "desktop/mining/hit_channel.h"
#include "desktop/mining/miner_events.h"
#include "records/address.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::desktop {

// The text that marks an error as permanent wherever it stands in the error's causes.
inline constexpr std::string_view kPermanentMinerPlanMarker = "PERMANENT_MINER_PLAN:";

// An error whose text is the marker immediately followed by `message`.
Error permanent_miner_plan_error(std::string_view message);
// The text after the marker (trimmed) when the error's full text, causes included, holds it.
std::optional<std::string> permanent_miner_plan_reason(const Error& error);
// "No CPU/GPU mining worker could be started. …" as a permanent error.
Error no_mining_worker_error();

// A payout is an address of the network's prefix, or a name ending in ".orv" (any case) that
// normalises under the configured label length. Every failure is permanent.
Status validate_mining_payout(const config::Config& config, std::string_view payout);

// The pinned address when there is one (it must still carry the network's prefix), else the
// payout resolved in the validated chain (a name through its owner record) and pinned for
// the rest of the plan; sends PayoutResolved on a fresh resolution. Every failure is permanent.
Result<chain::Address> resolve_mining_payout(const config::Config& config,
                                             const chain::ChainState& chain,
                                             std::string_view payout,
                                             std::optional<std::string>& pinned,
                                             Sender<MinerEvent>& events);

// The cached candidate, else one that is already waiting on `receiver`; nothing (and an
// emptied cache) when `drop` is set.
std::optional<chain::Block> take_pending_candidate(std::optional<chain::Block>& cache,
                                                   HitReceiver& receiver, bool drop);

}  // namespace orv::desktop
