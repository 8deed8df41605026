#include "rpc/connection_slots.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orv::rpc {
namespace {

using Place = ConnectionSlots::Place;

IpAddress ip(const std::string& text) { return *parse_ip_address(text); }

// A connected pair of sockets: the server's end is the one a place is given, the client's
// end tells what happened to it.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int server() const { return fds[0]; }
  // Whether the server's end was shut down for reading: a read there ends at once, although
  // the client has not closed and nothing is buffered.
  bool server_reading_shut() const {
    char byte;
    return ::recv(fds[0], &byte, 1, MSG_DONTWAIT) == 0;
  }
  int fds[2] = {-1, -1};
};

TEST(ConnectionCapPerAddress, HalfTheServersPlacesAtLeastOne) {
  for (auto [max, cap] : {std::pair<uint64_t, uint64_t>{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                          {40, 20}, {64, 32}, {4096, 2048}}) {
    EXPECT_EQ(connection_cap_per_address(max), cap) << max;
  }
}

// One address holds at most its share; another address is not held back by it, and a
// dropped place comes back to the address that held it.
TEST(ConnectionSlots, OneAddressHoldsItsShareAndDroppedPlacesComeBack) {
  std::atomic<uint64_t> active{0};
  ConnectionSlots slots(4, active);
  Pair a1, a2, a3, b1;
  auto first = slots.admit(ip("127.0.0.2"), a1.server());
  auto second = slots.admit(ip("127.0.0.2"), a2.server());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(slots.admit(ip("127.0.0.2"), a3.server()), nullptr);
  EXPECT_EQ(slots.held_by(ip("127.0.0.2")), 2u);
  auto other = slots.admit(ip("::1"), b1.server());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->admitted_among(), 2u);
  EXPECT_EQ(active.load(), 3u);
  first.reset();
  EXPECT_EQ(active.load(), 2u);
  auto again = slots.admit(ip("127.0.0.2"), a3.server());
  ASSERT_TRUE(again);
  for (auto* place : {&second, &other, &again}) place->reset();
  EXPECT_EQ(active.load(), 0u);
  EXPECT_EQ(slots.held_by(ip("127.0.0.2")), 0u);
  EXPECT_EQ(slots.held_by(ip("::1")), 0u);
  EXPECT_FALSE(a1.server_reading_shut() || a2.server_reading_shut() || b1.server_reading_shut());
}

// A full table: each newcomer displaces the oldest place still waiting for its head, never
// one whose head is complete; once every place holds a complete head, newcomers are refused.
TEST(ConnectionSlots, FullTableDisplacesTheOldestUnfinishedHeadOnly) {
  std::atomic<uint64_t> active{0};
  ConnectionSlots slots(4, active);
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<Place>> places;
  auto admit = [&](int address) {
    pairs.push_back(std::make_unique<Pair>());
    places.push_back(slots.admit(ip("127.0.1." + std::to_string(address)), pairs.back()->server()));
    return places.back() != nullptr;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(admit(i));
  EXPECT_TRUE(places[1]->head_complete());
  EXPECT_TRUE(places[2]->head_complete());

  struct Step {
    int displaced;  // index of the place it displaces
  };
  // Places 0 and 3 wait; the newcomers 4 and 5 then wait too, and are displaced in turn.
  const Step steps[] = {{0}, {3}, {4}, {5}};
  for (const Step& step : steps) {
    const size_t newcomer = places.size();
    SCOPED_TRACE(newcomer);
    ASSERT_TRUE(admit(static_cast<int>(newcomer)));
    EXPECT_TRUE(places[step.displaced]->displaced());
    EXPECT_TRUE(pairs[step.displaced]->server_reading_shut());
    EXPECT_FALSE(places[step.displaced]->head_complete());
    EXPECT_EQ(slots.held_by(ip("127.0.1." + std::to_string(step.displaced))), 0u);
    EXPECT_EQ(places[newcomer]->admitted_among(), 3u);
    EXPECT_EQ(active.load(), 4u);
  }
  for (size_t i : {1u, 2u}) {
    EXPECT_FALSE(places[i]->displaced()) << i;
    EXPECT_FALSE(pairs[i]->server_reading_shut()) << i;
  }
  // Dropping a displaced place gives nothing back twice.
  places[0].reset();
  EXPECT_EQ(active.load(), 4u);

  // The last two newcomers finish their heads: nothing is left to displace.
  EXPECT_TRUE(places[6]->head_complete());
  EXPECT_TRUE(places[7]->head_complete());
  EXPECT_FALSE(admit(8));
  EXPECT_EQ(active.load(), 4u);
  places[6].reset();
  EXPECT_TRUE(admit(9));
  EXPECT_FALSE(places[9]->displaced());
  places.clear();
  EXPECT_EQ(active.load(), 0u);
}

// The address's share is checked before anyone is displaced: a full table does not let an
// address past its share by displacing one of its own.
TEST(ConnectionSlots, ShareIsCheckedBeforeDisplacing) {
  std::atomic<uint64_t> active{0};
  ConnectionSlots slots(2, active);
  Pair a, b, c;
  auto held = slots.admit(ip("127.0.0.2"), a.server());
  auto other = slots.admit(ip("127.0.0.3"), b.server());
  ASSERT_TRUE(held && other);
  EXPECT_EQ(slots.admit(ip("127.0.0.2"), c.server()), nullptr);
  EXPECT_FALSE(held->displaced() || other->displaced());
  ConnectionSlots none(0, active);
  EXPECT_EQ(none.admit(ip("127.0.0.4"), c.server()), nullptr);
}

// Admissions, finished heads and drops from many threads at once: the count never passes
// the limit and everything is given back at the end.
TEST(ConnectionSlots, ConcurrentUseKeepsTheCount) {
  constexpr uint64_t kMax = 8;
  std::atomic<uint64_t> active{0};
  ConnectionSlots slots(kMax, active);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      Pair pair;  // shutting it down again and again is harmless
      std::vector<std::unique_ptr<Place>> held;
      for (int i = 0; i < 2000; ++i) {
        const std::string address = "127.0.2." + std::to_string(random() % 6);
        if (auto place = slots.admit(ip(address), pair.server())) held.push_back(std::move(place));
        if (active.load() > kMax) over = true;
        if (!held.empty() && random() % 3 == 0) held[random() % held.size()]->head_complete();
        if (!held.empty() && random() % 2 == 0) {
          std::swap(held[random() % held.size()], held.back());
          held.pop_back();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(active.load(), 0u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(slots.held_by(ip("127.0.2." + std::to_string(i))), 0u);
}

}  // namespace
}  // namespace orv::rpc
