/*
 * Checks the relay of a freshly mined block in two layers. The BlockRelayRule tests feed
 * hand-built results to the pure rules: tally, delivery decision, choice of a stale-parent report,
 * push range, error classes and JSON. The BlockRelayTest tests then run whole relays against
 * scripted loopback peers and compare three views of one run: the returned report, the pending
 * record in the data directory, and the messages the peer recorded. The fixture supplies a local
 * chain of heights 0 to 10 in blocks_ and a new block for height 11 in block_.
 */
#include "p2p/relay/block_relay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>

#include "p2p/block_peer.h"
#include "p2p/relay_fixture.h"
#include "p2p/relay/block_submit.h"
#include "p2p/relay/pending_block_relay.h"
#include "p2p/relay/relay_quorum.h"
#include "p2p/tx_receiver.h"
#include "storage/data_dir_fixture.h"
#include "storage/live_registry.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"

namespace orv::p2p {
namespace {

using storage::testing::TempDir;
using test::BlockPeer;
using test::BlockRelayTest;
using test::hash_hex;
using test::PeerReply;
using test::refused_address;

// The fixture's clock stands at this time when a relay starts, so the timestamps in a pending
// record can be compared exactly.
constexpr int64_t kNow = test::kRelayTestNow;

// Builds a result with height 0 and a blank tip and reason; tests that need those fields set them
// afterwards.
BlockRelayPeerResult result(std::string peer, bool official, std::string status,
                            std::string transport = "ack") {
  return BlockRelayPeerResult{std::move(peer), official, std::move(transport), std::move(status),
                              0, "", ""};
}

// Runs the results through the real tally, which fills the counters and also appends to r.results.
// The number of official attempts is passed in separately because it counts targets tried: a case
// can have an official target without listing any result from it.
BlockRelayReport report_of(const std::vector<BlockRelayPeerResult>& results,
                           uint64_t official_attempts) {
  BlockRelayReport r;
  r.attempts = results.size();
  r.official_attempts = official_attempts;
  for (const BlockRelayPeerResult& p : results) tally_block_relay_result(r, p);
  return r;
}

// The delivery rule as a table. One official acknowledgement is enough. Direct peers alone need
// two distinct acknowledgements when an official target was tried, but one when there was none.
// Thus a single direct "accepted" is not delivered with one official attempt and is delivered with
// zero. Only "accepted" and "already_known" act as acknowledgements here, and the transports that
// follow a push count like a plain "ack".
TEST(BlockRelayRule, DeliveryTable) {
  struct Case {
    const char* name;
    std::vector<BlockRelayPeerResult> results;
    uint64_t official_attempts;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"one official ack", {result("a:1", false, "rejected"), result("seed:1", true, "accepted")}, 1, true},
      {"official ack after a push", {result("seed:1", true, "already_known", "ack_after_overlap")}, 1, true},
      {"two distinct direct acks",
       {result("a:1", false, "accepted"), result("b:1", false, "already_known", "ack_after_suffix")}, 2, true},
      {"tcp:// makes no second peer", {result("a:1", false, "accepted"), result("tcp://a:1", false, "accepted")}, 1, false},
      {"one direct ack beside official targets", {result("a:1", false, "accepted")}, 1, false},
      {"one direct ack without official targets", {result("a:1", false, "accepted")}, 0, true},
      {"legacy accepted counts for no peer",
       {result("a:1", false, "accepted", "legacy"), result("b:1", false, "accepted", "legacy")}, 0, false},
      {"stale parents are no acknowledgement",
       {result("a:1", false, "stale_parent"), result("b:1", false, "stale_parent")}, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_block_relay_delivered(report_of(c.results, c.official_attempts)), c.delivered) << c.name;
}

// Acknowledgements are the sum of "accepted" and "already_known", so eight results give 2; a stale
// parent or a rejection is an answer but no acknowledgement. The unknown status "odd" has no
// counter of its own, yet its result is kept, which is why results holds 8.
TEST(BlockRelayRule, TallyCountsEachStatusOnce) {
  const BlockRelayReport r = report_of(
      {result("a:1", false, "accepted"), result("b:1", true, "already_known"),
       result("c:1", false, "stale_parent"), result("d:1", false, "rejected"),
       result("e:1", false, "legacy_sent", "legacy"), result("f:1", false, "timeout"),
       result("g:1", false, "transport_error"), result("h:1", false, "odd")},
      1);
  EXPECT_EQ(r.connected, 6u);
  EXPECT_EQ(r.acknowledgements, 2u);
  EXPECT_EQ(r.official_acknowledgements, 1u);
  EXPECT_EQ(r.accepted, 1u);
  EXPECT_EQ(r.already_known, 1u);
  EXPECT_EQ(r.stale_parent, 1u);
  EXPECT_EQ(r.rejected, 1u);
  EXPECT_EQ(r.legacy_sent, 1u);
  EXPECT_EQ(r.timed_out, 1u);
  EXPECT_EQ(r.results.size(), 8u);
  // Counters saturate: one more "accepted" at the maximum leaves the value there instead of
  // wrapping to 0.
  BlockRelayReport full;
  full.accepted = UINT64_MAX;
  tally_block_relay_result(full, result("a:1", false, "accepted"));
  EXPECT_EQ(full.accepted, UINT64_MAX);
}

TEST(BlockRelayRule, ErrorSummaryAndStaleParentPick) {
  std::vector<BlockRelayPeerResult> results = {result("a:1", false, "timeout"),
                                               result("b:1", false, "accepted"),
                                               result("c:1", false, "transport_error")};
  results[0].reason = "timed out";
  // A reason made of blanks counts as empty, so b:1 is left out of the summary and adds no
  // separator.
  results[1].reason = "  ";
  results[2].reason = "refused";
  EXPECT_EQ(summarize_relay_errors(results), "a:1: timed out | c:1: refused");
  EXPECT_EQ(summarize_relay_errors({}), "");

  // Makes a stale-parent report with the height and tip the peer claims for its own chain.
  const auto stale = [](std::string peer, bool official, uint32_t height, std::string tip) {
    BlockRelayPeerResult r = result(std::move(peer), official, "stale_parent");
    r.height = height;
    r.tip_hash = std::move(tip);
    return r;
  };
  // One official report outweighs three direct ones; blank tips and height 0 never count.
  EXPECT_EQ(pick_stale_parent_report({stale("a:1", false, 5, "x"), stale("b:1", false, 5, "x"),
                                      stale("c:1", false, 5, "x"), stale("s:1", true, 4, "y"),
                                      stale("d:1", false, 0, "z"), stale("e:1", true, 6, " ")}),
            (StaleParentReport{4, "y", 1, 1}));
  // Without official reports the height and tip named most often win: "x" has two reports, "w"
  // one. The last two fields of the pick are the number of reports for it and how many of those
  // were official, here 2 and 0.
  EXPECT_EQ(pick_stale_parent_report({stale("a:1", false, 5, "x"), stale("b:1", false, 5, "x"),
                                      stale("c:1", false, 5, "w")}),
            (StaleParentReport{5, "x", 2, 0}));
  EXPECT_FALSE(pick_stale_parent_report({result("a:1", false, "accepted")}).has_value());
}

// Where a push to a lagging peer starts. If the peer's tip is on the local chain, the push begins
// one block above it: 40 gives 41. If not, it goes back 32 blocks to find common ground: 40 gives
// 8, and 20 is held at 0 rather than going negative. The cap on the range then wins over both:
// height 100 on the long chain would start at 101 but is raised to 904.
TEST(BlockRelayRule, StaleParentPushRange) {
  std::vector<chain::Block> blocks(5001);
  // Distinct nonces give the blocks distinct header hashes; with equal headers a tip hash could
  // not tell one height from another.
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i].header.nonce = static_cast<uint32_t>(i);
  const std::vector<chain::Block> short_chain(blocks.begin(), blocks.begin() + 101);
  struct Case {
    const std::vector<chain::Block>* chain;
    uint32_t height;
    bool tip_on_chain;
    StaleParentPush push;
  };
  const std::vector<Case> cases = {
      {&short_chain, 40, true, {41, "ack_after_suffix"}},
      {&short_chain, 40, false, {8, "ack_after_overlap"}},
      {&short_chain, 20, false, {0, "ack_after_overlap"}},
      // Never more than 4097 blocks: from T − 4096 (T = 5000) on.
      {&blocks, 100, true, {904, "ack_after_suffix"}},
      {&blocks, 4990, false, {4958, "ack_after_overlap"}},
      {&blocks, 4000, true, {4001, "ack_after_suffix"}},
  };
  for (const Case& c : cases) {
    // The tip is either the hash of the block at the claimed height or a made-up hash that stands
    // for a fork unknown to the local chain.
    const std::string tip = c.tip_on_chain ? hash_hex((*c.chain)[c.height]) : std::string(64, '9');
    EXPECT_EQ(plan_stale_parent_push(*c.chain, c.height, tip), c.push) << c.height;
  }
}

// Errors are sorted by their text alone, and case does not matter: "Block Ack TIMEOUT" is a
// timeout. Text without a sign of a timeout, such as a refused connection or an unsupported
// protocol, falls to "transport_error".
TEST(BlockRelayRule, SessionErrorClasses) {
  EXPECT_EQ(classify_block_submit_error("connection timed out"), "timeout");
  EXPECT_EQ(classify_block_submit_error("read: Resource temporarily unavailable (would block)"), "timeout");
  EXPECT_EQ(classify_block_submit_error("Block Ack TIMEOUT"), "timeout");
  EXPECT_EQ(classify_block_submit_error("could not connect to a:1: Connection refused"), "transport_error");
  EXPECT_EQ(classify_block_submit_error("unsupported protocol 3"), "transport_error");
}

// The dump is compared as one string, so key order is part of the check. The peers are given as
// b:1 then a:1 to show that peer_results is not sorted by address.
TEST(BlockRelayRule, ReportJsonKeysAscendAndResultsKeepArrivalOrder) {
  BlockRelayReport r = report_of({result("b:1", false, "accepted"), result("a:1", true, "rejected")}, 1);
  r.block_hash = "ab";
  r.height = 4;
  r.results[1].reason = "bad";
  const std::string text = block_relay_report_json(r).dump();
  EXPECT_EQ(text,
            "{\"accepted\":1,\"acknowledgements\":1,\"already_known\":0,\"attempts\":2,"
            "\"block_hash\":\"ab\",\"connected\":2,\"height\":4,\"legacy_sent\":0,"
            "\"official_acknowledgements\":0,\"official_attempts\":1,\"peer_results\":["
            "{\"height\":0,\"official\":false,\"peer\":\"b:1\",\"reason\":\"\",\"status\":\"accepted\","
            "\"tip_hash\":\"\",\"transport\":\"ack\"},"
            "{\"height\":0,\"official\":true,\"peer\":\"a:1\",\"reason\":\"bad\",\"status\":\"rejected\","
            "\"tip_hash\":\"\",\"transport\":\"ack\"}],"
            "\"pending_retry\":false,\"rejected\":1,\"stale_parent\":0,\"timed_out\":0}");
}

// A failed relay still yields a report for the caller: it carries the block hash and height, is
// marked as pending and has no results, while the error text is returned beside it with its
// context in front ("relay: dial"). A successful report passes through unchanged, so the height
// argument 9 does not overwrite its own.
TEST(BlockRelayRule, AnErrorBecomesAnEmptyPendingReport) {
  chain::Hash32 hash{};
  hash[0] = 0xab;
  auto [report, error] = relay_result_or_block_hash(Error("dial").context("relay"), hash, 9);
  EXPECT_EQ(error, std::optional<std::string>("relay: dial"));
  EXPECT_EQ(report.block_hash.substr(0, 4), "ab00");
  EXPECT_EQ(report.height, 9u);
  EXPECT_TRUE(report.pending_retry);
  EXPECT_TRUE(report.results.empty());
  BlockRelayReport ok;
  ok.attempts = 3;
  auto [passed, none] = relay_result_or_block_hash(ok, hash, 9);
  EXPECT_EQ(passed, ok);
  EXPECT_FALSE(none.has_value());
}

TEST_F(BlockRelayTest, AcceptedAckIsReportedWithThePeersTipAfterThePendingRecordWasWritten) {
  // Atomic because the script sets it on the peer's connection thread while the test thread reads
  // it.
  std::atomic<bool> record_seen{false};
  const std::string expected = hash_hex(block_);
  BlockPeer peer([&](const WireMessage& m, int) {
    const auto* s = std::get_if<msg::SubmitBlock>(&m);
    if (s == nullptr) return PeerReply{};
    // The script reads the pending file before it answers, so this holds only if the relay writes
    // the record before it submits. A crash between the two then still leaves the block on disk
    // for a later try.
    auto loaded = load_pending_block_relay(config_);
    record_seen = loaded.ok() && loaded->has_value() && (*loaded)->block_hash == expected;
    return PeerReply{{BlockPeer::ack_of(*s, "accepted", 11, "ff")}};
  });
  auto r = relay({peer.address()}, {}, true);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_TRUE(record_seen);
  EXPECT_EQ(r->block_hash, expected);
  // The report's height is the one from the peer's acknowledgement; the local tip is still at 10,
  // as the version message below shows.
  EXPECT_EQ(r->height, 11u);
  EXPECT_EQ(only_result(*r), (BlockRelayPeerResult{peer.address(), false, "ack", "accepted", 11, "ff", ""}));
  EXPECT_FALSE(r->pending_retry);
  EXPECT_FALSE(pending().has_value());
  // The peer records a message before it sends its reply, so once the relay has its
  // acknowledgement these entries are complete and need no wait. The script sends nothing in
  // answer to "version", and the submission follows all the same.
  EXPECT_EQ(peer.received_types(), (std::vector<std::string>{"version", "submit_block"}));
  const VersionMessage version = std::get<VersionMessage>(peer.received()[0].second);
  EXPECT_EQ(version.role, "block-submit");
  EXPECT_EQ(version.height, 10u);
}

// The peer first sends an acknowledgement whose request id is one too high, with status
// "rejected", and then a ping. Taking the foreign acknowledgement would end the session as
// rejected; leaving the ping unanswered would mean that the real one never comes, since the script
// sends it on receiving the pong.
TEST_F(BlockRelayTest, ForeignAcknowledgementsAreIgnoredAndPingsAnswered) {
  uint64_t request_id = 0;
  BlockPeer peer([&](const WireMessage& m, int) {
    if (const auto* s = std::get_if<msg::SubmitBlock>(&m)) {
      // Kept for the later pong, which carries no request id. Both script calls run on the same
      // connection thread, so a plain variable will do.
      request_id = s->request_id;
      return PeerReply{{BlockPeer::ack_of(msg::SubmitBlock{s->request_id + 1, s->block}, "rejected"),
                        msg::Ping{42}}};
    }
    if (const auto* p = std::get_if<msg::Pong>(&m); p && p->nonce == 42) {
      msg::BlockAck ack = BlockPeer::ack_of(msg::SubmitBlock{request_id, block_}, "already_known");
      return PeerReply{{ack}};
    }
    return PeerReply{};
  });
  auto r = relay({peer.address()}, {}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(only_result(*r).status, "already_known");
  EXPECT_EQ(peer.received_types(), (std::vector<std::string>{"version", "submit_block", "pong"}));
}

TEST_F(BlockRelayTest, StaleParentOnTheLocalChainGetsTheSuffixAndASecondSubmission) {
  int submissions = 0;
  BlockPeer peer([&](const WireMessage& m, int) {
    const auto* s = std::get_if<msg::SubmitBlock>(&m);
    if (s == nullptr) return PeerReply{};
    // The claimed tip is the local block at height 5, so the relay can push exactly what the peer
    // lacks and submit again on the same connection.
    if (++submissions == 1) return PeerReply{{BlockPeer::ack_of(*s, "stale_parent", 5, hash_hex(blocks_[5]))}};
    return PeerReply{{BlockPeer::ack_of(*s, "accepted", 11, "ee")}};
  });
  auto r = relay({peer.address()}, {}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(only_result(*r), (BlockRelayPeerResult{peer.address(), false, "ack_after_suffix", "accepted", 11, "ee", ""}));
  EXPECT_EQ(peer.received_types(),
            (std::vector<std::string>{"version", "submit_block", "headers", "chain", "submit_block"}));
  const auto received = peer.received();
  const auto& headers = std::get<msg::Headers>(received[2].second);
  // Heights 6 to 10 make five headers. The new block is not among the pushed blocks; it goes out
  // in the second submit_block.
  ASSERT_EQ(headers.headers.size(), 5u);
  EXPECT_EQ(headers.headers.front().height, 6u);
  const auto& pushed = std::get<msg::Chain>(received[3].second);
  EXPECT_EQ(pushed.start_height, 6u);
  EXPECT_EQ(pushed.blocks, std::vector<chain::Block>(blocks_.begin() + 6, blocks_.end()));
}

TEST_F(BlockRelayTest, ASecondStaleParentEndsWithThePushTransportAndAPeerAheadGetsNoPush) {
  BlockPeer behind([&](const WireMessage& m, int) {
    const auto* s = std::get_if<msg::SubmitBlock>(&m);
    // An unknown tip: the push overlaps from 0 and takes two batches of ten.
    if (s != nullptr) return PeerReply{{BlockPeer::ack_of(*s, "stale_parent", 5, std::string(64, '1'))}};
    return PeerReply{};
  });
  // This peer reports height 10, the same as the local tip, so there is nothing to push: the first
  // answer is final and the transport stays "ack".
  BlockPeer level([&](const WireMessage& m, int) {
    const auto* s = std::get_if<msg::SubmitBlock>(&m);
    if (s != nullptr) return PeerReply{{BlockPeer::ack_of(*s, "stale_parent", 10, std::string(64, '2'))}};
    return PeerReply{};
  });
  auto r = relay({behind.address()}, {}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(only_result(*r).transport, "ack_after_overlap");
  EXPECT_EQ(only_result(*r).status, "stale_parent");
  std::vector<uint32_t> starts;
  for (const auto& [n, m] : behind.received())
    if (const auto* c = std::get_if<msg::Chain>(&m)) starts.push_back(c->start_height);
  // The chain holds eleven blocks, so the second batch carries block 10 alone. A further push
  // after the second stale answer would show up here as more start heights.
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 10}));

  auto ahead = relay({level.address()}, {}, false);
  ASSERT_TRUE(ahead.ok());
  EXPECT_EQ(only_result(*ahead), (BlockRelayPeerResult{level.address(), false, "ack", "stale_parent", 10,
                                                       std::string(64, '2'), ""}));
  EXPECT_EQ(level.received_types(), (std::vector<std::string>{"version", "submit_block"}));
}

// The request id matches but the hash does not, so the status "accepted" is not believed: the
// result becomes "rejected", and the peer's own reason is appended after the mismatch text.
TEST_F(BlockRelayTest, MismatchedHashIsARejection) {
  BlockPeer peer([&](const WireMessage& m, int) {
    const auto* s = std::get_if<msg::SubmitBlock>(&m);
    if (s == nullptr) return PeerReply{};
    msg::BlockAck ack = BlockPeer::ack_of(*s, "accepted");
    ack.block_hash = std::string(64, 'd');
    ack.reason = "odd";
    return PeerReply{{ack}};
  });
  auto r = relay({peer.address()}, {}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(only_result(*r).status, "rejected");
  EXPECT_EQ(only_result(*r).reason, "acknowledgement hash mismatch: " + std::string(64, 'd') + "; odd");
}

TEST_F(BlockRelayTest, APeerThatHangsUpGetsTheLegacyDelivery) {
  BlockPeer peer(BlockPeer::closing());
  auto r = relay({peer.address()}, {}, false);
  ASSERT_TRUE(r.ok());
  // Nothing is acknowledged on the legacy path, so height and tip are those of the local chain,
  // not of the peer.
  EXPECT_EQ(only_result(*r), (BlockRelayPeerResult{peer.address(), false, "legacy", "legacy_sent", 10, tip_hex(), ""}));
  EXPECT_EQ(r->legacy_sent, 1u);
  // The legacy delivery gets no reply, so the relay can return before the peer has read
  // everything. Waiting for the end of both connections, the refused submission and the legacy
  // one, makes the recorded list complete.
  ASSERT_TRUE(peer.wait_closed(2));
  std::vector<std::string> second;
  for (const WireMessage& m : peer.received_on(2)) second.emplace_back(wire_message_type(m));
  EXPECT_EQ(second, (std::vector<std::string>{"version", "block", "inv", "headers", "chain"}));
  EXPECT_FALSE(is_block_relay_delivered(*r));
}

// One peer accepts the connection but answers the submission with a version of protocol 3; the
// other address refuses to connect. Both keep the transport "ack", so neither failure leads to a
// legacy delivery as a hang-up does.
TEST_F(BlockRelayTest, ProtocolAndConnectionFailuresAreTransportErrors) {
  BlockPeer future([](const WireMessage& m, int) {
    VersionMessage v;
    v.protocol = 3;
    if (std::holds_alternative<msg::SubmitBlock>(m)) return PeerReply{{v}};
    return PeerReply{};
  });
  const std::string refused = refused_address();
  auto r = relay({future.address(), refused}, {}, false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->results.size(), 2u);
  // The sessions may end in either order, so results are told apart by address and not by
  // position.
  for (const BlockRelayPeerResult& got : r->results) {
    EXPECT_EQ(got.status, "transport_error");
    EXPECT_EQ(got.transport, "ack");
    if (got.peer == refused) EXPECT_NE(got.reason.find("could not connect"), std::string::npos) << got.reason;
    else EXPECT_EQ(got.reason, "unsupported protocol 3");
  }
  // A peer with the wrong protocol does not count as connected, although its socket was open.
  EXPECT_EQ(r->connected, 0u);
}

TEST_F(BlockRelayTest, ADeliveredRelayStopsItsSilentSessionsAtOnce) {
  // No caller tokens at all: the relay's own stop signal must still reach the silent session,
  // which would otherwise wait out its 30 s window and then try the legacy delivery.
  BlockPeer accepting(BlockPeer::acknowledging("accepted"));
  BlockPeer silent(BlockPeer::silent());
  auto r = relay({accepting.address(), silent.address()}, {}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(is_block_relay_delivered(*r));
  ASSERT_EQ(r->results.size(), 2u);
  // Results are in order of arrival: the acknowledgement that completes the delivery comes first,
  // and the session it cancels follows.
  EXPECT_EQ(r->results[1].peer, silent.address());
  EXPECT_EQ(r->results[1].reason, "mining operation cancelled");
  EXPECT_FALSE(pending().has_value());
}

// The official peer hangs up and gets the legacy delivery, which is no acknowledgement. The one
// direct "accepted" falls short because an official target was tried, so the block stays pending
// and a second relay must update the same record.
TEST_F(BlockRelayTest, OneDirectAckBesideAnOfficialTargetStaysPendingAndAccumulates) {
  BlockPeer direct(BlockPeer::acknowledging("accepted"));
  BlockPeer official(BlockPeer::closing());
  auto first = relay({direct.address()}, {official.address()}, true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->attempts, 2u);
  EXPECT_EQ(first->official_attempts, 1u);
  EXPECT_TRUE(first->pending_retry);
  EXPECT_EQ(first->timed_out, 0u);
  auto record = pending();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->created_unix, static_cast<uint64_t>(kNow));
  EXPECT_EQ(record->last_attempt_unix, static_cast<uint64_t>(kNow));
  EXPECT_EQ(record->attempts, 2u);
  EXPECT_EQ(record->last_acknowledgements, 1u);
  EXPECT_EQ(record->height, 11u);
  EXPECT_EQ(record->block, block_);

  // Moving the clock separates the two times: the second run must keep created_unix and change
  // last_attempt_unix. Attempts add up over the runs, 2 + 2 = 4.
  clock_->set_unix_secs(kNow + 50);
  auto second = relay({direct.address()}, {official.address()}, true);
  ASSERT_TRUE(second.ok());
  record = pending();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->created_unix, static_cast<uint64_t>(kNow));
  EXPECT_EQ(record->last_attempt_unix, static_cast<uint64_t>(kNow + 50));
  EXPECT_EQ(record->attempts, 4u);
}

TEST_F(BlockRelayTest, TwoDirectPeersDeliverAndTheExcludedOneIsSkipped) {
  BlockPeer a(BlockPeer::acknowledging("already_known"));
  BlockPeer b(BlockPeer::acknowledging("already_known"));
  BlockPeer c(BlockPeer::acknowledging("accepted"));
  auto r = relay({"tcp://" + a.address(), b.address(), c.address()}, {refused_address()}, true,
                 "tcp://" + c.address());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->attempts, 3u);
  EXPECT_TRUE(is_block_relay_delivered(*r)) << block_relay_report_json(*r).dump();
  EXPECT_EQ(c.received().size(), 0u);
  EXPECT_FALSE(pending().has_value());
}

