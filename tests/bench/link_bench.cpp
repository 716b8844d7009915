// The packet link against a bare framed loop over the same loopback sockets, and the
// session's handshake against the bare exchange of the same messages. Not a test: it
// prints figures for scripts/bench, which turns them into its table.
//
//   link_bench link <packet bytes> <packets> <rounds> [send buffer bytes]
//   link_bench flat <packet bytes> <packets>       resident size over a long run
//   link_bench handshake <sessions>
//
// The link rows: a load thread keeps a window of frames in flight over a TCP pair on the
// loopback, and the loop thread echoes every frame back, once through the product's
// PacketLink and once through the bare loop (persistent read event, one large recv,
// frames cut out in place, one send per frame, refused bytes in a fixed ring). Rounds
// alternate between the two; the medians are printed. The loop thread's CPU time and its
// allocations are measured over the whole run of a round.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/event_struct.h>

#include "tests/bench/bench_util.h"
#include "tests/tunnel/net_test_util.h"
#include "tests/tunnel/tunnel_session_test.h"
#include "tools/phone_app_sim.h"
#include "tunnel/net_socket.h"
#include "tunnel/packet_link.h"
#include "tunnel/tunnel_message.h"

namespace {

const u32 kWindow = 32;  // frames in flight

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "link_bench: %s\n", what);
  exit(1);
}

// ---- The load: sends frames with a sequence number, checks what comes back. ----

struct Load {
  evutil_socket_t fd;
  u32 size;
  u64 total;
  double seconds = 0;
  u64 wrong = 0;
  bool failed = false;
};

void RunLoad(Load* load) {
  const u32 frameLen = 2 + load->size;
  std::vector<u8> out(static_cast<size_t>(kWindow) * frameLen);
  for (u32 w = 0; w < kWindow; ++w) {
    u8* f = &out[static_cast<size_t>(w) * frameLen];
    f[0] = static_cast<u8>(load->size >> 8);
    f[1] = static_cast<u8>(load->size);
    for (u32 i = 0; i < load->size; ++i) f[2 + i] = static_cast<u8>(i * 7 + 1);
  }
  std::vector<u8> in(1 << 17);
  u64 sent = 0, got = 0;
  u32 carry = 0;
  auto sendFrames = [&](u64 k) {
    for (u64 j = 0; j < k; ++j) {
      u32 seq = static_cast<u32>(sent + j);
      if (load->size >= 4) memcpy(&out[static_cast<size_t>(j) * frameLen + 2], &seq, 4);
    }
    if (!SendAll(load->fd, out.data(), static_cast<size_t>(k) * frameLen)) load->failed = true;
    sent += k;
  };
  double start = bench::NowSeconds();
  sendFrames(load->total < kWindow ? load->total : kWindow);
  while (got < load->total && !load->failed) {
    int n = static_cast<int>(recv(load->fd, reinterpret_cast<char*>(in.data() + carry),
                                  static_cast<int>(in.size() - carry), 0));
    if (n <= 0) {
      load->failed = true;
      break;
    }
    u32 avail = carry + static_cast<u32>(n);
    u32 at = 0;
    while (avail - at >= frameLen) {
      const u8* f = &in[at];
      u32 seq = static_cast<u32>(got);
      if ((static_cast<u32>(f[0] << 8) | f[1]) != load->size ||
          (load->size >= 4 && memcmp(f + 2, &seq, 4) != 0)) {
        ++load->wrong;
      }
      ++got;
      at += frameLen;
    }
    memmove(in.data(), in.data() + at, avail - at);
    carry = avail - at;
    u64 more = got + kWindow - sent;
    if (more > load->total - sent) more = load->total - sent;
    if (more > 0) sendFrames(more);
  }
  load->seconds = bench::NowSeconds() - start;
  evutil_closesocket(load->fd);  // the loop ends when it sees the close
}

// ---- The product: PacketLink echoing every packet back on itself. ----

struct ProductEcho {
  PacketLink* link;
  event_base* base;
  u64 echoed = 0;
  u64 queued = 0;  // packets after whose send output waited
  u64 sampleAt = 0;  // the resident size is taken when this many were echoed
  long sampledKiB = -1;
};

void ProductOnPacket(void* sender, const u8* data, u16 len, void* user) {
  (void)sender;
  ProductEcho* e = static_cast<ProductEcho*>(user);
  PacketPortSend(&e->link->port, data, len);
  ++e->echoed;
  if (PacketLinkQueuedBytes(e->link) > 0) ++e->queued;
  if (e->echoed == e->sampleAt) e->sampledKiB = bench::ResidentKiB();
}

