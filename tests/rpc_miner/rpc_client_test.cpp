/*
 * Checks the RPC client from the URL it is given to the JSON it returns. Endpoint parsing, query
 * escaping and answer parsing are plain functions, tested through tables of inputs and exact
 * results or error texts. Whole requests go over loopback to servers inside the test: a scripted
 * one that hands back the request it received, and a slow one that sends its answer a byte at a
 * time to exercise the deadline. The last test connects to a port where nothing listens.
 */
#include "rpc_miner/rpc_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "scripted_server.h"

namespace orv::rpc_miner {
namespace {

// Sent with each request below and also searched for in error texts, where it must not appear.
constexpr std::string_view kToken = "miner-test-token-0123456789abcdef";

// The status line comes without its line break, which is added here, but each line in headers must
// bring its own CRLF, because the Connection line follows directly. The blank line after that ends
// the head.
std::string answer(std::string_view status_line, std::string_view body,
                   std::string_view headers = "Content-Type: application/json\r\n") {
  return std::string(status_line) + "\r\n" + std::string(headers) + "Connection: close\r\n\r\n" +
         std::string(body);
}

TEST(RpcEndpoint, ParsesHostPortAndBasePath) {
  struct Case {
    std::string text;
    std::string host, base_path;
    uint16_t port;
    std::string address;
  };
  // Without a port, 17445 is used. Slashes at the end of the path are cut and those inside it
  // kept. The tails ":x1" and ":+80" are not read as ports: they stay in the host, and since that
  // host then holds a colon, the address text puts it in brackets. Text between a closing bracket
  // and the next colon or slash, such as the x in "[::1]x", is dropped.
  const Case cases[] = {
      {"http://127.0.0.1:17445", "127.0.0.1", "", 17445, "127.0.0.1:17445"},
      {"http://127.0.0.1:17445/", "127.0.0.1", "", 17445, "127.0.0.1:17445"},
      {"http://127.0.0.1:17445///", "127.0.0.1", "", 17445, "127.0.0.1:17445"},
      {"  http://10.0.0.5 \n", "10.0.0.5", "", 17445, "10.0.0.5:17445"},
      {"http://10.0.0.5:8080/api/", "10.0.0.5", "/api", 8080, "10.0.0.5:8080"},
      {"http://h/a//b/", "h", "/a//b", 17445, "h:17445"},
      {"http://[::1]:9000", "::1", "", 9000, "[::1]:9000"},
      {"http://[::1]", "::1", "", 17445, "[::1]:17445"},
      {"http://[::1]x", "::1", "", 17445, "[::1]:17445"},
      {"http://10.0.0.5:x1", "10.0.0.5:x1", "", 17445, "[10.0.0.5:x1]:17445"},
      {"http://10.0.0.5:+80", "10.0.0.5:+80", "", 17445, "[10.0.0.5:+80]:17445"},
  };
  for (const Case& c : cases) {
    auto got = parse_rpc_endpoint(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().full_text();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->base_path, c.base_path) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->address_text(), c.address) << c.text;
  }
}

TEST(RpcEndpoint, RefusesWithTheTextOfTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1", "only plain http:// RPC URLs are supported by the reference miner"},
      {"HTTP://127.0.0.1", "only plain http:// RPC URLs are supported by the reference miner"},
      {"127.0.0.1:17445", "only plain http:// RPC URLs are supported by the reference miner"},
      {"http://user@127.0.0.1", "invalid RPC URL authority"},
      {"http://[::1", "invalid IPv6 RPC URL"},
      {"http://[::1]:", "invalid RPC port: cannot parse integer from empty string"},
      {"http://10.0.0.5:70000", "invalid RPC port: number too large to fit in target type"},
      {"http://10.0.0.5:", "invalid RPC port: cannot parse integer from empty string"},
      {"http://[::1]:9x", "invalid RPC port: invalid digit found in string"},
      {"http://:1", "RPC host is empty"},
      {"http://", "RPC host is empty"},
      {"http://[]:80", "RPC host is empty"},
      // A line break in the host or the path would end the line it is sent in.
      {"http://127.0.0.1\r\nX-Injected: 1", "RPC URL must not contain control characters"},
      {"http://[::1\n]:80", "RPC URL must not contain control characters"},
      {"http://127.0.0.1/api\nX: 1", "RPC URL must not contain control characters"},
      {"http://127.0.0.1/a\x7F", "RPC URL must not contain control characters"},
      {"http://10.0.0.5\t:80", "RPC URL must not contain control characters"},
  };
  for (const auto& [text, message] : cases) {
    auto got = parse_rpc_endpoint(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().full_text(), message) << text;
  }
}

