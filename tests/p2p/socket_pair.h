#pragma once
// A connected loopback TCP pair for tests: `a` dialled, `b` accepted.

#include <gtest/gtest.h>

#include "platform/tcp.h"

namespace orv::test {

struct SocketPair {
  platform::TcpSocket a;
  platform::TcpSocket b;
};

inline SocketPair loopback_socket_pair() {
  auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
  EXPECT_TRUE(listener.ok());
  auto address = listener->local_address();
  auto a = platform::TcpSocket::connect(*address, std::chrono::seconds(30));
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().full_text());
  auto b = listener->accept();
  EXPECT_TRUE(b.ok());
  return SocketPair{std::move(a).value(), std::move(b).value()};
}

// Reads exactly `n` bytes (or until the peer closes).
inline std::string receive_bytes(platform::TcpSocket& s, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = s.receive(out.data() + got, n - got);
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// Reads until the peer closes or shuts its side down.
inline std::string receive_all(platform::TcpSocket& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = s.receive(buf, sizeof buf);
    if (!r.ok() || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

}  // namespace orv::test
