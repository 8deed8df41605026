/*
 * Keeps a JSON file of observed peers for a data directory, identified by node id, and offers two
 * ways to change it. The recording functions read, change, prune and rewrite the file in one go
 * under a file lock. PeerRegistryStore instead loads it once, merges observations in memory under
 * quotas for each source, and writes back at intervals after taking in what other processes wrote.
 * Stores live in a process-wide map by directory, and a flush saves those with pending changes.
 * Store methods take no mutex themselves; the flush holds the registry write mutex around its
 * saves.
 */
#include "p2p/peers/peer_registry.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/file_ops.h"
#include "platform/user_file_lock.h"
#include "storage/atomic_file.h"
#include "storage/data_dir.h"
#include "util/clock.h"
#include "util/json_record.h"
#include "util/text.h"
#include "util/warning.h"

namespace orv {
template <>
struct JsonRecord<p2p::P2PObservedPeer> {
  using P = p2p::P2PObservedPeer;
  static constexpr std::string_view kName = "P2PObservedPeer";
  static constexpr std::array kFields = {
      json_field<&P::node_id>("node_id"),         json_field<&P::observed_addr>("observed_addr"),
      json_field<&P::listen_addr>("listen_addr"), json_field<&P::height>("height"),
      json_field<&P::tip_hash>("tip_hash"),       json_field<&P::user_agent>("user_agent"),
      json_field<&P::role>("role"),               json_field<&P::miner_address>("miner_address"),
      json_field<&P::last_seen_unix>("last_seen_unix")};
};
template <>
struct JsonRecord<p2p::PeerRegistry> {
  static constexpr std::string_view kName = "PeerRegistry";
  static constexpr std::array kFields = {json_field<&p2p::PeerRegistry::peers>("peers")};
};
}  // namespace orv

namespace orv::p2p {
namespace {

constexpr size_t kRegistryDepth = 128;

// Missing, blank and unparsable files all give no records; the flag sets the last case apart so
// that a writer can keep the file before replacing it.
struct RegistryFile {
  std::vector<P2PObservedPeer> peers;
  bool unparsable = false;  // exists, is not blank, and does not parse
};

// Failing to read an existing file is an error, unlike failing to parse it: callers that write
// then stop and leave the file alone.
Result<RegistryFile> read_registry_file(const std::filesystem::path& path) {
  RegistryFile file;
  if (!platform::file_ops().stat(path).ok()) return file;
  ORV_ASSIGN_OR_RETURN(std::string text, platform::file_ops().read_file(path, storage::kMaxPeerFileBytes));
  if (trim_white_space(text).empty()) return file;
  Result<PeerRegistry> registry = read_peer_registry_json(text);
  if (!registry.ok()) {
    file.unparsable = true;
    return file;
  }
  file.peers = std::move(registry->peers);
  return file;
}

// An unparsable registry is about to be replaced by the records of one recording: keep it
// beside the new one for the operator instead.
Status keep_unreadable_aside(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  // The suffix is added to the full name, so "x.json" becomes "x.json.unreadable-" plus the stamp,
  // in the same directory.
  aside += ".unreadable-" + std::to_string(storage::replacement_stamp());
  ORV_TRY(platform::file_ops().rename(path, aside));
  warn(path.filename().string() + " could not be parsed; kept aside as " + aside.filename().string() +
       " and started anew");
  return {};
}

// Expects the caller to have dealt with the process mutex and takes only the file lock, which
// covers the whole read, change and write. save_peer_registry takes no lock of its own, so it can
// be called from here.
Status record_locked(std::string_view data_dir,
                     const std::function<Result<bool>(std::vector<P2PObservedPeer>&)>& change) {
  const std::filesystem::path path = peer_registry_path(data_dir);
  if (path.has_parent_path()) ORV_TRY(platform::file_ops().create_directories(path.parent_path()));
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock file_lock, platform::lock_user_file(path));
  ORV_ASSIGN_OR_RETURN(RegistryFile file, read_registry_file(path));
  ORV_ASSIGN_OR_RETURN(bool changed, change(file.peers));
  // When the callback reports no change, nothing is written, pruned on disk or moved aside, even
  // if the file did not parse.
  if (!changed) return {};
  prune_peer_registry(file.peers);
  // The rename has to come before the save, which would otherwise overwrite the old text.
  if (file.unparsable) ORV_TRY(keep_unreadable_aside(path));
  return save_peer_registry(data_dir, file.peers);
}

}  // namespace

