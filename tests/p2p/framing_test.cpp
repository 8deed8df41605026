#include "p2p/transport/framing.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "p2p/socket_pair.h"
#include "util/operation_context.h"

// Run on the calling thread after each receive that took bytes: a test holds a reader there,
// between its receive and what follows, for as long as it needs. Unset, receives pass through.
namespace {
thread_local void (*after_receive)() = nullptr;
}

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const Recv real = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
  const ssize_t n = real(fd, buffer, size, flags);
  if (n > 0 && after_receive != nullptr) after_receive();
  return n;
}

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;

void send_text(platform::TcpSocket& s, std::string_view text) {
  while (!text.empty()) {
    auto n = s.send(text.data(), text.size());
    ASSERT_TRUE(n.ok());
    text.remove_prefix(*n);
  }
}

std::string error_text(const Result<WireMessage>& r) { return r.ok() ? "" : r.error().full_text(); }

TEST(SerializeWireMessage, PingWithNonce7Is26Bytes) {
  auto pair = test::loopback_socket_pair();
  ASSERT_TRUE(serialize_wire_message(pair.a, msg::Ping{7}).ok());
  pair.a.close();
  EXPECT_EQ(test::receive_all(pair.b), "{\"type\":\"ping\",\"nonce\":7}\n");
}

TEST(SerializeWireMessage, ExpiredDeadlineSendsNothingAndKeepsTheSocket) {
  auto pair = test::loopback_socket_pair();
  {
    OperationContext request;
    request.deadline = std::chrono::steady_clock::now();
    OperationScope scope(request);
    Status s = serialize_wire_message(pair.a, msg::Ping{1});
    EXPECT_EQ(s.error().full_text(), "operation deadline expired");
  }
  ASSERT_TRUE(serialize_wire_message(pair.a, msg::Ping{2}).ok());
  pair.a.close();
  EXPECT_EQ(test::receive_all(pair.b), "{\"type\":\"ping\",\"nonce\":2}\n");
}

TEST(ReadFrame, LimitCountsTheLineFeed) {
  const std::string frame = "{\"type\":\"ping\",\"nonce\":7}\n";  // 26 bytes
  struct Case {
    uint64_t limit;
    bool close_early;  // the line feed never arrives
    std::string expected;
  };
  const Case cases[] = {
      {26, false, ""},
      {25, false, "message too large"},
      {24, true, "message too large"},
      {0, false, "message too large"},
  };
  for (const auto& c : cases) {
    auto pair = test::loopback_socket_pair();
    send_text(pair.a, c.close_early ? frame.substr(0, 25) : frame);
    FrameReader reader = new_frame_reader(std::move(pair.b));
    EXPECT_EQ(error_text(read_frame(reader, c.limit)), c.expected) << c.limit;
  }
}

TEST(ReadFrame, TwoFramesInOneReceiveThenSplitFrameThenClose) {
  auto pair = test::loopback_socket_pair();
  send_text(pair.a, "{\"type\":\"ping\",\"nonce\":1}\n{\"type\":\"pong\",\"nonce\":2}\r\n{\"type\":");
  FrameReader reader = new_frame_reader(std::move(pair.b));
  auto first = read_frame(reader, 1024);
  ASSERT_TRUE(first.ok()) << error_text(first);
  EXPECT_EQ(*first, WireMessage(msg::Ping{1}));
  // The second frame is already buffered: it is taken without a receive.
  ASSERT_TRUE(reader.socket().set_receive_timeout(60s).ok());
  auto second = read_frame(reader, 1024);
  ASSERT_TRUE(second.ok()) << error_text(second);
  EXPECT_EQ(*second, WireMessage(msg::Pong{2}));
  EXPECT_EQ(reader.socket().receive_timeout().value(), 60s);  // put back
  ASSERT_TRUE(reader.socket().set_receive_timeout(std::nullopt).ok());
  send_text(pair.a, "\"ping\",\"no");
  pair.a.close();
  auto third = read_frame(reader, 1024);
  EXPECT_EQ(error_text(third), "peer closed");
  EXPECT_EQ(third.error().kind(), ErrorKind::kUnexpectedEof);
}

