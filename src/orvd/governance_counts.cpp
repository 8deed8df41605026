#include "orvd/governance_counts.h"

#include "config/config.h"

namespace orv::orvd {

// The carried protocol state holds no governance yet, so none of the counts is known.
Result<GovernanceCounts> governance_counts(const config::Config&, const chain::ChainState&) {
  return Error("verified governance state is not available in this build");
}

}  // namespace orv::orvd
