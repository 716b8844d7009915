// The interface through which IPv4 packets move between the tunnel's packet link and the
// virtual adapter's port. Every implementing object starts with a PacketPort holding its
// seven operations, so a pointer to the object is a pointer to its operations.
#pragma once

#include "support/basic_types.h"

// The data belong to the sending port and are valid only during the call.
typedef void (*PacketCallback)(void* sender_port, const u8* data, u16 len, void* user);

// The seven operations, in this slot order.
struct PacketPort {
  void (*Destroy)(PacketPort* port);
  bool (*StartRead)(PacketPort* port, PacketCallback on_packet, void* user);
  const char* (*Name)(PacketPort* port);
  void (*SetGateway)(PacketPort* port, u32 gateway_be);
  void (*Send)(PacketPort* port, const u8* data, u16 len);
  void (*SendFromBuffer)(PacketPort* port, u16 len);
  u8* (*SendBuffer)(PacketPort* port);
};

inline void PacketPortDestroy(PacketPort* port) { port->Destroy(port); }
inline bool PacketPortStartRead(PacketPort* port, PacketCallback on_packet, void* user) {
  return port->StartRead(port, on_packet, user);
}
inline const char* PacketPortName(PacketPort* port) { return port->Name(port); }
inline void PacketPortSetGateway(PacketPort* port, u32 gateway_be) {
  port->SetGateway(port, gateway_be);
}
inline void PacketPortSend(PacketPort* port, const u8* data, u16 len) {
  port->Send(port, data, len);
}
inline void PacketPortSendFromBuffer(PacketPort* port, u16 len) {
  port->SendFromBuffer(port, len);
}
inline u8* PacketPortSendBuffer(PacketPort* port) { return port->SendBuffer(port); }

// The packet callback of both ports: hands the packet to the other port, given as user.
inline void ForwardToPort(void* sender_port, const u8* data, u16 len, void* user) {
  (void)sender_port;
  PacketPortSend(static_cast<PacketPort*>(user), data, len);
}