TEST(ReadFrame, LongLinesSpanManyReceivesAndKeepWhatFollows) {
  // Lines of several receive buffers each; the next frame starts inside the last receive.
  const std::string reason(3 * kFrameReaderBufferBytes + 100, 'r');
  const std::string big = encode_wire_message(msg::Reject{reason}) + "\n";
  const std::string stream = big + "{\"type\":\"ping\",\"nonce\":5}\n" + big;
  for (uint64_t limit : {uint64_t{big.size()}, uint64_t{big.size() - 1}}) {
    auto pair = test::loopback_socket_pair();
    send_text(pair.a, stream);
    pair.a.close();
    FrameReader reader = new_frame_reader(std::move(pair.b));
    auto first = read_frame(reader, limit);
    if (limit < big.size()) {
      EXPECT_EQ(error_text(first), "message too large");
      continue;
    }
    ASSERT_TRUE(first.ok()) << error_text(first);
    EXPECT_EQ(*first, WireMessage(msg::Reject{reason}));
    auto second = read_frame(reader, limit);
    ASSERT_TRUE(second.ok()) << error_text(second);
    EXPECT_EQ(*second, WireMessage(msg::Ping{5}));
    auto third = read_frame(reader, limit);
    ASSERT_TRUE(third.ok()) << error_text(third);
    EXPECT_EQ(*third, WireMessage(msg::Reject{reason}));
    EXPECT_EQ(error_text(read_frame(reader, limit)), "peer closed");
  }
}

TEST(ReadFrame, TimeoutBeforeAnyByteLeavesTheReaderIntact) {
  auto pair = test::loopback_socket_pair();
  FrameReader reader = new_frame_reader(std::move(pair.b));
  ASSERT_TRUE(reader.socket().set_receive_timeout(20ms).ok());
  auto idle = read_frame(reader, 1024);
  EXPECT_EQ(error_text(idle), "operation deadline expired");
  EXPECT_EQ(idle.error().kind(), ErrorKind::kTimedOut);
  ASSERT_TRUE(reader.socket().set_receive_timeout(std::nullopt).ok());
  ASSERT_TRUE(serialize_wire_message(pair.a, msg::Ping{3}).ok());
  auto next = read_frame(reader, 1024);
  ASSERT_TRUE(next.ok()) << error_text(next);
  EXPECT_EQ(*next, WireMessage(msg::Ping{3}));
}

TEST(ReadFrame, ALineTakenAsTheDeadlinePassesIsDeliveredAndTheNextFollows) {
  auto pair = test::loopback_socket_pair();
  send_text(pair.a, "{\"type\":\"ping\",\"nonce\":4}\n{\"type\":\"pong\",\"nonce\":5}\n");
  FrameReader reader = new_frame_reader(std::move(pair.b));
  ASSERT_TRUE(reader.socket().set_receive_timeout(50ms).ok());
  // The reader is held after its receive until the read's own deadline has passed.
  after_receive = [] {
    while (operation_time_remaining(*current_operation_context().deadline).ok())
      std::this_thread::sleep_for(1ms);
  };
  auto late = read_frame(reader, 1024);
  after_receive = nullptr;
  ASSERT_TRUE(late.ok()) << error_text(late);
  EXPECT_EQ(*late, WireMessage(msg::Ping{4}));
  auto next = read_frame(reader, 1024);
  ASSERT_TRUE(next.ok()) << error_text(next);
  EXPECT_EQ(*next, WireMessage(msg::Pong{5}));
}

TEST(ReadFrame, TimeoutMidFrameAndBadLinesShutTheConnection) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"pi", "incomplete frame at deadline"},
      {"GET / HTTP/1.1\r\n", "expected value at line 1 column 1"},
      {"{\"type\":\"ping\",\"nonce\":1}{}\n", "trailing characters at line 1 column 26"},
  };
  for (const auto& [text, expected] : cases) {
    auto pair = test::loopback_socket_pair();
    send_text(pair.a, text);
    FrameReader reader = new_frame_reader(std::move(pair.b));
    // Only the cut frame needs its deadline to pass: a complete line must not meet one.
    const bool cut = text.back() != '\n';
    ASSERT_TRUE(reader.socket().set_receive_timeout(cut ? 50ms : 60s).ok());
    auto r = read_frame(reader, 1024);
    // A thread held off the processor for the whole deadline took no byte yet: the reader is
    // intact and the next read takes the cut frame.
    while (cut && !r.ok() && r.error().kind() == ErrorKind::kTimedOut) r = read_frame(reader, 1024);
    EXPECT_EQ(error_text(r), expected);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidData);
    EXPECT_EQ(test::receive_all(pair.a), "");  // our side was shut down
  }
}

