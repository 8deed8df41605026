/*
 * Tests the explorer's HTTP server at two levels. The exchange tests call answer_explorer_exchange
 * directly with a scripted byte source, so how the head is split across reads, its size limit and
 * receive failures can be checked without a socket. The listener tests run serve_explorer_listener
 * on a thread behind a real loopback port and check admission: the connection limit, the share of
 * one host, displacement, the priority lane and the head deadline. Both fixtures route through
 * route_explorer_request with a chain loader that fails, so the requests served here are ones that
 * need no chain. The listener tests steer by the shared count of active connections, and wait for
 * it to settle before each step that depends on it.
 */
#include "explorer/explorer_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"
#include "support/loopback_client.h"

namespace orv::explorer {
namespace {

using namespace std::chrono_literals;

// Hands out `pieces` one per read (cut to the size asked for), then the end of the stream;
// records every size asked for.
struct ScriptedSource {
  explicit ScriptedSource(std::vector<std::string> script,
                          std::optional<Error> failure = std::nullopt)
      : pieces(std::move(script)), failure_at_end(std::move(failure)) {}

  std::vector<std::string> pieces;
  std::optional<Error> failure_at_end;
  std::vector<size_t> asked;
  // `next` is the piece being served and `offset` the bytes of it already handed out. A piece
  // longer than the size asked for stays current over several reads: 2500 bytes read 1024 at a
  // time come out as 1024, 1024 and 452.
  size_t next = 0;
  size_t offset = 0;

  // The returned callable keeps a pointer to this object, so the script must outlive each call
  // through it. Its position lives here too, not in the callable, and the sizes in `asked` can be
  // read once the exchange is over.
  ExplorerByteSource source() {
    return [this](char* data, size_t size) -> Result<size_t> {
      asked.push_back(size);
      // With the script used up, a configured failure is returned on each further read; otherwise
      // 0 stands for a peer that closed its sending side. An empty piece in the script would also
      // give 0 and so look like the end.
      if (next == pieces.size()) {
        if (failure_at_end) return *failure_at_end;
        return size_t{0};
      }
      const std::string& piece = pieces[next];
      const size_t n = std::min(size, piece.size() - offset);
      std::copy_n(piece.data() + offset, n, data);
      offset += n;
      if (offset == piece.size()) {
        ++next;
        offset = 0;
      }
      return n;
    };
  }
};

struct Parsed {
  std::string status_line;
  std::vector<std::string> head_lines;
  std::string body;
};

// Splits an answer at its first blank line. Without one, the expectation fails but parsing goes on
// with the whole text as head and an empty body, so the caller's own checks still report what
// came.
Parsed parse_answer(const std::string& wire) {
  Parsed out;
  const size_t end = wire.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << wire;
  std::string head = wire.substr(0, end);
  out.body = end == std::string::npos ? "" : wire.substr(end + 4);
  size_t start = 0;
  for (;;) {
    const size_t crlf = head.find("\r\n", start);
    // On the last line crlf is npos, and the huge count that npos - start gives makes substr run
    // to the end of the head. The push comes before the exit test, so head_lines has at least one
    // entry and front() below is valid even for an empty answer.
    out.head_lines.push_back(head.substr(start, crlf - start));
    if (crlf == std::string::npos) break;
    start = crlf + 2;
  }
  out.status_line = out.head_lines.front();
  return out;
}

class ExplorerExchangeTest : public ::testing::Test {
 protected:
  ExplorerExchangeTest() { config_.node.data_dir = dir_.path().string(); }

  Parsed exchange(ScriptedSource& script, bool priority_only = false) {
    return parse_answer(answer_explorer_exchange(script.source(), config_, priority_only, router_));
  }
  Parsed exchange(std::vector<std::string> pieces) {
    ScriptedSource script{std::move(pieces)};
    return exchange(script);
  }

