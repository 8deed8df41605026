#include "rpc/rpc_listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/thread.h"
#include "rpc/rpc_http.h"
#include "support/listed_threads.h"
#include "support/loopback_client.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "listener-test-token-0123456789";

std::shared_ptr<RpcServerState> make_state(const std::function<void(config::Config&)>& adjust = {}) {
  config::Config config;
  config.rpc.enabled = true;
  config.rpc.auth_token = kToken;
  if (adjust) adjust(config);
  auto state = bind_rpc_listener(config, nullptr);
  EXPECT_TRUE(state.ok()) << state.error().full_text();
  return *state;
}

IpAddress ip(const char* text) { return *parse_ip_address(text); }

TEST(RpcPeerAllowed, LoopbackAlwaysOthersByFamilyAndAllowRemote) {
  auto local_only = make_state([](config::Config& c) { c.rpc.allowed_cidrs = {"0.0.0.0/0"}; });
  EXPECT_TRUE(rpc_peer_allowed(*local_only, ip("127.0.0.1")));
  EXPECT_TRUE(rpc_peer_allowed(*local_only, ip("::1")));
  EXPECT_FALSE(rpc_peer_allowed(*local_only, ip("10.0.0.1")));

  auto remote = make_state([](config::Config& c) {
    c.rpc.allow_remote = true;
    c.rpc.allowed_cidrs = {"192.0.2.0/24", "0.0.0.0/0"};
  });
  EXPECT_TRUE(rpc_peer_allowed(*remote, ip("198.51.100.7")));
  EXPECT_FALSE(rpc_peer_allowed(*remote, ip("2001:db8::1")));
  EXPECT_FALSE(rpc_peer_allowed(*remote, ip("::ffff:192.0.2.1")));

  auto v6 = make_state([](config::Config& c) {
    c.rpc.allow_remote = true;
    c.rpc.allowed_cidrs = {"::/0"};
  });
  EXPECT_TRUE(rpc_peer_allowed(*v6, ip("2001:db8::1")));
  EXPECT_TRUE(rpc_peer_allowed(*v6, ip("::ffff:192.0.2.1")));
  EXPECT_FALSE(rpc_peer_allowed(*v6, ip("192.0.2.1")));
}

TEST(AdmitRpcRequestWindow, FixedWindowOfThree) {
  auto state = make_state([](config::Config& c) { c.rpc.max_requests_per_minute = 3; });
  const auto t0 = Clock::now();
  const IpAddress peer = ip("127.0.0.1");
  EXPECT_TRUE(admit_rpc_request_window(*state, peer, t0));
  EXPECT_TRUE(admit_rpc_request_window(*state, peer, t0 + 1s));
  EXPECT_TRUE(admit_rpc_request_window(*state, peer, t0 + 2s));
  EXPECT_FALSE(admit_rpc_request_window(*state, peer, t0 + 3s));
  // Refusals do not extend the window; other peers have their own.
  EXPECT_FALSE(admit_rpc_request_window(*state, peer, t0 + 59s));
  EXPECT_TRUE(admit_rpc_request_window(*state, ip("::1"), t0 + 59s));
  EXPECT_TRUE(admit_rpc_request_window(*state, peer, t0 + 60s));
  EXPECT_EQ(state->request_windows.at(peer).count, 1u);
  EXPECT_TRUE(admit_rpc_request_window(*state, peer, t0 + 61s));
  EXPECT_TRUE(admit_rpc_request_window(*state, peer, t0 + 62s));
  EXPECT_FALSE(admit_rpc_request_window(*state, peer, t0 + 63s));

  auto none = make_state([](config::Config& c) { c.rpc.max_requests_per_minute = 0; });
  EXPECT_FALSE(admit_rpc_request_window(*none, peer, t0));
}

