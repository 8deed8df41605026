// The LAN beacon reader over arbitrary datagrams: every input gives a beacon or a located
// error, a beacon survives a write and a second read unchanged, and the acceptance test runs
// on whatever was read without resolving a name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/discovery/lan_discovery.h"
#include "support/chain_builder.h"

namespace {

// Names nothing as the node's own, and refuses to be asked about a name that is not the
// datagram's source IP (the acceptance test must settle those before any lookup).
class NoRecords final : public orv::p2p::PeerRecords {
 public:
  orv::Status save_peer_book(const orv::config::Config&, const std::vector<std::string>&,
                             const std::vector<std::string>&) override {
    return {};
  }
  orv::Result<std::vector<orv::p2p::P2PObservedPeer>> registry(const orv::config::Config&) override {
    return std::vector<orv::p2p::P2PObservedPeer>{};
  }
  orv::Status merge_into_registry(const orv::config::Config&, orv::p2p::P2PObservedPeer,
                                  const orv::p2p::RegistrySource&) override {
    return {};
  }
  bool is_own_peer_address(const orv::config::Config&, std::string_view address) override {
    if (address.rfind("127.0.0.1:", 0) != 0) std::abort();
    return false;
  }
  orv::PoisonMutex& registry_mutex() override { return mutex_; }

 private:
  orv::PoisonMutex mutex_{"fuzz registry"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const orv::config::Config config = [] {
    orv::config::Config c = orv::test::regtest_test_config();
    c.network.name = "regtest-lan";
    return c;
  }();
  static const orv::platform::SocketAddress source = *orv::platform::SocketAddress::parse("127.0.0.1:19445");
  static NoRecords records;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto beacon = orv::p2p::parse_lan_beacon(text);
  if (!beacon.ok()) {
    if (beacon.error().full_text().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto again = orv::p2p::parse_lan_beacon(orv::p2p::encode_lan_beacon(*beacon));
  if (!again.ok() || !(*again == *beacon)) std::abort();
  (void)orv::p2p::accept_lan_beacon(config, *beacon, "0123456789abcdef", beacon->genesis_hash, source, records);
  return 0;
}
