#pragma once
// Release-gate self-checks: load and replay the node's chain, compare the configuration with
// the fixed economics and activation schedule of the network, print one JSON report.
// Everything that lives above this subsystem (chain loading, seeds, the RPC token, name
// resolution, the second asset's state) comes in through PreflightServices.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chain/chain_state.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::config {

struct Config;

// The two facts preflight reads from the replayed infusion state.
struct InfusionSummary {
  u128 lifetime_bootstrap_and_infusion_units = 0;
  bool bootstrap_applied = false;
};

struct PreflightServices {
  std::function<Result<chain::ChainState>(const Config&)> load_chain;
  // The seed list the peer layer dials: bootnodes, then the official seeds.
  std::function<std::vector<std::string>(const Config&)> seed_addresses;
  // Whether the RPC token loader succeeds; the token itself never reaches preflight.
  std::function<bool(const Config&)> rpc_token_loads;
  // Socket addresses found for "host:port" (0 or an error: nothing resolves).
  std::function<Result<size_t>(std::string_view host_port)> resolve;
  // The second asset at the loaded chain's tip, as the node's protocol state holds it: the
  // balance of [vuk] protocol_address in base units (0 when absent), and the infusion figures.
  std::function<Result<u128>(const Config&, const chain::ChainState&)> protocol_vuk_reserve;
  std::function<Result<InfusionSummary>(const Config&, const chain::ChainState&)> infusion_state;
  // Every official seed host must end with this.
  std::string official_seed_domain;
};

// Prints the report to `out` and succeeds when every row is ok, else gives "preflight
// failed; fix failed checks before public launch". A failing chain load or genesis build is
// returned unchanged and nothing is printed.
Status run_preflight(const Config& config, const PreflightServices& services, std::ostream& out);

// Appends {name, ok, detail}; a failed check clears `all_ok`.
void push_preflight_check(nlohmann::json& rows, bool& all_ok, std::string_view name, bool ok,
                          std::string_view detail);

// Blank, or upper-cased holding "YOUR_", "SEED_", "CHANGE_THIS", "PASTE_" or "EXAMPLE".
bool looks_like_placeholder(std::string_view text);

// The lower-cased host of a seed entry: scheme stripped, brackets of an IPv6 host removed.
std::string bootnode_host(std::string_view entry);

// True when the entry (white space and leading "tcp://" stripped) resolves to at least one
// socket address.
bool is_valid_bootnode_address(std::string_view entry,
                               const std::function<Result<size_t>(std::string_view)>& resolve);

// The system resolver (getaddrinfo) on "host:port" or "[v6]:port".
Result<size_t> resolve_with_system(std::string_view host_port);

}  // namespace orv::config
