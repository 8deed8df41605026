#include "storage/chain_status.h"

#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "storage/fast_storage_json.h"
#include "util/clock.h"

namespace orv::storage {

ChainFileFacts chain_file_facts(const platform::FileInfo& info) {
  ChainFileFacts facts;
  facts.bytes = info.size;
  if (info.modified_unix_nanos >= 0) {
    facts.modified_unix_secs = static_cast<uint64_t>(info.modified_unix_nanos / 1'000'000'000);
    facts.modified_subsec_nanos = static_cast<uint32_t>(info.modified_unix_nanos % 1'000'000'000);
  }
  return facts;
}

ChainFileFacts chain_file_facts(const std::filesystem::path& chain_json) {
  Result<platform::FileInfo> info = platform::file_ops().stat(chain_json);
  return info.ok() ? chain_file_facts(*info) : ChainFileFacts{};
}

FastChainStatus build_chain_status(const std::filesystem::path& chain_json, uint64_t journal_bytes,
                                   const FastStorageState& state, uint64_t state_bytes) {
  const ChainFileFacts facts = chain_file_facts(chain_json);
  FastChainStatus s;
  s.network = state.network;
  s.height = state.committed_height;
  s.tip_hash = state.tip_hash;
  s.tip_block_version = state.tip_header.version;
  s.tip_block_time = state.tip_header.time;
  s.tip_tx_count = state.tip_tx_count;
  s.chain_file_bytes = facts.bytes;
  s.chain_file_modified_unix_secs = facts.modified_unix_secs;
  s.chain_file_modified_subsec_nanos = facts.modified_subsec_nanos;
  const int64_t now = wall_clock().now_unix_secs();
  s.generated_at_unix = now > 0 ? static_cast<uint64_t>(now) : 0;
  s.storage_engine = kZadMagic;
  s.storage_generation = state.generation;
  s.state_revision = state.state_revision;
  s.primary_state_bytes = state_bytes;
  s.journal_bytes = journal_bytes;
  s.mempool_tx_count = state.mempool.size();
  s.mempool_digest = state.mempool_digest;
  s.recent_blocks = state.recent_blocks;
  return s;
}

void write_recent_blocks_field(JsonWriter& w, const std::vector<FastRecentBlock>& blocks) {
  w.key("recent_blocks");
  w.begin_array();
  for (const FastRecentBlock& b : blocks) write_json(w, b);
  w.end_array();
}

std::string serialize_chain_status(const FastChainStatus& s, JsonLayout layout) {
  std::string out;
  JsonWriter w(out, layout);
  w.begin_object();
  w.key("schema_version");
  w.value_uint(s.schema_version);
  w.key("network");
  w.value_string(s.network);
  w.key("height");
  w.value_uint(s.height);
  write_json_hash_field(w, "tip_hash", s.tip_hash);
  w.key("tip_block_version");
  w.value_uint(s.tip_block_version);
  w.key("tip_block_time");
  w.value_uint(s.tip_block_time);
  w.key("tip_tx_count");
  w.value_uint(s.tip_tx_count);
  w.key("chain_file_bytes");
  w.value_uint(s.chain_file_bytes);
  w.key("chain_file_modified_unix_secs");
  w.value_uint(s.chain_file_modified_unix_secs);
  w.key("chain_file_modified_subsec_nanos");
  w.value_uint(s.chain_file_modified_subsec_nanos);
  w.key("generated_at_unix");
  w.value_uint(s.generated_at_unix);
  w.key("storage_engine");
  w.value_string(s.storage_engine);
  w.key("storage_generation");
  w.value_uint(s.storage_generation);
  w.key("state_revision");
  w.value_uint(s.state_revision);
  w.key("primary_state_bytes");
  w.value_uint(s.primary_state_bytes);
  w.key("journal_bytes");
  w.value_uint(s.journal_bytes);
  w.key("mempool_tx_count");
  w.value_uint(s.mempool_tx_count);
  write_json_hash_field(w, "mempool_digest", s.mempool_digest);
  write_recent_blocks_field(w, s.recent_blocks);
  w.end_object();
  return out;
}

Status write_chain_status(const std::filesystem::path& chain_status_json,
                          const FastChainStatus& status) {
  ORV_TRY(write_storage_file_atomic(chain_status_json, serialize_chain_status(status)));
  return Status();
}

}  // namespace orv::storage
