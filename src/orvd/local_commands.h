#pragma once
// Commands that work on the local data directory only: chain preparation and replay, and the
// local wallet's keys.

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

Status run_init(const config::Config& config);
Status run_validate(const config::Config& config);
Status run_wallet_address(const config::Config& config);
Status run_wallet_new(const config::Config& config);
Status run_wallet_list(const config::Config& config);

}  // namespace orv::orvd
