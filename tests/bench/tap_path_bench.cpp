// The PC side's whole relay under Wine, against a bare loop over the same pieces: frames
// go in through the TAP stand-in driver, through the TAP port and the packet link to an
// echo peer on the loopback and back out to the stand-in. Not a test: it prints figures
// for scripts/bench. The stand-in must be installed (tapstub_install install).
//
//   tap_path_bench <packet bytes> <packets> <rounds>
//
// A harness thread keeps a window of frames in flight: it injects IPv4 frames through the
// stand-in's control device and collects what the adapter was given. The loop thread runs
// either the product (TapPort and PacketLink joined as the session joins them) or the bare
// loop (the same device, opened by TapCreate, read and written directly, frames sent with
// one send each and cut out of one large recv in place). Rounds alternate; medians are
// printed.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/event_struct.h>

#include "evloop/event_handle.h"
#include "support/platform.h"
#include "tap/tap_adapter.h"
#include "tap/tap_port.h"
#include "tests/bench/bench_util.h"
#include "tests/tap/tap_frames.h"
#include "tests/tap/tap_registry.h"
#include "tests/tap/tapstub_client.h"
#include "tests/tunnel/net_test_util.h"
#include "tunnel/net_socket.h"
#include "tunnel/packet_link.h"

namespace {

const char kGuid[] = "{7E57AD01-0000-4000-8000-0000000000BE}";
const u32 kWindow = 8;  // the stand-in queues at most 16 frames each way
const u32 kSeqOffset = 34;  // behind the IPv4 header

// Progress on stderr with TETHER_BENCH_TRACE set.
void Trace(const char* what) {
  static const bool on = getenv("TETHER_BENCH_TRACE") != nullptr;
  if (on) {
    fprintf(stderr, "tap_path_bench: %.3f %s\n", bench::NowSeconds(), what);
    fflush(stderr);
  }
}

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "tap_path_bench: %s\n", what);
  exit(1);
}

// ---- The echo peer: every byte back as it came. ----

void RunEcho(evutil_socket_t fd) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    int n = recv(fd, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n <= 0 || !SendAll(fd, buffer.data(), static_cast<size_t>(n))) break;
  }
  Trace("echo ends");
  evutil_closesocket(fd);  // the loop ends when it sees the close
}

// ---- The harness: frames into the stand-in, and back out of it. ----

struct Harness {
  TapStub* stub;
  unsigned slot;
  u32 size;
  u64 total;
  evutil_socket_t echoSocket;
  double seconds = 0;
  u64 wrong = 0;
  bool failed = false;
};

void RunHarness(Harness* h) {
  std::vector<u8> frame = Ipv4Frame(10, 0, 0, 99, h->size + kTapEthHeader);
  std::vector<u8> got;
  u64 injected = 0, collected = 0;
  double start = bench::NowSeconds();
  double lastProgress = start;
  while (collected < h->total) {
    while (injected < h->total && injected - collected < kWindow) {
      u32 seq = static_cast<u32>(injected);
      memcpy(&frame[kSeqOffset], &seq, 4);
      if (!h->stub->Inject(h->slot, frame)) {
        h->failed = true;
        break;
      }
      ++injected;
    }
    if (h->failed) break;
    if (h->stub->Collect(h->slot, &got)) {
      u32 seq = static_cast<u32>(collected);
      if (got.size() != frame.size() || memcmp(&got[kSeqOffset], &seq, 4) != 0) ++h->wrong;
      ++collected;
      lastProgress = bench::NowSeconds();
    } else if (bench::NowSeconds() - lastProgress > 10) {
      h->failed = true;
      break;
    }
  }
  h->seconds = bench::NowSeconds() - start;
  Trace(h->failed ? "harness failed" : "harness done");
  shutdown(h->echoSocket, SD_BOTH);
}

// ---- The product. ----

struct Product {
  event_base* base;
  u64 packets = 0;
};

Product* g_product;

void Forward(void* sender, const u8* data, u16 len, void* user) {
  (void)sender;
  ++g_product->packets;
  PacketPortSend(static_cast<PacketPort*>(user), data, len);
}

void OnLinkError(void* user) { event_base_loopbreak(static_cast<Product*>(user)->base); }

// ---- The bare loop. ----

