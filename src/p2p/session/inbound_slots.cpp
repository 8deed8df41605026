/*
 * Keeps the table of inbound sessions and decides who yields when it is full. admit gives a
 * newcomer a place, an id and a SessionProgress that the session's thread then updates; the victim
 * searches read those atomics to choose whom to drop. take_normal_slot promotes a session and
 * release returns its place at the end. The public operations lock mutex_ and the private ones
 * rely on it being held, as std::mutex cannot be locked twice by one thread. entries_, per_host_
 * and counts_ must change together.
 */
#include "p2p/session/inbound_slots.h"

#include <algorithm>
#include <vector>

namespace orv::p2p {

uint64_t inbound_address_cap(const config::Config& config) {
  return std::max<uint64_t>(1, config.p2p.max_inbound_per_address);
}

std::string address_host(std::string_view socket_address) {
  // Splits at the last colon because an IPv6 address has colons of its own; the brackets around it
  // are dropped afterwards.
  const size_t colon = socket_address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? socket_address : socket_address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

InboundSlots::InboundSlots(uint64_t normal_slots, uint64_t priority_slots, uint64_t per_address_cap)
    : normal_slots_(normal_slots), priority_slots_(priority_slots), per_address_cap_(per_address_cap),
      shields_(eviction_shields(normal_slots)) {}

InboundSlots::InboundSlots(const config::Config& config)
    : InboundSlots(config.p2p.max_inbound_peers, kPriorityInboundSlots, inbound_address_cap(config)) {}

InboundSlots::Entries::iterator InboundSlots::unhandshaken_victim(bool priority) {
  auto best = entries_.end();
  uint64_t best_host_count = 0;
  // Entries are in admission order: on a tie the first found is the oldest.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& entry = it->second;
    if (entry.priority != priority || entry.progress->handshaken.load()) continue;
    // at() throws for an unknown host, so per_host_ must count the host of every entry. With host
    // counts 1, 3, 3 the second entry is chosen, since a later equal count does not replace it.
    const uint64_t host_count = per_host_.at(entry.host);
    if (best == entries_.end() || host_count > best_host_count) {
      best = it;
      best_host_count = host_count;
    }
  }
  return best;
}

InboundSlots::Entries::iterator InboundSlots::unidentified_victim() {
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.progress->identified.load()) continue;
    // The strict comparison leaves the earliest admitted session in place on a tie.
    if (best == entries_.end() || it->second.progress->last_heard.load() < best->second.progress->last_heard.load())
      best = it;
  }
  return best;
}

InboundSlots::Entries::iterator InboundSlots::handshaken_victim() {
  auto instant = [](int64_t stamp) -> std::optional<MonotonicInstant> {
    // kNever has to become an empty optional: taken as an instant, it would let a peer that
    // delivered nothing enter the ranking of deliverers.
    if (stamp == SessionProgress::kNever) return std::nullopt;
    return MonotonicInstant(MonotonicInstant::duration(stamp));
  };
  std::vector<InboundSessionView> views;
  views.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    const SessionProgress& progress = *entry.progress;
    views.push_back(InboundSessionView{
        id, entry.connected_since, MonotonicInstant(MonotonicInstant::duration(progress.last_heard.load())),
        instant(progress.last_block.load()), instant(progress.last_tx.load()), entry.group, entry.priority,
        progress.handshaken.load()});
  }
  const std::optional<uint64_t> victim = choose_inbound_victim(views, shields_);
  return victim ? entries_.find(*victim) : entries_.end();
}

void InboundSlots::forget(Entries::iterator it) {
  const Entry& entry = it->second;
  // A host's count is dropped at zero, so per_host_ holds no more addresses than there are
  // sessions. `entry` refers into the map, so erasing it comes last.
  if (auto host = per_host_.find(entry.host); host != per_host_.end() && --host->second == 0) per_host_.erase(host);
  (entry.priority ? counts_.priority : counts_.normal) -= 1;
  entries_.erase(it);
}

void InboundSlots::evict(Entries::iterator victim) {
  // Set before the shutdown, so that a worker woken by the closed stream finds the flag and does
  // not report the end as an error.
  victim->second.progress->evicted.store(true);
  // The session's thread sees the stream end at its next read or write (within a 200 ms
  // slice) and frees nothing more: its entry is gone already.
  (void)victim->second.control.shutdown_both();
  forget(victim);
}

std::optional<InboundSlots::Admission> InboundSlots::admit(std::string_view peer, platform::TcpSocket control,
                                                           MonotonicInstant now) {
  std::lock_guard lock(mutex_);
  std::string host = address_host(peer);
  // Checked before a victim is sought, so an address at its cap pushes nobody out.
  if (auto it = per_host_.find(host); it != per_host_.end() && it->second >= per_address_cap_) return std::nullopt;

  Admission admission;
  auto take_place_of = [&](Entries::iterator victim) {
    // Read before evict, which erases the entry. The newcomer inherits the kind of slot its victim
    // held.
    admission.priority = victim->second.priority;
    evict(victim);
  };
  if (counts_.normal < normal_slots_) {
    admission.priority = false;
  } else if (auto victim = unhandshaken_victim(false); victim != entries_.end()) {
    take_place_of(victim);
  } else if (counts_.priority < priority_slots_) {
    admission.priority = true;
  } else if (auto victim = unhandshaken_victim(true); victim != entries_.end()) {
    take_place_of(victim);
  } else if (auto victim = unidentified_victim(); victim != entries_.end()) {
    take_place_of(victim);
  } else {
    return std::nullopt;
  }

  // Ids are not reused, so a late release from an evicted session finds no entry and cannot free
  // the slot of its successor.
  admission.id = next_id_++;
  admission.progress = std::make_shared<SessionProgress>();
  // Counts the admission as the first sign of life; otherwise last_heard would stay 0 and the
  // newcomer would look like the quietest session.
  admission.progress->heard(now);
  (admission.priority ? counts_.priority : counts_.normal) += 1;
  ++per_host_[host];
  std::string group = network_group(host);
  entries_.emplace(admission.id, Entry{std::move(host), std::move(group), now, admission.priority,
                                       admission.progress, std::move(control)});
  return admission;
}

bool InboundSlots::take_normal_slot(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.priority) return false;
  if (counts_.normal >= normal_slots_) {
    auto victim = unhandshaken_victim(false);
    if (victim == entries_.end()) victim = handshaken_victim();
    // Leaves before anything is changed, so the caller keeps its priority slot.
    if (victim == entries_.end()) return false;
    evict(victim);
  }
  // `it` survives the eviction: erasing from a std::map invalidates just the erased element, and
  // the victim held a normal slot while this session held a priority one.
  it->second.priority = false;
  counts_.priority -= 1;
  counts_.normal += 1;
  return true;
}

void InboundSlots::release(uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) forget(it);
}

InboundSlots::Counts InboundSlots::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace orv::p2p
