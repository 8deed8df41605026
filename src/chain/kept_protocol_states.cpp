/*
 * Finds a chain's protocol state by starting from the nearest usable kept state, or the initial
 * state, and applying blocks up to the requested height. Kept entries are tied to a block by
 * height and header hash, and to the rules object that produced them. Lookups leave the chain
 * unchanged; keeping a state replaces the chain's whole list with a newly built one.
 */
#include "chain/kept_protocol_states.h"

#include <utility>
#include <vector>

#include "records/hashing.h"

namespace orv::chain {
namespace {

bool on_chain(const ChainState& chain, const KeptProtocolState& kept) {
  // The height test comes first because it guards the index: after a switch to a shorter branch an
  // entry may lie beyond the end.
  return chain.blocks && kept.height < chain.blocks->size() &&
         block_header_hash((*chain.blocks)[kept.height].header) == kept.block_hash;
}

// The kept state of `rules` nearest below or at `height` that lies on `chain`.
const KeptProtocolState* nearest_kept(const ChainState& chain, uint32_t height,
                                      const ProtocolRules& rules) {
  const KeptProtocolStates* kept = chain.protocol_states.get();
  // Rules are compared by address, so states made by another rules object are ignored even if its
  // behaviour is the same.
  if (kept == nullptr || kept->rules.get() != &rules) return nullptr;
  const KeptProtocolState* best = nullptr;
  for (const KeptProtocolState& entry : kept->states) {
    // The height tests run before on_chain, which hashes a header. For height 10 and entries at 7,
    // 9 and 12, entry 9 replaces 7 and 12 is skipped.
    if (entry.height > height || (best != nullptr && entry.height <= best->height)) continue;
    if (entry.state && on_chain(chain, entry)) best = &entry;
  }
  return best;
}

}  // namespace

Result<std::shared_ptr<const ProtocolStateBase>> chain_protocol_state_at(
    const ChainState& chain, uint32_t height, const config::Config& config,
    const ProtocolRules& rules) {
  const size_t count = chain.blocks ? chain.blocks->size() : 0;
  if (count == 0) {
    ORV_ASSIGN_OR_RETURN(std::unique_ptr<ProtocolStateBase> initial,
                         rules.initial_protocol_state(config));
    return std::shared_ptr<const ProtocolStateBase>(std::move(initial));
  }
  if (height >= count) return Error("protocol state asked above the chain's tip");
  const std::vector<Block>& blocks = *chain.blocks;
  const KeptProtocolState* kept = nearest_kept(chain, height, rules);
  if (kept != nullptr && kept->height == height) return kept->state;
  std::unique_ptr<ProtocolStateBase> state;
  size_t next = 0;
  if (kept != nullptr) {
    // The kept state is shared and const, so blocks are applied to a clone and other holders see
    // no change.
    state = kept->state->clone();
    next = size_t{kept->height} + 1;
  } else {
    ORV_ASSIGN_OR_RETURN(state, rules.initial_protocol_state(config));
  }
  // Without a kept state this starts at block 0, so genesis is applied too. With one at 7 and a
  // request for 9, blocks 8 and 9 are applied.
  for (size_t h = next; h <= height; ++h) {
    // The span holds blocks 0 to h - 1, so the rules see the history below the block but not the
    // block itself. A failure returns at once and drops the partly advanced state.
    ORV_TRY(rules.apply_protocol_block(*state, blocks[h], std::span<const Block>(blocks).first(h),
                                       static_cast<uint32_t>(h), config));
  }
  return std::shared_ptr<const ProtocolStateBase>(std::move(state));
}

Result<std::shared_ptr<const ProtocolStateBase>> chain_protocol_state(
    const ChainState& chain, const config::Config& config, const ProtocolRules& rules) {
  return chain_protocol_state_at(chain, chain_tip_height(chain), config, rules);
}

Result<std::shared_ptr<const ProtocolStateBase>> keep_tip_protocol_state(
    ChainState& chain, const config::Config& config,
    const std::shared_ptr<const ProtocolRules>& rules) {
  ORV_ASSIGN_OR_RETURN(std::shared_ptr<const ProtocolStateBase> state,
                       chain_protocol_state(chain, config, *rules));
  // An empty chain has no tip hash to tie an entry to, so its initial state is returned without
  // being kept.
  if (chain.blocks && !chain.blocks->empty()) keep_protocol_state(chain, rules, state);
  return state;
}

void keep_protocol_state(ChainState& chain, const std::shared_ptr<const ProtocolRules>& rules,
                         std::shared_ptr<const ProtocolStateBase> state) {
  if (!chain.blocks || chain.blocks->empty()) return;
  const uint32_t tip = chain_tip_height(chain);
  auto kept = std::make_shared<KeptProtocolStates>();
  kept->rules = rules;
  const KeptProtocolStates* old = chain.protocol_states.get();
  if (old != nullptr && old->rules == rules) {
    for (const KeptProtocolState& entry : old->states) {
      // Strictly below the tip, so an earlier entry at the tip's height is replaced by the one
      // appended next, and heights stay ascending.
      if (entry.height < tip && on_chain(chain, entry)) kept->states.push_back(entry);
    }
  }
  kept->states.push_back(
      KeptProtocolState{tip, block_header_hash(chain.blocks->back().header), std::move(state)});
  if (kept->states.size() > kKeptProtocolStates) {
    // The oldest entries are at the front: with 7 entries and a limit of 6, the first is erased.
    kept->states.erase(kept->states.begin(),
                       kept->states.end() - static_cast<std::ptrdiff_t>(kKeptProtocolStates));
  }
  chain.protocol_states = std::move(kept);
}

}  // namespace orv::chain
