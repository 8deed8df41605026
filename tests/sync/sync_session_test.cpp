#include "sync/session/sync_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "../p2p/socket_pair.h"
#include "p2p/peers/peer_book.h"
#include "p2p/transport/framing.h"
#include "p2p/transport/handshake.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir_fixture.h"
#include "storage/live_registry.h"
#include "storage/readonly_load.h"
#include "support/chain_builder.h"
#include "sync/strategies/strategy_adaptive.h"
#include "sync/strategies/strategy_suffix.h"
#include "sync/strategies/strategy_support.h"
#include "util/clock.h"
#include "util/process_mode.h"

namespace orv::sync {
namespace {

using std::chrono::milliseconds;

TEST(ListedPeerOrder, ListedAddressesComeFirstInListOrder) {
  struct Case {
    std::set<std::string> listed;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{{"c", "a"}, {"a", "c", "b", "d"}}, Case{{}, {"a", "b", "c", "d"}},
                        Case{{"d"}, {"d", "a", "b", "c"}}, Case{{"a", "b", "c", "d", "x"}, {"a", "b", "c", "d"}}}) {
    std::vector<std::string> list = {"a", "b", "c", "d"};
    std::stable_sort(list.begin(), list.end(), [&](const std::string& a, const std::string& b) {
      return listed_peer_sorts_first(c.listed, a, b);
    });
    EXPECT_EQ(list, c.expected);
  }
}

TEST(PeerShareDeadline, DividesTheTimeLeftByThePeersStoppingAtFour) {
  struct Case {
    milliseconds left;
    size_t peers;
    milliseconds share;
  };
  for (const Case& c : {Case{milliseconds(9000), 3, milliseconds(3000)},
                        Case{milliseconds(9000), 10, milliseconds(2250)},
                        Case{milliseconds(9000), 4, milliseconds(2250)},
                        Case{milliseconds(9000), 1, milliseconds(9000)},
                        Case{milliseconds(9000), 0, milliseconds(9000)}}) {
    // The call reads the clock between t0 and t1: the share lies between what either gives.
    const auto t0 = std::chrono::steady_clock::now();
    const auto deadline = t0 + c.left;
    const auto share = peer_share_deadline(deadline, c.peers);
    const auto t1 = std::chrono::steady_clock::now();
    const int64_t divisor = static_cast<int64_t>(c.left / c.share);
    EXPECT_GE(share, t0 + (deadline - t1) / divisor) << c.peers;
    EXPECT_LE(share, t1 + (deadline - t0) / divisor) << c.peers;
  }
  // The thread's own deadline, when earlier, is what gets shared.
  const auto t0 = std::chrono::steady_clock::now();
  OperationScope scope(deadline_context(t0 + milliseconds(4000)));
  const auto share = peer_share_deadline(t0 + milliseconds(9000), 2);
  EXPECT_LE(share, std::chrono::steady_clock::now() + milliseconds(2000));
  EXPECT_GE(share, t0 + milliseconds(1000));
}

TEST(QuickSyncLadder, AsksAboveTheTipThenEverDeeperBelowIt) {
  struct Case {
    uint32_t height;
    bool behind;
    std::vector<uint32_t> ladder;
  };
  std::vector<uint32_t> deep = {10001};
  for (uint32_t s = 2; s <= 4096; s *= 2) deep.push_back(10000 - s);
  for (const Case& c : {Case{100, true, {101, 98, 96, 92, 84, 68, 36, 0}},
                        Case{100, false, {101}},
                        Case{10000, true, deep},
                        Case{3, true, {4, 1, 0}},
                        Case{2, true, {3, 0}},
                        Case{0, true, {1, 0}},
                        Case{UINT32_MAX, false, {UINT32_MAX}}}) {
    EXPECT_EQ(quick_sync_request_ladder(c.height, c.behind), c.ladder) << c.height;
  }
}

TEST(QuickSyncFinalAnchor, OnlyForLargeBudgetsWhileBehindWithEnoughTimeLeft) {
  struct Case {
    uint64_t budget;
    uint32_t local, best;
    uint64_t left;
    std::optional<uint64_t> anchor;
  };
  for (const Case& c : {Case{5999, 10, 20, 5000, std::nullopt}, Case{6000, 10, 20, 5000, 5000},
                        Case{6000, 20, 20, 5000, std::nullopt}, Case{6000, 21, 20, 5000, std::nullopt},
                        Case{6000, 10, 20, 1499, std::nullopt}, Case{6000, 10, 20, 1500, 1500},
                        Case{120000, 10, 20, 90000, 60000}}) {
    EXPECT_EQ(final_anchor_budget_ms(c.budget, c.local, c.best, c.left), c.anchor) << c.budget << " " << c.left;
  }
}

TEST(AnchorHeight, MainnetAnchorsAtTheCheckpointBlockCount) {
  struct Case {
    const char* network;
    uint32_t height;
    uint32_t anchor;
  };
  for (const Case& c : {Case{"mainnet", 10366, 0}, Case{"mainnet", 10367, 10368}, Case{"mainnet", 20000, 10368},
                        Case{"testnet", 20000, 0}, Case{"regtest", 300, 0}}) {
    EXPECT_EQ(anchor_height_for(c.network, c.height), c.anchor) << c.network << " " << c.height;
  }
}

TEST(PeerDisconnect, ClosedResetAndNonJsonRepliesAreDisconnects) {
  struct Case {
    Error error;
    bool disconnect;
  };
  for (const Case& c : {Case{Error("reset", ErrorKind::kConnectionReset), true},
                        Case{Error("aborted", ErrorKind::kConnectionAborted), true},
                        Case{Error("peer closed", ErrorKind::kUnexpectedEof), true},
                        Case{Error("Expected Value at Line 1 Column 1"), true},
                        Case{Error("decode").context("expected value at line 1 column 1"), true},
                        Case{Error("expected value at line 1 column 2"), false},
                        Case{Error("timed out", ErrorKind::kTimedOut), false},
                        Case{Error("message too large"), false}}) {
    EXPECT_EQ(is_peer_disconnect_error(c.error), c.disconnect) << c.error.full_text();
  }
}

// A committed chain in a scratch data directory, and a session whose far end the test reads.
class SyncSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cli_process_mode();
    config_ = test::regtest_test_config();
    config_.node.data_dir = (dir_.path() / "data").string();
    config_.p2p.max_blocks_per_message = 16;
    builder_.pay_coinbase_to(test::fixed_key(1));
    ASSERT_TRUE(builder_.mine_empty_blocks(12, test::fixed_key(1)).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(builder_)).ok());
    session_ = std::make_unique<SyncSession>(config_, "10.0.0.1:5", pair_.b, report_);
    session_->save = [this](const config::Config& c, const chain::ChainState& chain) -> Status {
      if (saves_fail_.load()) return Error("disk full");
      ++saves_;
      saved_relays_ = relays_;
      return storage::save_chain(c, chain);
    };
    session_->relay.transaction = [this](const config::Config&, const chain::Transaction&, std::string_view) { ++relays_; };
    session_->relay.transactions = [this](const config::Config&, std::vector<chain::Transaction> txs, std::string_view,
                                          uint64_t) { relays_ += txs.size(); };
    session_->relay.chain = [this](const config::Config&, std::string_view) { ++chain_pushes_; };
    session_->relay.block_chain = [this](const config::Config&, const chain::Block&, std::string_view) {};
    ASSERT_TRUE(pair_.a.set_receive_timeout(std::chrono::seconds(30)).ok());
    peer_reader_ = std::make_unique<p2p::FrameReader>(std::move(pair_.a.duplicate()).value());
  }

  uint32_t local_height() {
    auto chain = storage::load_chain_snapshot(config_);
    EXPECT_TRUE(chain.ok());
    return chain::chain_tip_height(*chain);
  }

  // What the session sent to the peer, as kind and from height.
  std::string next_request() {
    auto m = p2p::read_frame(*peer_reader_, 64 << 20);
    if (!m.ok()) return "error: " + m.error().full_text();
    if (auto* h = std::get_if<p2p::msg::GetHeaders>(&*m)) return "get_headers " + std::to_string(h->from_height);
    if (auto* c = std::get_if<p2p::msg::GetChain>(&*m)) return "get_chain " + std::to_string(c->from_height);
    return std::string(p2p::wire_message_type(*m));
  }

  storage::testing::TempDir dir_;
  config::Config config_;
  test::ChainBuilder builder_{test::regtest_test_config()};
  test::SocketPair pair_ = test::loopback_socket_pair();
  std::unique_ptr<p2p::FrameReader> peer_reader_;
  SyncReport report_;
  std::unique_ptr<SyncSession> session_;
  int saves_ = 0;
  // Set by a test while a session thread may already run: the save then fails.
  std::atomic<bool> saves_fail_{false};
  size_t relays_ = 0;
  size_t saved_relays_ = 0;
  int chain_pushes_ = 0;
};