// Having nobody to dial is no error: the relay succeeds with zero attempts, and the record is kept
// so that the block can be sent later.
TEST_F(BlockRelayTest, NoTargetsLeavesTheBlockPending) {
  auto r = relay({}, {}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->attempts, 0u);
  EXPECT_TRUE(r->pending_retry);
  auto record = pending();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->block_hash, hash_hex(block_));
  EXPECT_EQ(record->height, 11u);
  EXPECT_EQ(record->attempts, 0u);
}

TEST_F(BlockRelayTest, ADeliveredRelayOfAnotherBlockStillClearsThePendingFile) {
  // A record of an unrelated block, saved before the relay runs. The delivery removes it too,
  // without comparing hashes.
  PendingBlockRelay other;
  other.network = "regtest";
  other.block_hash = std::string(64, 'e');
  ASSERT_TRUE(save_pending_block_relay(config_.node.data_dir, other).ok());
  BlockPeer peer(BlockPeer::acknowledging("accepted"));
  auto r = relay({peer.address()}, {}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->pending_retry);
  EXPECT_FALSE(pending().has_value());
}

TEST_F(BlockRelayTest, DialLimitIsClampedAndAtMost24TargetsAreContacted) {
  const std::string refused = refused_address();
  // The dial limit follows the outbound setting within bounds: 8 peers give 24, and 100 are held
  // at 48.
  for (auto [max_out, limit] : std::vector<std::pair<uint64_t, size_t>>{{8, 24}, {100, 48}}) {
    config::Config config = config_;
    config.p2p.max_outbound_peers = max_out;
    size_t seen_limit = 0;
    BlockRelayOptions options;
    options.dial_list = [&](const config::Config&, size_t l) {
      seen_limit = l;
      std::vector<std::string> all;
      for (int i = 0; i < 30; ++i) all.push_back(i % 2 ? refused : "tcp://" + refused);
      return Result<std::vector<std::string>>(all);
    };
    auto r = run_block_submit_relay(config, block_, std::nullopt, false, options);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(seen_limit, limit);
    EXPECT_EQ(r->attempts, 24u);
    EXPECT_EQ(r->results.size(), 24u);
  }
}

