#pragma once
// The "info" report: the chain tip, the wallet's balances and every protocol's switch and
// figures, from one load of the chain and the protocol state its tip carries. A figure that
// cannot be looked up is printed as null, never as a zero a user would take for real.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string_view>

#include "chain/chain_state.h"
#include "orvd/governance_counts.h"
#include "protocols/vuk/vuk_state.h"
#include "util/result.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

// What the report looks up beyond the chain's carried state; tests replace them.
struct InfoLookups {
  // An address's VUK with the mempool's pending effects. Empty: from the tip's carried state.
  std::function<Result<u128>(std::string_view address)> vuk_balance;
  std::function<Result<GovernanceCounts>(const config::Config&, const chain::ChainState&)>
      governance = governance_counts;
};

// The infusion figures, members in byte order of their keys. ORV figures beyond the money
// supply are written as plain atom counts.
nlohmann::json build_infusion_summary(const protocols::InfusionState& state);

// The report of `chain` and `wallet`. Only the wallet's ORV sums fail it (an unreadable key,
// or "amount exceeds MAX_MONEY"); every protocol figure that cannot be built is null.
Result<nlohmann::json> info_report(const config::Config& config, const chain::ChainState& chain,
                                   const wallet::WalletFile& wallet,
                                   const InfoLookups& lookups = {});

// Loads the chain and the wallet and prints the report; prints nothing when it fails.
Status run_info(const config::Config& config);

}  // namespace orv::orvd
