// The dispatcher against a scripted peer on loopback: each kind, its answers and its limits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "dispatch_fixture.h"
#include "mempool/admission.h"
#include "p2p/transport/frame_prefetch.h"
#include "storage/commit.h"
#include "storage/storage_counters.h"
#include "storage/load_chain.h"
#include "records/hashing.h"
#include "util/clock.h"

namespace orv::p2p::testing {
namespace {

using Kinds = std::vector<std::string>;

uint32_t get_chain_from(const WireMessage& m) { return std::get<msg::GetChain>(m).from_height; }

TEST(DispatchVersionTest, RefusalsAndRoles) {
  DispatchHarness h(spendable_chain(3));
  VersionMessage old = h.version_from_peer(3, h.hash_at(3));
  old.protocol = 1;
  Status refused = h.dispatch(old);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unsupported protocol 1");
  EXPECT_EQ(h.state_.node_id, "");

  VersionMessage foreign = h.version_from_peer(3, h.hash_at(3));
  foreign.network = "testnet";
  foreign.magic = "other";
  EXPECT_EQ(h.dispatch(foreign).error().message(), "network mismatch");

  VersionMessage submitter = h.version_from_peer(3, h.hash_at(3));
  submitter.role = " tx-submit ";
  ASSERT_TRUE(h.dispatch(submitter).ok());
  EXPECT_EQ(h.state_.role, " tx-submit ");
  EXPECT_TRUE(h.records_->entries.empty());
  EXPECT_TRUE(h.handles_.peer_set->addresses.empty());
  EXPECT_EQ(h.sent_kinds(), Kinds{"inv"});
}

// A higher peer is asked on the tip Inv that follows its Version, after any run it pushes
// before that Inv: asked on the Version, it would send that run twice.
TEST(DispatchVersionTest, AHigherPeerIsAskedAndALowerOneIsServed) {
  DispatchHarness h(spendable_chain(6));
  ASSERT_TRUE(h.dispatch(h.version_from_peer(9, std::string(64, 'c'))).ok());
  EXPECT_EQ(h.sent_kinds(), Kinds{"inv"});
  ASSERT_TRUE(h.dispatch(msg::Inv{9, std::string(64, 'c'), "1"}).ok());
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(get_chain_from(sent[0]), 7u);
  ASSERT_EQ(h.records_->entries.size(), 1u);
  EXPECT_EQ(h.records_->entries[0].observed_addr, kPeerAddress);
  EXPECT_EQ(h.handles_.peer_set->addresses,
            (std::set<std::string>{std::string(kPeerAddress), "10.9.9.9:17000"}));

  // One block behind on our chain: the tip block. Several behind: one chain message.
  DispatchHarness one(spendable_chain(6));
  ASSERT_TRUE(one.dispatch(one.version_from_peer(5, one.hash_at(5)), false).ok());
  auto pushed = one.sent();
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(std::get<msg::Block>(pushed[0]).block, one.builder_.blocks()[6]);
  EXPECT_TRUE(one.handles_.peer_set->addresses.count("10.9.9.9:17000"));
  EXPECT_FALSE(one.handles_.peer_set->addresses.count(std::string(kPeerAddress)));  // not dialled

  DispatchHarness far(spendable_chain(6), 3);
  ASSERT_TRUE(far.dispatch(far.version_from_peer(1, far.hash_at(1))).ok());
  auto chain = far.sent();
  ASSERT_EQ(chain.size(), 2u);
  const auto& message = std::get<msg::Chain>(chain[0]);
  EXPECT_EQ(message.start_height, 2u);
  EXPECT_EQ(message.blocks.size(), 3u);

  DispatchHarness other(spendable_chain(6));
  ASSERT_TRUE(other.dispatch(other.version_from_peer(2, std::string(64, 'd'))).ok());
  EXPECT_EQ(other.sent_kinds(), Kinds{"inv"});  // another branch gets nothing pushed
}

// A run the peer asked for is not pushed to it again while it is on its way, nor the run
// below one it asked for ahead of its tip (it asks ahead while it validates that run); a run
// above the one it asked for (it asked back from below its tip), or any run after the tip
// moved, is.
TEST(DispatchVersionTest, ARunSentInAnswerIsNotPushedAgain) {
  struct Case {
    std::optional<uint32_t> answered_from;
    uint32_t peer_height;
    bool tip_moved;
    Kinds after_version;
  };
  const Case cases[] = {
      {std::nullopt, 1, false, {"chain", "inv"}},
      {2u, 1, false, {"inv"}},
      {3u, 1, false, {"inv"}},
      {2u, 3, false, {"chain", "inv"}},
      {2u, 1, true, {"chain", "inv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "answered from " << c.answered_from.value_or(0) << ", peer at "
                                      << c.peer_height << (c.tip_moved ? ", tip moved" : ""));
    test::ChainBuilder longer = spendable_chain(7);
    test::ChainBuilder shorter(longer.config());
    for (uint32_t i = 1; i <= 6; ++i) ASSERT_TRUE(shorter.append(longer.blocks()[i]).ok());
    DispatchHarness h(c.tip_moved ? shorter : longer, 3);
    if (c.answered_from) {
      ASSERT_TRUE(h.dispatch(msg::GetChain{*c.answered_from}).ok());
      EXPECT_EQ(h.sent_kinds(), Kinds{"chain"});
    }
    if (c.tip_moved) h.handles_.live_chain->chain = test::in_memory_chain(longer);
    ASSERT_TRUE(h.dispatch(h.version_from_peer(c.peer_height, h.hash_at(c.peer_height))).ok());
    EXPECT_EQ(h.sent_kinds(), c.after_version);
  }
}

// Two nodes that dialled each other hold two sessions. A run answered on one is not pushed on
// the other while it is on its way, and a run asked for on one is not asked for again on the
// other from the same tip; once the session that answered or asked has ended, or for a peer
// of another node id or host, the other session pushes and asks as a lone one does.
TEST(DispatchVersionTest, TheSessionsWithOneNodeShareWhatTheyAnsweredAndAsked) {
  struct Case {
    const char* what;
    const char* node_id;  // of the second session's peer; null: the first one's
    std::string_view address;
    bool first_ended;
    Kinds pushed, asked;
  };
  const Kinds lone_push{"chain", "inv"}, lone_ask{"inv", "get_chain"};
  const Case cases[] = {
      {"same node", nullptr, kPeerAddress, false, {"inv"}, {"inv"}},
      {"same node, another port", nullptr, "10.1.2.3:1", false, {"inv"}, {"inv"}},
      {"another node", "ffeeddccbbaa99887766554433221100", kPeerAddress, false, lone_push, lone_ask},
      {"same node id, another host", nullptr, "10.9.8.7:17000", false, lone_push, lone_ask},
      {"first session ended", nullptr, kPeerAddress, true, lone_push, lone_ask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto on = [&](DispatchHarness& h, PeerSessionState& session, WireMessage m, std::string_view address) {
      return dispatch_peer_message(h.config_, address, std::move(m), h.pair_.a, h.handles_, session, true);
    };
    auto second_version = [&](const DispatchHarness& h, uint32_t height, std::string tip) {
      VersionMessage v = h.version_from_peer(height, std::move(tip));
      if (c.node_id) v.node_id = c.node_id;
      return v;
    };
    DispatchHarness serve(spendable_chain(7), 3);
    auto first = std::make_unique<PeerSessionState>();
    ASSERT_TRUE(on(serve, *first, serve.version_from_peer(7, serve.hash_at(7)), kPeerAddress).ok());
    ASSERT_TRUE(on(serve, *first, msg::GetChain{2}, kPeerAddress).ok());
    EXPECT_EQ(serve.sent_kinds(), (Kinds{"inv", "chain"}));
    if (c.first_ended) first.reset();
    PeerSessionState second;
    ASSERT_TRUE(on(serve, second, second_version(serve, 1, serve.hash_at(1)), c.address).ok());
    EXPECT_EQ(serve.sent_kinds(), c.pushed);

    // The same from the other side: this node behind, asking.
    DispatchHarness ask(spendable_chain(3));
    const msg::Inv tip{9, std::string(64, 'c'), "1"};
    auto asker = std::make_unique<PeerSessionState>();
    ASSERT_TRUE(on(ask, *asker, ask.version_from_peer(9, tip.tip_hash), kPeerAddress).ok());
    ASSERT_TRUE(on(ask, *asker, tip, kPeerAddress).ok());
    EXPECT_EQ(ask.sent_kinds(), lone_ask);
    if (c.first_ended) asker.reset();
    PeerSessionState other;
    ASSERT_TRUE(on(ask, other, second_version(ask, 9, tip.tip_hash), c.address).ok());
    ASSERT_TRUE(on(ask, other, tip, c.address).ok());
    EXPECT_EQ(ask.sent_kinds(), c.asked);
  }
}

// While another thread holds the catch-up writer a better peer is not asked for its chain:
// the answer could not be taken. Its next announcement asks once the writer is free.
TEST(DispatchInvTest, NoChainIsAskedForWhileACatchUpRunsElsewhere) {
  DispatchHarness h(spendable_chain(4));
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    auto guard = h.writer_.acquire(false, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(guard.ok());
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  ASSERT_TRUE(h.dispatch(msg::Inv{8, std::string(64, 'e'), "1"}).ok());
  ASSERT_TRUE(h.dispatch(h.version_from_peer(8, std::string(64, 'e'))).ok());
  EXPECT_EQ(h.sent_kinds(), Kinds{"inv"});
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  holder.join();
  ASSERT_TRUE(h.dispatch(msg::Inv{8, std::string(64, 'e'), "1"}).ok());
  EXPECT_EQ(h.sent_kinds(), Kinds{"get_chain"});
}

TEST(DispatchInvTest, AnnouncementsAndTheRepeatFilter) {
  struct Case {
    uint32_t local;
    uint32_t announced;
    bool same_hash;
    std::optional<uint32_t> from;
  };
  const Case cases[] = {
      {10, 10, true, std::nullopt}, {10, 10, false, 2u}, {5, 5, false, 0u},
      {10, 9, false, std::nullopt}, {10, 14, false, 11u},
  };
  for (const Case& c : cases) {
    DispatchHarness h(spendable_chain(c.local));
    const std::string hash = c.same_hash ? h.hash_at(c.local) : std::string(64, 'e');
    ASSERT_TRUE(h.dispatch(msg::Inv{c.announced, hash, "1"}).ok());
    auto sent = h.sent();
    if (!c.from) {
      EXPECT_TRUE(sent.empty()) << c.local << " " << c.announced;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.local << " " << c.announced;
    EXPECT_EQ(get_chain_from(sent[0]), *c.from);
    EXPECT_EQ(h.state_.height, c.announced);
  }

  DispatchHarness h(spendable_chain(4));
  ASSERT_TRUE(h.dispatch(msg::Inv{8, std::string(64, 'e'), "1"}).ok());
  ASSERT_TRUE(h.dispatch(msg::Inv{9, std::string(64, 'f'), "1"}).ok());
  EXPECT_EQ(h.sent_kinds(), Kinds{"get_chain"});
  // 29 whole seconds still filter; 30 do not.
  auto& at = *h.state_.requested_at;
  const chain::ChainState chain = h.live();
  auto again = request_chain_from_peer(h.pair_.a, chain, 9, std::string(64, 'f'), h.state_,
                                       at + std::chrono::milliseconds(29999));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  again = request_chain_from_peer(h.pair_.a, chain, 9, std::string(64, 'f'), h.state_,
                                  at + std::chrono::seconds(30));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again);
}

TEST(DispatchRequestTest, BackOffAndCatchUpRanges) {
  struct Back {
    uint32_t tip;
    uint32_t target;
    uint32_t from;
  };
  for (const Back& b : {Back{100, 101, 92}, Back{100, 99, 92}, Back{100, 90, 60}, Back{5, 6, 0},
                        Back{100000, 10, 100000 - 8192}, Back{4'000'000'000u, 1, 4'000'000'000u - 8192}}) {
    EXPECT_EQ(headers_and_chain_back_from(b.tip, b.target), b.from) << b.tip << " " << b.target;
  }
  EXPECT_EQ(catch_up_from_height(100, 99), 92u);
  EXPECT_EQ(catch_up_from_height(100, 50), 0u);
  EXPECT_EQ(catch_up_from_height(100, 0), std::nullopt);
  EXPECT_EQ(catch_up_from_height(100, 120), 92u);
  EXPECT_EQ(catch_up_from_height(0, 5), 0u);

  DispatchHarness h(spendable_chain(3));
  ASSERT_TRUE(request_headers_and_chain_back(h.pair_.a, 3, 4).ok());
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<msg::GetHeaders>(sent[0]).from_height, 0u);
  EXPECT_EQ(get_chain_from(sent[1]), 0u);

  config::Config regtest = test::regtest_test_config();
  regtest.p2p.bootnodes = {"tcp://10.0.0.5:18444"};
  EXPECT_TRUE(is_regtest_bootnode_peer(regtest, " tcp://10.0.0.5:18444"));
  EXPECT_FALSE(is_regtest_bootnode_peer(regtest, "10.0.0.6:18444"));
  regtest.network.name = "testnet";
  EXPECT_FALSE(is_regtest_bootnode_peer(regtest, "10.0.0.5:18444"));
}

TEST(DispatchChainTest, ChainMessages) {
  test::ChainBuilder longer = spendable_chain(8);
  test::ChainBuilder base(longer.config());
  for (uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(base.append(longer.blocks()[i]).ok());
  auto run = [&](uint32_t from, uint32_t to) {
    return std::vector<chain::Block>(longer.blocks().begin() + from, longer.blocks().begin() + to + 1);
  };

  DispatchHarness limit(base, 3);
  EXPECT_EQ(limit.dispatch(msg::Chain{6, run(6, 8)}).ok(), true);  // exactly the limit
  EXPECT_EQ(limit.dispatch(msg::Chain{2, run(2, 5)}).error().message(),
            "too many blocks in chain message");

  DispatchHarness h(base);
  ASSERT_TRUE(h.dispatch(msg::Chain{0, {}}).ok());
  ASSERT_TRUE(h.dispatch(msg::Chain{2, run(2, 4)}).ok());  // all held, nothing announced higher
  EXPECT_TRUE(h.sent().empty());
  ASSERT_TRUE(h.dispatch(msg::Chain{7, run(7, 8)}).ok());  // a gap
  auto gap = h.sent();
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(get_chain_from(gap[0]), 6u);
  EXPECT_EQ(chain::chain_tip_height(h.live()), 5u);

  // Adopted: saved, published, diffused; the peer announced more, so the rest is asked for.
  h.state_.height = 20;
  h.state_.tip_hash = std::string(64, 'a');
  h.state_.requested_at.reset();
  h.handles_.mempool_dirty->store(true);
  ASSERT_TRUE(h.dispatch(msg::Chain{4, run(4, 7)}).ok());
  EXPECT_EQ(chain::chain_tip_height(h.live()), 7u);
  ASSERT_EQ(h.save_.saved.size(), 1u);
  EXPECT_EQ(chain::chain_tip_height(h.save_.saved[0]), 7u);
  EXPECT_EQ(h.diffusion_.chain_diffusions, 1);
  EXPECT_FALSE(h.handles_.mempool_dirty->load());
  auto more = h.sent();
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(get_chain_from(more[0]), 8u);
}

TEST(DispatchChainTest, ARefusalByStorageIsNotAFaultOfThePeer) {
  test::ChainBuilder longer = spendable_chain(7);
  test::ChainBuilder base(longer.config());
  for (uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(base.append(longer.blocks()[i]).ok());
  DispatchHarness h(base);
  h.save_.fail = true;
  h.save_.failure = "stale Zori Rorev Avuroz persistence rejected: candidate #7";
  h.state_.height = 7;
  ASSERT_TRUE(h.dispatch(msg::Chain{6, {longer.blocks()[6], longer.blocks()[7]}}).ok());
  EXPECT_EQ(chain::chain_tip_height(h.live()), 5u);
  EXPECT_EQ(h.sent_kinds(), Kinds{"get_chain"});  // catch-up from below the run

  h.save_.failure = "disk full";
  Status failed = h.dispatch(msg::Chain{6, {longer.blocks()[6], longer.blocks()[7]}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk full");
}

// A save held until the test or the next adoption lets it go; each save answers the next
// failure text in turn ("" or none left: it succeeds).
struct GatedSave {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int started = 0;
  std::vector<std::string> failures;
  std::vector<chain::ChainState> saved;

  storage::ChainSaver saver() {
    return [this](const config::Config&, const chain::ChainState& chain) -> Status {
      std::unique_lock lock(mutex);
      const size_t turn = static_cast<size_t>(started++);
      changed.notify_all();
      // A dispatcher that waited for this save itself would never let it go: it fails then.
      if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return open; })) {
        return Error("the save was never let go");
      }
      if (turn < failures.size() && !failures[turn].empty()) return Error(failures[turn]);
      saved.push_back(chain);
      return {};
    };
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_started(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return started >= count; });
  }
  size_t saves_done() {
    std::lock_guard lock(mutex);
    return saved.size();
  }
};

// Lets a held save go however the test ends, so that the dispatcher's save thread is joined.
struct LetGo {
  GatedSave& gate;
  ~LetGo() { gate.let_go(); }
};

// Forwards every call to the real service; a test overrides what it watches.
class ForwardingSync : public ChainSyncService {
 public:
  explicit ForwardingSync(std::shared_ptr<ChainSyncService> real) : real_(std::move(real)) {}
  Result<std::shared_ptr<void>> try_catchup_writer(std::chrono::milliseconds b) override {
    return real_->try_catchup_writer(b);
  }
  Result<bool> adopt_chain_segment(chain::ChainState& chain, uint32_t start,
                                   std::vector<chain::Block> blocks, const config::Config& config,
                                   bool allow) override {
    return real_->adopt_chain_segment(chain, start, std::move(blocks), config, allow);
  }
  Result<bool> switch_to_heavier_chain(chain::ChainState& chain, chain::ChainState candidate,
                                       const config::Config& config, bool allow) override {
    return real_->switch_to_heavier_chain(chain, std::move(candidate), config, allow);
  }
  bool is_storage_refusal(const Error& e) override { return real_->is_storage_refusal(e); }

 protected:
  std::shared_ptr<ChainSyncService> real_;
};

// Adoption that notes how many saves were through when the second run's adoption began, and
// only then lets the saves go.
class GateOpeningSync final : public ForwardingSync {
 public:
  GateOpeningSync(std::shared_ptr<ChainSyncService> real, GatedSave& gate)
      : ForwardingSync(std::move(real)), gate_(gate) {}
  Result<bool> adopt_chain_segment(chain::ChainState& chain, uint32_t start,
                                   std::vector<chain::Block> blocks, const config::Config& config,
                                   bool allow) override {
    if (++adoptions == 2) {
      saves_done_at_second = gate_.saves_done();
      gate_.let_go();
    }
    return real_->adopt_chain_segment(chain, start, std::move(blocks), config, allow);
  }

  int adoptions = 0;
  std::optional<size_t> saves_done_at_second;

 private:
  GatedSave& gate_;
};

// A chain of eight blocks and the node's copy of its first two, taken in runs.
struct PeerRuns {
  explicit PeerRuns(uint32_t height) : longer(spendable_chain(height)), base(longer.config()) {
    for (uint32_t i = 1; i <= 2; ++i) EXPECT_TRUE(base.append(longer.blocks()[i]).ok());
  }
  std::vector<chain::Block> run(uint32_t from, uint32_t to) const {
    return std::vector<chain::Block>(longer.blocks().begin() + from, longer.blocks().begin() + to + 1);
  }
  test::ChainBuilder longer;
  test::ChainBuilder base;
};

struct RunsOfEight : PeerRuns {
  RunsOfEight() : PeerRuns(8) {}
};

// A full run from a peer that has more is saved beside the reading: the next run is asked for
// before that save is through and validated while it goes on, and nothing of it is taken
// unless the save went through.
TEST(DispatchChainTest, AFullRunIsSavedWhileTheNextIsAskedForAndValidated) {
  const RunsOfEight runs;
  const test::ChainBuilder& base = runs.base;
  auto run = [&](uint32_t from, uint32_t to) { return runs.run(from, to); };
  struct Case {
    std::string first_save;  // what the save of the first run answers
    uint32_t tip;            // the live tip at the end
    std::optional<std::string> error;
    Kinds sent_after;        // what the second run made the node send
  };
  const std::string stale = "stale Zori Rorev Avuroz persistence rejected: candidate #5";
  const std::vector<Case> cases = {
      {"", 8, std::nullopt, {}},
      {stale, 2, std::nullopt, {"get_chain"}},  // the catch-up from below the refused run
      {"disk full", 2, "disk full", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_save);
    GatedSave gate;
    gate.failures = {c.first_save};
    DispatchHarness h(base, 3);
    const LetGo let_go{gate};
    h.handles_.save = gate.saver();
    auto sync = std::make_shared<GateOpeningSync>(h.handles_.sync, gate);
    h.handles_.sync = sync;
    h.state_.height = 8;
    h.state_.tip_hash = h.hash_at(0);  // any text: the peer's tip is not checked here

    ASSERT_TRUE(h.dispatch(msg::Chain{3, run(3, 5)}).ok());
    ASSERT_TRUE(gate.wait_started(1)) << "the first run's save never began";
    // The save is held: the next run was asked for all the same, and nothing is published.
    const std::vector<WireMessage> asked = h.sent();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(get_chain_from(asked[0]), 6u);
    EXPECT_EQ(chain::chain_tip_height(h.live()), 2u);

    Status second = h.dispatch(msg::Chain{6, run(6, 8)});
    EXPECT_EQ(sync->saves_done_at_second, std::optional<size_t>(0));
    if (c.error) {
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().message(), *c.error);
    } else {
      ASSERT_TRUE(second.ok()) << second.error().full_text();
    }
    EXPECT_EQ(chain::chain_tip_height(h.live()), c.tip);
    EXPECT_EQ(h.sent_kinds(), c.sent_after);
    std::vector<uint32_t> saved_tips;
    for (const chain::ChainState& saved : gate.saved) saved_tips.push_back(chain::chain_tip_height(saved));
    const std::vector<uint32_t> expected_tips = c.tip == 8 ? std::vector<uint32_t>{5, 8} : std::vector<uint32_t>{};
    EXPECT_EQ(saved_tips, expected_tips);
    EXPECT_EQ(h.diffusion_.chain_diffusions, static_cast<int>(expected_tips.size()));
    EXPECT_EQ(h.state_.block_deliveries, expected_tips.size());
  }
}

// A message that reads or changes the chain or its mempool sees a save left running through
// first: the blocks it brought are delivered by the time that message is answered. The
// peer's announcement of its tip (which it sends in answer to each of this node's) and pings
// go on beside the save, the announcement read against the tip the save makes: no run is
// asked for again. So does an empty mempool, which changes nothing.
TEST(DispatchChainTest, OtherMessagesWaitForTheRunBeingSavedAnnouncementsGoOn) {
  test::ChainBuilder longer = spendable_chain(8);
  test::ChainBuilder base(longer.config());
  for (uint32_t i = 1; i <= 2; ++i) ASSERT_TRUE(base.append(longer.blocks()[i]).ok());
  struct Case {
    std::string name;
    std::vector<WireMessage> beside;
    Kinds sent_beside;
  };
  const std::string longer_tip = chain::hash32_to_hex(chain::block_header_hash(longer.blocks()[8].header));
  const std::vector<Case> cases = {
      {"nothing beside", {}, {"get_chain"}},
      {"inv and ping beside", {msg::Inv{8, longer_tip, "1"}, msg::Ping{7}, msg::Pong{3}}, {"get_chain", "pong"}},
      // A peer with no mempool answers a new session's request with an empty one.
      {"an empty mempool beside", {msg::Mempool{}}, {"get_chain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedSave gate;
    DispatchHarness h(base, 3);
    const LetGo let_go{gate};
    h.handles_.save = gate.saver();
    h.state_.height = 8;
    h.state_.tip_hash = h.hash_at(0);
    ASSERT_TRUE(h.dispatch(msg::Chain{3, {longer.blocks()[3], longer.blocks()[4], longer.blocks()[5]}}).ok());
    ASSERT_TRUE(gate.wait_started(1));
    for (const WireMessage& message : c.beside) ASSERT_TRUE(h.dispatch(message).ok());
    EXPECT_EQ(h.state_.block_deliveries, 0u);
    EXPECT_EQ(h.sent_kinds(), c.sent_beside);
    gate.let_go();
    ASSERT_TRUE(h.dispatch(msg::GetMempool{}).ok());
    EXPECT_EQ(h.state_.block_deliveries, 1u);
    EXPECT_EQ(chain::chain_tip_height(h.live()), 5u);
    EXPECT_EQ(h.sent_kinds(), Kinds{"mempool"});
  }
}

// Adoption that runs a step of the test before the first run is validated, and can refuse it.
class BeforeFirstAdoption final : public ForwardingSync {
 public:
  BeforeFirstAdoption(std::shared_ptr<ChainSyncService> real, std::function<void()> step, bool refuse)
      : ForwardingSync(std::move(real)), step_(std::move(step)), refuse_(refuse) {}
  Result<bool> adopt_chain_segment(chain::ChainState& chain, uint32_t start,
                                   std::vector<chain::Block> blocks, const config::Config& config,
                                   bool allow) override {
    if (++adoptions_ == 1) {
      step_();
      if (refuse_) return false;
    }
    return real_->adopt_chain_segment(chain, start, std::move(blocks), config, allow);
  }

 private:
  std::function<void()> step_;
  bool refuse_;
  int adoptions_ = 0;
};

// The run after a full one is asked for before that one is validated, and read and decoded
// from the session's reader meanwhile; it is taken when the run before it took the tip to
// where it follows, and dropped unhandled when it did not.
TEST(DispatchChainTest, TheNextRunIsAskedForAndReadWhileAFullRunIsValidated) {
  const RunsOfEight runs;
  const test::ChainBuilder& base = runs.base;
  auto run = [&](uint32_t from, uint32_t to) { return runs.run(from, to); };
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the first run refused" : "the first run taken");
    DispatchHarness h(base, 3);
    // What the peer sends reaches the node's own reader.
    test::SocketPair inbound = test::loopback_socket_pair();
    FrameReader node_reader = new_frame_reader(std::move(inbound.b));
    h.state_.reader = &node_reader;
    h.state_.height = 8;
    h.state_.tip_hash = h.hash_at(0);
    Kinds asked_before_validation;
    bool read_before_validation = false;
    h.handles_.sync = std::make_shared<BeforeFirstAdoption>(
        h.handles_.sync,
        [&] {
          asked_before_validation = h.sent_kinds();
          ASSERT_TRUE(serialize_wire_message(inbound.a, msg::Chain{6, run(6, 8)}).ok());
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!(h.state_.ahead && h.state_.ahead->ready()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
          read_before_validation = h.state_.ahead && h.state_.ahead->ready();
        },
        refused);

    ASSERT_TRUE(h.dispatch(msg::Chain{3, run(3, 5)}).ok());
    EXPECT_EQ(asked_before_validation, Kinds{"get_chain"});
    EXPECT_TRUE(read_before_validation) << "the next run was not read while the first was validated";
    Result<WireMessage> next = next_peer_frame(node_reader, h.config_.p2p.max_message_bytes, h.state_);
    ASSERT_TRUE(next.ok()) << next.error().full_text();
    ASSERT_TRUE(std::holds_alternative<msg::Chain>(*next));
    EXPECT_FALSE(h.state_.ahead);
    (void)h.sent();
    ASSERT_TRUE(h.dispatch(std::move(*next)).ok());
    EXPECT_EQ(chain::chain_tip_height(h.live()), refused ? 2u : 8u);
    // Dropped unhandled: nothing more is asked for it.
    if (refused) EXPECT_EQ(h.sent_kinds(), Kinds{});
  }
}

// The peer announces its tip beside every answer, and its addresses on a new session: the
// read ahead reads on past such frames to the run, so that the run does not wait in the socket until the run before it is validated;
// and past one run from another height (a peer that pushed the run this node asked for sends
// it again in answer to the request). The session takes them all in the order they came.
TEST(DispatchChainTest, TheRunAskedAheadIsReadPastTheAnnouncementsBeforeIt) {
  const RunsOfEight runs;
  auto run = [&](uint32_t from, uint32_t to) { return runs.run(from, to); };
  const std::string announced = chain::hash32_to_hex(chain::block_header_hash(runs.base.blocks()[0].header));
  struct Case {
    std::string name;
    std::vector<WireMessage> sent;
    size_t read_ahead;  // of `sent`, read before the run below them is validated
  };
  const std::vector<Case> cases = {
      {"announcements", {msg::Inv{8, announced, "1"}, msg::Ping{4}, msg::Chain{6, run(6, 8)}}, 3},
      // A peer on a new session gossips its addresses too.
      {"addresses", {msg::Inv{8, announced, "1"}, msg::Addr{{"10.1.0.1:17000"}}, msg::Chain{6, run(6, 8)}}, 3},
      {"the run again", {msg::Inv{8, announced, "1"}, msg::Chain{3, run(3, 5)}, msg::Chain{6, run(6, 8)}}, 3},
      {"two other runs", {msg::Chain{3, run(3, 5)}, msg::Chain{1, run(1, 3)}, msg::Chain{6, run(6, 8)}}, 2},
      // The answer to a new session's request for the peer's mempool.
      {"a mempool", {msg::Inv{8, announced, "1"}, msg::Mempool{}, msg::Chain{6, run(6, 8)}}, 3},
      {"two mempools", {msg::Mempool{}, msg::Mempool{}, msg::Chain{6, run(6, 8)}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchHarness h(runs.base, 3);
    test::SocketPair inbound = test::loopback_socket_pair();
    FrameReader node_reader = new_frame_reader(std::move(inbound.b));
    h.state_.reader = &node_reader;
    h.state_.height = 8;
    h.state_.tip_hash = h.hash_at(0);
    h.state_.identified = true;  // past the peer's Version, as a session that takes addresses
    size_t read_before_validation = 0;
    h.handles_.sync = std::make_shared<BeforeFirstAdoption>(
        h.handles_.sync,
        [&] {
          for (const WireMessage& message : c.sent) ASSERT_TRUE(serialize_wire_message(inbound.a, message).ok());
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (h.state_.ahead && h.state_.ahead->queued() < c.read_ahead &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
          read_before_validation = h.state_.ahead ? h.state_.ahead->queued() : 0;
        },
        false);

    ASSERT_TRUE(h.dispatch(msg::Chain{3, run(3, 5)}).ok());
    EXPECT_EQ(read_before_validation, c.read_ahead) << "the frames were not read while the run before them was validated";
    std::vector<size_t> kinds;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      Result<WireMessage> next = next_peer_frame(node_reader, h.config_.p2p.max_message_bytes, h.state_);
      ASSERT_TRUE(next.ok()) << next.error().full_text();
      kinds.push_back(next->index());
      Status handled = h.dispatch(std::move(*next));
      ASSERT_TRUE(handled.ok()) << handled.error().full_text();
    }
    std::vector<size_t> expected;
    for (const WireMessage& message : c.sent) expected.push_back(message.index());
    EXPECT_EQ(kinds, expected);
    EXPECT_FALSE(h.state_.ahead) << "the reader is the session's again after the run";
    EXPECT_EQ(chain::chain_tip_height(h.live()), 8u);
  }
}

// Adoption that says when it is through.
class AdoptionEnd final : public ForwardingSync {
 public:
  explicit AdoptionEnd(std::shared_ptr<ChainSyncService> real) : ForwardingSync(std::move(real)) {}
  Result<bool> adopt_chain_segment(chain::ChainState& chain, uint32_t start,
                                   std::vector<chain::Block> blocks, const config::Config& config,
                                   bool allow) override {
    auto out = real_->adopt_chain_segment(chain, start, std::move(blocks), config, allow);
    ++adopted;
    return out;
  }
  std::atomic<int> adopted{0};
};

// The last run of a catch-up, which the session saves before it reads on, has its journal
// lines written while it is validated: after the save of the full run below it went through,
// and through before its own save begins. A run below that was not saved has nothing written
// for the run above it.
TEST(DispatchChainTest, TheLastRunsLinesAreWrittenAheadAfterTheRunBelowIsSaved) {
  const PeerRuns runs(34);
  const test::ChainBuilder& base = runs.base;
  auto run = [&](uint32_t from, uint32_t to) { return runs.run(from, to); };
  for (const bool below_saved : {true, false}) {
    SCOPED_TRACE(below_saved ? "the run below is saved" : "the save of the run below fails");
    DispatchHarness h(base, 16);
    auto sync = std::make_shared<AdoptionEnd>(h.handles_.sync);
    h.handles_.sync = sync;
    h.state_.height = 34;
    h.state_.tip_hash = h.hash_at(0);
    std::mutex mutex;
    std::vector<std::string> events;  // guarded by mutex
    auto note = [&](std::string event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    };
    const storage::ChainSaver save = h.handles_.save;
    h.handles_.save = [&, save](const config::Config& config, const chain::ChainState& chain) {
      note(fmt::format("save {}", chain::chain_tip_height(chain)));
      if (!below_saved) return Status(Error("disk full"));
      return save(config, chain);
    };
    int forgotten = 0;
    h.handles_.write_ahead = [&](const config::Config&, const chain::ChainState& chain,
                                 std::span<const chain::Block> blocks) {
      if (blocks.empty()) {
        ++forgotten;  // once the run's save is over, on the session's thread
        return;
      }
      // Held until the run is validated and a while after: its save must wait for these
      // lines all the same, and one that did not would begin meanwhile.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (sync->adopted < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      const auto grace = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (events.size() > 1 || std::chrono::steady_clock::now() > grace) break;
        }
        std::this_thread::yield();
      }
      note(fmt::format("ahead {} from {}", blocks.size(), chain::chain_tip_height(chain)));
    };

    ASSERT_TRUE(h.dispatch(msg::Chain{3, run(3, 18)}).ok());
    Status last = h.dispatch(msg::Chain{19, run(19, 34)});
    const std::vector<std::string> expected =
        below_saved ? std::vector<std::string>{"save 18", "ahead 16 from 18", "save 34"}
                    : std::vector<std::string>{"save 18"};
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, expected);
    EXPECT_EQ(forgotten, 1);
    if (below_saved) {
      ASSERT_TRUE(last.ok()) << last.error().full_text();
      EXPECT_EQ(chain::chain_tip_height(h.live()), 34u);
    } else {
      EXPECT_FALSE(last.ok());
    }
  }
}

// Between a saved full run and the run asked for after it the session keeps the catch-up
// writer, so that another session does not ask the same run meanwhile; the run, or a quiet
// read, lets it go.
TEST(DispatchChainTest, TheWriterIsKeptForTheRunAskedAheadUntilItIsHandledOrThePeerFallsQuiet) {
  const RunsOfEight runs;
  auto run = [&](uint32_t from, uint32_t to) { return runs.run(from, to); };
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "the peer falls quiet" : "the run comes");
    DispatchHarness h(runs.base, 3);
    h.state_.height = 8;
    h.state_.tip_hash = h.hash_at(0);
    auto free_elsewhere = [&] {
      bool free = false;
      std::thread other([&] {
        auto guard = h.writer_.acquire(false, std::chrono::steady_clock::now() + std::chrono::seconds(60));
        free = guard.ok() && guard->outcome() == sync::WriterOutcome::kAcquired;
      });
      other.join();
      return free;
    };
    ASSERT_TRUE(h.dispatch(msg::Chain{3, run(3, 5)}).ok());
    ASSERT_TRUE(h.dispatch(msg::GetMempool{}).ok());  // sees the save through
    EXPECT_EQ(chain::chain_tip_height(h.live()), 5u);
    EXPECT_FALSE(free_elsewhere()) << "the writer went while the run asked ahead was awaited";
    if (quiet) {
      ASSERT_TRUE(settle_chain_save(h.config_, h.pair_.a, h.state_).ok());
    } else {
      ASSERT_TRUE(h.dispatch(msg::Chain{6, run(6, 8)}).ok());
      EXPECT_EQ(chain::chain_tip_height(h.live()), 8u);
    }
    EXPECT_TRUE(free_elsewhere());
  }
}

// A peer that pauses while the run asked for ahead is awaited leaves the legacy export held:
// the chain is exported once the catch-up's last run is in, not half-way as well. A request
// older than its 29 s lets the export go.
TEST(DispatchChainTest, APauseOfThePeerKeepsTheExportHeldWhileTheRunAskedAheadIsAwaited) {
  const RunsOfEight runs;
  const test::ChainBuilder& base = runs.base;
  auto run = [&](uint32_t from, uint32_t to) { return runs.run(from, to); };
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "the request is stale" : "the request stands");
    DispatchHarness h(base, 3);
    h.state_.height = 8;
    h.state_.tip_hash = h.hash_at(0);
    ASSERT_TRUE(h.dispatch(msg::Chain{3, run(3, 5)}).ok());
    ASSERT_TRUE(h.state_.export_hold);
    if (stale) *h.state_.requested_at -= std::chrono::seconds(30);
    ASSERT_TRUE(settle_chain_save(h.config_, h.pair_.a, h.state_).ok());
    EXPECT_EQ(static_cast<bool>(h.state_.export_hold), !stale);
    ASSERT_TRUE(h.dispatch(msg::Chain{6, run(6, 8)}).ok());
    EXPECT_EQ(chain::chain_tip_height(h.live()), 8u);
    EXPECT_FALSE(h.state_.export_hold);  // the last run decides the export
  }
}

