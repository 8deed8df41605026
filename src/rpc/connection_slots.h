#pragma once
// The places of a server that serves one request per connection: at most `max_connections`
// at once, and at most its share of them for one address (its IP, whatever the port). When
// every place is taken, a newcomer takes the place of the connection that has waited longest
// for its request head, so heads that never finish cannot keep anyone out, however many
// addresses send them. A connection whose head is complete is never displaced: it is being
// answered. The RPC server and the explorer both admit through it.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "rpc/ip_address.h"

namespace orv::rpc {

// Most connections one address may hold at once: half of `max_connections`, at least 1, so
// that one client, loopback included, cannot take every place, however slowly it sends.
uint64_t connection_cap_per_address(uint64_t max_connections);

class ConnectionSlots {
 public:
  class Place;

  // `active` counts the connections that hold a place; only this table changes it (under its
  // lock), anyone may read it. It and the table outlive every place they hand out.
  ConnectionSlots(uint64_t max_connections, std::atomic<uint64_t>& active);
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A place for a connection of `peer` on socket `fd`, or nothing (503 "server_busy") when
  // the address holds its share already or every place holds a complete head. Displacing a
  // connection shuts its socket down for reading, which wakes whoever waits on it; so `fd`
  // must stay open until the place's head is complete or the place is dropped.
  std::unique_ptr<Place> admit(const IpAddress& peer, int fd);

  // Connections `peer` holds now.
  uint64_t held_by(const IpAddress& peer) const;

 private:
  // Under mutex_: gives back what `place` holds and takes it off the waiting list.
  void release_locked(Place& place);

  const uint64_t max_connections_;
  const uint64_t per_address_;
  std::atomic<uint64_t>& active_;
  mutable std::mutex mutex_;
  std::unordered_map<IpAddress, uint64_t, IpAddressHasher> per_peer_;  // no entry at 0
  // Places whose head is still coming, oldest first.
  std::list<Place*> waiting_;
};

// One admitted connection's place. Dropping it gives the place back; do that before the
// socket closes, so that a displacing admission never shuts down a reused descriptor.
class ConnectionSlots::Place {
 public:
  ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // The head is complete: from now on the connection keeps its place until it is dropped.
  // False when it had been displaced already; the connection is then answered as refused.
  bool head_complete();

  // Another connection took this place; the socket has been shut down for reading.
  bool displaced() const { return displaced_.load(std::memory_order_acquire); }

  // Connections that held a place when this one was admitted, itself not counted.
  uint64_t admitted_among() const { return admitted_among_; }

 private:
  friend class ConnectionSlots;
  Place(ConnectionSlots& slots, const IpAddress& peer, int fd, uint64_t among)
      : slots_(slots), peer_(peer), fd_(fd), admitted_among_(among) {}

  ConnectionSlots& slots_;
  const IpAddress peer_;
  const int fd_;
  const uint64_t admitted_among_;
  // Under the table's lock.
  bool holding_ = true;
  bool waiting_ = false;
  std::list<Place*>::iterator in_waiting_;
  std::atomic<bool> displaced_{false};
};

}  // namespace orv::rpc
