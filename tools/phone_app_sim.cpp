/*
 * Plays the phone's side of the tunnel on a worker thread. PhoneSimStart binds a loopback listener
 * and launches Run, which accepts one control connection at a time and hands it to ServeSession.
 * ServeSession checks the control hello and sends the sealed reply with the scripted notices.
 * ServeData then accepts the data connection, checks its hello, sends the data reply with the
 * early and later frames, and enters RelayLoop. Each wait on a socket goes through WaitAny, which
 * polls in short select slices so that the stop flag set by PhoneSimStop ends it within one slice.
 * The report changes only through Update, under the lock, while the socket fields and frame
 * buffers belong to the worker alone.
 */
#include "tools/phone_app_sim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <event2/util.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#endif

#include "tools/phone_sim_crypto.h"
#include "tunnel/hello_token.h"
#include "tunnel/message_seal.h"
#include "tunnel/tunnel_crypto.h"
#include "tunnel/tunnel_message.h"

namespace {

typedef evutil_socket_t Sock;
const Sock kNoSock = static_cast<Sock>(EVUTIL_INVALID_SOCKET);

#ifdef MSG_NOSIGNAL
const int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, not a signal
#else
const int kSendFlags = 0;
#endif

// Length of one select slice and of one Stall step, so it bounds how long a waiting loop takes to
// notice a stop.
const u32 kPollMs = 10;
// A frame is a two-byte big-endian length followed by at most 65535 payload bytes.
const u32 kMaxFrameBytes = 2 + 65535;

}  // namespace

// The script is copied in once and never changed. While the worker runs, stop is the only field
// the caller's thread writes.
struct PhoneSim {
  PhoneSimScript script;
  PhoneSimCrypto* crypto;
  // A nonblocking loopback listener; kNoSock until PhoneSimStart succeeds, and again after
  // PhoneSimStop.
  Sock listener;
  u16 port;
  std::thread thread;
  // Every wait loop of the worker reads it; PhoneSimStop sets it before joining.
  std::atomic<bool> stop;
  std::mutex lock;
  std::condition_variable changed;
  PhoneSimReport report;  // under lock
  // The session being served; touched by the thread only.
  Sock control;
  Sock data;
  // The 4096 spare bytes keep room for a read even while an incomplete largest frame (up to 65536
  // bytes) is still buffered.
  u8 frameIn[kMaxFrameBytes + 4096];
  // Counts the buffered bytes not yet parsed; RelayLoop resets it on entry.
  u32 frameInLength;
  u8 frameOut[kMaxFrameBytes];
};

