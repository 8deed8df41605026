#include "explorer/explorer_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"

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
  size_t next = 0;
  size_t offset = 0;

  ExplorerByteSource source() {
    return [this](char* data, size_t size) -> Result<size_t> {
      asked.push_back(size);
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

Parsed parse_answer(const std::string& wire) {
  Parsed out;
  const size_t end = wire.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << wire;
  std::string head = wire.substr(0, end);
  out.body = end == std::string::npos ? "" : wire.substr(end + 4);
  size_t start = 0;
  for (;;) {
    const size_t crlf = head.find("\r\n", start);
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
  EXPECT_TRUE(answer.body.starts_with("{\n  \"endpoints\": [\n    \"/api/v1/status-fast\",\n"))
      << answer.body;
}

TEST_F(ExplorerExchangeTest, PreflightIs204WithTheCorsLinesAndNoLengthOrBody) {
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
  EXPECT_TRUE(routed_.empty());
}

TEST_F(ExplorerExchangeTest, RequestLinesAndHeadsAnswerAsTheirFaultSays) {
  const std::string not_utf8 = "GET / HTTP/1.1\r\nX: \xC3\x28\r\n\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    const char* status_line;
    const char* error;  // nullptr: a routed answer
  };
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
  const std::string at_limit =
      request + std::string(kExplorerMaxHeadBytes - request.size() - tail.size(), 'a') + tail;
  ScriptedSource fits{{at_limit}};
  EXPECT_EQ(exchange(fits).status_line, "HTTP/1.1 200 OK");
  ScriptedSource over{{at_limit.substr(0, at_limit.size() - 4) + "a" + tail}};
  EXPECT_EQ(exchange(over).status_line, "HTTP/1.1 413 Payload Too Large");
  size_t total = 0;
  for (size_t asked : over.asked) {
    EXPECT_LE(asked, kExplorerReadPiece);
    total += asked;
  }
  EXPECT_EQ(total, kExplorerMaxHeadBytes);
}

TEST_F(ExplorerExchangeTest, ReceiveFailureIsABadRequest) {
  ScriptedSource timed_out{{"GET / HT"}, Error("timed out (os error 110)", ErrorKind::kTimedOut)};
  const Parsed answer = exchange(timed_out);
  EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(nlohmann::json::parse(answer.body), (nlohmann::json{{"error", "bad_request"}}));
}

TEST_F(ExplorerExchangeTest, RouterGetsTheRawTargetAndThePriorityFlag) {
  ScriptedSource script{{"GET /api/v1/tx/a%20b?limit=2 HTTP/1.1\r\n\r\n"}};
  const Parsed busy = exchange(script, true);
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
  Result<platform::TcpListener> taken = bind_explorer_listener("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string busy = "127.0.0.1:" + std::to_string(taken->local_address()->port());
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
    address_ = *listener->local_address();
    server_ = std::thread([this, l = std::move(listener).value()]() mutable {
      const ExplorerRouter router = [](std::string_view target, const config::Config& config,
                                       bool priority_only) {
        return route_explorer_request(target, config, priority_only,
                                      [](const config::Config&) -> Result<ExplorerChainView> {
                                        return Error("no chain here");
                                      });
      };
      serve_explorer_listener(std::move(l), config_, stop_, router, active_);
    });
  }
  void TearDown() override {
    silent_.clear();
    stop_ = true;
    if (server_.joinable()) server_.join();
    EXPECT_EQ(active_->load(), 0u);
  }

  platform::TcpSocket connect() {
    Result<platform::TcpSocket> socket = platform::TcpSocket::connect(address_, 10s);
    EXPECT_TRUE(socket.ok());
    EXPECT_TRUE(socket->set_receive_timeout(30s).ok());
    return std::move(socket).value();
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

  // Opens `count` connections that send nothing and waits until the server counts them.
  void hold_silent(size_t count) {
    for (size_t i = 0; i < count; ++i) silent_.push_back(connect());
    wait_active(silent_.size());
  }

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
};

TEST_F(ExplorerListenerTest, AnswersOneRequestAndClosesEvenAfterTheClientHalfCloses) {
  platform::TcpSocket socket = connect();
  const std::string request = "GET /health HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(socket.send(request.data(), request.size()).ok());
  ::shutdown(socket.fd(), SHUT_WR);
  const Parsed answer = parse_answer(read_answer(socket));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(nlohmann::json::parse(answer.body)["source"], "status-fast");
}

TEST_F(ExplorerListenerTest, Over16384BytesIsAnswered413Whole) {
  platform::TcpSocket socket = connect();
  const Parsed answer =
      parse_answer(read_answer(socket, "GET / HTTP/1.1\r\nX: " + std::string(40000, 'a')));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(nlohmann::json::parse(answer.body), (nlohmann::json{{"error", "bad_request"}}));
}

TEST_F(ExplorerListenerTest, FortyFirstConnectionIsRefusedAtOnceAndThePlaceComesBack) {
  hold_silent(kExplorerMaxConnections);
  // Refused without the server waiting for a request: this client sends nothing.
  platform::TcpSocket refused = connect();
  const Parsed busy = parse_answer(read_answer(refused));
  EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(nlohmann::json::parse(busy.body), (nlohmann::json{{"error", "server_busy"}}));
  EXPECT_EQ(active_->load(), kExplorerMaxConnections) << "a refusal never counts";

  // One silent client gives up: it is answered and its place is free again, on the lane.
  {
    platform::TcpSocket leaving = std::move(silent_.back());
    silent_.pop_back();
    ::shutdown(leaving.fd(), SHUT_WR);
    EXPECT_EQ(parse_answer(read_answer(leaving)).status_line, "HTTP/1.1 400 Bad Request");
  }
  wait_active(kExplorerMaxConnections - 1);
  platform::TcpSocket next = connect();
  EXPECT_EQ(parse_answer(read_answer(next, "GET /health HTTP/1.1\r\n\r\n")).status_line,
            "HTTP/1.1 200 OK");
}

TEST_F(ExplorerListenerTest, NearlyFullServerServesOnlyTheStatusPaths) {
  hold_silent(kExplorerPriorityLaneFrom - 1);
  // 31 active: still the ordinary lane.
  platform::TcpSocket ordinary = connect();
  EXPECT_EQ(parse_answer(read_answer(ordinary, "GET / HTTP/1.1\r\n\r\n")).status_line,
            "HTTP/1.1 200 OK");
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
    if (answer.status_line.find("503") != std::string::npos) {
      EXPECT_EQ(nlohmann::json::parse(answer.body),
                (nlohmann::json{{"error", "server_busy"}, {"priority_lane", "status-fast"}}));
    }
    wait_active(kExplorerPriorityLaneFrom);
  }
}

}  // namespace
}  // namespace orv::explorer