// Adoption that lets another session admit a transaction to the live chain meanwhile.
class InterleavingSync final : public ForwardingSync {
 public:
  InterleavingSync(std::shared_ptr<ChainSyncService> real, std::shared_ptr<storage::LiveChainEntry> live,
                   chain::Transaction tx, config::Config config)
      : ForwardingSync(std::move(real)), live_(std::move(live)), tx_(std::move(tx)), config_(std::move(config)) {}
  Result<bool> adopt_chain_segment(chain::ChainState& chain, uint32_t start,
                                   std::vector<chain::Block> blocks, const config::Config& config,
                                   bool allow) override {
    auto out = real_->adopt_chain_segment(chain, start, std::move(blocks), config, allow);
    auto guard = live_->mutex.lock();
    EXPECT_TRUE(mempool::admit_transaction_to_mempool(live_->chain, tx_, config_).ok());
    return out;
  }

 private:
  std::shared_ptr<storage::LiveChainEntry> live_;
  chain::Transaction tx_;
  config::Config config_;
};

TEST(DispatchChainTest, TransactionsAdmittedDuringAnAdoptionAreKept) {
  test::ChainBuilder longer = spendable_chain(12);
  test::ChainBuilder base(longer.config());
  for (uint32_t i = 1; i <= 11; ++i) ASSERT_TRUE(base.append(longer.blocks()[i]).ok());
  const chain::Transaction late = spends(base, 1)[0];
  {
    // Admitted while the segment is validated: the saved chain takes it in.
    DispatchHarness h(base);
    h.handles_.sync = std::make_shared<InterleavingSync>(h.handles_.sync, h.handles_.live_chain,
                                                         late, h.config_);
    ASSERT_TRUE(h.dispatch(msg::Chain{12, {longer.blocks()[12]}}).ok());
    const chain::ChainState live = h.live();
    EXPECT_EQ(chain::chain_tip_height(live), 12u);
    ASSERT_EQ(live.mempool->size(), 1u);
    EXPECT_EQ((*live.mempool)[0], late);
    ASSERT_EQ(h.save_.saved.size(), 1u);
    EXPECT_EQ(h.save_.saved[0].mempool->size(), 1u);
    EXPECT_FALSE(h.handles_.mempool_dirty->load());
    EXPECT_EQ(h.diffusion_.chain_diffusions, 1);
  }
  {
    // Admitted while a save that does not publish runs: merged into the live chain after it.
    DispatchHarness h(base);
    storage::ChainSaver recorded = h.save_.saver();
    h.handles_.save = [&](const config::Config& config, const chain::ChainState& chain) -> Status {
      auto guard = h.handles_.live_chain->mutex.lock();
      EXPECT_TRUE(mempool::admit_transaction_to_mempool(h.handles_.live_chain->chain, late, config).ok());
      return recorded(config, chain);
    };
    ASSERT_TRUE(h.dispatch(msg::Chain{12, {longer.blocks()[12]}}).ok());
    const chain::ChainState live = h.live();
    EXPECT_EQ(chain::chain_tip_height(live), 12u);
    ASSERT_EQ(live.mempool->size(), 1u);
    EXPECT_EQ((*live.mempool)[0], late);
    EXPECT_TRUE(h.handles_.mempool_dirty->load());  // the saved chain did not hold it
    EXPECT_EQ(h.diffusion_.chain_diffusions, 1);
  }
}

