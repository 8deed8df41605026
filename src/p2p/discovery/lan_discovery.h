#pragma once
// LAN discovery on "regtest-lan": every 2 s the node broadcasts a small JSON beacon over UDP
// on the discovery port and records the beacons of other nodes of its chain as contacted
// peers (peer set, peer book, peer registry), from where the dial candidates pick them up.
// A beacon is believed only about the host it came from: its listen address must name the
// datagram's source IP, so one sender cannot point the network at a third host.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "p2p/session/dispatch.h"
#include "platform/udp.h"
#include "storage/live_registry.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

inline constexpr std::string_view kLanDiscoveryMarker = "orv-lan-discovery-v1";
inline constexpr uint32_t kLanDiscoveryProtocol = 2;
inline constexpr std::string_view kLanDiscoveryRole = "auto-lan";
inline constexpr std::chrono::seconds kLanBeaconInterval{2};
inline constexpr std::chrono::milliseconds kLanReceiveWait{650};
inline constexpr size_t kLanReceiveBufferBytes = 8192;

// The beacon, its members in the order they are sent (and of the positional form).
struct LanDiscoveryBeacon {
  std::string marker;
  uint32_t protocol = 0;
  std::string network;
  std::string magic;
  std::string genesis_hash;
  std::string listen_addr;
  std::string node_id;
  std::string miner_address;
  uint32_t height = 0;
  std::string tip_hash;
  std::string user_agent;
  friend bool operator==(const LanDiscoveryBeacon&, const LanDiscoveryBeacon&) = default;
};

// network.default_port + 1; 65535 stays 65535.
uint16_t lan_discovery_port(const config::Config& config);

// The compact JSON object, members in field order.
std::string encode_lan_beacon(const LanDiscoveryBeacon& beacon);
// An object with all eleven members (others ignored, none twice) or an array of the eleven
// values; only white space may follow.
Result<LanDiscoveryBeacon> parse_lan_beacon(std::string_view datagram);

// What this node announces over `chain`; nothing when it has no advertised address.
std::optional<LanDiscoveryBeacon> build_lan_beacon(const config::Config& config, const chain::ChainState& chain,
                                                   std::string_view own_node_id, std::string_view genesis_hash);

// Whether a received beacon is one to record: this chain (marker, protocol, network, magic,
// genesis hash exactly), another node, a listen address that is not this node's own and
// whose IP is the datagram's source IP.
bool accept_lan_beacon(const config::Config& config, const LanDiscoveryBeacon& beacon,
                       std::string_view own_node_id, std::string_view genesis_hash,
                       const platform::SocketAddress& source, PeerRecords& records);

// The datagram side of discovery (a UDP socket, or an in-process network in tests).
class LanSocket {
 public:
  virtual ~LanSocket() = default;
  // Sends one datagram to every node on the local network at the discovery port.
  virtual Status broadcast(std::string_view datagram) = 0;
  // Waits at most `wait` for one datagram; nothing when none arrived.
  virtual Result<std::optional<platform::UdpDatagram>> receive(std::span<char> buffer,
                                                               std::chrono::milliseconds wait) = 0;
};

// A UDP socket bound to 0.0.0.0 at `port` that broadcasts to 255.255.255.255 at `port`.
// Fails with "failed to bind LAN discovery UDP port {port}" and the system error.
Result<std::unique_ptr<LanSocket>> open_lan_socket(uint16_t port);

struct LanDiscoveryHandles {
  std::shared_ptr<storage::LiveChainEntry> live_chain;
  std::shared_ptr<PeerSet> peer_set;
  std::shared_ptr<PeerRecords> records;
  CancelToken stop;  // the process stop token ends discovery too
};

// Beacons and receives on `socket` until a stop token is set (success) or discovery fails:
// building the genesis block, a receive failure other than a timeout ("LAN discovery receive
// failed"), or a poisoned peer mutex.
Status run_lan_discovery(const config::Config& config, const LanDiscoveryHandles& handles, LanSocket& socket);
// The same on the discovery port's UDP socket.
Status run_lan_discovery(const config::Config& config, const LanDiscoveryHandles& handles);

// Starts "orv-lan-discovery"; when discovery fails the thread prints "lan discovery stopped: "
// and the error on standard error and ends. Fails only when the thread cannot start.
Status start_lan_discovery(const config::Config& config, LanDiscoveryHandles handles);

}  // namespace orv::p2p