void ProductOnError(void* user) { event_base_loopbreak(static_cast<ProductEcho*>(user)->base); }

// ---- The bare loop. ----

const u32 kBareReadSize = kPacketReadBufferSize;
const u32 kBareRingSize = kPacketOutputRingSize;

struct BareEcho {
  evutil_socket_t fd;
  event_base* base;
  event readEvent;
  event writeEvent;
  u8* in;
  u32 end;
  u8* ring;
  u32 head;
  u32 count;
  u64 echoed;
  u64 queued;
};

void BareQueue(BareEcho* b, const u8* bytes, u32 n) {
  if (b->count + n > kBareRingSize) Fail("bare ring full");
  u32 tail = (b->head + b->count) % kBareRingSize;
  u32 first = kBareRingSize - tail < n ? kBareRingSize - tail : n;
  memcpy(b->ring + tail, bytes, first);
  memcpy(b->ring, bytes + first, n - first);
  b->count += n;
}

// The frame as it lies in the read buffer, length included: one send.
void BareEchoFrame(BareEcho* b, const u8* frame, u32 n) {
  ++b->echoed;
  if (b->count > 0) {
    BareQueue(b, frame, n);
    ++b->queued;
    return;
  }
  int sent = static_cast<int>(send(b->fd, reinterpret_cast<const char*>(frame), static_cast<int>(n),
#ifdef _WIN32
                                   0));
#else
                                   MSG_NOSIGNAL));
#endif
  if (sent < 0) {
    if (!NetErrorIsWouldBlock(evutil_socket_geterror(b->fd))) Fail("bare send failed");
    sent = 0;
  }
  if (static_cast<u32>(sent) < n) {
    BareQueue(b, frame + sent, n - static_cast<u32>(sent));
    ++b->queued;
    event_add(&b->writeEvent, nullptr);
  }
}

void BareOnReadable(evutil_socket_t fd, short, void* arg) {
  BareEcho* b = static_cast<BareEcho*>(arg);
  bench::FramesRead read = bench::ReadFrames(
      fd, b->in, kBareReadSize, &b->end, kMaxPacket,
      [b](const u8* frame, u32 len) { BareEchoFrame(b, frame, 2 + len); });
  if (read == bench::kFramesBadLength) Fail("bare loop: bad length");
  if (read == bench::kFramesClosed) {
    event_del(&b->readEvent);
    event_base_loopbreak(b->base);
  }
}

void BareOnWritable(evutil_socket_t fd, short, void* arg) {
  BareEcho* b = static_cast<BareEcho*>(arg);
  while (b->count > 0) {
    u32 first = kBareRingSize - b->head < b->count ? kBareRingSize - b->head : b->count;
    int n = static_cast<int>(send(fd, reinterpret_cast<const char*>(b->ring + b->head),
                                  static_cast<int>(first),
#ifdef _WIN32
                                  0));
#else
                                  MSG_NOSIGNAL));
#endif
    if (n < 0) {
      if (NetErrorIsWouldBlock(evutil_socket_geterror(fd))) return;
      Fail("bare drain failed");
    }
    b->head = (b->head + static_cast<u32>(n)) % kBareRingSize;
    b->count -= static_cast<u32>(n);
  }
  b->head = 0;
  event_del(&b->writeEvent);
}

// ---- One round. ----

struct Round {
  double pps = 0;
  double cpuPerPacketUs = 0;
  double allocsPerPacket = 0;
  double queuedShare = 0;
  long rssGrowthKiB = 0;
};

