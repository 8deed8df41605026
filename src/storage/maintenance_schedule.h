#pragma once
// Post-commit maintenance (status refresh, removal of files no pointer names, legacy export)
// is started from here after every successful commit or first creation.

#include "config/config.h"

namespace orv::storage {

// Runs or schedules one maintenance pass for the configured data directory. Never fails the
// commit that calls it: failures are printed as warnings.
void schedule_storage_maintenance(const config::Config& config);

}  // namespace orv::storage