TEST_F(SyncSessionTest, OwnNodeIdIsRefusedAndTheAddressQuarantined) {
  auto own = p2p::local_node_id(config_.node.data_dir);
  ASSERT_TRUE(own.ok());
  p2p::VersionMessage v;
  v.protocol = p2p::kProtocolVersion;
  v.network = config_.network.name;
  v.magic = config_.network.magic;
  v.genesis_hash = chain::hash32_to_hex(chain::block_header_hash(builder_.blocks()[0].header));
  v.node_id = *own;
  Status handled = handle_sync_session_message(*session_, v);
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error().full_text(), "self connection rejected for 10.0.0.1:5");
  EXPECT_TRUE(p2p::is_quarantined_self_alias(config_, "10.0.0.1:5"));
  v.protocol = 3;
  EXPECT_EQ(handle_sync_session_message(*session_, v).error().full_text(), "unsupported protocol 3");
}

// A peer that has not sent a Version of this network speaks for no node: its addresses and
// peer records are refused with the dispatcher's error, which ends the session as the peer's
// fault, and nothing of them is stored.
TEST_F(SyncSessionTest, AddressesBeforeAValidVersionAreRefused) {
  p2p::P2PObservedPeer listed;
  listed.node_id = "aa";
  listed.listen_addr = "10.4.0.1:17000";
  listed.last_seen_unix = unix_time_now();
  p2p::VersionMessage v;
  v.protocol = p2p::kProtocolVersion;
  v.network = config_.network.name;
  v.magic = config_.network.magic;
  v.genesis_hash = chain::hash32_to_hex(chain::block_header_hash(builder_.blocks()[0].header));
  v.node_id = "another-node";
  p2p::VersionMessage foreign = v;
  foreign.network = "mainnet";
  for (const p2p::WireMessage& early : {p2p::WireMessage(p2p::msg::Addr{{"10.1.0.1:17000"}}),
                                        p2p::WireMessage(p2p::msg::PeerList{{listed}})}) {
    EXPECT_EQ(handle_sync_session_message(*session_, early).error().full_text(),
              p2p::kAddressesBeforeVersion);
    EXPECT_FALSE(handle_sync_session_message(*session_, foreign).ok());  // does not count
    EXPECT_EQ(handle_sync_session_message(*session_, early).error().full_text(),
              p2p::kAddressesBeforeVersion);
  }
  auto book = p2p::load_peer_book(config_);
  ASSERT_TRUE(book.ok());
  EXPECT_TRUE(book->empty());
  auto registry = session_->records->registry(config_);
  ASSERT_TRUE(registry.ok());
  EXPECT_TRUE(registry->empty());

  ASSERT_TRUE(handle_sync_session_message(*session_, v).ok());
  ASSERT_TRUE(handle_sync_session_message(*session_, p2p::msg::Addr{{"10.1.0.1:17000"}}).ok());
  ASSERT_TRUE(handle_sync_session_message(*session_, p2p::msg::PeerList{{listed}}).ok());
  book = p2p::load_peer_book(config_);
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book->count("10.1.0.1:17000"), 1u);
}

