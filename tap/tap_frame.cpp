/*
 * Pure byte-level helpers behind the TAP port. Frames are sorted by EtherType, IPv4 frames are
 * filtered by version and destination, and ARP requests for the gateway are answered in a caller's
 * buffer whose Ethernet addresses TapFrameFillHeader wrote beforehand.
 */
#include "tap/tap_frame.h"

#include <cstring>

const u8 kTapGatewayMac[6] = {0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE};

namespace {

u32 ReadBe16(const u8* p) { return (static_cast<u32>(p[0]) << 8) | p[1]; }

u32 ReadBe32(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | p[3];
}

}  // namespace

TapFrameKind TapClassifyFrame(const u8* frame, u32 length) {
  // Reading frame[13] needs 14 bytes, so any frame of 13 bytes or less is dropped before its
  // EtherType is looked at.
  if (length <= 13 || frame[12] != 0x08) return kTapFrameDrop;
  if (frame[13] == 0x06) return kTapFrameArp;
  if (frame[13] == 0x00) return kTapFrameIpv4;
  return kTapFrameDrop;
}

bool TapIpv4Passes(const u8* frame, u32 length, bool drop_multicast) {
  if (length < kTapEthHeader + 20) return false;
  if ((frame[14] >> 4) != 4) return false;
  u32 destination = ReadBe32(frame + 30);
  // Multicast and the reserved range; the limited broadcast still goes to the phone.
  if (drop_multicast && destination > 0xDFFFFFFFu && destination != 0xFFFFFFFFu) return false;
  return true;
}

bool TapArpBuildReply(const u8* request, u32 length, u32 gateway_be, const u8* gateway_mac,
                      u8* reply) {
  // The first 8 payload bytes hold hardware type, protocol type, address lengths and opcode, so
  // these are checked before the full 28-byte request is required.
  if (length < kTapEthHeader + 8) return false;
  if (ReadBe16(request + 14) != 1 || ReadBe16(request + 16) != 0x0800 ||
      ReadBe16(request + 20) != 1) {
    return false;
  }
  if (length < kTapEthHeader + 28) return false;
  // The request's target protocol address is compared byte for byte, since both values are in
  // network order.
  if (gateway_be != 0 && memcmp(request + 38, &gateway_be, 4) != 0) return false;

  reply[12] = 0x08;
  reply[13] = 0x06;
  memcpy(reply + 14, request + 14, 4);  // hardware and protocol type
  memcpy(reply + 18, request + 18, 2);  // address lengths
  reply[20] = 0x00;
  reply[21] = 0x02;
  memcpy(reply + 22, gateway_mac, 6);
  memcpy(reply + 28, request + 38, 4);  // the address asked for
  memcpy(reply + 32, request + 22, 6);  // back to the requester
  memcpy(reply + 38, request + 28, 4);
  return true;
}

void TapFrameFillHeader(u8* frame, const u8* adapter_mac, u32 mac_length, const u8* gateway_mac) {
  memcpy(frame, adapter_mac, mac_length < 6 ? mac_length : 6);
  memcpy(frame + 6, gateway_mac, 6);
}

void TapFrameSetIpv4Type(u8* frame) {
  frame[12] = 0x08;
  frame[13] = 0x00;
}
