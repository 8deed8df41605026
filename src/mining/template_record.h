#pragma once
// The block template record, apart from its assembly so that the template protocols can name it.

#include <cstdint>
#include <vector>

#include "records/records.h"

namespace orv::mining {

struct BlockTemplate {
  // Block order, without the coinbase.
  std::vector<chain::Transaction> transactions;
  // The tip's header hash; 32 zero bytes for a chain without blocks.
  chain::Hash32 prev_block_hash{};
  // Subsidy plus the miner fees of `transactions`.
  uint64_t coinbase_value = 0;
  uint32_t height = 0;
  uint32_t time = 0;
  uint32_t bits = 0;
  uint32_t version = 0;
  // No selected transaction burns ORV through a melt.
  bool melt_free = true;
};

}  // namespace orv::mining
