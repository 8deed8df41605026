/*
 * Runs the HTTP exchange over a real loopback socket and compares the server's whole answer, byte
 * for byte, with text built by the helpers here. In the fixture, a test adjusts the shared config
 * or the scripted route failure first, then calls exchange(), which serves one connection on its
 * own thread and records what the router saw. Whether the router was reached is checked as well as
 * the answer, since a refused request must not get that far. The last tests skip the socket and
 * call the reader, the token comparison and the JSON rendering directly.
 */
#include "rpc/rpc_http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "rpc/rpc_server.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "http-test-token-abcdefghijklmnop";

// The order of the headers is part of the expectation, because the result is compared as one
// string.
std::string expected_head(const std::string& status_line, size_t body_length, bool challenge = false) {
  std::string head = "HTTP/1.1 " + status_line + "\r\n"
                     "Content-Type: application/json; charset=utf-8\r\n"
                     "Content-Length: " + std::to_string(body_length) + "\r\n"
                     "Cache-Control: no-store\r\n"
                     "X-Content-Type-Options: nosniff\r\n"
                     "X-Frame-Options: DENY\r\n"
                     "Referrer-Policy: no-referrer\r\n";
  if (challenge) head += "WWW-Authenticate: Bearer realm=\"ORV RPC\"\r\n";
  return head + "Connection: close\r\n\r\n";
}

std::string expected_answer(const std::string& status_line, const std::string& body) {
  // rfind with start 0 can only match at the beginning, so this is a prefix test: "401
  // Unauthorized" gets the challenge header and "400 Bad Request" does not.
  return expected_head(status_line, body.size(), status_line.rfind("401", 0) == 0) + body;
}

// The detail is pasted in without JSON escaping, so callers must pass text free of quotes,
// backslashes and control characters.
std::string bad_request_body(const std::string& detail) {
  return "{\n  \"detail\": \"" + detail + "\",\n  \"error\": \"bad_request\"\n}";
}

// One server connection per exchange: the fake router answers {"ok": true} and remembers
// the request it saw.
class RpcExchangeTest : public ::testing::Test {
 protected:
  // The limits are small so that short requests can cross them: a 600-byte header value exceeds
  // 512, and a declared body of 65 exceeds 64.
  void SetUp() override {
    config_.rpc.enabled = true;
    config_.rpc.auth_token = kToken;
    config_.rpc.max_header_bytes = 512;
    config_.rpc.max_body_bytes = 64;
    config_.rpc.read_timeout_secs = 30;
  }