// Addresses a peer announces are unverified: one peer adds at most its share to the book,
// however many addr messages it sends.
TEST_F(SyncSessionTest, OnePeersAddressesTakeAtMostItsShareOfTheBook) {
  p2p::VersionMessage v;
  v.protocol = p2p::kProtocolVersion;
  v.network = config_.network.name;
  v.magic = config_.network.magic;
  v.genesis_hash = chain::hash32_to_hex(chain::block_header_hash(builder_.blocks()[0].header));
  v.node_id = "another-node";
  ASSERT_TRUE(handle_sync_session_message(*session_, v).ok());
  for (int message = 0; message < 3; ++message) {
    p2p::msg::Addr flood;
    for (int i = 0; i < 128; ++i) {
      flood.addrs.push_back("10.7." + std::to_string(message) + "." + std::to_string(i) + ":17000");
    }
    ASSERT_TRUE(handle_sync_session_message(*session_, flood).ok());
  }
  auto book = p2p::load_peer_book(config_);
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book->size(), p2p::kUnverifiedPerSource);
  EXPECT_EQ(book->count("10.7.0.0:17000"), 1u);
}

TEST_F(SyncSessionTest, ContiguousChainIsAdoptedSavedAndCounted) {
  test::ChainBuilder longer(builder_);
  ASSERT_TRUE(longer.mine_empty_blocks(10, test::fixed_key(1)).ok());
  p2p::msg::Chain m{13, std::vector<chain::Block>(longer.blocks().begin() + 13, longer.blocks().end())};
  ASSERT_TRUE(handle_sync_session_message(*session_, m).ok());
  EXPECT_EQ(local_height(), 22u);
  EXPECT_EQ(report_.chains_adopted, 1u);
  EXPECT_EQ(report_.blocks_connected, 10u);
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(chain_pushes_, 1);
  // The same run again holds nothing new.
  m.blocks.assign(longer.blocks().begin() + 13, longer.blocks().end());
  ASSERT_TRUE(handle_sync_session_message(*session_, m).ok());
  EXPECT_EQ(report_.chains_adopted, 1u);
}