// Through the node's own save, which publishes the adopted chain before the dispatcher puts
// it in place: what the live mempool took in meanwhile survives and the chain is diffused.
TEST(DispatchChainTest, AnAdoptionSavedForRealKeepsTheLiveMempoolAndIsDiffused) {
  test::ChainBuilder longer = spendable_chain(12);
  test::ChainBuilder base(longer.config());
  for (uint32_t i = 1; i <= 11; ++i) ASSERT_TRUE(base.append(longer.blocks()[i]).ok());
  const chain::Transaction late = spends(base, 1)[0];
  DispatchHarness h(base);
  h.handles_.save = storage::save_chain;
  ASSERT_TRUE(storage::LiveChainRegistry::instance()
                  .register_entry(h.config_.node.data_dir, h.handles_.live_chain)
                  .ok());
  ASSERT_TRUE(storage::save_chain(h.config_, h.live()).ok());
  h.handles_.sync = std::make_shared<InterleavingSync>(h.handles_.sync, h.handles_.live_chain, late,
                                                       h.config_);
  ASSERT_TRUE(h.dispatch(msg::Chain{12, {longer.blocks()[12]}}).ok());
  const chain::ChainState live = h.live();
  EXPECT_EQ(chain::chain_tip_height(live), 12u);
  EXPECT_EQ(h.diffusion_.chain_diffusions, 1);
  ASSERT_EQ(live.mempool->size(), 1u);
  EXPECT_EQ((*live.mempool)[0], late);
  EXPECT_FALSE(h.handles_.mempool_dirty->load());  // the committed chain holds it
}

