#pragma once
// The chain-backed answers of the explorer: one handler per route, each reading a shared,
// read-only chain view and the indexes derived from it once per cached tip.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "chain/chain_state.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::explorer {

// What the explorer derives from one chain for its transaction, address and output lookups.
// Built once per cached tip and extended block by block; shared read-only between requests.
struct ExplorerIndex;

// The index for `chain`: `previous` (built for an earlier view of the same directory, or null)
// is extended when `chain` continues its tip and rebuilt from the fork point or from scratch
// otherwise; a view that differs only in its mempool gets `previous` back unchanged.
Result<std::shared_ptr<const ExplorerIndex>> build_explorer_index(
    const chain::ChainState& chain, const config::Config& config,
    std::shared_ptr<const ExplorerIndex> previous);

// One chain view handed to a request: the chain and its index, both kept alive by the request.
struct ExplorerChainView {
  std::shared_ptr<const chain::ChainState> chain;
  std::shared_ptr<const ExplorerIndex> index;
};

struct ExplorerPage {
  uint32_t limit = 25;
  uint64_t offset = 0;
};

Result<nlohmann::json> explorer_summary(const config::Config& config, const ExplorerChainView& view);
Result<nlohmann::json> explorer_blocks(const config::Config& config, const ExplorerChainView& view,
                                       const ExplorerPage& page);
Result<nlohmann::json> explorer_block(const config::Config& config, const ExplorerChainView& view,
                                      const std::string& height_or_hash);
Result<nlohmann::json> explorer_transaction(const config::Config& config,
                                            const ExplorerChainView& view,
                                            const std::string& txid);
Result<nlohmann::json> explorer_address(const config::Config& config, const ExplorerChainView& view,
                                        const std::string& address, const ExplorerPage& page);
Result<nlohmann::json> explorer_search(const config::Config& config, const ExplorerChainView& view,
                                       const std::string& text);
Result<nlohmann::json> explorer_mempool(const config::Config& config, const ExplorerChainView& view);
Result<nlohmann::json> explorer_mining_stats(const config::Config& config,
                                             const ExplorerChainView& view, uint32_t window);
Result<nlohmann::json> explorer_ons_list(const config::Config& config,
                                         const ExplorerChainView& view, const ExplorerPage& page);
// Serves both the "/api/v1/ons/" and the "/api/v1/resolve/" prefixes.
Result<nlohmann::json> explorer_ons_name(const config::Config& config,
                                         const ExplorerChainView& view, const std::string& name);
Result<nlohmann::json> explorer_pools(const config::Config& config, const ExplorerChainView& view,
                                      const ExplorerPage& page);
Result<nlohmann::json> explorer_pool(const config::Config& config, const ExplorerChainView& view,
                                     const std::string& pool_id);

}  // namespace orv::explorer
