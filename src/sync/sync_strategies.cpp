#include "sync/sync_strategies.h"

namespace orv::sync {

const SyncStrategies& default_sync_strategies() {
  // One line per strategy keeps additions independent of each other.
  static const SyncStrategies strategies = [] {
    SyncStrategies s;
    return s;
  }();
  return strategies;
}

}  // namespace orv::sync
