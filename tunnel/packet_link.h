// The packet port over the data channel's TCP connection: every IPv4 packet travels as one
// frame, a 16-bit big-endian length and the packet. The link reads and writes the socket
// itself on two persistent events of its own; nothing is allocated per packet.
#pragma once

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/event_struct.h>

#include "support/basic_types.h"
#include "tunnel/net_socket.h"
#include "tunnel/packet_port.h"

// The longest packet accepted from the peer; the link sends any 16-bit length.
const u32 kMaxPacket = 1500;
const u32 kPacketFrameBufferSize = kMaxPacket + 2;
// Received bytes are read ahead into this much room, so that one recv takes many frames;
// whatever is left of a frame that is not complete yet is shorter than one frame.
const u32 kPacketReadBufferSize = 32768;
// Bytes the socket refused wait in a ring of this size; beyond it (a peer that stops
// reading for long) they wait behind it in an overflow buffer, so nothing is ever dropped.
const u32 kPacketOutputRingSize = 262144;

// Called when the connection fails or ends; the report carries no reason.
typedef void (*PacketLinkErrorCallback)(void* error_user);

struct PacketLink {
  PacketPort port;        // the seven operations; must stay first
  NetSocket* socket;      // owned
  u8* readBuffer;         // received bytes not yet delivered, from its start to readEnd
  u8* writeBuffer;        // a packet built by the caller from offset 2
  u8* frameBuffer;        // a packet sent while nothing waits, behind its length
  u32 readEnd;            // end of the received bytes
  evbuffer* pending;      // bytes handed over before reading started
  u8* ring;               // bytes the socket has not taken yet, in order, from ringHead
  u32 ringHead;
  u32 ringCount;
  evbuffer* overflow;     // behind the ring when it is full; made on first need
  event readEvent;        // EV_READ, persistent; armed while reading
  event writeEvent;       // EV_WRITE, persistent; armed while output waits
  u8 inCallback;
  u8 destroyRequested;
  PacketCallback onPacket;
  void* user;
  PacketLinkErrorCallback onError;
  void* errorUser;
};

// Takes the socket over; nothing is armed yet.
PacketLink* PacketLinkNew(event_base* base, NetSocket* socket, PacketLinkErrorCallback onError,
                          void* errorUser);
// Moves every byte of the buffer behind the bytes handed over so far; for the time before
// reading starts.
void PacketLinkAddPending(PacketLink* link, evbuffer* bytes);
// Bytes given to Send that the socket has not taken yet.
u32 PacketLinkQueuedBytes(const PacketLink* link);

void PacketLinkDestroy(PacketPort* port);
// Delivers the whole frames among the handed-over bytes, then reads the socket. False when
// the handed-over bytes hold a length above kMaxPacket (nothing is armed then), when the
// link was destroyed by its packet callback meanwhile, or when the read event cannot be
// added.
bool PacketLinkStartRead(PacketPort* port, PacketCallback onPacket, void* user);
const char* PacketLinkName(PacketPort* port);
void PacketLinkSetGateway(PacketPort* port, u32 gateway_be);
void PacketLinkSend(PacketPort* port, const u8* data, u16 len);
void PacketLinkSendFromBuffer(PacketPort* port, u16 len);
u8* PacketLinkSendBuffer(PacketPort* port);

void PacketLinkSetReadPriority(PacketLink* link, int priority);
void PacketLinkSetWritePriority(PacketLink* link, int priority);