  // Sends `request` (then shuts down the client's sending side when `close_write`), reads the
  // whole answer until the server closes.
  std::string exchange(const std::string& request, bool close_write = true) {
    // The state is built anew from config_ on each call, so a test can change a setting between
    // two exchanges.
    auto state = bind_rpc_listener(config_, nullptr);
    EXPECT_TRUE(state.ok()) << state.error().full_text();
    // Port 0 lets the system pick a free port, which the client then reads back through
    // local_address().
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    EXPECT_TRUE(listener.ok());
    // Connecting before accept() works on one thread because the kernel completes the connection
    // and queues it on the listening socket.
    auto client = platform::TcpSocket::connect(*listener->local_address(), 10s);
    EXPECT_TRUE(client.ok());
    auto accepted = listener->accept();
    EXPECT_TRUE(accepted.ok());
    // Must be read before the accepted socket is moved into the server thread.
    auto peer = accepted->peer_address();
    (*state)->active_connections.fetch_add(1);
    // Forget the previous exchange, so that an empty routed_ afterwards proves that this request
    // did not reach the router.
    routed_ = std::nullopt;
    RpcRouter router = [this](RpcServerState&, const RpcRequest& request) -> Result<RpcAnswer> {
      routed_ = request;
      if (route_failure_) return Error(*route_failure_);
      nlohmann::json body = {{"ok", true}};
      return RpcAnswer(200, std::move(body));
    };
    std::shared_ptr<RpcServerState> shared = *state;
    // The socket moves into the thread, while the locals are captured by reference; the join below
    // keeps them alive for as long as the server uses them.
    std::thread server([&, socket = std::move(accepted).value()]() mutable {
      serve_rpc_connection(std::move(socket), *peer, shared, router);
    });
    size_t sent = 0;
    while (sent < request.size()) {
      auto n = client->send(request.data() + sent, request.size() - sent);
      if (!n.ok()) break;  // the server may answer and close before reading everything
      sent += *n;
    }
    // Closes only the sending direction: the server sees the end of input while the client can
    // still read the answer.
    if (close_write) ::shutdown(client->fd(), SHUT_WR);
    // Keeps a server that neither answers nor closes from hanging the test. It is longer than the
    // 30 s read time-out, so the server's own time-out comes first.
    EXPECT_TRUE(client->set_receive_timeout(60s).ok());
    std::string answer;
    char buf[4096];
    for (;;) {
      auto n = client->receive(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      answer.append(buf, *n);
    }
    // Joining before returning also makes it safe for the test to read routed_, which the router
    // writes on the server thread.
    server.join();
    // The count was raised by hand before serving, so zero here shows that serve_rpc_connection
    // gave the connection back.
    EXPECT_EQ(shared->active_connections.load(), 0u);
    return answer;
  }

  // Each line in extra_headers must bring its own CRLF; the blank line that ends the head is added
  // here.
  static std::string get(const std::string& extra_headers = "", const std::string& token = kToken) {
    return "GET /rpc/v1/health HTTP/1.1\r\nR-IVI-VIR-Urevi: " + token + "\r\n" + extra_headers + "\r\n";
  }

  config::Config config_;
  std::optional<RpcRequest> routed_;
  // While set, the router fails with this text instead of answering 200. It stays set for later
  // exchanges in the same test.
  std::optional<std::string> route_failure_;
};

TEST_F(RpcExchangeTest, GoldenAnswersFor200And401) {
  EXPECT_EQ(exchange(get()), expected_answer("200 OK", "{\n  \"ok\": true\n}"));
  ASSERT_TRUE(routed_.has_value());
  EXPECT_EQ(routed_->method, "GET");
  EXPECT_EQ(routed_->target, "/rpc/v1/health");

  // Written out in full instead of using expected_answer, so the helper's header list is itself
  // checked against a literal. The body is 29 bytes: 2 + 2 + 7 + 2 + 14 + 2.
  EXPECT_EQ(exchange("GET /rpc/v1/health HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 401 Unauthorized\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 29\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "X-Frame-Options: DENY\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "WWW-Authenticate: Bearer realm=\"ORV RPC\"\r\n"
            "Connection: close\r\n"
            "\r\n"
            "{\n  \"error\": \"unauthorized\"\n}");
  EXPECT_FALSE(routed_.has_value());
}

TEST_F(RpcExchangeTest, ReaderFailuresAnswerByteExact) {
  const std::string auth = std::string("R-IVI-VIR-Urevi: ") + kToken + "\r\n";
  struct Row {
    std::string request;
    std::string status;
    std::string detail;
  };
  // Rows without a token still expect 400 or 413 rather than 401, so these head checks come before
  // the token check. The last two rows fail on the body and therefore need a valid token to get
  // that far.
  const Row rows[] = {
      {"", "400 Bad Request", "connection closed before request headers"},
      {"GET / HTTP/1.1\r\n", "400 Bad Request", "connection closed before request headers"},
      {"GET / HTTP/1.1\r\nX: " + std::string(600, 'a') + "\r\n\r\n", "413 Payload Too Large",
       "request headers too large"},
      {"GET / HTTP/1.1\r\nX: \xff\r\n\r\n", "400 Bad Request", "request headers are not UTF-8"},
      {"\r\n\r\n", "400 Bad Request", "missing request line"},
      {"GET /\r\n\r\n", "400 Bad Request", "invalid HTTP request line"},
      {"GET / HTTP/2\r\n\r\n", "400 Bad Request", "invalid HTTP request line"},
      {"GET / HTTP/1.1 extra\r\n\r\n", "400 Bad Request", "invalid HTTP request line"},
      {"GET http://host/ HTTP/1.1\r\n\r\n", "400 Bad Request", "invalid HTTP target"},
      {"GET * HTTP/1.1\r\n\r\n", "400 Bad Request", "invalid HTTP target"},
      {"GET / HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n", "400 Bad Request",
       "folded HTTP headers are not supported"},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "400 Bad Request", "malformed HTTP header"},
      {"GET / HTTP/1.1\r\n : v\r\n\r\n", "400 Bad Request", "folded HTTP headers are not supported"},
      {"GET / HTTP/1.1\r\n: v\r\n\r\n", "400 Bad Request", "empty HTTP header name"},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 0\r\n\r\n", "400 Bad Request",
       "duplicate sensitive HTTP header: content-length"},
      {"GET / HTTP/1.1\r\n" + auth + auth + "\r\n", "400 Bad Request",
       "duplicate sensitive HTTP header: r-ivi-vir-urevi"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "400 Bad Request",
       "Transfer-Encoding is not supported"},
      {"GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "400 Bad Request", "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", "400 Bad Request", "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", "400 Bad Request", "invalid Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", "413 Payload Too Large",
       "request body too large"},
      {"GET / HTTP/1.1\r\n" + auth + "\r\nbody", "400 Bad Request",
       "request contains bytes beyond Content-Length"},
      {"POST / HTTP/1.1\r\n" + auth + "Content-Length: 10\r\n\r\nshort", "400 Bad Request",
       "connection closed before request body completed"},
  };
  for (const Row& row : rows) {
    // The default half-close matters for the truncated rows: the server meets the end of input at
    // once instead of waiting out its read time-out.
    EXPECT_EQ(exchange(row.request), expected_answer(row.status, bad_request_body(row.detail)))
        << row.request.substr(0, 60);
    EXPECT_FALSE(routed_.has_value()) << row.request.substr(0, 60);
  }
}

