/*
 * Checks connecting to a peer, and the DNS cache beneath it, against loopback listeners and
 * scripted resolvers. Every cache built here receives its resolver as a function, so a test can
 * count lookups or hold them at a gate; the tests about entry age also pass in a clock and move it
 * by hand. Deadlines still come from the real steady clock, so moving the fake one ages entries
 * without expiring a call. Threaded tests wait for the call count to show that lookups have begun
 * before they open the gate.
 */
#include "p2p/transport/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddress;
using std::chrono::nanoseconds;

// Port 0 lets the system pick a free port, which port() then reads back. The bind result is kept
// as it is because port() dereferences it, so the IPv6 case can look at ok() first.
struct Listener {
  Listener(const char* host = "127.0.0.1:0")
      : listener(platform::TcpListener::bind(*SocketAddress::parse(host))) {}
  uint16_t port() { return listener->local_address()->port(); }
  Result<platform::TcpListener> listener;
};

// A resolver whose lookups wait until the test opens the gate, counting the calls.
struct GatedResolver {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
  };
  // The resolver function copies this pointer, so a lookup that outlives its caller still finds a
  // valid mutex and condition variable.
  std::shared_ptr<State> state = std::make_shared<State>();

  HostResolver resolver(std::function<Result<std::vector<SocketAddress>>(const std::string&)> answer) {
    return [state = state, answer](const std::string& host_port) {
      // Counted before the wait, so a test can see that a lookup has started while it is still
      // held at the gate.
      ++state->calls;
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [&] { return state->open; });
      return answer(host_port);
    };
  }
  // The gate stays open once opened; lookups that start later pass straight through.
  void open() {
    std::lock_guard lock(state->mutex);
    state->open = true;
    state->cv.notify_all();
  }
};

TEST(ConnectPeer, LiteralsConnectWithoutALookup) {
  GatedResolver gate;  // never opened: a lookup would hang until the deadline
  DnsCache cache(gate.resolver([](const std::string&) { return Result<std::vector<SocketAddress>>(Error("no")); }));
  for (const char* host : {"127.0.0.1:0", "[::1]:0"}) {
    Listener l(host);
    if (!l.listener.ok()) continue;  // no IPv6 here
    // Keeps the text up to the last colon, which in "[::1]:0" is the one behind the bracket, and
    // puts the real port in place of the 0.
    std::string address = std::string(host).substr(0, std::string(host).rfind(':') + 1) + std::to_string(l.port());
    auto s = connect_peer(address, 30s, cache);
    ASSERT_TRUE(s.ok()) << address << ": " << s.error().full_text();
  }
  EXPECT_EQ(gate.state->calls, 0);
}