// A catch-up of two runs saved for real: the save of the last run takes the lines written
// for it while it was validated, and the directory holds the whole chain.
TEST(DispatchChainTest, ACatchUpSavedForRealTakesTheLastRunsLinesWrittenAhead) {
  const PeerRuns runs(34);
  const test::ChainBuilder& base = runs.base;
  auto run = [&](uint32_t from, uint32_t to) { return runs.run(from, to); };
  DispatchHarness h(base, 16);
  h.handles_.save = storage::save_chain;
  h.handles_.write_ahead = storage::write_journal_ahead;
  ASSERT_TRUE(storage::LiveChainRegistry::instance()
                  .register_entry(h.config_.node.data_dir, h.handles_.live_chain)
                  .ok());
  ASSERT_TRUE(storage::save_chain(h.config_, h.live()).ok());
  h.state_.height = 34;
  h.state_.tip_hash = h.hash_at(0);
  const uint64_t taken = storage::storage_counters().journal_appends_written_ahead.load();

  ASSERT_TRUE(h.dispatch(msg::Chain{3, run(3, 18)}).ok());
  ASSERT_TRUE(h.dispatch(msg::Chain{19, run(19, 34)}).ok());
  EXPECT_EQ(chain::chain_tip_height(h.live()), 34u);
  EXPECT_EQ(storage::storage_counters().journal_appends_written_ahead.load(), taken + 1);
  Result<chain::ChainState> stored = storage::load_chain(h.config_);
  ASSERT_TRUE(stored.ok()) << stored.error().full_text();
  EXPECT_EQ(*stored->blocks, runs.longer.blocks());
}