// A running node's live chain held for a moment by another thread (a reader's copy, the
// publisher's swap) does not fail the message: the session waits it out and adopts the run.
TEST_F(SyncSessionTest, ALiveChainHeldForAMomentDoesNotFailTheRun) {
  auto snapshot = storage::load_chain_snapshot(config_);
  ASSERT_TRUE(snapshot.ok());
  auto live = std::make_shared<storage::LiveChainEntry>(std::move(snapshot).value());
  ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(config_.node.data_dir, live).ok());
  test::ChainBuilder longer(builder_);
  ASSERT_TRUE(longer.mine_empty_blocks(10, test::fixed_key(1)).ok());
  p2p::msg::Chain m{13, std::vector<chain::Block>(longer.blocks().begin() + 13, longer.blocks().end())};

  std::optional<PoisonMutex::Guard> held;
  held.emplace(live->mutex.lock().value());
  std::atomic<bool> handling{false};
  auto handled = std::async(std::launch::async, [&] {
    handling = true;
    return handle_sync_session_message(*session_, m);
  });
  while (!handling) std::this_thread::yield();
  held.reset();
  Status status = handled.get();
  ASSERT_TRUE(status.ok()) << status.error().full_text();
  EXPECT_EQ(local_height(), 22u);
  EXPECT_EQ(report_.chains_adopted, 1u);
}

TEST_F(SyncSessionTest, ChainThatDoesNotConnectAsksFromEightBelowTheTip) {
  test::ChainBuilder other(test::regtest_test_config());
  other.set_time_step(61);
  ASSERT_TRUE(other.mine_empty_blocks(14, test::fixed_key(3)).ok());
  p2p::msg::Chain m{13, {other.blocks()[13]}};
  ASSERT_TRUE(handle_sync_session_message(*session_, m).ok());
  EXPECT_EQ(next_request(), "get_headers 4");
  EXPECT_EQ(next_request(), "get_chain 4");
  EXPECT_EQ(local_height(), 12u);
  EXPECT_EQ(report_.chains_adopted, 0u);
}

TEST_F(SyncSessionTest, FullChainMessageAsksForTheNextBlocks) {
  test::ChainBuilder longer(builder_);
  ASSERT_TRUE(longer.mine_empty_blocks(16, test::fixed_key(1)).ok());
  p2p::msg::Chain m{13, std::vector<chain::Block>(longer.blocks().begin() + 13, longer.blocks().end())};
  ASSERT_EQ(m.blocks.size(), config_.p2p.max_blocks_per_message);
  ASSERT_TRUE(handle_sync_session_message(*session_, m).ok());
  EXPECT_EQ(local_height(), 28u);
  EXPECT_EQ(next_request(), "get_chain 29");
}

