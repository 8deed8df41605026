#include "platform/event_poll.h"

#include <gtest/gtest.h>

#include "platform/tcp.h"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// The listener and its connections the way an event loop sees them: readiness with the tag
// it was registered with, non-blocking sockets that say "would block" instead of waiting,
// and a socket switched back to blocking mode that waits for its time-out.
TEST(EventPoll, ReadinessTagsAndNonBlockingSockets) {
  auto listener = TcpListener::bind(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(listener.ok());
  ASSERT_TRUE(listener->set_nonblocking().ok());
  SocketAddress peer;
  auto none = listener->accept_nonblocking(peer);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), ErrorKind::kWouldBlock);

  auto poll = EventPoll::create();
  ASSERT_TRUE(poll.ok());
  int listener_tag = 0;
  int connection_tag = 0;
  ASSERT_TRUE(poll->add(listener->fd(), EPOLLIN | EPOLLEXCLUSIVE, &listener_tag).ok());
  epoll_event events[4];
  auto idle = poll->wait(events, 4, 1ms);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(*idle, 0u);

  auto client = TcpSocket::connect(*listener->local_address(), 10s);
  ASSERT_TRUE(client.ok());
  auto ready = poll->wait(events, 4, 60s);
  ASSERT_TRUE(ready.ok());
  ASSERT_EQ(*ready, 1u);
  EXPECT_EQ(events[0].data.ptr, &listener_tag);
  auto accepted = listener->accept_nonblocking(peer);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(peer, *client->local_address());

  char byte = 0;
  auto nothing = accepted->receive(&byte, 1);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind(), ErrorKind::kWouldBlock);
  ASSERT_TRUE(poll->add(accepted->fd(), EPOLLIN, &connection_tag).ok());
  ASSERT_TRUE(client->send("x", 1).ok());
  ready = poll->wait(events, 4, 60s);
  ASSERT_TRUE(ready.ok());
  ASSERT_EQ(*ready, 1u);
  EXPECT_EQ(events[0].data.ptr, &connection_tag);
  EXPECT_EQ(*accepted->receive(&byte, 1), 1u);

  // Out of the set, the socket reports nothing more; in blocking mode it waits for its time-out.
  ASSERT_TRUE(poll->remove(accepted->fd()).ok());
  ASSERT_TRUE(client->send("y", 1).ok());
  idle = poll->wait(events, 4, 1ms);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(*idle, 0u);
  ASSERT_TRUE(accepted->set_blocking_mode(true).ok());
  ASSERT_TRUE(accepted->set_receive_timeout(10ms).ok());
  EXPECT_EQ(*accepted->receive(&byte, 1), 1u);
  auto waited = accepted->receive(&byte, 1);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind(), ErrorKind::kWouldBlock);
  EXPECT_FALSE(poll->remove(accepted->fd()).ok());
}

}  // namespace
}  // namespace orv::platform