// What the adopted block confirms, or spends otherwise, leaves the live mempool; the rest stays.
TEST(DispatchChainTest, AnAdoptionSavedForRealDropsWhatTheNewTipConfirmsOrConflictsWith) {
  test::ChainBuilder base = spendable_chain(11);
  const std::vector<chain::Transaction> txs = spends(base, 2);
  const chain::Transaction conflicting = spends(base, 1, 4)[0];  // the coin of txs[0]
  test::ChainBuilder peer = base;
  peer.add_transaction(txs[0]);
  ASSERT_TRUE(peer.mine_block().ok());
  DispatchHarness h(base);
  h.handles_.save = storage::save_chain;
  ASSERT_TRUE(storage::LiveChainRegistry::instance()
                  .register_entry(h.config_.node.data_dir, h.handles_.live_chain)
                  .ok());
  {
    auto guard = h.handles_.live_chain->mutex.lock();
    ASSERT_TRUE(mempool::admit_transaction_to_mempool(h.handles_.live_chain->chain, conflicting,
                                                      h.config_).ok());
  }
  ASSERT_TRUE(storage::save_chain(h.config_, h.live()).ok());
  h.handles_.sync = std::make_shared<InterleavingSync>(h.handles_.sync, h.handles_.live_chain,
                                                       txs[1], h.config_);
  ASSERT_TRUE(h.dispatch(msg::Chain{12, {peer.blocks()[12]}}).ok());
  const chain::ChainState live = h.live();
  EXPECT_EQ(chain::chain_tip_height(live), 12u);
  EXPECT_EQ(*live.mempool, std::vector<chain::Transaction>{txs[1]});
  EXPECT_EQ(h.diffusion_.chain_diffusions, 1);
}

