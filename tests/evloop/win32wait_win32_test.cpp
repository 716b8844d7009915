// The Windows wait backend seen through libevent's public interface: handles and sockets in
// one wait, the 64-slot limit, the closed list, the write pass and the wait times.
#include <winsock2.h>
#include <windows.h>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "evloop/event_handle.h"

namespace {

evutil_socket_t HandleFd(HANDLE h) { return reinterpret_cast<evutil_socket_t>(h); }

struct Counter {
  int calls = 0;
  short last_what = 0;
  std::vector<int>* order = nullptr;  // shared log of ids, in callback order
  int id = 0;
};

void CountCb(evutil_socket_t, short what, void* arg) {
  Counter* c = static_cast<Counter*>(arg);
  c->calls++;
  c->last_what = what;
  if (c->order) c->order->push_back(c->id);
}

// Signals a handle from another thread after a delay.
struct Signaller {
  HANDLE handle;
  DWORD delay_ms;
  bool semaphore;
};

DWORD WINAPI SignalLater(void* arg) {
  Signaller* s = static_cast<Signaller*>(arg);
  Sleep(s->delay_ms);
  if (s->semaphore) {
    ReleaseSemaphore(s->handle, 1, nullptr);
  } else {
    SetEvent(s->handle);
  }
  return 0;
}

double ThreadCpuMs() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto ms = [](FILETIME f) {
    return static_cast<double>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime) /
           1e4;
  };
  return ms(kernel) + ms(user);
}

double NowMs() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

class Win32WaitTest : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA wsa;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wsa));
    base_ = event_base_new();
    ASSERT_NE(nullptr, base_);
  }

  void TearDown() override {
    for (event* ev : events_) event_free(ev);
    if (base_) event_base_free(base_);
    for (HANDLE h : handles_) CloseHandle(h);
    for (evutil_socket_t s : sockets_) evutil_closesocket(s);
    WSACleanup();
  }

  event* NewEvent(evutil_socket_t fd, short what, Counter* c) {
    event* ev = event_new(base_, fd, what, CountCb, c);
    events_.push_back(ev);
    return ev;
  }

  void FreeEvent(event* ev) {
    events_.erase(std::remove(events_.begin(), events_.end(), ev), events_.end());
    event_free(ev);
  }

  HANDLE NewManualEvent(bool signalled) {
    HANDLE h = CreateEventA(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr);
    handles_.push_back(h);
    return h;
  }

  // A connected, non-blocking TCP pair on the loopback.
  void SocketPair(evutil_socket_t* a, evutil_socket_t* b) {
    evutil_socket_t pair[2];
    ASSERT_EQ(0, evutil_socketpair(AF_INET, SOCK_STREAM, 0, pair));
    evutil_make_socket_nonblocking(pair[0]);
    evutil_make_socket_nonblocking(pair[1]);
    sockets_.push_back(pair[0]);
    sockets_.push_back(pair[1]);
    *a = pair[0];
    *b = pair[1];
  }

  void CloseSocket(evutil_socket_t s) {
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), s), sockets_.end());
    evutil_closesocket(s);
  }

  int Once() { return event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK); }

  // Non-blocking passes until the condition holds or ten seconds have passed.
  template <typename Condition>
  void OnceUntil(Condition condition) {
    double deadline = NowMs() + 10000.0;
    while (!condition() && NowMs() < deadline) {
      Once();
      Sleep(1);
    }
  }

  // Waits until the socket is readable (data or its peer's close), at most ten seconds.
  static bool WaitReadable(evutil_socket_t s) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(static_cast<SOCKET>(s), &r);
    timeval ten = {10, 0};
    return select(0, &r, nullptr, nullptr, &ten) == 1;
  }

  // A blocking pass that a timer ends after 5 s, so that a wait that should not block
  // fails the test instead of hanging it.
  double BlockingOnceMs() {
    Counter guard;
    event* timer = NewEvent(-1, 0, &guard);
    timeval five = {5, 0};
    event_add(timer, &five);
    double start = NowMs();
    EXPECT_EQ(0, event_base_loop(base_, EVLOOP_ONCE));
    double took = NowMs() - start;
    EXPECT_EQ(0, guard.calls) << "the wait blocked until the guard timer";
    FreeEvent(timer);
    return took;
  }

  event_base* base_ = nullptr;
  std::vector<event*> events_;
  std::vector<HANDLE> handles_;
  std::vector<evutil_socket_t> sockets_;
};

