/*
 * Joins the TAP device to the tunnel's packet port. TapPortNew fills the operation table and two
 * send buffers. TapPortStartRead opens the device, registers its read event and writes the fixed
 * Ethernet addresses into both buffers. The loop then calls TapPortOnRead for each completed read;
 * it starts the next read into the other buffer before handing the frame on, answering ARP itself
 * and passing IPv4 payloads to on_packet. Every write, ARP reply and tunnel packet alike, goes
 * through WriteFrame, which keeps at most one write outstanding and alternates the two buffers;
 * sending needs a started device.
 */
#include "tap/tap_port.h"

#include <cstdlib>
#include <cstring>

#include "evloop/event_handle.h"
#include "support/fatal.h"
#include "tap/tap_adapter.h"

namespace {

// This cast is valid only because PacketPort is TapPort's first member.
TapPort* AsTapPort(PacketPort* port) { return reinterpret_cast<TapPort*>(port); }

u8* NewSendBuffer() {
  u8* buffer = static_cast<u8*>(calloc(1, kTapSendFrameSize));
  if (buffer == NULL) FatalErrorCode(kErrorMalloc);
  return buffer;
}

// With no read outstanding the read event stays as the last read left it, signalled
// for good after a completion, so the loop would report it at every pass.
void StopReading(TapPort* port) { event_del(port->read_watcher); }

// Writes the current send buffer; only one write is outstanding at a time, and the next
// frame is built in the buffer this write does not use.
void WriteFrame(TapPort* port, u32 length) {
  TapDevice* device = port->device;
  DWORD bytes;
  // The OVERLAPPED must not be reused while its write is still outstanding, so the previous write
  // is awaited first.
  if (!GetOverlappedResult(device->file, &device->write_overlapped, &bytes, FALSE) &&
      GetLastError() == ERROR_IO_INCOMPLETE) {
    CHECK(WaitForSingleObject(device->write_event, INFINITE) != WAIT_FAILED);
  }
  if (!WriteFile(device->file, port->send_buffer, length, NULL, &device->write_overlapped)) {
    CHECK(GetLastError() == ERROR_IO_PENDING);
  }
  // Trace: frame A is written from buffer 1, and buffer 2 becomes the send buffer. Buffer 2's own
  // earlier write ended in the wait above, so the next frame can be built in it at once.
  u8* written = port->send_buffer;
  port->send_buffer = port->send_spare;
  port->send_spare = written;
}

void HandleFrame(TapPort* port, const u8* frame, u32 length) {
  if (length > kTapFrameMax) return;  // more than was asked for: not a frame of ours
  switch (TapClassifyFrame(frame, length)) {
    case kTapFrameArp:
      if (TapArpBuildReply(frame, length, port->gateway, port->gateway_mac, port->send_buffer)) {
        WriteFrame(port, kTapArpReplyLength);
      }
      break;
    case kTapFrameIpv4:
      if (TapIpv4Passes(frame, length, port->drop_multicast->value != 0)) {
        // The length is at most kTapFrameMax here, so the payload length fits a u16.
        port->on_packet(port, frame + kTapEthHeader, static_cast<u16>(length - kTapEthHeader),
                        port->user);
      }
      break;
    case kTapFrameDrop:
      break;
  }
}

}  // namespace

TapPort* TapPortNew(event_base* base) {
  TapPort* port = static_cast<TapPort*>(calloc(1, sizeof(TapPort)));
  if (port == NULL) FatalErrorCode(kErrorMalloc);
  port->port.Destroy = TapPortDestroy;
  port->port.StartRead = TapPortStartRead;
  port->port.Name = TapPortName;
  port->port.SetGateway = TapPortSetGateway;
  port->port.Send = TapPortSend;
  port->port.SendFromBuffer = TapPortSendFromBuffer;
  port->port.SendBuffer = TapPortSendBuffer;
  port->base = base;
  memcpy(port->gateway_mac, kTapGatewayMac, sizeof port->gateway_mac);
  port->gateway = 0;
  port->send_buffer = NewSendBuffer();
  port->send_spare = NewSendBuffer();
  port->drop_multicast = FlagNew();
  FlagSet(port->drop_multicast, 1);
  return port;
}

void TapPortDestroy(PacketPort* packetPort) {
  if (packetPort == NULL) return;
  TapPort* port = AsTapPort(packetPort);
  // The watcher is freed before TapClose closes the event handle it waits on.
  if (port->read_watcher != NULL) event_free(port->read_watcher);
  TapClose(port->device);
  free(port->send_buffer);
  free(port->send_spare);
  FlagFree(port->drop_multicast);
  free(port);
}