TEST(DispatchBlockTest, BlocksAndSubmissions) {
  test::ChainBuilder builder = spendable_chain(9);
  DispatchHarness h(builder);
  test::ChainBuilder next = builder;
  ASSERT_TRUE(next.mine_empty_blocks(2, test::fixed_key(1)).ok());

  ASSERT_TRUE(h.dispatch(msg::Block{next.blocks()[11]}).ok());  // parent unknown
  auto stale = h.sent();
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(std::get<msg::GetHeaders>(stale[0]).from_height, 1u);
  EXPECT_EQ(get_chain_from(stale[1]), 1u);

  ASSERT_TRUE(h.dispatch(msg::Block{next.blocks()[10]}).ok());
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(chain::chain_tip_height(h.live()), 10u);
  ASSERT_EQ(h.diffusion_.blocks.size(), 1u);

  ASSERT_TRUE(h.dispatch(msg::SubmitBlock{77, next.blocks()[11]}).ok());
  auto acks = h.sent();
  ASSERT_EQ(acks.size(), 1u);
  const auto& ack = std::get<msg::BlockAck>(acks[0]);
  EXPECT_EQ(ack.request_id, 77u);
  EXPECT_EQ(ack.status, "accepted") << ack.reason;
  EXPECT_EQ(ack.height, 11u);
  EXPECT_EQ(h.diffusion_.blocks.size(), 2u);

  ASSERT_TRUE(h.dispatch(msg::SubmitBlock{78, next.blocks()[3]}).ok());
  EXPECT_EQ(std::get<msg::BlockAck>(h.sent()[0]).status, "already_known");
  EXPECT_EQ(h.diffusion_.blocks.size(), 2u);
}

