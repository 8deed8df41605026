// The registry as the sessions keep it: in memory, written coalesced, and shared fairly
// between the hosts that feed it; the heard addresses and the peer set beside it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "dispatch_fixture.h"
#include "p2p/discovery/peer_registry_records.h"
#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/transport/handshake.h"
#include "platform/file_fault_ops.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"

namespace orv::p2p {
namespace {

using platform::FaultFileOps;
using storage::testing::TempDir;

constexpr int64_t kNow = 1'800'000'000;

class PeerRegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = test::regtest_test_config();
    config_.node.data_dir = dir_.path().string();
    config_.p2p.bind = "127.0.0.1:19444";
    config_.p2p.public_probe_addr = "";
    clock_->set_unix_secs(kNow);
    ASSERT_TRUE(local_node_id(config_.node.data_dir).ok());
    renames_before_ = ops_->calls(FaultFileOps::Op::kRename);
  }

  int renames() const { return ops_->calls(FaultFileOps::Op::kRename) - renames_before_; }

  static P2PObservedPeer listed(std::string id, uint64_t seen) {
    P2PObservedPeer p;
    p.node_id = std::move(id);
    p.observed_addr = "10.9.0.1:17000";
    p.listen_addr = "10.9.0.1:17000";
    p.height = 3;
    p.role = "node";
    p.last_seen_unix = seen;
    return p;
  }

  static std::vector<P2PObservedPeer> peer_list(const std::string& prefix, int count, uint64_t seen) {
    std::vector<P2PObservedPeer> out;
    for (int i = 0; i < count; ++i) out.push_back(listed(fmt::format("{}{:04}", prefix, i), seen));
    return out;
  }

  Status version_from(std::string_view observed, std::string_view node_id) {
    return note_peer_version(config_, records_, observed, node_id, "", 3, std::string(64, 'a'),
                             "/ORV Rure:1.8.6/", "node", "");
  }

  std::vector<P2PObservedPeer> on_disk() { return load_peer_registry(config_.node.data_dir).value(); }

  size_t in_memory_from(std::string_view prefix) {
    auto all = records_.registry(config_);
    return static_cast<size_t>(std::count_if(all->begin(), all->end(), [&](const P2PObservedPeer& p) {
      return p.node_id.rfind(prefix, 0) == 0;
    }));
  }

  TempDir dir_;
  config::Config config_;
  FilePeerRecords records_;
  int renames_before_ = 0;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FaultFileOps> ops_ = std::make_shared<FaultFileOps>();
  ScopedEnvironment env_{[this](Environment& e) {
    e.wall_clock = clock_;
    e.file_ops = ops_;
  }};
};

// A peer list is one write, not one per record; lists within the same second share the next
// write, which the next message after that second makes.
TEST_F(PeerRegistryStoreTest, APeerListIsOneWriteAndListsWithinASecondShareTheNext) {
  ASSERT_TRUE(update_peer_registry(config_, records_, peer_list("a", 200, kNow), "10.1.0.1:5000").ok());
  EXPECT_EQ(renames(), 1);
  EXPECT_EQ(on_disk().size(), 32u);  // one host's quota of relayed records

  for (int source = 2; source < 6; ++source) {
    ASSERT_TRUE(update_peer_registry(config_, records_, peer_list(fmt::format("s{}-", source), 10, kNow),
                                     fmt::format("10.1.0.{}:5000", source)).ok());
  }
  EXPECT_EQ(renames(), 1);
  EXPECT_EQ(on_disk().size(), 32u);

  clock_->advance_nanos(kRegistrySaveIntervalNanos);
  ASSERT_TRUE(version_from("10.2.0.1:6000", "f1f1f1f1f1f1f1f1").ok());
  EXPECT_EQ(renames(), 2);
  EXPECT_EQ(on_disk().size(), 32u + 40u + 1u);
  ASSERT_TRUE(flush_peer_registries().ok());  // nothing pending: nothing written
  EXPECT_EQ(renames(), 2);
}

