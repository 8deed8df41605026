// The peer book, the peer registry and the dial candidates built from them.
#include <gtest/gtest.h>

#include <thread>

#include "config/config.h"
#include "p2p/discovery/peer_registry_records.h"
#include "p2p/peers/dial_candidates.h"
#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/transport/handshake.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/warning.h"

namespace orv::p2p {
namespace {

using storage::testing::read_text;
using storage::testing::TempDir;
using storage::testing::write_text;

// Recency checks below are offsets from this instant, so their results don't depend on the
// machine's clock.
constexpr int64_t kNow = 1'800'000'000;

// Gives each test its own temporary data directory and a manual wall clock, so files from one test
// can't reach another and ages are exact to the second.
class PeerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = test::regtest_test_config();
    config_.node.data_dir = dir_.path().string();
    // This is the node's own address in these tests: the book and dial tests feed it in as a peer
    // and expect it to be left out.
    config_.p2p.bind = "127.0.0.1:19444";
    config_.p2p.public_probe_addr = "";
    config_.p2p.peer_file = "";
    clock_->set_unix_secs(kNow);
  }

  std::filesystem::path book_path() const { return dir_.path() / "peers.json"; }
  std::filesystem::path registry_path() const { return dir_.path() / "peer-registry.json"; }

  // Everything but the id, the stamp and the listen address is fixed, so two calls with the same
  // arguments give equal records and whole lists can be compared with ==.
  static P2PObservedPeer peer(std::string id, uint64_t seen, std::string listen = "8.8.4.4:17444") {
    P2PObservedPeer p;
    p.node_id = std::move(id);
    p.observed_addr = "8.8.8.8:40000";
    p.listen_addr = std::move(listen);
    p.height = 7;
    p.tip_hash = std::string(64, 'a');
    p.user_agent = "/ORV Rure:1.8.6/";
    p.role = "node";
    p.miner_address = "";
    p.last_seen_unix = seen;
    return p;
  }

  TempDir dir_;
  config::Config config_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared after clock_ because members are built in order: the lambda copies clock_ and needs
  // it constructed. On teardown the environment goes first, while the clock still exists.
  ScopedEnvironment env_{[this](Environment& e) { e.wall_clock = clock_; }};
};

// --- peer book ---