TEST(AdmitRpcRequestWindow, PrunesOnlyPastTheThreshold) {
  auto state = make_state();
  const auto t0 = Clock::now();
  auto peer_n = [](uint32_t n) {
    IpAddress a;
    a.v6 = true;
    a.octets[0] = 0x20;
    a.octets[12] = static_cast<uint8_t>(n >> 24);
    a.octets[13] = static_cast<uint8_t>(n >> 16);
    a.octets[14] = static_cast<uint8_t>(n >> 8);
    a.octets[15] = static_cast<uint8_t>(n);
    return a;
  };
  for (uint32_t n = 0; n < 4096; ++n) ASSERT_TRUE(admit_rpc_request_window(*state, peer_n(n), t0));
  // 4096 entries, however old, are kept; this arrival makes 4097.
  ASSERT_TRUE(admit_rpc_request_window(*state, peer_n(5000), t0 + 200s));
  EXPECT_EQ(state->request_windows.size(), 4097u);
  // Recent entries (less than 120 s old) survive the pass.
  ASSERT_TRUE(admit_rpc_request_window(*state, peer_n(5001), t0 + 319s));
  EXPECT_EQ(state->request_windows.size(), 2u);
  EXPECT_EQ(state->request_windows.count(peer_n(5000)), 1u);
}

TEST(AdmitRpcRequestWindow, PoisonedLockRefusesLoopbackToo) {
  auto state = make_state();
  {
    auto guard = state->request_windows_mutex.lock();
    ASSERT_TRUE(guard.ok());
    guard->poison();
  }
  EXPECT_FALSE(admit_rpc_request_window(*state, ip("127.0.0.1"), Clock::now()));
}

// The accept loop on a loopback port, with a router that records its thread's name and then
// answers through `answer` (by default {"ok": true}).
class ListenerLoop {
 public:
  explicit ListenerLoop(std::shared_ptr<RpcServerState> state, RpcRouter answer = {},
                        RpcListenerOptions options = {})
      : state_(std::move(state)) {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    EXPECT_TRUE(listener.ok());
    address_ = *listener->local_address();
    RpcRouter router = [this, answer](RpcServerState& state, const RpcRequest& request) -> Result<RpcAnswer> {
      {
        std::lock_guard lock(mutex_);
        thread_names_.push_back(platform::current_thread_name());
      }
      if (answer) return answer(state, request);
      return RpcAnswer(200, nlohmann::json{{"ok", true}});
    };
    thread_ = std::thread([this, l = std::move(listener).value(), router, options]() mutable {
      serve_rpc_listener(std::move(l), state_, router, stop_, options);
    });
  }
  ~ListenerLoop() {
    stop_ = true;
    thread_.join();
    platform::join_background_threads();
  }

  // A connection to the loop from `source` (any loopback address; 127.0.0.1 by default), with
  // a receive buffer of `receive_buffer` bytes when not 0.
  platform::TcpSocket connect_from(const char* source = "127.0.0.1", int receive_buffer = 0) {
    return test::connect_from_loopback(address_, source, receive_buffer);
  }

