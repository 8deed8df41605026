#pragma once
// Post-commit maintenance (status refresh, removal of files no pointer names, legacy export)
// is started from here after every successful commit or first creation.

#include "config/config.h"

namespace orv::storage {

// Runs or schedules one maintenance pass for the configured data directory. Never fails the
// commit that calls it: failures are printed as warnings.
void schedule_storage_maintenance(const config::Config& config);

// A process stopped between a commit and the pass after it leaves "chain-status.json" behind
// the committed chain, or missing, until the next commit, and every reader of the directory
// sees the older tip meanwhile. A node calls this once after opening its chain: it schedules a
// pass when the status file does not name the commit CURRENT.json names. Whether it did.
bool refresh_chain_status_if_behind(const config::Config& config);

}  // namespace orv::storage
