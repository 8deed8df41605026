#pragma once
// `sync`: one bounded synchronisation pass run by the operator, and its report.

#include <string>

#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

// The pass's budget; the command's operation deadline is the same.
inline constexpr uint32_t kManualSyncBudgetMs = 420000;

// The report's eighteen printed members, in field order, two-space pretty, no final newline.
std::string sync_report_json(const sync::SyncReport& report);

// Runs the coordinator in mode "manual" under a 420 s deadline and prints the report.
Status run_sync(const config::Config& config);

}  // namespace orv::orvd