// Idle peers re-send the same lists every few seconds; stamps that moved alone wait for
// the longer interval, while a changed record goes out within the second.
TEST_F(PeerRegistryStoreTest, ListsThatOnlyMoveStampsAreWrittenLess) {
  const std::string from = "10.1.0.1:5000";
  ASSERT_TRUE(update_peer_registry(config_, records_, peer_list("a", 10, kNow), from).ok());
  for (int i = 1; i <= 10; ++i) {
    clock_->advance_nanos(kRegistrySaveIntervalNanos);
    ASSERT_TRUE(update_peer_registry(config_, records_, peer_list("a", 10, kNow + i), from).ok());
  }
  EXPECT_EQ(renames(), 1);
  EXPECT_EQ(on_disk().front().last_seen_unix, static_cast<uint64_t>(kNow));
  clock_->advance_nanos(kRegistryStampSaveIntervalNanos);
  ASSERT_TRUE(update_peer_registry(config_, records_, peer_list("a", 10, kNow + 40), from).ok());
  EXPECT_EQ(renames(), 2);
  EXPECT_EQ(on_disk().front().last_seen_unix, static_cast<uint64_t>(kNow + 40));

  clock_->advance_nanos(kRegistrySaveIntervalNanos);
  std::vector<P2PObservedPeer> moved = peer_list("a", 10, kNow + 41);
  moved[3].height = 4;
  ASSERT_TRUE(update_peer_registry(config_, records_, moved, from).ok());
  EXPECT_EQ(renames(), 3);
}

// The file is read once; every later message works on memory, and a refresh of an unchanged
// peer within 30 s writes nothing.
TEST_F(PeerRegistryStoreTest, HandledMessagesNeitherRereadNorRewriteTheFile) {
  ASSERT_TRUE(save_peer_registry(config_.node.data_dir, {listed("old", kNow - 60)}).ok());
  ASSERT_TRUE(version_from("10.2.0.1:6000", "f1f1f1f1f1f1f1f1").ok());
  const int reads = ops_->calls(FaultFileOps::Op::kReadFile);
  const int writes = renames();
  for (int i = 0; i < 20; ++i) {
    clock_->advance_nanos(kRegistrySaveIntervalNanos);
    ASSERT_TRUE(version_from("10.2.0.1:6000", "f1f1f1f1f1f1f1f1").ok());
  }
  EXPECT_EQ(ops_->calls(FaultFileOps::Op::kReadFile), reads);
  EXPECT_EQ(renames(), writes);
  EXPECT_EQ(on_disk().size(), 2u);
}

// What another process wrote since this one's last write is kept, not overwritten.
TEST_F(PeerRegistryStoreTest, AnotherWritersRecordsAreTakenIn) {
  ASSERT_TRUE(version_from("10.2.0.1:6000", "f1f1f1f1f1f1f1f1").ok());
  ASSERT_TRUE(record_peer_registry(config_.node.data_dir, [](std::vector<P2PObservedPeer>& list) -> Result<bool> {
    upsert_observed_peer(list, listed("elsewhere", kNow));
    return true;
  }).ok());
  clock_->advance_nanos(kRegistrySaveIntervalNanos);
  ASSERT_TRUE(version_from("10.2.0.2:6000", "f2f2f2f2f2f2f2f2").ok());
  std::vector<std::string> ids;
  for (const P2PObservedPeer& p : on_disk()) ids.push_back(p.node_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"elsewhere", "f1f1f1f1f1f1f1f1", "f2f2f2f2f2f2f2f2"}));
}