TEST(ConnectPeer, RefusedPortNamesTheAddressAndTheCause) {
  uint16_t port;
  {
    // The listener closes at the end of this block, which leaves a port that was free a moment ago
    // and has nobody listening.
    Listener l;
    port = l.port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto s = connect_peer(address, 30s, process_dns_cache());
  ASSERT_FALSE(s.ok());
  // 111 is the Linux number for a refused connection, so this text holds on that platform.
  EXPECT_EQ(s.error().full_text(), "could not connect to " + address + ": connection refused (os error 111)");
}

TEST(DnsCache, LocalhostIsLookedUpOnceForAllCallers) {
  Listener l;
  GatedResolver gate;
  DnsCache cache(gate.resolver([](const std::string& host_port) {
    return platform::resolve_host_port(host_port, kDnsMaxAddresses);
  }));
  // A name, unlike the literals above, has to go through the resolver.
  const std::string address = "localhost:" + std::to_string(l.port());
  // The first caller gives up while the lookup runs on; the second waits for it.
  auto early = connect_peer(address, 1ms, cache);
  EXPECT_EQ(early.error().full_text(), "operation deadline expired");
  Result<platform::TcpSocket> late = Error("not run");
  std::thread waiter([&] { late = connect_peer(address, 60s, cache); });
  while (gate.state->calls == 0) std::this_thread::yield();
  // A lookup has certainly begun by now, but the waiter may not have reached the cache yet. It
  // then either joins the running lookup or finds its result, so the count is 1 both ways.
  gate.open();
  waiter.join();
  EXPECT_TRUE(late.ok()) << late.error().full_text();
  EXPECT_EQ(gate.state->calls, 1);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(DnsCache, FailuresAreRememberedForSixtySecondsFromTheStart) {
  std::atomic<int> calls{0};
  MonotonicInstant now = std::chrono::steady_clock::now();
  std::mutex now_mutex;
  DnsCache cache(
      [&](const std::string&) -> Result<std::vector<SocketAddress>> {
        ++calls;
        return Error("Name or service not known");
      },
      [&] {
        std::lock_guard lock(now_mutex);
        return now;
      });
  const std::string expected = "bad peer address nowhere:1: Name or service not known";
  auto deadline = [] { return std::chrono::steady_clock::now() + 30s; };
  EXPECT_EQ(cache.lookup("nowhere:1", deadline()).error().full_text(), expected);
  {
    std::lock_guard lock(now_mutex);
    // At 59 s the remembered failure still answers, so the resolver is not called again.
    now += 59s;
  }
  EXPECT_EQ(cache.lookup("nowhere:1", deadline()).error().full_text(), expected);
  EXPECT_EQ(calls, 1);
  {
    std::lock_guard lock(now_mutex);
    // Now exactly 60 s have passed since the first lookup, and the limit itself already counts as
    // expired. Had the hit at 59 s renewed the entry, the count would stay at 1.
    now += 1s;
  }
  EXPECT_EQ(cache.lookup("nowhere:1", deadline()).error().full_text(), expected);
  EXPECT_EQ(calls, 2);
}

TEST(DnsCache, AtMostFourLookupsRunAtOnce) {
  GatedResolver gate;
  DnsCache cache(gate.resolver([](const std::string&) {
    return Result<std::vector<SocketAddress>>(std::vector<SocketAddress>{*SocketAddress::parse("127.0.0.1:9")});
  }));
  auto later = [] { return std::chrono::steady_clock::now() + 60s; };
  // Four callers each start a lookup that hangs on the gate; the test goes on once all four
  // run, however long the machine takes to start them.
  std::vector<Result<std::vector<SocketAddress>>> first(4, Error("not run"));
  std::vector<std::thread> callers;
  // Each thread has its own copy of i and writes its own element of a vector that never grows, so
  // the results need no lock; they are read after the joins.
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&, i] { first[i] = cache.lookup("host" + std::to_string(i) + ":9", later()); });
  while (gate.state->calls < 4) std::this_thread::yield();
  // The gate is still shut, so all four places are taken and a fifth name is refused at once
  // instead of queued.
  EXPECT_EQ(cache.lookup("host4:9", later()).error().full_text(), std::string(kDnsResolverBusy));
  // A caller of a host already being looked up waits for that lookup instead of being refused.
  Result<std::vector<SocketAddress>> pending = Error("not run");
  callers.emplace_back([&] { pending = cache.lookup("host2:9", later()); });
  gate.open();
  for (auto& caller : callers) caller.join();
  for (const auto& result : first) EXPECT_TRUE(result.ok()) << result.error().full_text();
  ASSERT_TRUE(pending.ok()) << pending.error().full_text();
  EXPECT_EQ(pending->front().to_string(), "127.0.0.1:9");
  EXPECT_EQ(gate.state->calls, 4);
}

TEST(DnsCache, AFullCacheDropsItsOldestFinishedEntry) {
  MonotonicInstant now = std::chrono::steady_clock::now();
  auto calls = std::make_shared<std::atomic<int>>(0);
  DnsCache cache(
      [calls](const std::string&) {
        ++*calls;
        return Result<std::vector<SocketAddress>>(std::vector<SocketAddress>{});
      },
      [&] { return now; });
  auto later = [] { return std::chrono::steady_clock::now() + 30s; };
  for (size_t i = 0; i < kDnsCacheEntries; ++i) {
    // Stepping the clock before each lookup gives the entries different ages, which makes h0 the
    // one oldest entry.
    now += 1ms;
    ASSERT_TRUE(cache.lookup("h" + std::to_string(i) + ":1", later()).ok());
  }
  EXPECT_EQ(cache.size(), kDnsCacheEntries);
  ASSERT_TRUE(cache.lookup("new:1", later()).ok());
  EXPECT_EQ(cache.size(), kDnsCacheEntries);
  auto empty = connect_peer("h5:1", 30s, cache);  // still cached, resolved to nothing
  EXPECT_EQ(empty.error().full_text(), "no socket addresses for h5:1");
  // One call for each name of the fill and one for new:1; h5 was answered from the cache and added
  // none.
  EXPECT_EQ(*calls, static_cast<int>(kDnsCacheEntries) + 1);
  ASSERT_TRUE(cache.lookup("h0:1", later()).ok());  // the oldest was dropped: looked up again
  EXPECT_EQ(*calls, static_cast<int>(kDnsCacheEntries) + 2);
}

TEST(ConnectAttemptShare, EachCandidateGetsItsShareAndTheLastTheRest) {
  // Three addresses with 3 s left: 1 s, then half of what is left, then all the rest.
  EXPECT_EQ(connect_attempt_share(3s, 0, 3), 1s);
  EXPECT_EQ(connect_attempt_share(2s, 1, 3), 1s);
  // At index 1 of 3 two candidates remain, so each share is 1500 ms / 2 = 750 ms.
  EXPECT_EQ(connect_attempt_share(1500ms, 1, 3), 750ms);
  EXPECT_EQ(connect_attempt_share(800ms, 2, 3), 800ms);
  EXPECT_EQ(connect_attempt_share(5s, 0, 1), 5s);
}

}  // namespace
}  // namespace orv::p2p