TEST_F(Win32WaitTest, IsTheOnlyBackend) {
  EXPECT_STREQ("win32wait", event_base_get_method(base_));
  const char** methods = event_get_supported_methods();
  ASSERT_NE(nullptr, methods[0]);
  EXPECT_STREQ("win32wait", methods[0]);
  EXPECT_EQ(nullptr, methods[1]);
}

// How often a signalled object is reported over four dispatches: a manual-reset event until
// it is reset, while the wait itself takes an auto-reset event and a semaphore's count.
TEST_F(Win32WaitTest, SignalledObjectsReportedAsTheWaitAcquiresThem) {
  struct Case {
    const char* name;
    HANDLE handle;
    int expected;
  } cases[] = {
      {"manual-reset event", CreateEventA(nullptr, TRUE, TRUE, nullptr), 4},
      {"auto-reset event", CreateEventA(nullptr, FALSE, TRUE, nullptr), 1},
      {"semaphore released twice", CreateSemaphoreA(nullptr, 2, 10, nullptr), 2},
  };
  for (const Case& c : cases) {
    handles_.push_back(c.handle);
    Counter counter;
    event* ev = NewEvent(HandleFd(c.handle), EV_READ | EV_PERSIST | EV_HANDLE, &counter);
    ASSERT_EQ(0, event_add(ev, nullptr)) << c.name;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, Once()) << c.name;
    EXPECT_EQ(c.expected, counter.calls) << c.name;
    EXPECT_EQ(EV_READ, counter.last_what & (EV_READ | EV_WRITE)) << c.name;
    FreeEvent(ev);
  }
  // A manual-reset event is no longer reported once its owner resets it.
  Counter counter;
  HANDLE manual = cases[0].handle;
  event* ev = NewEvent(HandleFd(manual), EV_READ | EV_PERSIST | EV_HANDLE, &counter);
  ASSERT_EQ(0, event_add(ev, nullptr));
  ASSERT_EQ(0, Once());
  ResetEvent(manual);
  ASSERT_EQ(0, Once());
  ASSERT_EQ(0, Once());
  EXPECT_EQ(1, counter.calls);
  // The semaphore's count went to the reports, none is left.
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(cases[2].handle, 0));
}

TEST_F(Win32WaitTest, AnotherThreadEndsTheWaitThroughASemaphore) {
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 10, nullptr);
  handles_.push_back(sem);
  Counter counter;
  event* ev = NewEvent(HandleFd(sem), EV_READ | EV_HANDLE, &counter);
  ASSERT_EQ(0, event_add(ev, nullptr));
  Signaller s = {sem, 100, true};
  double start = NowMs();  // before the thread's delay begins
  HANDLE thread = CreateThread(nullptr, 0, SignalLater, &s, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  // No timer: the wait is INFINITE and only the release ends it.
  EXPECT_EQ(0, event_base_loop(base_, EVLOOP_ONCE));
  EXPECT_GE(NowMs() - start, 80.0);
  EXPECT_EQ(1, counter.calls);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  // The one-shot event was deleted after it fired.
  EXPECT_FALSE(event_pending(ev, EV_READ, nullptr));
}