  storage::testing::TempDir dir_;
  config::Config config_ = test::regtest_test_config();
  std::vector<std::string> routed_;
  // Records the target before routing, so a test can tell a request that reached the router from
  // one answered earlier. The loader's error stands in for a node without a chain.
  ExplorerRouter router_ = [this](std::string_view target, const config::Config& config,
                                  bool priority_only) {
    routed_.emplace_back(target);
    return route_explorer_request(
        target, config, priority_only,
        [](const config::Config&) -> Result<ExplorerChainView> { return Error("no chain here"); });
  };
};

TEST_F(ExplorerExchangeTest, ResponseHeadIsTheFixedOneInItsOrder) {
  const Parsed answer = exchange({"GET / HTTP/1.1\r\nHost: x\r\n\r\n"});
  const std::vector<std::string> expected = {
      "HTTP/1.1 200 OK",
      "Content-Type: application/json; charset=utf-8",
      "Content-Length: " + std::to_string(answer.body.size()),
      "Cache-Control: no-store",
      "X-Content-Type-Options: nosniff",
      "X-Frame-Options: DENY",
      "Referrer-Policy: no-referrer",
      "Access-Control-Allow-Origin: *",
      "Access-Control-Allow-Methods: GET, OPTIONS",
      "Access-Control-Allow-Headers: Content-Type",
      "Connection: close"};
  EXPECT_EQ(answer.head_lines, expected);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["service"], "Orvex Coin Explorer API");
  // Pins the body's layout as well as its content: two-space indents, with "endpoints" as the
  // first key. The JSON comparison above would accept any spacing or key order.
  EXPECT_TRUE(answer.body.starts_with("{\n  \"endpoints\": [\n    \"/api/v1/status-fast\",\n"))
      << answer.body;
}

TEST_F(ExplorerExchangeTest, PreflightIs204WithTheCorsLinesAndNoLengthOrBody) {
  // Compares the raw bytes instead of a parsed answer, so an added Content-Length line or a stray
  // body would show. The temporary script lives until the end of this full expression, which
  // covers the whole exchange.
  const std::string wire = answer_explorer_exchange(
      ScriptedSource{{"OPTIONS /does/not/exist HTTP/1.1\r\n\r\n"}}.source(), config_, false,
      router_);
  EXPECT_EQ(wire,
            "HTTP/1.1 204 No Content\r\n"
            "Content-Type: application/json\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: DENY\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Connection: close\r\n\r\n");
  // The path does not exist, yet the answer is 204: OPTIONS is settled before the router is asked.
  EXPECT_TRUE(routed_.empty());
}

TEST_F(ExplorerExchangeTest, RequestLinesAndHeadsAnswerAsTheirFaultSays) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the head is
  // malformed although its line structure is sound.
  const std::string not_utf8 = "GET / HTTP/1.1\r\nX: \xC3\x28\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    const char* status_line;
    const char* error;  // nullptr: a routed answer
  };
  // Several rows fix the order of the checks. "POST / HTTP/2" fails on both version and method and
  // must report the version. The 0xFF after the blank line is refused although the head before it
  // is complete, because it came in the same read, while a readable body in that position is
  // ignored. The last row sends 19 + 16384 bytes, which is past the limit with no blank line.
  const Case cases[] = {
      {"bare line feeds end the head", {"GET / HTTP/1.1\nHost: x\n\n"}, "HTTP/1.1 200 OK", nullptr},
      {"terminator split across reads", {"GET / HTTP/1.1\r\n\r", "\n"}, "HTTP/1.1 200 OK", nullptr},
      {"half-closed after a head without blank line", {"GET / HTTP/1.1\r\nHost: x"},
       "HTTP/1.1 200 OK", nullptr},
      {"unicode white space between tokens", {"GET\xE3\x80\x80/\t HTTP/1.0\r\n\r\n"},
       "HTTP/1.1 200 OK", nullptr},
      {"tokens after the version are ignored", {"GET / HTTP/1.1 extra more\r\n\r\n"},
       "HTTP/1.1 200 OK", nullptr},
      {"a valid body in the same read is ignored", {"GET / HTTP/1.1\r\n\r\n{\"x\":1}"},
       "HTTP/1.1 200 OK", nullptr},
      {"no version", {"GET /\r\n\r\n"}, "HTTP/1.1 400 Bad Request", "bad_http_version"},
      {"HTTP/2", {"GET / HTTP/2\r\n\r\n"}, "HTTP/1.1 400 Bad Request", "bad_http_version"},
      {"version before method", {"POST / HTTP/2\r\n\r\n"}, "HTTP/1.1 400 Bad Request",
       "bad_http_version"},
      {"empty request line", {"\r\n\r\n"}, "HTTP/1.1 400 Bad Request", "bad_http_version"},
      {"POST", {"POST / HTTP/1.1\r\n\r\n"}, "HTTP/1.1 405 Method Not Allowed",
       "method_not_allowed"},
      {"lower-case get", {"get / HTTP/1.1\r\n\r\n"}, "HTTP/1.1 405 Method Not Allowed",
       "method_not_allowed"},
      {"HEAD", {"HEAD / HTTP/1.1\r\n\r\n"}, "HTTP/1.1 405 Method Not Allowed",
       "method_not_allowed"},
      {"closed without a byte", {}, "HTTP/1.1 400 Bad Request", "bad_request"},
      {"not UTF-8", {not_utf8}, "HTTP/1.1 400 Bad Request", "bad_request"},
      {"bad UTF-8 after the blank line in the same read", {"GET / HTTP/1.1\r\n\r\n\xFF"},
       "HTTP/1.1 400 Bad Request", "bad_request"},
      {"16384 bytes without a blank line", {"GET / HTTP/1.1\r\nX: " + std::string(16384, 'a')},
       "HTTP/1.1 413 Payload Too Large", "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed answer = exchange(c.pieces);
    EXPECT_EQ(answer.status_line, c.status_line);
    const nlohmann::json body = nlohmann::json::parse(answer.body);
    if (c.error) {
      EXPECT_EQ(body, (nlohmann::json{{"error", c.error}}));
    } else {
      EXPECT_EQ(body["service"], "Orvex Coin Explorer API");
    }
  }
}

