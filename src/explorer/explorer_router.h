#pragma once
// The explorer's router: the request target of one GET request becomes a status and a JSON
// answer. Query parameters never fail (bad values take their defaults); every route failure
// is answered 400 with the error's own message, never 404.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "explorer/explorer_views.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::explorer {

// Decoded query parameters; a later piece with the same key replaces the earlier value.
using ExplorerQuery = std::unordered_map<std::string, std::string>;

inline constexpr uint32_t kDefaultPageLimit = 25;
inline constexpr uint32_t kMaxPageLimit = 100;
inline constexpr uint32_t kDefaultMiningWindow = 256;
inline constexpr uint32_t kMaxMiningWindow = 4096;

// "%" and two hexadecimal digits become that byte, "+" a space, a "%" without two digits stays;
// the bytes are read as UTF-8 with each bad sequence replaced by U+FFFD.
std::string decode_url_component(std::string_view text);

// The query text after "?" split on "&" and "=", keys and values decoded.
ExplorerQuery parse_query_text(std::string_view query);

// An optional single "+" and decimal digits within 64 bits; anything else is absent.
std::optional<uint64_t> parse_unsigned_parameter(std::string_view text);

// limit 1..100 (default 25), offset unbounded (default 0).
ExplorerPage parse_explorer_query(const ExplorerQuery& query);

// window 1..4096 (default 256).
uint32_t parse_mining_window(const ExplorerQuery& query);

// The path with every trailing "/" removed.
std::string_view normalise_explorer_path(std::string_view path);

enum class ExplorerRouteKind {
  kIndex,
  kHealth,
  kStatusFast,
  kSummary,
  kBlocks,
  kBlock,
  kTransaction,
  kAddress,
  kSearch,
  kMempool,
  kMiningStats,
  kOnsList,
  kOnsName,
  kPools,
  kPool,
  kUnknown,
};

// What a target asks for, before any chain is read.
struct ExplorerRoute {
  ExplorerRouteKind kind = ExplorerRouteKind::kUnknown;
  // The decoded rest of the path after a prefix route's prefix.
  std::string segment;
  ExplorerPage page;
  uint32_t window = kDefaultMiningWindow;
  // "q" trimmed of Unicode white space.
  std::string search;
};

ExplorerRoute match_explorer_route(std::string_view target);

// Only the status paths are answered on the priority-only lane.
bool explorer_route_needs_chain(ExplorerRouteKind kind);

struct ExplorerAnswer {
  uint16_t status = 200;
  // Never null.
  std::shared_ptr<const nlohmann::json> body;
  // The body's text as served, where the answer was kept with its chain's index; else null
  // and the server writes the body out itself.
  std::shared_ptr<const std::string> text;
};

// The text a JSON body is served as.
std::string explorer_body_text(const nlohmann::json& body);

// How a chain-backed route gets its view (the process-wide cache in the server).
using ExplorerChainLoader = std::function<Result<ExplorerChainView>(const config::Config&)>;

nlohmann::json explorer_service_document(const config::Config& config);
// From the status-fast report; its error is the route's error.
Result<nlohmann::json> explorer_health_document(const config::Config& config);

ExplorerAnswer route_explorer_request(std::string_view target, const config::Config& config,
                                      bool priority_only, const ExplorerChainLoader& loader);
// The same over the process-wide chain cache.
ExplorerAnswer route_explorer_request(std::string_view target, const config::Config& config,
                                      bool priority_only);

}  // namespace orv::explorer