// One host, however many sessions and lists it uses, holds at most its quota of each class;
// a full registry drops relayed records before first-hand ones, so a new peer that
// handshakes is always recorded.
TEST_F(PeerRegistryStoreTest, OneHostCannotFillTheRegistryAndANewPeerIsAlwaysRecorded) {
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(update_peer_registry(config_, records_, peer_list(fmt::format("x{}-", round), 256, kNow),
                                     fmt::format("10.6.6.6:{}", 5000 + round)).ok());
  }
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(version_from(fmt::format("10.6.6.6:{}", 7000 + i), fmt::format("y{:015}", i)).ok());
  }
  EXPECT_EQ(in_memory_from("x"), kRegistryRecordsPerSource);
  EXPECT_EQ(in_memory_from("y"), kRegistryRecordsPerSource);

  // Relayed records of many hosts fill the rest.
  for (int host = 0; host < 40; ++host) {
    ASSERT_TRUE(update_peer_registry(config_, records_, peer_list(fmt::format("r{:02}-", host), 10, kNow),
                                     fmt::format("10.7.0.{}:5000", host)).ok());
  }
  ASSERT_EQ(records_.registry(config_)->size(), kPeerRegistryCap);
  const size_t relayed_before = in_memory_from("r") + in_memory_from("x");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(version_from(fmt::format("10.8.0.{}:6000", i), fmt::format("h{:015}", i)).ok());
  }
  EXPECT_EQ(in_memory_from("h"), 20u);
  EXPECT_EQ(in_memory_from("y"), kRegistryRecordsPerSource);  // first-hand records stay
  EXPECT_EQ(in_memory_from("r") + in_memory_from("x"), relayed_before - 20);
  ASSERT_TRUE(flush_peer_registries().ok());
  EXPECT_EQ(on_disk().size(), kPeerRegistryCap);
}

// ---- heard addresses and the peer set ----

class HeardAddressTest : public PeerRegistryStoreTest {
 protected:
  Status heard(std::string_view source, std::string_view address) {
    return record_heard_address(config_, peers_, memory_, source, address);
  }
  size_t heard_from(std::string_view host) {
    return static_cast<size_t>(std::count_if(peers_.unverified.begin(), peers_.unverified.end(),
                                             [&](const auto& e) { return e.second.source == host; }));
  }

  PeerSet peers_;
  testing::MemoryPeerRecords memory_;
};

// The quota belongs to the host: reconnecting from new ports does not renew it.
TEST_F(HeardAddressTest, TheQuotaIsPerHostAndTheSetIsBoundedApart) {
  for (int session = 0; session < 40; ++session) {
    for (int i = 0; i < 32; ++i) {
      ASSERT_TRUE(heard(fmt::format("10.6.6.6:{}", 40000 + session), fmt::format("10.50.{}.{}:1", session, i)).ok());
    }
  }
  EXPECT_EQ(heard_from("10.6.6.6"), kUnverifiedPerSource);

  // Sixteen hosts, more than the set holds: it stays bounded, keeps taking new hosts, and
  // the peer set of reached addresses is untouched by it.
  for (int host = 0; host < 16; ++host) {
    for (int i = 0; i < 32; ++i) {
      ASSERT_TRUE(heard(fmt::format("10.7.0.{}:1", host), fmt::format("10.60.{}.{}:1", host, i)).ok());
    }
  }
  EXPECT_EQ(peers_.unverified.size(), kUnverifiedCap);
  ASSERT_TRUE(heard("10.8.0.1:1", "10.70.0.1:1").ok());
  EXPECT_EQ(peers_.unverified.count("10.70.0.1:1"), 1u);
  EXPECT_EQ(peers_.unverified.size(), kUnverifiedCap);

  ASSERT_TRUE(record_peer_contact(config_, peers_, memory_, "10.80.0.1:17000").ok());
  EXPECT_EQ(peers_.addresses.count("10.80.0.1:17000"), 1u);
  EXPECT_EQ(memory_.book, std::vector<std::string>{"10.80.0.1:17000"});
}