Round RunRound(bool product, u32 size, u64 packets, int sndbuf) {
  evutil_socket_t fds[2];
  if (!TcpPair(fds)) Fail("no loopback pair");
  if (sndbuf > 0) {
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sndbuf),
               sizeof sndbuf);
  }
  event_base* base = event_base_new();
  ProductEcho pe;
  BareEcho* be = nullptr;
  if (product) {
    pe.base = base;
    pe.sampleAt = packets / 10;
    pe.link = PacketLinkNew(base, NetSocketWrap(fds[0]), ProductOnError, &pe);
    if (!PacketPortStartRead(&pe.link->port, ProductOnPacket, &pe)) Fail("start failed");
  } else {
    be = static_cast<BareEcho*>(calloc(1, sizeof(BareEcho)));
    be->fd = fds[0];
    be->base = base;
    be->in = static_cast<u8*>(calloc(1, kBareReadSize));
    be->ring = static_cast<u8*>(calloc(1, kBareRingSize));
    evutil_make_socket_nonblocking(fds[0]);
    event_assign(&be->readEvent, base, fds[0], EV_READ | EV_PERSIST, BareOnReadable, be);
    event_assign(&be->writeEvent, base, fds[0], EV_WRITE | EV_PERSIST, BareOnWritable, be);
    event_add(&be->readEvent, nullptr);
  }
  Load load;
  load.fd = fds[1];
  load.size = size;
  load.total = packets;
  std::thread loader(RunLoad, &load);
  long rss0 = bench::ResidentKiB();
  double cpu0 = bench::ThreadCpuSeconds();
  bench::TraceMark(product ? "bench-product-start" : "bench-bare-start");
  bench::StartCounting();
  event_base_dispatch(base);
  unsigned long long allocs = bench::StopCounting();
  bench::TraceMark("bench-end");
  double cpu = bench::ThreadCpuSeconds() - cpu0;
  long rss1 = bench::ResidentKiB();
  loader.join();
  if (load.failed) Fail("the load failed");
  if (load.wrong > 0) Fail("frames came back wrong or out of order");
  u64 echoed = product ? pe.echoed : be->echoed;
  u64 queued = product ? pe.queued : be->queued;
  if (echoed != packets) Fail("not every frame was echoed");
  Round r;
  r.pps = static_cast<double>(packets) / load.seconds;
  r.cpuPerPacketUs = cpu * 1e6 / static_cast<double>(packets);
  r.allocsPerPacket = static_cast<double>(allocs) / static_cast<double>(packets);
  r.queuedShare = static_cast<double>(queued) / static_cast<double>(packets);
  // From a tenth of the run on: the load thread's buffers and the first touches of the
  // buffers are in by then.
  r.rssGrowthKiB = product && pe.sampledKiB >= 0 ? rss1 - pe.sampledKiB : rss1 - rss0;
  if (product) {
    PacketLinkDestroy(&pe.link->port);
  } else {
    event_del(&be->readEvent);
    event_del(&be->writeEvent);
    evutil_closesocket(be->fd);
    free(be->in);
    free(be->ring);
    free(be);
  }
  event_base_free(base);
  return r;
}

int LinkMain(u32 size, u64 packets, int rounds, int sndbuf) {
  if (size < 4 || size > kMaxPacket) Fail("packet size must be 4 to 1500");
  // One short warm-up of each, not counted.
  RunRound(true, size, packets / 10 + 1, sndbuf);
  RunRound(false, size, packets / 10 + 1, sndbuf);
  std::vector<double> ppsP, ppsB, cpuP, cpuB, allocP, allocB, qP, qB;
  long rssP = 0;
  for (int i = 0; i < rounds; ++i) {
    Round p = RunRound(true, size, packets, sndbuf);
    Round b = RunRound(false, size, packets, sndbuf);
    ppsP.push_back(p.pps);
    ppsB.push_back(b.pps);
    cpuP.push_back(p.cpuPerPacketUs);
    cpuB.push_back(b.cpuPerPacketUs);
    allocP.push_back(p.allocsPerPacket);
    allocB.push_back(b.allocsPerPacket);
    qP.push_back(p.queuedShare);
    qB.push_back(b.queuedShare);
    if (p.rssGrowthKiB > rssP) rssP = p.rssGrowthKiB;
  }
  double mp = bench::Median(ppsP), mb = bench::Median(ppsB);
  printf("link size=%u sndbuf=%d packets=%llu rounds=%d product_pps=%.0f bare_pps=%.0f "
         "product_mbps=%.2f bare_mbps=%.2f product_cpu_us=%.3f bare_cpu_us=%.3f "
         "product_allocs=%.4f bare_allocs=%.4f product_queued=%.3f bare_queued=%.3f "
         "product_rss_growth_kib=%ld\n",
         size, sndbuf, static_cast<unsigned long long>(packets), rounds, mp, mb,
         mp * size / 1e6, mb * size / 1e6, bench::Median(cpuP), bench::Median(cpuB),
         *std::max_element(allocP.begin(), allocP.end()),
         *std::max_element(allocB.begin(), allocB.end()), bench::Median(qP), bench::Median(qB),
         rssP);
  return 0;
}

// The product alone over many packets: how much the resident size grows from the start
// of the run (after a warm-up) to its end.
int FlatMain(u32 size, u64 packets) {
  if (size < 4 || size > kMaxPacket) Fail("packet size must be 4 to 1500");
  RunRound(true, size, packets / 100 + 1, 0);
  long before = bench::ResidentKiB();
  Round r = RunRound(true, size, packets, 0);
  printf("flat size=%u packets=%llu product_pps=%.0f rss_start_kib=%ld rss_growth_kib=%ld "
         "product_allocs=%.6f\n",
         size, static_cast<unsigned long long>(packets), r.pps, before, r.rssGrowthKiB,
         r.allocsPerPacket);
  return 0;
}

