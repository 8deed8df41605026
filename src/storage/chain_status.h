#pragma once
// "chain-status.json": a small summary of the committed chain for status reports. Derived
// data only; the chain is never loaded from it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_ops.h"
#include "records/records.h"
#include "storage/fast_storage_records.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace orv::storage {

// Members in writing order.
struct FastChainStatus {
  uint32_t schema_version = 1;
  std::string network;
  uint32_t height = 0;
  chain::Hash32 tip_hash{};
  uint32_t tip_block_version = 0;
  uint32_t tip_block_time = 0;
  uint64_t tip_tx_count = 0;
  uint64_t chain_file_bytes = 0;
  uint64_t chain_file_modified_unix_secs = 0;
  uint32_t chain_file_modified_subsec_nanos = 0;
  uint64_t generated_at_unix = 0;
  std::string storage_engine;
  uint64_t storage_generation = 0;
  uint64_t state_revision = 0;
  uint64_t primary_state_bytes = 0;
  uint64_t journal_bytes = 0;
  uint64_t mempool_tx_count = 0;
  chain::Hash32 mempool_digest{};
  std::vector<FastRecentBlock> recent_blocks;
  friend bool operator==(const FastChainStatus&, const FastChainStatus&) = default;
};

// Size and modification time of a file, zeros when its metadata cannot be read or the time
// lies before 1970.
struct ChainFileFacts {
  uint64_t bytes = 0;
  uint64_t modified_unix_secs = 0;
  uint32_t modified_subsec_nanos = 0;
  friend bool operator==(const ChainFileFacts&, const ChainFileFacts&) = default;
};
ChainFileFacts chain_file_facts(const std::filesystem::path& chain_json);
ChainFileFacts chain_file_facts(const platform::FileInfo& info);

// A status holding what every status starts with: the tip, the chain file's facts and the
// time of writing. The storage members are the caller's to fill.
FastChainStatus tip_chain_status(std::string network, uint32_t height, const chain::Hash32& tip_hash,
                                 const chain::BlockHeader& tip_header, uint64_t tip_tx_count,
                                 const ChainFileFacts& facts);

// The status of a committed state; never fails (an unreadable "chain.json" gives zeros).
FastChainStatus build_chain_status(const std::filesystem::path& chain_json, uint64_t journal_bytes,
                                   const FastStorageState& state, uint64_t state_bytes);

// Member 19, an array of recent blocks.
void write_recent_blocks_field(JsonWriter& writer, const std::vector<FastRecentBlock>& blocks);

// The record as JSON in member order (compact for the status file).
std::string serialize_chain_status(const FastChainStatus& status,
                                   JsonLayout layout = JsonLayout::kCompact);

// A status file's text: object or positional form, eleven members required, the rest
// defaulted. Errors end with the line and column where reading stopped.
Result<FastChainStatus> read_chain_status_json(std::string_view text);

// The recent_blocks member on its own (a JSON array), for tests and tools.
Result<std::vector<FastRecentBlock>> read_recent_block_list_json(std::string_view text);

// Replaces "chain-status.json" atomically with the compact record.
Status write_chain_status(const std::filesystem::path& chain_status_json,
                          const FastChainStatus& status);

}  // namespace orv::storage