  // The answer on `client` as it came, read to the end.
  static std::string raw_answer_of(platform::TcpSocket& client) {
    std::string answer;
    char buf[16384];
    for (;;) {
      auto n = client.receive(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      answer.append(buf, *n);
    }
    return answer;
  }

  // Status code and body of the answer on `client`, read to the end.
  static std::pair<int, std::string> answer_of(platform::TcpSocket& client) {
    const std::string answer = raw_answer_of(client);
    if (answer.size() < 12) return {0, answer};
    const size_t body = answer.find("\r\n\r\n");
    return {std::stoi(answer.substr(9, 3)), body == std::string::npos ? "" : answer.substr(body + 4)};
  }

  static std::string request_text() {
    return std::string("GET /rpc/v1/health HTTP/1.1\r\nR-IVI-VIR-Urevi: ") + kToken + "\r\n\r\n";
  }

  static std::string request_text(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nR-IVI-VIR-Urevi: " + kToken + "\r\n\r\n";
  }

  // Status code and body of one request with the token.
  std::pair<int, std::string> request(const char* source = "127.0.0.1") {
    platform::TcpSocket client = connect_from(source);
    const std::string text = request_text();
    EXPECT_TRUE(client.send(text.data(), text.size()).ok());
    return answer_of(client);
  }

  // A connection that has sent a request for `target` and not read anything yet.
  platform::TcpSocket send_request(const std::string& target, int receive_buffer = 0) {
    platform::TcpSocket client = connect_from("127.0.0.1", receive_buffer);
    const std::string text = request_text(target);
    EXPECT_TRUE(client.send(text.data(), text.size()).ok());
    return client;
  }

  std::vector<std::string> thread_names() {
    std::lock_guard lock(mutex_);
    return thread_names_;
  }

 private:
  std::shared_ptr<RpcServerState> state_;
  platform::SocketAddress address_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> thread_names_;
  std::thread thread_;
};

TEST(ServeRpcListener, AdmitsThenRateLimits) {
  auto state = make_state([](config::Config& c) { c.rpc.max_requests_per_minute = 3; });
  ListenerLoop loop(state);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loop.request(), std::make_pair(200, std::string("{\n  \"ok\": true\n}")));
  EXPECT_EQ(loop.request(), std::make_pair(429, std::string("{\n  \"error\": \"rate_limited\"\n}")));
  EXPECT_EQ(loop.thread_names(), std::vector<std::string>(3, "orv-rpc-request"));
}

TEST(ServeRpcListener, ConnectionCapZeroAnswers503AndCountsTheWindow) {
  auto state = make_state([](config::Config& c) { c.rpc.max_connections = 0; });
  ListenerLoop loop(state);
  EXPECT_EQ(loop.request(), std::make_pair(503, std::string("{\n  \"error\": \"server_busy\"\n}")));
  EXPECT_EQ(state->active_connections.load(), 0u);
  EXPECT_TRUE(loop.thread_names().empty());
  EXPECT_EQ(state->request_windows.at(ip("127.0.0.1")).count, 1u);
}

// Waits (generously, for a loaded sanitizer run) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + 60s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Threads of this process that carry `name` and are not among `earlier` (tasks): a loop
// joined by an earlier test can still be listed for a moment.
size_t threads_named(const std::string& name, const std::set<std::string>& earlier) {
  size_t count = 0;
  for (const test::ListedThread& t : test::listed_threads()) {
    if (t.name == name && !earlier.contains(t.tid)) ++count;
  }
  return count;
}

// Unless a count is asked for, the listener runs half the cores' loops, at least one: the
// clients it serves share the machine.
TEST(ServeRpcListener, RunsHalfTheCoresLoopsUnlessAsked) {
  const size_t expected = std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
  EXPECT_EQ(default_rpc_loops(), expected);
  std::set<std::string> earlier;
  for (const test::ListedThread& t : test::listed_threads()) earlier.insert(t.tid);
  auto state = make_state();
  ListenerLoop loop(state);
  EXPECT_EQ(loop.request().first, 200);
  EXPECT_TRUE(eventually([&] { return threads_named("orv-rpc-request", earlier) >= expected; }));
  EXPECT_EQ(threads_named("orv-rpc-request", earlier), expected);
}

