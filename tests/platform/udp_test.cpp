/*
 * Sends datagrams between real sockets on the loopback interface and checks what the receiver
 * learns about each: its bytes, its source and whether it was cut. A receive has three outcomes, a
 * datagram, an empty optional when the wait runs out, or an error, so tests check the result
 * before the optional inside it.
 */
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so tests can run side by side. EXPECT is used because
// ASSERT cannot return from a function that yields a value.
UdpSocket bound_on_loopback() {
  auto socket = UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  EXPECT_TRUE(socket.ok()) << socket.error().full_text();
  return std::move(socket).value();
}

TEST(UdpSocketTest, DatagramsArriveWholeWithTheirSourceAndLongOnesAreMarkedCut) {
  UdpSocket receiver = bound_on_loopback();
  UdpSocket sender = bound_on_loopback();
  ASSERT_TRUE(sender.set_broadcast(true).ok());
  const SocketAddress to = *receiver.local_address();
  // 7 and 100 bytes against a 64-byte buffer: the first fits, the second must be cut.
  const std::string first = "{\"a\":1}", second(100, 'x');
  ASSERT_TRUE(sender.send_to(first.data(), first.size(), to).ok());
  ASSERT_TRUE(sender.send_to(second.data(), second.size(), to).ok());

  char buffer[64];
  // Generous waits: the datagrams are already queued, so a passing run never waits.
  auto got = receiver.receive_from(buffer, sizeof buffer, 30s);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ(std::string(buffer, (*got)->size), first);
  EXPECT_FALSE((*got)->truncated);
  EXPECT_EQ((*got)->source, *sender.local_address());

  got = receiver.receive_from(buffer, sizeof buffer, 30s);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_TRUE((*got)->truncated);
  // The size is what was stored, 64, not the 100 sent. The other 36 bytes are gone, as the empty
  // receive below confirms.
  EXPECT_EQ((*got)->size, sizeof buffer);

  // Nothing left: the wait ends empty.
  got = receiver.receive_from(buffer, sizeof buffer, 0ms);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
}

TEST(UdpSocketTest, APortAlreadyBoundCannotBeBoundAgain) {
  UdpSocket first = bound_on_loopback();
  // "first" must still be alive here, since its open socket is what keeps the port taken.
  auto second = UdpSocket::bind(*first.local_address());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().full_text().find("os error"), std::string::npos) << second.error().full_text();
  EXPECT_FALSE(UdpSocket::bind(*SocketAddress::parse("[::1]:0")).ok());
}

}  // namespace
}  // namespace orv::platform
