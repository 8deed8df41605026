/*
 * Lets nodes on one local network find each other: it broadcasts a small JSON beacon over UDP at
 * intervals and records the senders of matching beacons as peers. start_lan_discovery runs the
 * loop on a background thread, where one socket both sends and receives. A turn sends a beacon if
 * one is due, waits a bounded time for a datagram, then passes it through parse_lan_beacon,
 * accept_lan_beacon and record_beacon. Unusable datagrams are dropped and the loop goes on, while
 * receive errors and a poisoned peer mutex end it. The live chain is locked just while a beacon is
 * built.
 */
#include "p2p/discovery/lan_discovery.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "chain/genesis.h"
#include "config/config.h"
#include "p2p/peers/local_address.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/handshake.h"
#include "p2p/wire/peer_text.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "util/json_record.h"
#include "util/text.h"

namespace orv {
// The quoted names are the JSON keys that both encode_lan_beacon and parse_lan_beacon use, so
// renaming one changes what travels between nodes.
template <>
struct JsonRecord<p2p::LanDiscoveryBeacon> {
  using B = p2p::LanDiscoveryBeacon;
  static constexpr std::string_view kName = "LanDiscoveryBeacon";
  static constexpr std::array kFields = {
      json_field<&B::marker>("marker"),         json_field<&B::protocol>("protocol"),
      json_field<&B::network>("network"),       json_field<&B::magic>("magic"),
      json_field<&B::genesis_hash>("genesis_hash"), json_field<&B::listen_addr>("listen_addr"),
      json_field<&B::node_id>("node_id"),       json_field<&B::miner_address>("miner_address"),
      json_field<&B::height>("height"),         json_field<&B::tip_hash>("tip_hash"),
      json_field<&B::user_agent>("user_agent")};
};
}  // namespace orv

namespace orv::p2p {
namespace {

// A beacon is one flat object; anything nested deeper than this is not one.
constexpr size_t kBeaconDepth = 8;
// Receives are cut into slices of this much so that a stop is noticed quickly.
constexpr std::chrono::milliseconds kReceiveSlice{200};

bool stopping(const LanDiscoveryHandles& h) { return h.stop.is_set() || process_stop_token().is_set(); }

// Sends to the IPv4 limited broadcast address, which routers do not forward, on the port it is
// given. open_lan_socket binds that same port, so nodes need the same discovery port to hear each
// other.
class UdpLanSocket final : public LanSocket {
 public:
  UdpLanSocket(platform::UdpSocket socket, uint16_t port)
      : socket_(std::move(socket)), broadcast_(*platform::SocketAddress::parse("255.255.255.255:" + std::to_string(port))) {}

  Status broadcast(std::string_view datagram) override {
    return socket_.send_to(datagram.data(), datagram.size(), broadcast_);
  }
  Result<std::optional<platform::UdpDatagram>> receive(std::span<char> buffer, std::chrono::milliseconds wait) override {
    return socket_.receive_from(buffer.data(), buffer.size(), wait);
  }

 private:
  platform::UdpSocket socket_;
  platform::SocketAddress broadcast_;
};

// One datagram within kLanReceiveWait, or nothing (also when a stop token was set).
Result<std::optional<platform::UdpDatagram>> receive_one(LanSocket& socket, std::span<char> buffer,
                                                         const LanDiscoveryHandles& h) {
  // Fixed once, so the slices below share one limit. Less than 1 ms left truncates to 0 and ends
  // the wait.
  const MonotonicInstant until = std::chrono::steady_clock::now() + kLanReceiveWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stopping(h)) return std::optional<platform::UdpDatagram>{};
    Result<std::optional<platform::UdpDatagram>> got = socket.receive(buffer, std::min(left, kReceiveSlice));
    if (!got.ok()) {
      const ErrorKind kind = got.error().kind();
      if (kind == ErrorKind::kWouldBlock || kind == ErrorKind::kTimedOut) return std::optional<platform::UdpDatagram>{};
      return Error("LAN discovery receive failed").caused_by(got.error());
    }
    if (*got) return got;
  }
}