TEST_F(SyncSessionTest, TransactionsThatArriveTogetherAreSavedOnceThenRelayed) {
  std::string batch;
  for (int i = 0; i < 3; ++i) {
    auto tx = builder_.add_spend(test::fixed_key(1), test::fixed_key(2), 100000000, 10000);
    ASSERT_TRUE(tx.ok()) << tx.error().full_text();
    batch += p2p::encode_wire_message(p2p::msg::Tx{*tx}) + "\n";
  }
  ASSERT_TRUE(pair_.a.send(batch.data(), batch.size()).ok());
  ASSERT_TRUE(pair_.b.set_receive_timeout(std::chrono::seconds(30)).ok());
  p2p::FrameReader reader(std::move(pair_.b.duplicate()).value());
  for (int i = 0; i < 3; ++i) {
    auto m = p2p::read_frame(reader, 1 << 20);
    ASSERT_TRUE(m.ok()) << m.error().full_text();
    ASSERT_TRUE(handle_and_flush_when_drained(*session_, reader, std::move(*m)).ok());
    EXPECT_EQ(saves_, i == 2 ? 1 : 0) << "a save before the batch ended";
  }
  EXPECT_EQ(report_.txs_accepted, 3u);
  EXPECT_EQ(saved_relays_, 0u) << "relayed before it was saved";
  EXPECT_EQ(relays_, 3u);
  auto chain = storage::load_chain_snapshot(config_);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->mempool->size(), 3u);
}

TEST_F(SyncSessionTest, MempoolMessageIsSavedOnceAndRelayed) {
  p2p::msg::Mempool m;
  for (int i = 0; i < 3; ++i) {
    auto tx = builder_.add_spend(test::fixed_key(1), test::fixed_key(2), 100000000, 10000);
    ASSERT_TRUE(tx.ok());
    m.txs.push_back(*tx);
  }
  ASSERT_TRUE(handle_sync_session_message(*session_, m).ok());
  EXPECT_EQ(saves_, 0);
  ASSERT_TRUE(flush_sync_session(*session_).ok());
  ASSERT_TRUE(flush_sync_session(*session_).ok());
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(report_.txs_accepted, 3u);
  EXPECT_EQ(relays_, 3u);
}

TEST_F(SyncSessionTest, AChainChangeCarriesTheUnsavedBatch) {
  auto tx = builder_.add_spend(test::fixed_key(1), test::fixed_key(2), 100000000, 10000);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(handle_sync_session_message(*session_, p2p::msg::Tx{*tx}).ok());
  test::ChainBuilder longer(test::regtest_test_config());
  longer.pay_coinbase_to(test::fixed_key(1));
  ASSERT_TRUE(longer.mine_empty_blocks(13, test::fixed_key(1)).ok());
  ASSERT_EQ(longer.blocks()[12], builder_.blocks()[12]);
  ASSERT_TRUE(handle_sync_session_message(*session_, p2p::msg::Block{longer.blocks()[13]}).ok());
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(relays_, 1u);
  ASSERT_TRUE(flush_sync_session(*session_).ok());
  EXPECT_EQ(saves_, 1);
  auto chain = storage::load_chain_snapshot(config_);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain::chain_tip_height(*chain), 13u);
  EXPECT_EQ(chain->mempool->size(), 1u);
  EXPECT_EQ(report_.blocks_connected, 1u);
}

// The strategies' reading of a session: every frame handled until the stream or a handler
// fails. Gives the error that ended it.
Error read_session_until_it_ends(SyncSession& session, p2p::FrameReader& reader) {
  for (;;) {
    Result<p2p::WireMessage> frame = next_sync_session_frame(session, reader, 64u << 20);
    if (!frame.ok()) {
      stop_sync_session_reads(session);
      return frame.error();
    }
    if (Status handled = handle_and_flush_when_drained(session, reader, std::move(frame).value()); !handled.ok()) {
      stop_sync_session_reads(session);
      return handled.error();
    }
  }
}

