// The simulated phone app: a server on 127.0.0.1 that plays the phone's side of the tunnel
// protocol on a thread of its own, with blocking sockets. It checks the PC's control hello
// (unwraps the AES key, decrypts and checks the token), answers with a sealed control reply
// and status notices, checks the data hello, answers with a sealed data reply and then
// relays framed IPv4 packets: it echoes them or answers ICMP echo requests. A hello that
// does not check out is rejected by closing the connection.
//
// A script sets the faults the tests need: wrong tags, any status, closes before or after
// each reply, a control channel closed while packets flow, replies and frames sent one
// byte at a time or coalesced with the data reply, frames of any length, stalls (before
// every reply, or before the data reply alone) and notices of any kind. Sessions are
// served one after another until the simulator stops.
#pragma once

#include "support/basic_types.h"

enum PhoneSimCloseAt : u32 {
  kSimCloseNever = 0,
  kSimCloseBeforeControlReply = 1,  // the control hello was read and checked
  kSimCloseAfterControlReply = 2,   // the control channel closes behind its reply
  kSimCloseBeforeDataReply = 3,
  kSimCloseAfterDataReply = 4,      // the data channel closes behind its reply
};

enum PhoneSimRelay : u32 {
  kSimRelayEcho = 0,  // every frame goes back unchanged
  kSimRelayPing = 1,  // ICMP echo requests are answered; other packets are dropped
  kSimRelaySink = 2,  // frames are counted and dropped
};

const u32 kSimMaxNotices = 8;
const u32 kSimMaxFrames = 16;
const u32 kSimStallForever = 0xFFFFFFFFu;

struct PhoneSimNotice {
  u8 kind;
  u32 value;
};

struct PhoneSimScript {
  u8 controlReplyBadTag;
  u8 dataReplyBadTag;
  u8 dataStatus;   // byte 0 of the data reply
  u8 zeroDataKey;  // answer with sixteen zero bytes: the PC's own session key serves
  u8 sessionByte;
  u32 gatewayBe;   // network order
  u32 closeAt;     // PhoneSimCloseAt
  u32 closeControlAfterFrames;  // close the control channel once this many frames came; 0: never
  u8 splitBytes;   // replies, notices and frames leave one byte per send
  u32 stallMs;     // pause before each reply; kSimStallForever holds until the stop
  u32 dataStallMs; // a further pause before the data reply alone, kSimStallForever as well
  u32 noticeCount;
  PhoneSimNotice notices[kSimMaxNotices];  // behind the control reply, in the same write
  u32 earlyFrameCount;
  u16 earlyFrames[kSimMaxFrames];  // lengths of frames sent in the same write as the data reply
  u32 laterFrameCount;
  u16 laterFrames[kSimMaxFrames];  // lengths of frames sent in a write of their own, after it
  u32 laterFramesDelayMs;
  u32 relay;  // PhoneSimRelay
};

// Status 0, session byte 0x5A, gateway 10.0.0.1, echo, no faults.
void PhoneSimScriptDefaults(PhoneSimScript* script);

// What the simulator saw, for the tests.
struct PhoneSimReport {
  u32 controlConnections;
  u32 dataConnections;
  u32 controlChecks;      // control hellos that checked out
  u32 lastControlCheck;   // PhoneHelloCheck of the last control hello
  u32 dataChecks;
  u32 lastDataCheck;      // PhoneHelloCheck of the last data hello
  u8 sessionKeyFound;     // the zero-key answer found the PC's key from the hello
  u32 dataHelloCount;     // the count field of the last data hello
  u8 dataSessionByte;     // the session byte the last data hello echoed
  u32 dataRepliesSent;
  u32 framesReceived;
  u32 framesSent;         // scripted and relayed
  u32 lastFrameLength;
  u32 sessionsEnded;
};

struct PhoneSim;

// The scripted frames' payloads: byte i of frame index (early frames first) is
// (index * 29 + i) & 0xFF.
void PhoneSimFramePayload(u32 index, u32 length, u8* out);

// Copies the script; NULL when the simulator's key does not import.
PhoneSim* PhoneSimNew(const PhoneSimScript* script);
// Listens on 127.0.0.1:port (0: any free port) and starts serving; false when the port
// cannot be bound.
bool PhoneSimStart(PhoneSim* sim, u16 port);
u16 PhoneSimPort(const PhoneSim* sim);
// Ends the thread and closes every socket; a stall ends with it.
void PhoneSimStop(PhoneSim* sim);
void PhoneSimFree(PhoneSim* sim);  // stops first; NULL allowed
PhoneSimReport PhoneSimGetReport(PhoneSim* sim);
// Waits up to timeoutMs for at least that many ended sessions; true when they ended.
bool PhoneSimWaitSessionsEnded(PhoneSim* sim, u32 count, u32 timeoutMs);
