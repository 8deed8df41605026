/*
 * Stores the wallet's pending transactions as one JSON file and changes it in whole
 * read-change-write cycles. An update takes the PendingTxLock, loads the file, lets a callback
 * edit the copy in memory and saves it if the callback says so; load and save each take the
 * storage mutex for themselves inside that lock. No copy is kept between calls, so each load sees
 * what another process last saved. The two JsonRecord tables describe the format for reading and
 * writing alike.
 */
#include "wallet/outbox.h"

#include <fmt/format.h>

#include <array>

#include "chain/records_json_fields.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "storage/data_dir.h"
#include "storage/storage_counters.h"
#include "storage/storage_mutex.h"
#include "util/clock.h"
#include "util/json_record.h"

namespace orv {

// The order of the fields is part of the format, because a record may also be read as an array of
// values in this order. Moving or inserting a field would make such arrays read wrongly.
template <>
struct JsonRecord<wallet::PendingTxRecord> {
  using R = wallet::PendingTxRecord;
  static constexpr std::string_view kName = "PendingTxRecord";
  // Matches the seven required fields at the head of kFields; the optional ones follow them.
  static constexpr size_t kMinArrayLength = 7;
  static constexpr std::array kFields = {
      json_field<&R::txid>("txid"),
      json_field<&R::tx>("tx"),
      json_field<&R::label>("label"),
      json_field<&R::created_height>("created_height"),
      json_field<&R::created_unix>("created_unix"),
      json_field<&R::last_rebroadcast_unix>("last_rebroadcast_unix"),
      json_field<&R::confirmations_required>("confirmations_required"),
      json_optional_field<&R::delivery_attempts>("delivery_attempts"),
      json_optional_field<&R::last_delivery_attempt_unix>("last_delivery_attempt_unix"),
      json_optional_field<&R::next_delivery_retry_unix>("next_delivery_retry_unix"),
      json_optional_field<&R::peer_ack_count>("peer_ack_count"),
      json_optional_field<&R::official_seed_ack_count>("official_seed_ack_count"),
      json_optional_field<&R::last_ack_status>("last_ack_status"),
      json_optional_field<&R::last_ack_height>("last_ack_height"),
      json_optional_field<&R::last_ack_tip>("last_ack_tip"),
      json_optional_field<&R::last_rejection_reason>("last_rejection_reason"),
      json_optional_field<&R::delivered_unix>("delivered_unix"),
  };
};

template <>
struct JsonRecord<wallet::PendingTxFile> {
  using F = wallet::PendingTxFile;
  static constexpr std::string_view kName = "PendingTxFile";
  static constexpr std::array kFields = {
      json_field<&F::version>("version"),
      json_field<&F::network>("network"),
      json_field<&F::txs>("txs"),
  };
};

}  // namespace orv

namespace orv::wallet {
namespace {

// Unknown members may nest this deep below the file's top-level object.
constexpr size_t kMaxDepth = 129;

// An empty path leaves nothing to create and counts as success.
Status create_data_dir(const storage::DataDirPaths& paths) {
  if (paths.data_dir.empty()) return {};
  return platform::file_ops().create_directories(paths.data_dir);
}

}  // namespace

// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// other globals are set up.
PoisonMutex& pending_tx_mutex() {
  static PoisonMutex mutex("pending transaction");
  return mutex;
}

// If the directory or the file lock cannot be had, the early return lets go of the mutex already
// taken. On release the order is reversed: the file lock is the later member of PendingTxLock and
// is destroyed first.
Result<PendingTxLock> lock_pending_txs(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, pending_tx_mutex().lock());
  const auto paths = storage::data_dir_paths(config.node.data_dir);
  ORV_TRY(create_data_dir(paths));
  // A command and a running node share the file: the lock spans their whole cycle.
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock file_lock,
                       platform::lock_user_file(paths.pending_txs_json));
  return PendingTxLock(std::move(guard), std::move(file_lock));
}

Result<PendingTxFile> load_pending_tx_file(const config::Config& config) {
  // Held until the function returns, so no save in this process can fall between the existence
  // check and the read.
  ORV_ASSIGN_OR_RETURN(storage::StorageGuard guard, storage::lock_storage_mutex());
  const auto paths = storage::data_dir_paths(config.node.data_dir);
  ORV_TRY(create_data_dir(paths));
  // A file that cannot be read is never replaced: the error names it and says so.
  const auto unreadable = [&](Error error) {
    return std::move(error).context(fmt::format(
        "cannot read the transaction outbox file {}; it was left untouched",
        paths.pending_txs_json.string()));
  };
  const Result<bool> exists = platform::path_exists(platform::file_ops(), paths.pending_txs_json);
  // A failed check must not pass for a missing file: the caller would get an empty outbox, and its
  // next save would replace the real one.
  if (!exists.ok()) return unreadable(exists.error());
  if (!*exists) {
    // The file comes into being with the first save.
    PendingTxFile fresh;
    fresh.network = config.network.name;
    return fresh;
  }
  // The read is bounded by the wallet file limit, and a failure takes the same "left untouched"
  // path.
  Result<std::string> text =
      platform::file_ops().read_file(paths.pending_txs_json, storage::kMaxWalletFileBytes);
  if (!text.ok()) return unreadable(std::move(text).error());
  Result<PendingTxFile> parsed = read_pending_tx_file_json(*text);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(
        fmt::format("the transaction outbox file {} is damaged; it was left untouched",
                    paths.pending_txs_json.string()));
  }
  PendingTxFile file = std::move(parsed).value();
  // Refusing here also keeps an update from adding to, or saving over, an outbox that belongs to
  // another network.
  if (file.network != config.network.name) return Error(std::string(kPendingTxNetworkMismatch));
  return file;
}

