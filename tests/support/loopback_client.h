#pragma once
// Clients of the servers under test that act as hosts of their own: every address of
// 127.0.0.0/8 is loopback, so a client bound to 127.0.0.2 is another peer than one bound to
// 127.0.0.3 to a server that keys its peers by address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/tcp.h"

namespace orv::test {

// A connection to `server` from `source`, with a receive time-out of 60 s (and a receive
// buffer of `receive_buffer` bytes when not 0).
inline platform::TcpSocket connect_from_loopback(const platform::SocketAddress& server,
                                                 const char* source, int receive_buffer = 0) {
  platform::TcpSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receive_buffer > 0) {
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, source, &from.sin_addr), 1) << source;
  EXPECT_EQ(::bind(client.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  EXPECT_EQ(::connect(client.fd(), server.native(), server.native_size()), 0);
  EXPECT_TRUE(client.set_receive_timeout(std::chrono::seconds(60)).ok());
  return client;
}

// Sends `text` one byte at a time, `gap` apart, until the server answers or closes; how many
// bytes went.
inline size_t trickle_until_answered(platform::TcpSocket& client, std::string_view text,
                                     std::chrono::milliseconds gap) {
  (void)client.set_nodelay(true);
  size_t sent = 0;
  for (; sent < text.size(); ++sent) {
    pollfd pfd{client.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(gap.count())) > 0) break;
    if (!client.send(&text[sent], 1).ok()) break;
  }
  return sent;
}

}  // namespace orv::test
