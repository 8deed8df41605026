#pragma once
// The peer registry: what this node learned about other nodes by their node id,
// "peer-registry.json" in the data directory. Records are merged by node id, pruned after
// seven days and beyond the 256 most recent, and written sorted by node id. Recorders hold
// the process-wide write lock and the file's cross-process lock from before they load the
// file until after they saved it, so concurrent recordings never lose each other's records.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Writes of the registry are at least this far apart; records arriving meanwhile go out
// together with the next write. A change of nothing but last-seen stamps waits longer: idle
// peers re-send the same lists every few seconds with stamps that move every 30 s.
inline constexpr int64_t kRegistrySaveIntervalNanos = 1'000'000'000;
inline constexpr int64_t kRegistryStampSaveIntervalNanos = 30'000'000'000;
// Records of one class (first-hand or relayed) that one source host may hold in the registry.
inline constexpr size_t kRegistryRecordsPerSource = 32;

// How a record reached this node: from a handshake or beacon of that node itself
// (first-hand) or in a peer list another node relayed, and the host that gave it.
struct RegistrySource {
  bool first_hand = false;
  std::string host;
};

// The registry of one data directory kept in memory: loaded once, changed in place, written
// when changed and at most once per kRegistrySaveIntervalNanos of the wall clock. One host
// holds at most kRegistryRecordsPerSource relayed records (further ones are not taken) and as
// many first-hand ones (a further one replaces its oldest). When full, relayed records go
// before first-hand ones, and within a class the source host holding the most records loses
// its oldest, so one host can crowd out no one. Every member is called
// with peer_registry_write_mutex() held.
class PeerRegistryStore {
 public:
  explicit PeerRegistryStore(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  PeerRegistryStore(const PeerRegistryStore&) = delete;
  PeerRegistryStore& operator=(const PeerRegistryStore&) = delete;

  // Reads the file the first time; a read error is returned and tried again next time.
  Status load();
  // Both load first.
  Result<std::vector<P2PObservedPeer>> peers();
  Result<std::optional<P2PObservedPeer>> find(std::string_view node_id);
  // Merges `peer` as upsert_observed_peer does, except that a relayed record never replaces
  // a first-hand one; evicts beyond the per-source quota and the cap. Whether it changed
  // anything.
  Result<bool> merge(P2PObservedPeer peer, const RegistrySource& source);
  // Writes pending changes when the last write is old enough, or at once with `force`.
  // Records another process wrote to the file since this one's last write are taken in.
  Status save(bool force);
  bool has_pending_changes() const { return dirty_ || stamps_pending_; }
  const std::string& data_dir() const { return data_dir_; }

 private:
  size_t held_from(const RegistrySource& source) const;
  // Beyond its quota, the oldest record of that host and class gives way.
  void evict_beyond_quota(const RegistrySource& source);
  void evict_one();
  void erase_at(size_t index);
  void append(P2PObservedPeer peer, const RegistrySource& source);
  void reindex();
  Status take_in_other_writes();

  std::string data_dir_;
  bool loaded_ = false;
  bool unparsable_ = false;
  bool dirty_ = false;           // records added, removed or changed
  bool stamps_pending_ = false;  // only last-seen stamps moved
  std::optional<int64_t> last_write_nanos_;
  size_t last_written_hash_ = 0;
  std::vector<P2PObservedPeer> peers_;
  std::map<std::string, RegistrySource> sources_;  // by node id
  std::unordered_map<std::string, size_t> index_;  // node id -> position in peers_
};

// The process's store of the registry of `data_dir`, created on first use, never destroyed;
// pending changes are written at exit.
PeerRegistryStore& peer_registry_store(std::string_view data_dir);
// Writes the pending changes of every store now; a store of a data directory that no longer
// exists is skipped. Takes the write lock.
Status flush_peer_registries();

}  // namespace orv::p2p
