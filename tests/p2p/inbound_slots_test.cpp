// Who gives up an inbound slot to a newcomer: sessions without a handshake, the most crowded
// address first and then the oldest; then the quietest session without a node id; never a
// session that showed who it is, unless an ordinary node on a priority slot asks for a normal
// one. And the cap per address.
#include <gtest/gtest.h>

#include <map>

#include "p2p/session/inbound_slots.h"

namespace orv::p2p::testing {
namespace {

using namespace std::chrono_literals;

class SlotTable {
 public:
  SlotTable(uint64_t normal, uint64_t priority, uint64_t cap) : slots_(normal, priority, cap) {}

  // Admits `name` from `host`; false when refused.
  bool admit(const std::string& name, const std::string& host) {
    auto admission = slots_.admit(host + ":1000", platform::TcpSocket(), start_ + std::chrono::seconds(++tick_));
    if (!admission) return false;
    sessions_[name] = *admission;
    return true;
  }
  bool priority(const std::string& name) { return sessions_.at(name).priority; }
  void handshake(const std::string& name, bool with_node_id = true) {
    SessionProgress& progress = *sessions_.at(name).progress;
    progress.identified = with_node_id;
    progress.handshaken = true;
  }
  bool admit_handshaken(const std::string& name, const std::string& host, bool with_node_id = true) {
    if (!admit(name, host)) return false;
    handshake(name, with_node_id);
    return true;
  }
  void heard(const std::string& name) { sessions_.at(name).progress->heard(start_ + std::chrono::seconds(++tick_)); }
  void delivered_block(const std::string& name) {
    sessions_.at(name).progress->delivered_block(start_ + std::chrono::seconds(++tick_));
  }
  bool take_normal_slot(const std::string& name) { return slots_.take_normal_slot(sessions_.at(name).id); }
  bool evicted(const std::string& name) { return sessions_.at(name).progress->evicted.load(); }
  void release(const std::string& name) { slots_.release(sessions_.at(name).id); }
  // Releasing a session that gave its slot away changes nothing.
  std::pair<uint64_t, uint64_t> counts() const {
    InboundSlots::Counts c = slots_.counts();
    return {c.normal, c.priority};
  }

 private:
  InboundSlots slots_;
  MonotonicInstant start_ = std::chrono::steady_clock::now();
  int tick_ = 0;
  std::map<std::string, InboundSlots::Admission> sessions_;
};

TEST(InboundSlotsTest, NewcomersTakeThePlaceOfSessionsWithoutAHandshake) {
  SlotTable table(3, 1, 16);
  ASSERT_TRUE(table.admit("lone", "10.0.0.2"));
  ASSERT_TRUE(table.admit("a1", "10.0.0.1"));
  ASSERT_TRUE(table.admit("a2", "10.0.0.1"));
  // Normal slots full of silent sessions: a newcomer takes a normal slot, not a priority one,
  // from the crowded address although "lone" is older.
  ASSERT_TRUE(table.admit("b1", "10.0.0.3"));
  EXPECT_FALSE(table.priority("b1"));
  table.release("a1");  // already given away
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{3}, uint64_t{0}));
  // One session per address left: the oldest goes.
  ASSERT_TRUE(table.admit("c1", "10.0.0.4"));
  table.release("lone");
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{3}, uint64_t{0}));
  for (const char* name : {"a2", "b1", "c1"}) table.release(name);
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(InboundSlotsTest, HandshakenSessionsKeepTheirSlots) {
  SlotTable table(2, 1, 16);
  ASSERT_TRUE(table.admit_handshaken("n1", "10.0.0.1"));
  ASSERT_TRUE(table.admit_handshaken("n2", "10.0.0.2"));
  // Normal slots taken by peers that showed who they are: the priority slot, then its silent
  // holder gives way, and a submitter that sent its Version keeps it.
  ASSERT_TRUE(table.admit("p1", "10.0.0.3"));
  EXPECT_TRUE(table.priority("p1"));
  ASSERT_TRUE(table.admit("p2", "10.0.0.4"));
  EXPECT_TRUE(table.priority("p2"));
  table.release("p1");
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{2}, uint64_t{1}));
  table.handshake("p2");
  EXPECT_FALSE(table.admit("late", "10.0.0.5"));
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{2}, uint64_t{1}));
}

