/*
 * Checks sending under a deadline over real loopback socket pairs, from a single bounded write up
 * to whole messages, and the handing of a parent's limits to a helper thread. Deadlines and cancel
 * tokens reach the sending code through the current operation context, which an OperationScope
 * installs, so a test fills its context before it opens the scope. Messages come from a producer
 * callback that writes into a buffer and may fail midway. What happens to the socket afterwards
 * matters as much as the result: its send timeout must be put back, and it stays usable unless
 * part of a message has left.
 */
#include "p2p/transport/deadline_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "p2p/socket_pair.h"
#include "sync/official/official_tip.h"

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(SocketWaitSlice, RoundsUpAndCapsAt200ms) {
  // Rounding up keeps a small remainder from becoming 0, which as a socket send timeout would mean
  // waiting without limit: 150.2 ms gives 151 ms and 1 ns gives 1 ms. Time that is used up or
  // overdue gives 0 ms.
  const std::pair<nanoseconds, milliseconds> cases[] = {
      {5s, 200ms}, {nanoseconds(150'200'000), 151ms}, {200ms, 200ms},
      {nanoseconds(1), 1ms}, {nanoseconds(0), 0ms}, {-5ms, 0ms},
  };
  for (const auto& [remaining, slice] : cases) EXPECT_EQ(socket_wait_slice(remaining), slice);
}

TEST(DeadlineSocketWrite, SendsAtMost64KiBAndLeavesEmptyRangesAlone) {
  auto pair = test::loopback_socket_pair();
  DeadlineSocketWriter writer{std::chrono::steady_clock::now() + 30s, &pair.a, false};
  EXPECT_EQ(deadline_socket_write(writer, {}).value(), 0u);
  EXPECT_FALSE(writer.bytes_sent);
  EXPECT_FALSE(pair.a.send_timeout().value().has_value());  // not touched

  std::vector<uint8_t> bytes(100000, 'x');
  // One call sends no more than 65536 bytes, so the other 34464 of the 100000 would need a further
  // call; the returned count tells the caller where to go on.
  EXPECT_EQ(deadline_socket_write(writer, bytes).value(), 65536u);
  EXPECT_TRUE(writer.bytes_sent);
  // The 30 s left are capped to a 200 ms slice. This single write does not restore the timeout;
  // send_within_socket_deadline does, as the tests below check.
  EXPECT_EQ(pair.a.send_timeout().value(), 200ms);  // the last slice stays
}

TEST(DeadlineSocketWrite, CancellationWinsOverTime) {
  auto pair = test::loopback_socket_pair();
  CancelToken token;
  token.set();
  OperationContext request;
  request.first_cancel_token = token;
  OperationScope scope(request);
  // With an hour left and only ten bytes to send, nothing but the token can end this write.
  DeadlineSocketWriter writer{std::chrono::steady_clock::now() + 3600s, &pair.a, false};
  std::vector<uint8_t> bytes(10, 'x');
  auto r = deadline_socket_write(writer, bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "mining operation cancelled");
  EXPECT_EQ(r.error().kind(), ErrorKind::kInterrupted);
}

// The producer runs inside the send's scope, so the context shows the send's deadline. It is
// judged against the instants before and after the send, so a slow machine cannot fail it.
struct SendBudget {
  MonotonicInstant before, deadline, after;
  bool within(nanoseconds budget) const {
    // The send takes its deadline at some instant between before and after. With a 30 s budget and
    // a send from 0 to 2 ms, the deadline must lie between 30.000 s and 30.002 s.
    return deadline >= before + budget && deadline <= after + budget;
  }
};
SendBudget send_budget(platform::TcpSocket& socket) {
  SendBudget b;
  b.before = std::chrono::steady_clock::now();
  Status s = send_within_socket_deadline(socket, [&](MessageWriteBuffer& buffer) -> Status {
    // Dereferenced without a check because the send sets a deadline even when its caller has none.
    b.deadline = *current_operation_context().deadline;
    return buffer.write("x\n");
  });
  b.after = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.ok());
  return b;
}