TEST_F(PeerFilesTest, BookExactFormatRoundTrip) {
  config_.network.name = "testnet";
  config_.p2p.bootnodes = {"tcp://10.0.0.5:18444"};
  ASSERT_TRUE(save_peer_book(config_, std::set<std::string>{"tcp://10.0.0.5:18444", "10.0.0.9:1"}).ok());
  // The comparison is byte for byte: two-space indent, seeds first, then the bootnode, then the
  // remaining peer, and no newline after the closing brace.
  EXPECT_EQ(read_text(book_path()),
            "{\n"
            "  \"peers\": [\n"
            "    \"eu.testnet.seed.orvex.org:18444\",\n"
            "    \"testnet.seed.orvex.org:18444\",\n"
            "    \"10.0.0.5:18444\",\n"
            "    \"10.0.0.9:1\"\n"
            "  ]\n"
            "}");
  auto loaded = load_peer_book(config_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (std::set<std::string>{"eu.testnet.seed.orvex.org:18444", "testnet.seed.orvex.org:18444",
                                            "10.0.0.5:18444", "10.0.0.9:1"}));
  EXPECT_EQ(peer_book_to_json(PeerBook{}), "{\n  \"peers\": []\n}");
  // The positional form reads too.
  auto positional = read_peer_book_json(R"([["a:1", "b:2"]])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->peers, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST_F(PeerFilesTest, BookLoadCases) {
  // The bootnode tells the outcomes apart. A missing or blank file gives an empty set without it,
  // while a file with broken content falls back to the configured targets, here just this address.
  config_.p2p.bootnodes = {"10.0.0.1:1"};
  EXPECT_TRUE(load_peer_book(config_)->empty());  // missing
  write_text(book_path(), " \n ");
  EXPECT_TRUE(load_peer_book(config_)->empty());  // blank
  // A repeated "peers" member and text after the list both make the whole file broken: a:1 isn't
  // salvaged from either.
  for (const char* broken : {"{}", "not json", R"({"peers": ["a:1"], "peers": []})", R"({"peers": ["a:1"]} x)"}) {
    write_text(book_path(), broken);
    EXPECT_EQ(*load_peer_book(config_), std::set<std::string>{"10.0.0.1:1"}) << broken;
  }
  // The next save rewrites a broken file in the right form.
  ASSERT_TRUE(save_peer_book(config_, std::set<std::string>{"10.0.0.2:2"}).ok());
  EXPECT_EQ(read_peer_book_json(read_text(book_path()))->peers,
            (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:2"}));
  // Unknown members are ignored; own addresses and tcp:// duplicates fold away.
  write_text(book_path(), R"({"x": {"y": [1]}, "peers": ["tcp://10.0.0.5:17444", "10.0.0.5:17444", " ",
                              "127.0.0.1:19444", "tcp://tcp://10.0.0.6:1"]})");
  EXPECT_EQ(*load_peer_book(config_),
            (std::set<std::string>{"10.0.0.1:1", "10.0.0.5:17444", "10.0.0.6:1"}));
  // A file that exists but cannot be read is an error.
  std::filesystem::remove(book_path());
  // A directory in the file's place exists but can't be read as a file, which forces the read
  // error without touching permissions.
  std::filesystem::create_directory(book_path());
  EXPECT_FALSE(load_peer_book(config_).ok());
}

TEST_F(PeerFilesTest, BookCapKeepsTargetsFirst) {
  config_.network.name = "mainnet";
  config_.p2p.bootnodes = {"b.example:17444"};
  std::string text = "{\"peers\": [";
  // Index i becomes 10.1.(i / 256).(i % 256), which keeps the 600 addresses distinct. For example,
  // 599 = 2 * 256 + 87 gives 10.1.2.87.
  for (int i = 0; i < 600; ++i) text += (i ? ",\"10.1." : "\"10.1.") + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1\"";
  text += "]}";
  write_text(book_path(), text);
  auto loaded = load_peer_book(config_);
  ASSERT_TRUE(loaded.ok());
  // The configured targets count towards the 512 and take their places before the file's entries
  // do, so a full file can't push them out.
  EXPECT_EQ(loaded->size(), 512u);
  EXPECT_EQ(loaded->count("b.example:17444"), 1u);
  EXPECT_EQ(loaded->count("mainnet.seed.orvex.org:17444"), 1u);
  EXPECT_EQ(loaded->count("10.1.0.0:1"), 1u);
  EXPECT_EQ(loaded->count("10.1.2.87:1"), 0u);  // entry 599 falls beyond the cap

  ASSERT_TRUE(save_peer_book(config_, std::set<std::string>{"9.9.9.9:1"}).ok());
  auto saved = read_peer_book_json(read_text(book_path()));
  ASSERT_TRUE(saved.ok());
  // Has to stop the test on a mismatch, since the iterator arithmetic below needs at least four
  // entries.
  ASSERT_EQ(saved->peers.size(), 512u);
  const std::vector<std::string> head(saved->peers.begin(), saved->peers.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"eu.mainnet.seed.orvex.org:17444", "asia.mainnet.seed.orvex.org:17444",
                                            "mainnet.seed.orvex.org:17444", "b.example:17444"}));
  // Sorting starts after the four targets, which keep their own order: three seeds, then the
  // bootnode. The order is that of strings, not of numeric addresses.
  EXPECT_TRUE(std::is_sorted(saved->peers.begin() + 4, saved->peers.end()));
}

TEST_F(PeerFilesTest, BookNeverWritesOwnAddressesAndUsesPeerFileName) {
  config_.p2p.advertise_addr = "node.example:5";
  // The surrounding spaces are trimmed, and the bare name is resolved inside the data directory.
  config_.p2p.peer_file = "  custom.json ";
  ASSERT_TRUE(save_peer_book(config_, std::set<std::string>{"127.0.0.1:19444", "node.example:5", "10.0.0.3:3"}).ok());
  EXPECT_FALSE(std::filesystem::exists(book_path()));
  EXPECT_EQ(read_peer_book_json(read_text(dir_.path() / "custom.json"))->peers,
            std::vector<std::string>{"10.0.0.3:3"});
}

// Each save has to merge with what the file already holds, as one step. If two savers read the
// same old book and then both wrote, the later write would lose the other's address. Twenty rounds
// add 40 addresses, far below the cap of 512, so a missing one can't be blamed on the cap.
TEST_F(PeerFilesTest, BookConcurrentSaversKeepBothAddresses) {
  for (int round = 0; round < 20; ++round) {
    const std::string a = "10.2.0." + std::to_string(round) + ":1";
    const std::string b = "10.3.0." + std::to_string(round) + ":1";
    std::thread first([&] { EXPECT_TRUE(save_peer_book(config_, std::set<std::string>{a}).ok()); });
    std::thread second([&] { EXPECT_TRUE(save_peer_book(config_, std::set<std::string>{b}).ok()); });
    first.join();
    second.join();
    auto book = load_peer_book(config_);
    ASSERT_TRUE(book.ok());
    EXPECT_EQ(book->count(a), 1u);
    EXPECT_EQ(book->count(b), 1u);
  }
}

