/*
 * Wraps non-blocking IPv4 sockets in NetSocket objects driven by libevent, covering accept,
 * connect, datagram receive and datagram send. Accept, connect completion and receive share one
 * embedded event per socket. The arming operation stores its callback as a void pointer, and the
 * matching handler casts it back to the type it expects. Sends that the kernel does not take at
 * once are copied into a per-socket FIFO, which a separate persistent write event drains. Received
 * datagrams land in one process-wide buffer, so the bytes passed to a datagram callback are only
 * valid until the next receive on any socket.
 */
#include "tunnel/net_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/fatal.h"
#include "support/object_pool.h"

// event_set: these operations work on the event library's current base.
#include <event2/event_compat.h>

namespace {

// Null until NetSocketPoolInit. NetSocketWrap and NetSocketFree take objects from and return them
// to the pool when it is set, and otherwise use malloc and free directly.
ObjectPool* g_socketPool = nullptr;

// Scratch areas of the operations that read without keeping the bytes.
u8 g_datagramBuffer[65536];
// Only NetSocketPeerClosed uses this buffer. Its size hardly matters, since only whether recv
// returns zero is looked at.
u8 g_peekBuffer[32];

#ifdef _WIN32
typedef int SockLen;
#else
typedef socklen_t SockLen;
#endif

bool ConnectIsUnderWay(int error) {
#ifdef _WIN32
  return error == kNetErrorWouldBlock;
#else
  // A non-blocking connect on POSIX reports EINPROGRESS where Winsock says would-block.
  return error == kNetErrorWouldBlock || error == EINPROGRESS;
#endif
}

// Never returns null, because a failed malloc is fatal. It also serves as the pool's factory.
void* NetSocketAlloc() {
  void* object = malloc(sizeof(NetSocket));
  if (object == nullptr) FatalErrorCode(kErrorMalloc);
  return object;
}

void NetSocketDestroyObject(void* object) { free(object); }

// The datagram must already be unlinked from its socket's queue before this is called.
void NetDatagramFree(NetDatagram* datagram) {
  free(datagram->data);
  free(datagram);
}

// The queue is a doubly linked FIFO whose head is the next datagram to send. Appending to an empty
// queue makes the new node both head and tail.
void QueueAppend(NetSocket* s, NetDatagram* d) {
  d->next = nullptr;
  d->prev = s->queueTail;
  if (s->queueTail != nullptr) {
    s->queueTail->next = d;
  } else {
    s->queueHead = d;
  }
  s->queueTail = d;
}

// Handles any position, including the sole node, which leaves head and tail null. It clears the
// node's links afterwards.
void QueueUnlink(NetSocket* s, NetDatagram* d) {
  if (d->prev != nullptr) {
    d->prev->next = d->next;
  } else {
    s->queueHead = d->next;
  }
  if (d->next != nullptr) {
    d->next->prev = d->prev;
  } else {
    s->queueTail = d->prev;
  }
  d->next = d->prev = nullptr;
}

// Arms the own event once with the given handler; a failing event_add is a failed check.
void ArmOwnEvent(NetSocket* s, short what, event_callback_fn handler) {
  // event_set must not be applied to a pending event, so an armed event is removed first. The flag
  // is needed because the same event is reused for accept, connect and receive.
  if ((s->flags & kNetSocketOwnEventArmed) != 0) event_del(&s->ownEvent);
  event_set(&s->ownEvent, s->descriptor, what, handler, s);
  CHECK(event_add(&s->ownEvent, nullptr) == 0);
  s->flags |= kNetSocketOwnEventArmed;
}

// Takes one connection per readiness. The accepted descriptor goes to the callback as a raw
// descriptor, not wrapped in a NetSocket.
void NetSocketOnAcceptable(evutil_socket_t fd, short what, void* arg) {
  (void)what;
  NetSocket* s = static_cast<NetSocket*>(arg);
  sockaddr_in peer;
  SockLen length = sizeof peer;
  evutil_socket_t accepted = accept(fd, reinterpret_cast<sockaddr*>(&peer), &length);
  if (accepted == kNetNoSocket) {
    // A connection that went away between readiness and accept leaves nothing to take;
    // that is no reason to end the program.
    if (NetErrorIsWouldBlock(evutil_socket_geterror(fd))) {
      // A non-persistent listen event has already fired and is no longer pending, so it is
      // re-added to keep waiting. A persistent one is still pending.
      if ((event_get_events(&s->ownEvent) & EV_PERSIST) == 0) {
        CHECK(event_add(&s->ownEvent, nullptr) == 0);
      }
      return;
    }
    FatalErrorCode(kErrorAccept);
  }
  NetSocketAcceptCallback onAccept = reinterpret_cast<NetSocketAcceptCallback>(s->callback);
  if (onAccept != nullptr) onAccept(s, accepted, s->user);
}

// After a non-blocking connect, writability signals completion, and SO_ERROR holds the outcome: 0
// for success or the socket error otherwise.
void NetSocketOnConnectDone(evutil_socket_t fd, short what, void* arg) {
  (void)what;
  NetSocket* s = static_cast<NetSocket*>(arg);
  int value = 0;
  SockLen length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &length) != 0) {
    FatalErrorCode(kErrorSocket);
  }
  NetSocketConnectedCallback onConnected =
      reinterpret_cast<NetSocketConnectedCallback>(s->callback);
  // When the needed callback is absent, the socket is freed instead, so the caller must not rely
  // on it after arming a connect without callbacks.
  if (value == 0) {
    if (onConnected != nullptr) {
      onConnected(s, s->user);
    } else {
      NetSocketFree(s);
    }
  } else if (s->onError != nullptr) {
    s->onError(s, value, s->user);
  } else {
    NetSocketFree(s);
  }
}