// Several signalled objects: each once per dispatch, in slot order; freeing a slot moves the
// last one into its place.
TEST_F(Win32WaitTest, EachSignalledObjectOncePerDispatchInSlotOrder) {
  std::vector<int> order;
  Counter counters[4];
  event* evs[4];
  for (int i = 0; i < 4; ++i) {
    counters[i].order = &order;
    counters[i].id = i;
    evs[i] = NewEvent(HandleFd(NewManualEvent(true)), EV_READ | EV_PERSIST | EV_HANDLE,
                      &counters[i]);
    ASSERT_EQ(0, event_add(evs[i], nullptr));
  }
  ASSERT_EQ(0, Once());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), order);
  order.clear();
  ASSERT_EQ(0, event_del(evs[1]));
  ASSERT_EQ(0, Once());
  EXPECT_EQ((std::vector<int>{0, 3, 2}), order);
  order.clear();
  ResetEvent(reinterpret_cast<HANDLE>(event_get_fd(evs[3])));
  ASSERT_EQ(0, Once());
  EXPECT_EQ((std::vector<int>{0, 2}), order);
}

TEST_F(Win32WaitTest, SixtyFourSlotsThenAddsFailAndChangeNothing) {
  std::vector<event*> held;
  std::vector<Counter> counters(64);
  for (int i = 0; i < 64; ++i) {
    event* ev = NewEvent(HandleFd(NewManualEvent(false)), EV_READ | EV_PERSIST | EV_HANDLE,
                         &counters[static_cast<size_t>(i)]);
    ASSERT_EQ(0, event_add(ev, nullptr)) << "slot " << i;
    held.push_back(ev);
  }
  Counter extra;
  HANDLE extra_handle = NewManualEvent(true);
  event* extra_ev = NewEvent(HandleFd(extra_handle), EV_READ | EV_PERSIST | EV_HANDLE, &extra);
  EXPECT_EQ(-1, event_add(extra_ev, nullptr));
  evutil_socket_t a, b;
  SocketPair(&a, &b);
  Counter sock_counter;
  event* sock_ev = NewEvent(a, EV_WRITE | EV_PERSIST, &sock_counter);
  EXPECT_EQ(-1, event_add(sock_ev, nullptr));

  // The 64 slots still wait as before, the refused ones not at all.
  SetEvent(reinterpret_cast<HANDLE>(event_get_fd(held[0])));
  SetEvent(reinterpret_cast<HANDLE>(event_get_fd(held[63])));
  ASSERT_EQ(0, Once());
  EXPECT_EQ(1, counters[0].calls);
  EXPECT_EQ(1, counters[63].calls);
  EXPECT_EQ(0, extra.calls);
  EXPECT_EQ(0, sock_counter.calls);

  // A freed slot can be taken again; the moved last slot still reports.
  ASSERT_EQ(0, event_del(held[0]));
  ASSERT_EQ(0, event_add(extra_ev, nullptr));
  ASSERT_EQ(0, Once());
  EXPECT_EQ(1, extra.calls);
  EXPECT_EQ(2, counters[63].calls);
  EXPECT_EQ(1, counters[0].calls);
}

TEST_F(Win32WaitTest, SocketEventOnAHandleSlotFails) {
  HANDLE h = NewManualEvent(false);
  Counter c1, c2;
  event* handle_ev = NewEvent(HandleFd(h), EV_READ | EV_PERSIST | EV_HANDLE, &c1);
  ASSERT_EQ(0, event_add(handle_ev, nullptr));
  event* write_ev = NewEvent(HandleFd(h), EV_WRITE | EV_PERSIST, &c2);
  EXPECT_EQ(-1, event_add(write_ev, nullptr));
  SetEvent(h);
  ASSERT_EQ(0, Once());
  EXPECT_EQ(1, c1.calls);
  EXPECT_EQ(0, c2.calls);
}