TEST_F(ExplorerExchangeTest, HeadIsReadInPiecesOfAtMost1024AndNeverBeyond16384) {
  // A head that ends exactly at the limit is served; one byte more is refused.
  const std::string request = "GET / HTTP/1.1\r\nX: ";
  const std::string tail = "\r\n\r\n";
  // The padding fills what the request start and terminator leave: 19 + 16361 + 4 = 16384 bytes,
  // so the blank line ends on the last byte the server may read.
  const std::string at_limit =
      request + std::string(kExplorerMaxHeadBytes - request.size() - tail.size(), 'a') + tail;
  ScriptedSource fits{{at_limit}};
  EXPECT_EQ(exchange(fits).status_line, "HTTP/1.1 200 OK");
  // Puts one more 'a' before the terminator, giving 16385 bytes. The first 16384 now end in
  // "\r\n\r", so the head is still open when the limit is reached.
  ScriptedSource over{{at_limit.substr(0, at_limit.size() - 4) + "a" + tail}};
  EXPECT_EQ(exchange(over).status_line, "HTTP/1.1 413 Payload Too Large");
  // The script is one long piece, so each read is filled completely and the sum of the sizes asked
  // for equals the bytes taken. An exact match with the limit shows that the final byte was never
  // requested, not merely that it was ignored.
  size_t total = 0;
  for (size_t asked : over.asked) {
    EXPECT_LE(asked, kExplorerReadPiece);
    total += asked;
  }
  EXPECT_EQ(total, kExplorerMaxHeadBytes);
}

TEST_F(ExplorerExchangeTest, ReceiveFailureIsABadRequest) {
  // The first read delivers eight bytes and the second fails. Unlike an end of stream, which lets
  // an unterminated head be served, a failed read discards what has arrived.
  ScriptedSource timed_out{{"GET / HT"}, Error("timed out (os error 110)", ErrorKind::kTimedOut)};
  const Parsed answer = exchange(timed_out);
  EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(nlohmann::json::parse(answer.body), (nlohmann::json{{"error", "bad_request"}}));
}

