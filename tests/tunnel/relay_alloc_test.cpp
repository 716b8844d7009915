// The relay path allocates nothing per packet: a burst of packets in both directions
// between the test port and the simulated phone runs without a single allocation on the
// session's thread. This program is linked with --wrap for malloc, calloc and realloc, so
// every allocation of the code linked into it passes the counter below; the event
// library's own allocations go through its memory hooks to the same functions. (Operator
// new reaches them too where the C++ library is linked in statically, as for Windows.)
#include <cstdlib>
#include <vector>

#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include "tests/tunnel/net_test_util.h"
#include "tests/tunnel/tunnel_session_test.h"
#include "tools/phone_app_sim.h"
#include "tunnel/message_reader.h"
#include "tunnel/net_socket.h"
#include "tunnel/packet_link.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

// The counting thread by its id: thread-local storage would itself allocate on first use
// with some runtimes (emulated TLS).
#ifdef _WIN32
typedef DWORD ThreadId;
ThreadId CurrentThread() { return GetCurrentThreadId(); }
bool SameThread(ThreadId a, ThreadId b) { return a == b; }
#else
typedef pthread_t ThreadId;
ThreadId CurrentThread() { return pthread_self(); }
bool SameThread(ThreadId a, ThreadId b) { return pthread_equal(a, b) != 0; }
#endif

volatile bool g_counting = false;
ThreadId g_countingThread;
unsigned long g_allocations = 0;

void Count() {
  if (g_counting && SameThread(CurrentThread(), g_countingThread)) ++g_allocations;
}

void SetCounting(bool on) {
  g_countingThread = CurrentThread();
  g_counting = on;
}

}  // namespace

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t count, size_t n);
void* __real_realloc(void* p, size_t n);

void* __wrap_malloc(size_t n) {
  Count();
  return __real_malloc(n);
}
void* __wrap_calloc(size_t count, size_t n) {
  Count();
  return __real_calloc(count, n);
}
void* __wrap_realloc(void* p, size_t n) {
  Count();
  return __real_realloc(p, n);
}
}

namespace {

void* CountedMalloc(size_t n) { return malloc(n); }
void* CountedRealloc(void* p, size_t n) { return realloc(p, n); }
void CountedFree(void* p) { free(p); }

const u32 kBurst = 2000;  // packets each way
const u32 kInFlight = 8;

struct Burst {
  SessionRunner runner;
  u8 packet[1400];
  u32 injected = 0;
  u32 received = 0;
  u32 wrongLength = 0;
};

void InjectOne(Burst* b) {
  b->packet[0] = static_cast<u8>(b->injected);
  u16 len = static_cast<u16>(40 + b->injected % 1300);
  ++b->injected;
  TestPortInject(b->runner.port, b->packet, len);
}

void OnEcho(TestPort*, const u8* data, u16 len, void* user) {
  Burst* b = static_cast<Burst*>(user);
  if (len != 40 + b->received % 1300 || data[0] != static_cast<u8>(b->received)) {
    ++b->wrongLength;
  }
  ++b->received;
  if (b->injected < kBurst) {
    InjectOne(b);
  } else if (b->received == kBurst) {
    event_base_loopbreak(b->runner.base);
  }
}

TEST(RelayAllocation, BurstInBothDirectionsAllocatesNothing) {
  // Before the event library allocates anything.
  event_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree);
  SessionTestInit();
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  PhoneSim* sim = PhoneSimNew(&script);
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(PhoneSimStart(sim, 0));

  Burst* b = new Burst();
  SessionRunnerInit(&b->runner, PhoneSimPort(sim));
  b->runner.breakOnConnected = 1;
  b->runner.port->onSend = OnEcho;
  b->runner.port->sendUser = b;
  SessionRunnerStart(&b->runner);
  ASSERT_TRUE(SessionRunnerRun(&b->runner, 10000));
  ASSERT_EQ(b->runner.connected, 1);

  // The counter sees this thread only: the simulated phone allocates on its own.
  timeval limit = {20, 0};
  evtimer_add(b->runner.timeout, &limit);
  g_allocations = 0;
  SetCounting(true);
  for (u32 i = 0; i < kInFlight; ++i) InjectOne(b);
  event_base_dispatch(b->runner.base);
  SetCounting(false);
  evtimer_del(b->runner.timeout);

  EXPECT_EQ(b->runner.timedOut, 0);
  EXPECT_EQ(b->received, kBurst);
  EXPECT_EQ(b->wrongLength, 0u);
  EXPECT_EQ(b->runner.doneCalls, 0);
  EXPECT_EQ(g_allocations, 0u);

  // The counter itself works: allocations of the tunnel's code and of the event library
  // on this thread are seen.
  SetCounting(true);
  MessageReader* reader = MessageReaderNew();
  SetCounting(false);
  EXPECT_EQ(g_allocations, 1u);
  SetCounting(true);
  evbuffer* buffer = evbuffer_new();
  SetCounting(false);
  EXPECT_GE(g_allocations, 2u);
  evbuffer_free(buffer);
  MessageReaderFree(reader);