TEST(DispatchTxTest, TransactionsBatchesAndTheMempoolAnswer) {
  test::ChainBuilder builder = spendable_chain(14);
  const std::vector<chain::Transaction> txs = spends(builder, 4);
  DispatchHarness h(builder);

  ASSERT_TRUE(h.dispatch(msg::Tx{txs[0]}).ok());
  EXPECT_TRUE(h.handles_.mempool_dirty->load());
  ASSERT_EQ(h.diffusion_.txs.size(), 1u);
  h.handles_.mempool_dirty->store(false);
  ASSERT_TRUE(h.dispatch(msg::Tx{txs[0]}).ok());  // a duplicate is dropped quietly
  EXPECT_FALSE(h.handles_.mempool_dirty->load());
  EXPECT_TRUE(h.sent().empty());

  chain::Transaction broken = txs[3];
  broken.outputs[0].value = 2'100'000'000'000'000ULL;
  ASSERT_TRUE(h.dispatch(msg::Mempool{{broken}}).ok());  // all invalid: nothing at all
  EXPECT_TRUE(h.diffusion_.relays.empty());
  EXPECT_FALSE(h.handles_.mempool_dirty->load());
  ASSERT_TRUE(h.dispatch(msg::Mempool{{txs[1], broken}}).ok());
  ASSERT_EQ(h.diffusion_.relays.size(), 1u);
  EXPECT_EQ(h.diffusion_.relays[0], std::vector<chain::Transaction>{txs[1]});
  EXPECT_EQ(h.diffusion_.last_fan_out,
            std::min<uint64_t>(std::max<uint64_t>(h.config_.p2p.max_outbound_peers, 4), 8));

  h.config_.mempool.max_transactions = 1;
  ASSERT_TRUE(h.dispatch(msg::GetMempool{}).ok());
  auto answer = h.sent();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(std::get<msg::Mempool>(answer[0]).txs.size(), 1u);

}

TEST(DispatchTxTest, SubmissionsAreCommittedBeforeTheyAreAcknowledged) {
  test::ChainBuilder builder = spendable_chain(14);
  const std::vector<chain::Transaction> txs = spends(builder, 1);
  DispatchHarness h(builder);
  h.handles_.save = storage::save_chain;
  ASSERT_TRUE(storage::LiveChainRegistry::instance()
                  .register_entry(h.config_.node.data_dir, h.handles_.live_chain)
                  .ok());
  ASSERT_TRUE(storage::save_chain(h.config_, h.live()).ok());
  ASSERT_TRUE(h.dispatch(msg::SubmitTx{5, txs[0]}).ok());
  auto ack = std::get<msg::TxAck>(h.sent().at(0));
  EXPECT_EQ(ack.request_id, 5u);
  EXPECT_EQ(ack.status, "accepted") << ack.reason;
  EXPECT_EQ(ack.txid, chain::hash32_to_hex(chain::compute_txid(txs[0])));
  EXPECT_EQ(h.diffusion_.txs.size(), 1u);
  EXPECT_EQ(h.live().mempool->size(), 1u);
  ASSERT_TRUE(h.dispatch(msg::SubmitTx{6, txs[0]}).ok());
  EXPECT_EQ(std::get<msg::TxAck>(h.sent().at(0)).status, "already_known");
  EXPECT_EQ(h.diffusion_.txs.size(), 1u);
}

