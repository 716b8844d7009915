// Sealing of the tunnel's hellos and hello replies: the leading bytes of each message are
// enciphered with Blowfish CFB-64 from a fixed IV, and a 32-bit tag inside that range proves
// the sender has the key. Every message starts again from the same IV, so one context
// serves any number of messages in any order. Also the maps between the reply codes of the
// data hello reply (SOCKS5 reply field) and Winsock error numbers.
#pragma once

#include "support/basic_types.h"

struct BlowfishKey;

struct SealContext {
  u32 ivLow;         // right half of the IV
  u32 ivHigh;        // left half of the IV
  BlowfishKey* key;  // owned
  u32* tag;          // the session's tag cell; not owned
};

// A 4-byte heap cell holding the tag in network order: its bytes are the tag's wire bytes.
u32* SealTagNew(u32 tag);
void SealTagFree(u32* cell);

// Takes over key, not the tag cell.
SealContext* SealContextNew(u32* tagCell, u32 ivLow, u32 ivHigh, BlowfishKey* key);
void SealContextFree(SealContext* seal);  // NULL allowed

// Seal: writes the tag into the message, then enciphers the leading bytes in place.
// Open: deciphers the leading bytes in place; true when the tag matches, and then the tag
// bytes read zero. A false open leaves the message deciphered for the caller to discard.
// The PC seals the hellos and opens the replies; the phone app does the opposite.
void SealControlHello(SealContext* seal, u8** message);      // 15 bytes, tag at 8
void SealDataHello(SealContext* seal, u8** message);         // 15 bytes, tag at 8
bool OpenControlHelloReply(SealContext* seal, u8** message);  // 47 bytes, tag at 40
bool OpenDataHelloReply(SealContext* seal, u8** message);     // 12 bytes, tag at 8
bool OpenControlHello(SealContext* seal, u8** message);
bool OpenDataHello(SealContext* seal, u8** message);
void SealControlHelloReply(SealContext* seal, u8** message);
void SealDataHelloReply(SealContext* seal, u8** message);

// Reply codes: byte 0 of the DataHelloReply.
enum ReplyCode : u8 {
  kReplySucceeded = 0,
  kReplyGeneralFailure = 1,
  kReplyNotAllowed = 2,
  kReplyNetworkUnreachable = 3,
  kReplyHostUnreachable = 4,
  kReplyConnectionRefused = 5,
  kReplyTtlExpired = 6,
};

// The Winsock error numbers the maps use.
constexpr int kWsaEAccess = 10013;
constexpr int kWsaEFault = 10014;
constexpr int kWsaENetUnreach = 10051;
constexpr int kWsaETimedOut = 10060;
constexpr int kWsaEConnRefused = 10061;

int ReplyCodeToWsaError(u32 replyCode);  // 0 for success; unknown codes give WSAEFAULT
u8 WsaErrorToReplyCode(int wsaError);    // unknown errors, 0 included, give 1
