// The packet port on the adapter's side of the tunnel: Ethernet frames of the TAP adapter
// in, IPv4 packets out to the tunnel, and the tunnel's packets back as frames. ARP for
// the gateway is answered here. The device is opened only when reading starts, and its
// read-completion event is waited on by the event loop.
#pragma once

#include <event2/event.h>

#include "support/basic_types.h"
#include "tap/flag.h"
#include "tap/tap_frame.h"
#include "tunnel/packet_port.h"

struct TapDevice;

struct TapPort {
  PacketPort port;      // the seven operations; must stay first
  event_base* base;
  u8 gateway_mac[6];    // kTapGatewayMac
  u32 gateway;          // network byte order; 0 answers every ARP request
  u8* send_buffer;      // the frame the next write fills (kTapSendFrameSize bytes)
  u8* send_spare;       // the other one, possibly still being written
  TapDevice* device;    // NULL until reading has started
  PacketCallback on_packet;
  void* user;
  event* read_watcher;  // on the device's read event; NULL until reading has started
  Flag* drop_multicast; // set at creation and never changed
};

TapPort* TapPortNew(event_base* base);
// Frees the read event, the device, the buffers and the port. NULL is allowed.
void TapPortDestroy(PacketPort* port);
// Opens the device and registers its read event. A second call after success gives true
// and changes nothing; a NULL callback gives false.
bool TapPortStartRead(PacketPort* port, PacketCallback on_packet, void* user);
// The device name, or NULL while no device is open.
const char* TapPortName(PacketPort* port);
void TapPortSetGateway(PacketPort* port, u32 gateway_be);
// Copies the packet (at most kTapMaxPacket bytes) into a frame and writes it; reading
// must have started.
void TapPortSend(PacketPort* port, const u8* data, u16 len);
// Writes the len bytes the caller put at TapPortSendBuffer.
void TapPortSendFromBuffer(PacketPort* port, u16 len);
u8* TapPortSendBuffer(PacketPort* port);

// The read event's callback; only the event loop calls it.
void TapPortOnRead(evutil_socket_t descriptor, short events, void* port);
void TapPortSetPriority(TapPort* port, int priority);
