/*
 * Picks the inbound session that loses its slot, working on pointers into the caller's vector.
 * choose_inbound_victim filters the candidates, lets shield strike protected ones off the list in
 * three passes, then groups the rest by address and takes one member of the chosen group. Nothing
 * here keeps state or takes a lock, so the result depends on the arguments alone. network_group
 * makes the group texts that the views carry.
 */
#include "p2p/session/inbound_eviction.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace orv::p2p {
namespace {

using Candidates = std::vector<const InboundSessionView*>;

// Removes from `open` the `count` candidates that rank first by `before` among those `counts`
// admits. Ties keep admission (id) order, so the outcome never depends on the input order.
template <typename Counts, typename Before>
void shield(Candidates& open, size_t count, Counts counts, Before before) {
  Candidates ranked;
  for (const InboundSessionView* s : open) {
    if (counts(*s)) ranked.push_back(s);
  }
  std::sort(ranked.begin(), ranked.end(), [&](const InboundSessionView* a, const InboundSessionView* b) {
    if (before(*a, *b)) return true;
    if (before(*b, *a)) return false;
    return a->id < b->id;
  });
  ranked.resize(std::min(count, ranked.size()));
  std::erase_if(open, [&](const InboundSessionView* s) {
    return std::find(ranked.begin(), ranked.end(), s) != ranked.end();
  });
}

// Whether `a` gives way before `b` within a group: the quieter, then the more recent
// arrival, then the later admitted.
bool goes_first(const InboundSessionView& a, const InboundSessionView& b) {
  if (a.last_heard != b.last_heard) return a.last_heard < b.last_heard;
  if (a.connected_since != b.connected_since) return a.connected_since > b.connected_since;
  return a.id > b.id;
}

}  // namespace

EvictionShields eviction_shields(uint64_t normal_slots) {
  // The remainder test rounds up without first adding 7, which could overflow. 20 slots give 2 + 1
  // = 3 for blocks, 3 for transactions and 20 / 4 = 5 for the longest connected; 1 slot gives 1, 1
  // and 0.
  const size_t eighth = static_cast<size_t>(normal_slots / 8 + (normal_slots % 8 != 0));
  return EvictionShields{eighth, eighth, static_cast<size_t>(normal_slots / 4)};
}

std::optional<uint64_t> choose_inbound_victim(const std::vector<InboundSessionView>& sessions,
                                              const EvictionShields& shields) {
  Candidates open;
  for (const InboundSessionView& s : sessions) {
    if (!s.priority && s.handshaken) open.push_back(&s);
  }
  // A pass sees what the one before left, so a peer kept for its blocks does not also use up a
  // transaction place. The has_value filter must stay with its comparison, which dereferences the
  // optional.
  shield(
      open, shields.recent_blocks, [](const InboundSessionView& s) { return s.last_block.has_value(); },
      [](const InboundSessionView& a, const InboundSessionView& b) { return *a.last_block > *b.last_block; });
  shield(
      open, shields.recent_txs, [](const InboundSessionView& s) { return s.last_tx.has_value(); },
      [](const InboundSessionView& a, const InboundSessionView& b) { return *a.last_tx > *b.last_tx; });
  shield(
      open, shields.longest_connected, [](const InboundSessionView&) { return true; },
      [](const InboundSessionView& a, const InboundSessionView& b) { return a.connected_since < b.connected_since; });
  if (open.empty()) return std::nullopt;

  struct Group {
    size_t members = 0;
    const InboundSessionView* first = nullptr;  // the member that gives way first
  };
  std::map<std::string_view, Group> groups;
  for (const InboundSessionView* s : open) {
    // The key is a view of the group text inside `sessions`, which outlives the map.
    Group& g = groups[s->group];
    ++g.members;
    if (g.first == nullptr || goes_first(*s, *g.first)) g.first = s;
  }
  const Group* chosen = nullptr;
  for (const auto& [name, g] : groups) {
    // Size decides first: a group of 3 loses a member even when a group of 2 holds a quieter one.
    // Equal sizes fall to goes_first, whose last test on distinct ids makes the map's order
    // irrelevant.
    if (chosen == nullptr || g.members > chosen->members ||
        (g.members == chosen->members && goes_first(*g.first, *chosen->first))) {
      chosen = &g;
    }
  }
  return chosen->first->id;
}

std::string network_group(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const unsigned char* b = v6.s6_addr;
    // The IPv4 part of a mapped address sits in bytes 12 to 15, so a host gets the same group in
    // either form.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return fmt::format("{}.{}.{}.0/24", b[12], b[13], b[14]);
    return fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}::/48", b[0], b[1], b[2], b[3], b[4], b[5]);
  }
  return text;
}

}  // namespace orv::p2p
