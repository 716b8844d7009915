#include "tunnel/packet_link.h"

#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <netinet/tcp.h>
#include <sys/uio.h>
#endif

#include "support/fatal.h"

namespace {

void FreeNow(PacketLink* link) {
  CHECK(event_del(&link->writeEvent) == 0);
  CHECK(event_del(&link->readEvent) == 0);
  if (link->pending != nullptr) evbuffer_free(link->pending);
  if (link->overflow != nullptr) evbuffer_free(link->overflow);
  free(link->readBuffer);
  free(link->writeBuffer);
  free(link->frameBuffer);
  free(link->ring);
  NetSocketFree(link->socket);
  free(link);
}

// The owner hears of the failure; a link without an owner's callback ends itself.
void ReportError(PacketLink* link) {
  if (link->onError != nullptr) {
    link->onError(link->errorUser);
  } else {
    PacketLinkDestroy(&link->port);
  }
}

// Reading ends at a read error: the event stays quiet until the owner ends the link.
void ReportReadError(PacketLink* link) {
  CHECK(event_del(&link->readEvent) == 0);
  ReportError(link);
}

// Hands one complete packet to the packet callback; true when the link is gone afterwards.
bool Deliver(PacketLink* link, const u8* data, u16 length) {
  link->inCallback = 1;
  link->onPacket(link, data, length, link->user);
  link->inCallback = 0;
  if (link->destroyRequested != 0) {
    FreeNow(link);
    return true;
  }
  return false;
}

enum FrameScan { kScanMore, kScanBadLength, kScanGone };

// Delivers every whole frame among the received bytes, in place, and moves the start of
// an incomplete one to the front of the read buffer. A zero length is an empty packet in
// handed-over bytes and the end of the stream from the socket.
FrameScan DeliverFrames(PacketLink* link, bool fromSocket) {
  u8* buffer = link->readBuffer;
  u32 at = 0;
  u32 end = link->readEnd;
  while (end - at >= 2) {
    u32 length = (static_cast<u32>(buffer[at]) << 8) | buffer[at + 1];
    if (length > kMaxPacket || (length == 0 && fromSocket)) return kScanBadLength;
    if (end - at - 2 < length) break;
    if (Deliver(link, buffer + at + 2, static_cast<u16>(length))) return kScanGone;
    at += 2 + length;
  }
  if (at > 0 && at < end) memmove(buffer, buffer + at, end - at);
  link->readEnd = end - at;
  return kScanMore;
}

void PacketLinkOnReadable(evutil_socket_t fd, short what, void* arg) {
  (void)what;
  PacketLink* link = static_cast<PacketLink*>(arg);
  for (;;) {
    // As much as there is room for: frames are cut out of the buffer afterwards.
    u32 room = kPacketReadBufferSize - link->readEnd;
    int n = static_cast<int>(recv(fd, reinterpret_cast<char*>(link->readBuffer + link->readEnd),
                                  static_cast<int>(room), 0));
    if (n < 0) {
      if (NetErrorIsWouldBlock(evutil_socket_geterror(fd))) return;
      ReportReadError(link);
      return;
    }
    if (n == 0) {  // the peer closed the connection
      ReportReadError(link);
      return;
    }
    link->readEnd += static_cast<u32>(n);
    switch (DeliverFrames(link, true)) {
      case kScanGone:
        return;
      case kScanBadLength:
        ReportReadError(link);
        return;
      case kScanMore:
        break;
    }
    // A short read took all there was; the armed event reports what comes next.
    if (static_cast<u32>(n) < room) return;
  }
}

// One send of up to two pieces back to back; the count sent, or -1. A single piece goes
// out with a plain send, which costs the kernel less than a gathering one.
int SendParts(evutil_socket_t fd, const u8* first, u32 firstCount, const u8* second,
              u32 secondCount) {
  if (secondCount == 0) {
    return static_cast<int>(send(fd, reinterpret_cast<const char*>(first),
                                 static_cast<int>(firstCount),
#ifdef _WIN32
                                 0));
#else
                                 MSG_NOSIGNAL));
#endif
  }