// Silent connections from one address fill only that address's share: its next connection
// is refused at once while another address is still served, and the share comes back as the
// silent ones close.
TEST(ServeRpcListener, OneAddressHoldsAtMostItsShareOfTheSlots) {
  auto state = make_state([](config::Config& c) {
    c.rpc.max_connections = 4;
    c.rpc.read_timeout_secs = 600;
  });
  ListenerLoop loop(state);
  std::vector<platform::TcpSocket> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(loop.connect_from("127.0.0.2"));
  ASSERT_TRUE(eventually([&] { return state->active_connections.load() == 2; }));
  const auto busy = std::make_pair(503, std::string("{\n  \"error\": \"server_busy\"\n}"));
  const auto served = std::make_pair(200, std::string("{\n  \"ok\": true\n}"));
  EXPECT_EQ(loop.request("127.0.0.2"), busy);
  EXPECT_EQ(loop.request("127.0.0.1"), served);
  EXPECT_EQ(loop.request("127.0.0.3"), served);
  // A slot is given back just after its connection is closed.
  auto no_slots_held = [&] {
    return state->connection_slots.held_by(ip("127.0.0.2")) == 0 &&
           state->connection_slots.held_by(ip("127.0.0.1")) == 0;
  };
  silent.clear();
  ASSERT_TRUE(eventually(no_slots_held));
  EXPECT_EQ(state->active_connections.load(), 0u);
  EXPECT_EQ(loop.request("127.0.0.2"), served);
  EXPECT_TRUE(eventually(no_slots_held));
}

// Every place taken by silent connections from as many addresses: a newcomer from yet another
// address takes the place of the oldest, which is answered 503 as refused, and the others
// keep theirs. Once every place holds a complete head there is nothing to displace and a
// newcomer is refused at once.
TEST(ServeRpcListener, FullServerDisplacesTheOldestUnfinishedHeadOnly) {
  auto state = make_state([](config::Config& c) {
    c.rpc.max_connections = 4;
    c.rpc.read_timeout_secs = 600;
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  RpcRouter router = [&](RpcServerState&, const RpcRequest& request) -> Result<RpcAnswer> {
    if (request.target == "/slow") {
      ++waiting;
      released.wait();
    }
    return RpcAnswer(200, nlohmann::json{{"ok", true}});
  };
  RpcListenerOptions options;
  options.may_block = [](const RpcServerState&, const RpcRequest& request) {
    return request.target == "/slow";
  };
  ListenerLoop loop(state, router, options);
  const auto busy = std::make_pair(503, std::string("{\n  \"error\": \"server_busy\"\n}"));
  const auto served = std::make_pair(200, std::string("{\n  \"ok\": true\n}"));

  std::vector<platform::TcpSocket> silent;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    silent.push_back(loop.connect_from(source));
    // One at a time, so that their order is the order they came in.
    ASSERT_TRUE(eventually([&] { return state->active_connections.load() == silent.size(); }));
  }
  // The newcomer is served; the oldest silent one is told the server is busy.
  EXPECT_EQ(loop.request("127.0.0.6"), served);
  EXPECT_EQ(ListenerLoop::answer_of(silent[0]), busy);
  std::vector<pollfd> others;
  for (size_t i = 1; i < silent.size(); ++i) others.push_back({silent[i].fd(), POLLIN, 0});
  EXPECT_EQ(::poll(others.data(), others.size(), 0), 0) << "the others keep their places";
  EXPECT_EQ(state->connection_slots.held_by(ip("127.0.0.2")), 0u);

  // Requests that reach their route keep their places; newcomers displace the silent ones
  // left, oldest first, whether the newcomer is quick or waits in its route too.
  std::vector<platform::TcpSocket> slow;
  auto send_slow = [&](const char* source) {
    // Counted before the request goes: its route may be reached before the send returns.
    const int before = waiting.load();
    slow.push_back(loop.connect_from(source));
    const std::string text = ListenerLoop::request_text("/slow");
    ASSERT_TRUE(slow.back().send(text.data(), text.size()).ok());
    ASSERT_TRUE(eventually([&] { return waiting.load() == before + 1; }));
  };
  send_slow("127.0.0.7");  // a free place
  send_slow("127.0.0.8");
  EXPECT_EQ(ListenerLoop::answer_of(silent[1]), busy);
  EXPECT_EQ(loop.request("127.0.0.9"), served);
  EXPECT_EQ(ListenerLoop::answer_of(silent[2]), busy);
  send_slow("127.0.0.10");  // a free place
  send_slow("127.0.0.11");
  EXPECT_EQ(ListenerLoop::answer_of(silent[3]), busy);
  // Every place holds a request in its route: a newcomer is refused at once.
  EXPECT_EQ(state->active_connections.load(), 4u);
  EXPECT_EQ(loop.request("127.0.0.12"), busy);
  release.set_value();
  for (platform::TcpSocket& client : slow) EXPECT_EQ(ListenerLoop::answer_of(client), served);
  EXPECT_TRUE(eventually([&] { return state->active_connections.load() == 0; }));
}

// rpc.read_timeout_secs bounds the whole head: a client that sends a byte well within every
// single read's time-out is still answered once the head has taken that long.
TEST(ServeRpcListener, TrickledHeadEndsAtOneDeadline) {
  auto state = make_state([](config::Config& c) { c.rpc.read_timeout_secs = 2; });
  ListenerLoop loop(state);
  platform::TcpSocket client = loop.connect_from();
  // 300 bytes at one per 100 ms: 30 s, far past the deadline, never 2 s between two bytes.
  const std::string text =
      std::string("GET /rpc/v1/health HTTP/1.1\r\nX-Pad: ") + std::string(220, 'a') + "\r\n" +
      "R-IVI-VIR-Urevi: " + kToken + "\r\n\r\n";
  EXPECT_LT(test::trickle_until_answered(client, text, 100ms), text.size());
  auto [status, body] = ListenerLoop::answer_of(client);
  EXPECT_EQ(status, 400) << body;
  EXPECT_NE(body.find("\"bad_request\""), std::string::npos) << body;
  EXPECT_NE(body.find("timed out"), std::string::npos) << body;
  EXPECT_TRUE(loop.thread_names().empty());
}

// Sends `chunks` one send each, then shuts the sending side down when `close_write`, and
// reads the whole answer.
std::string exchange_over(platform::TcpSocket& client, const std::vector<std::string>& chunks,
                          bool close_write) {
  (void)client.set_nodelay(true);
  for (const std::string& chunk : chunks) {
    size_t sent = 0;
    while (sent < chunk.size()) {
      auto n = client.send(chunk.data() + sent, chunk.size() - sent);
      if (!n.ok()) break;  // the server may answer and close before reading everything
      sent += *n;
    }
  }
  if (close_write) ::shutdown(client.fd(), SHUT_WR);
  return ListenerLoop::raw_answer_of(client);
}

// The routed request as the answer, so that two servers' answers show the same request too.
Result<RpcAnswer> echo_request(RpcServerState&, const RpcRequest& request) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  return RpcAnswer(200, nlohmann::json{{"method", request.method}, {"target", request.target},
                                       {"body", request.body}, {"headers", headers}});
}