TEST(RpcQuery, EscapesAllButUnreservedBytes) {
  EXPECT_EQ(encode_query_component("ab cd"), "ab%20cd");
  EXPECT_EQ(encode_query_component("rorv1-._~AZaz09"), "rorv1-._~AZaz09");
  // Escaping works on bytes: the two UTF-8 bytes of one accented letter become two escapes with
  // upper-case digits. The plus sign is escaped too, since many query parsers read a bare one as a
  // space.
  EXPECT_EQ(encode_query_component("\xC3\xA9&=+/"), "%C3%A9%26%3D%2B%2F");
  // The explicit length of 2 is needed, as a string built from the literal alone would end at its
  // leading zero byte.
  EXPECT_EQ(encode_query_component(std::string("\0\xFF", 2)), "%00%FF");
}

TEST(RpcAnswer, ReadsTheStatusAndTheBodyAlone) {
  struct Case {
    std::string bytes;
    std::string result;  // compact JSON, or the error text
  };
  // Columns count bytes of the body from 1. In the unfinished templates text the string "a" ends
  // at column 29, where the input stops. Of the 100 nested brackets the 65th is refused, so 64
  // levels are allowed. Expected objects list their keys in sorted order because the JSON type
  // keeps them that way, whatever order the server used.
  const Case cases[] = {
      {answer("HTTP/1.1 200 OK", "{\"b\":1,\"a\":[true,null,-2,1.5,\"x\"]}"),
       "{\"a\":[true,null,-2,1.5,\"x\"],\"b\":1}"},
      {answer("HTTP/1.1 204 No Content", " 7 \r\n"), "7"},
      // Content-Length is not consulted: the answer ends where the connection closed.
      {answer("HTTP/1.1 200 OK", "{}", "Content-Length: 100\r\n"), "{}"},
      {answer("HTTP/1.1   200", "{}"), "{}"},
      {"HTTP/1.1 200 OK\n\r\n\r\n[1]", "[1]"},
      // The last of a repeated key stays.
      {answer("HTTP/1.1 200 OK", "{\"a\":1,\"a\":2}"), "{\"a\":2}"},
      {answer("HTTP/1.1 401 Unauthorized", "{\"error\":\"unauthorized\",\"detail\":\"bad token\"}"),
       "RPC HTTP 401: {\"detail\":\"bad token\",\"error\":\"unauthorized\"}"},
      {answer("HTTP/1.1 409 Conflict", "{\"error\":\"stale_job\"}"),
       "RPC HTTP 409: {\"error\":\"stale_job\"}"},
      // Not JSON is reported before the status is judged.
      {answer("HTTP/1.1 404 Not Found", "<html>missing</html>", "Content-Type: text/html\r\n"),
       "RPC response body is not JSON: expected value at line 1 column 1"},
      // Chunked framing is not decoded: its length lines are no JSON.
      {answer("HTTP/1.1 200 OK", "d\r\n{\"ok\": true}\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n"),
       "RPC response body is not JSON: expected value at line 1 column 1"},
      {answer("HTTP/1.1 200 OK", ""), "RPC response body is not JSON: EOF while parsing a value at line 1 column 0"},
      {answer("HTTP/1.1 200 OK", "{\"templates\": [{\"job_id\": \"a\""),
       "RPC response body is not JSON: EOF while parsing an object at line 1 column 29"},
      {answer("HTTP/1.1 200 OK", "{} x"), "RPC response body is not JSON: trailing characters at line 1 column 4"},
      {answer("HTTP/1.1 200 OK", std::string(100, '[') + std::string(100, ']')),
       "RPC response body is not JSON: recursion limit exceeded at line 1 column 65"},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "RPC response is missing HTTP header terminator"},
      {"", "RPC response is missing HTTP header terminator"},
      {answer("HTTP/1.1", "{}"), "invalid RPC HTTP status"},
      {answer("HTTP/1.1 OK 200", "{}"), "invalid RPC HTTP status"},
      {answer("HTTP/1.1 70000 Big", "{}"), "invalid RPC HTTP status"},
      {answer("HTTP/1.1 200 \xFF", "{}"), "RPC response head is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Both outcomes are reduced to one string, so accepted and refused answers can share the
    // table; a success where an error was expected shows up as a text mismatch.
    auto got = parse_rpc_answer(c.bytes);
    const std::string text = got.ok() ? compact_json(*got) : got.error().full_text();
    EXPECT_EQ(text, c.result) << c.bytes;
  }
}