// --- peer registry ---

TEST_F(PeerFilesTest, RegistryExactFormatAndBothForms) {
  // Passed as b, a but written as a, b: the file is ordered by node id, not by argument order or
  // stamp.
  ASSERT_TRUE(save_peer_registry(config_.node.data_dir, {peer("b", 5, "x:1"), peer("a", 6, "y:2")}).ok());
  const std::string text = read_text(registry_path());
  // 72 characters reach into the middle of the first observed address, enough to pin the indent,
  // the member order and which record comes first.
  EXPECT_EQ(text.substr(0, 72),
            "{\n  \"peers\": [\n    {\n      \"node_id\": \"a\",\n      \"observed_addr\": \"8.8.8");
  EXPECT_NE(text.find("\"height\": 7,\n"), std::string::npos);
  // The stamp 5 belongs to b, so this also shows that b is the last record and that the stamp is
  // its last member.
  EXPECT_TRUE(text.ends_with("      \"last_seen_unix\": 5\n    }\n  ]\n}"));
  auto loaded = load_peer_registry(config_.node.data_dir);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (std::vector<P2PObservedPeer>{peer("a", 6, "y:2"), peer("b", 5, "x:1")}));

  // The outer array stands for the registry, the next for its peer list and the innermost for one
  // record, whose nine values follow the field order: the listen address is third, the stamp
  // ninth.
  const std::string positional =
      R"([[["n", "o:1", "l:2", 3, "t", "u", "r", "m", 9]]])";
  auto read = read_peer_registry_json(positional);
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  ASSERT_EQ(read->peers.size(), 1u);
  EXPECT_EQ(read->peers[0].listen_addr, "l:2");
  EXPECT_EQ(read->peers[0].last_seen_unix, 9u);
  EXPECT_EQ(peer_registry_to_json(PeerRegistry{}), "{\n  \"peers\": []\n}");
}

TEST_F(PeerFilesTest, RegistryUnreadableCases) {
  EXPECT_TRUE(load_peer_registry(config_.node.data_dir)->empty());  // missing
  std::string lacking = peer_registry_to_json(PeerRegistry{{peer("a", 1), peer("b", 2)}});
  // Only the first miner_address is erased, so b is still complete. The registry must still load
  // as empty: one record lacking a member spoils the whole file.
  lacking.erase(lacking.find("\"miner_address\": \"\","), std::string("\"miner_address\": \"\",").size());
  for (const std::string& text : {std::string(" "), std::string("{}"), lacking, std::string("[1]")}) {
    write_text(registry_path(), text);
    EXPECT_TRUE(load_peer_registry(config_.node.data_dir)->empty()) << text;
  }
  std::filesystem::remove(registry_path());
  // Unreadable content loads as an empty list, but a failed read is reported as an error.
  std::filesystem::create_directory(registry_path());
  EXPECT_FALSE(load_peer_registry(config_.node.data_dir).ok());
}

// A record with the same node id is replaced in place when the new stamp is equal or later: 11
// over 10 and 10 over 10 replace, 5 against 11 is ignored. An unknown id is appended.
TEST_F(PeerFilesTest, UpsertByStamp) {
  std::vector<P2PObservedPeer> list = {peer("a", 10), peer("b", 10)};
  auto later = peer("a", 11, "z:1");
  upsert_observed_peer(list, later);
  EXPECT_EQ(list[0], later);
  upsert_observed_peer(list, peer("a", 5, "old:1"));
  EXPECT_EQ(list[0], later);
  auto same_second = peer("b", 10, "same:1");
  upsert_observed_peer(list, same_second);
  EXPECT_EQ(list[1], same_second);
  upsert_observed_peer(list, peer("c", 1));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].node_id, "c");
}

