#pragma once
// `status-fast`: the status-fast report of the data directory, with its file paths.

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

Status run_status_fast(const config::Config& config);

}  // namespace orv::orvd
