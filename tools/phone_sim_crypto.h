// The phone app's side of the tunnel's cryptography, for the simulated phone app: opening
// and checking the PC's hellos (the hello blob's wrapped AES key is unwrapped with the
// phone's RSA private key), recomputing the PC's session key from the hello, and building
// the sealed replies. Everything works in place on caller buffers of the wire sizes.
//
// The crypto layer is initialised on first use (CryptoInit, once per process).
#pragma once

#include "support/basic_types.h"

struct PhoneSimCrypto;
struct SealContext;

enum PhoneHelloCheck {
  kPhoneHelloOk = 0,
  kPhoneHelloBadTag,          // did not open with the seal's key and tag
  kPhoneHelloBadHeader,       // version, kind, reserved or padding bytes wrong
  kPhoneHelloBadBlob,         // blob lengths do not add up
  kPhoneHelloBadKey,          // the wrapped key does not unwrap to an AES-128 key
  kPhoneHelloBadToken,        // token layout
  kPhoneHelloBadTime,         // token time implausible for the phone's clock
  kPhoneHelloBadSessionByte,  // data hello with another session byte
};

// What the phone learns from a control hello that checks out.
struct PhoneControlHello {
  u32 nonce;
  u32 blobLength;
  u8 keyDigest[20];  // SHA-1 of the PC's session key
  u64 tokenTimeMs;
  u8 tokenRandom[8];
  u64 seed;          // the PC's session-key seed, from the token
};

struct PhoneDataHello {
  u32 nonce;
  u32 count;  // data hellos the PC's session had sent before
  u8 sessionByte;
};

// A token may be this old (a seed serves up to 24 hours) or this far ahead of the phone.
constexpr u64 kPhoneTokenMaxAgeMs = 86400000ull + 600000ull;
constexpr u64 kPhoneTokenMaxAheadMs = 600000ull;

// The build profile's seal values and the simulator's private key; NULL when the key does
// not import.
PhoneSimCrypto* PhoneSimCryptoNew(void);
PhoneSimCrypto* PhoneSimCryptoNewFrom(const u8* privateKeyDer, u32 privateKeyLength,
                                      const u8* sealKey, u32 sealKeyLength, u32 ivLow,
                                      u32 ivHigh, u32 tag);
void PhoneSimCryptoFree(PhoneSimCrypto* sim);  // NULL allowed

// Opens a 356-byte control hello in place with the handshake seal and checks all of it.
PhoneHelloCheck PhoneSimOpenControlHello(PhoneSimCrypto* sim, u8* message, u64 nowMs,
                                         PhoneControlHello* out);
// The blob alone: fills the token fields and the seed of out.
PhoneHelloCheck PhoneSimOpenHelloBlob(PhoneSimCrypto* sim, const u8* blob, u32 length,
                                      u64 nowMs, PhoneControlHello* out);
// Replays the PC's generator from the hello's seed with the handshake key and finds the
// key whose SHA-1 the hello carries; false when none of the 65 draws matches.
bool PhoneSimFindSessionKey(PhoneSimCrypto* sim, const PhoneControlHello* hello, u8 key[16]);

// A sealed 48-byte control reply. The bytes the PC ignores are random.
void PhoneSimBuildControlReply(PhoneSimCrypto* sim, const u8 dataKey[16], u32 gatewayBe,
                               u8 sessionByte, u8* reply);

// The data channel's seal under the data key (the sim's IV and tag); free it with
// SealContextFree before the sim.
SealContext* PhoneSimSessionSealNew(PhoneSimCrypto* sim, const u8 dataKey[16]);
PhoneHelloCheck PhoneSimOpenDataHello(SealContext* sessionSeal, u8* message, u8 sessionByte,
                                      PhoneDataHello* out);
// A sealed 12-byte data reply with the status; the bytes the PC ignores are random.
void PhoneSimBuildDataReply(SealContext* sessionSeal, u8 status, u8* reply);