// A poisoned chain mutex, the lack of an address to advertise or a failed send just skips this
// beacon; the loop tries again after the interval.
void send_beacon(const config::Config& config, const LanDiscoveryHandles& h, LanSocket& socket,
                 std::string_view own_node_id, std::string_view genesis_hash) {
  std::optional<LanDiscoveryBeacon> beacon;
  {
    Result<PoisonMutex::Guard> guard = h.live_chain->mutex.lock();
    if (!guard.ok()) return;
    beacon = build_lan_beacon(config, h.live_chain->chain, own_node_id, genesis_hash);
  }
  // Sent after the lock is released: nothing else needs the chain held for a datagram.
  if (beacon) (void)socket.broadcast(encode_lan_beacon(*beacon));
}

// Records the sender like a contacted peer; only a poisoned peer mutex ends discovery.
Status record_beacon(const config::Config& config, const LanDiscoveryHandles& h, const LanDiscoveryBeacon& beacon,
                     const platform::SocketAddress& source) {
  const std::string listen = strip_tcp_scheme(beacon.listen_addr);
  if (Status contact = record_peer_contact(config, *h.peer_set, *h.records, listen); !contact.ok()) {
    if (h.peer_set->mutex.is_poisoned()) return h.peer_set->mutex.poisoned_error();
  }
  (void)note_peer_version(config, *h.records, source.to_string(), beacon.node_id, listen, beacon.height,
                          beacon.tip_hash, beacon.user_agent, kLanDiscoveryRole, beacon.miner_address);
  return {};
}

}  // namespace

uint16_t lan_discovery_port(const config::Config& config) {
  const uint16_t port = config.network.default_port;
  // One above the node's default port, so 8000 gives 8001; 65535 stays as it is because adding 1
  // would wrap to 0.
  return port == UINT16_MAX ? port : static_cast<uint16_t>(port + 1);
}

std::string encode_lan_beacon(const LanDiscoveryBeacon& beacon) {
  std::string out;
  JsonWriter w(out, JsonLayout::kCompact);
  write_json_record(w, beacon);
  return out;
}

Result<LanDiscoveryBeacon> parse_lan_beacon(std::string_view datagram) {
  return read_json_document<LanDiscoveryBeacon>(datagram, kBeaconDepth);
}

// Reads the blocks through the chain's pointer, so send_beacon calls it with the chain's mutex
// held. Gives nothing when there is no address to advertise, since accept_lan_beacon refuses a
// beacon without one.
std::optional<LanDiscoveryBeacon> build_lan_beacon(const config::Config& config, const chain::ChainState& chain,
                                                   std::string_view own_node_id, std::string_view genesis_hash) {
  std::string listen = local_advertised_address(config);
  if (trim_white_space(listen).empty()) return std::nullopt;
  LanDiscoveryBeacon beacon;
  beacon.marker = kLanDiscoveryMarker;
  beacon.protocol = kLanDiscoveryProtocol;
  beacon.network = config.network.name;
  beacon.magic = config.network.magic;
  beacon.genesis_hash = genesis_hash;
  beacon.listen_addr = std::move(listen);
  beacon.node_id = own_node_id;
  beacon.miner_address = local_miner_address(config).value_or("");
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // The genesis block is height 0, so 120 blocks give 119. An empty chain also reports 0, but with
  // an all-zero tip hash.
  beacon.height = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  beacon.tip_hash = chain::hash32_to_hex(blocks.empty() ? chain::Hash32{} : chain::block_header_hash(blocks.back().header));
  beacon.user_agent = kLocalUserAgent;
  return beacon;
}

bool accept_lan_beacon(const config::Config& config, const LanDiscoveryBeacon& beacon,
                       std::string_view own_node_id, std::string_view genesis_hash,
                       const platform::SocketAddress& source, PeerRecords& records) {
  if (beacon.marker != kLanDiscoveryMarker || beacon.protocol != kLanDiscoveryProtocol) return false;
  if (beacon.network != config.network.name || beacon.magic != config.network.magic) return false;
  if (beacon.genesis_hash != genesis_hash) return false;
  const std::string_view id = trim_white_space(beacon.node_id);
  // A broadcast can come back to its sender, so our own id is refused. The received id is trimmed
  // before the comparison.
  if (id.empty() || id == own_node_id) return false;
  const std::string listen = strip_tcp_scheme(beacon.listen_addr);
  if (listen.empty()) return false;
  // Before the own-address test, which may resolve names: a listen address that is not the
  // sender's own IP literal is refused without any lookup.
  std::optional<platform::SocketAddress> announced = platform::SocketAddress::parse(listen);
  // Only the IPs are compared: the announced port is where the peer says it listens, while the
  // source port belongs to the socket that sent the datagram.
  if (!announced || IpAddress::of(*announced) != IpAddress::of(source)) return false;
  return !records.is_own_peer_address(config, listen);
}