TEST(SendWithinSocketDeadline, BudgetComesFromTheSocketOrTheContextAndTimeoutIsRestored) {
  auto pair = test::loopback_socket_pair();
  // With neither a send timeout nor a context deadline, the budget is 30 s, and the socket must
  // again have no timeout afterwards.
  EXPECT_TRUE(send_budget(pair.a).within(30s));
  EXPECT_FALSE(pair.a.send_timeout().value().has_value());

  ASSERT_TRUE(pair.a.set_send_timeout(5000ms).ok());
  EXPECT_TRUE(send_budget(pair.a).within(5s));
  EXPECT_EQ(pair.a.send_timeout().value(), 5000ms);

  OperationContext request;
  request.deadline = std::chrono::steady_clock::now() + 2s;
  OperationScope scope(request);
  // A context deadline is taken over exactly, so this compares for equality; the socket's 5 s
  // timeout, still set, does not move it.
  EXPECT_EQ(send_budget(pair.a).deadline, *request.deadline);
  EXPECT_EQ(test::receive_bytes(pair.b, 6), "x\nx\nx\n");
}

TEST(SendWithinSocketDeadline, ShutsTheSocketOnlyAfterPartOfTheMessageLeft) {
  auto pair = test::loopback_socket_pair();
  // Failing before any byte left: the stream is still usable.
  Status early = send_within_socket_deadline(pair.a, [](MessageWriteBuffer&) -> Status {
    return Error("producer failed");
  });
  EXPECT_EQ(early.error().full_text(), "producer failed");
  ASSERT_TRUE(send_within_socket_deadline(pair.a, [](MessageWriteBuffer& b) { return b.write("ok\n"); }).ok());
  EXPECT_EQ(test::receive_bytes(pair.b, 3), "ok\n");

  // Failing after 64 KiB went out: the peer holds half a line, the socket is shut down.
  Status late = send_within_socket_deadline(pair.a, [](MessageWriteBuffer& b) -> Status {
    // 70000 bytes exceed one 64 KiB write, so bytes have already left when the producer fails on
    // the next line.
    ORV_TRY(b.write(std::string(70000, 'y')));
    return Error("producer failed");
  });
  EXPECT_EQ(late.error().full_text(), "producer failed");
  EXPECT_EQ(test::receive_all(pair.b).size(), 70000u);  // then end of stream
}

TEST(SendWithinSocketDeadline, ExpiredDeadlineSendsNothing) {
  auto pair = test::loopback_socket_pair();
  OperationContext request;
  // The deadline has passed before the send starts, so the producer must not even run.
  request.deadline = std::chrono::steady_clock::now() - 1ms;
  OperationScope scope(request);
  bool produced = false;
  Status s = send_within_socket_deadline(pair.a, [&](MessageWriteBuffer&) -> Status {
    produced = true;
    return {};
  });
  EXPECT_EQ(s.error().full_text(), "operation deadline expired");
  EXPECT_EQ(s.error().kind(), ErrorKind::kTimedOut);
  EXPECT_FALSE(produced);
  ASSERT_TRUE(pair.a.send("z", 1).ok());  // still open
}

