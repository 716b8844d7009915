/*
 * Exercises the NetSocket layer on real loopback sockets. It checks that NetSocketFree closes the
 * descriptor while a bufferevent on it does not, and that a wrapped descriptor reads non-blocking
 * and reports the peer's close. It also runs listen, accept and connect, a refused connect, and
 * tagged and untagged datagrams on the event library's current base. Callbacks record into plain
 * structs passed as user pointers, and RunLoopUntil polls those structs until they reach the
 * expected state. The last test checks that a freed socket object is handed out again by the pool
 * with cleared state.
 */
#include "tunnel/net_socket.h"

#include <cstring>
#include <vector>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/event_compat.h>
#include <gtest/gtest.h>

#include "tests/tunnel/net_test_util.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace {

// getsockopt fails on a closed descriptor, so asking for the socket type is enough to tell whether
// the descriptor is still open.
bool DescriptorIsOpen(evutil_socket_t s) {
  int type = 0;
#ifdef _WIN32
  int length = sizeof type;
#else
  socklen_t length = sizeof type;
#endif
  return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

TEST(NetSocket, FreeClosesTheDescriptorAndABufferEventNeverDoes) {
  event_base* base = event_base_new();
  NetSocket* s = NetSocketCreate(SOCK_STREAM);
  evutil_socket_t fd = s->descriptor;
  ASSERT_TRUE(DescriptorIsOpen(fd));
  // Options 0 leave out BEV_OPT_CLOSE_ON_FREE, so freeing this bufferevent must leave fd open for
  // the check that follows.
  bufferevent* bev = bufferevent_socket_new(base, fd, 0);
  ASSERT_NE(bev, nullptr);
  bufferevent_free(bev);
  EXPECT_TRUE(DescriptorIsOpen(fd));
  NetSocketFree(s);
  EXPECT_FALSE(DescriptorIsOpen(fd));
  // A null socket must be accepted and do nothing.
  NetSocketFree(nullptr);
  event_base_free(base);
}

TEST(NetSocket, WrappedDescriptorIsNonBlocking) {
  evutil_socket_t fds[2];
  ASSERT_TRUE(TcpPair(fds));
  NetSocket* s = NetSocketWrap(fds[0]);
  char c;
  // Nothing has been sent on the fresh pair, so a non-blocking recv fails at once; TcpPair hands
  // out blocking ends, so the wrap must have switched the mode or this would hang.
  EXPECT_EQ(recv(s->descriptor, &c, 1, 0), -1);
  EXPECT_TRUE(NetErrorIsWouldBlock(evutil_socket_geterror(s->descriptor)));
  EXPECT_FALSE(NetSocketPeerClosed(s));
  evutil_closesocket(fds[1]);
  // The end of stream arrives asynchronously.
  EXPECT_TRUE(WaitReadable(s->descriptor));
  EXPECT_TRUE(NetSocketPeerClosed(s));
  NetSocketFree(s);
}

// The remaining operations run on the event library's current base.
class NetSocketCurrentBase : public ::testing::Test {
 protected:
  // event_init creates a base and makes it the library's current one, which the connect, listen
  // and receive calls below use without being handed a base.
  void SetUp() override { base_ = event_init(); }
  void TearDown() override { event_base_free(base_); }
  event_base* base_ = nullptr;
};

// Counters the callbacks fill in; accepted keeps raw descriptors, which the test closes itself.
struct Outcome {
  int connected = 0;
  int errors = 0;
  int lastError = 0;
  std::vector<evutil_socket_t> accepted;
};

void OnAccept(NetSocket*, evutil_socket_t fd, void* user) {
  static_cast<Outcome*>(user)->accepted.push_back(fd);
}
void OnConnected(NetSocket*, void* user) { static_cast<Outcome*>(user)->connected++; }
void OnError(NetSocket*, int error, void* user) {
  static_cast<Outcome*>(user)->errors++;
  static_cast<Outcome*>(user)->lastError = error;
}

TEST_F(NetSocketCurrentBase, ListenAcceptAndConnect) {
  NetSocket* listener = NetSocketCreate(SOCK_STREAM);
  Outcome server;
  ASSERT_EQ(NetSocketListen(listener, htonl(INADDR_LOOPBACK), 0, 1, 0, OnAccept, &server), 0);
  sockaddr_in address;
  NetSocketLocalAddress(listener, &address);
  // A nonzero port shows the listener is bound, and the connects below aim at that port.
  ASSERT_NE(address.sin_port, 0);

  Outcome client;
  NetSocket* a = NetSocketCreate(SOCK_STREAM);
  NetSocket* b = NetSocketCreate(SOCK_STREAM);
  NetSocketConnect(a, &address, OnConnected, OnError, &client);
  NetSocketConnect(b, &address, OnConnected, OnError, &client);
  // Both connects share one Outcome, so connected reaching 2 means each one reported, and two
  // accepts show the listener keeps accepting after the first.
  ASSERT_TRUE(RunLoopUntil(base_, [&] {
    return client.connected == 2 && server.accepted.size() == 2;  // persistent accept
  }));
  EXPECT_EQ(client.errors, 0);
  sockaddr_in peer;
  NetSocketPeerAddress(a, &peer);
  // The client's peer is the listener, so the ports must match.
  EXPECT_EQ(peer.sin_port, address.sin_port);
  for (evutil_socket_t fd : server.accepted) evutil_closesocket(fd);
  NetSocketFree(a);
  NetSocketFree(b);
  NetSocketFree(listener);
}

TEST_F(NetSocketCurrentBase, ConnectToAClosedPortReportsTheError) {
  // A port bound without listening refuses connects; held until the end, so that no
  // other test's listener can take it meanwhile.
  NetSocket* holder = NetSocketCreate(SOCK_STREAM);
  sockaddr_in address = LoopbackAddress(0);
  ASSERT_EQ(NetSocketBind(holder, &address), 0);
  NetSocketLocalAddress(holder, &address);

  Outcome client;
  NetSocket* s = NetSocketCreate(SOCK_STREAM);
  NetSocketConnect(s, &address, OnConnected, OnError, &client);
  // Waits for whichever callback comes first; a refused connect must come through OnError with a
  // nonzero code, never through OnConnected.
  ASSERT_TRUE(RunLoopUntil(base_, [&] { return client.errors + client.connected > 0; }));
  EXPECT_EQ(client.connected, 0);
  EXPECT_NE(client.lastError, 0);
  NetSocketFree(s);
  NetSocketFree(holder);
}

// Collects received payloads, the error code of each send, and receive errors, for the datagram
// test.
struct Datagrams {
  std::vector<std::vector<u8>> received;
  std::vector<int> sentErrors;
  int errors = 0;
  static void OnDatagram(NetSocket*, const sockaddr_in*, const u8* data, int length,
                         void* user) {
    static_cast<Datagrams*>(user)->received.emplace_back(data, data + length);
  }
  static void OnSent(NetSocket*, int error, const sockaddr_in*, const u8*, int, void* user) {
    static_cast<Datagrams*>(user)->sentErrors.push_back(error);
  }
  static void OnError(NetSocket*, int, void* user) { static_cast<Datagrams*>(user)->errors++; }
};

TEST_F(NetSocketCurrentBase, DatagramsGoOutAndComeIn) {
  NetSocket* receiver = NetSocketCreate(SOCK_DGRAM);
  sockaddr_in address = LoopbackAddress(0);
  ASSERT_EQ(NetSocketBind(receiver, &address), 0);
  NetSocketLocalAddress(receiver, &address);
  Datagrams d;
  // Nothing there yet: the receive waits on the own event.
  NetSocketReceiveFrom(receiver, Datagrams::OnDatagram, Datagrams::OnError, &d);
  EXPECT_TRUE(d.received.empty());

  NetSocket* sender = NetSocketCreate(SOCK_DGRAM);
  const u8 first[] = {1, 2, 3};
  NetDatagramTag tag = {7, 0x01020304};
  NetSocketSendTo(sender, &tag, first, 3, &address, Datagrams::OnSent, &d);
  // The send reports through OnSent before it returns, since the result is checked before any pass
  // of the loop.
  ASSERT_EQ(d.sentErrors.size(), 1u);
  EXPECT_EQ(d.sentErrors[0], 0);
  ASSERT_TRUE(RunLoopUntil(base_, [&] { return !d.received.empty(); }));
  // Only the payload reaches the receiver; the tag does not appear in the received bytes.
  EXPECT_EQ(d.received[0], std::vector<u8>({1, 2, 3}));

  const u8 second[] = {9};
  NetSocketSendToUntagged(sender, second, 1, &address, Datagrams::OnSent, &d);
  // Already there this time: the receive takes it at once.
  ASSERT_TRUE(WaitReadable(receiver->descriptor));
  NetSocketReceiveFrom(receiver, Datagrams::OnDatagram, Datagrams::OnError, &d);
  ASSERT_TRUE(RunLoopUntil(base_, [&] { return d.received.size() == 2; }));
  EXPECT_EQ(d.received[1], std::vector<u8>({9}));
  EXPECT_EQ(d.errors, 0);
  NetSocketFree(sender);
  NetSocketFree(receiver);
}

TEST(NetSocketPool, SocketObjectsComeFromThePool) {
  NetSocketPoolInit(1, 4, true);
  NetSocket* a = NetSocketCreate(SOCK_STREAM);
  NetSocketFree(a);
  NetSocket* b = NetSocketCreate(SOCK_STREAM);
  // The freed object is handed out again by the next create, so the same address comes back.
  EXPECT_EQ(a, b);
  // A reused object starts with no flags and an empty queue, not with what it held before the
  // free.
  EXPECT_EQ(b->flags, 0);
  EXPECT_EQ(b->queueHead, nullptr);
  NetSocketFree(b);
  NetSocketPoolFree();
}

}  // namespace