  SessionRunnerFree(&b->runner);
  delete b;
  PhoneSimFree(sim);
}

// Byte p of a stream of 1000-byte frames whose packet i holds (i * 37 + j) & 0xFF at j.
u8 StreamByte(u64 p) {
  u64 frame = p / 1002;
  u64 offset = p % 1002;
  if (offset == 0) return 0x03;
  if (offset == 1) return 0xE8;
  return static_cast<u8>(frame * 37 + (offset - 2));
}

void CountingErrors(void* user) { ++*static_cast<int*>(user); }
void IgnorePacket(void*, const u8*, u16, void*) {}

// The stream of the test below: the peer's reads drive it, and each read tops the link's
// output up again.
struct QueuedStream {
  event_base* base;
  PacketLink* link;
  u8 packet[1000];
  u8 in[8192];
  u32 sent = 0;
  u32 sentWhileQueued = 0;
  u64 received = 0;
  u64 wrong = 0;
  bool timedOut = false;
};

const u32 kQueuedFrames = 3000;
const u64 kQueuedBytes = static_cast<u64>(kQueuedFrames) * 1002;

// Keeps the output well filled, below the ring's size.
void TopUp(QueuedStream* s) {
  while (s->sent < kQueuedFrames && PacketLinkQueuedBytes(s->link) < kPacketOutputRingSize / 2) {
    for (u32 j = 0; j < sizeof s->packet; ++j) s->packet[j] = static_cast<u8>(s->sent * 37 + j);
    if (PacketLinkQueuedBytes(s->link) > 0) ++s->sentWhileQueued;
    PacketPortSend(&s->link->port, s->packet, sizeof s->packet);
    ++s->sent;
  }
}

// The peer reads a little at each readiness.
void OnPeerReadable(evutil_socket_t fd, short, void* user) {
  QueuedStream* s = static_cast<QueuedStream*>(user);
  int n = static_cast<int>(recv(fd, reinterpret_cast<char*>(s->in), sizeof s->in, 0));
  for (int i = 0; i < n; ++i) {
    if (s->in[i] != StreamByte(s->received)) ++s->wrong;
    ++s->received;
  }
  if (n == 0 || s->received >= kQueuedBytes) {
    event_base_loopbreak(s->base);
  } else {
    TopUp(s);
  }
}

void OnStreamTimeout(evutil_socket_t, short, void* user) {
  QueuedStream* s = static_cast<QueuedStream*>(user);
  s->timedOut = true;
  event_base_loopbreak(s->base);
}

// A send buffer of 4 KiB and a peer that reads a little at each readiness: most frames wait
// in the link's output, behind what waits already, and still nothing is allocated per frame
// while they queue and drain; every byte arrives in order. Such a connection pauses for
// tens to hundreds of milliseconds at times, so the loop waits on readiness under a limit
// on the clock.
TEST(RelayAllocation, FramesQueuedBehindASmallSendBufferAllocateNothing) {
  event_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree);
  event_base* base = event_base_new();
  ASSERT_NE(base, nullptr);
  evutil_socket_t fds[2];
  ASSERT_TRUE(TcpPair(fds));
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
  evutil_make_socket_nonblocking(fds[1]);
  int errors = 0;
  PacketLink* link = PacketLinkNew(base, NetSocketWrap(fds[0]), CountingErrors, &errors);
  ASSERT_TRUE(PacketPortStartRead(&link->port, IgnorePacket, nullptr));

  QueuedStream s;
  s.base = base;
  s.link = link;
  // Both events are made and added before the counting starts.
  event* peer = event_new(base, fds[1], EV_READ | EV_PERSIST, OnPeerReadable, &s);
  event* limit = evtimer_new(base, OnStreamTimeout, &s);
  ASSERT_NE(peer, nullptr);
  ASSERT_NE(limit, nullptr);
  ASSERT_EQ(event_add(peer, nullptr), 0);
  timeval thirtySeconds = {30, 0};
  ASSERT_EQ(evtimer_add(limit, &thirtySeconds), 0);
  g_allocations = 0;
  SetCounting(true);
  TopUp(&s);
  event_base_dispatch(base);
  SetCounting(false);

  EXPECT_FALSE(s.timedOut);
  EXPECT_EQ(s.received, kQueuedBytes);
  EXPECT_EQ(s.wrong, 0u);
  EXPECT_EQ(errors, 0);
  EXPECT_GT(s.sentWhileQueued, kQueuedFrames / 2);  // the output did wait
  EXPECT_EQ(g_allocations, 0u);
  event_free(limit);
  event_free(peer);
  PacketLinkDestroy(&link->port);
  evutil_closesocket(fds[1]);
  event_base_free(base);
}

}  // namespace