// One recvfrom into the process-wide buffer; returns the count or -1 with the error.
int ReceiveOne(NetSocket* s, sockaddr_in* from, int* error) {
  // Zeroing the address means the callback sees zeros wherever recvfrom fills in less.
  SockLen length = sizeof *from;
  memset(from, 0, sizeof *from);
  // The 65536-byte buffer exceeds the largest IPv4 UDP payload, so a datagram is never cut short.
  int n = static_cast<int>(recvfrom(s->descriptor, reinterpret_cast<char*>(g_datagramBuffer),
                                    sizeof g_datagramBuffer, 0,
                                    reinterpret_cast<sockaddr*>(from), &length));
  if (n < 0) *error = evutil_socket_geterror(s->descriptor);
  return n;
}

// The receive event is not persistent, so it is no longer pending when this runs. Clearing the
// flag keeps the next ArmOwnEvent from calling event_del on it. Exactly one datagram is delivered
// per arming.
void NetSocketOnDatagram(evutil_socket_t fd, short what, void* arg) {
  (void)fd;
  (void)what;
  NetSocket* s = static_cast<NetSocket*>(arg);
  s->flags &= static_cast<u8>(~kNetSocketOwnEventArmed);
  sockaddr_in from;
  int error = 0;
  int n = ReceiveOne(s, &from, &error);
  if (n < 0) {
    if (s->onError != nullptr) {
      s->onError(s, error, s->user);
    } else {
      NetSocketFree(s);
    }
    return;
  }
  NetSocketDatagramCallback onDatagram = reinterpret_cast<NetSocketDatagramCallback>(s->callback);
  if (onDatagram != nullptr) onDatagram(s, &from, g_datagramBuffer, n, s->user);
}