// A session that never sent a Version speaks for no node: its addresses and records are
// refused, and each refusal counts against it.
TEST(DispatchAddressTest, AddressesBeforeVersionAreRefused) {
  DispatchHarness h(spendable_chain(1));
  P2PObservedPeer listed;
  listed.node_id = "aa";
  listed.listen_addr = "10.4.0.1:17000";
  listed.last_seen_unix = unix_time_now();
  VersionMessage foreign = h.version_from_peer(0, h.hash_at(0));
  foreign.network = "mainnet";
  for (const WireMessage& early : {WireMessage(msg::Addr{{"10.1.0.1:17000"}}),
                                   WireMessage(msg::PeerList{{listed}})}) {
    EXPECT_EQ(h.dispatch(early).error().full_text(), kAddressesBeforeVersion);
    EXPECT_FALSE(h.dispatch(foreign).ok());  // a Version of another network does not count
    EXPECT_EQ(h.dispatch(early).error().full_text(), kAddressesBeforeVersion);
  }
  EXPECT_TRUE(h.handles_.peer_set->unverified.empty());
  EXPECT_TRUE(h.records_->entries.empty());

  ASSERT_TRUE(h.dispatch(h.version_from_peer(1, h.hash_at(1))).ok());
  h.sent();
  ASSERT_TRUE(h.dispatch(msg::Addr{{"10.1.0.1:17000"}}).ok());
  ASSERT_TRUE(h.dispatch(msg::PeerList{{listed}}).ok());
  EXPECT_EQ(h.handles_.peer_set->unverified.count("10.1.0.1:17000"), 1u);
  EXPECT_EQ(std::count_if(h.records_->entries.begin(), h.records_->entries.end(),
                          [](const P2PObservedPeer& p) { return p.node_id == "aa"; }), 1);
}

TEST(DispatchAddressTest, AddressesAndPeerLists) {
  DispatchHarness h(spendable_chain(1));
  h.state_.identified = true;
  msg::Addr addr;
  for (int i = 0; i < 128; ++i) addr.addrs.push_back("not an address");
  for (int i = 0; i < 172; ++i) addr.addrs.push_back(fmt::format("10.0.{}.{}:17000", i / 200, i % 200));
  ASSERT_TRUE(h.dispatch(addr).ok());
  EXPECT_TRUE(h.handles_.peer_set->unverified.empty());  // only the first 128 are looked at

  msg::Addr many;
  for (int i = 0; i < 100; ++i) many.addrs.push_back(fmt::format("10.1.0.{}:17000", i));
  ASSERT_TRUE(h.dispatch(many).ok());
  EXPECT_EQ(h.handles_.peer_set->unverified.size(), kUnverifiedPerSource);
  for (int source = 0; source < 30; ++source) {
    ASSERT_TRUE(h.dispatch(many, true, fmt::format("10.2.0.{}:17000", source)).ok());
  }
  EXPECT_LE(h.handles_.peer_set->unverified.size() + h.handles_.peer_set->addresses.size(), kPeerSetCap);
  EXPECT_EQ(h.handles_.peer_set->unverified.size(), 100u);
  EXPECT_TRUE(h.handles_.peer_set->addresses.empty());

  for (int i = 0; i < 120; ++i) h.handles_.peer_set->addresses.insert(fmt::format("10.3.0.{}:17000", i));
  h.records_->own.insert("10.3.0.1:17000");
  P2PObservedPeer listed;
  listed.node_id = "aa";
  listed.listen_addr = "tcp://10.4.0.1:17000";
  listed.observed_addr = "10.4.0.2:17000";
  h.records_->entries.push_back(listed);
  ASSERT_TRUE(h.dispatch(msg::GetAddr{}).ok());
  const auto answer = std::get<msg::Addr>(h.sent().at(0)).addrs;
  EXPECT_LE(answer.size(), kGetAddrAnswerCap);
  EXPECT_TRUE(std::is_sorted(answer.begin(), answer.end()));
  EXPECT_EQ(std::count(answer.begin(), answer.end(), "10.3.0.1:17000"), 0);
  EXPECT_EQ(answer.size(), 97u);  // 96 from the set less our own, plus two registry addresses

  msg::PeerList list;
  for (int i = 0; i < 300; ++i) {
    P2PObservedPeer p;
    p.node_id = fmt::format("node{}", i);
    p.observed_addr = fmt::format("10.5.{}.{}:17000", i / 200, i % 200);
    p.last_seen_unix = UINT64_MAX;
    list.peers.push_back(p);
  }
  list.peers[3].tip_hash = "zz";  // refused field
  list.peers[4].node_id = " ";
  P2PObservedPeer override_listed = listed;
  override_listed.observed_addr = "10.6.0.1:17000";
  h.records_->first_hand_ids.insert("aa");
  list.peers[5] = override_listed;
  ASSERT_TRUE(h.dispatch(list).ok());
  EXPECT_EQ(h.records_->entries.size(), 1u + 256u - 3u);
  EXPECT_EQ(h.records_->entries[0].observed_addr, "10.4.0.2:17000");  // first hand stays
  EXPECT_LE(h.records_->entries[1].last_seen_unix, unix_time_now());

  ASSERT_TRUE(h.dispatch(msg::GetPeerList{}).ok());
  EXPECT_EQ(std::get<msg::PeerList>(h.sent().at(0)).peers.size(), h.records_->entries.size());
  h.records_->fail_reads = true;
  EXPECT_FALSE(h.dispatch(msg::GetPeerList{}).ok());
  ASSERT_TRUE(h.dispatch(msg::GetAddr{}).ok());  // a registry it cannot read is skipped
  EXPECT_EQ(wire_message_type(h.sent().at(0)), "addr");
}

TEST(DispatchAddressTest, AddressSyntaxAndPublicNetworks) {
  config::Config regtest = test::regtest_test_config();
  config::Config mainnet = regtest;
  mainnet.network.name = "mainnet";
  struct Case {
    const char* address;
    bool regtest;
    bool mainnet;
  };
  const Case cases[] = {
      {"10.0.0.1:17000", true, false},  {"8.8.8.8:17444", true, true},
      {"127.0.0.1:1", true, false},     {"seed.example.org:17444", true, true},
      {"localhost:17444", true, false}, {"[2001:db8::1]:17444", true, true},
      {"[::1]:17444", true, false},     {"host:0", false, false},
      {"host:65536", false, false},     {"host", false, false},
      {":17444", false, false},         {"bad host:1", false, false},
      {"[nope]:1", false, false},       {"192.168.1.4:80", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_acceptable_peer_address(regtest, c.address), c.regtest) << c.address;
    EXPECT_EQ(is_acceptable_peer_address(mainnet, c.address), c.mainnet) << c.address;
  }
}

TEST(DispatchMiscTest, PingRejectAndIgnoredKinds) {
  DispatchHarness h(spendable_chain(2));
  ASSERT_TRUE(h.dispatch(msg::Ping{42}).ok());
  ASSERT_TRUE(h.dispatch(msg::Pong{1}).ok());
  ASSERT_TRUE(h.dispatch(msg::BlockAck{}).ok());
  ASSERT_TRUE(h.dispatch(msg::TxAck{}).ok());
  ASSERT_TRUE(h.dispatch(msg::Reject{"no\nthanks"}).ok());
  ASSERT_TRUE(h.dispatch(msg::Headers{}).ok());
  auto sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<msg::Pong>(sent[0]).nonce, 42u);

  ASSERT_TRUE(h.dispatch(msg::GetHeaders{1}).ok());
  ASSERT_TRUE(h.dispatch(msg::GetChain{2}).ok());
  auto answers = h.sent();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(std::get<msg::Headers>(answers[0]).headers.size(), 2u);
  EXPECT_EQ(std::get<msg::Chain>(answers[1]).blocks.size(), 1u);

  chain::IndexedHeader high{7, std::string(64, 'b'), {}};
  ASSERT_TRUE(h.dispatch(msg::Headers{{high}}).ok());
  EXPECT_EQ(get_chain_from(h.sent().at(0)), 3u);
  EXPECT_EQ(h.state_.height, 0u);  // headers do not change what the peer announced
}

}  // namespace
}  // namespace orv::p2p::testing
