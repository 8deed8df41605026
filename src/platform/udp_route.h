#pragma once
// Which local address the system would send from toward a destination: a UDP socket bound to
// 0.0.0.0 port 0 is connected to it (no datagram leaves) and asked for its own address.

#include "platform/tcp.h"
#include "util/result.h"

namespace orv::platform {

// The local IPv4 address (with the ephemeral port) routed toward `destination`; an IPv6
// destination fails, as does a destination without a route.
Result<SocketAddress> udp_route_local_address(const SocketAddress& destination);

}  // namespace orv::platform