TEST_F(RpcExchangeTest, AcceptedShapesReachTheRouter) {
  // Has no line ending, so that each request below can choose LF or CRLF.
  const std::string auth = std::string("R-IVI-VIR-Urevi: ") + kToken;
  const std::string ok = expected_answer("200 OK", "{\n  \"ok\": true\n}");
  // Bare LF line ends, a blank line before the request line, a lower-case method, HTTP/1.0.
  EXPECT_EQ(exchange("\nget /x?y=1 HTTP/1.0\n" + auth + "\nAccept: a\nAccept: b\n\n"), ok);
  ASSERT_TRUE(routed_.has_value());
  EXPECT_EQ(routed_->method, "GET");
  EXPECT_EQ(routed_->target, "/x?y=1");
  // Header names are stored in lower case, and for a repeated ordinary header the last value wins.
  EXPECT_EQ(routed_->headers.at("accept"), "b");

  EXPECT_EQ(exchange("POST /s HTTP/1.1\r\n" + auth + "\r\nContent-Length: +5\r\n\r\nhello"), ok);
  ASSERT_TRUE(routed_.has_value());
  EXPECT_EQ(routed_->body, "hello");

  // The body arrives in pieces after the head.
  const std::string body(64, 'b');
  // 64 is exactly max_body_bytes, so the limit is inclusive; the failure rows show 65 being
  // refused.
  EXPECT_EQ(exchange("POST /s HTTP/1.1\r\n" + auth + "\r\nContent-Length: 64\r\n\r\n" + body), ok);
  ASSERT_TRUE(routed_.has_value());
  EXPECT_EQ(routed_->body, body);
}

