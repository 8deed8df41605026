#include "rpc/rpc_listener.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/thread.h"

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

// The accept loop on a loopback port, with a router that records its thread's name.
class ListenerLoop {
 public:
  explicit ListenerLoop(std::shared_ptr<RpcServerState> state) : state_(std::move(state)) {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    EXPECT_TRUE(listener.ok());
    address_ = *listener->local_address();
    RpcRouter router = [this](RpcServerState&, const RpcRequest&) -> Result<RpcAnswer> {
      std::lock_guard lock(mutex_);
      thread_names_.push_back(platform::current_thread_name());
      return RpcAnswer(200, nlohmann::json{{"ok", true}});
    };
    thread_ = std::thread([this, l = std::move(listener).value(), router]() mutable {
      serve_rpc_listener(std::move(l), state_, router, stop_);
    });
  }
  ~ListenerLoop() {
    stop_ = true;
    thread_.join();
    platform::join_background_threads();
  }

  // Status code and body of one request with the token.
  std::pair<int, std::string> request() {
    auto client = platform::TcpSocket::connect(address_, 10s);
    EXPECT_TRUE(client.ok());
    const std::string text =
        std::string("GET /rpc/v1/health HTTP/1.1\r\nR-IVI-VIR-Urevi: ") + kToken + "\r\n\r\n";
    EXPECT_TRUE(client->send(text.data(), text.size()).ok());
    EXPECT_TRUE(client->set_receive_timeout(60s).ok());
    std::string answer;
    char buf[2048];
    for (;;) {
      auto n = client->receive(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      answer.append(buf, *n);
    }
    if (answer.size() < 12) return {0, answer};
    const size_t body = answer.find("\r\n\r\n");
    return {std::stoi(answer.substr(9, 3)), body == std::string::npos ? "" : answer.substr(body + 4)};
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

}  // namespace
}  // namespace orv::rpc
