#pragma once
// The checks a configuration must pass before any command runs. Each check has its own
// text; the first one that fails is the whole answer, so exactly one problem is reported.

#include "config/config.h"
#include "util/result.h"

namespace orv::config {

// `network.magic`, `consensus.pow_bits` and `consensus.genesis_bits` must each parse with
// parse_config_integer; the first parse error is returned as it is.
Status check_config_numbers(const Config& config);

// Every rule of the record in its fixed order; success or the first failing rule's error.
// Changes nothing.
Status validate_config(const Config& config);

// The steps after deserialize_config: apply_consensus_overrides, check_config_numbers, then
// validate_config. The first failure is the load's error, unchanged.
Status finish_config(Config& config);

}  // namespace orv::config