// The same exchange through one connection served the blocking way, on a thread of its own.
std::string blocking_exchange(std::shared_ptr<RpcServerState> state,
                              const std::vector<std::string>& chunks, bool close_write) {
  auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
  EXPECT_TRUE(listener.ok());
  auto client = platform::TcpSocket::connect(*listener->local_address(), 10s);
  EXPECT_TRUE(client.ok());
  platform::SocketAddress peer;
  auto accepted = listener->accept(peer);
  EXPECT_TRUE(accepted.ok());
  state->active_connections.fetch_add(1);
  std::thread server([&, socket = std::move(accepted).value()]() mutable {
    serve_rpc_connection(std::move(socket), peer, state, echo_request);
  });
  const std::string answer = exchange_over(*client, chunks, close_write);
  server.join();
  return answer;
}

// Whatever the request and however it arrives, the loops answer byte for byte what the
// blocking exchange answers, and route the same request.
TEST(ServeRpcListener, AnswersEveryRequestAsTheBlockingExchange) {
  // The head limit is above a head and one read of body bytes behind it, so that no answer
  // depends on how the pieces arrive.
  auto state = make_state([](config::Config& c) {
    c.rpc.max_header_bytes = 2 * kRpcReadPiece;
    c.rpc.max_body_bytes = 300000;
  });
  const std::string auth = std::string("R-IVI-VIR-Urevi: ") + kToken + "\r\n";
  const std::string big_body(200000, 'b');
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    bool close_write;
  };
  const Row rows[] = {
      {"whole", {"GET /rpc/v1/health?x=1 HTTP/1.1\r\n" + auth + "Accept: a\r\n\r\n"}, false},
      {"bare LF, blank line first, lower-case method",
       {"\nget /x HTTP/1.0\n" + auth.substr(0, auth.size() - 2) + "\n\n"}, false},
      {"head in single bytes", {"G", "ET / HT", "TP/1.1\r", "\n", auth, "\r", "\n"}, false},
      {"body with the head", {"POST /p HTTP/1.1\r\n" + auth + "Content-Length: 5\r\n\r\nhello"}, false},
      {"body after the head, in pieces",
       {"POST /p HTTP/1.1\r\n" + auth + "Content-Length: 200000\r\n\r\n", big_body.substr(0, 3000),
        big_body.substr(3000, 100000), big_body.substr(103000)},
       false},
      {"bytes beyond Content-Length", {"GET / HTTP/1.1\r\n" + auth + "\r\nextra"}, false},
      {"head too large", {"GET / HTTP/1.1\r\nX: " + std::string(3 * kRpcReadPiece, 'a') + "\r\n" + auth + "\r\n"}, false},
      {"body too large", {"POST / HTTP/1.1\r\n" + auth + "Content-Length: 300001\r\n\r\n"}, false},
      {"no token, a body sent anyway",
       {"POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n", big_body}, false},
      {"both token headers", {"GET / HTTP/1.1\r\n" + auth + "Authorization: Bearer x\r\n\r\n"}, false},
      {"invalid request line", {"GET / HTTP/2\r\n" + auth + "\r\n"}, false},
      {"Transfer-Encoding", {"POST / HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n"}, false},
      {"nothing sent", {}, true},
      {"closed inside the head", {"GET / HTTP/1.1\r\n" + auth}, true},
      {"closed inside the body", {"POST / HTTP/1.1\r\n" + auth + "Content-Length: 100\r\n\r\n0123"}, true},
  };
  ListenerLoop loop(state, echo_request);
  for (const Row& row : rows) {
    platform::TcpSocket client = loop.connect_from();
    const std::string served = exchange_over(client, row.chunks, row.close_write);
    EXPECT_EQ(served, blocking_exchange(state, row.chunks, row.close_write)) << row.name;
    EXPECT_NE(served.find("HTTP/1.1 "), std::string::npos) << row.name;
  }
  EXPECT_TRUE(eventually([&] { return state->active_connections.load() == 0; }));
}