Result<std::unique_ptr<LanSocket>> open_lan_socket(uint16_t port) {
  const platform::SocketAddress any = *platform::SocketAddress::parse("0.0.0.0:" + std::to_string(port));
  Result<platform::UdpSocket> bound = platform::UdpSocket::bind(any);
  if (!bound.ok())
    return Error("failed to bind LAN discovery UDP port " + std::to_string(port)).caused_by(bound.error());
  platform::UdpSocket socket = std::move(bound).value();
  ORV_TRY(socket.set_broadcast(true));
  return std::unique_ptr<LanSocket>(std::make_unique<UdpLanSocket>(std::move(socket), port));
}

Status run_lan_discovery(const config::Config& config, const LanDiscoveryHandles& h, LanSocket& socket) {
  // A missing node id does not stop discovery: the node still listens and sends, but its beacons
  // carry an empty id, which accept_lan_beacon refuses.
  Result<std::string> id = local_node_id(config.node.data_dir);
  const std::string own_node_id = id.ok() ? std::move(id).value() : std::string();
  ORV_ASSIGN_OR_RETURN(chain::Block genesis, chain::build_genesis_block(config));
  const std::string genesis_hash = chain::hash32_to_hex(chain::block_header_hash(genesis.header));
  std::vector<char> buffer(kLanReceiveBufferBytes);
  MonotonicInstant next_beacon = std::chrono::steady_clock::now();

  while (!stopping(h)) {
    if (std::chrono::steady_clock::now() >= next_beacon) {
      send_beacon(config, h, socket, own_node_id, genesis_hash);
      // Counted from the end of the send, so missed beacons are not made up. The time is looked at
      // between receives, so a beacon can be late by about one kLanReceiveWait.
      next_beacon = std::chrono::steady_clock::now() + kLanBeaconInterval;
    }
    ORV_ASSIGN_OR_RETURN(std::optional<platform::UdpDatagram> got, receive_one(socket, buffer, h));
    // A datagram longer than the buffer is no beacon of ours: dropped.
    if (!got || got->truncated) continue;
    // Just the received bytes: the buffer is reused, and after a datagram of 300 bytes one of 200
    // leaves 100 old bytes behind it.
    Result<LanDiscoveryBeacon> beacon = parse_lan_beacon(std::string_view(buffer.data(), got->size));
    if (!beacon.ok()) continue;
    if (!accept_lan_beacon(config, *beacon, own_node_id, genesis_hash, got->source, *h.records)) continue;
    ORV_TRY(record_beacon(config, h, *beacon, got->source));
  }
  // Reached when a stop token is set; such a stop is a success and prints nothing.
  return {};
}

Status run_lan_discovery(const config::Config& config, const LanDiscoveryHandles& handles) {
  ORV_ASSIGN_OR_RETURN(std::unique_ptr<LanSocket> socket, open_lan_socket(lan_discovery_port(config)));
  return run_lan_discovery(config, handles, *socket);
}

// The returned status tells just whether the thread was started. A later failure, such as a port
// that cannot be bound, is printed to standard error by the thread, which works on its own copy of
// the config and on the handles moved into it.
Status start_lan_discovery(const config::Config& config, LanDiscoveryHandles handles) {
  return platform::spawn_background_thread("orv-lan-discovery", [config, handles = std::move(handles)] {
    Status ended;
    try {
      ended = run_lan_discovery(config, handles);
    } catch (const std::exception& e) {
      ended = Error(e.what());
    }
    if (!ended.ok()) std::fprintf(stderr, "lan discovery stopped: %s\n", ended.error().full_text().c_str());
  });
}

}  // namespace orv::p2p
