#pragma once
// What opening a commit gives: its chain and the identity of its pointer.

#include <cstdint>
#include <string>

#include "chain/chain_state.h"
#include "records/records.h"
#include "storage/fast_storage_records.h"

namespace orv::storage {

// The identity of one committed pointer.
struct ZadCommitSummary {
  uint32_t schema_version = 0;
  std::string magic;
  std::string network;
  uint64_t generation = 0;
  uint64_t state_revision = 0;
  uint32_t committed_height = 0;
  chain::Hash32 tip_hash{};
  uint32_t tip_version = 0;
  chain::Hash32 mempool_digest{};
  std::string total_work_hex;
  uint64_t committed_at_unix = 0;
  friend bool operator==(const ZadCommitSummary&, const ZadCommitSummary&) = default;
};

ZadCommitSummary zad_commit_summary(const FastStoragePointer& pointer);

struct OpenedChain {
  chain::ChainState chain;
  ZadCommitSummary summary;
};

}  // namespace orv::storage