TEST_F(PeerFilesTest, PruneByAgeThenCap) {
  // The limit is 604800 seconds, seven days, and is inclusive: a record exactly that old stays,
  // one a second older goes. Below the cap the order is left alone, so "edge" stays ahead of
  // "new".
  std::vector<P2PObservedPeer> list = {peer("old", kNow - 604801), peer("edge", kNow - 604800),
                                       peer("new", kNow)};
  prune_peer_registry(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].node_id, "edge");

  std::vector<P2PObservedPeer> many;
  // Stamps run from kNow - 300 to kNow - 1, so age removes nothing. The cap of 256 drops the 44
  // oldest, n1000 to n1043, which leaves n1044 as the last.
  for (int i = 0; i < 300; ++i) many.push_back(peer("n" + std::to_string(1000 + i), kNow - 300 + i));
  prune_peer_registry(many);
  ASSERT_EQ(many.size(), 256u);
  EXPECT_EQ(many.front().node_id, "n1299");  // newest first
  EXPECT_EQ(many.back().node_id, "n1044");

  // Before 1970 the clock reads 0: nothing is old.
  clock_->set_unix_secs(-5);
  // Taking 604800 from a clock of 0 in unsigned arithmetic would wrap to a huge cutoff and drop
  // this record.
  std::vector<P2PObservedPeer> ancient = {peer("a", 0)};
  prune_peer_registry(ancient);
  EXPECT_EQ(ancient.size(), 1u);
}

TEST_F(PeerFilesTest, SaveKeepsFirstOfEachNodeId) {
  // Saving doesn't compare stamps: the first record wins although the second is newer, 9 against
  // 1. Callers that want the newer one must merge with upsert_observed_peer beforehand.
  ASSERT_TRUE(save_peer_registry(config_.node.data_dir, {peer("a", 1, "first:1"), peer("a", 9, "second:1")}).ok());
  auto loaded = load_peer_registry(config_.node.data_dir);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].listen_addr, "first:1");
}

TEST_F(PeerFilesTest, RecordingKeepsAnUnreadableRegistryAside) {
  auto recorder = std::make_shared<WarningRecorder>();
  set_warning_sink_for_tests(recorder);
  std::string lacking = peer_registry_to_json(PeerRegistry{{peer("a", kNow), peer("b", kNow)}});
  lacking.erase(lacking.find("\"miner_address\": \"\","), std::string("\"miner_address\": \"\",").size());
  write_text(registry_path(), lacking);
  const auto add = [&](std::vector<P2PObservedPeer>& list) -> Result<bool> {
    upsert_observed_peer(list, peer("c", kNow));
    return true;
  };
  ASSERT_TRUE(record_peer_registry(config_.node.data_dir, add).ok());
  set_warning_sink_for_tests(nullptr);
  auto loaded = load_peer_registry(config_.node.data_dir);
  ASSERT_EQ(loaded->size(), 1u);
  // The damaged file contributes nothing to the merge, not even its complete record b, so the new
  // registry holds c alone.
  EXPECT_EQ((*loaded)[0].node_id, "c");
  std::vector<std::string> aside;
  // The end of the name isn't fixed, so the directory is searched by prefix.
  for (const auto& name : storage::testing::entries(dir_.path()))
    if (name.starts_with("peer-registry.json.unreadable-")) aside.push_back(name);
  ASSERT_EQ(aside.size(), 1u);
  // The file set aside keeps the original text exactly, so its records can still be recovered by
  // hand.
  EXPECT_EQ(read_text(dir_.path() / aside[0]), lacking);
  ASSERT_EQ(recorder->warnings().size(), 1u);
  EXPECT_NE(recorder->warnings()[0].find(aside[0]), std::string::npos);

  // A readable registry is merged, not set aside again.
  ASSERT_TRUE(record_peer_registry(config_.node.data_dir, add).ok());
  EXPECT_EQ(recorder->warnings().size(), 1u);
}

// Reading, changing and writing must happen as one step, or a thread would write back a list that
// lacks another's record. The 8 * 10 = 80 distinct ids stay below the cap of 256 and share a
// current stamp, so pruning can't account for a loss.
TEST_F(PeerFilesTest, ConcurrentRecordingsKeepEveryRecord) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(record_peer_registry(config_.node.data_dir, [&](std::vector<P2PObservedPeer>& list) -> Result<bool> {
          upsert_observed_peer(list, peer("t" + std::to_string(t) + "-" + std::to_string(i), kNow));
          return true;
        }).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_peer_registry(config_.node.data_dir)->size(), 80u);
}

