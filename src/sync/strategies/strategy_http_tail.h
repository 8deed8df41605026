#pragma once
// Strategy "official-http-tail-strong": catches the local chain up from the official tail
// files alone, without any peer. Each tail is bound to the tip record of its generation, joined
// to the local chain where they meet (appended on the local tip, or replayed from genesis when
// it forks below it), checked against its own metadata and the fork-safety checkpoints, and
// offered to chain adoption; the first candidate adopted ends the run.

#include <cstdint>
#include <string>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "sync/official/official_files.h"
#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::sync {

// The tail URLs in the order they are tried when the official tip is `gap` blocks ahead
// (at least 1): the sizes of at least `gap` in ascending order, then the smaller ones.
std::vector<std::string> order_tail_urls(std::vector<std::string> urls, uint32_t gap);

// A chain built from a tail on top of the local chain, with the number of tail blocks it took.
struct TailCandidate {
  chain::ChainState chain;
  uint64_t blocks_added = 0;
};

// The candidate a tail gives against `local`: `local` itself when the tail is not ahead of
// it, else the local chain extended by the tail, or the local blocks up to their common
// ancestor plus the tail replayed from genesis. Fails with the tail's fault. The tail's blocks
// move into the candidate.
Result<TailCandidate> candidate_from_tail(const config::Config& config,
                                          const chain::ChainState& local,
                                          OfficialTailSnapshot tail);

// The strategy, within `budget_ms`. An error means the strategy itself failed (its session,
// the local chain, the selection or a save); a tail that cannot be used only counts.
Result<SyncReport> sync_official_http_tail(const config::Config& config, uint64_t budget_ms);

}  // namespace orv::sync