// ---- The handshake. ----

double g_connectedAt = 0;
void NoteConnected(SessionRunner*) { g_connectedAt = bench::NowSeconds(); }

// The same exchange with nothing behind it: a server thread that reads each hello and
// answers with a reply of the right size, on a control and then a data connection.
void BareHandshakeServer(evutil_socket_t listener, int sessions) {
  std::vector<u8> hello(kHelloMessageSize), reply(kControlHelloReplySize);
  for (int i = 0; i < sessions; ++i) {
    evutil_socket_t control = accept(listener, nullptr, nullptr);
    RecvAll(control, hello.data(), kHelloMessageSize);
    SendAll(control, reply.data(), kControlHelloReplySize);
    evutil_socket_t data = accept(listener, nullptr, nullptr);
    RecvAll(data, hello.data(), kHelloMessageSize);
    SendAll(data, reply.data(), kDataHelloReplySize);
    u8 end;
    recv(data, reinterpret_cast<char*>(&end), 1, 0);  // the client's close
    evutil_closesocket(data);
    evutil_closesocket(control);
  }
}

double BareHandshakeOnce(u16 port) {
  std::vector<u8> hello(kHelloMessageSize), reply(kControlHelloReplySize);
  sockaddr_in a = LoopbackAddress(port);
  double start = bench::NowSeconds();
  evutil_socket_t control = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  SetNoDelay(control);
  SendAll(control, hello.data(), kHelloMessageSize);
  RecvAll(control, reply.data(), kControlHelloReplySize);
  evutil_socket_t data = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(data, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
  SetNoDelay(data);
  SendAll(data, hello.data(), kHelloMessageSize);
  RecvAll(data, reply.data(), kDataHelloReplySize);
  double took = bench::NowSeconds() - start;
  evutil_closesocket(data);
  evutil_closesocket(control);
  return took;
}

int HandshakeMain(int sessions) {
  SessionTestInit();
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  PhoneSim* sim = PhoneSimNew(&script);
  if (sim == nullptr || !PhoneSimStart(sim, 0)) Fail("the simulated phone does not start");
  std::vector<double> product;
  for (int i = 0; i < sessions + 1; ++i) {
    SessionRunner r;
    SessionRunnerInit(&r, PhoneSimPort(sim));
    r.breakOnConnected = 1;
    r.onConnected = NoteConnected;
    g_connectedAt = 0;
    double start = bench::NowSeconds();
    SessionRunnerStart(&r);
    if (!SessionRunnerRun(&r, 10000) || r.connected != 1) Fail("the session did not connect");
    if (i > 0) product.push_back(g_connectedAt - start);  // the first one warms up
    SessionRunnerFree(&r);
    if (!PhoneSimWaitSessionsEnded(sim, static_cast<u32>(i + 1), 5000)) Fail("session hangs");
  }
  PhoneSimFree(sim);

  evutil_socket_t listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(0);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
    Fail("no listener");
  }
  BoundAddress(listener, &a);
  std::thread server(BareHandshakeServer, listener, sessions + 1);
  std::vector<double> bare;
  for (int i = 0; i < sessions + 1; ++i) {
    double t = BareHandshakeOnce(ntohs(a.sin_port));
    if (i > 0) bare.push_back(t);
  }
  server.join();
  evutil_closesocket(listener);
  printf("handshake sessions=%d product_ms=%.3f bare_ms=%.3f\n", sessions,
         bench::Median(product) * 1e3, bench::Median(bare) * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::CountEventLibraryAllocations();
#ifdef _WIN32
  NetStartup();
#else
  signal(SIGPIPE, SIG_IGN);
#endif
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "link" && argc >= 5) {
    return LinkMain(static_cast<u32>(atoi(argv[2])), strtoull(argv[3], nullptr, 10),
                    atoi(argv[4]), argc > 5 ? atoi(argv[5]) : 0);
  }
  if (mode == "flat" && argc >= 4) {
    return FlatMain(static_cast<u32>(atoi(argv[2])), strtoull(argv[3], nullptr, 10));
  }
  if (mode == "handshake" && argc >= 3) return HandshakeMain(atoi(argv[2]));
  fprintf(stderr,
          "usage: link_bench link <packet bytes> <packets> <rounds> [send buffer bytes]\n"
          "       link_bench flat <packet bytes> <packets>\n"
          "       link_bench handshake <sessions>\n");
  return 2;
}
