/*
 * Implements the sealing declared in the header. Each public seal or open operation supplies its
 * message kind's enciphered length and tag offset to one of two shared helpers, which copy the
 * tag, run the cipher pass and check the tag. The key, IV halves and tag cell all come from the
 * SealContext. The tag cell is read at every seal, so changing its contents changes what later
 * messages carry.
 */
#include "tunnel/message_seal.h"

#include <cstdlib>
#include <cstring>

#include "blowfish/blowfish.h"
#include "support/fatal.h"
#include "tunnel/tunnel_message.h"

namespace {

// Enciphered length and tag offset of each message kind.
constexpr u32 kHelloSealed = 15;
constexpr u32 kHelloTag = kHelloTagOffset;
constexpr u32 kControlReplySealed = 47;
constexpr u32 kControlReplyTag = kControlReplyTagOffset;
constexpr u32 kDataReplySealed = kDataHelloReplySize;
constexpr u32 kDataReplyTag = kDataReplyTagOffset;

// The tag is written before enciphering so that it is covered by the cipher. For a control hello
// it lands at byte 8 of the 15 enciphered bytes.
void SealBytes(SealContext* seal, u8* message, u32 n, u32 tagAt) {
  memcpy(message + tagAt, seal->tag, 4);
  BlowfishCfb64Encrypt(seal->key, seal->ivLow, seal->ivHigh, message, n, message);
}

// Deciphering must come first because the tag can only be compared in clear. For a control hello
// reply, bytes 0 to 46 are deciphered and bytes 40 to 43 are checked against the cell. On success
// those bytes are then zeroed.
bool OpenBytes(SealContext* seal, u8* message, u32 n, u32 tagAt) {
  BlowfishCfb64Decrypt(seal->key, seal->ivLow, seal->ivHigh, message, n, message);
  if (memcmp(message + tagAt, seal->tag, 4) != 0) return false;
  memset(message + tagAt, 0, 4);
  return true;
}

}  // namespace

// Storing the tag big-endian makes the cell's bytes the wire bytes on any host. For tag 0x01020304
// a memcpy of the cell yields 01 02 03 04.
u32* SealTagNew(u32 tag) {
  u32* cell = static_cast<u32*>(malloc(sizeof(u32)));
  if (cell == nullptr) FatalErrorCode(kErrorMalloc);
  WireStoreU32Be(reinterpret_cast<u8*>(cell), tag);
  return cell;
}

void SealTagFree(u32* cell) { free(cell); }

SealContext* SealContextNew(u32* tagCell, u32 ivLow, u32 ivHigh, BlowfishKey* key) {
  SealContext* seal = static_cast<SealContext*>(malloc(sizeof(SealContext)));
  if (seal == nullptr) FatalErrorCode(kErrorMalloc);
  seal->ivLow = ivLow;
  seal->ivHigh = ivHigh;
  seal->key = key;
  seal->tag = tagCell;
  return seal;
}

void SealContextFree(SealContext* seal) {
  if (seal == nullptr) return;
  BlowfishKeyFree(seal->key);
  free(seal);
}

void SealControlHello(SealContext* seal, u8** message) {
  SealBytes(seal, *message, kHelloSealed, kHelloTag);
}

void SealDataHello(SealContext* seal, u8** message) {
  SealBytes(seal, *message, kHelloSealed, kHelloTag);
}

bool OpenControlHelloReply(SealContext* seal, u8** message) {
  return OpenBytes(seal, *message, kControlReplySealed, kControlReplyTag);
}

bool OpenDataHelloReply(SealContext* seal, u8** message) {
  return OpenBytes(seal, *message, kDataReplySealed, kDataReplyTag);
}

bool OpenControlHello(SealContext* seal, u8** message) {
  return OpenBytes(seal, *message, kHelloSealed, kHelloTag);
}

bool OpenDataHello(SealContext* seal, u8** message) {
  return OpenBytes(seal, *message, kHelloSealed, kHelloTag);
}

void SealControlHelloReply(SealContext* seal, u8** message) {
  SealBytes(seal, *message, kControlReplySealed, kControlReplyTag);
}

void SealDataHelloReply(SealContext* seal, u8** message) {
  SealBytes(seal, *message, kDataReplySealed, kDataReplyTag);
}

// Network-unreachable and host-unreachable both map to WSAENETUNREACH. The reverse map turns that
// into host-unreachable, so code 3 comes back as 4 after a round trip.
int ReplyCodeToWsaError(u32 replyCode) {
  switch (replyCode) {
    case kReplySucceeded:
      return 0;
    case kReplyNotAllowed:
      return kWsaEAccess;
    case kReplyNetworkUnreachable:
    case kReplyHostUnreachable:
      return kWsaENetUnreach;
    case kReplyConnectionRefused:
      return kWsaEConnRefused;
    case kReplyTtlExpired:
      return kWsaETimedOut;
    default:  // general failure and every unknown code
      return kWsaEFault;
  }
}

u8 WsaErrorToReplyCode(int wsaError) {
  switch (wsaError) {
    case kWsaEAccess:
      return kReplyNotAllowed;
    case kWsaENetUnreach:
      return kReplyHostUnreachable;
    case kWsaETimedOut:
      return kReplyTtlExpired;
    case kWsaEConnRefused:
      return kReplyConnectionRefused;
    default:
      return kReplyGeneralFailure;
  }
}
