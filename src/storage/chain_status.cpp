/*
 * Builds the chain status record, turns it into JSON and back, and replaces the status file. Both
 * kinds of status begin in tip_chain_status, which fills the tip, the chain file's facts and the
 * time; build_chain_status then adds the engine's figures, while the legacy scan adds its own. One
 * field table drives writing and reading alike, so the two directions cannot drift apart in names
 * or order.
 */
#include "storage/chain_status.h"

#include "storage/fast_storage_fields.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "storage/fast_storage_json.h"
#include "util/clock.h"

namespace orv {

// The first eleven members are required; later ones, added as the engine grew, default.
template <>
struct JsonRecord<storage::FastChainStatus> {
  using R = storage::FastChainStatus;
  static constexpr std::string_view kName = "FastChainStatus";
  // Equals the number of json_field entries that lead kFields. Making another member required
  // means raising this count along with its entry.
  static constexpr size_t kMinArrayLength = 11;
  // In the positional form a member is known by its place alone, so a new one belongs at the end:
  // inserted earlier, it would shift every member after it.
  static constexpr std::array kFields = {
      json_field<&R::schema_version>("schema_version"),
      json_field<&R::network>("network"),
      json_field<&R::height>("height"),
      json_field<&R::tip_hash>("tip_hash"),
      json_field<&R::tip_block_version>("tip_block_version"),
      json_field<&R::tip_block_time>("tip_block_time"),
      json_field<&R::tip_tx_count>("tip_tx_count"),
      json_field<&R::chain_file_bytes>("chain_file_bytes"),
      json_field<&R::chain_file_modified_unix_secs>("chain_file_modified_unix_secs"),
      json_field<&R::chain_file_modified_subsec_nanos>("chain_file_modified_subsec_nanos"),
      json_field<&R::generated_at_unix>("generated_at_unix"),
      json_optional_field<&R::storage_engine>("storage_engine"),
      json_optional_field<&R::storage_generation>("storage_generation"),
      json_optional_field<&R::state_revision>("state_revision"),
      json_optional_field<&R::primary_state_bytes>("primary_state_bytes"),
      json_optional_field<&R::journal_bytes>("journal_bytes"),
      json_optional_field<&R::mempool_tx_count>("mempool_tx_count"),
      json_optional_field<&R::mempool_digest>("mempool_digest"),
      json_optional_field<&R::recent_blocks>("recent_blocks")};
};

}  // namespace orv

namespace orv::storage {

ChainFileFacts chain_file_facts(const platform::FileInfo& info) {
  ChainFileFacts facts;
  facts.bytes = info.size;
  // A negative count would leave a negative quotient or remainder, which the casts could turn into
  // huge unsigned values, so the zeros stay. A count of 1,500,000,000 splits into 1 second and
  // 500,000,000 nanoseconds.
  if (info.modified_unix_nanos >= 0) {
    facts.modified_unix_secs = static_cast<uint64_t>(info.modified_unix_nanos / 1'000'000'000);
    facts.modified_subsec_nanos = static_cast<uint32_t>(info.modified_unix_nanos % 1'000'000'000);
  }
  return facts;
}

ChainFileFacts chain_file_facts(const std::filesystem::path& chain_json) {
  Result<platform::FileInfo> info = platform::file_ops().stat(chain_json);
  // The stat error is dropped here, which lets build_chain_status return a plain value. A caller
  // that must report the failure stats the file itself and uses the other overload.
  return info.ok() ? chain_file_facts(*info) : ChainFileFacts{};
}

FastChainStatus tip_chain_status(std::string network, uint32_t height, const chain::Hash32& tip_hash,
                                 const chain::BlockHeader& tip_header, uint64_t tip_tx_count,
                                 const ChainFileFacts& facts) {
  FastChainStatus s;
  s.network = std::move(network);
  s.height = height;
  s.tip_hash = tip_hash;
  s.tip_block_version = tip_header.version;
  s.tip_block_time = tip_header.time;
  s.tip_tx_count = tip_tx_count;
  s.chain_file_bytes = facts.bytes;
  s.chain_file_modified_unix_secs = facts.modified_unix_secs;
  s.chain_file_modified_subsec_nanos = facts.modified_subsec_nanos;
  const int64_t now = wall_clock()->now_unix_secs();
  // The member is unsigned, so a clock set before 1970 is stored as 0 rather than wrapping.
  s.generated_at_unix = now > 0 ? static_cast<uint64_t>(now) : 0;
  return s;
}

FastChainStatus build_chain_status(const std::filesystem::path& chain_json, uint64_t journal_bytes,
                                   const FastStorageState& state, uint64_t state_bytes) {
  // The tip comes from the engine's state but the facts describe "chain.json". The status reader
  // later compares them with that file to decide whether a stored status is still fresh.
  FastChainStatus s = tip_chain_status(state.network, state.committed_height, state.tip_hash, state.tip_header,
                                       state.tip_tx_count, chain_file_facts(chain_json));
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

// Writes the key as well as the array, so the writer must stand inside an open object.
void write_recent_blocks_field(JsonWriter& w, const std::vector<FastRecentBlock>& blocks) {
  w.key("recent_blocks");
  JsonCodec<std::vector<FastRecentBlock>>::write(w, blocks);
}

std::string serialize_chain_status(const FastChainStatus& s, JsonLayout layout) {
  std::string out;
  JsonWriter w(out, layout);
  write_json_record(w, s);
  return out;
}

Result<FastChainStatus> read_chain_status_json(std::string_view text) {
  return read_json_document<FastChainStatus>(text);
}

Result<std::vector<FastRecentBlock>> read_recent_block_list_json(std::string_view text) {
  return read_json_document<std::vector<FastRecentBlock>>(text);
}

Status write_chain_status(const std::filesystem::path& chain_status_json,
                          const FastChainStatus& status) {
  // The text is complete before the file writer is called. A failed write goes back to the caller;
  // read_chain_status ignores it because its answer is already computed.
  ORV_TRY(write_storage_file_atomic(chain_status_json, serialize_chain_status(status)));
  return Status();
}

}  // namespace orv::storage