// Writes the whole list each time. The storage mutex covers this write only; it does not stop
// another writer from saving between a caller's load and this call, which is what the
// PendingTxLock is for.
Status save_pending_tx_file(const config::Config& config, const PendingTxFile& file) {
  ORV_ASSIGN_OR_RETURN(storage::StorageGuard guard, storage::lock_storage_mutex());
  const auto paths = storage::data_dir_paths(config.node.data_dir);
  ORV_TRY(create_data_dir(paths));
  // Always flushed with its directory: a record the user was told about must survive a
  // power loss, whatever the file's size.
  ORV_ASSIGN_OR_RETURN(uint64_t written,
                       storage::write_file_atomic(paths.pending_txs_json,
                                                  storage::user_file_write_options(),
                                                  pending_tx_file_to_json(file)));
  // Reached only after a successful write. Relaxed order is enough for a counter that no other
  // data depends on.
  storage::storage_counters().process_bytes_written.fetch_add(written, std::memory_order_relaxed);
  return {};
}

// `lock` has to stay a named local: it keeps both locks until after the save. The callback edits a
// local copy, so a change that fails half-way leaves no trace in the file. Other writers wait for
// as long as the callback runs.
Status update_pending_tx_file(const config::Config& config,
                              const std::function<Result<bool>(PendingTxFile&)>& change) {
  ORV_ASSIGN_OR_RETURN(PendingTxLock lock, lock_pending_txs(config));
  ORV_ASSIGN_OR_RETURN(PendingTxFile file, load_pending_tx_file(config));
  ORV_ASSIGN_OR_RETURN(bool changed, change(file));
  if (!changed) return {};
  return save_pending_tx_file(config, file);
}

Status check_pending_tx_update(const config::Config& config,
                               const std::function<Result<bool>(PendingTxFile&)>& change) {
  ORV_ASSIGN_OR_RETURN(PendingTxLock lock, lock_pending_txs(config));
  ORV_ASSIGN_OR_RETURN(PendingTxFile file, load_pending_tx_file(config));
  // Only a failure matters here; whether the callback reports a change is ignored, and the edited
  // copy is dropped. The locks end with this call, so a later update may still find a different
  // outbox.
  ORV_TRY(change(file));
  return {};
}

Result<bool> record_delivery_attempt(const config::Config& config, const chain::Hash32& txid,
                                     uint64_t attempts, uint64_t peer_acks,
                                     uint64_t official_seed_acks, std::string_view status,
                                     uint32_t ack_height, std::string_view ack_tip,
                                     std::string_view rejection_reason, bool delivered,
                                     uint64_t next_retry_unix) {
  // Carries the answer out of the callback, since the update itself returns only a Status.
  bool found = false;
  ORV_TRY(update_pending_tx_file(config, [&](PendingTxFile& file) -> Result<bool> {
    const uint64_t now = unix_time_now();
    for (PendingTxRecord& record : file.txs) {
      if (record.txid != txid) continue;
      // The three counters add up over all attempts, while the fields after them describe the
      // latest attempt only. With 3 attempts stored and 2 reported, the record holds 5.
      record.delivery_attempts = saturating_add(record.delivery_attempts, attempts);
      record.peer_ack_count = saturating_add(record.peer_ack_count, peer_acks);
      record.official_seed_ack_count =
          saturating_add(record.official_seed_ack_count, official_seed_acks);
      record.last_delivery_attempt_unix = now;
      record.last_rebroadcast_unix = now;
      record.next_delivery_retry_unix = next_retry_unix;
      // Replaced even by an empty value, so an attempt without a rejection reason clears the one
      // from before.
      record.last_ack_status = std::string(status);
      record.last_ack_height = ack_height;
      record.last_ack_tip = std::string(ack_tip);
      record.last_rejection_reason = std::string(rejection_reason);
      // An undelivered attempt keeps an earlier delivery time; another delivered one moves it
      // forward to now.
      if (delivered) record.delivered_unix = now;
      // Loading keeps the version number it found, so this is where an older file takes on the
      // current one.
      file.version = kPendingTxFileVersion;
      found = true;
      return true;
    }
    // No record matched: false tells the update to skip the save.
    return false;
  }));
  // If the save failed, ORV_TRY has already returned its error, so true means the outcome is on
  // disk.
  return found;
}

// The writer appends to `out` through a reference, so the text is complete once the record is
// written.
std::string pending_tx_file_to_json(const PendingTxFile& file, bool pretty) {
  std::string out;
  JsonWriter w(out, pretty ? JsonLayout::kPretty : JsonLayout::kCompact);
  write_json_record(w, file);
  return out;
}

Result<PendingTxFile> read_pending_tx_file_json(std::string_view text) {
  return read_json_document<PendingTxFile>(text, kMaxDepth);
}

// Takes a bare array of records without the file object around it, so there is no network name to
// check.
Result<std::vector<PendingTxRecord>> read_pending_tx_record_json(std::string_view text) {
  return read_json_document<std::vector<PendingTxRecord>>(text, kMaxDepth);
}

}  // namespace orv::wallet