struct Bare {
  event_base* base;
  TapDevice* device;
  evutil_socket_t fd;
  event deviceEvent;
  event socketEvent;
  u8* in;
  u32 end;
  u8 frame[kTapSendFrameSize];
  bool writing;
  u64 packets;
};

void BareWriteFrame(Bare* b, const u8* packet, u32 len) {
  TapDevice* d = b->device;
  DWORD bytes;
  if (b->writing) {
    if (!GetOverlappedResult(d->file, &d->write_overlapped, &bytes, TRUE)) Fail("bare write");
  }
  memcpy(b->frame + kTapEthHeader, packet, len);
  if (!WriteFile(d->file, b->frame, len + kTapEthHeader, nullptr, &d->write_overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    Fail("bare WriteFile");
  }
  b->writing = true;
}

void BareOnDevice(evutil_socket_t, short, void* arg) {
  Bare* b = static_cast<Bare*>(arg);
  TapDevice* d = b->device;
  DWORD length;
  if (!GetOverlappedResult(d->file, &d->read_overlapped, &length, TRUE)) Fail("bare read");
  u8* frame = d->read_buffer;
  d->read_buffer = d->spare_buffer;
  d->spare_buffer = frame;
  if (!ReadFile(d->file, d->read_buffer, kTapFrameMax, nullptr, &d->read_overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    Fail("bare ReadFile");
  }
  if (length <= kTapEthHeader || frame[12] != 0x08 || frame[13] != 0x00) return;
  u32 len = length - kTapEthHeader;
  frame[12] = static_cast<u8>(len >> 8);  // the frame's length where its type was: one send
  frame[13] = static_cast<u8>(len);
  ++b->packets;
  if (send(b->fd, reinterpret_cast<const char*>(frame + 12), static_cast<int>(len + 2), 0) !=
      static_cast<int>(len + 2)) {
    Fail("bare send");  // the window keeps far below the socket's buffer
  }
}

void BareOnSocket(evutil_socket_t fd, short, void* arg) {
  Bare* b = static_cast<Bare*>(arg);
  bench::FramesRead read = bench::ReadFrames(
      fd, b->in, kPacketReadBufferSize, &b->end, 0xFFFF,
      [b](const u8* frame, u32 len) { BareWriteFrame(b, frame + 2, len); });
  if (read == bench::kFramesClosed) {
    event_del(&b->socketEvent);
    event_base_loopbreak(b->base);
  }
}

// ---- One round. ----

struct Round {
  double pps;
  double cpuPerPacketUs;
  double allocsPerPacket;
};

Round RunRound(bool product, TapStub* stub, unsigned slot, u32 size, u64 packets) {
  evutil_socket_t fds[2];
  if (!TcpPair(fds)) Fail("no loopback pair");
  event_base* base = event_base_new();
  Product p;
  p.base = base;
  g_product = &p;
  TapPort* port = nullptr;
  PacketLink* link = nullptr;
  Bare* bare = nullptr;
  if (product) {
    port = TapPortNew(base);
    link = PacketLinkNew(base, NetSocketWrap(fds[0]), OnLinkError, &p);
    PacketPortSetGateway(&port->port, NetOrder(10, 0, 0, 1));
    if (!PacketPortStartRead(&port->port, Forward, &link->port) ||
        !PacketPortStartRead(&link->port, Forward, &port->port)) {
      Fail("the product does not start");
    }
  } else {
    bare = static_cast<Bare*>(calloc(1, sizeof(Bare)));
    bare->base = base;
    bare->fd = fds[0];
    bare->in = static_cast<u8*>(calloc(1, kPacketReadBufferSize));
    bare->device = TapCreate();
    if (bare->device == nullptr) Fail("no device");
    u8* mac;
    u32 macLength;
    TapGetMac(bare->device, &mac, &macLength);
    TapFrameFillHeader(bare->frame, mac, macLength, kTapGatewayMac);
    TapFrameSetIpv4Type(bare->frame);
    evutil_make_socket_nonblocking(fds[0]);
    event_assign(&bare->deviceEvent, base,
                 reinterpret_cast<evutil_socket_t>(bare->device->read_event),
                 EV_READ | EV_PERSIST | EV_HANDLE, BareOnDevice, bare);
    event_assign(&bare->socketEvent, base, fds[0], EV_READ | EV_PERSIST, BareOnSocket, bare);
    event_add(&bare->deviceEvent, nullptr);
    event_add(&bare->socketEvent, nullptr);
  }
  Trace("started");
  std::thread echo(RunEcho, fds[1]);
  Harness h;
  h.stub = stub;
  h.slot = slot;
  h.size = size;
  h.total = packets;
  h.echoSocket = fds[1];
  std::thread harness(RunHarness, &h);
  double cpu0 = bench::ThreadCpuSeconds();
  bench::TraceMark(product ? "bench-product-start" : "bench-bare-start");
  bench::StartCounting();
  int dispatched = event_base_dispatch(base);
  unsigned long long allocs = bench::StopCounting();
  if (dispatched != 0) Fail("the event loop failed");
  bench::TraceMark("bench-end");
  double cpu = bench::ThreadCpuSeconds() - cpu0;
  Trace("loop ended");
  harness.join();
  if (h.failed) Fail("frames stopped coming back");
  if (h.wrong > 0) Fail("frames came back wrong or out of order");
  if (stub->Status(slot).frames_lost != 0) Fail("the stand-in lost frames");
  Round r;
  r.pps = static_cast<double>(packets) / h.seconds;
  r.cpuPerPacketUs = cpu * 1e6 / static_cast<double>(packets);
  r.allocsPerPacket = static_cast<double>(allocs) / static_cast<double>(packets);
  if (product) {
    PacketLinkDestroy(&link->port);
    TapPortDestroy(&port->port);
  } else {
    event_del(&bare->deviceEvent);
    event_del(&bare->socketEvent);
    if (bare->writing) {
      DWORD bytes;
      GetOverlappedResult(bare->device->file, &bare->device->write_overlapped, &bytes, TRUE);
    }
    TapClose(bare->device);
    evutil_closesocket(bare->fd);
    free(bare->in);
    free(bare);
  }
  event_base_free(base);
  echo.join();  // the close of the loop's end ends it (a shutdown does not wake its recv)
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: tap_path_bench <packet bytes> <packets> <rounds>\n");
    return 2;
  }
  u32 size = static_cast<u32>(atoi(argv[1]));
  u64 packets = strtoull(argv[2], nullptr, 10);
  int rounds = atoi(argv[3]);
  if (size < kSeqOffset - kTapEthHeader + 4 || size > kTapMaxPacket) Fail("packet size 24 to 1500");
  bench::CountEventLibraryAllocations();
  NetStartup();
  TapStub stub;
  if (!stub.Ready()) Fail("the TAP stand-in driver is not running (tapstub_install install)");
  TapRegistry registry;
  registry.AddAdapter(0, "taptovra", kGuid);
  registry.AddConnection(kGuid, "Bench");
  int slot = stub.Add(kGuid);
  if (slot < 0) Fail("the stand-in gives no device");
  unsigned s = static_cast<unsigned>(slot);
  Trace("device added");
  RunRound(true, &stub, s, size, packets / 10 + 1);
  RunRound(false, &stub, s, size, packets / 10 + 1);
  std::vector<double> ppsP, ppsB, cpuP, cpuB;
  double allocP = 0, allocB = 0;
  for (int i = 0; i < rounds; ++i) {
    Round p = RunRound(true, &stub, s, size, packets);
    Round b = RunRound(false, &stub, s, size, packets);
    ppsP.push_back(p.pps);
    ppsB.push_back(b.pps);
    cpuP.push_back(p.cpuPerPacketUs);
    cpuB.push_back(b.cpuPerPacketUs);
    if (p.allocsPerPacket > allocP) allocP = p.allocsPerPacket;
    if (b.allocsPerPacket > allocB) allocB = b.allocsPerPacket;
  }
  double mp = bench::Median(ppsP), mb = bench::Median(ppsB);
  printf("path size=%u packets=%llu rounds=%d product_pps=%.0f bare_pps=%.0f product_mbps=%.2f "
         "bare_mbps=%.2f product_cpu_us=%.3f bare_cpu_us=%.3f product_allocs=%.4f "
         "bare_allocs=%.4f\n",
         size, static_cast<unsigned long long>(packets), rounds, mp, mb, mp * size / 1e6,
         mb * size / 1e6, bench::Median(cpuP), bench::Median(cpuB), allocP, allocB);
  return 0;
}