TEST(ReadFrame, CancellationShutsTheConnection) {
  auto pair = test::loopback_socket_pair();
  CancelToken token;
  token.set();
  OperationContext request;
  request.second_cancel_token = token;
  OperationScope scope(request);
  FrameReader reader = new_frame_reader(std::move(pair.b));
  auto r = read_frame(reader, 1024);
  EXPECT_EQ(error_text(r), "mining operation cancelled");
  EXPECT_EQ(r.error().kind(), ErrorKind::kInterrupted);
  EXPECT_EQ(test::receive_all(pair.a), "");
}

// Sends `text` from a thread of its own, so that a frame larger than the socket buffers can
// be read on the test's thread.
std::thread send_in_background(platform::TcpSocket& s, std::string text) {
  return std::thread([&s, text = std::move(text)] { send_text(s, text); });
}

std::string tx_frame(size_t script_bytes) {
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn in;
  in.signature_script.assign(script_bytes, 7);
  tx.inputs.push_back(in);
  return encode_wire_message(msg::Tx{tx}) + "\n";
}

const FrameReader* watched_reader = nullptr;
size_t largest_line_capacity = 0;

TEST(ReadFrame, ALargeFrameKeepsNoBufferAndGrowsNoFurtherThanItsLimit) {
  // Doubling from one receive buffer would take this line to twice its size.
  const std::string big = tx_frame(1'100'000);
  ASSERT_GT(big.size(), size_t{2'113'536});
  const std::string small = "{\"type\":\"ping\",\"nonce\":5}\n";
  auto pair = test::loopback_socket_pair();
  std::thread sender = send_in_background(pair.a, big + small);
  FrameReader reader = new_frame_reader(std::move(pair.b));
  watched_reader = &reader;
  largest_line_capacity = 0;
  after_receive = [] { largest_line_capacity = std::max(largest_line_capacity, watched_reader->line_capacity()); };
  auto first = read_frame(reader, big.size());
  after_receive = nullptr;
  sender.join();
  ASSERT_TRUE(first.ok()) << error_text(first);
  EXPECT_EQ(std::get<msg::Tx>(*first).tx.inputs[0].signature_script.size(), 1'100'000u);
  EXPECT_LE(largest_line_capacity, big.size() + kFrameReaderBufferBytes + 64);
  EXPECT_EQ(reader.line_capacity(), 0u);
  auto second = read_frame(reader, big.size());
  ASSERT_TRUE(second.ok()) << error_text(second);
  EXPECT_EQ(*second, WireMessage(msg::Ping{5}));
  EXPECT_LE(reader.line_capacity(), kKeptFrameLineBytes);
}