TEST(RpcRequest, SendsTheTokenHeaderAndReadsToTheClose) {
  ScriptedServer server(answer("HTTP/1.1 200 OK", "{\"accepted\": true}"));
  // The nonce is given first, but keys are stored in sorted order, so job_id leads in the bytes
  // sent.
  const nlohmann::json body = {{"nonce", 7}, {"job_id", "j 1"}};
  auto got = rpc_request(server.endpoint("/api"), kToken, "POST", "/rpc/v1/mining/submit-block", &body);
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  EXPECT_EQ(compact_json(*got), "{\"accepted\":true}");
  const std::string sent = "{\"job_id\":\"j 1\",\"nonce\":7}";
  // Compares the request byte for byte. The base path /api is put in front of the route, and the
  // token travels in a header of its own. The content length is that of the compact body, 26 bytes
  // here; a space added after a colon would change both.
  EXPECT_EQ(server.request(),
            "POST /api/rpc/v1/mining/submit-block HTTP/1.1\r\nHost: " +
                server.endpoint().address_text() + "\r\nR-IVI-VIR-Urevi: " + std::string(kToken) +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(sent.size()) + "\r\nConnection: close\r\n\r\n" + sent);
}

TEST(RpcRequest, AGetCarriesAnEmptyBody) {
  ScriptedServer server(answer("HTTP/1.1 200 OK", "{\"ok\":true}"));
  ASSERT_TRUE(rpc_request(server.endpoint(), kToken, "GET", "/rpc/v1/mining/status", nullptr).ok());
  // The 36 characters are the complete request line with its CRLF, so a base path or query put in
  // by mistake would fail here.
  EXPECT_EQ(server.request().substr(0, 36), "GET /rpc/v1/mining/status HTTP/1.1\r\n");
  // A null body still announces its length as 0, and the blank line shows the head ending there.
  EXPECT_NE(server.request().find("Content-Length: 0\r\nConnection: close\r\n\r\n"), std::string::npos);
}

TEST(RpcRequest, AnAnswerCutShortOrOversizedFailsWithoutTheToken) {
  // A head without its blank line gives the same error whether nothing or only part of it came.
  // The cut body stops inside the string that starts at column 17, so the fault is placed at
  // column 20. In the last case the spaces alone fill the limit of 2 MiB and the brackets exceed
  // it; the text is otherwise valid JSON, so only its size can be the reason.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "RPC response is missing HTTP header terminator"},
      {std::string("HTTP/1.1 200 OK\r\nContent-Le"), "RPC response is missing HTTP header terminator"},
      {answer("HTTP/1.1 200 OK", "{\"templates\": [{\"job"),
       "RPC response body is not JSON: EOF while parsing a string at line 1 column 20"},
      {answer("HTTP/1.1 200 OK", "[" + std::string(kMaxRpcAnswerBytes, ' ') + "]"),
       "RPC response is larger than 2097152 bytes"},
  };
  for (const auto& [script, message] : cases) {
    ScriptedServer server(script);
    auto got = rpc_request(server.endpoint(), kToken, "GET", "/rpc/v1/mining/status", nullptr);
    ASSERT_FALSE(got.ok()) << message;
    EXPECT_EQ(got.error().full_text(), message);
    // The error may end up in a terminal or a log, so the token must not be part of it.
    EXPECT_EQ(got.error().full_text().find(kToken), std::string::npos);
  }
}

