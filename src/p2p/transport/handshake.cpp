/*
 * Gives the node a lasting id and uses it, with the chain's identity, to judge a peer. A probe
 * thread sends our Version, waits for the peer's, and checks protocol, chain and node id in that
 * order. An address that answers with our own id goes into a set shared by the whole process and
 * kept in memory only, while the id itself lives in a file. Whoever starts peer_probe_thread must
 * have taken a unit of the allowance first, since the thread gives one back as it ends.
 */
#include "p2p/transport/handshake.h"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "chain/genesis.h"
#include "records/hashing.h"
#include "config/config.h"
#include "p2p/transport/connect.h"
#include "p2p/transport/framing.h"
#include "p2p/wire/peer_text.h"
#include "platform/file_ops.h"
#include "storage/data_dir.h"
#include "storage/state_file.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

using std::chrono::nanoseconds;

// There is a minimum length but no maximum: the 32 digits written by local_node_id pass, and so
// does a longer id, while 15 digits do not.
bool valid_node_id(std::string_view id) {
  if (id.size() < 16) return false;
  for (unsigned char c : id)
    if (hex_digit_value(c) < 0) return false;
  return true;
}

// A missing file, a failed read and malformed content all look the same to local_node_id, which
// then writes a new id in the file's place.
std::optional<std::string> read_node_id(const std::filesystem::path& file) {
  Result<std::string> text = platform::file_ops().read_file(file, storage::kMaxPeerFileBytes);
  if (!text.ok()) return std::nullopt;
  std::string_view id = trim_white_space(*text);
  if (!valid_node_id(id)) return std::nullopt;
  return std::string(id);
}

struct SelfAliasSet {
  std::mutex mutex;
  std::set<std::string> keys;
};
// Never freed, so that a thread still running while the process exits can use the set.
SelfAliasSet& self_alias_set() {
  static SelfAliasSet* set = new SelfAliasSet;
  return *set;
}

// The zero bytes keep the parts apart: without them "ab" + "c" and "a" + "bc" would be one key.
// Both callers pass an address stripped once already, so they go through the same steps and arrive
// at the same key.
std::string self_alias_key(const config::Config& config, std::string_view normalised) {
  std::string key = config.network.name;
  key += '\0';
  key += config.node.data_dir;
  key += '\0';
  key += strip_tcp_scheme(normalised);
  return key;
}

}  // namespace

Result<std::string> local_node_id(std::string_view data_dir) {
  const std::filesystem::path dir = storage::data_dir_paths(std::string(data_dir)).data_dir;
  const std::filesystem::path file = dir / std::string(kNodeIdFileName);
  if (auto id = read_node_id(file)) return *id;
  static std::mutex creation;
  std::lock_guard lock(creation);
  // Another thread may have written the id between the first read and the lock; without this
  // second look its id would be replaced by a different one.
  if (auto id = read_node_id(file)) return *id;
  ORV_TRY(platform::file_ops().create_directories(dir));
  // 16 bytes become 32 digits, so the next read_node_id accepts what is written here.
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("system random source failed");
  std::string id = hex_encode(bytes);
  // Replaced atomically: a crash while writing must not leave an empty id behind, which
  // would silently give the node a new identity.
  ORV_TRY(storage::write_state_file_atomic(file, id));
  return id;
}

bool is_own_node_id(std::string_view data_dir, std::string_view peer_node_id) {
  std::string_view peer = trim_white_space(peer_node_id);
  if (peer.empty()) return false;
  // This creates the id when there is none yet. The comparison is byte for byte, so the same
  // digits in another letter case count as a different id.
  Result<std::string> own = local_node_id(data_dir);
  return own.ok() && trim_white_space(*own) == peer;
}

bool quarantine_self_alias(const config::Config& config, std::string_view address) {
  std::string normalised = strip_tcp_scheme(address);
  if (normalised.empty()) return false;
  std::string key = self_alias_key(config, normalised);
  SelfAliasSet& set = self_alias_set();
  std::lock_guard lock(set.mutex);
  if (!set.keys.insert(std::move(key)).second) return false;
  std::fprintf(stderr, "HF128 learned self-alias quarantined for this process: %s\n",
               normalised.c_str());
  return true;
}

bool is_quarantined_self_alias(const config::Config& config, std::string_view address) {
  std::string key = self_alias_key(config, strip_tcp_scheme(address));
  SelfAliasSet& set = self_alias_set();
  std::lock_guard lock(set.mutex);
  return set.keys.count(key) > 0;
}

