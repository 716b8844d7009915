// The Ethernet side of the TAP port without any device: sorting the adapter's frames,
// the IPv4 filter and the local ARP answer for the gateway. No system calls, so it also
// builds and runs natively.
#pragma once

#include "support/basic_types.h"

// The longest Ethernet frame the adapter delivers per read.
const u32 kTapFrameMax = 1518;
const u32 kTapEthHeader = 14;
// The longest IPv4 packet the port writes (the tunnel's packet limit).
const u32 kTapMaxPacket = 1500;
// A write buffer: Ethernet header and the longest packet.
const u32 kTapSendFrameSize = kTapEthHeader + kTapMaxPacket;
const u32 kTapArpReplyLength = 42;

// The hardware address under which the port answers for the gateway; every frame it
// writes comes from it.
extern const u8 kTapGatewayMac[6];

enum TapFrameKind {
  kTapFrameDrop = 0,
  kTapFrameArp = 1,
  kTapFrameIpv4 = 2,
};

// By length and EtherType only: frames of 13 bytes or less, and every EtherType other
// than 08 06 and 08 00, are dropped.
TapFrameKind TapClassifyFrame(const u8* frame, u32 length);

// True when the IPv4 frame's payload (length - 14 bytes from frame + 14) goes on to the
// tunnel: at least 20 payload bytes, version 4, and with drop_multicast no destination
// from 224.0.0.0 to 255.255.255.254.
bool TapIpv4Passes(const u8* frame, u32 length, bool drop_multicast);

// Builds the 42-byte reply to an ARP request in reply, whose bytes 0..11 already hold the
// Ethernet addresses. False (and reply untouched) when the frame is not an Ethernet/IPv4
// ARP request of at least 28 payload bytes, or when gateway_be is not 0 and the request
// asks for another address. gateway_be is in network byte order, as in the packet.
bool TapArpBuildReply(const u8* request, u32 length, u32 gateway_be, const u8* gateway_mac,
                      u8* reply);

// Writes the Ethernet addresses into bytes 0..11: the adapter's own address (at most 6
// bytes copied; the rest stays as it was) as destination, gateway_mac as source.
void TapFrameFillHeader(u8* frame, const u8* adapter_mac, u32 mac_length, const u8* gateway_mac);

// Bytes 12..13 := 08 00.
void TapFrameSetIpv4Type(u8* frame);