// Takes one connection, reads the request head, then writes `answer` one byte every `pace`
// until it is all out or the client has gone, and waits for the client to close.
class TricklingServer {
 public:
  // Port 0 lets the system choose a free one. Binding and reading back the port happen before the
  // thread starts, so endpoint() is valid as soon as the constructor returns. The thread uses this
  // object's members, so the object must not move while it runs.
  TricklingServer(std::string answer, std::chrono::milliseconds pace) {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    // A constructor has no result to report a failure through, and no test here can pass without
    // the listener.
    if (!listener.ok()) std::abort();
    listener_ = std::move(listener).value();
    port_ = listener_.local_address()->port();
    thread_ = std::thread([this, answer = std::move(answer), pace] {
      auto accepted = listener_.accept();
      if (!accepted.ok()) return;
      platform::TcpSocket socket = std::move(accepted).value();
      // Bounds the test should the client never give up.
      (void)socket.set_receive_timeout(std::chrono::milliseconds(120000));
      std::string request;
      char buffer[4096];
      // The head may arrive in pieces, so the blank line is looked for in all the text gathered so
      // far and not in the latest piece.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto got = socket.receive(buffer, sizeof buffer);
        if (!got.ok() || *got == 0) return;
        request.append(buffer, *got);
      }
      for (char c : answer) {
        auto sent = socket.send(&c, 1);
        // A failed send means the client has hung up. Returning here lets the test finish soon
        // after the deadline and not after the full minute the answer would take.
        if (!sent.ok()) return;
        std::this_thread::sleep_for(pace);
      }
      // The socket stays open until the client closes it. Closing early would end the answer, and
      // the client would report a missing header terminator where the test expects a timeout.
      while (true) {
        auto got = socket.receive(buffer, sizeof buffer);
        if (!got.ok() || *got == 0) return;
      }
    });
  }
  // Destroying a thread that has not been joined ends the program. The join waits for the client
  // to close its side, so the request under test must have returned by then.
  ~TricklingServer() { thread_.join(); }
  RpcEndpoint endpoint() const { return RpcEndpoint{"127.0.0.1", "", port_}; }

 private:
  platform::TcpListener listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(RpcRequest, AnAnswerMustBeWholeWithinItsDeadline) {
  // A server that never answers, and one whose every byte comes well inside the wait of a
  // single read but whose whole answer would take a minute.
  struct Case {
    std::string answer;
    std::chrono::milliseconds pace, within;
    std::string message;
  };
  // The second and third answers hold over 1200 bytes at 50 ms each, about 60 s in all, against a
  // limit of 400 ms. One pads the body and the other a header, so the deadline has to cover both
  // parts. The message gives 1000 ms as "1 s" but keeps 400 ms as it is.
  const Case cases[] = {
      {"", std::chrono::milliseconds(0), std::chrono::milliseconds(1000),
       "RPC server did not answer within 1 s"},
      {answer("HTTP/1.1 200 OK", std::string(1200, ' ') + "{}"), std::chrono::milliseconds(50),
       std::chrono::milliseconds(400), "RPC server did not answer within 400 ms"},
      {answer("HTTP/1.1 200 OK", "{}", std::string(1200, 'x').insert(0, "X-Pad: ").append("\r\n")),
       std::chrono::milliseconds(50), std::chrono::milliseconds(400),
       "RPC server did not answer within 400 ms"},
  };
  for (const Case& c : cases) {
    TricklingServer server(c.answer, c.pace);
    // The extra argument sets the deadline for the whole answer; the other tests leave it at its
    // default.
    auto got = rpc_request(server.endpoint(), kToken, "GET", "/rpc/v1/mining/status", nullptr,
                           c.within);
    ASSERT_FALSE(got.ok()) << c.message;
    EXPECT_EQ(got.error().full_text(), c.message);
  }
}

TEST(RpcRequest, AClosedPortIsAConnectFailure) {
  // A port that was free a moment ago: bound, then released.
  uint16_t port = 0;
  {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener.ok());
    // Copied out because the listener is closed at the end of this block, which is what frees the
    // port again.
    port = listener->local_address()->port();
  }
  auto got = rpc_request(RpcEndpoint{"127.0.0.1", "", port}, kToken, "GET", "/x", nullptr);
  ASSERT_FALSE(got.ok());
  // message() gives the outermost text alone, which names the address that was tried.
  EXPECT_EQ(got.error().message(), "failed to connect to RPC 127.0.0.1:" + std::to_string(port));
  // Two entries: that outer text and the cause beneath it. The cause is counted and not compared.
  EXPECT_EQ(got.error().chain().size(), 2u);
}

}  // namespace
}  // namespace orv::rpc_miner