// Read and write interest on one socket take one slot: 62 handles and the socket leave room
// for exactly one more object.
TEST_F(Win32WaitTest, ReadAndWriteOnOneSocketShareOneSlot) {
  evutil_socket_t a, b;
  SocketPair(&a, &b);
  Counter reads, writes;
  event* read_ev = NewEvent(a, EV_READ | EV_PERSIST, &reads);
  event* write_ev = NewEvent(a, EV_WRITE | EV_PERSIST, &writes);
  ASSERT_EQ(0, event_add(read_ev, nullptr));
  ASSERT_EQ(0, event_add(write_ev, nullptr));
  Counter unused;
  for (int i = 0; i < 62; ++i) {
    ASSERT_EQ(0, event_add(NewEvent(HandleFd(NewManualEvent(false)), EV_READ | EV_HANDLE,
                                    &unused),
                           nullptr));
  }
  EXPECT_EQ(0, event_add(NewEvent(HandleFd(NewManualEvent(false)), EV_READ | EV_HANDLE,
                                  &unused),
                         nullptr));
  EXPECT_EQ(-1, event_add(NewEvent(HandleFd(NewManualEvent(false)), EV_READ | EV_HANDLE,
                                   &unused),
                          nullptr));

  // Both interests work through the shared slot and WSAEVENT.
  ASSERT_EQ(1, send(b, "x", 1, 0));
  ASSERT_TRUE(WaitReadable(a));
  ASSERT_EQ(0, Once());
  EXPECT_EQ(1, reads.calls);
  EXPECT_EQ(1, writes.calls);

  // Dropping read keeps write; adding it back reports the data that is still unread.
  ASSERT_EQ(0, event_del(read_ev));
  ASSERT_EQ(0, Once());
  EXPECT_EQ(1, reads.calls);
  EXPECT_EQ(2, writes.calls);
  ASSERT_EQ(0, event_del(write_ev));
  ASSERT_EQ(0, event_add(read_ev, nullptr));
  ASSERT_EQ(0, Once());
  EXPECT_EQ(2, reads.calls);
  EXPECT_EQ(2, writes.calls);
}

struct Reader {
  evutil_socket_t fd;
  std::vector<int> results;  // what each recv of one byte returned
};

void ReadOneByteCb(evutil_socket_t fd, short, void* arg) {
  Reader* r = static_cast<Reader*>(arg);
  char c;
  r->results.push_back(recv(fd, &c, 1, 0));
}

// A socket closed before its events are deleted: Winsock refuses to deselect it, yet its
// slot must be freed, or a new socket given the same value would inherit a dead slot.
TEST_F(Win32WaitTest, SocketClosedBeforeItsEventsAreDeletedFreesItsSlot) {
  struct Case {
    const char* name;
    bool read, write;
  } cases[] = {
      {"read", true, false}, {"write", false, true}, {"read and write", true, true}};
  for (const Case& c : cases) {
    Counter unused;
    for (int i = 0; i < 63; ++i) {
      ASSERT_EQ(0, event_add(NewEvent(HandleFd(NewManualEvent(false)), EV_READ | EV_HANDLE,
                                      &unused),
                             nullptr));
    }
    evutil_socket_t a, b;
    SocketPair(&a, &b);
    event* read_ev = NewEvent(a, EV_READ | EV_PERSIST, &unused);
    event* write_ev = NewEvent(a, EV_WRITE | EV_PERSIST, &unused);
    if (c.read) {
      ASSERT_EQ(0, event_add(read_ev, nullptr)) << c.name;
    }
    if (c.write) {
      ASSERT_EQ(0, event_add(write_ev, nullptr)) << c.name;
    }
    CloseSocket(a);
    if (c.read) event_del(read_ev);
    if (c.write) event_del(write_ev);
    // The slot is free again: a new socket takes it and works.
    evutil_socket_t x, y;
    SocketPair(&x, &y);
    Reader reader = {x, {}};
    event* ev = event_new(base_, x, EV_READ | EV_PERSIST, ReadOneByteCb, &reader);
    events_.push_back(ev);
    ASSERT_EQ(0, event_add(ev, nullptr)) << c.name;
    ASSERT_EQ(1, send(y, "z", 1, 0));
    ASSERT_TRUE(WaitReadable(x)) << c.name;
    ASSERT_EQ(0, Once());
    EXPECT_EQ((std::vector<int>{1}), reader.results) << c.name;
    // A fresh base for the next case.
    for (event* e : events_) event_free(e);
    events_.clear();
    event_base_free(base_);
    base_ = event_base_new();
    ASSERT_NE(nullptr, base_);
  }
}


