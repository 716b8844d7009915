// Feeds arbitrary bytes to a packet link: a first part handed over before reading starts,
// the rest through its socket, whose peer then closes. Packets are echoed back, and the
// link may be destroyed inside its packet callback.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <event2/event.h>

#include "tunnel/net_socket.h"
#include "tunnel/packet_link.h"

namespace {

event_base* g_base = nullptr;

struct Harness {
  PacketLink* link;
  u32 packets;
  u32 destroyAt;  // destroy inside the callback on this packet (0: never)
  bool gone;
  bool failed;
  u32 checksum;
};

void OnPacket(void* sender, const u8* data, u16 len, void* user) {
  Harness* h = static_cast<Harness*>(user);
  if (sender != h->link || len > kMaxPacket) abort();
  for (u16 i = 0; i < len; ++i) h->checksum += data[i];  // every byte must be readable
  ++h->packets;
  PacketPortSend(&h->link->port, data, len);
  if (h->destroyAt != 0 && h->packets == h->destroyAt) {
    PacketLinkDestroy(&h->link->port);
    h->gone = true;
  }
}

void OnError(void* user) { static_cast<Harness*>(user)->failed = true; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  g_base = event_base_new();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 2) return 0;
  size_t handed = data[0] % (size - 1);
  Harness h;
  memset(&h, 0, sizeof h);
  h.destroyAt = data[1] % 5;
  data += 2;
  size -= 2;
  if (handed > size) handed = size;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  // The socket's part goes in first, then the peer closes: reading ends at the latest there.
  size_t rest = size - handed;
  if (rest > 0 && send(fds[1], data + handed, rest, 0) != static_cast<ssize_t>(rest)) abort();
  close(fds[1]);
  h.link = PacketLinkNew(g_base, NetSocketWrap(fds[0]), OnError, &h);
  if (handed > 0) {
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, data, handed);
    PacketLinkAddPending(h.link, b);
    evbuffer_free(b);
  }
  bool started = PacketPortStartRead(&h.link->port, OnPacket, &h);
  for (int i = 0; started && !h.gone && !h.failed && i < 64; ++i) {
    event_base_loop(g_base, EVLOOP_NONBLOCK);
  }
  if (started && !h.gone && !h.failed) abort();  // a closed peer must end reading
  if (!h.gone) PacketLinkDestroy(&h.link->port);
  return 0;
}
