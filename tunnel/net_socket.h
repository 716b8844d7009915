// One non-blocking socket descriptor of the tunnel, closed when the object is freed. The
// tunnel itself only creates and frees these; the listening, connecting and datagram
// operations complete the object and run on events of its own.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <event2/event.h>
#include <event2/event_struct.h>
#include <event2/util.h>

#include "support/basic_types.h"

struct NetSocket;

typedef void (*NetSocketAcceptCallback)(NetSocket* socket, evutil_socket_t accepted, void* user);
typedef void (*NetSocketConnectedCallback)(NetSocket* socket, void* user);
typedef void (*NetSocketErrorCallback)(NetSocket* socket, int error, void* user);
typedef void (*NetSocketDatagramCallback)(NetSocket* socket, const sockaddr_in* from,
                                          const u8* data, int length, void* user);
// error is 0 when the datagram went out; data are valid only during the call.
typedef void (*NetSocketSentCallback)(NetSocket* socket, int error, const sockaddr_in* to,
                                      const u8* data, int length, void* user);

// The optional tag a sender gives a datagram; it travels with the queued copy.
struct NetDatagramTag {
  u8 byte;
  u32 word;
};

struct NetDatagram {
  sockaddr_in destination;
  u8* data;  // owned copy of the bytes still to send
  u32 length;
  u32 sent;
  NetSocketSentCallback onSent;
  void* user;
  NetDatagram* next;
  NetDatagram* prev;
  NetDatagramTag tag;
};

enum {
  kNetSocketOwnEventArmed = 1,
};

struct NetSocket {
  evutil_socket_t descriptor;  // -1: none
  u8 flags;
  event ownEvent;      // listening, connecting or receiving
  event* sendEvent;    // made with the first queued datagram
  void* callback;      // accept, connected or datagram callback of the operation under way
  NetSocketErrorCallback onError;
  void* user;
  u8 inCallback;       // a datagram's sent callback runs
  u8 freeRequested;    // NetSocketFree came during that callback
  NetDatagram* queueHead;  // oldest first
  NetDatagram* queueTail;
};

// The descriptor value that means none (INVALID_SOCKET on Windows).
const evutil_socket_t kNetNoSocket = static_cast<evutil_socket_t>(EVUTIL_INVALID_SOCKET);

// The two would-block errors: EAGAIN as the C library numbers it, and WSAEWOULDBLOCK.
const int kNetErrorAgain = 11;
const int kNetErrorWouldBlock = 10035;
bool NetErrorIsWouldBlock(int error);

// socket(AF_INET, type, 0) made non-blocking; a failing socket() is a failed check.
NetSocket* NetSocketCreate(int type);
// As NetSocketCreate, but NULL when socket() fails.
NetSocket* NetSocketTryCreate(int type);
// Takes over an existing descriptor and makes it non-blocking (fatal when that fails).
NetSocket* NetSocketWrap(evutil_socket_t descriptor);
// Closes the descriptor and drops queued datagrams without their callbacks; inside a
// sent callback it only marks the object. NULL is allowed.
void NetSocketFree(NetSocket* socket);

// The operations below set their events up on the event library's current base.

// Binds a reusable listening socket and accepts on the own event; -1 when any step fails.
// A backlog of 0 means 10.
int NetSocketListen(NetSocket* socket, u32 address_be, u16 port, u8 persistent, int backlog,
                    NetSocketAcceptCallback onAccept, void* user);
int NetSocketListenAny(NetSocket* socket, u16 port, u8 persistent, int backlog,
                       NetSocketAcceptCallback onAccept, void* user);
int NetSocketBind(NetSocket* socket, const sockaddr_in* address);
void NetSocketConnect(NetSocket* socket, const sockaddr_in* address,
                      NetSocketConnectedCallback onConnected, NetSocketErrorCallback onError,
                      void* user);
// Receives one datagram now, or waits for one on the own event.
void NetSocketReceiveFrom(NetSocket* socket, NetSocketDatagramCallback onDatagram,
                          NetSocketErrorCallback onError, void* user);
// tag may be NULL. Datagrams leave in the order of the calls.
void NetSocketSendTo(NetSocket* socket, const NetDatagramTag* tag, const u8* data, u32 length,
                     const sockaddr_in* to, NetSocketSentCallback onSent, void* user);
void NetSocketSendToUntagged(NetSocket* socket, const u8* data, u32 length,
                             const sockaddr_in* to, NetSocketSentCallback onSent, void* user);
// True when the peer has closed the connection (a peek reads end of stream).
bool NetSocketPeerClosed(NetSocket* socket);
void NetSocketPeerAddress(NetSocket* socket, sockaddr_in* out);
void NetSocketLocalAddress(NetSocket* socket, sockaddr_in* out);

// The process-wide pool of socket objects; nothing creates it by default.
void NetSocketPoolInit(u32 target, u32 capacity, bool preload);
void NetSocketPoolFree();