// One loop, three connections: a request whose route waits, a client that stops in the middle
// of its head and a quick request. The quick one is answered while the other two still wait,
// and the waiting route runs on a thread of its own.
TEST(ServeRpcListener, OneLoopServesOthersWhileARouteWaitsAndAClientStalls) {
  auto state = make_state([](config::Config& c) { c.rpc.read_timeout_secs = 600; });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waiting{false};
  std::mutex ids_mutex;
  std::map<std::string, std::thread::id> route_threads;
  RpcRouter router = [&](RpcServerState&, const RpcRequest& request) -> Result<RpcAnswer> {
    {
      std::lock_guard lock(ids_mutex);
      route_threads[request.target] = std::this_thread::get_id();
    }
    if (request.target == "/slow") {
      waiting = true;
      released.wait();
    }
    return RpcAnswer(200, nlohmann::json{{"target", request.target}});
  };
  RpcListenerOptions options;
  options.loops = 1;
  options.may_block = [](const RpcServerState&, const RpcRequest& request) {
    return request.target == "/slow";
  };
  ListenerLoop loop(state, router, options);

  platform::TcpSocket slow = loop.send_request("/slow");
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  platform::TcpSocket stalled = loop.connect_from();
  ASSERT_TRUE(stalled.send("GET / HT", 8).ok());
  ASSERT_TRUE(eventually([&] { return state->active_connections.load() == 2; }));

  platform::TcpSocket quick = loop.send_request("/quick");
  EXPECT_EQ(ListenerLoop::answer_of(quick),
            std::make_pair(200, std::string("{\n  \"target\": \"/quick\"\n}")));
  pollfd pending[2] = {{slow.fd(), POLLIN, 0}, {stalled.fd(), POLLIN, 0}};
  EXPECT_EQ(::poll(pending, 2, 0), 0);  // neither has an answer or a close yet

  release.set_value();
  EXPECT_EQ(ListenerLoop::answer_of(slow),
            std::make_pair(200, std::string("{\n  \"target\": \"/slow\"\n}")));
  {
    std::lock_guard lock(ids_mutex);
    EXPECT_NE(route_threads.at("/slow"), route_threads.at("/quick"));
  }
  EXPECT_EQ(loop.thread_names(), std::vector<std::string>(2, "orv-rpc-request"));
  stalled = platform::TcpSocket();
  EXPECT_TRUE(eventually([&] { return state->active_connections.load() == 0; }));
}

