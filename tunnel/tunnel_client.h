// One tunnel session with the phone app over the forwarded TCP port. The control channel
// sends the control hello and accepts the sealed reply (data key, gateway, session byte);
// the data channel then sends the data hello and accepts its reply, after which its socket
// and any bytes already read go to a packet link that is joined crosswise with the virtual
// adapter's port. Everything runs on the connection worker's event loop.
//
// The done callback may come more than once per session (each channel and the link report
// their own end), and already inside TunnelClientStart when the connect fails at once; the
// owner stops its loop at the first one and frees the session after the loop has returned.
//
// The handshake is bounded: a session that is not active within its handshake limit of
// TunnelClientStart (a phone app that accepts and never answers a hello, say) ends with
// kWsaETimedOut. An active session has no time limit, however long it stays idle.
#pragma once

#include "support/basic_types.h"
#include "tunnel/net_socket.h"
#include "tunnel/packet_port.h"

struct bufferevent;
struct event;
struct event_base;
struct MessageReader;
struct SealContext;
struct TunnelClient;

// The packets flow.
typedef void (*TunnelConnectedCallback)(TunnelClient* client, void* user);
// The session has ended or failed: 0, a connect's socket error, kWsaEFault, kTunnelEFault,
// the error of a data reply's status, or kWsaETimedOut when the handshake limit passed.
typedef void (*TunnelDoneCallback)(TunnelClient* client, int error, void* user);
// A status notice of kind kNoticeStatus arrived with this value.
typedef void (*TunnelStatusCallback)(TunnelClient* client, u32 value, void* user);

// EFAULT, not WSAEFAULT: a data reply that does not open, or a port that does not start.
const int kTunnelEFault = 14;

// From TunnelClientStart until the data reply has been accepted: generous, since a phone
// that answers at all answers within a second or two.
const u32 kTunnelHandshakeLimitMs = 20000;

enum TunnelChannelKind : u32 {
  kChannelControl = 0,
  kChannelData = 1,
};

struct TunnelChannel {
  u32 kind;  // TunnelChannelKind
  TunnelClient* client;
  MessageReader* reader;  // none after the reader has failed
  bufferevent* bev;       // never closes the descriptor
  NetSocket* socket;      // until the packet link takes it
  u8 inReadCallback;
  u8 freeRequested;
  void* kindSlot;  // control: the notice buffer until the reader takes it; data: the link
  NetSocketConnectedCallback onConnected;
  NetSocketErrorCallback onError;
  void* argument;  // the channel itself
};

struct TunnelClient {
  event_base* base;  // not owned
  u32 sessionByte;
  sockaddr_in server;
  u32 gateway;  // network order
  u32 ivLow;
  u32 ivHigh;
  u32* tagCell;
  SealContext* handshakeSeal;
  SealContext* sessionSeal;  // none until the control reply is accepted
  TunnelChannel* control;
  TunnelChannel* data;
  PacketPort* port;  // the adapter's port; owned
  TunnelConnectedCallback onConnected;
  void* connectedUser;
  TunnelDoneCallback onDone;
  void* doneUser;
  TunnelStatusCallback onStatus;
  void* statusUser;
  u32 dataHelloCount;  // never reset
  u8 sessionKey[16];
  event* handshakeTimer;  // pending from TunnelClientStart until active or done
  u32 handshakeLimitMs;   // kTunnelHandshakeLimitMs; tests may shorten it before the start
};

// TunnelInit must have run. Takes the port over.
TunnelClient* TunnelClientNew(event_base* base, const sockaddr_in* server, u32 ivLow,
                              u32 ivHigh, const u8* handshakeKey, u32 keyLength, u32 tag,
                              PacketPort* port);
// Opens the control channel (discarding an earlier run's channels and session seal) and
// arms the handshake limit anew.
// Returns bufferevent_socket_connect's result: 0 when the connect is under way or done, -1
// when it failed to begin, in which case done has already been called.
int TunnelClientStart(TunnelClient* client, TunnelDoneCallback onDone, void* doneUser,
                      TunnelConnectedCallback onConnected, void* connectedUser);
// Frees the session with its channels, the packet link and the adapter's port; only after
// the loop has returned. NULL is allowed.
void TunnelClientFree(TunnelClient* client);
const char* TunnelClientPortName(TunnelClient* client);
void TunnelClientSetStatusCallback(TunnelClient* client, TunnelStatusCallback onStatus,
                                   void* user);