TEST(SendWithinSocketDeadline, AMessageTakingLongerThanTheSendTimeoutLeavesWhileThePeerKeepsTaking) {
  // The peer takes 64 KiB and pauses for half a timeout, three times: the sender is never
  // blocked for a whole timeout, yet the message takes longer than one.
  constexpr auto kTimeout = 1000ms;
  constexpr size_t kMessage = 256 * 1024;
  auto pair = test::loopback_socket_pair();
  // Small buffers keep the system from swallowing the 256 KiB message whole; the sender has to
  // wait for the peer's reads.
  const int small = 8192;
  ASSERT_EQ(::setsockopt(pair.a.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(pair.b.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(pair.a.set_send_timeout(kTimeout).ok());
  const auto start = std::chrono::steady_clock::now();
  size_t received = 0;
  std::thread peer([&] {
    std::vector<char> buffer(65536);
    for (int pause = 1; received < kMessage + 1; ) {
      auto n = pair.b.receive(buffer.data(), buffer.size());
      // Leaving on an error or end of stream lets the join below finish even when the send fails.
      if (!n.ok() || *n == 0) return;
      received += *n;
      if (pause <= 3 && received >= size_t(pause) * 65536) {
        // The pauses end 450, 900 and 1350 ms after the start, so each is shorter than the 1000 ms
        // timeout while together they exceed it. Fixed instants keep slow reads from adding to the
        // pauses.
        std::this_thread::sleep_until(start + pause * kTimeout * 45 / 100);
        ++pause;
      }
    }
  });
  Status s = send_within_socket_deadline(pair.a, [](MessageWriteBuffer& b) -> Status {
    ORV_TRY(b.write(std::string(kMessage, 'm')));
    return b.write("\n");
  });
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  peer.join();
  ASSERT_TRUE(s.ok()) << s.error().full_text();
  EXPECT_GT(std::chrono::steady_clock::now() - start, kTimeout);
  EXPECT_EQ(received, kMessage + 1);
  EXPECT_EQ(pair.a.send_timeout().value(), kTimeout);
}

// Nobody reads from pair.b here. Unlike in the test above, no bytes move for a whole timeout once
// the buffers are full, and that ends the message.
TEST(SendWithinSocketDeadline, APeerThatStopsTakingEndsTheMessageAtTheSendTimeout) {
  auto pair = test::loopback_socket_pair();
  ASSERT_TRUE(pair.a.set_send_timeout(200ms).ok());
  Status s = send_within_socket_deadline(pair.a, [](MessageWriteBuffer& b) -> Status {
    const std::string block(1 << 20, 's');
    for (int i = 0; i < 64; ++i) ORV_TRY(b.write(block));  // far more than the socket buffers hold
    return b.write("\n");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full_text(), "operation deadline expired");
  // The caller's timeout is put back after a failed send too.
  EXPECT_EQ(pair.a.send_timeout().value(), 200ms);
}

TEST(SendWithinSocketDeadline, CancelDuringALargeFlushEndsIt) {
  auto pair = test::loopback_socket_pair();
  CancelToken token;
  // The peer reads the first bytes (so the send has begun), then cancels and stops reading.
  std::thread canceller([&] {
    char c;
    (void)pair.b.receive(&c, 1);
    // The one-byte read returns only once the send has put something out, so the token is set in
    // mid-message. The context already holds its copy by then or gets it later; both see the
    // change.
    token.set();
  });
  OperationContext request;
  request.first_cancel_token = token;
  OperationScope scope(request);
  Status s = send_within_socket_deadline(pair.a, [](MessageWriteBuffer& b) -> Status {
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 1024; ++i) ORV_TRY(b.write(block));  // 1 GiB: never fits the buffers
    return b.write("\n");
  });
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full_text(), "mining operation cancelled");
  EXPECT_EQ(s.error().kind(), ErrorKind::kInterrupted);
}

TEST(FetchOfficialTipScoped, HelperSeesTheParentsDeadlineAndTokens) {
  CancelToken token;
  OperationContext parent;
  parent.deadline = std::chrono::steady_clock::now() + 5s;
  parent.first_cancel_token = token;
  std::optional<MonotonicInstant> seen_deadline;
  bool cancelled_seen = false;
  std::thread helper([&] {
    // No scope is installed in this test, so the deadline and token that the callback sees can
    // only come from the parent passed here.
    auto tip = sync::fetch_official_tip_scoped(
        parent, std::chrono::steady_clock::now() + 3600s, "mainnet", 1000,
        [&](std::string_view network, uint64_t) -> Result<std::optional<sync::OfficialTip>> {
          seen_deadline = current_operation_context().deadline;
          // Set from inside the callback, to show that the installed context follows the parent's
          // token and not a state frozen at the start.
          token.set();
          cancelled_seen = !check_operation_cancelled().ok();
          return std::optional<sync::OfficialTip>(sync::OfficialTip{7, std::string(network)});
        });
    EXPECT_EQ(tip->height, 7u);
    EXPECT_FALSE(current_operation_context().deadline.has_value());  // both scopes restored
  });
  helper.join();
  EXPECT_EQ(seen_deadline, parent.deadline);  // the earlier of the two
  EXPECT_TRUE(cancelled_seen);
}

}  // namespace
}  // namespace orv::p2p
