// The fixed-size messages of the tunnel protocol between the PC and the phone app, the hello
// blob inside the control hello, the allocation helpers of the message buffers, and the
// record kinds for a SOCKS5-style exchange and for datagrams that nothing sends yet.
//
// Each session uses two TCP connections to the phone app's forwarded port. Control channel:
// the PC sends a control hello (356 bytes), the phone answers with a control hello reply
// (48 bytes), then any number of status notices (8 bytes). Data channel, opened after the
// control reply was accepted: the PC sends a data hello (356 bytes), the phone answers with
// a data hello reply (12 bytes), and right behind it both sides exchange framed IPv4
// packets.
//
// Integers on the wire are big-endian, except the hello's nonce, the two length fields of
// the hello blob and the time inside the hello token, which are little-endian.
#pragma once

#include "support/basic_types.h"

struct bufferevent;
struct evbuffer;

// Control and data HelloMessage, sent by the PC. Bytes 0..14 are sealed.
constexpr u32 kHelloMessageSize = 356;
constexpr u32 kHelloNonceOffset = 0;         // u32 LE, rand()
constexpr u32 kHelloBlobLengthOffset = 4;    // control: u32 BE blob length n
constexpr u32 kHelloCountOffset = 4;         // data: u32 BE data-hello count
constexpr u32 kHelloTagOffset = 8;           // seal tag, as stored
constexpr u32 kHelloVersionOffset = 12;      // control: u16 BE 1; data: 0
constexpr u32 kHelloKindOffset = 14;         // kHelloKindControl or kHelloKindData
constexpr u32 kHelloSessionByteOffset = 15;  // data: byte 47 of the control reply
constexpr u32 kHelloDigestOffset = 16;       // control: SHA-1 of the session key
constexpr u32 kHelloDigestSize = 20;
constexpr u32 kHelloBlobOffset = 56;         // control: the hello blob, then zeros
constexpr u32 kHelloBlobMax = 300;
constexpr u16 kHelloControlVersion = 1;
constexpr u8 kHelloKindControl = 0;
constexpr u8 kHelloKindData = 6;

// ControlHelloReply, sent by the phone. Bytes 0..46 are sealed, byte 47 is in the clear.
constexpr u32 kControlHelloReplySize = 48;
constexpr u32 kControlReplyKeyOffset = 0;  // 16-byte data key; all zero: the PC's session key
constexpr u32 kControlReplyKeySize = 16;
constexpr u32 kControlReplyGatewayOffset = 28;  // IPv4 address, network order
constexpr u32 kControlReplyTagOffset = 40;
constexpr u32 kControlReplySessionByteOffset = 47;

// DataHelloReply, sent by the phone; all 12 bytes are sealed.
constexpr u32 kDataHelloReplySize = 12;
constexpr u32 kDataReplyStatusOffset = 0;  // kReplySucceeded or a reply code
constexpr u32 kDataReplyTagOffset = 8;

// StatusNotice, sent by the phone on the control channel after its reply; in the clear.
constexpr u32 kStatusNoticeSize = 8;
constexpr u32 kNoticeKindOffset = 0;
constexpr u32 kNoticeValueOffset = 4;  // u32 BE
constexpr u8 kNoticeStatus = 1;

// HelloBlob: [u16 LE k][k bytes wrapped AES key][u8 16][16-byte counter block]
// [u32 LE m][m bytes token under AES-128-CTR]; k + m + 23 bytes.
constexpr u32 kHelloBlobOverhead = 23;
constexpr u32 kHelloCounterBlockSize = 16;
// HelloToken: [u8 8][u64 LE creation time, ms since 1970][u8 8][8 random bytes].
constexpr u32 kHelloTokenSize = 18;