std::string peer_registry_path(std::string_view data_dir) {
  return (storage::data_dir_paths(std::string(data_dir)).data_dir / kPeerRegistryFileName).string();
}

std::string peer_registry_to_json(const PeerRegistry& registry) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  write_json_record(w, registry);
  return out;
}

Result<PeerRegistry> read_peer_registry_json(std::string_view text) {
  return read_json_document<PeerRegistry>(text, kRegistryDepth);
}

Result<std::vector<P2PObservedPeer>> load_peer_registry(std::string_view data_dir) {
  // An unparsable file gives an empty list here, without an error; the flag is not passed on.
  ORV_ASSIGN_OR_RETURN(RegistryFile file, read_registry_file(peer_registry_path(data_dir)));
  return std::move(file.peers);
}

// Replaces the whole record when the new stamp is equal or later, and drops an older observation
// without a sign to the caller.
void upsert_observed_peer(std::vector<P2PObservedPeer>& peers, P2PObservedPeer peer) {
  auto found = std::find_if(peers.begin(), peers.end(),
                            [&](const P2PObservedPeer& p) { return p.node_id == peer.node_id; });
  if (found == peers.end()) {
    peers.push_back(std::move(peer));
  } else if (peer.last_seen_unix >= found->last_seen_unix) {
    *found = std::move(peer);
  }
}

void prune_peer_registry(std::vector<P2PObservedPeer>& peers, uint64_t now_unix) {
  // Clamped to 0 because the unsigned subtraction would wrap on a clock that reads less than the
  // maximum age, and each record would then look expired. A record exactly at the cutoff stays.
  const uint64_t cutoff = now_unix >= kPeerRegistryMaxAgeSecs ? now_unix - kPeerRegistryMaxAgeSecs : 0;
  std::erase_if(peers, [&](const P2PObservedPeer& p) { return p.last_seen_unix < cutoff; });
  // Sorted only when over the cap, so that the resize drops the oldest; otherwise the order is
  // left as it was.
  if (peers.size() > kPeerRegistryCap) {
    std::stable_sort(peers.begin(), peers.end(), [](const P2PObservedPeer& a, const P2PObservedPeer& b) {
      return a.last_seen_unix > b.last_seen_unix;
    });
    peers.resize(kPeerRegistryCap);
  }
}

void prune_peer_registry(std::vector<P2PObservedPeer>& peers) { prune_peer_registry(peers, unix_time_now()); }

Status save_peer_registry(std::string_view data_dir, const std::vector<P2PObservedPeer>& peers) {
  const std::filesystem::path path = peer_registry_path(data_dir);
  if (path.has_parent_path()) ORV_TRY(platform::file_ops().create_directories(path.parent_path()));
  // Works on a copy, so the caller's order stays untouched. The stable sort by node id puts
  // duplicates side by side in their given order, and std::unique then keeps the first of them.
  PeerRegistry registry{peers};
  std::stable_sort(registry.peers.begin(), registry.peers.end(),
                   [](const P2PObservedPeer& a, const P2PObservedPeer& b) { return a.node_id < b.node_id; });
  registry.peers.erase(std::unique(registry.peers.begin(), registry.peers.end(),
                                   [](const P2PObservedPeer& a, const P2PObservedPeer& b) {
                                     return a.node_id == b.node_id;
                                   }),
                       registry.peers.end());
  ORV_TRY(storage::write_file_atomic(path, storage::user_file_write_options(),
                                     peer_registry_to_json(registry)));
  return {};
}

Status record_peer_registry(std::string_view data_dir,
                            const std::function<Result<bool>(std::vector<P2PObservedPeer>&)>& change) {
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, peer_registry_write_mutex().lock());
  return record_locked(data_dir, change);
}

// Does not take the mutex, so the caller must hold peer_registry_write_mutex() to keep other
// threads out.
Status record_peer_registry_held(std::string_view data_dir,
                                 const std::function<Result<bool>(std::vector<P2PObservedPeer>&)>& change) {
  return record_locked(data_dir, change);
}

PoisonMutex& peer_registry_write_mutex() {
  // Never destroyed: a session finishing during exit may still record.
  static PoisonMutex* mutex = new PoisonMutex("peer registry write");
  return *mutex;
}

namespace {

// Sorting by node id makes the text independent of the order in memory. Both the saved file and
// the hashes compared in take_in_other_writes() rest on this one form.
std::string sorted_registry_text(const std::vector<P2PObservedPeer>& peers) {
  PeerRegistry registry{peers};
  std::stable_sort(registry.peers.begin(), registry.peers.end(),
                   [](const P2PObservedPeer& a, const P2PObservedPeer& b) { return a.node_id < b.node_id; });
  return peer_registry_to_json(registry);
}

}  // namespace