// Drains the queue strictly in order. A partial sendto advances sent and retries the same
// datagram. Would-block returns with the persistent event still pending, so the drain resumes at
// the next writability. A hard error drops that datagram, reports the error to its onSent, and
// moves on to the next one.
void NetSocketOnSendReady(evutil_socket_t fd, short what, void* arg) {
  (void)what;
  NetSocket* s = static_cast<NetSocket*>(arg);
  while (s->queueHead != nullptr) {
    NetDatagram* d = s->queueHead;
    int error = 0;
    int n = static_cast<int>(sendto(fd, reinterpret_cast<const char*>(d->data + d->sent),
                                    static_cast<int>(d->length - d->sent), 0,
                                    reinterpret_cast<const sockaddr*>(&d->destination),
                                    sizeof d->destination));
    if (n < 0) {
      error = evutil_socket_geterror(fd);
      if (NetErrorIsWouldBlock(error)) return;
    } else {
      d->sent += static_cast<u32>(n);
      if (d->sent < d->length) continue;
    }
    QueueUnlink(s, d);
    // inCallback turns a NetSocketFree made inside onSent into a request. The loop then frees the
    // socket and returns at once, because s is no longer valid.
    s->inCallback = 1;
    if (d->onSent != nullptr) {
      d->onSent(s, error, &d->destination, d->data, static_cast<int>(d->length), d->user);
    }
    s->inCallback = 0;
    NetDatagramFree(d);
    if (s->freeRequested != 0) {
      NetSocketFree(s);
      return;
    }
  }
  // With the queue empty, the persistent write event is removed; otherwise it would fire on every
  // loop while the socket stays writable.
  event_del(s->sendEvent);
}

// Copies the bytes because the caller's buffer need not outlive the call. Allocating at least one
// byte gives even an empty datagram a non-null data pointer, and calloc starts sent at zero. The
// write event is created on first use and kept for later queues.
void QueueCopy(NetSocket* s, const NetDatagramTag* tag, const u8* data, u32 length,
               const sockaddr_in* to, NetSocketSentCallback onSent, void* user) {
  NetDatagram* d = static_cast<NetDatagram*>(calloc(1, sizeof(NetDatagram)));
  if (d == nullptr) FatalErrorCode(kErrorMalloc);
  d->data = static_cast<u8*>(malloc(length > 0 ? length : 1));
  if (d->data == nullptr) FatalErrorCode(kErrorMalloc);
  if (length > 0) memcpy(d->data, data, length);
  d->length = length;
  d->destination = *to;
  d->onSent = onSent;
  d->user = user;
  if (tag != nullptr) d->tag = *tag;
  QueueAppend(s, d);
  if (s->sendEvent == nullptr) {
    s->sendEvent = event_new(nullptr, s->descriptor, EV_WRITE | EV_PERSIST,
                             NetSocketOnSendReady, s);
    CHECK(s->sendEvent != nullptr);
  }
  CHECK(event_add(s->sendEvent, nullptr) == 0);
}

}  // namespace

// Both codes are accepted because on some platforms EAGAIN and EWOULDBLOCK differ.
bool NetErrorIsWouldBlock(int error) {
  return error == kNetErrorAgain || error == kNetErrorWouldBlock;
}

// Zeroing the whole object gives every socket, pooled or new, no callbacks, no armed events and an
// empty queue. Every operation here assumes a non-blocking descriptor, so failing to set that
// closes it and is fatal.
NetSocket* NetSocketWrap(evutil_socket_t descriptor) {
  NetSocket* s = static_cast<NetSocket*>(g_socketPool != nullptr ? ObjectPoolGet(g_socketPool)
                                                                 : NetSocketAlloc());
  if (s == nullptr) FatalErrorCode(kErrorMalloc);
  memset(s, 0, sizeof *s);
  s->descriptor = descriptor;
  if (evutil_make_socket_nonblocking(descriptor) != 0) {
    evutil_closesocket(descriptor);
    FatalErrorCode(kErrorSocket);
  }
  return s;
}

// Unlike NetSocketCreate, a failed socket call returns null instead of failing a check.
NetSocket* NetSocketTryCreate(int type) {
  evutil_socket_t descriptor = socket(AF_INET, type, 0);
  if (descriptor == kNetNoSocket) return nullptr;
  return NetSocketWrap(descriptor);
}

