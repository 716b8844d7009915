#include "tunnel/packet_link.h"

#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <netinet/tcp.h>
#include <sys/uio.h>
#endif

#include "support/fatal.h"

namespace {

// The length at the start of the read buffer, once rewritten into host order.
u16 StoredLength(const u8* buffer) {
  u16 value;
  memcpy(&value, buffer, sizeof value);
  return value;
}

// Rewrites the big-endian length at the start of the buffer into host order in place.
u16 RewriteLength(u8* buffer) {
  u16 value = static_cast<u16>((buffer[0] << 8) | buffer[1]);
  memcpy(buffer, &value, sizeof value);
  return value;
}

void FreeNow(PacketLink* link) {
  CHECK(event_del(&link->writeEvent) == 0);
  CHECK(event_del(&link->readEvent) == 0);
  if (link->pending != nullptr) evbuffer_free(link->pending);
  evbuffer_free(link->output);
  free(link->readBuffer);
  free(link->writeBuffer);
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

// Hands the complete frame to the packet callback; true when the link is gone afterwards.
bool Deliver(PacketLink* link) {
  link->inCallback = 1;
  link->onPacket(link, link->readBuffer + 2, StoredLength(link->readBuffer), link->user);
  link->inCallback = 0;
  if (link->destroyRequested != 0) {
    FreeNow(link);
    return true;
  }
  return false;
}

void PacketLinkOnReadable(evutil_socket_t fd, short what, void* arg) {
  (void)what;
  PacketLink* link = static_cast<PacketLink*>(arg);
  for (;;) {
    // Exactly the bytes missing from the current length or payload, never the next frame's.
    int n = static_cast<int>(recv(fd, reinterpret_cast<char*>(link->readBuffer + link->received),
                                  static_cast<int>(link->needed), 0));
    if (n < 0) {
      if (NetErrorIsWouldBlock(evutil_socket_geterror(fd))) {
        event_add(&link->readEvent, nullptr);
        return;
      }
      ReportError(link);
      return;
    }
    if (n == 0) {  // the peer closed the connection
      ReportError(link);
      return;
    }
    link->received += static_cast<u32>(n);
    link->needed -= static_cast<u32>(n);
    if (link->needed > 0) continue;
    if (link->phase == 0) {
      u16 length = RewriteLength(link->readBuffer);
      // A zero length from the socket reads as the end of the stream.
      if (length > kMaxPacket || length == 0) {
        ReportError(link);
        return;
      }
      link->needed = length;
      link->phase = 1;
      continue;
    }
    if (Deliver(link)) return;
    link->received = 0;
    link->needed = 2;
    link->phase = 0;
  }
}

void PacketLinkOnWritable(evutil_socket_t fd, short what, void* arg) {
  (void)what;
  PacketLink* link = static_cast<PacketLink*>(arg);
  while (evbuffer_get_length(link->output) > 0) {
    int n = evbuffer_write(link->output, fd);
    if (n < 0) {
      if (NetErrorIsWouldBlock(evutil_socket_geterror(fd))) {
        CHECK(event_add(&link->writeEvent, nullptr) == 0);
        return;
      }
      ReportError(link);
      return;
    }
    if (n == 0) {  // nothing taken although bytes wait: try again on the next readiness
      CHECK(event_add(&link->writeEvent, nullptr) == 0);
      return;
    }
  }
}

void QueueOutput(PacketLink* link, const u8* bytes, u32 count) {
  if (count > 0) CHECK(evbuffer_add(link->output, bytes, count) == 0);
}

// One send of the two parts back to back, so that a frame leaves as one piece; the count
// sent, or -1.
int SendParts(evutil_socket_t fd, const u8* first, u32 firstCount, const u8* second,
              u32 secondCount) {
#ifdef _WIN32
  WSABUF parts[2];
  parts[0].len = firstCount;
  parts[0].buf = reinterpret_cast<char*>(const_cast<u8*>(first));
  parts[1].len = secondCount;
  parts[1].buf = reinterpret_cast<char*>(const_cast<u8*>(second));
  DWORD sent = 0;
  if (WSASend(fd, parts, secondCount > 0 ? 2 : 1, &sent, 0, nullptr, nullptr) != 0) return -1;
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
  message.msg_iovlen = secondCount > 0 ? 2 : 1;
  return static_cast<int>(sendmsg(fd, &message, MSG_NOSIGNAL));
#endif
}

void PacketLinkSendFrame(PacketLink* link, const u8* data, u16 len) {
  u8 header[2] = {static_cast<u8>(len >> 8), static_cast<u8>(len & 0xFF)};
  if (evbuffer_get_length(link->output) > 0) {
    // Output is queued: this frame goes behind it, never ahead.
    QueueOutput(link, header, 2);
    QueueOutput(link, data, len);
    return;
  }
  // The length and then the payload, straight from the caller's memory, until the socket
  // refuses; what it refuses waits in the output buffer.
  evutil_socket_t fd = link->socket->descriptor;
  u32 total = 2u + len;
  u32 sent = 0;
  while (sent < total) {
    int n = sent < 2 ? SendParts(fd, header + sent, 2 - sent, data, len)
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

}  // namespace

PacketLink* PacketLinkNew(event_base* base, NetSocket* socket, PacketLinkErrorCallback onError,
                          void* errorUser) {
  PacketLink* link = static_cast<PacketLink*>(calloc(1, sizeof(PacketLink)));
  if (link == nullptr) FatalErrorCode(kErrorMalloc);
  link->readBuffer = static_cast<u8*>(calloc(1, kPacketFrameBufferSize));
  link->writeBuffer = static_cast<u8*>(calloc(1, kPacketFrameBufferSize));
  if (link->readBuffer == nullptr || link->writeBuffer == nullptr) FatalErrorCode(kErrorMalloc);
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
  link->needed = 2;
  link->onError = onError;
  link->errorUser = errorUser;
  link->output = evbuffer_new();
  CHECK(link->output != nullptr);
  CHECK(event_assign(&link->readEvent, base, socket->descriptor, EV_READ, PacketLinkOnReadable,
                     link) == 0);
  CHECK(event_assign(&link->writeEvent, base, socket->descriptor, EV_WRITE,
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
  link->phase = 0;
  link->received = 0;
  link->needed = 2;
  if (link->pending != nullptr) {
    for (;;) {
      link->received = 0;
      link->needed = 2;
      int got = evbuffer_remove(link->pending, link->readBuffer, 2);
      CHECK(got >= 0);
      link->received += static_cast<u32>(got);
      link->needed -= static_cast<u32>(got);
      if (link->needed > 0) {
        link->phase = 0;
        break;
      }
      u16 length = RewriteLength(link->readBuffer);
      if (length > kMaxPacket) return false;
      link->needed = length;
      if (length > 0) {
        got = evbuffer_remove(link->pending, link->readBuffer + 2, length);
        CHECK(got >= 0);
        link->received += static_cast<u32>(got);
        link->needed -= static_cast<u32>(got);
        if (link->needed > 0) {
          link->phase = 1;
          break;
        }
      }
      // Handed-over bytes may hold an empty frame; it is delivered as an empty packet.
      if (Deliver(link)) return false;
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