// A catch-up of full runs of 16 blocks, with the session read as a strategy reads it: ahead
// of the handling (`pipelined`) or not. The test thread is the peer.
class CatchUpPipelineTest : public SyncSessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SyncSessionTest::SetUp();
    peer_chain_ = std::make_unique<test::ChainBuilder>(builder_);
    ASSERT_TRUE(peer_chain_->mine_empty_blocks(48, test::fixed_key(1)).ok());  // up to height 60
    ASSERT_TRUE(pair_.b.set_receive_timeout(std::chrono::seconds(60)).ok());
    reader_ = std::make_unique<p2p::FrameReader>(std::move(pair_.b.duplicate()).value());
    if (GetParam()) session_->reader = reader_.get();
    storage::ChainSaver counted = std::move(session_->save);
    session_->save = [this, counted](const config::Config& c, const chain::ChainState& chain) -> Status {
      const int number = ++save_attempts_;
      if (number == gated_save_) gate_.get_future().wait();
      if (number == failing_save_) return Error(failure_text_);
      Status saved = counted(c, chain);
      if (saved.ok()) note("save " + std::to_string(chain::chain_tip_height(chain)));
      return saved;
    };
    session_->relay.chain = [this](const config::Config&, std::string_view) {
      ++chain_pushes_;
      note("push");
    };
    session_thread_ = std::thread([this] { ended_ = read_session_until_it_ends(*session_, *reader_); });
  }
  void TearDown() override {
    if (session_thread_.joinable()) {
      open_gate();
      pair_.a.close();
      session_thread_.join();
    }
  }

  // The run of the peer's chain from `from` to `to`.
  p2p::msg::Chain run(uint32_t from, uint32_t to) {
    const auto& blocks = peer_chain_->blocks();
    return p2p::msg::Chain{from, std::vector<chain::Block>(blocks.begin() + from, blocks.begin() + to + 1)};
  }
  void send(const p2p::WireMessage& m) { ASSERT_TRUE(p2p::serialize_wire_message(pair_.a, m).ok()); }
  // The peer hangs up and the session's reading ends with what that gave.
  Error hang_up() {
    (void)pair_.a.shutdown_both();
    session_thread_.join();
    return *ended_;
  }

  // The first run is saved, the second's save fails with `text` once the third, sent with it
  // (when read ahead), is at hand: most often in before the save ends.
  void fail_second_save_while_third_is_read(std::string text) {
    failure_text_ = std::move(text);
    gated_save_ = 2;
    failing_save_ = 2;
    send(run(13, 28));
    EXPECT_EQ(next_request(), "get_chain 29");
    send(run(29, 44));
    if (GetParam()) {
      send(run(45, 60));
      EXPECT_EQ(next_request(), "get_chain 45");
    }
    open_gate();
  }
  // The session asked back from below the first run's tip and nothing else, then read on
  // until the peer hung up, the node left at that run.
  void expect_asked_back_from_the_first_run() {
    const uint32_t back = p2p::headers_and_chain_back_from(28, 29);
    EXPECT_EQ(next_request(), "get_headers " + std::to_string(back));
    EXPECT_EQ(next_request(), "get_chain " + std::to_string(back));
    send(p2p::msg::Ping{7});
    EXPECT_EQ(next_request(), "pong");
    EXPECT_EQ(hang_up().full_text(), p2p::kPeerClosed);
    EXPECT_EQ(local_height(), 28u);
    EXPECT_EQ(report_.chains_adopted, 1u);
    EXPECT_EQ(report_.blocks_connected, 16u);
  }
  void open_gate() {
    if (gate_open_) return;
    gate_open_ = true;
    gate_.set_value();
  }
  void note(std::string event) {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_.push_back(std::move(event));
  }

  // The save with this number (from 1) waits for gate_, and the one with failing_save_ fails
  // with failure_text_. Set before the first run is sent; atomic because the only order
  // between the test thread and the saving thread is the socket, which the thread checker
  // cannot see, and the text is written before them so that reading them orders it too.
  std::atomic<int> gated_save_{0};
  std::atomic<int> failing_save_{0};
  std::string failure_text_;
  std::promise<void> gate_;
  bool gate_open_ = false;
  std::atomic<int> save_attempts_{0};
  // Saves that went through, by tip, and chain pushes, in their order.
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::unique_ptr<test::ChainBuilder> peer_chain_;
  std::unique_ptr<p2p::FrameReader> reader_;
  std::thread session_thread_;
  std::optional<Error> ended_;
};

TEST_P(CatchUpPipelineTest, FullRunsGiveTheSameChainAndRequestsWhetherReadAheadOrNot) {
  send(run(13, 28));
  EXPECT_EQ(next_request(), "get_chain 29");
  send(run(29, 44));
  EXPECT_EQ(next_request(), "get_chain 45");
  send(run(45, 60));
  EXPECT_EQ(next_request(), "get_chain 61");
  send(p2p::msg::Ping{7});
  EXPECT_EQ(next_request(), "pong");  // nothing else was asked for in between
  const Error ended = hang_up();
  EXPECT_EQ(ended.full_text(), p2p::kPeerClosed);
  EXPECT_EQ(local_height(), 60u);
  EXPECT_EQ(report_.chains_adopted, 3u);
  EXPECT_EQ(report_.blocks_connected, 48u);
  EXPECT_EQ(saves_, 3);
  EXPECT_EQ(chain_pushes_, 3);
  // Each run is pushed only once it is saved, and the next one is saved after that.
  EXPECT_EQ(events_, (std::vector<std::string>{"save 28", "push", "save 44", "push", "save 60", "push"}));
  EXPECT_EQ(session_->state.requested_from_height, 61u);
  EXPECT_EQ(session_->state.request_local_height, 60u);
}