bool TapPortStartRead(PacketPort* packetPort, PacketCallback on_packet, void* user) {
  TapPort* port = AsTapPort(packetPort);
  // Once started, the callback and user of the first successful call stay in place.
  if (port->device != NULL) return true;
  if (on_packet == NULL) return false;
  port->on_packet = on_packet;
  port->user = user;

  port->device = TapCreate();
  if (port->device == NULL) return false;
  port->read_watcher =
      event_new(port->base, reinterpret_cast<evutil_socket_t>(port->device->read_event),
                EV_READ | EV_PERSIST | EV_HANDLE, TapPortOnRead, port);
  if (port->read_watcher == NULL) {
    // Each failure path undoes the steps before it and leaves device NULL, so a later call can try
    // again.
    TapClose(port->device);
    port->device = NULL;
    return false;
  }
  if (event_add(port->read_watcher, NULL) != 0) {
    event_free(port->read_watcher);
    port->read_watcher = NULL;
    TapClose(port->device);
    port->device = NULL;
    return false;
  }

  u8* mac;
  u32 macLength;
  TapGetMac(port->device, &mac, &macLength);
  // Bytes 0..11 are written only here. ARP replies and packets touch bytes 12 onward only, so both
  // buffers keep these addresses for good.
  TapFrameFillHeader(port->send_buffer, mac, macLength, port->gateway_mac);
  TapFrameFillHeader(port->send_spare, mac, macLength, port->gateway_mac);
  return true;
}

const char* TapPortName(PacketPort* packetPort) {
  TapPort* port = AsTapPort(packetPort);
  return port->device != NULL ? port->device->device_name : NULL;
}

void TapPortSetGateway(PacketPort* packetPort, u32 gateway_be) {
  AsTapPort(packetPort)->gateway = gateway_be;
}

void TapPortSend(PacketPort* packetPort, const u8* data, u16 len) {
  TapPort* port = AsTapPort(packetPort);
  // 1500 payload bytes plus the 14-byte header fill kTapSendFrameSize exactly.
  CHECK(port->device != NULL && len <= kTapMaxPacket);
  TapFrameSetIpv4Type(port->send_buffer);
  memmove(port->send_buffer + kTapEthHeader, data, len);  // data may be the send buffer itself
  WriteFrame(port, len + kTapEthHeader);
}

void TapPortSendFromBuffer(PacketPort* packetPort, u16 len) {
  TapPort* port = AsTapPort(packetPort);
  CHECK(port->device != NULL && len <= kTapMaxPacket);
  // The payload must already be in the current send buffer. After WriteFrame's swap, a pointer
  // taken earlier from TapPortSendBuffer refers to the buffer now being written.
  TapFrameSetIpv4Type(port->send_buffer);
  WriteFrame(port, len + kTapEthHeader);
}

u8* TapPortSendBuffer(PacketPort* packetPort) {
  return AsTapPort(packetPort)->send_buffer + kTapEthHeader;
}

void TapPortOnRead(evutil_socket_t descriptor, short events, void* arg) {
  (void)descriptor;
  (void)events;
  TapPort* port = static_cast<TapPort*>(arg);
  TapDevice* device = port->device;

  DWORD length;
  // If the read failed, the watcher is stopped and no new read is issued.
  if (device->read_pending) {
    if (!GetOverlappedResult(device->file, &device->read_overlapped, &length, TRUE)) {
      StopReading(port);
      return;
    }
  } else {
    length = device->bytes_read;
  }
  u8* frame = device->read_buffer;
  device->read_buffer = device->spare_buffer;
  device->spare_buffer = frame;

  // The adapter fills the other buffer while this frame is handled.
  DWORD read = 0;
  // An overlapped read that finishes at once still signals read_event, so the next callback takes
  // its length from bytes_read.
  if (ReadFile(device->file, device->read_buffer, kTapFrameMax, &read, &device->read_overlapped)) {
    device->bytes_read = read;
    device->read_pending = 0;
  } else if (GetLastError() == ERROR_IO_PENDING) {
    device->read_pending = 1;
  } else {
    device->read_pending = 0;
    StopReading(port);
    return;
  }
  HandleFrame(port, frame, length);
}

void TapPortSetPriority(TapPort* port, int priority) {
  // The port must be started, since the watcher exists only after TapPortStartRead has succeeded.
  CHECK(port->read_watcher != NULL);
  CHECK(event_priority_set(port->read_watcher, priority) == 0);
}