TEST_F(PeerFilesTest, SessionRecordsWriteTheFilesAndKeepFirstHandEntries) {
  FilePeerRecords records;
  {
    // The lock is held across the merges and the save, and the block releases it before the file
    // and the registry are read back.
    auto guard = records.registry_mutex().lock();
    ASSERT_TRUE(guard.ok());
    // The flag marks a first-hand source and the string is the host that supplied the record.
    const RegistrySource handshake{true, "8.8.8.8"}, relayed{false, "5.5.5.5"};
    ASSERT_TRUE(records.merge_into_registry(config_, peer("a", kNow - 5, "1.1.1.1:1"), handshake).ok());
    // A peer list naming the same node later does not replace what the handshake recorded.
    ASSERT_TRUE(records.merge_into_registry(config_, peer("a", kNow, "6.6.6.6:1"), relayed).ok());
    ASSERT_TRUE(records.merge_into_registry(config_, peer("b", kNow, "2.2.2.2:1"), relayed).ok());
    // Between two relayed records the later one wins, even with an equal stamp. Only the
    // first-hand entry for a resists replacement.
    ASSERT_TRUE(records.merge_into_registry(config_, peer("b", kNow, "3.3.3.3:1"), relayed).ok());
    ASSERT_TRUE(records.save_registry(config_, false).ok());
  }
  auto written = load_peer_registry(config_.node.data_dir);
  ASSERT_TRUE(written.ok());
  ASSERT_EQ(written->size(), 2u);
  auto loaded = records.registry(config_);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].listen_addr, "1.1.1.1:1");
  EXPECT_EQ((*loaded)[1].listen_addr, "3.3.3.3:1");
  ASSERT_TRUE(records.save_peer_book(config_, {"10.0.0.1:1"}, {}).ok());
  EXPECT_EQ(*load_peer_book(config_), std::set<std::string>{"10.0.0.1:1"});
  EXPECT_TRUE(records.is_own_peer_address(config_, "127.0.0.1:19444"));
}

// --- dial candidates ---

TEST_F(PeerFilesTest, DialCandidatesWorkedExample) {
  config_.network.name = "mainnet";
  config_.p2p.bootnodes = {"8.8.8.8:17444"};
  // p2 is two hours old and so too stale to dial. lan is fresh, but its listen address is private,
  // and it isn't offered either.
  ASSERT_TRUE(save_peer_registry(config_.node.data_dir,
                                 {peer("p2", kNow - 7200, "9.9.9.9:17444"), peer("p1", kNow - 10, "1.1.1.1:17444"),
                                  peer("lan", kNow, "192.168.1.20:17444")})
                  .ok());
  ASSERT_TRUE(save_peer_book(config_, std::set<std::string>{"203.0.113.7:17444", "10.0.0.9:17444"}).ok());
  auto candidates = collect_dial_candidates(config_);
  ASSERT_TRUE(candidates.ok());
  EXPECT_EQ(*candidates,
            (std::vector<std::string>{"8.8.8.8:17444", "mainnet.seed.orvex.org:17444",
                                      "eu.mainnet.seed.orvex.org:17444", "asia.mainnet.seed.orvex.org:17444",
                                      "1.1.1.1:17444", "10.0.0.9:17444", "203.0.113.7:17444"}));
}

TEST_F(PeerFilesTest, DialCandidateRecencyAndFilters) {
  // The recency limit is one hour, inclusive: 3600 seconds passes, 3601 doesn't. A stamp ahead of
  // the clock counts as recent and sorts first.
  ASSERT_TRUE(save_peer_registry(config_.node.data_dir,
                                 {peer("edge", kNow - 3600, "1.1.1.1:1"), peer("late", kNow - 3601, "1.1.1.2:1"),
                                  peer("future", kNow + 50, "1.1.1.3:1")})
                  .ok());
  EXPECT_EQ(*collect_dial_candidates(config_), (std::vector<std::string>{"1.1.1.3:1", "1.1.1.1:1"}));

  // A registry that does not parse adds nothing and fails nothing.
  write_text(registry_path(), "{");
  config_.p2p.advertise_addr = "10.0.0.4:19444";
  write_text(book_path(), R"({"peers": ["10.0.0.4:19444", "10.0.0.8:1", "10.0.0.7:1"]})");
  quarantine_self_alias(config_, "10.0.0.8:1");
  EXPECT_EQ(*collect_dial_candidates(config_), std::vector<std::string>{"10.0.0.7:1"});

  std::filesystem::remove(book_path());
  // Unlike a registry that doesn't parse, a book that can't be read fails the whole collection.
  std::filesystem::create_directory(book_path());
  EXPECT_FALSE(collect_dial_candidates(config_).ok());
}

TEST_F(PeerFilesTest, EmptyRegistryAndNoBookGiveTheSeeds) {
  config_.network.name = "testnet";
  // The second bootnode is the node's own bind address and is dropped; the first loses its prefix
  // and still comes before the seeds.
  config_.p2p.bootnodes = {"tcp://10.0.0.1:1", "127.0.0.1:19444"};
  EXPECT_EQ(*collect_dial_candidates(config_),
            (std::vector<std::string>{"10.0.0.1:1", "testnet.seed.orvex.org:18444", "eu.testnet.seed.orvex.org:18444"}));
}

}  // namespace
}  // namespace orv::p2p
