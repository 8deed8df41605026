#pragma once
// Block templates: the next block's header fields, the value its coinbase may claim and the
// mempool transactions it carries, each checked again in block order against the chain as
// extended by the ones chosen before it, so that a template never makes a block the chain
// rules refuse. Also the solo coinbase and the candidate block made from a template.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "mining/template_record.h"
#include "records/address.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::mining {

// The coinbase signature script's client tag.
inline constexpr std::string_view kSoloCoinbaseTag = "/ORV Rure v1.4.8/";

// How many bytes of block JSON the template's transactions may take (each with the comma
// before it), so that every peer of this node's p2p limits can take the mined block in any
// message: alone in a block or submit_block message, or with the blocks around it in a chain
// message of up to max_blocks_per_message blocks. The tip and the blocks below it are counted
// down to the last that still fits such a message with the new one; what stays of
// max_message_bytes less the envelope's margin and a reserve for the header and the coinbase
// (a pool's payouts included) is the template's.
uint64_t block_template_byte_budget(const chain::ChainState& chain, const config::Config& config);

// Assembles the template of the block after the chain's tip from its mempool. Reads only
// the snapshot and local copies; takes no lock of its own. A transaction that breaks the relay
// policy or no longer fits the byte budget above is passed over. With `only_preferred_pool_shares`
// the template takes no share of another pool than `preferred_pool_id`.
Result<BlockTemplate> assemble_block_template(const chain::ChainState& chain,
                                              const config::Config& config,
                                              const std::optional<std::string>& payout_address,
                                              bool skip_vuk_fee_transactions,
                                              const std::optional<chain::Hash32>& preferred_pool_id,
                                              bool only_preferred_pool_shares = false);

// The solo coinbase: one null-outpoint input whose script is the height (u32 LE), the extra
// nonce (u64 LE) and the client tag; one output of `value` to `payout`. Values above
// 2,100,000,000,000,000 atoms fail with "amount exceeds MAX_MONEY".
Result<chain::Transaction> build_coinbase_transaction(uint32_t height, uint64_t value,
                                                      const chain::Address& payout,
                                                      uint64_t extra_nonce);

// The coinbase, then the template's transactions; the template's header fields, the merkle
// root of the transactions and nonce 0.
chain::Block build_candidate_block(const BlockTemplate& block_template,
                                   chain::Transaction coinbase);

}  // namespace orv::mining
