/*
 * Copies the identifying members of a pointer by value, keeping only the version from its tip
 * header, so two summaries compare equal exactly when all of the copied members do.
 */
#include "storage/opened_chain.h"

namespace orv::storage {

ZadCommitSummary zad_commit_summary(const FastStoragePointer& pointer) {
  ZadCommitSummary summary;
  summary.schema_version = pointer.schema_version;
  summary.magic = pointer.magic;
  summary.network = pointer.network;
  summary.generation = pointer.generation;
  summary.state_revision = pointer.state_revision;
  summary.committed_height = pointer.committed_height;
  summary.tip_hash = pointer.tip_hash;
  summary.tip_version = pointer.tip_header.version;
  summary.mempool_digest = pointer.mempool_digest;
  summary.total_work_hex = pointer.total_work_hex;
  summary.committed_at_unix = pointer.committed_at_unix;
  return summary;
}

}  // namespace orv::storage