// Byte-order helpers for the fields above.
inline void WireStoreU16Be(u8* p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
inline void WireStoreU16Le(u8* p, u16 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}
inline void WireStoreU32Be(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}
inline void WireStoreU32Le(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
  p[2] = (u8)(v >> 16);
  p[3] = (u8)(v >> 24);
}
inline void WireStoreU64Le(u8* p, u64 v) {
  for (u32 i = 0; i < 8; ++i) p[i] = (u8)(v >> (8 * i));
}
inline u16 WireLoadU16Be(const u8* p) { return (u16)((p[0] << 8) | p[1]); }
inline u16 WireLoadU16Le(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
inline u32 WireLoadU32Be(const u8* p) {
  return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}
inline u32 WireLoadU32Le(const u8* p) {
  return p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}
inline u64 WireLoadU64Le(const u8* p) {
  u64 v = 0;
  for (u32 i = 0; i < 8; ++i) v |= (u64)p[i] << (8 * i);
  return v;
}

// Message buffers. The data hello and the data reply come from the message pools when they
// exist, otherwise from the heap; released buffers go back zeroed. Allocation failures are
// fatal (kErrorMalloc).
// The hellos in the clear, into a zeroed kHelloMessageSize buffer; the seal adds the tag.
// Control: nonce, blob length, version 1, kind, the session key's SHA-1 digest and the blob
// (at most kHelloBlobMax bytes). Data: nonce, data-hello count, kind, session byte.
void ControlHelloFill(u8* message, u32 nonce, const u8 digest[kHelloDigestSize], const u8* blob,
                      u32 blobLength);
void DataHelloFill(u8* message, u32 nonce, u32 count, u8 sessionByte);
u8* HelloMessageNew(void);                  // zeroed kHelloMessageSize bytes
void HelloMessageRelease(u8* message);
u8* DataHelloReplyNew(void);                // zeroed kDataHelloReplySize bytes
void DataHelloReplyRelease(u8* reply);
// Creates both pools when they do not exist yet (ObjectPoolNew's rules for the arguments).
void MessagePoolsInit(u32 target, u32 capacity, bool preload);
void MessagePoolsFree(void);

// Moves every byte of the bufferevent's input to the end of destination.
void BufferEventTakeInput(bufferevent* source, evbuffer* destination);

// Record kinds for a SOCKS5-style exchange and for datagrams. Each writer sends the record
// with bufferevent_write (a failure is fatal, kErrorBufferEvent); each free function accepts
// NULL and frees the owned buffer first.
struct SocksGreeting {
  u8 version;
  u8 methodCount;
  u8* methods;  // methodCount bytes; owned
};
SocksGreeting* SocksGreetingNew(void);
void SocksGreetingWrite(const SocksGreeting* greeting, bufferevent* bev);  // [ver][n][methods]
void SocksGreetingFree(SocksGreeting* greeting);

enum SocksAddressType : u8 {
  kSocksAddressIpv4 = 1,
  kSocksAddressDomain = 3,
  kSocksAddressIpv6 = 4,
};

struct SocksRequest {
  u8 version;
  u8 command;
  u8 reserved;
  u8 addressType;    // SocksAddressType
  u8 addressLength;  // bytes of a domain name
  u8* address;       // owned
  u16 port;          // network order
};
SocksRequest* SocksRequestNew(void);
// [ver][cmd][rsv][type], a length byte for a domain name, the address, the port; another
// address type, or no address, is a failed check.
void SocksRequestWrite(const SocksRequest* request, bufferevent* bev);
void SocksRequestFree(SocksRequest* request);

struct SocksReply {
  u8 version;
  u8 reply;
  u8 reserved;
  u8 addressType;
  u8 addressLength;
  u8* address;  // owned
  u16 port;     // network order
};
SocksReply* SocksReplyNew(void);  // reserved 0, IPv4, length 4, no address, port 0
// As SocksRequestWrite for IPv4 and domain names only; no IPv4 address writes 0.0.0.0.
void SocksReplyWrite(const SocksReply* reply, bufferevent* bev);
void SocksReplyFree(SocksReply* reply);

struct Datagram {
  u16 first;          // the first five fields are the 11-byte header in wire order,
  u16 second;         // except payloadLength, which is held in host order
  u32 address;        // IPv4, network order
  u16 payloadLength;
  u8 flag;
  u8* payload;        // payloadCapacity bytes; owned
  u16 payloadCapacity;
};
constexpr u32 kDatagramHeaderSize = 11;
Datagram* DatagramNew(u16 capacity);
// The header with the length big-endian, then the payload; a length above the capacity is
// a failed check.
void DatagramWrite(const Datagram* datagram, bufferevent* bev);
void DatagramFree(Datagram* datagram);

struct LengthBlob {
  u16 length;
  u8* data;  // length bytes; not owned, so the record goes with RecordFree
};
LengthBlob* LengthBlobNew(void);
void LengthBlobWrite(const LengthBlob* blob, bufferevent* bev);  // [u16 BE length][data]

// buffer starts with a host-order u16 counting the bytes behind it; it is sent big-endian
// and restored afterwards.
void LengthFramedWrite(u8* buffer, bufferevent* bev);

// Two public resolvers, then extra when it is not 0 (network order); *count gets 2 or 3.
// Freed with RecordFree.
u32* DnsServerListNew(u32 extra, u32* count);

// Frees a record that owns no further buffer; NULL allowed.
void RecordFree(void* record);