Status PeerRegistryStore::load() {
  // Loads once; the other methods call this first. After a failure loaded_ is still false, so the
  // next call tries again.
  if (loaded_) return {};
  ORV_ASSIGN_OR_RETURN(RegistryFile file, read_registry_file(peer_registry_path(data_dir_)));
  peers_ = std::move(file.peers);
  unparsable_ = file.unparsable;
  sources_.clear();
  // What earlier runs learned counts as relayed: its provenance was not kept.
  std::vector<P2PObservedPeer> unique;
  for (P2PObservedPeer& peer : peers_) {
    // The emplace fails for an id seen before, so the first record of a duplicated id is kept and
    // later ones are dropped.
    if (sources_.emplace(peer.node_id, RegistrySource{}).second) unique.push_back(std::move(peer));
  }
  peers_ = std::move(unique);
  reindex();
  // The file as found counts as this process's last view of it: what it held and this
  // process dropped since is not taken in again at the next save.
  if (!file.unparsable) last_written_hash_ = std::hash<std::string>{}(sorted_registry_text(peers_));
  loaded_ = true;
  return {};
}

Result<std::vector<P2PObservedPeer>> PeerRegistryStore::peers() {
  ORV_TRY(load());
  // Returns a copy, which later merges do not change.
  return peers_;
}

Result<std::optional<P2PObservedPeer>> PeerRegistryStore::find(std::string_view node_id) {
  ORV_TRY(load());
  // Looked up after every handled message: by the index, not by a scan.
  auto found = index_.find(std::string(node_id));
  if (found == index_.end()) return std::optional<P2PObservedPeer>();
  return std::optional<P2PObservedPeer>(peers_[found->second]);
}

// Maps each node id to its position in peers_. Removing a record shifts those behind it, so the
// index is rebuilt after a removal.
void PeerRegistryStore::reindex() {
  index_.clear();
  for (size_t i = 0; i < peers_.size(); ++i) index_.emplace(peers_[i].node_id, i);
}

// The node id must not be held yet, or peers_ would get a second record for it. The maps are
// filled first because the record, and its id, is moved away by the last line.
void PeerRegistryStore::append(P2PObservedPeer peer, const RegistrySource& source) {
  sources_[peer.node_id] = source;
  index_[peer.node_id] = peers_.size();
  peers_.push_back(std::move(peer));
}

void PeerRegistryStore::erase_at(size_t index) {
  // The source goes first, since its key is read from the record that the next line removes.
  sources_.erase(peers_[index].node_id);
  peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(index));
  reindex();
  dirty_ = true;
}

// Returns true when the observation was stored. A relayed record cannot replace a first-hand one,
// and an older stamp cannot replace a newer one; first-hand news does replace relayed news of the
// same or an earlier time.
Result<bool> PeerRegistryStore::merge(P2PObservedPeer peer, const RegistrySource& source) {
  ORV_TRY(load());
  if (auto found = index_.find(peer.node_id); found != index_.end()) {
    P2PObservedPeer& entry = peers_[found->second];
    RegistrySource& known = sources_[entry.node_id];
    if (!source.first_hand && known.first_hand) return false;
    if (peer.last_seen_unix < entry.last_seen_unix) return false;
    // Giving a copy the new stamp makes the comparison ignore time. Height 5 at 100 followed by
    // height 5 at 160 differs only in the stamp and sets stamps_pending_; height 6 at 160 sets
    // dirty_. Save uses a separate interval for each.
    P2PObservedPeer restamped = entry;
    restamped.last_seen_unix = peer.last_seen_unix;
    if (restamped == peer) {
      if (peer.last_seen_unix == entry.last_seen_unix) return false;
      stamps_pending_ = true;
    } else {
      dirty_ = true;
    }
    entry = std::move(peer);
    known = source;
    // The record may have just moved to this source and put it over its quota. This comes after
    // the last use of entry and known, because an eviction shifts the records they refer to.
    evict_beyond_quota(source);
    return true;
  }
  // A host's relayed share, once full, takes nothing new: replacing its own records would
  // rewrite the file with every list it re-sends.
  if (!source.first_hand && !source.host.empty() && held_from(source) >= kRegistryRecordsPerSource) return false;
  append(std::move(peer), source);
  dirty_ = true;
  // A named relaying host with a full share was turned away above, so what goes over quota here is
  // a first-hand source, which loses its oldest record.
  evict_beyond_quota(source);
  while (peers_.size() > kPeerRegistryCap) evict_one();
  return true;
}