// Heard addresses are handed to the dialler a few at a time, each once, and expire.
TEST_F(HeardAddressTest, HeardAddressesAreOfferedOnceAndExpire) {
  ASSERT_TRUE(heard("10.6.0.1:1", "10.50.0.1:1").ok());
  clock_->advance_nanos(ManualClock::kNanosPerSec);
  ASSERT_TRUE(heard("10.6.0.1:1", "10.50.0.2:1").ok());
  ASSERT_TRUE(heard("10.6.0.1:1", "10.50.0.3:1").ok());
  EXPECT_EQ(*take_heard_dial_candidates(peers_, 2), (std::vector<std::string>{"10.50.0.1:1", "10.50.0.2:1"}));
  EXPECT_EQ(*take_heard_dial_candidates(peers_, 2), std::vector<std::string>{"10.50.0.3:1"});
  EXPECT_TRUE(take_heard_dial_candidates(peers_, 2)->empty());

  // A dial that reaches one makes it known and frees its place in the quota.
  ASSERT_TRUE(record_peer_contact(config_, peers_, memory_, "10.50.0.1:1").ok());
  EXPECT_EQ(peers_.unverified.count("10.50.0.1:1"), 0u);
  EXPECT_EQ(peers_.unverified_per_source["10.6.0.1"], 2u);

  clock_->advance_nanos((kUnverifiedMaxAgeSecs + 1) * ManualClock::kNanosPerSec);
  ASSERT_TRUE(take_heard_dial_candidates(peers_, 2).ok());
  EXPECT_TRUE(peers_.unverified.empty());
  EXPECT_TRUE(peers_.unverified_per_source.empty());
}

// The listen addresses one host's sessions announce share one quota, and a full set evicts
// the oldest entry of the most crowded source, never a seed, so a new peer is recorded.
TEST_F(HeardAddressTest, AnnouncedAddressesAreQuotedAndAFullSetEvicts) {
  config_.p2p.bootnodes = {"10.99.0.1:17000"};
  ASSERT_TRUE(record_peer_contact(config_, peers_, memory_, "10.99.0.1:17000").ok());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(record_peer_contact(config_, peers_, memory_, fmt::format("10.50.0.{}:1", i),
                                    fmt::format("10.6.6.6:{}", 40000 + i)).ok());
  }
  EXPECT_EQ(peers_.addresses.size(), 1u + kAnnouncedPerSource);
  EXPECT_EQ(peers_.addresses.count("10.50.0.0:1"), 0u);  // the host's oldest gave way
  EXPECT_EQ(memory_.forgotten.size(), 40u - kAnnouncedPerSource);

  for (int host = 0; host < 20; ++host) {
    for (int i = 0; i < 32; ++i) {
      ASSERT_TRUE(record_peer_contact(config_, peers_, memory_, fmt::format("10.60.{}.{}:1", host, i),
                                      fmt::format("10.7.0.{}:1", host)).ok());
    }
  }
  EXPECT_EQ(peers_.addresses.size(), kPeerSetCap);
  ASSERT_TRUE(record_peer_contact(config_, peers_, memory_, "10.80.0.1:17000").ok());
  EXPECT_EQ(peers_.addresses.count("10.80.0.1:17000"), 1u);
  EXPECT_EQ(peers_.addresses.count("10.99.0.1:17000"), 1u);
  EXPECT_EQ(peers_.addresses.size(), kPeerSetCap);
}

// A book full of addresses from earlier still takes the ones the node holds now, and leaves
// out those it evicted.
TEST_F(PeerRegistryStoreTest, AFullBookTakesNewAddressesAndDropsForgottenOnes) {
  std::vector<std::string> flood;
  for (int i = 0; i < 600; ++i) flood.push_back(fmt::format("10.1.{}.{}:1", i / 200, i % 200));
  ASSERT_TRUE(save_peer_book(config_, flood).ok());
  ASSERT_EQ(load_peer_book(config_)->size(), kPeerBookCap);
  ASSERT_TRUE(save_peer_book(config_, std::vector<std::string>{"10.9.9.9:1"}, {"10.1.0.0:1"}).ok());
  const std::set<std::string> book = *load_peer_book(config_);
  EXPECT_EQ(book.size(), kPeerBookCap);
  EXPECT_EQ(book.count("10.9.9.9:1"), 1u);
  EXPECT_EQ(book.count("10.1.0.0:1"), 0u);
}

}  // namespace
}  // namespace orv::p2p