TEST_F(RpcExchangeTest, EarliestTerminatorEndsTheHead) {
  // A bare-LF head whose body holds CR LF CR LF: the LF LF comes first and frames the request.
  const std::string body = "a\r\n\r\nb";
  // Content-Length 6 counts a, CR, LF, CR, LF, b. Had the head ended at the CR LF CR LF, part of
  // the body would have been taken for headers.
  EXPECT_EQ(exchange("POST /s HTTP/1.1\nR-IVI-VIR-Urevi: " + std::string(kToken) +
                     "\nContent-Length: 6\n\n" + body),
            expected_answer("200 OK", "{\n  \"ok\": true\n}"));
  ASSERT_TRUE(routed_.has_value());
  EXPECT_EQ(routed_->body, body);

  // position is the offset where the terminator starts and terminator is its length: here CR LF CR
  // LF at 1, ahead of the LF LF at 7.
  EXPECT_EQ(find_rpc_head_end("a\r\n\r\nb\n\n")->position, 1u);
  EXPECT_EQ(find_rpc_head_end("a\r\n\r\nb\n\n")->terminator, 4u);
  EXPECT_EQ(find_rpc_head_end("a\r\n\nb\r\n\r\n")->position, 2u);
  EXPECT_EQ(find_rpc_head_end("a\r\n\nb\r\n\r\n")->terminator, 2u);
  // The final LF has not arrived, so the head is still open.
  EXPECT_FALSE(find_rpc_head_end("a\r\n\r").has_value());
}

TEST_F(RpcExchangeTest, TokenMatrix) {
  const std::string token = kToken;
  const std::string ok = expected_answer("200 OK", "{\n  \"ok\": true\n}");
  const std::string unauthorized = expected_answer("401 Unauthorized", "{\n  \"error\": \"unauthorized\"\n}");
  // Expected even though both tokens are correct: supplying two is an error in itself.
  const std::string both = expected_answer(
      "400 Bad Request",
      "{\n  \"detail\": \"supply either R-IVI-VIR-Urevi or Authorization Bearer, not both\",\n"
      "  \"error\": \"bad_auth_headers\"\n}");
  auto with_headers = [](const std::string& headers) {
    return "GET /rpc/v1/status HTTP/1.1\r\n" + headers + "\r\n";
  };
  std::string last_byte = token;
  // Flips the lowest bit, turning the final p into q, so the length stays equal and only the last
  // byte differs.
  last_byte.back() ^= 1;
  // Blanks around a header value are trimmed, but a second space after Bearer is not and spoils
  // the token. The scheme is accepted as Bearer or bearer, not BEARER, and a Basic header beside a
  // valid token header is ignored.
  const std::pair<std::string, std::string> rows[] = {
      {"R-IVI-VIR-Urevi: " + token + "\r\n", ok},
      {"r-ivi-vir-urevi:   " + token + "  \r\n", ok},
      {"Authorization: Bearer " + token + "\r\n", ok},
      {"Authorization: bearer " + token + "\r\n", ok},
      {"Authorization: BEARER " + token + "\r\n", unauthorized},
      {"Authorization: Bearer  " + token + "\r\n", unauthorized},
      {"R-IVI-VIR-Urevi: " + token + "\r\nAuthorization: Basic dXNlcjpwYXNz\r\n", ok},
      {"R-IVI-VIR-Urevi: " + token + "\r\nAuthorization: Bearer " + token + "\r\n", both},
      {"R-IVI-VIR-Urevi: " + last_byte + "\r\n", unauthorized},
      {"R-IVI-VIR-Urevi: " + token.substr(0, token.size() - 1) + "\r\n", unauthorized},
      {"R-IVI-VIR-Urevi: " + token + "x\r\n", unauthorized},
      {"R-IVI-VIR-Urevi:\r\n", unauthorized},
      {"", unauthorized},
  };
  for (const auto& [headers, expected] : rows) {
    EXPECT_EQ(exchange(with_headers(headers)), expected) << headers;
  }
}

TEST_F(RpcExchangeTest, RouteFailuresBecome405Or500) {
  // The text before the colon selects the 405 answer and the text after it becomes the "expected"
  // field. Other error text, as in the second case, gives a 500 with that text as its detail.
  route_failure_ = "method_not_allowed:POST";
  EXPECT_EQ(exchange(get()),
            expected_answer("405 Method Not Allowed",
                            "{\n  \"error\": \"method_not_allowed\",\n  \"expected\": \"POST\"\n}"));
  route_failure_ = "chain snapshot busy";
  EXPECT_EQ(exchange(get()),
            expected_answer("500 Internal Server Error",
                            "{\n  \"detail\": \"chain snapshot busy\",\n  \"error\": \"internal_error\"\n}"));
}

