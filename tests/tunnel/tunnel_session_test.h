// A session against the simulated phone app, with a test packet port in place of the
// virtual adapter: the fixture of the session tests.
#pragma once

#include <cstdlib>
#include <cstring>

#include <event2/event.h>

#include "support/basic_types.h"
#include "tests/tunnel/net_test_util.h"
#include "tunnel/hello_token.h"
#include "tunnel/tunnel_profile.h"
#include "tools/phone_app_sim.h"
#include "tunnel/packet_port.h"
#include "tunnel/tunnel_client.h"

// Stands in for the adapter's port: records what the link sends it, and lets the test
// play packets that the adapter would have read. Nothing here allocates per packet.
struct TestPort {
  PacketPort port;  // must stay first
  PacketCallback onPacket;
  void* user;
  u32 gateway;
  u8 failStart;
  u8 started;
  u8* destroyedFlag;  // set to 1 when the port is destroyed
  // Called for every packet the link hands the port.
  void (*onSend)(TestPort* port, const u8* data, u16 len, void* user);
  void* sendUser;
  u8 sendBuffer[1502];
};

inline void TestPortDestroy(PacketPort* p) {
  TestPort* t = reinterpret_cast<TestPort*>(p);
  if (t->destroyedFlag != nullptr) *t->destroyedFlag = 1;
  free(t);
}
inline bool TestPortStartRead(PacketPort* p, PacketCallback onPacket, void* user) {
  TestPort* t = reinterpret_cast<TestPort*>(p);
  if (t->failStart != 0) return false;
  t->onPacket = onPacket;
  t->user = user;
  t->started = 1;
  return true;
}
inline const char* TestPortName(PacketPort*) { return "test-port"; }
inline void TestPortSetGateway(PacketPort* p, u32 gateway) {
  reinterpret_cast<TestPort*>(p)->gateway = gateway;
}
inline void TestPortSend(PacketPort* p, const u8* data, u16 len) {
  TestPort* t = reinterpret_cast<TestPort*>(p);
  if (t->onSend != nullptr) t->onSend(t, data, len, t->sendUser);
}
inline void TestPortSendFromBuffer(PacketPort* p, u16 len) {
  TestPort* t = reinterpret_cast<TestPort*>(p);
  TestPortSend(p, t->sendBuffer + 2, len);
}
inline u8* TestPortSendBuffer(PacketPort* p) {
  return reinterpret_cast<TestPort*>(p)->sendBuffer + 2;
}

inline TestPort* TestPortNew() {
  TestPort* t = static_cast<TestPort*>(calloc(1, sizeof(TestPort)));
  t->port.Destroy = TestPortDestroy;
  t->port.StartRead = TestPortStartRead;
  t->port.Name = TestPortName;
  t->port.SetGateway = TestPortSetGateway;
  t->port.Send = TestPortSend;
  t->port.SendFromBuffer = TestPortSendFromBuffer;
  t->port.SendBuffer = TestPortSendBuffer;
  return t;
}

// Plays a packet as if the adapter had read it: the session forwards it to the link.
inline void TestPortInject(TestPort* t, const u8* data, u16 len) {
  t->onPacket(t, data, len, t->user);
}

// TunnelInit once per process, before the first session.
inline void SessionTestInit() { TunnelInit(); }

// A loopback port that refuses every connect while the socket stays open: bound, never
// listening. Once closed, another test's listener or connection could take the port.
inline evutil_socket_t HoldRefusingLoopbackPort(u16* port) {
  evutil_socket_t s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  BoundAddress(s, &a);
  *port = ntohs(a.sin_port);
  return s;
}

// The loop runs until the session's first done report, a break asked for by a callback,
// or the time limit.
struct SessionRunner {
  event_base* base;
  event* timeout;
  TunnelClient* client;
  TestPort* port;
  int doneCalls;
  int firstDone;
  int doneDuringStart;  // done reports that came inside TunnelClientStart
  int startResult;
  int connected;
  u8 inStart;
  u8 breakOnConnected;
  u8 timedOut;
  void (*onConnected)(SessionRunner* runner);
  void (*onDone)(SessionRunner* runner, int error);  // after the report was counted
  void* user;
};

inline void SessionRunnerOnDone(TunnelClient*, int error, void* user) {
  SessionRunner* r = static_cast<SessionRunner*>(user);
  if (r->doneCalls == 0) r->firstDone = error;
  r->doneCalls++;
  if (r->inStart != 0) r->doneDuringStart++;
  if (r->onDone != nullptr) r->onDone(r, error);
  event_base_loopbreak(r->base);
}

inline void SessionRunnerOnConnected(TunnelClient*, void* user) {
  SessionRunner* r = static_cast<SessionRunner*>(user);
  r->connected++;
  if (r->onConnected != nullptr) r->onConnected(r);
  if (r->breakOnConnected != 0) event_base_loopbreak(r->base);
}

inline void SessionRunnerOnTimeout(evutil_socket_t, short, void* user) {
  SessionRunner* r = static_cast<SessionRunner*>(user);
  r->timedOut = 1;
  event_base_loopbreak(r->base);
}

// Creates base, port and session for 127.0.0.1:port with the profile's seal values.
inline void SessionRunnerInit(SessionRunner* r, u16 port) {
  memset(r, 0, sizeof *r);
  r->firstDone = -1;
  r->base = event_base_new();
  r->timeout = evtimer_new(r->base, SessionRunnerOnTimeout, r);
  r->port = TestPortNew();
  sockaddr_in server = LoopbackAddress(port);
  r->client = TunnelClientNew(r->base, &server, kProfileSealIvLow, kProfileSealIvHigh,
                              kProfileSealKey, sizeof kProfileSealKey, kProfileSealTag,
                              &r->port->port);
}

inline void SessionRunnerStart(SessionRunner* r) {
  r->inStart = 1;
  r->startResult = TunnelClientStart(r->client, SessionRunnerOnDone, r,
                                     SessionRunnerOnConnected, r);
  r->inStart = 0;
}

// Dispatches until the loop is broken; false when the time limit ended it.
inline bool SessionRunnerRun(SessionRunner* r, u32 timeoutMs) {
  timeval tv = {static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
  r->timedOut = 0;
  evtimer_add(r->timeout, &tv);
  event_base_dispatch(r->base);
  evtimer_del(r->timeout);
  return r->timedOut == 0;
}

// Frees the session (with the port) and the base.
inline void SessionRunnerFree(SessionRunner* r) {
  TunnelClientFree(r->client);
  r->client = nullptr;
  r->port = nullptr;
  event_free(r->timeout);
  event_base_free(r->base);
}