// A peer that sends and closes: the socket is readable at every dispatch, without waiting,
// until it is drained; the pass that finds it drained reports it once more (for the EOF),
// then it is dropped.
TEST_F(Win32WaitTest, PeerClosedAfterDataIsReadUntilDrainedThenDropped) {
  evutil_socket_t a, b;
  SocketPair(&a, &b);
  Reader reader = {a, {}};
  event* ev = event_new(base_, a, EV_READ | EV_PERSIST, ReadOneByteCb, &reader);
  events_.push_back(ev);
  ASSERT_EQ(0, event_add(ev, nullptr));
  ASSERT_EQ(3, send(b, "abc", 3, 0));
  CloseSocket(b);
  Sleep(50);

  for (int i = 0; i < 4; ++i) EXPECT_LT(BlockingOnceMs(), 1000.0) << "pass " << i;
  EXPECT_EQ((std::vector<int>{1, 1, 1, 0}), reader.results);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Once());
  EXPECT_EQ(4u, reader.results.size()) << "the drained socket left the closed list";
}

// Read interest dropped after the close was seen, then added again: the reader is told at
// once, although Winsock does not report the close a second time.
TEST_F(Win32WaitTest, ReadInterestBackAfterACloseReportsAtOnce) {
  evutil_socket_t a, b;
  SocketPair(&a, &b);
  Reader reader = {a, {}};
  event* ev = event_new(base_, a, EV_READ | EV_PERSIST, ReadOneByteCb, &reader);
  events_.push_back(ev);
  ASSERT_EQ(0, event_add(ev, nullptr));
  CloseSocket(b);
  ASSERT_TRUE(WaitReadable(a));  // the close has arrived
  // The wait sees the close without data: no report in this dispatch.
  ASSERT_EQ(0, Once());
  EXPECT_TRUE(reader.results.empty());
  ASSERT_EQ(0, event_del(ev));
  ASSERT_EQ(0, event_add(ev, nullptr));
  ASSERT_EQ(0, Once());
  EXPECT_EQ((std::vector<int>{0}), reader.results);
  ASSERT_EQ(0, Once());
  EXPECT_EQ(1u, reader.results.size());
}

TEST_F(Win32WaitTest, WritableSocketReportedAtEveryDispatchWithoutWaiting) {
  evutil_socket_t a, b;
  SocketPair(&a, &b);
  Counter writes;
  event* ev = NewEvent(a, EV_WRITE | EV_PERSIST, &writes);
  ASSERT_EQ(0, event_add(ev, nullptr));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, Once());
  EXPECT_EQ(3, writes.calls);
  EXPECT_EQ(EV_WRITE, writes.last_what & (EV_READ | EV_WRITE));
  EXPECT_LT(BlockingOnceMs(), 1000.0);
  EXPECT_EQ(4, writes.calls);
}

struct ConnectResult {
  short events = 0;
  int calls = 0;
};

void StopOnEventCb(bufferevent* bev, short events, void* arg) {
  ConnectResult* r = static_cast<ConnectResult*>(arg);
  r->events = events;
  r->calls++;
  event_base_loopbreak(bufferevent_get_base(bev));
}

sockaddr_in Loopback(u_short port) {
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  return sin;
}

u_short PortOf(SOCKET s) {
  sockaddr_in sin = {};
  int len = sizeof sin;
  getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

SOCKET Listener(int backlog) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = Loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  listen(s, backlog);
  return s;
}

