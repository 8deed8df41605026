/*
 * Grants, displaces and returns connection places, keeping the shared count, the per-address
 * counts and the waiting list in step under one mutex. Both admit and the Place destructor give
 * places back through release_locked, so a place is returned once, whether it is displaced or
 * dropped first.
 */
#include "rpc/connection_slots.h"

#include <sys/socket.h>

#include <algorithm>

namespace orv::rpc {

// A limit of 5 gives 2, and limits of 0 and 1 both give 1.
uint64_t connection_cap_per_address(uint64_t max_connections) {
  return std::max<uint64_t>(1, max_connections / 2);
}

ConnectionSlots::ConnectionSlots(uint64_t max_connections, std::atomic<uint64_t>& active)
    : max_connections_(max_connections),
      per_address_(connection_cap_per_address(max_connections)),
      active_(active) {}

std::unique_ptr<ConnectionSlots::Place> ConnectionSlots::admit(const IpAddress& peer, int fd) {
  std::lock_guard lock(mutex_);
  auto held = per_peer_.find(peer);
  // Checked before any displacement, so an address at its share is refused without costing another
  // connection its place.
  if (held != per_peer_.end() && held->second >= per_address_) return nullptr;
  if (active_.load() >= max_connections_) {
    if (waiting_.empty()) return nullptr;
    Place& oldest = *waiting_.front();
    release_locked(oldest);
    oldest.displaced_.store(true, std::memory_order_release);
    // Wakes its reader, whichever thread or event loop that is; the descriptor is still
    // open, since its owner drops the place (under this lock) before closing it.
    ::shutdown(oldest.fd_, SHUT_RD);
    // The displaced connection may have been this peer's only one, which erases its entry, so the
    // iterator must be looked up again.
    held = per_peer_.find(peer);
  }
  const uint64_t among = active_.fetch_add(1);
  if (held == per_peer_.end()) held = per_peer_.emplace(peer, 0).first;
  ++held->second;
  std::unique_ptr<Place> place(new Place(*this, peer, fd, among));
  place->in_waiting_ = waiting_.insert(waiting_.end(), place.get());
  place->waiting_ = true;
  return place;
}

uint64_t ConnectionSlots::held_by(const IpAddress& peer) const {
  std::lock_guard lock(mutex_);
  auto held = per_peer_.find(peer);
  return held == per_peer_.end() ? 0 : held->second;
}

void ConnectionSlots::release_locked(Place& place) {
  if (place.waiting_) {
    waiting_.erase(place.in_waiting_);
    place.waiting_ = false;
  }
  // A displaced place comes here again from its destructor; this flag keeps both counts from
  // dropping twice.
  if (!place.holding_) return;
  place.holding_ = false;
  active_.fetch_sub(1);
  auto held = per_peer_.find(place.peer_);
  if (held != per_peer_.end() && --held->second == 0) per_peer_.erase(held);
}

ConnectionSlots::Place::~Place() {
  std::lock_guard lock(slots_.mutex_);
  slots_.release_locked(*this);
}

bool ConnectionSlots::Place::head_complete() {
  std::lock_guard lock(slots_.mutex_);
  if (waiting_) {
    slots_.waiting_.erase(in_waiting_);
    waiting_ = false;
  }
  return holding_;
}

}  // namespace orv::rpc
