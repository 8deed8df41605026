#include "p2p/peers/peer_registry.h"

#include <algorithm>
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

struct RegistryFile {
  std::vector<P2PObservedPeer> peers;
  bool unparsable = false;  // exists, is not blank, and does not parse
};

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
  aside += ".unreadable-" + std::to_string(storage::replacement_stamp());
  ORV_TRY(platform::file_ops().rename(path, aside));
  warn(path.filename().string() + " could not be parsed; kept aside as " + aside.filename().string() +
       " and started anew");
  return {};
}

Status record_locked(std::string_view data_dir,
                     const std::function<Result<bool>(std::vector<P2PObservedPeer>&)>& change) {
  const std::filesystem::path path = peer_registry_path(data_dir);
  if (path.has_parent_path()) ORV_TRY(platform::file_ops().create_directories(path.parent_path()));
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock file_lock, platform::lock_user_file(path));
  ORV_ASSIGN_OR_RETURN(RegistryFile file, read_registry_file(path));
  ORV_ASSIGN_OR_RETURN(bool changed, change(file.peers));
  if (!changed) return {};
  prune_peer_registry(file.peers);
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
  ORV_ASSIGN_OR_RETURN(RegistryFile file, read_registry_file(peer_registry_path(data_dir)));
  return std::move(file.peers);
}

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
  const uint64_t cutoff = now_unix >= kPeerRegistryMaxAgeSecs ? now_unix - kPeerRegistryMaxAgeSecs : 0;
  std::erase_if(peers, [&](const P2PObservedPeer& p) { return p.last_seen_unix < cutoff; });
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

Status record_peer_registry_held(std::string_view data_dir,
                                 const std::function<Result<bool>(std::vector<P2PObservedPeer>&)>& change) {
  return record_locked(data_dir, change);
}

PoisonMutex& peer_registry_write_mutex() {
  // Never destroyed: a session finishing during exit may still record.
  static PoisonMutex* mutex = new PoisonMutex("peer registry write");
  return *mutex;
}

}  // namespace orv::p2p