// A socket bound to a port and never listening: connects to the port are refused for as
// long as it stays open, and no other test's listener can take the port meanwhile.
SOCKET RefusingPortHolder() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = Loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  return s;
}

// Starts a non-blocking connect; true when it is pending.
bool StartConnect(SOCKET s, u_short port) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  sockaddr_in sin = Loopback(port);
  return connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 &&
         WSAGetLastError() == WSAEWOULDBLOCK;
}

// Whether the connect of one of the sockets has ended, waiting up to the time for it.
bool ConnectEnded(const std::vector<SOCKET>& sockets, long timeoutMs = 0) {
  fd_set w, e;
  FD_ZERO(&w);
  FD_ZERO(&e);
  for (SOCKET s : sockets) {
    FD_SET(s, &w);
    FD_SET(s, &e);
  }
  timeval limit = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, nullptr, &w, &e, &limit) > 0;
}
bool ConnectEnded(SOCKET s, long timeoutMs = 0) {
  return ConnectEnded(std::vector<SOCKET>{s}, timeoutMs);
}

void CloseSocketsCb(evutil_socket_t, short, void* arg) {
  for (SOCKET s : *static_cast<std::vector<SOCKET>*>(arg)) closesocket(s);
}

// A connecting bufferevent must learn how its connect ended. A refusal shows only in
// select's exception set when it came before the socket was selected, and wakes the wait
// only through FD_CONNECT when it comes during the wait.
TEST_F(Win32WaitTest, ConnectingBufferEventLearnsHowItsConnectEnded) {
  enum Mode { kRefusedEarly, kRefusedDuringWait, kAccepted };
  struct Case {
    const char* name;
    Mode mode;
    short expected;
  } cases[] = {
      {"refused before the wait", kRefusedEarly, BEV_EVENT_ERROR},
      {"refused during the wait", kRefusedDuringWait, BEV_EVENT_ERROR},
      {"accepted", kAccepted, BEV_EVENT_CONNECTED},
  };
  for (const Case& c : cases) {
    std::vector<SOCKET> closed_later;
    u_short port;
    if (c.mode == kRefusedEarly) {
      SOCKET s = RefusingPortHolder();
      port = PortOf(s);
      closed_later.push_back(s);
    } else if (c.mode == kAccepted) {
      SOCKET s = Listener(4);
      port = PortOf(s);
      closed_later.push_back(s);
    } else {
      // A full accept queue drops the SYN; the listener closes after 200 ms, and the
      // SYN sent again after about 1 s is refused while the loop waits.
      SOCKET s = Listener(0);
      port = PortOf(s);
      closed_later.push_back(s);
      std::vector<SOCKET> fillers;
      for (int i = 0; i < 2; ++i) {
        SOCKET filler = socket(AF_INET, SOCK_STREAM, 0);
        StartConnect(filler, port);
        closed_later.push_back(filler);
        fillers.push_back(filler);
      }
      // The queue is full once a filler's connect has ended (the queue's one place).
      ASSERT_TRUE(ConnectEnded(fillers, 10000)) << c.name << ": no filler got in";
    }
    SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(StartConnect(fd, port)) << c.name;
    if (c.mode == kRefusedEarly) {
      ASSERT_TRUE(ConnectEnded(fd, 10000)) << c.name << ": the refusal did not come";
    }
    if (c.mode == kRefusedDuringWait) {
      Sleep(100);
      ASSERT_FALSE(ConnectEnded(fd)) << c.name << ": the SYN was not dropped";
      timeval t200 = {0, 200000};
      ASSERT_EQ(0, event_base_once(base_, -1, EV_TIMEOUT, CloseSocketsCb, &closed_later, &t200));
    }
    ConnectResult result;
    bufferevent* bev = bufferevent_socket_new(base_, static_cast<evutil_socket_t>(fd),
                                              BEV_OPT_CLOSE_ON_FREE);
    ASSERT_NE(nullptr, bev);
    bufferevent_setcb(bev, nullptr, nullptr, StopOnEventCb, &result);
    // No address: the socket is connecting already.
    ASSERT_EQ(0, bufferevent_socket_connect(bev, nullptr, 0)) << c.name;
    // A guard so that a connect that is never reported fails instead of hanging.
    timeval ten = {10, 0};
    event_base_loopexit(base_, &ten);
    double start = NowMs();
    EXPECT_EQ(0, event_base_dispatch(base_)) << c.name;
    EXPECT_LT(NowMs() - start, 5000.0) << c.name << ": reported only by the guard";
    EXPECT_EQ(1, result.calls) << c.name;
    EXPECT_EQ(c.expected, result.events & (BEV_EVENT_ERROR | BEV_EVENT_CONNECTED)) << c.name;
    bufferevent_free(bev);
    if (c.mode != kRefusedDuringWait) {
      for (SOCKET s : closed_later) closesocket(s);
    }
    // A new base for the next case, without the pending guard.
    event_base_free(base_);
    base_ = event_base_new();
    ASSERT_NE(nullptr, base_);
  }
}