NetSocket* NetSocketCreate(int type) {
  evutil_socket_t descriptor = socket(AF_INET, type, 0);
  CHECK(descriptor != kNetNoSocket);
  return NetSocketWrap(descriptor);
}

// When called during an onSent callback, this only marks the socket, and NetSocketOnSendReady
// frees it afterwards. Events are removed before the descriptor is closed. Datagrams still queued
// are freed without their onSent being called.
void NetSocketFree(NetSocket* s) {
  if (s == nullptr) return;
  if (s->inCallback != 0) {
    s->freeRequested = 1;
    return;
  }
  if ((s->flags & kNetSocketOwnEventArmed) != 0) event_del(&s->ownEvent);
  if (s->sendEvent != nullptr) event_free(s->sendEvent);  // event_free removes it first
  if (s->descriptor != kNetNoSocket) evutil_closesocket(s->descriptor);
  while (s->queueHead != nullptr) {
    NetDatagram* d = s->queueHead;
    QueueUnlink(s, d);
    NetDatagramFree(d);
  }
  if (g_socketPool != nullptr) {
    ObjectPoolPut(g_socketPool, s);
  } else {
    free(s);
  }
}

// address_be is already in network order, while port is in host order and converted here. On
// failure, -1 is returned and the socket stays with the caller. A backlog of 0 means 10. A
// persistent listener handles every connection; otherwise only the first connection is taken, and
// a second one needs a new arming.
int NetSocketListen(NetSocket* s, u32 address_be, u16 port, u8 persistent, int backlog,
                    NetSocketAcceptCallback onAccept, void* user) {
  if (evutil_make_listen_socket_reuseable(s->descriptor) != 0) return -1;
  if (evutil_make_socket_nonblocking(s->descriptor) != 0) return -1;
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = address_be;
  address.sin_port = htons(port);
  if (bind(s->descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  if (listen(s->descriptor, backlog == 0 ? 10 : backlog) != 0) return -1;
  s->callback = reinterpret_cast<void*>(onAccept);
  s->user = user;
  ArmOwnEvent(s, static_cast<short>(EV_READ | (persistent != 0 ? EV_PERSIST : 0)),
              NetSocketOnAcceptable);
  return 0;
}

int NetSocketListenAny(NetSocket* s, u16 port, u8 persistent, int backlog,
                       NetSocketAcceptCallback onAccept, void* user) {
  return NetSocketListen(s, htonl(INADDR_ANY), port, persistent, backlog, onAccept, user);
}

// Making the address reuseable before bind lets a recently closed port be bound again.
int NetSocketBind(NetSocket* s, const sockaddr_in* address) {
  if (evutil_make_listen_socket_reuseable(s->descriptor) != 0) return -1;
  if (bind(s->descriptor, reinterpret_cast<const sockaddr*>(address), sizeof *address) != 0) {
    return -1;
  }
  return 0;
}

// Immediate success calls onConnected before returning. The callbacks are stored only when the
// connect is under way. Any other failure with no onError frees the socket, so the caller must not
// touch s afterwards.
void NetSocketConnect(NetSocket* s, const sockaddr_in* address,
                      NetSocketConnectedCallback onConnected, NetSocketErrorCallback onError,
                      void* user) {
  if (connect(s->descriptor, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0) {
    if (onConnected != nullptr) onConnected(s, user);
    return;
  }
  int error = evutil_socket_geterror(s->descriptor);
  if (ConnectIsUnderWay(error)) {
    s->callback = reinterpret_cast<void*>(onConnected);
    s->onError = onError;
    s->user = user;
    ArmOwnEvent(s, EV_WRITE, NetSocketOnConnectDone);
    return;
  }
  if (onError != nullptr) {
    onError(s, error, user);
  } else {
    NetSocketFree(s);
  }
}

// Tries one receive at once, so the callback may run before this returns. Only on would-block does
// it arm the one-shot read event.
void NetSocketReceiveFrom(NetSocket* s, NetSocketDatagramCallback onDatagram,
                          NetSocketErrorCallback onError, void* user) {
  sockaddr_in from;
  int error = 0;
  int n = ReceiveOne(s, &from, &error);
  if (n >= 0) {
    if (onDatagram != nullptr) onDatagram(s, &from, g_datagramBuffer, n, user);
    return;
  }
  if (NetErrorIsWouldBlock(error)) {
    s->callback = reinterpret_cast<void*>(onDatagram);
    s->onError = onError;
    s->user = user;
    ArmOwnEvent(s, EV_READ, NetSocketOnDatagram);
    return;
  }
  if (onError != nullptr) {
    onError(s, error, user);
  } else {
    NetSocketFree(s);
  }
}

// A non-empty queue makes the new datagram wait behind it, which preserves send order. A full send
// calls onSent synchronously with the caller's pointer. After a partial send of 40 out of 100
// bytes, the remaining 60 bytes from data+40 are queued, and their later onSent gets that copy and
// length 60. Would-block queues the whole datagram; a hard error queues nothing.
void NetSocketSendTo(NetSocket* s, const NetDatagramTag* tag, const u8* data, u32 length,
                     const sockaddr_in* to, NetSocketSentCallback onSent, void* user) {
  if (s->queueHead != nullptr) {
    QueueCopy(s, tag, data, length, to, onSent, user);
    return;
  }
  int n = static_cast<int>(sendto(s->descriptor, reinterpret_cast<const char*>(data),
                                  static_cast<int>(length), 0,
                                  reinterpret_cast<const sockaddr*>(to), sizeof *to));
  if (n >= 0 && static_cast<u32>(n) == length) {
    if (onSent != nullptr) onSent(s, 0, to, data, static_cast<int>(length), user);
    return;
  }
  if (n < 0) {
    int error = evutil_socket_geterror(s->descriptor);
    if (!NetErrorIsWouldBlock(error)) {
      if (onSent != nullptr) onSent(s, error, to, data, static_cast<int>(length), user);
      return;
    }
    n = 0;
  }
  QueueCopy(s, tag, data + n, length - static_cast<u32>(n), to, onSent, user);
}

void NetSocketSendToUntagged(NetSocket* s, const u8* data, u32 length, const sockaddr_in* to,
                             NetSocketSentCallback onSent, void* user) {
  NetSocketSendTo(s, nullptr, data, length, to, onSent, user);
}

// MSG_PEEK leaves any data in place. Only a return of 0, an orderly shutdown by the peer, gives
// true, while pending data or an error gives false.
bool NetSocketPeerClosed(NetSocket* s) {
  return recv(s->descriptor, reinterpret_cast<char*>(g_peekBuffer), sizeof g_peekBuffer,
              MSG_PEEK) == 0;
}

void NetSocketPeerAddress(NetSocket* s, sockaddr_in* out) {
  SockLen length = sizeof *out;
  CHECK(getpeername(s->descriptor, reinterpret_cast<sockaddr*>(out), &length) == 0);
}

void NetSocketLocalAddress(NetSocket* s, sockaddr_in* out) {
  SockLen length = sizeof *out;
  CHECK(getsockname(s->descriptor, reinterpret_cast<sockaddr*>(out), &length) == 0);
}

// Does nothing if the pool already exists.
void NetSocketPoolInit(u32 target, u32 capacity, bool preload) {
  if (g_socketPool != nullptr) return;
  g_socketPool =
      ObjectPoolNew(target, capacity, NetSocketAlloc, NetSocketDestroyObject, preload ? 1 : 0);
}

// After this, sockets freed later go back to plain free.
void NetSocketPoolFree() {
  ObjectPoolFree(g_socketPool);
  g_socketPool = nullptr;
}