size_t PeerRegistryStore::held_from(const RegistrySource& source) const {
  size_t count = 0;
  // Adds 1 for each match. First-hand and relayed records of the same host are counted apart, so
  // one kind does not use up the share of the other.
  for (const auto& [id, s] : sources_) count += s.first_hand == source.first_hand && s.host == source.host;
  return count;
}

void PeerRegistryStore::evict_beyond_quota(const RegistrySource& source) {
  // Records loaded from the file have no source host and share no quota.
  if (source.host.empty()) return;
  for (;;) {
    // Counted afresh on each pass, since erase_at() shifts positions and makes an earlier index
    // stale.
    size_t count = 0;
    std::optional<size_t> oldest;
    for (size_t i = 0; i < peers_.size(); ++i) {
      const RegistrySource& s = sources_[peers_[i].node_id];
      if (s.first_hand != source.first_hand || s.host != source.host) continue;
      ++count;
      if (!oldest || peers_[i].last_seen_unix < peers_[*oldest].last_seen_unix) oldest = i;
    }
    if (count <= kRegistryRecordsPerSource || !oldest) return;
    erase_at(*oldest);
  }
}

// Picks a victim in three steps: relayed records before first-hand ones, then the host holding the
// most of that kind, then its oldest record. With host A relaying 3 records, B relaying 1 and 40
// first-hand ones, A's oldest goes.
void PeerRegistryStore::evict_one() {
  if (peers_.empty()) return;
  bool any_relayed = false;
  for (const P2PObservedPeer& peer : peers_) any_relayed |= !sources_[peer.node_id].first_hand;
  std::map<std::string, size_t> per_host;
  for (const P2PObservedPeer& peer : peers_) {
    const RegistrySource& s = sources_[peer.node_id];
    // Selects the kind to evict from: with any_relayed true this counts records that are not
    // first-hand, with it false the first-hand ones. The test in the loop below is its exact
    // opposite and must stay so.
    if (s.first_hand != any_relayed) ++per_host[s.host];
  }
  // Cannot be the end iterator, because peers_ is not empty and the chosen kind has at least one
  // record. On a tie the host that sorts first is taken.
  const auto largest = std::max_element(per_host.begin(), per_host.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  std::optional<size_t> oldest;
  for (size_t i = 0; i < peers_.size(); ++i) {
    const RegistrySource& s = sources_[peers_[i].node_id];
    if (s.first_hand == any_relayed || s.host != largest->first) continue;
    if (!oldest || peers_[i].last_seen_unix < peers_[*oldest].last_seen_unix) oldest = i;
  }
  erase_at(*oldest);
}

// Called by save() under the file lock, so the file cannot change between this look and the write
// by a process that takes the same lock.
Status PeerRegistryStore::take_in_other_writes() {
  ORV_ASSIGN_OR_RETURN(RegistryFile file, read_registry_file(peer_registry_path(data_dir_)));
  if (file.unparsable || file.peers.empty()) return {};
  // The same hash means nobody else wrote since. Without this check, records this process evicted
  // or let expire would come back from its own last file.
  if (std::hash<std::string>{}(sorted_registry_text(file.peers)) == last_written_hash_) {
    return {};
  }
  for (P2PObservedPeer& peer : file.peers) {
    auto known = sources_.find(peer.node_id);
    if (known != sources_.end()) {
      // What this process saw itself outranks the file, even when the file has a later stamp.
      if (known->second.first_hand) continue;
      // The lookup with at() relies on sources_ and index_ holding the same ids, which append(),
      // erase_at() and load() maintain.
      P2PObservedPeer& entry = peers_[index_.at(peer.node_id)];
      if (peer.last_seen_unix > entry.last_seen_unix) entry = std::move(peer);
      continue;
    }
    // Provenance is not in the file, so a new record counts as relayed, without a host.
    append(std::move(peer), RegistrySource{});
  }
  while (peers_.size() > kPeerRegistryCap) evict_one();
  return {};
}

Status PeerRegistryStore::save(bool force) {
  if (!dirty_ && !stamps_pending_) return {};
  const int64_t now = wall_clock()->now_unix_nanos();
  // The wait applies only when the clock has not gone back; a time earlier than the last write
  // would otherwise hold saves up until the clock caught up.
  if (!force && last_write_nanos_ && now >= *last_write_nanos_) {
    const int64_t wait = dirty_ ? kRegistrySaveIntervalNanos : kRegistryStampSaveIntervalNanos;
    if (now - *last_write_nanos_ < wait) return {};
  }
  const std::filesystem::path path = peer_registry_path(data_dir_);
  if (path.has_parent_path()) ORV_TRY(platform::file_ops().create_directories(path.parent_path()));
  // Another process (a sync command, a report) may record into the same directory.
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock file_lock, platform::lock_user_file(path));
  // Comes before expiry and before the text is built, so that records from other processes are
  // pruned and written with the rest.
  ORV_TRY(take_in_other_writes());
  const uint64_t now_secs = unix_time_now();
  const uint64_t cutoff = now_secs >= kPeerRegistryMaxAgeSecs ? now_secs - kPeerRegistryMaxAgeSecs : 0;
  // Runs from the back because erase_at() shifts the records behind the removed one; the positions
  // still to visit stay valid.
  for (size_t i = peers_.size(); i-- > 0;) {
    if (peers_[i].last_seen_unix < cutoff) erase_at(i);
  }
  // Done only right before the replacement; the flag is cleared after the rename succeeded, so a
  // failed one is tried again at the next save.
  if (unparsable_) {
    ORV_TRY(keep_unreadable_aside(path));
    unparsable_ = false;
  }
  std::string text = sorted_registry_text(peers_);
  ORV_TRY(storage::write_file_atomic(path, storage::user_file_write_options(), text));
  // Reached only after a successful write. If the write fails, the pending flags stay set and the
  // old hash and time remain, so a later save tries again.
  last_written_hash_ = std::hash<std::string>{}(text);
  last_write_nanos_ = now;
  dirty_ = false;
  stamps_pending_ = false;
  return {};
}

