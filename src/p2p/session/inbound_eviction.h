#pragma once
// Which handshaken inbound session gives its normal slot to a newcomer when every slot is
// taken. Peers that recently delivered blocks or transactions keep theirs, then the longest
// connected; the rest compete by address group, so one host with many addresses loses its
// own sessions first, and within a group the session idle the longest goes. A newcomer that
// delivers nothing can thus cycle only unshielded sessions, never a peer that feeds the node.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/operation_context.h"

namespace orv::p2p {

// One inbound session as the slot table sees it at the moment of the choice.
struct InboundSessionView {
  uint64_t id = 0;
  MonotonicInstant connected_since;
  MonotonicInstant last_heard;  // when its last message arrived
  // When the node last took in a block (or a chain) or a transaction this peer sent.
  std::optional<MonotonicInstant> last_block;
  std::optional<MonotonicInstant> last_tx;
  std::string group;  // network_group of the peer's address
  // Role-bound submit sessions end on their own budgets; sessions without a handshake are
  // given up by a rule of their own before this one is asked. Neither is chosen here.
  bool priority = false;
  bool handshaken = true;
};

// How many candidates each criterion keeps out of reach, in this order.
struct EvictionShields {
  size_t recent_blocks = 0;
  size_t recent_txs = 0;
  size_t longest_connected = 0;
};

// For `normal_slots` normal slots: an eighth (rounded up) for block deliverers, as many for
// transaction deliverers, a quarter (rounded down) for the longest connected; at least half
// of a full table stays open to eviction.
EvictionShields eviction_shields(uint64_t normal_slots);

// The session to evict, or nothing when every candidate is shielded. Among the unshielded
// the group holding the most loses one: the session heard from least recently (of two heard
// at the same instant, the more recent arrival); of two groups as large, the one whose
// candidate has been silent longer.
std::optional<uint64_t> choose_inbound_victim(const std::vector<InboundSessionView>& sessions,
                                              const EvictionShields& shields);

// The address group of an IP address text: the /24 of an IPv4 address (an IPv4-mapped IPv6
// one included), the /48 of an IPv6 address, the text itself when it is neither.
std::string network_group(std::string_view host);

}  // namespace orv::p2p