#ifdef _WIN32
  WSABUF parts[2];
  parts[0].len = firstCount;
  parts[0].buf = reinterpret_cast<char*>(const_cast<u8*>(first));
  parts[1].len = secondCount;
  parts[1].buf = reinterpret_cast<char*>(const_cast<u8*>(second));
  DWORD sent = 0;
  if (WSASend(fd, parts, 2, &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<int>(sent);
#else
  iovec parts[2];
  parts[0].iov_base = const_cast<u8*>(first);
  parts[0].iov_len = firstCount;
  parts[1].iov_base = const_cast<u8*>(second);
  parts[1].iov_len = secondCount;
  msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return static_cast<int>(sendmsg(fd, &message, MSG_NOSIGNAL));
#endif
}

bool OverflowHolds(const PacketLink* link) {
  return link->overflow != nullptr && evbuffer_get_length(link->overflow) > 0;
}

// Appends behind everything queued: into the ring while it has room and nothing waits
// behind it, the rest into the overflow.
void QueueOutput(PacketLink* link, const u8* bytes, u32 count) {
  if (count == 0) return;
  if (!OverflowHolds(link)) {
    u32 room = kPacketOutputRingSize - link->ringCount;
    u32 take = count < room ? count : room;
    u32 tail = (link->ringHead + link->ringCount) % kPacketOutputRingSize;
    u32 first = kPacketOutputRingSize - tail;
    if (first > take) first = take;
    memcpy(link->ring + tail, bytes, first);
    memcpy(link->ring, bytes + first, take - first);
    link->ringCount += take;
    bytes += take;
    count -= take;
    if (count == 0) return;
  }
  if (link->overflow == nullptr) {
    link->overflow = evbuffer_new();
    CHECK(link->overflow != nullptr);
  }
  CHECK(evbuffer_add(link->overflow, bytes, count) == 0);
}

// Refills the emptied ring from the overflow, oldest bytes first.
void RefillRing(PacketLink* link) {
  if (!OverflowHolds(link)) return;
  int got = evbuffer_remove(link->overflow, link->ring, kPacketOutputRingSize);
  CHECK(got > 0);
  link->ringHead = 0;
  link->ringCount = static_cast<u32>(got);
}

void PacketLinkOnWritable(evutil_socket_t fd, short what, void* arg) {
  (void)what;
  PacketLink* link = static_cast<PacketLink*>(arg);
  for (;;) {
    if (link->ringCount == 0) RefillRing(link);
    if (link->ringCount == 0) {  // all out: the event rests until output waits again
      CHECK(event_del(&link->writeEvent) == 0);
      return;
    }
    u32 first = kPacketOutputRingSize - link->ringHead;
    if (first > link->ringCount) first = link->ringCount;
    int n = SendParts(fd, link->ring + link->ringHead, first, link->ring,
                      link->ringCount - first);
    if (n < 0) {
      if (NetErrorIsWouldBlock(evutil_socket_geterror(fd))) return;
      CHECK(event_del(&link->writeEvent) == 0);
      ReportError(link);
      return;
    }
    if (n == 0) return;  // nothing taken although bytes wait: again on the next readiness
    link->ringHead = (link->ringHead + static_cast<u32>(n)) % kPacketOutputRingSize;
    link->ringCount -= static_cast<u32>(n);
    if (link->ringCount == 0) link->ringHead = 0;
  }
}

void PacketLinkSendFrame(PacketLink* link, const u8* data, u16 len) {
  u8 header[2] = {static_cast<u8>(len >> 8), static_cast<u8>(len & 0xFF)};
  if (PacketLinkQueuedBytes(link) > 0) {
    // Output is queued: this frame goes behind it, never ahead.
    QueueOutput(link, header, 2);
    QueueOutput(link, data, len);
    return;
  }
  // The length and then the payload until the socket refuses; what it refuses waits in
  // the ring. A packet that fits the frame buffer goes out as one piece from there (a
  // packet built in the write buffer already has its length's room in front of it).
  evutil_socket_t fd = link->socket->descriptor;
  u32 total = 2u + len;
  u32 sent = 0;
  u8* frame = nullptr;
  if (data == link->writeBuffer + 2) {
    frame = link->writeBuffer;
  } else if (len <= kMaxPacket) {
    if (len > 0) memcpy(link->frameBuffer + 2, data, len);  // an empty packet may come as NULL
    frame = link->frameBuffer;
  }
  if (frame != nullptr) {
    memcpy(frame, header, 2);
    data = frame + 2;  // the rest below is sent from the frame's copy
  }
  while (sent < total) {
    int n = frame != nullptr ? SendParts(fd, frame + sent, total - sent, nullptr, 0)
            : sent < 2       ? SendParts(fd, header + sent, 2 - sent, data, len)
                             : SendParts(fd, data + (sent - 2), total - sent, nullptr, 0);
    if (n < 0) {
      if (!NetErrorIsWouldBlock(evutil_socket_geterror(fd))) {
        ReportError(link);  // the frame is dropped
        return;
      }
      break;
    }
    if (n == 0) break;
    sent += static_cast<u32>(n);
  }
  if (sent == total) return;
  if (sent < 2) {
    QueueOutput(link, header + sent, 2 - sent);
    QueueOutput(link, data, len);
  } else {
    QueueOutput(link, data + (sent - 2), total - sent);
  }
  CHECK(event_add(&link->writeEvent, nullptr) == 0);
}

u8* NewBuffer(u32 size) {
  u8* buffer = static_cast<u8*>(calloc(1, size));
  if (buffer == nullptr) FatalErrorCode(kErrorMalloc);
  return buffer;
}

}  // namespace

