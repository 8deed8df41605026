#pragma once
// The prepared form of a block (chain/prepared_block.h) is made here, apart from the types,
// because making it needs the script rules, which themselves take prepared inputs.

#include <span>
#include <vector>

#include "chain/prepared_block.h"
#include "chain/signature_cache.h"
#include "records/records.h"

namespace orv::chain {

// Whether two of `txids` are equal, without a node per txid.
bool has_duplicate_txid(std::span<const Hash32> txids);

// Made from `block`, which may move afterwards but must not change while it is used. With a
// `cache` (which must outlive the result) the inputs' entries are made under its salt and,
// with `look_up`, looked up in it; without, their lookups are left to their checks.
PreparedBlock prepare_block(const Block& block, const SignatureCache* cache = nullptr,
                            bool look_up = true);
// prepare_block() of each of `blocks` (in order), their hashes computed together, many side
// by side (records/sha256_lanes.h).
std::vector<PreparedBlock> prepare_blocks(std::span<const Block* const> blocks,
                                          const SignatureCache* cache = nullptr,
                                          bool look_up = true);

}  // namespace orv::chain
