// Small helpers of the tunnel's socket tests: the socket library's start, connected TCP
// pairs over loopback, and a loop runner with a deadline on the clock.
#pragma once

#include <chrono>
#include <csignal>
#include <cstring>

#include <event2/event.h>
#include <event2/event_struct.h>
#include <event2/util.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include "support/platform.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include "support/basic_types.h"

// WinSock must be up before any socket call; natively a write to a closed peer must be an
// error, not a signal.
class NetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef _WIN32
    NetStartup();
#else
    signal(SIGPIPE, SIG_IGN);
#endif
  }
};

inline ::testing::Environment* const g_netEnvironment =
    ::testing::AddGlobalTestEnvironment(new NetEnvironment);

inline sockaddr_in LoopbackAddress(u16 port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline void SetNoDelay(evutil_socket_t s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// The address the socket is bound to, with the port the system chose for port 0.
inline bool BoundAddress(evutil_socket_t s, sockaddr_in* a) {
#ifdef _WIN32
  int length = sizeof *a;
#else
  socklen_t length = sizeof *a;
#endif
  return getsockname(s, reinterpret_cast<sockaddr*>(a), &length) == 0;
}

// A connected TCP pair over loopback, both ends blocking.
inline bool TcpPair(evutil_socket_t out[2]) {
  evutil_socket_t listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  if (listen(listener, 1) != 0) return false;
  if (!BoundAddress(listener, &a)) return false;
  out[0] = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(out[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  out[1] = accept(listener, nullptr, nullptr);
  evutil_closesocket(listener);
  SetNoDelay(out[0]);
  SetNoDelay(out[1]);
  return out[1] != static_cast<evutil_socket_t>(EVUTIL_INVALID_SOCKET);
}

// Writes all bytes on a blocking socket.
inline bool SendAll(evutil_socket_t s, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    int k = static_cast<int>(send(s, p, static_cast<int>(n), 0));
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads exactly n bytes from a blocking socket; false at end of stream or error.
inline bool RecvAll(evutil_socket_t s, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    int k = static_cast<int>(recv(s, p, static_cast<int>(n), 0));
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Waits until the socket is readable (data or the end of stream); false after the time.
inline bool WaitReadable(evutil_socket_t s, int timeoutMs = 10000) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &tv) == 1;
#else
  pollfd p = {s, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
#endif
}

// Bytes that wait in the socket's receive buffer, not yet read.
inline unsigned long UnreadBytes(evutil_socket_t s) {
#ifdef _WIN32
  u_long n = 0;
  ioctlsocket(s, FIONREAD, &n);
  return n;
#else
  int n = 0;
  ioctl(s, FIONREAD, &n);
  return static_cast<unsigned long>(n);
#endif
}

// Runs the loop until done() holds or the time on the clock is up; true when done() held.
// Each pass blocks until an event is ready or a short timer ends it, so that a condition
// that a peer outside the loop brings about is seen too.
template <typename Done>
bool RunLoopUntil(event_base* base, Done done, int timeoutMs = 10000) {
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  event tick;  // on the stack: tests that count allocations or frees run loops too
  event_assign(&tick, base, -1, 0, [](evutil_socket_t, short, void*) {}, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    timeval step = {0, 2000};
    evtimer_add(&tick, &step);
    event_base_loop(base, EVLOOP_ONCE);
    met = done();
  }
  event_del(&tick);
  return met;
}