namespace {

void SleepMs(u32 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Resets the handle to kNoSock, so a second close does nothing and WaitAny skips the socket.
void CloseSock(Sock* s) {
  if (*s == kNoSock) return;
  evutil_closesocket(*s);
  *s = kNoSock;
}

// Runs change under the lock, then notifies after the lock is released so that
// PhoneSimWaitSessionsEnded re-evaluates its predicate.
template <typename F>
void Update(PhoneSim* sim, F change) {
  {
    std::lock_guard<std::mutex> guard(sim->lock);
    change(&sim->report);
  }
  sim->changed.notify_all();
}

// Pauses in slices so that a stop ends the pause; false when stopped.
bool Stall(PhoneSim* sim, u32 ms) {
  u32 waited = 0;
  while (!sim->stop.load()) {
    // With kSimStallForever the limit is never reached, so only a stop ends the pause. Example: ms
    // 25 returns after three 10 ms sleeps (waited 30); ms 0 returns at once.
    if (ms != kSimStallForever && waited >= ms) return true;
    SleepMs(kPollMs);
    waited += kPollMs;
  }
  return false;
}

// Waits until one of the sockets can be read (or written, with forWrite); returns its index,
// or -1 when the simulator stops.
int WaitAny(PhoneSim* sim, const Sock* socks, int n, bool forWrite) {
  while (!sim->stop.load()) {
    fd_set set;
    FD_ZERO(&set);
    // kNoSock entries are skipped, so callers can pass closed channels; highest supplies select's
    // first argument.
    Sock highest = 0;
    bool any = false;
    for (int i = 0; i < n; ++i) {
      if (socks[i] == kNoSock) continue;
      FD_SET(socks[i], &set);
      if (socks[i] > highest) highest = socks[i];
      any = true;
    }
    // With no open socket left there is nothing to wait on; this is how Hold ends once both
    // channels are closed.
    if (!any) return -1;
    timeval tv = {0, static_cast<long>(kPollMs * 1000)};
    int r = select(static_cast<int>(highest + 1), forWrite ? nullptr : &set,
                   forWrite ? &set : nullptr, nullptr, &tv);
    // A timeout or a select error just loops and rechecks the stop flag.
    if (r <= 0) continue;
    for (int i = 0; i < n; ++i) {
      // The lowest ready index wins, so when both are ready the first socket is served first.
      if (socks[i] != kNoSock && FD_ISSET(socks[i], &set)) return i;
    }
  }
  return -1;
}

// Reads exactly n bytes; false at the end of the stream, an error or the stop.
bool RecvExact(PhoneSim* sim, Sock s, u8* out, u32 n) {
  u32 got = 0;
  while (got < n) {
    if (WaitAny(sim, &s, 1, false) < 0) return false;
    int k = static_cast<int>(recv(s, reinterpret_cast<char*>(out + got),
                                  static_cast<int>(n - got), 0));
    // A result of 0 means the peer closed before n bytes arrived.
    if (k == 0) return false;
    if (k < 0) {
      int e = evutil_socket_geterror(s);
      if (e == EAGAIN || e == 10035) continue;
      return false;
    }
    got += static_cast<u32>(k);
  }
  return true;
}

// Tries the send first. On a would-block it waits for writability through WaitAny, so a stop ends
// a send stuck on a full buffer. Any other error gives false.
bool SendRaw(PhoneSim* sim, Sock s, const u8* data, u32 n) {
  u32 sent = 0;
  while (sent < n) {
    int k = static_cast<int>(send(s, reinterpret_cast<const char*>(data + sent),
                                  static_cast<int>(n - sent), kSendFlags));
    if (k < 0) {
      int e = evutil_socket_geterror(s);
      if (e != EAGAIN && e != 10035) return false;
      if (WaitAny(sim, &s, 1, true) < 0) return false;
      continue;
    }
    sent += static_cast<u32>(k);
  }
  return true;
}

// Sends as the script says: at once, or one byte per send with a pause between, so that
// every byte arrives in a read of its own.
bool SendScripted(PhoneSim* sim, Sock s, const u8* data, u32 n) {
  if (sim->script.splitBytes == 0) return SendRaw(sim, s, data, n);
  for (u32 i = 0; i < n; ++i) {
    if (!SendRaw(sim, s, data + i, 1)) return false;
    SleepMs(2);
  }
  return true;
}

// Accepted sockets are made nonblocking to suit the wait loops. TCP_NODELAY keeps small sends,
// such as the one-byte sends of split mode, from being held back for coalescing.
void Prepare(Sock s) {
  evutil_make_socket_nonblocking(s);
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Accepts the next connection while watching the control channel for its end; kNoSock
// when the control channel closed first or the simulator stops.
Sock AcceptNext(PhoneSim* sim, bool watchControl) {
  for (;;) {
    // Slot 1 is kNoSock when control is not watched, so only the listener is waited on.
    Sock socks[2] = {sim->listener, watchControl ? sim->control : kNoSock};
    int which = WaitAny(sim, socks, 2, false);
    if (which < 0) return kNoSock;
    if (which == 1) {
      u8 scratch[64];
      int k = static_cast<int>(recv(sim->control, reinterpret_cast<char*>(scratch),
                                    sizeof scratch, 0));
      if (k > 0) continue;  // the PC sends nothing more here; bytes are dropped
      if (k < 0) {
        int e = evutil_socket_geterror(sim->control);
        if (e == EAGAIN || e == 10035) continue;
      }
      // An orderly close (0) or a hard error on control ends the wait for the next connection.
      return kNoSock;
    }
    Sock s = accept(sim->listener, nullptr, nullptr);
    // A failed accept is retried at the next ready signal.
    if (s == kNoSock) continue;
    Prepare(s);
    return s;
  }
}

// Waits until the peer has closed every open channel of the session, or the stop.
void Hold(PhoneSim* sim) {
  // Reads and discards whatever the PC still sends. Each channel is closed on its end or on a hard
  // error; once both are kNoSock, WaitAny returns -1.
  for (;;) {
    Sock socks[2] = {sim->control, sim->data};
    int which = WaitAny(sim, socks, 2, false);
    if (which < 0) return;
    Sock* s = which == 0 ? &sim->control : &sim->data;
    u8 scratch[4096];
    int k = static_cast<int>(recv(*s, reinterpret_cast<char*>(scratch), sizeof scratch, 0));
    if (k > 0) continue;
    if (k < 0) {
      int e = evutil_socket_geterror(*s);
      if (e == EAGAIN || e == 10035) continue;
    }
    CloseSock(s);
  }
}

// Sums big-endian 16-bit words, folds the carries back in and inverts the result. An odd last byte
// counts as the high byte of a word. Example: bytes 45 00 00 1C give 0x451C, and the result is
// 0xBAE3.
u16 Checksum(const u8* p, u32 n) {
  u32 sum = 0;
  for (u32 i = 0; i + 1 < n; i += 2) sum += static_cast<u32>((p[i] << 8) | p[i + 1]);
  if (n % 2 != 0) sum += static_cast<u32>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<u16>(~sum);
}

// An ICMP echo reply to the IPv4 echo request in packet, into out; 0 when it is none.
u32 BuildEchoReply(const u8* packet, u32 length, u8* out) {
  // Needs a minimal 20-byte header with version 4 in the high nibble of byte 0.
  if (length < 20 || (packet[0] >> 4) != 4) return 0;
  // The low nibble counts 32-bit words, so 5 gives 20 bytes.
  u32 headerLength = (packet[0] & 0x0F) * 4u;
  u32 total = WireLoadU16Be(packet + 2);
  // The total length in bytes 2-3 must fit the buffer and leave room for the 8-byte ICMP header.
  if (headerLength < 20 || total > length || total < headerLength + 8) return 0;
  // Protocol 1 is ICMP and type 8 is echo request; any other packet gets no reply.
  if (packet[9] != 1 || packet[headerLength] != 8) return 0;
  memcpy(out, packet, total);
  // Swaps source (bytes 12-15) and destination (bytes 16-19), sets the TTL to 64, and recomputes
  // the header checksum over a zeroed checksum field.
  memcpy(out + 12, packet + 16, 4);
  memcpy(out + 16, packet + 12, 4);
  out[8] = 64;
  out[10] = out[11] = 0;
  WireStoreU16Be(out + 10, Checksum(out, headerLength));
  u8* icmp = out + headerLength;
  // Type 0 is echo reply. Identifier, sequence and data stay as copied, and the checksum covers
  // total - headerLength bytes.
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  WireStoreU16Be(icmp + 2, Checksum(icmp, total - headerLength));
  return total;
}

// The frame counts as sent only after all of its bytes went out. length must stay within 65535 to
// fit the prefix and frameOut.
bool SendFrame(PhoneSim* sim, const u8* payload, u32 length) {
  WireStoreU16Be(sim->frameOut, static_cast<u16>(length));
  if (length > 0) memcpy(sim->frameOut + 2, payload, length);
  if (!SendScripted(sim, sim->data, sim->frameOut, length + 2)) return false;
  Update(sim, [](PhoneSimReport* r) { r->framesSent++; });
  return true;
}

void Relay(PhoneSim* sim, const u8* payload, u32 length) {
  // kSimRelaySink and any unknown value take the default branch, dropping a frame that RelayLoop
  // has already counted.
  switch (sim->script.relay) {
    case kSimRelayEcho:
      SendFrame(sim, payload, length);
      break;
    case kSimRelayPing: {
      // Static, so the 64 KiB buffer does not sit on the worker thread's stack.
      static u8 reply[65536];
      u32 n = BuildEchoReply(payload, length, reply);
      if (n > 0) SendFrame(sim, reply, n);
      break;
    }
    default:
      break;
  }
}

// Relays the frames of the data channel until either channel ends.
void RelayLoop(PhoneSim* sim) {
  // Leftover bytes from an earlier session are discarded.
  sim->frameInLength = 0;
  u32 frames = 0;
  for (;;) {
    Sock socks[2] = {sim->control, sim->data};
    int which = WaitAny(sim, socks, 2, false);
    if (which < 0) return;
    if (which == 0) {
      u8 scratch[256];
      int k = static_cast<int>(recv(sim->control, reinterpret_cast<char*>(scratch),
                                    sizeof scratch, 0));
      if (k > 0) continue;
      if (k < 0) {
        int e = evutil_socket_geterror(sim->control);
        if (e == EAGAIN || e == 10035) continue;
      }
      return;  // the PC ended the session
    }
    // Appends to any incomplete frame already buffered.
    u32 room = sizeof sim->frameIn - sim->frameInLength;
    int k = static_cast<int>(recv(sim->data, reinterpret_cast<char*>(sim->frameIn +
                                                                      sim->frameInLength),
                                  static_cast<int>(room), 0));
    if (k == 0) return;
    if (k < 0) {
      int e = evutil_socket_geterror(sim->data);
      if (e == EAGAIN || e == 10035) continue;
      return;
    }
    sim->frameInLength += static_cast<u32>(k);
    u32 at = 0;
    // Parses every complete frame. Example: the 7 bytes 00 03 a b c 00 05 yield a 3-byte frame (at
    // becomes 5); the next frame needs 7 bytes but only 2 remain, so 00 05 is kept.
    while (sim->frameInLength - at >= 2) {
      u32 length = WireLoadU16Be(sim->frameIn + at);
      if (sim->frameInLength - at < 2 + length) break;
      // The payload points into frameIn and stays valid through Relay, because the memmove runs
      // only after this loop.
      const u8* payload = sim->frameIn + at + 2;
      at += 2 + length;
      ++frames;
      Update(sim, [length](PhoneSimReport* r) {
        r->framesReceived++;
        r->lastFrameLength = length;
      });
      Relay(sim, payload, length);
      if (sim->script.closeControlAfterFrames != 0 &&
          frames == sim->script.closeControlAfterFrames) {
        // Data keeps flowing while WaitAny now skips control. frames only grows, so the equality
        // holds once.
        CloseSock(&sim->control);
      }
    }
    // Moves the incomplete tail to the front so that the next recv continues it.
    memmove(sim->frameIn, sim->frameIn + at, sim->frameInLength - at);
    sim->frameInLength -= at;
  }
}

// Appends the scripted frames [first, first + count) to out; returns the new length.
u32 AppendFrames(u8* out, u32 length, const u16* lengths, u32 count, u32 firstIndex) {
  for (u32 i = 0; i < count; ++i) {
    WireStoreU16Be(out + length, lengths[i]);
    // Later frames pass earlyFrameCount as firstIndex, so their numbering continues after the
    // early ones.
    PhoneSimFramePayload(firstIndex + i, lengths[i], out + length + 2);
    length += 2u + lengths[i];
  }
  return length;
}

void ServeData(PhoneSim* sim, const u8 dataKey[16]) {
  const PhoneSimScript& script = sim->script;
  // Control is watched while waiting, so a PC that closes control first ends the wait.
  sim->data = AcceptNext(sim, true);
  if (sim->data == kNoSock) return;
  Update(sim, [](PhoneSimReport* r) { r->dataConnections++; });
  u8 hello[kHelloMessageSize];
  if (!RecvExact(sim, sim->data, hello, kHelloMessageSize)) return;
  // Built from dataKey and freed on every path before any reply bytes leave.
  SealContext* seal = PhoneSimSessionSealNew(sim->crypto, dataKey);
  PhoneDataHello parsed;
  memset(&parsed, 0, sizeof parsed);
  PhoneHelloCheck check = PhoneSimOpenDataHello(seal, hello, script.sessionByte, &parsed);
  Update(sim, [&](PhoneSimReport* r) {
    r->lastDataCheck = check;
    r->dataHelloCount = parsed.count;
    r->dataSessionByte = parsed.sessionByte;
    if (check == kPhoneHelloOk) r->dataChecks++;
  });
  if (check != kPhoneHelloOk || script.closeAt == kSimCloseBeforeDataReply) {
    SealContextFree(seal);
    CloseSock(&sim->data);
    return;
  }
  // The reply and the early frames leave in one write.
  static u8 out[kDataHelloReplySize + kSimMaxFrames * (2 + 65535)];
  PhoneSimBuildDataReply(seal, script.dataStatus, out);
  SealContextFree(seal);
  // Flipping one bit after sealing leaves a well-formed reply whose tag no longer matches its
  // content.
  if (script.dataReplyBadTag != 0) out[kDataReplyTagOffset] ^= 0x01;
  u32 length = AppendFrames(out, kDataHelloReplySize, script.earlyFrames,
                            script.earlyFrameCount, 0);
  // stallMs and dataStallMs add up; a stop during either abandons the reply.
  if (!Stall(sim, script.stallMs) || !Stall(sim, script.dataStallMs)) return;
  if (!SendScripted(sim, sim->data, out, length)) return;
  Update(sim, [&](PhoneSimReport* r) {
    r->dataRepliesSent++;
    r->framesSent += script.earlyFrameCount;
  });
  if (script.closeAt == kSimCloseAfterDataReply) {
    CloseSock(&sim->data);
    return;
  }
  if (script.laterFrameCount > 0) {
    if (!Stall(sim, script.laterFramesDelayMs)) return;
    // Reuses out from offset 0.
    length = AppendFrames(out, 0, script.laterFrames, script.laterFrameCount,
                          script.earlyFrameCount);
    if (!SendScripted(sim, sim->data, out, length)) return;
    Update(sim, [&](PhoneSimReport* r) { r->framesSent += script.laterFrameCount; });
  }
  RelayLoop(sim);
}

// Every early return leaves the cleanup to Run, which holds the session and then closes both
// channels.
void ServeSession(PhoneSim* sim) {
  const PhoneSimScript& script = sim->script;
  u8 hello[kHelloMessageSize];
  if (!RecvExact(sim, sim->control, hello, kHelloMessageSize)) return;
  PhoneControlHello parsed;
  memset(&parsed, 0, sizeof parsed);
  PhoneHelloCheck check =
      PhoneSimOpenControlHello(sim->crypto, hello, TunnelSystemTimeMs(), &parsed);
  Update(sim, [&](PhoneSimReport* r) {
    r->lastControlCheck = check;
    if (check == kPhoneHelloOk) r->controlChecks++;
  });
  if (check != kPhoneHelloOk || script.closeAt == kSimCloseBeforeControlReply) {
    CloseSock(&sim->control);  // a bad hello is rejected by closing
    return;
  }

  u8 dataKey[16];
  u8 replyKey[16];
  // With zeroDataKey the reply carries sixteen zero bytes, and the data key is the PC's own
  // session key recovered from the hello. If that key is not found, control is closed.
  if (script.zeroDataKey != 0) {
    bool found = PhoneSimFindSessionKey(sim->crypto, &parsed, dataKey);
    Update(sim, [found](PhoneSimReport* r) { r->sessionKeyFound = found ? 1 : 0; });
    if (!found) {
      CloseSock(&sim->control);
      return;
    }
    memset(replyKey, 0, sizeof replyKey);
  } else {
    // An all-zero random key is drawn again, so a zero reply key occurs only in the zeroDataKey
    // case.
    do {
      CryptoRandom(dataKey, sizeof dataKey);
    } while (dataKey[0] == 0 && memcmp(dataKey, dataKey + 1, 15) == 0);
    memcpy(replyKey, dataKey, sizeof replyKey);
  }
  u8 out[kControlHelloReplySize + kSimMaxNotices * kStatusNoticeSize];
  PhoneSimBuildControlReply(sim->crypto, replyKey, script.gatewayBe, script.sessionByte, out);
  if (script.controlReplyBadTag != 0) out[kControlReplyTagOffset] ^= 0x01;
  u32 length = kControlHelloReplySize;
  // At most kSimMaxNotices notices are written, whatever noticeCount says. Each notice is zeroed
  // first, so unset bytes read 0.
  for (u32 i = 0; i < script.noticeCount && i < kSimMaxNotices; ++i) {
    u8* notice = out + length;
    memset(notice, 0, kStatusNoticeSize);
    notice[kNoticeKindOffset] = script.notices[i].kind;
    WireStoreU32Be(notice + kNoticeValueOffset, script.notices[i].value);
    length += kStatusNoticeSize;
  }
  if (!Stall(sim, script.stallMs)) return;
  if (!SendScripted(sim, sim->control, out, length)) return;
  if (script.closeAt == kSimCloseAfterControlReply) {
    CloseSock(&sim->control);
    return;
  }
  // After a tampered control reply no data connection is served; the session waits in Hold.
  if (script.controlReplyBadTag != 0) return;
  ServeData(sim, dataKey);
}

// Sessions run strictly one after another. A further control connection waits in the listen
// backlog until the current session ends.
void Run(PhoneSim* sim) {
  while (!sim->stop.load()) {
    sim->control = AcceptNext(sim, false);
    if (sim->control == kNoSock) break;
    Update(sim, [](PhoneSimReport* r) { r->controlConnections++; });
    ServeSession(sim);
    // Whatever the script did, the session lasts until the PC has closed its side.
    Hold(sim);
    CloseSock(&sim->control);
    CloseSock(&sim->data);
    // Counted only after both channels are closed, so a waiter is woken with the sockets already
    // gone.
    Update(sim, [](PhoneSimReport* r) { r->sessionsEnded++; });
  }
  // Covers a stop that interrupted a session.
  CloseSock(&sim->control);
  CloseSock(&sim->data);
}

}  // namespace

void PhoneSimScriptDefaults(PhoneSimScript* script) {
  // Zeroing leaves closeAt at kSimCloseNever, no stalls and no frames or notices.
  memset(script, 0, sizeof *script);
  script->sessionByte = 0x5A;
  script->gatewayBe = htonl(0x0A000001);
  script->relay = kSimRelayEcho;
}

void PhoneSimFramePayload(u32 index, u32 length, u8* out) {
  // Example: index 1 with length 3 gives 29, 30, 31; index 9 starts at 261 & 0xFF = 5.
  for (u32 i = 0; i < length; ++i) out[i] = static_cast<u8>(index * 29 + i);
}

PhoneSim* PhoneSimNew(const PhoneSimScript* script) {
  PhoneSimCrypto* crypto = PhoneSimCryptoNew();
  if (crypto == nullptr) return nullptr;
  PhoneSim* sim = new PhoneSim();
  sim->script = *script;
  sim->crypto = crypto;
  sim->listener = kNoSock;
  sim->control = kNoSock;
  sim->data = kNoSock;
  sim->stop = false;
  memset(&sim->report, 0, sizeof sim->report);
  return sim;
}

bool PhoneSimStart(PhoneSim* sim, u16 port) {
  // Port 0 lets the system choose; getsockname then reads back the bound port for PhoneSimPort.
  sim->listener = socket(AF_INET, SOCK_STREAM, 0);
  if (sim->listener == kNoSock) return false;
  // Address reuse lets a fixed port be bound again soon after an earlier simulator closed it.
  evutil_make_listen_socket_reuseable(sim->listener);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
#ifdef _WIN32
  int length = sizeof a;
#else
  socklen_t length = sizeof a;
#endif
  if (bind(sim->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(sim->listener, 8) != 0 ||
      getsockname(sim->listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    CloseSock(&sim->listener);
    return false;
  }
  // Nonblocking, so an accept on the worker thread cannot block it.
  evutil_make_socket_nonblocking(sim->listener);
  sim->port = ntohs(a.sin_port);
  sim->stop = false;
  sim->thread = std::thread(Run, sim);
  return true;
}

u16 PhoneSimPort(const PhoneSim* sim) { return sim->port; }

// The listener closes only after the join, since the worker may still be waiting on it. A second
// call finds no joinable thread and a listener already at kNoSock.
void PhoneSimStop(PhoneSim* sim) {
  sim->stop = true;
  if (sim->thread.joinable()) sim->thread.join();
  CloseSock(&sim->listener);
}

void PhoneSimFree(PhoneSim* sim) {
  if (sim == nullptr) return;
  PhoneSimStop(sim);
  PhoneSimCryptoFree(sim->crypto);
  delete sim;
}

// Returns a copy taken under the lock.
PhoneSimReport PhoneSimGetReport(PhoneSim* sim) {
  std::lock_guard<std::mutex> guard(sim->lock);
  return sim->report;
}

bool PhoneSimWaitSessionsEnded(PhoneSim* sim, u32 count, u32 timeoutMs) {
  std::unique_lock<std::mutex> guard(sim->lock);
  // The predicate is checked before any wait, so a count already reached returns true at once;
  // spurious wakeups are absorbed by the predicate loop.
  return sim->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                               [&] { return sim->report.sessionsEnded >= count; });
}