// The save of the second run fails while the third, read ahead, is validated on top of it
// (or, should the save end first, before the third is looked at): the session ends with the
// save's error, the node stays at the first run, and nothing of the second or third is
// counted, pushed or asked after.
TEST_P(CatchUpPipelineTest, ASaveThatFailsWhileTheNextRunIsValidatedEndsWithItsError) {
  fail_second_save_while_third_is_read("disk full");
  session_thread_.join();
  ASSERT_TRUE(ended_.has_value());
  EXPECT_EQ(ended_->full_text(), "disk full");
  EXPECT_EQ(local_height(), 28u);
  EXPECT_EQ(report_.chains_adopted, 1u);
  EXPECT_EQ(report_.blocks_connected, 16u);
  EXPECT_EQ(events_, (std::vector<std::string>{"save 28", "push"}));
  EXPECT_EQ(session_->state.requested_from_height, 29u);
  ASSERT_TRUE(pair_.b.shutdown_both().ok());
  EXPECT_EQ(next_request().rfind("error: ", 0), 0u) << "the peer was asked for more";
}

// The engine refuses the second run's save while the third is validated: the session asks
// back from below its tip as it does for any refused run, drops the third unhandled and reads
// on.
TEST_P(CatchUpPipelineTest, ARefusedSaveWhileTheNextRunIsValidatedAsksBackAndDropsIt) {
  fail_second_save_while_third_is_read("stale Zori Rorev Avuroz persistence rejected: the committed chain has more work");
  expect_asked_back_from_the_first_run();
  EXPECT_EQ(events_, (std::vector<std::string>{"save 28", "push"}));
}

// The second run does not connect while the third, asked for ahead of its turn, is already on
// its way: the session asks back from below its tip as it always did, and the third run is
// dropped unhandled.
TEST_P(CatchUpPipelineTest, ABadSecondRunStopsThereWhileTheThirdIsReadAhead) {
  test::ChainBuilder other(test::regtest_test_config());
  other.set_time_step(61);
  ASSERT_TRUE(other.mine_empty_blocks(44, test::fixed_key(3)).ok());
  p2p::msg::Chain bad = run(29, 44);
  bad.blocks[5] = other.blocks()[34];
  send(run(13, 28));
  EXPECT_EQ(next_request(), "get_chain 29");
  send(bad);
  if (GetParam()) {
    EXPECT_EQ(next_request(), "get_chain 45");
    send(run(45, 60));
  }
  expect_asked_back_from_the_first_run();
  EXPECT_EQ(saves_, 1);
}

// The peer hangs up while the next run is being read: the run that arrived stays committed and
// the session ends with the disconnect, as a read after the commit would have seen it.
TEST_P(CatchUpPipelineTest, ADisconnectWhileReadingAheadEndsTheSessionAsBefore) {
  send(run(13, 28));
  EXPECT_EQ(next_request(), "get_chain 29");
  const Error ended = hang_up();
  EXPECT_EQ(ended.full_text(), p2p::kPeerClosed);
  EXPECT_EQ(ended.kind(), ErrorKind::kUnexpectedEof);
  EXPECT_EQ(local_height(), 28u);
  EXPECT_EQ(report_.chains_adopted, 1u);
  EXPECT_EQ(saves_, 1);
}

// A save that fails for another reason than a refusal ends the session with its error while
// the next run is being read; the read is stopped, not waited for.
TEST_P(CatchUpPipelineTest, AFailedSaveEndsTheSessionWithItsError) {
  saves_fail_.store(true);
  send(run(13, 28));
  if (GetParam()) EXPECT_EQ(next_request(), "get_chain 29");
  session_thread_.join();
  EXPECT_EQ(ended_->full_text(), "disk full");
  EXPECT_EQ(local_height(), 12u);
  EXPECT_EQ(report_.chains_adopted, 0u);
}

INSTANTIATE_TEST_SUITE_P(ReadAheadOrNot, CatchUpPipelineTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Pipelined" : "Sequential";
                         });

}  // namespace
}  // namespace orv::sync
