#pragma once
// The one mined block that still waits for the network: "pending-block-relay.json" in the
// data directory. The relay writes it before it contacts any peer and refreshes or deletes it
// afterwards; the retry worker and the re-anchor workflow read it and drop it once the block
// left the local tip. Every change of the file happens under the "HF125 block-relay" mutex
// of this process and the file's advisory lock, so a command and a running node sharing the
// directory never lose each other's record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}
namespace orv::chain {
struct ChainState;
}

namespace orv::p2p {

inline constexpr std::string_view kPendingBlockRelayFileName = "pending-block-relay.json";
inline constexpr uint32_t kPendingBlockRelayVersion = 1;

struct PendingBlockRelay {
  uint32_t version = kPendingBlockRelayVersion;
  std::string network;
  std::string block_hash;
  uint32_t height = 0;
  chain::Block block;
  uint64_t created_unix = 0;
  uint64_t last_attempt_unix = 0;
  uint64_t attempts = 0;
  uint64_t last_acknowledgements = 0;
  std::string last_error;
  uint32_t last_stale_parent_height = 0;
  std::string last_stale_parent_tip;
  uint64_t last_stale_parent_reports = 0;
  uint64_t last_official_stale_parent_reports = 0;
  friend bool operator==(const PendingBlockRelay&, const PendingBlockRelay&) = default;
};

// The process-wide "HF125 block-relay" mutex: held by every relay from before its first
// look at the pending file to its end, and by every compare-and-delete of the file.
PoisonMutex& block_relay_mutex();

std::filesystem::path pending_block_relay_path(const std::filesystem::path& data_dir);

// The pretty JSON text of the file (two spaces, table order, no final newline).
std::string pending_block_relay_to_json(const PendingBlockRelay& record);
// The record of a file's text; only white space may follow the object.
Result<PendingBlockRelay> read_pending_block_relay_json(std::string_view text);

// The record of `node.data_dir`, or nothing. A record of another version or network is
// deleted (nothing); an unparsable file is moved aside as
// "pending-block-relay.corrupt.<unix seconds>.json" and its parse error returned; a read
// error other than "not found" is returned and the file stays.
Result<std::optional<PendingBlockRelay>> load_pending_block_relay(const config::Config& config);

// Writes the whole record atomically, always flushed with its directory. Callers hold
// block_relay_mutex().
Status save_pending_block_relay(const std::filesystem::path& data_dir,
                                const PendingBlockRelay& record);

// Deletes the file whatever it holds; every error is ignored. Callers hold
// block_relay_mutex() (the relay after a delivery, the pending-relay command).
void clear_pending_block_relay(const std::filesystem::path& data_dir);

// Read-change-write under the file's lock: `change` sees the current record (nothing when
// there is none, or the load's error) and gives the record to save, or nothing to leave the
// file as it is. Callers hold block_relay_mutex().
using PendingRecordChange = std::function<std::optional<PendingBlockRelay>(
    Result<std::optional<PendingBlockRelay>> current)>;
Status update_pending_block_relay(const config::Config& config, const PendingRecordChange& change);

// Deletes the file only while it still names `block_hash`, under block_relay_mutex() (waiting
// for it) and the file's lock: a record written meanwhile for a newer block survives. Gives
// whether the file was deleted; fails with "HF125 block-relay mutex poisoned" or a read error.
Result<bool> clear_pending_block_relay_if_names(const config::Config& config,
                                                std::string_view block_hash);
// The same for a caller that already holds block_relay_mutex().
Result<bool> clear_pending_block_relay_if_names_locked(const config::Config& config,
                                                       std::string_view block_hash);

// True when the pending record names the chain's tip: its height and its hash text.
// No file, an unreadable one or any difference gives false.
bool pending_relay_matches_tip(const config::Config& config, const chain::ChainState& chain);

}  // namespace orv::p2p
