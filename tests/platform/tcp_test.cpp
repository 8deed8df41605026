#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orv::platform {
namespace {

TEST(SocketAddress, ParsesLiteralsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:17444", "127.0.0.1:17444"},
      {"[::1]:17444", "[::1]:17444"},
      {"[2001:db8::5]:0", "[2001:db8::5]:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"localhost:17444", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:+5", ""},
      {"::1:17444", ""},
      {"[::1]17444", ""},
      {"[::1]:", ""},
      {" 127.0.0.1:1", ""},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = SocketAddress::parse(text);
    EXPECT_EQ(parsed ? parsed->to_string() : "", expected) << text;
  }
}

TEST(SocketError, OneCanonicalTextPerKind) {
  struct Case {
    int err;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ETIMEDOUT, "timed out (os error 110)", ErrorKind::kTimedOut},
      {EAGAIN, "would block (os error 11)", ErrorKind::kWouldBlock},
      {ECONNRESET, "connection reset (os error 104)", ErrorKind::kConnectionReset},
      {ECONNABORTED, "connection was aborted (os error 103)", ErrorKind::kConnectionAborted},
      {EPIPE, "connection was aborted (os error 32)", ErrorKind::kConnectionAborted},
      {ECONNREFUSED, "connection refused (os error 111)", ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    Error e = socket_error(c.err);
    EXPECT_EQ(e.full_text(), c.text);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
  }
}

TEST(TcpSocket, ConnectsTimesOutAndSharesTheConnection) {
  for (const char* host : {"127.0.0.1:0", "[::1]:0"}) {
    auto listener = TcpListener::bind(*SocketAddress::parse(host));
    if (!listener.ok()) continue;  // no IPv6 on this machine
    auto a = TcpSocket::connect(*listener->local_address(), std::chrono::seconds(30));
    ASSERT_TRUE(a.ok()) << a.error().full_text();
    auto b = listener->accept();
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(a->set_nodelay(true).ok());

    // The accept that names the peer names the connecting socket itself, as the accepted
    // socket's own view of its peer does.
    auto c = TcpSocket::connect(*listener->local_address(), std::chrono::seconds(30));
    ASSERT_TRUE(c.ok()) << c.error().full_text();
    SocketAddress peer;
    auto d = listener->accept(peer);
    ASSERT_TRUE(d.ok()) << d.error().full_text();
    EXPECT_EQ(peer, *c->local_address());
    EXPECT_EQ(peer, *d->peer_address());
    EXPECT_EQ(peer.is_ipv6(), std::string_view(host).starts_with("["));

    // Timeouts read back as set; none reads back as none.
    ASSERT_TRUE(a->set_receive_timeout(std::chrono::milliseconds(5000)).ok());
    EXPECT_EQ(a->receive_timeout().value(), std::chrono::milliseconds(5000));
    EXPECT_FALSE(a->send_timeout().value().has_value());

    // A duplicate reads what the other handle's peer wrote.
    auto reader = a->duplicate();
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(b->send("hi", 2).value(), 2u);
    char buf[2];
    ASSERT_EQ(reader->receive(buf, 2).value(), 2u);
    EXPECT_EQ(std::string(buf, 2), "hi");

    // Nothing to read: the receive timeout ends the wait as "would block".
    ASSERT_TRUE(reader->set_receive_timeout(std::chrono::milliseconds(1)).ok());
    auto empty = reader->receive(buf, 1);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), ErrorKind::kWouldBlock);

    // After a shutdown the peer sees the end of the stream, and a send on the shut socket
    // fails with a kind instead of raising a signal.
    ASSERT_TRUE(a->shutdown_both().ok());
    EXPECT_EQ(b->receive(buf, 1).value(), 0u);
    auto sent = a->send("x", 1);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), ErrorKind::kConnectionAborted);
  }
}

TEST(TcpSocket, RefusedConnectReportsTheSystemText) {
  auto listener = TcpListener::bind(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.ok());
  auto address = *listener->local_address();
  listener = TcpListener::bind(*SocketAddress::parse("127.0.0.1:0"));  // frees the first port
  auto s = TcpSocket::connect(address, std::chrono::seconds(30));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full_text(), "connection refused (os error 111)");
}

TEST(Resolver, ResolvesLocalhostAndReportsUnknownNames) {
  auto found = resolve_host_port("localhost:17444", 32);
  ASSERT_TRUE(found.ok()) << found.error().full_text();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->front().port(), 17444);
  EXPECT_FALSE(resolve_host_port("no-such-host.invalid:1", 32).ok());
  EXPECT_FALSE(resolve_host_port("localhost", 32).ok());
}

}  // namespace
}  // namespace orv::platform
