#pragma once
// The peer registry: what this node learned about other nodes by their node id,
// "peer-registry.json" in the data directory. Records are merged by node id, pruned after
// seven days and beyond the 256 most recent, and written sorted by node id. Recorders hold
// the process-wide write lock and the file's cross-process lock from before they load the
// file until after they saved it, so concurrent recordings never lose each other's records.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/wire/wire_message.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr std::string_view kPeerRegistryFileName = "peer-registry.json";
inline constexpr size_t kPeerRegistryCap = 256;
inline constexpr uint64_t kPeerRegistryMaxAgeSecs = 604800;

struct PeerRegistry {
  std::vector<P2PObservedPeer> peers;
};

std::string peer_registry_path(std::string_view data_dir);

// Two-space pretty JSON, keys in field order, no final new line.
std::string peer_registry_to_json(const PeerRegistry& registry);
// Object or positional form of the file and of each record; every key of a record required.
Result<PeerRegistry> read_peer_registry_json(std::string_view text);

// The records in file order: empty for a missing, blank or unparsable file; the read error
// for a file that exists but cannot be read. Takes no lock.
Result<std::vector<P2PObservedPeer>> load_peer_registry(std::string_view data_dir);

// Replaces the record of the same node id unless the new one is older; appends otherwise.
void upsert_observed_peer(std::vector<P2PObservedPeer>& peers, P2PObservedPeer peer);
// Drops records older than seven days before `now_unix` and keeps the 256 newest.
void prune_peer_registry(std::vector<P2PObservedPeer>& peers, uint64_t now_unix);
// With the process clock.
void prune_peer_registry(std::vector<P2PObservedPeer>& peers);

// Writes the records sorted by node id, the first of each node id kept, flushed with the
// directory. The caller holds the write lock (record_peer_registry does).
Status save_peer_registry(std::string_view data_dir, const std::vector<P2PObservedPeer>& peers);

// Takes the write lock, loads, lets `change` edit the records (it returns whether anything
// changed; false writes nothing), prunes and saves. A file that exists but does not parse is
// renamed aside first, with one warning, so that what it held is not silently lost.
Status record_peer_registry(std::string_view data_dir,
                            const std::function<Result<bool>(std::vector<P2PObservedPeer>&)>& change);

// The same for a caller that already holds peer_registry_write_mutex().
Status record_peer_registry_held(std::string_view data_dir,
                                 const std::function<Result<bool>(std::vector<P2PObservedPeer>&)>& change);

// The process-wide write lock ("peer registry write mutex poisoned").
PoisonMutex& peer_registry_write_mutex();

}  // namespace orv::p2p