// Like writability, a failed connect is reported to write interest at every dispatch, also
// after Winsock's one FD_CONNECT has been taken, so a writer that comes later still learns it.
TEST_F(Win32WaitTest, FailedConnectReportedToWriteInterestAtEveryDispatch) {
  SOCKET holder = RefusingPortHolder();
  sockets_.push_back(static_cast<evutil_socket_t>(holder));
  u_short port = PortOf(holder);
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  sockets_.push_back(static_cast<evutil_socket_t>(fd));
  ASSERT_TRUE(StartConnect(fd, port));
  ASSERT_TRUE(ConnectEnded(fd, 10000)) << "the refusal did not come";
  Counter writes;
  event* ev = NewEvent(static_cast<evutil_socket_t>(fd), EV_WRITE | EV_PERSIST, &writes);
  ASSERT_EQ(0, event_add(ev, nullptr));
  EXPECT_LT(BlockingOnceMs(), 1000.0);
  ASSERT_EQ(0, Once());
  ASSERT_EQ(0, Once());
  EXPECT_EQ(3, writes.calls);
  // Dropped and added again, the write interest hears of the failure at once.
  ASSERT_EQ(0, event_del(ev));
  ASSERT_EQ(0, event_add(ev, nullptr));
  ASSERT_EQ(0, Once());
  EXPECT_EQ(4, writes.calls);
  int err = 0;
  int len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  EXPECT_EQ(WSAECONNREFUSED, err);
}

// Checks that a wait blocked (little CPU time for its length) and lasted at least min_ms.
void ExpectBlocked(double start_ms, double start_cpu_ms, double min_ms) {
  double took = NowMs() - start_ms;
  double cpu = ThreadCpuMs() - start_cpu_ms;
  EXPECT_GE(took, min_ms);
  EXPECT_LT(cpu, took / 2) << "the wait spun instead of blocking";
}