Status check_chain_identity(const config::Config& config, std::string_view network,
                            std::string_view magic, std::string_view genesis_hash) {
  if (network != config.network.name) return Error("network mismatch");
  // As written in the configuration: "0x1F" and "0x1f" are different magics here.
  if (magic != config.network.magic) return Error("magic mismatch");
  // The genesis block is needed only once both text comparisons have passed.
  ORV_ASSIGN_OR_RETURN(chain::Block genesis, chain::build_genesis_block(config));
  if (genesis_hash != chain::hash32_to_hex(chain::block_header_hash(genesis.header)))
    return Error("genesis hash mismatch");
  return {};
}

Result<VersionMessage> probe_peer_version(const config::Config& config, std::string_view address,
                                          nanoseconds timeout, const VersionMessage& local) {
  OperationContext request;
  request.deadline = std::chrono::steady_clock::now() + timeout;
  OperationScope scope(request);
  // Taken from the context now in force, so the loop below keeps to the same deadline as the calls
  // made under it.
  const MonotonicInstant deadline = *current_operation_context().deadline;

  ORV_ASSIGN_OR_RETURN(platform::TcpSocket socket, connect_peer(address, timeout));
  nanoseconds remaining = deadline - std::chrono::steady_clock::now();
  if (remaining <= nanoseconds::zero()) return Error("peer probe deadline expired during connect");
  // Rounded up to whole milliseconds: 1 ns left gives 1 ms, where rounding down would give 0.
  auto budget = std::chrono::milliseconds((remaining.count() + 999'999) / 1'000'000);
  ORV_TRY(socket.set_receive_timeout(budget));
  ORV_TRY(socket.set_send_timeout(budget));
  ORV_TRY(serialize_wire_message(socket, WireMessage(local)));
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket read_handle, socket.duplicate());
  FrameReader reader = new_frame_reader(std::move(read_handle));
  const uint64_t limit = std::min<uint64_t>(config.p2p.max_message_bytes, kProbeFrameLimit);
  // Messages other than a Version do not extend the deadline, so a peer that sends nothing else
  // cannot prolong the probe.
  while (std::chrono::steady_clock::now() < deadline) {
    Result<WireMessage> message = read_frame(reader, limit);
    if (!message.ok()) {
      ErrorKind kind = message.error().kind();
      if (kind == ErrorKind::kTimedOut || kind == ErrorKind::kWouldBlock)
        return Error("no version response");
      return std::move(message).error();
    }
    const auto* version = std::get_if<VersionMessage>(&*message);
    if (!version) continue;
    if (version->protocol != kProtocolVersion)
      return Error(fmt::format("unsupported protocol {}", version->protocol));
    ORV_TRY(check_chain_identity(config, version->network, version->magic, version->genesis_hash));
    // Comes after the chain check, so a peer on another chain is never recorded as an alias,
    // whatever id it claims.
    if (is_own_node_id(config.node.data_dir, version->node_id)) {
      quarantine_self_alias(config, address);
      return Error(fmt::format("peer address {} resolves back to this node_id", address));
    }
    return *version;
  }
  return Error("no version response");
}

std::atomic<uint32_t>& probe_thread_allowance() {
  static std::atomic<uint32_t> count{0};
  return count;
}

std::optional<ProbeResult> peer_probe_thread(OperationContext parent,
                                             std::shared_ptr<const ProbeSetup> setup,
                                             std::string address, MonotonicInstant deadline) {
  std::optional<ProbeResult> result;
  {
    // The probe's deadline is set inside the spawner's context, and the block ends both scopes
    // before the unit is given back.
    OperationScope inherited(parent);
    OperationScope bounded(deadline_context(deadline));
    Result<nanoseconds> remaining = operation_time_remaining(deadline);
    if (remaining.ok()) {
      auto started = std::chrono::steady_clock::now();
      Result<VersionMessage> version =
          probe_peer_version(*setup->config, address, *remaining, setup->local);
      if (version.ok()) {
        // Covers connecting, sending and waiting for the Version, cut to whole milliseconds: 12.9
        // ms counts as 12.
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        result = ProbeResult{std::move(address), std::move(version).value(),
                             static_cast<uint64_t>(elapsed.count())};
      }
    }
  }
  // No branch above returns early, so an expired deadline or a failed probe gives its unit back
  // too.
  probe_thread_allowance().fetch_sub(1);
  return result;
}

}  // namespace orv::p2p