TEST_F(ExplorerExchangeTest, RouterGetsTheRawTargetAndThePriorityFlag) {
  ScriptedSource script{{"GET /api/v1/tx/a%20b?limit=2 HTTP/1.1\r\n\r\n"}};
  const Parsed busy = exchange(script, true);
  // The 503 shows that the priority flag reached the router, since this path is not one of those
  // served on that lane. The target is recorded with its escape and query untouched, so decoding
  // is left to the routing step.
  EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
  ASSERT_EQ(routed_.size(), 1u);
  EXPECT_EQ(routed_[0], "/api/v1/tx/a%20b?limit=2");
}

TEST(ExplorerReasonTextTest, EveryStatusHasItsTextAndOthersSayOk) {
  const std::pair<uint16_t, const char*> cases[] = {
      {200, "OK"},          {204, "No Content"},           {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"},            {404, "Not Found"},
      {405, "Method Not Allowed"}, {413, "Payload Too Large"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {503, "Service Unavailable"},
      {302, "OK"},          {418, "OK"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(explorer_reason_text(status), text) << status;
}

TEST(ExplorerBindTest, LoopbackAddressesAreTold) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:1", true},  {"127.9.9.9:1", true}, {"[::1]:1", true},
      {"[::ffff:127.0.0.1]:1", true}, {"0.0.0.0:1", false}, {"[::]:1", false},
      {"192.168.1.2:1", false}, {"[::ffff:10.0.0.1]:1", false}};
  for (const auto& [text, loopback] : cases) {
    auto address = platform::SocketAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(explorer_bind_is_loopback(*address), loopback) << text;
  }
}

TEST(ExplorerBindTest, BindFailureNamesTheBindText) {
  // Port 0 lets the system pick a free port. `taken` has to stay alive through the loop, because
  // its open listener is what makes the second bind to that port fail.
  Result<platform::TcpListener> taken = bind_explorer_listener("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string busy = "127.0.0.1:" + std::to_string(taken->local_address()->port());
  // Three ways to fail: a port in use, a name under the reserved .invalid domain that cannot
  // resolve, and a text without a port. Each must give the same message with the text as it was
  // passed.
  for (const std::string& bind : {busy, std::string("no-such-host.invalid:1"), std::string("x")}) {
    Result<platform::TcpListener> again = bind_explorer_listener(bind);
    ASSERT_FALSE(again.ok()) << bind;
    EXPECT_EQ(again.error().message(), "failed to bind explorer API on " + bind);
    EXPECT_GE(again.error().chain().size(), 2u) << "the system error is its cause";
  }
}

// A real listener on a loopback port, served on a thread until the test ends.
class ExplorerListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.node.data_dir = dir_.path().string();
    Result<platform::TcpListener> listener = bind_explorer_listener("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    // The address has to be read before the listener is moved into the thread, as it carries the
    // port the system chose.
    address_ = *listener->local_address();
    server_ = std::thread([this, l = std::move(listener).value()]() mutable {
      const ExplorerRouter router = [this](std::string_view target, const config::Config& config,
                                           bool priority_only) {
        // A route that waits until the test lets it go: a connection whose head is complete.
        if (target == "/held") {
          // Raised before the wait, since hold_in_route watches this counter to learn that the
          // route has started. One promise then frees each waiting route, and the request is
          // answered as if it had asked for /health.
          ++held_;
          released_.wait();
          return route_explorer_request("/health", config, false);
        }
        return route_explorer_request(target, config, priority_only,
                                      [](const config::Config&) -> Result<ExplorerChainView> {
                                        return Error("no chain here");
                                      });
      };
      // head_times() is called from SetUp's thread, after the object is fully built, so an
      // override in a derived fixture takes effect. The server uses this fixture's members by
      // reference, which is why TearDown joins the thread before they are destroyed.
      serve_explorer_listener(std::move(l), config_, stop_, router, active_, head_times());
    });
  }
  // Long enough that silent connections hold their places however slowly the test runs.
  virtual ExplorerHeadTimes head_times() const { return {600s, 600s}; }

  void TearDown() override {
    // The order matters: held routes are let go and silent clients closed first, so that no
    // connection still waits when the server is told to stop and joined. A promise can be set only
    // once, hence the flag for tests that have already released it. The thread may not be joinable
    // if SetUp failed early.
    if (!release_sent_) release_.set_value();
    silent_.clear();
    stop_ = true;
    if (server_.joinable()) server_.join();
    EXPECT_EQ(active_->load(), 0u);
  }

  // A connection from `source` (any loopback address: each acts as a host of its own).
  platform::TcpSocket connect(const char* source = "127.0.0.1") {
    return test::connect_from_loopback(address_, source);
  }

  // The loopback address of the `i`th host of a crowd.
  static std::string host(size_t i) { return "127.0.3." + std::to_string(i + 1); }

  void release_held() {
    release_.set_value();
    release_sent_ = true;
  }

  // Sends `request` (when not empty) and reads the whole answer until the server closes.
  static std::string read_answer(platform::TcpSocket& socket, const std::string& request = "") {
    if (!request.empty()) {
      EXPECT_TRUE(socket.send(request.data(), request.size()).ok());
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
      Result<size_t> got = socket.receive(buffer, sizeof buffer);
      if (!got.ok() || *got == 0) break;
      answer.append(buffer, *got);
    }
    return answer;
  }

  // Opens `count` connections that send nothing, each from a host of its own and one after
  // another (so that their order is the order they came in), as the server counts them.
  void hold_silent(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      silent_.push_back(connect(host(silent_.size()).c_str()));
      // The expected count adds the held routes to the silent sockets, so it holds only while
      // those routes are still waiting and no other connection is open. Waiting after each connect
      // is what fixes the order of arrival.
      wait_active(silent_.size() + held_.load());
    }
  }

  // Opens a connection from `source` whose complete head waits in its route.
  platform::TcpSocket hold_in_route(const char* source) {
    // Counted before the request leaves: a server quicker than this thread would otherwise
    // start the route before the count is read, and the wait below would never end.
    const int before = held_.load();
    platform::TcpSocket socket = connect(source);
    const std::string request = "GET /held HTTP/1.1\r\n\r\n";
    EXPECT_TRUE(socket.send(request.data(), request.size()).ok());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (held_.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(held_.load(), before + 1) << "the route did not start";
    return socket;
  }

  // Polls until the count matches exactly or a minute has passed. The fatal assertion leaves only
  // this helper, so the calling test goes on after a failure.
  void wait_active(uint64_t count) {
    // Admission follows accept on the server's thread; generous for a loaded sanitizer run.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (active_->load() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(active_->load(), count) << "connections the server holds";
  }

  storage::testing::TempDir dir_;
  config::Config config_ = test::regtest_test_config();
  platform::SocketAddress address_;
  std::atomic<bool> stop_{false};
  std::shared_ptr<std::atomic<uint64_t>> active_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::thread server_;
  std::vector<platform::TcpSocket> silent_;
  std::atomic<int> held_{0};
  std::promise<void> release_;
  // Must be declared after release_, because members are initialised in order of declaration and
  // this one takes its future from that promise.
  std::shared_future<void> released_ = release_.get_future().share();
  bool release_sent_ = false;
};

TEST_F(ExplorerListenerTest, AnswersOneRequestAndClosesEvenAfterTheClientHalfCloses) {
  platform::TcpSocket socket = connect();
  const std::string request = "GET /health HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(socket.send(request.data(), request.size()).ok());
  ::shutdown(socket.fd(), SHUT_WR);
  // The half-close ended only the client's sending side, so the answer can still be read here.
  const Parsed answer = parse_answer(read_answer(socket));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(nlohmann::json::parse(answer.body)["source"], "status-fast");
}

TEST_F(ExplorerListenerTest, Over16384BytesIsAnswered413Whole) {
  platform::TcpSocket socket = connect();
  // The client sends 40019 bytes, so the server answers with much of the input unread. Closing a
  // TCP socket in that state can reset the connection and lose the answer on its way, so the body
  // is parsed to show that it came whole.
  const Parsed answer =
      parse_answer(read_answer(socket, "GET / HTTP/1.1\r\nX: " + std::string(40000, 'a')));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(nlohmann::json::parse(answer.body), (nlohmann::json{{"error", "bad_request"}}));
}

TEST_F(ExplorerListenerTest, FortyFirstConnectionIsRefusedAtOnceAndThePlaceComesBack) {
  std::vector<platform::TcpSocket> in_route;
  for (size_t i = 0; i < kExplorerMaxConnections; ++i) {
    // The places are filled with connections already in their routes, because silent ones could be
    // displaced and the newcomer would then be served instead of refused.
    in_route.push_back(hold_in_route(host(i).c_str()));
  }
  wait_active(kExplorerMaxConnections);
  // Refused without the server waiting for a request: this client sends nothing.
  platform::TcpSocket refused = connect();
  const Parsed busy = parse_answer(read_answer(refused));
  EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(nlohmann::json::parse(busy.body), (nlohmann::json{{"error", "server_busy"}}));
  EXPECT_EQ(active_->load(), kExplorerMaxConnections) << "a refusal never counts";

  // The routes finish: their places are free again.
  release_held();
  for (platform::TcpSocket& socket : in_route) {
    EXPECT_EQ(parse_answer(read_answer(socket)).status_line, "HTTP/1.1 200 OK");
  }
  // A client may see the close before the server has given the place back, so the next connection
  // waits for the count to reach zero.
  wait_active(0);
  platform::TcpSocket next = connect();
  EXPECT_EQ(parse_answer(read_answer(next, "GET /health HTTP/1.1\r\n\r\n")).status_line,
            "HTTP/1.1 200 OK");
}

// Every place taken by silent hosts: a newcomer takes the place of the oldest one, which is
// told the server is busy, and is served on the priority lane; a connection whose head is
// complete is never the one displaced.
TEST_F(ExplorerListenerTest, FullServerDisplacesTheOldestUnfinishedHead) {
  // One connection in its route and 39 silent ones fill the 40 places. The held one is the oldest
  // of all, so age alone would make it the first to go.
  platform::TcpSocket in_route = hold_in_route("127.0.4.1");
  hold_silent(kExplorerMaxConnections - 1);
  for (size_t oldest = 0; oldest < 3; ++oldest) {
    SCOPED_TRACE(oldest);
    platform::TcpSocket newcomer = connect();
    EXPECT_EQ(parse_answer(read_answer(newcomer, "GET /health HTTP/1.1\r\n\r\n")).status_line,
              "HTTP/1.1 200 OK");
    // Displaced sockets stay in silent_, so index `oldest` still names the oldest live one. In
    // round 0, silent_[0] is displaced and silent_[39] refills the place; in round 1, silent_[1]
    // is the oldest.
    const Parsed displaced = parse_answer(read_answer(silent_[oldest]));
    EXPECT_EQ(displaced.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(nlohmann::json::parse(displaced.body), (nlohmann::json{{"error", "server_busy"}}));
    // Both the newcomer and the displaced connection must be gone before the place is refilled, or
    // the refill would itself displace another one.
    wait_active(kExplorerMaxConnections - 1);
    silent_.push_back(connect(host(silent_.size()).c_str()));
    wait_active(kExplorerMaxConnections);
  }
  pollfd route{in_route.fd(), POLLIN, 0};
  // With a zero timeout, poll returns 0 only if nothing is readable. An answer or a close would
  // make the socket readable, so 0 means that the request is still waiting.
  EXPECT_EQ(::poll(&route, 1, 0), 0) << "the request in its route lost its place";
  release_held();
  EXPECT_EQ(parse_answer(read_answer(in_route)).status_line, "HTTP/1.1 200 OK");
}

// One host holds at most half the places: its next connection is refused at once, while
// another host is served on the ordinary lane.
TEST_F(ExplorerListenerTest, OneHostHoldsAtMostHalfThePlaces) {
  const uint64_t share = kExplorerMaxConnections / 2;
  for (uint64_t i = 0; i < share; ++i) {
    silent_.push_back(connect("127.0.0.2"));
    wait_active(silent_.size());
  }
  platform::TcpSocket over = connect("127.0.0.2");
  const Parsed busy = parse_answer(read_answer(over));
  EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(nlohmann::json::parse(busy.body), (nlohmann::json{{"error", "server_busy"}}));
  platform::TcpSocket other = connect("127.0.0.3");
  EXPECT_EQ(parse_answer(read_answer(other, "GET / HTTP/1.1\r\n\r\n")).status_line,
            "HTTP/1.1 200 OK");
  for (const auto& socket : silent_) {
    pollfd pending{socket.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a silent connection of the host was answered";
  }
}

// The listener with a short head time.
class ExplorerHeadDeadlineTest : public ExplorerListenerTest {
 protected:
  ExplorerHeadTimes head_times() const override { return {1s, 1s}; }
};

// The head has one deadline, not one per read: a client that sends a byte every 100 ms is
// answered 400 long before its head is complete.
TEST_F(ExplorerHeadDeadlineTest, TrickledHeadEndsAtOneDeadline) {
  platform::TcpSocket client = connect();
  // 300 bytes at one per 100 ms: 30 s, far past the deadline, never 1 s between two bytes.
  const std::string text = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(260, 'a') + "\r\n\r\n";
  // The text is 293 bytes. With a deadline of 1 s and a byte every 100 ms, the answer is due after
  // roughly ten of them; a deadline renewed by each read would let the whole text through.
  EXPECT_LT(test::trickle_until_answered(client, text, 100ms), text.size());
  const Parsed answer = parse_answer(read_answer(client));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(nlohmann::json::parse(answer.body), (nlohmann::json{{"error", "bad_request"}}));
}

TEST_F(ExplorerListenerTest, NearlyFullServerServesOnlyTheStatusPaths) {
  hold_silent(kExplorerPriorityLaneFrom - 1);
  // 31 active: still the ordinary lane.
  platform::TcpSocket ordinary = connect();
  EXPECT_EQ(parse_answer(read_answer(ordinary, "GET / HTTP/1.1\r\n\r\n")).status_line,
            "HTTP/1.1 200 OK");
  // The ordinary connection has to leave the count first, because hold_silent(1) expects exactly
  // the silent sockets, 32, and a leftover would disturb that.
  wait_active(kExplorerPriorityLaneFrom - 1);
  hold_silent(1);

  struct Case {
    const char* target;
    const char* status_line;
  };
  const Case cases[] = {
      {"/health", "HTTP/1.1 200 OK"},
      {"/api/v1/status-fast", "HTTP/1.1 200 OK"},
      {"/", "HTTP/1.1 503 Service Unavailable"},
      {"/api/v1/summary", "HTTP/1.1 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    platform::TcpSocket socket = connect();
    const Parsed answer =
        parse_answer(read_answer(socket, std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(answer.status_line, c.status_line);
    // The extra "priority_lane" field tells this refusal, made by the router after reading the
    // request, from the plain "server_busy" given at admission.
    if (answer.status_line.find("503") != std::string::npos) {
      EXPECT_EQ(nlohmann::json::parse(answer.body),
                (nlohmann::json{{"error", "server_busy"}, {"priority_lane", "status-fast"}}));
    }
    wait_active(kExplorerPriorityLaneFrom);
  }
}

}  // namespace
}  // namespace orv::explorer
