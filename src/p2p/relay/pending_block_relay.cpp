/*
 * Keeps the one mined block that still awaits delivery in a JSON file which several processes may
 * share. The functions that load, save or update it take the file's lock and then call load_locked
 * or save_locked, which expect it to be held; this split lets an update read, change and write
 * under a single hold. Where both locks are needed, block_relay_mutex comes first and the file's
 * lock second. Loading can itself change the directory, since an unparsable file is moved aside
 * and a foreign one deleted.
 */
#include "p2p/relay/pending_block_relay.h"

#include "chain/chain_state.h"
#include "chain/records_json_fields.h"
#include "config/config.h"
#include "platform/file_ops.h"
#include "platform/user_file_lock.h"
#include "storage/atomic_file.h"
#include "util/clock.h"
#include "util/json_record.h"
#include "util/text.h"

namespace orv {

// One table drives both reading and writing, so a member of the struct that is missing here would
// be neither saved nor loaded. The specialization has to stand before the JSON functions below
// that use it.
template <>
struct JsonRecord<p2p::PendingBlockRelay> {
  using R = p2p::PendingBlockRelay;
  static constexpr std::string_view kName = "PendingBlockRelay";
  // The last four came later: files written before them still load.
  static constexpr std::array kFields = {
      json_field<&R::version>("version"),
      json_field<&R::network>("network"),
      json_field<&R::block_hash>("block_hash"),
      json_field<&R::height>("height"),
      json_field<&R::block>("block"),
      json_field<&R::created_unix>("created_unix"),
      json_field<&R::last_attempt_unix>("last_attempt_unix"),
      json_field<&R::attempts>("attempts"),
      json_field<&R::last_acknowledgements>("last_acknowledgements"),
      json_field<&R::last_error>("last_error"),
      json_optional_field<&R::last_stale_parent_height>("last_stale_parent_height"),
      json_optional_field<&R::last_stale_parent_tip>("last_stale_parent_tip"),
      json_optional_field<&R::last_stale_parent_reports>("last_stale_parent_reports"),
      json_optional_field<&R::last_official_stale_parent_reports>(
          "last_official_stale_parent_reports"),
  };
};

namespace p2p {
namespace {

// A block of the largest message is far smaller; anything bigger is not our file.
constexpr uint64_t kMaxPendingBlockRelayBytes = uint64_t{256} << 20;

// A clock set before 1970 is clamped to zero, so the name never carries a minus sign: -5 gives
// "pending-block-relay.corrupt.0.json".
std::filesystem::path corrupt_path(const std::filesystem::path& data_dir) {
  const int64_t secs = std::max<int64_t>(wall_clock()->now_unix_secs(), 0);
  return data_dir / ("pending-block-relay.corrupt." + std::to_string(secs) + ".json");
}

// The load of the Part's rules, with the file's lock already held (or not needed).
Result<std::optional<PendingBlockRelay>> load_locked(const config::Config& config) {
  const std::filesystem::path path = pending_block_relay_path(config.node.data_dir);
  platform::FileOps& ops = platform::file_ops();
  // No file is the ordinary case and counts as success with an empty optional, not as an error.
  if (!ops.stat(path).ok()) return std::optional<PendingBlockRelay>();
  Result<std::string> text = ops.read_file(path, kMaxPendingBlockRelayBytes);
  if (!text.ok()) {
    // Gone between the look and the read: no record.
    if (!ops.stat(path).ok()) return std::optional<PendingBlockRelay>();
    return std::move(text).error();
  }
  Result<PendingBlockRelay> record = read_pending_block_relay_json(*text);
  if (!record.ok()) {
    // Moved aside so that a bad file never blocks later relays; the text stays for a look.
    (void)ops.rename(path, corrupt_path(config.node.data_dir));
    // The parse error is reported once: after the rename the next load finds no file and gives
    // nothing.
    return std::move(record).error();
  }
  // A readable record that does not belong here is deleted, not kept aside: with "mainnet"
  // configured, a record for "regtest" is removed and the caller sees no record.
  if (record->version != kPendingBlockRelayVersion || record->network != config.network.name) {
    (void)ops.remove(path);
    return std::optional<PendingBlockRelay>();
  }
  return std::optional<PendingBlockRelay>(std::move(record).value());
}

// Does not lock by itself, because update_pending_block_relay calls it while it still holds the
// lock from its load.
Status save_locked(const std::filesystem::path& data_dir, const PendingBlockRelay& record) {
  storage::AtomicWriteOptions options;
  // The block the user was told was mined must survive a power loss, whatever its size.
  options.always_flush = true;
  options.texts = storage::ReplacementTexts::kStateFile;
  Result<uint64_t> written = storage::write_file_atomic(
      pending_block_relay_path(data_dir), options, pending_block_relay_to_json(record));
  if (!written.ok()) return std::move(written).error();
  return {};
}

// The file's cross-process lock; nothing (and no lock file) when the directory is missing.
Result<std::optional<platform::UserFileLock>> lock_file(const std::filesystem::path& data_dir,
                                                        bool create_dir) {
  platform::FileOps& ops = platform::file_ops();
  if (create_dir) {
    // The directory must exist before the lock is taken on a path inside it. An empty data_dir
    // makes that path a bare file name in the working directory, so there is nothing to create.
    if (!data_dir.empty()) ORV_TRY(ops.create_directories(data_dir));
  } else if (!data_dir.empty() && !ops.stat(data_dir).ok()) {
    // The empty optional is not a failure: a load goes on and finds no file, while the conditional
    // delete stops and answers false.
    return std::optional<platform::UserFileLock>();
  }
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock lock,
                       platform::lock_user_file(pending_block_relay_path(data_dir)));
  return std::optional<platform::UserFileLock>(std::move(lock));
}

}  // namespace

PoisonMutex& block_relay_mutex() {
  // Never destroyed: a relay finishing while the process exits still releases it.
  static PoisonMutex* mutex = new PoisonMutex("HF125 block-relay");
  return *mutex;
}

std::filesystem::path pending_block_relay_path(const std::filesystem::path& data_dir) {
  return data_dir / kPendingBlockRelayFileName;
}

std::string pending_block_relay_to_json(const PendingBlockRelay& record) {
  std::string out;
  JsonWriter writer(out, JsonLayout::kPretty);
  write_json_record(writer, record);
  return out;
}

Result<PendingBlockRelay> read_pending_block_relay_json(std::string_view text) {
  return read_json_document<PendingBlockRelay>(text);
}

Result<std::optional<PendingBlockRelay>> load_pending_block_relay(const config::Config& config) {
  // This look spares the lock when there is no record. load_locked looks again, since another
  // process may delete the file while this one waits for the lock.
  if (!platform::file_ops().stat(pending_block_relay_path(config.node.data_dir)).ok())
    return std::optional<PendingBlockRelay>();
  ORV_ASSIGN_OR_RETURN(auto lock, lock_file(config.node.data_dir, false));
  return load_locked(config);
}

Status save_pending_block_relay(const std::filesystem::path& data_dir,
                                const PendingBlockRelay& record) {
  // The lock lives in a named local so that it is held until the write has finished. The old
  // record is replaced unread; a change that depends on it belongs in update_pending_block_relay.
  ORV_ASSIGN_OR_RETURN(auto lock, lock_file(data_dir, true));
  return save_locked(data_dir, record);
}

void clear_pending_block_relay(const std::filesystem::path& data_dir) {
  (void)platform::file_ops().remove(pending_block_relay_path(data_dir));
}

Status update_pending_block_relay(const config::Config& config, const PendingRecordChange& change) {
  ORV_ASSIGN_OR_RETURN(auto lock, lock_file(config.node.data_dir, true));
  // The change runs with the file's lock held, so it should not call functions here that take that
  // lock again. A load error is handed to it, not returned: after a corrupt file was moved aside,
  // the change can still give a fresh record, which is then saved.
  std::optional<PendingBlockRelay> next = change(load_locked(config));
  if (!next) return {};
  return save_locked(config.node.data_dir, *next);
}

Result<bool> clear_pending_block_relay_if_names(const config::Config& config,
                                                std::string_view block_hash) {
  // The guard stays held through the call below, so no relay of this process can write a newer
  // record between the comparison and the delete.
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, block_relay_mutex().lock());
  return clear_pending_block_relay_if_names_locked(config, block_hash);
}

Result<bool> clear_pending_block_relay_if_names_locked(const config::Config& config,
                                                       std::string_view block_hash) {
  ORV_ASSIGN_OR_RETURN(auto lock, lock_file(config.node.data_dir, false));
  if (!lock) return false;
  ORV_ASSIGN_OR_RETURN(std::optional<PendingBlockRelay> record, load_locked(config));
  // The comparison happens under the same lock as the delete. If the caller asks for block A but
  // the file now names B, the answer is false and B stays.
  if (!record || record->block_hash != block_hash) return false;
  clear_pending_block_relay(config.node.data_dir);
  return true;
}

bool pending_relay_matches_tip(const config::Config& config, const chain::ChainState& chain) {
  Result<std::optional<PendingBlockRelay>> record = load_pending_block_relay(config);
  // A load error counts as no match, and the load may already have moved or deleted the file.
  if (!record.ok() || !*record) return false;
  const chain::Hash32 tip = chain::chain_tip_hash(chain);
  return (*record)->height == chain::chain_tip_height(chain) &&
         (*record)->block_hash == hex_encode(tip.data(), tip.size());
}

}  // namespace p2p
}  // namespace orv