namespace {

// The mutex guards the map, not the contents of the stores. Holding them by pointer keeps their
// addresses fixed as the map grows, and std::less<> allows lookup by string_view without building
// a string.
struct RegistryStores {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<PeerRegistryStore>, std::less<>> by_dir;
};

// Declared ahead because the exit handler in peer_registry_store() calls it before its definition.
Status flush_registries_held();

RegistryStores& registry_stores() {
  // Never destroyed: the exit flush and late sessions still reach it.
  static RegistryStores* stores = new RegistryStores;
  return *stores;
}

}  // namespace

// Creates the store on first use without reading the file. The reference stays valid for the life
// of the process, since entries are not removed from the map. The exit handler is registered once,
// with the first store.
PeerRegistryStore& peer_registry_store(std::string_view data_dir) {
  RegistryStores& stores = registry_stores();
  std::lock_guard<std::mutex> lock(stores.mutex);
  auto found = stores.by_dir.find(data_dir);
  if (found != stores.by_dir.end()) return *found->second;
  // A short-lived process (a sync command, a report) ends within a second of its last record.
  if (stores.by_dir.empty()) {
    std::atexit([] {
      // A session still running at exit may hold the lock: then its records stay pending.
      if (auto guard = peer_registry_write_mutex().try_lock()) (void)flush_registries_held();
    });
  }
  auto [it, inserted] =
      stores.by_dir.emplace(std::string(data_dir), std::make_unique<PeerRegistryStore>(std::string(data_dir)));
  return *it->second;
}

Status flush_peer_registries() {
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, peer_registry_write_mutex().lock());
  return flush_registries_held();
}

namespace {

Status flush_registries_held() {
  std::vector<PeerRegistryStore*> all;
  {
    RegistryStores& stores = registry_stores();
    std::lock_guard<std::mutex> lock(stores.mutex);
    // Only the pointers are collected under the map's mutex; the saves below run without it, so a
    // slow disk does not block peer_registry_store().
    for (auto& [dir, store] : stores.by_dir) all.push_back(store.get());
  }
  Status first;
  for (PeerRegistryStore* store : all) {
    if (!store->has_pending_changes()) continue;
    const std::filesystem::path dir = storage::data_dir_paths(store->data_dir()).data_dir;
    // A data directory that is gone is skipped, because save() would create it again.
    if (!platform::file_ops().stat(dir).ok()) continue;
    // Forced, so the save intervals do not apply. An error does not stop the loop: the remaining
    // stores are still saved, and the first error is returned.
    Status saved = store->save(true);
    if (!saved.ok() && first.ok()) first = std::move(saved);
  }
  return first;
}

}  // namespace

}  // namespace orv::p2p