TEST_F(RpcExchangeTest, SilentClientTimesOutAnd0sTimeoutGivesNoAnswer) {
  config_.rpc.read_timeout_secs = 1;
  // With the sending side left open there is no end of input, so only the read time-out can finish
  // the exchange. The expected text is Linux's error 110.
  EXPECT_EQ(exchange("", /*close_write=*/false),
            expected_answer("400 Bad Request", bad_request_body("timed out (os error 110)")));
  config_.rpc.read_timeout_secs = 0;
  // The request is complete and its token valid, yet with a time-out of 0 the connection closes
  // without a single byte of answer.
  EXPECT_EQ(exchange(get(), /*close_write=*/false), "");
  EXPECT_FALSE(routed_.has_value());
}

// A source that hands out scripted pieces and records every request for more.
struct ScriptedSource {
  std::vector<std::string> pieces;
  // Index of the current piece rather than a count of calls: a piece taken in several reads raises
  // it once, when it is used up. Past the last piece each call raises it by one.
  size_t calls = 0;
  // Returns 0, the end of input, once the pieces run out. An empty piece would look the same to
  // the reader, so scripts should not contain one.
  Result<size_t> operator()(char* data, size_t size) {
    if (calls >= pieces.size()) {
      ++calls;
      return size_t{0};
    }
    std::string& piece = pieces[calls];
    const size_t n = std::min(size, piece.size());
    std::memcpy(data, piece.data(), n);
    // Keeps what did not fit for the next call, so the size left in a piece shows how much of it
    // was never read.
    piece.erase(0, n);
    if (piece.empty()) ++calls;
    return n;
  }
};

TEST(ReadRpcRequest, BodyIsNeverReadBeforeTheToken) {
  // The body limit of 1048576 is above the declared 1000000, so the refusal below must come from
  // the token and not from the size.
  const RpcReadLimits limits{16384, 1 << 20};
  // Shared so that the lambda's copy and the checks below look at the same counters.
  auto source = std::make_shared<ScriptedSource>();
  source->pieces = {"POST /rpc/v1/tx/submit HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n",
                    std::string(1000000, 'x')};
  RpcReadOutcome outcome =
      read_rpc_request([source](char* d, size_t n) { return (*source)(d, n); }, limits, kToken);
  ASSERT_TRUE(outcome.answer.has_value());
  EXPECT_EQ(outcome.answer->status(), 401);
  // One piece used up means the head alone was read; the untouched size of the second piece rules
  // out a partial read of the body.
  EXPECT_EQ(source->calls, 1u);
  EXPECT_EQ(source->pieces[1].size(), 1000000u);
}

TEST(RpcTokenEqual, AllLengthsAndBytesCount) {
  EXPECT_TRUE(rpc_token_equal("abc", "abc"));
  // Two empty strings compare equal, so this function does not by itself reject an empty token.
  EXPECT_TRUE(rpc_token_equal("", ""));
  EXPECT_FALSE(rpc_token_equal("abc", "abd"));
  EXPECT_FALSE(rpc_token_equal("ab", "abc"));
  EXPECT_FALSE(rpc_token_equal("abc", "ab"));
  // The explicit length 4 keeps the trailing NUL in the string; a comparison that stopped at NUL
  // would wrongly find the two equal.
  EXPECT_FALSE(rpc_token_equal(std::string("abc\0", 4), "abc"));
}

TEST(RenderRpcBody, PrettyFormSortedKeysAndUtf8) {
  nlohmann::json value = {{"z", nlohmann::json::array()}, {"a", nlohmann::json::object()},
                          {"m", {1, "é"}}};
  EXPECT_EQ(*render_rpc_body(value),
            "{\n  \"a\": {},\n  \"m\": [\n    1,\n    \"é\"\n  ],\n  \"z\": []\n}");
  // A lone 0xff byte is not valid UTF-8, and rendering reports that as a failed result rather than
  // an exception.
  EXPECT_FALSE(render_rpc_body(nlohmann::json("\xff")).ok());
}

}  // namespace
}  // namespace orv::rpc