TEST(InboundSlotsTest, TheQuietestSessionWithoutANodeIdGivesWayLast) {
  SlotTable table(2, 0, 16);
  ASSERT_TRUE(table.admit_handshaken("anon1", "10.0.0.1", false));
  ASSERT_TRUE(table.admit_handshaken("anon2", "10.0.0.2", false));
  table.heard("anon1");  // anon2 is now the quietest
  ASSERT_TRUE(table.admit("new", "10.0.0.3"));
  table.release("anon2");  // already gone
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{2}, uint64_t{0}));
  table.release("anon1");
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{1}, uint64_t{0}));
}

TEST(InboundSlotsTest, AnOrdinaryNodeOnAPrioritySlotTakesANormalOne) {
  // Two normal slots held by peers that introduced themselves; one of them delivers blocks.
  SlotTable table(2, 2, 16);
  ASSERT_TRUE(table.admit_handshaken("miner", "10.0.0.1"));
  ASSERT_TRUE(table.admit_handshaken("idle", "10.0.0.2"));
  table.delivered_block("miner");
  ASSERT_TRUE(table.admit("node", "10.0.0.3"));
  ASSERT_TRUE(table.priority("node"));
  table.handshake("node");  // as its session does before it asks
  ASSERT_TRUE(table.take_normal_slot("node"));
  EXPECT_TRUE(table.evicted("idle"));
  EXPECT_FALSE(table.evicted("miner"));
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{2}, uint64_t{0}));
  table.release("idle");  // already given away
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{2}, uint64_t{0}));
  // A normal session asks for nothing more.
  EXPECT_FALSE(table.take_normal_slot("node"));

  // The deliverer shielded, the next ordinary newcomer pushes "node" out; a silent
  // newcomer on a priority slot is no candidate for it.
  ASSERT_TRUE(table.admit("silent", "10.0.0.4"));
  ASSERT_TRUE(table.admit("late", "10.0.0.5"));
  ASSERT_TRUE(table.priority("silent") && table.priority("late"));
  table.handshake("late");
  ASSERT_TRUE(table.take_normal_slot("late"));
  EXPECT_TRUE(table.evicted("node"));
  EXPECT_FALSE(table.evicted("miner"));

  // A freed normal slot is taken without pushing anyone out.
  table.release("late");
  table.handshake("silent");
  ASSERT_TRUE(table.take_normal_slot("silent"));
  EXPECT_FALSE(table.evicted("miner"));
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{2}, uint64_t{0}));
}

TEST(InboundSlotsTest, ADelivererInTheOnlyNormalSlotKeepsIt) {
  SlotTable table(1, 1, 16);
  ASSERT_TRUE(table.admit_handshaken("miner", "10.0.0.1"));
  table.delivered_block("miner");
  ASSERT_TRUE(table.admit("node", "10.0.0.2"));
  EXPECT_FALSE(table.take_normal_slot("node"));
  EXPECT_FALSE(table.evicted("miner"));
  EXPECT_TRUE(table.priority("node"));
  EXPECT_EQ(table.counts(), std::make_pair(uint64_t{1}, uint64_t{1}));
}

TEST(InboundSlotsTest, OneAddressHoldsAtMostTheCap) {
  SlotTable table(8, 16, 2);
  ASSERT_TRUE(table.admit("a1", "10.0.0.1"));
  ASSERT_TRUE(table.admit("a2", "10.0.0.1"));
  EXPECT_FALSE(table.admit("a3", "10.0.0.1"));
  EXPECT_TRUE(table.admit("b1", "10.0.0.2"));
  table.release("a1");
  EXPECT_TRUE(table.admit("a4", "10.0.0.1"));

  config::Config config;
  config.p2p.max_inbound_per_address = 0;
  EXPECT_EQ(inbound_address_cap(config), 1u);
  EXPECT_EQ(config::Config{}.p2p.max_inbound_per_address, 16u);
  EXPECT_EQ(address_host("[::1]:17444"), "::1");
  EXPECT_EQ(address_host("127.0.0.1:17444"), "127.0.0.1");
}

}  // namespace
}  // namespace orv::p2p::testing