PacketLink* PacketLinkNew(event_base* base, NetSocket* socket, PacketLinkErrorCallback onError,
                          void* errorUser) {
  PacketLink* link = static_cast<PacketLink*>(calloc(1, sizeof(PacketLink)));
  if (link == nullptr) FatalErrorCode(kErrorMalloc);
  link->readBuffer = NewBuffer(kPacketReadBufferSize);
  link->writeBuffer = NewBuffer(kPacketFrameBufferSize);
  link->frameBuffer = NewBuffer(kPacketFrameBufferSize);
  link->ring = NewBuffer(kPacketOutputRingSize);
  link->port.Destroy = PacketLinkDestroy;
  link->port.StartRead = PacketLinkStartRead;
  link->port.Name = PacketLinkName;
  link->port.SetGateway = PacketLinkSetGateway;
  link->port.Send = PacketLinkSend;
  link->port.SendFromBuffer = PacketLinkSendFromBuffer;
  link->port.SendBuffer = PacketLinkSendBuffer;
  link->socket = socket;
  // Each frame leaves at once: a packet must not wait for the peer's acknowledgement of
  // the one before.
  int one = 1;
  setsockopt(socket->descriptor, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
             sizeof one);
  link->onError = onError;
  link->errorUser = errorUser;
  // Both events stay armed while they have work, rather than being added again at every
  // readiness: the wait backend then keeps the socket's registration as it is.
  CHECK(event_assign(&link->readEvent, base, socket->descriptor, EV_READ | EV_PERSIST,
                     PacketLinkOnReadable, link) == 0);
  CHECK(event_assign(&link->writeEvent, base, socket->descriptor, EV_WRITE | EV_PERSIST,
                     PacketLinkOnWritable, link) == 0);
  return link;
}

void PacketLinkAddPending(PacketLink* link, evbuffer* bytes) {
  if (link->pending == nullptr) {
    link->pending = evbuffer_new();
    CHECK(link->pending != nullptr);
  }
  CHECK(evbuffer_add_buffer(link->pending, bytes) == 0);
}

u32 PacketLinkQueuedBytes(const PacketLink* link) {
  u32 queued = link->ringCount;
  if (link->overflow != nullptr) queued += static_cast<u32>(evbuffer_get_length(link->overflow));
  return queued;
}

void PacketLinkDestroy(PacketPort* port) {
  if (port == nullptr) return;
  PacketLink* link = reinterpret_cast<PacketLink*>(port);
  if (link->inCallback != 0) {
    link->destroyRequested = 1;
    return;
  }
  FreeNow(link);
}

bool PacketLinkStartRead(PacketPort* port, PacketCallback onPacket, void* user) {
  PacketLink* link = reinterpret_cast<PacketLink*>(port);
  CHECK(onPacket != nullptr);
  link->onPacket = onPacket;
  link->user = user;
  link->readEnd = 0;
  // The handed-over bytes pass through the read buffer as the socket's bytes do; a frame
  // they leave incomplete is completed from the socket.
  while (link->pending != nullptr && evbuffer_get_length(link->pending) > 0) {
    int got = evbuffer_remove(link->pending, link->readBuffer + link->readEnd,
                              kPacketReadBufferSize - link->readEnd);
    CHECK(got > 0);
    link->readEnd += static_cast<u32>(got);
    switch (DeliverFrames(link, false)) {
      case kScanGone:
      case kScanBadLength:
        return false;
      case kScanMore:
        break;
    }
  }
  return event_add(&link->readEvent, nullptr) == 0;
}

const char* PacketLinkName(PacketPort* port) {
  (void)port;
  return "";
}

void PacketLinkSetGateway(PacketPort* port, u32 gateway_be) {
  (void)port;
  (void)gateway_be;
}

void PacketLinkSend(PacketPort* port, const u8* data, u16 len) {
  PacketLinkSendFrame(reinterpret_cast<PacketLink*>(port), data, len);
}

void PacketLinkSendFromBuffer(PacketPort* port, u16 len) {
  PacketLink* link = reinterpret_cast<PacketLink*>(port);
  // The caller's packet lives in the write buffer, which holds at most kMaxPacket bytes.
  CHECK(len <= kMaxPacket);
  PacketLinkSendFrame(link, link->writeBuffer + 2, len);
}

u8* PacketLinkSendBuffer(PacketPort* port) {
  return reinterpret_cast<PacketLink*>(port)->writeBuffer + 2;
}

void PacketLinkSetReadPriority(PacketLink* link, int priority) {
  CHECK(event_priority_set(&link->readEvent, priority) == 0);
}

void PacketLinkSetWritePriority(PacketLink* link, int priority) {
  CHECK(event_priority_set(&link->writeEvent, priority) == 0);
}
