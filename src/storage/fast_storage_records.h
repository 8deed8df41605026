#pragma once
// The records of a Zori Rorev Avuroz commit: the pointer ("CURRENT.json", "PREVIOUS.json") and
// the state file. Plain values; their JSON writers and readers live with the engine.

#include <cstdint>
#include <string>
#include <vector>

#include "records/records.h"

namespace orv::storage {

inline constexpr const char* kZadMagic = "ORV-ZAD-1";
inline constexpr uint32_t kZadSchemaVersion = 1;

// Members in writing order.
struct FastStoragePointer {
  uint32_t schema_version = kZadSchemaVersion;
  std::string magic = kZadMagic;
  std::string network;
  uint64_t generation = 0;
  uint64_t state_revision = 0;
  std::string blocks_file;
  std::string state_file;
  // Single SHA-256 of the state file's bytes, 64 lowercase hexadecimal digits.
  std::string state_sha256;
  // Only this many bytes of the journal belong to the commit.
  uint64_t journal_bytes = 0;
  uint32_t committed_height = 0;
  chain::Hash32 tip_hash{};
  chain::BlockHeader tip_header;
  uint64_t tip_tx_count = 0;
  chain::Hash32 mempool_digest{};
  std::string total_work_hex;
  uint64_t committed_at_unix = 0;
  friend bool operator==(const FastStoragePointer&, const FastStoragePointer&) = default;
};

// Summary of one of the last blocks, carried by the state file and the status file.
struct FastRecentBlock {
  uint32_t height = 0;
  chain::Hash32 hash{};
  uint32_t version = 0;
  uint32_t time = 0;
  uint64_t tx_count = 0;
  friend bool operator==(const FastRecentBlock&, const FastRecentBlock&) = default;
};

// Members in writing order; the identity members repeat the pointer's.
struct FastStorageState {
  uint32_t schema_version = kZadSchemaVersion;
  std::string magic = kZadMagic;
  std::string network;
  uint64_t generation = 0;
  uint64_t state_revision = 0;
  uint32_t committed_height = 0;
  chain::Hash32 tip_hash{};
  chain::BlockHeader tip_header;
  uint64_t tip_tx_count = 0;
  uint64_t journal_bytes = 0;
  chain::Hash32 mempool_digest{};
  std::string total_work_hex;
  std::vector<chain::PersistedUtxo> utxos;
  std::vector<chain::Transaction> mempool;
  std::vector<FastRecentBlock> recent_blocks;
  friend bool operator==(const FastStorageState&, const FastStorageState&) = default;
};

}  // namespace orv::storage