TEST(ReadFrame, AFrameTakingLongerThanTheReceiveTimeoutArrivesWhileItsBytesKeepComing) {
  // Three pieces half a timeout apart: the socket is never silent for a whole timeout, yet the
  // frame takes longer than one.
  constexpr auto kTimeout = 1000ms;
  const std::string big = tx_frame(60'000);
  ASSERT_GT(big.size(), size_t{100'000});
  auto pair = test::loopback_socket_pair();
  FrameReader reader = new_frame_reader(std::move(pair.b));
  ASSERT_TRUE(reader.socket().set_receive_timeout(kTimeout).ok());
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    constexpr size_t kPiece = 32 * 1024;
    send_text(pair.a, big.substr(0, kPiece));
    std::this_thread::sleep_until(start + kTimeout / 2);
    send_text(pair.a, big.substr(kPiece, kPiece));
    std::this_thread::sleep_until(start + kTimeout + 10ms);
    send_text(pair.a, big.substr(2 * kPiece));
  });
  auto r = read_frame(reader, uint64_t{1} << 20);
  sender.join();
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_GT(std::chrono::steady_clock::now() - start, kTimeout);
  EXPECT_EQ(std::get<msg::Tx>(*r).tx.inputs[0].signature_script.size(), 60'000u);
  EXPECT_EQ(reader.socket().receive_timeout().value(), kTimeout);
}

platform::TcpSocket* trickle_socket = nullptr;
size_t trickled = 0;

TEST(ReadFrame, APeerTricklingAFrameIsCutAtItsSizeDeadline) {
  // One blank a millisecond inside an open object, far below the floor rate: never silent,
  // but the frame's deadline outgrows its bytes at once. Unbounded, it would run to the cap.
  constexpr size_t kCap = 5000;
  auto pair = test::loopback_socket_pair();
  FrameReader reader = new_frame_reader(std::move(pair.b));
  ASSERT_TRUE(reader.socket().set_receive_timeout(100ms).ok());
  trickle_socket = &pair.a;
  trickled = 0;
  after_receive = [] {
    if (trickled++ >= kCap) return;
    std::this_thread::sleep_for(1ms);
    send_text(*trickle_socket, " ");
  };
  send_text(pair.a, "{");
  auto r = read_frame(reader, uint64_t{1} << 20);
  after_receive = nullptr;
  EXPECT_EQ(error_text(r), "incomplete frame at deadline");
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidData);
  EXPECT_LT(trickled, kCap / 2);
  EXPECT_EQ(test::receive_all(pair.a), "");
}

TEST(ReadFrame, KindLimitsApplyBelowTheFrameLimit) {
  // A ping padded past what a ping may be is refused for its size, however large the frame
  // limit; the connection is shut as for any bad frame.
  std::string ping = "{\"type\":\"ping\",\"nonce\":1,\"pad\":\"" + std::string(kSmallWireFrameBytes, 'p') + "\"}\n";
  auto pair = test::loopback_socket_pair();
  std::thread sender = send_in_background(pair.a, ping);
  FrameReader reader = new_frame_reader(std::move(pair.b));
  auto r = read_frame(reader, uint64_t{32} << 20);
  sender.join();
  EXPECT_EQ(error_text(r), "message too large");
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidData);
}

// Reads one frame on a thread of its own once `held` bytes of the budget are taken, and
// checks that it waits for them: the read ends only after they are given back.
void expect_read_waits_for_budget(FrameDecodeBudget& budget, bool own_budget) {
  auto pair = test::loopback_socket_pair();
  FrameReader reader = new_frame_reader(std::move(pair.b));
  if (own_budget) reader.use_decode_budget(budget);
  const uint64_t held = budget.capacity() - 10;
  ASSERT_TRUE(budget.acquire(held).ok());
  send_text(pair.a, "{\"type\":\"ping\",\"nonce\":9}\n");
  std::atomic<bool> done{false};
  Result<WireMessage> got = Error("not read");
  std::thread reading([&] {
    got = read_frame(reader, 1024);
    done = true;
  });
  while (budget.waiting() == 0) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  budget.release(held);
  reading.join();
  ASSERT_TRUE(got.ok()) << error_text(got);
  EXPECT_EQ(*got, WireMessage(msg::Ping{9}));
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ReadFrame, AFrameWaitsForDecodeBudgetAndOneAboveItAloneIsRefused) {
  FrameDecodeBudget budget(4096);
  expect_read_waits_for_budget(budget, true);

  auto pair = test::loopback_socket_pair();
  FrameReader reader = new_frame_reader(std::move(pair.b));
  reader.use_decode_budget(budget);
  send_text(pair.a, encode_wire_message(msg::Reject{std::string(4096, 'r')}) + "\n");
  auto r = read_frame(reader, 1 << 20);
  EXPECT_EQ(error_text(r), "message too large");
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ReadFrame, EveryReaderSharesTheProcessBudget) {
  EXPECT_EQ(process_frame_decode_budget().capacity(), kFrameDecodeBudgetBytes);
  expect_read_waits_for_budget(process_frame_decode_budget(), false);
}

TEST(ReadFrame, AWaitForBudgetEndsOnCancellation) {
  FrameDecodeBudget budget(100);
  ASSERT_TRUE(budget.acquire(100).ok());
  CancelToken token;
  token.set();
  OperationContext request;
  request.second_cancel_token = token;
  OperationScope scope(request);
  EXPECT_EQ(budget.acquire(1).error().full_text(), "mining operation cancelled");
  EXPECT_EQ(budget.waiting(), 0u);
  budget.release(100);
}

}  // namespace
}  // namespace orv::p2p