// An answer larger than the socket buffers is written as the client reads it, while the loop
// goes on serving others; a client that stops reading is dropped after rpc.write_timeout_secs.
TEST(ServeRpcListener, LargeAnswersAreWrittenAsTheClientReadsAndDroppedWhenItStops) {
  const std::string payload(16 << 20, 'p');
  const std::string expected_body = "{\n  \"p\": \"" + payload + "\"\n}";
  RpcRouter router = [&](RpcServerState&, const RpcRequest& request) -> Result<RpcAnswer> {
    if (request.target == "/big") return RpcAnswer(200, nlohmann::json{{"p", payload}});
    return RpcAnswer(200, nlohmann::json{{"ok", true}});
  };
  RpcListenerOptions options;
  options.loops = 1;
  {
    auto state = make_state([](config::Config& c) { c.rpc.write_timeout_secs = 600; });
    ListenerLoop loop(state, router, options);
    platform::TcpSocket late_reader = loop.send_request("/big", 4096);
    EXPECT_EQ(loop.request().first, 200);
    auto [status, body] = ListenerLoop::answer_of(late_reader);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body == expected_body) << body.size() << " of " << expected_body.size() << " bytes";
  }
  {
    auto state = make_state([](config::Config& c) { c.rpc.write_timeout_secs = 1; });
    ListenerLoop loop(state, router, options);
    platform::TcpSocket never_reader = loop.send_request("/big", 4096);
    ASSERT_TRUE(eventually([&] { return state->active_connections.load() == 1; }));
    // Given up on: its connection and its slot are freed, and it never got the whole answer.
    EXPECT_TRUE(eventually([&] { return state->active_connections.load() == 0; }));
    EXPECT_LT(ListenerLoop::raw_answer_of(never_reader).size(), expected_body.size());
  }
}

TEST(RpcRequestMayBlock, LongPollAlwaysStateChangesAndTemplatesOnlyEmbedded) {
  auto standalone = make_state();
  RpcRequest request;
  request.method = "GET";
  for (const char* target : {"/rpc/v1/events/tip", "/rpc/v1/events/tip/?after=x&wait_ms=30000"}) {
    request.target = target;
    EXPECT_TRUE(rpc_request_may_block(*standalone, request)) << target;
  }
  for (const char* target : {"/rpc/v1/status", "/rpc/v1/health", "/rpc/v1/mining/template",
                             "/rpc/v1/mining/template-batch?count=4", "/rpc/v1/mining/submit-block",
                             "/rpc/v1/tx/submit", "/rpc/v1/block/0", "/nope"}) {
    request.target = target;
    EXPECT_FALSE(rpc_request_may_block(*standalone, request)) << target;
  }
}
}  // namespace
}  // namespace orv::rpc