// With P2P disabled the call succeeds with a report that is blank except for the block hash, and
// no pending file is created.
TEST_F(BlockRelayTest, MinedBlockWithP2POffRelaysNothingAndWritesNothing) {
  config::Config off = config_;
  off.p2p.enabled = false;
  auto r = relay_mined_block(off, block_);
  ASSERT_TRUE(r.ok());
  BlockRelayReport expected;
  expected.block_hash = hash_hex(block_);
  EXPECT_EQ(*r, expected);
  EXPECT_FALSE(std::filesystem::exists(pending_block_relay_path(config_.node.data_dir)));
}

TEST_F(BlockRelayTest, ABusyRelayMutexEndsWithTheDeadlineAndAPoisonedOneWithItsText) {
  {
    // The test holds the relay mutex itself, and the deadline has already passed, so the relay
    // must give up waiting with the deadline text instead of blocking forever. The inner scope
    // releases the lock and drops this context before the next part.
    auto held = block_relay_mutex().lock();
    ASSERT_TRUE(held.ok());
    OperationScope scope(OperationContext{std::chrono::steady_clock::now(), std::nullopt, std::nullopt});
    auto r = relay({}, {}, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "operation deadline expired");
  }
  const CancelToken cancel;
  // Here the mutex is free but the cancel token is set before the relay starts. It ends with the
  // cancellation text, and the last check shows that neither failed run wrote a pending record.
  cancel.set();
  OperationScope scope(OperationContext{std::nullopt, cancel, std::nullopt});
  auto r = relay({}, {}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mining operation cancelled");
  EXPECT_FALSE(pending().has_value());
}

}  // namespace
}  // namespace orv::p2p
