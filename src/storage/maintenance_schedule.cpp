#include "storage/maintenance_schedule.h"

namespace orv::storage {

// The one seam between the commit path and maintenance: the commit and loader call this after
// every successful write, so the pass (inline in a command-line process, on "orv-post-commit"
// otherwise) is filled in here alone without touching them. Until then a commit leaves
// unreferenced files and an old status file behind, which is harmless.
void schedule_storage_maintenance(const config::Config&) {}

}  // namespace orv::storage