// A timer beyond what evutil_tv_to_msec can express in milliseconds: the wait still blocks
// (for the longest finite time) and a signalled handle ends it.
TEST_F(Win32WaitTest, TimeOutTooLongForMillisecondsStillBlocks) {
  Counter far_timer;
  event* timer = NewEvent(-1, 0, &far_timer);
  timeval distant = {3000000, 0};  // 3e6 s: more than LONG_MAX milliseconds
  ASSERT_EQ(0, event_add(timer, &distant));
  HANDLE h = NewManualEvent(false);
  Counter wake;
  ASSERT_EQ(0, event_add(NewEvent(HandleFd(h), EV_READ | EV_HANDLE, &wake), nullptr));
  Signaller s = {h, 300, false};
  double start = NowMs(), cpu = ThreadCpuMs();  // before the thread's delay begins
  HANDLE thread = CreateThread(nullptr, 0, SignalLater, &s, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(0, event_base_loop(base_, EVLOOP_ONCE));
  ExpectBlocked(start, cpu, 250.0);
  EXPECT_EQ(1, wake.calls);
  EXPECT_EQ(0, far_timer.calls);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

TEST_F(Win32WaitTest, BaseWithoutSlotsSleepsForTheTimeOut) {
  Counter timer_calls;
  event* timer = NewEvent(-1, 0, &timer_calls);
  timeval t = {0, 300000};
  double start = NowMs(), cpu = ThreadCpuMs();  // before the timer's time begins
  ASSERT_EQ(0, event_add(timer, &t));
  EXPECT_EQ(0, event_base_loop(base_, EVLOOP_ONCE));
  ExpectBlocked(start, cpu, 250.0);
  EXPECT_EQ(1, timer_calls.calls);
}

}  // namespace

namespace {

struct Echoer {
  event* ev;
  int calls = 0;
};

// A reader on a one-shot event, as a non-persistent reader works: it takes one byte and
// adds its event again, so that its slot is freed and taken once per readiness.
void ReadAndRearmCb(evutil_socket_t fd, short, void* arg) {
  Echoer* e = static_cast<Echoer*>(arg);
  char c;
  if (recv(fd, &c, 1, 0) == 1) e->calls++;
  event_add(e->ev, nullptr);
}

}  // namespace

// A slot record keeps its WSAEVENT when the slot is freed and serves the next socket with
// it: interest that comes and goes at every readiness, and sockets that follow one another,
// make no new event object, and the kept one reports only its current socket.
TEST_F(Win32WaitTest, SocketSlotsKeepTheirEventObjectsForTheNextSocket) {
  EXPECT_EQ(-1, evloop_wait_events_made(nullptr));
  EXPECT_EQ(0, evloop_wait_events_made(base_));
  evutil_socket_t a, b;
  SocketPair(&a, &b);
  Echoer reader;
  reader.ev = NewEvent(a, EV_READ, nullptr);
  event_assign(reader.ev, base_, a, EV_READ, ReadAndRearmCb, &reader);
  ASSERT_EQ(0, event_add(reader.ev, nullptr));
  EXPECT_EQ(1, evloop_wait_events_made(base_));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(1, send(b, "x", 1, 0));
    OnceUntil([&] { return reader.calls != i; });
    ASSERT_EQ(i + 1, reader.calls);
  }
  EXPECT_EQ(1, evloop_wait_events_made(base_));

  // Write interest joining and leaving the same slot makes none either.
  Counter writes;
  event* write_ev = NewEvent(a, EV_WRITE, &writes);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(0, event_add(write_ev, nullptr));
    ASSERT_EQ(0, Once());
    ASSERT_EQ(0, event_del(write_ev));
  }
  EXPECT_EQ(5, writes.calls);
  EXPECT_EQ(1, evloop_wait_events_made(base_));

  // The next socket takes over the freed record and its event; the old socket, no longer
  // selected, does not wake it.
  ASSERT_EQ(0, event_del(reader.ev));
  evutil_socket_t c, d;
  SocketPair(&c, &d);
  Counter second;
  event* second_ev = NewEvent(c, EV_READ | EV_PERSIST, &second);
  ASSERT_EQ(0, event_add(second_ev, nullptr));
  EXPECT_EQ(1, evloop_wait_events_made(base_));
  ASSERT_EQ(1, send(b, "y", 1, 0));
  ASSERT_TRUE(WaitReadable(a));
  Once();
  Once();
  EXPECT_EQ(0, second.calls);
  ASSERT_EQ(1, send(d, "z", 1, 0));
  OnceUntil([&] { return second.calls != 0; });
  EXPECT_GE(second.calls, 1);

  // Two sockets live at once need two.
  ASSERT_EQ(0, event_add(reader.ev, nullptr));
  EXPECT_EQ(2, evloop_wait_events_made(base_));
}
