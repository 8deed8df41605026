// Placeholder answers until the views land: every chain-backed route reports that it is not
// served yet, so the server and router can be built and tested on their own.
#include "explorer/explorer_views.h"

#include <nlohmann/json.hpp>

namespace orv::explorer {

// Can be empty because nothing here looks inside an index; it is only created and passed on by
// pointer.
struct ExplorerIndex {};

namespace {
// The one source of the error, so that all the views below fail with the same text.
Error not_served() { return Error("explorer view not built yet"); }
}  // namespace

// Reads neither the chain nor the config, and has no failing path.
Result<std::shared_ptr<const ExplorerIndex>> build_explorer_index(
    const chain::ChainState&, const config::Config&, std::shared_ptr<const ExplorerIndex> previous) {
  // An index once made is handed back for any later chain state, so repeated calls keep the same
  // pointer; only a call with a null previous makes a new one.
  if (previous) return previous;
  return std::shared_ptr<const ExplorerIndex>(std::make_shared<ExplorerIndex>());
}

// explorer_summary.cpp and explorer_tx.cpp define some of these same functions, so a program can
// link this file or those, not both.
Result<nlohmann::json> explorer_summary(const config::Config&, const ExplorerChainView&) {
  return not_served();
}
Result<nlohmann::json> explorer_blocks(const config::Config&, const ExplorerChainView&,
                                       const ExplorerPage&) {
  return not_served();
}
// The views leave their parameters unnamed and unread, so a malformed hash, name or page gets the
// same error as a good one.
Result<nlohmann::json> explorer_block(const config::Config&, const ExplorerChainView&,
                                      const std::string&) {
  return not_served();
}
Result<nlohmann::json> explorer_transaction(const config::Config&, const ExplorerChainView&,
                                            const std::string&) {
  return not_served();
}
Result<nlohmann::json> explorer_address(const config::Config&, const ExplorerChainView&,
                                        const std::string&, const ExplorerPage&) {
  return not_served();
}
Result<nlohmann::json> explorer_search(const config::Config&, const ExplorerChainView&,
                                       const std::string&) {
  return not_served();
}
Result<nlohmann::json> explorer_mempool(const config::Config&, const ExplorerChainView&) {
  return not_served();
}
Result<nlohmann::json> explorer_mining_stats(const config::Config&, const ExplorerChainView&,
                                             uint32_t) {
  return not_served();
}
Result<nlohmann::json> explorer_ons_list(const config::Config&, const ExplorerChainView&,
                                         const ExplorerPage&) {
  return not_served();
}
Result<nlohmann::json> explorer_ons_name(const config::Config&, const ExplorerChainView&,
                                         const std::string&) {
  return not_served();
}
Result<nlohmann::json> explorer_pools(const config::Config&, const ExplorerChainView&,
                                      const ExplorerPage&) {
  return not_served();
}
Result<nlohmann::json> explorer_pool(const config::Config&, const ExplorerChainView&,
                                     const std::string&) {
  return not_served();
}

}  // namespace orv::explorer
