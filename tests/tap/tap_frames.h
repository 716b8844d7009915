// Ethernet frames as the adapter delivers them, for the tests.
#pragma once

#include <cstring>
#include <vector>

#include "support/basic_types.h"

inline std::vector<u8> IpBytes(u8 a, u8 b, u8 c, u8 d) { return {a, b, c, d}; }

// The address as a u32 in network byte order (its bytes in memory are a, b, c, d).
inline u32 NetOrder(u8 a, u8 b, u8 c, u8 d) {
  const u8 bytes[4] = {a, b, c, d};
  u32 value;
  memcpy(&value, bytes, 4);
  return value;
}

// An IPv4 frame of the given total length to a.b.c.d from 10.0.0.2; the payload behind
// the 20-byte header counts up from 0.
inline std::vector<u8> Ipv4Frame(u8 a, u8 b, u8 c, u8 d, size_t length) {
  std::vector<u8> frame(length < 34 ? 34 : length, 0);
  const u8 header[14] = {0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55,
                         0x08, 0x00};
  memcpy(frame.data(), header, 14);
  frame[14] = 0x45;
  u16 total = static_cast<u16>(frame.size() - 14);
  frame[16] = static_cast<u8>(total >> 8);
  frame[17] = static_cast<u8>(total);
  frame[22] = 64;
  frame[23] = 17;
  const u8 source[4] = {10, 0, 0, 2};
  memcpy(&frame[26], source, 4);
  frame[30] = a;
  frame[31] = b;
  frame[32] = c;
  frame[33] = d;
  for (size_t i = 34; i < frame.size(); i++) frame[i] = static_cast<u8>(i - 34);
  frame.resize(length);
  return frame;
}

// A broadcast ARP request (Ethernet, IPv4) from the sender asking for target.
inline std::vector<u8> ArpFrame(const u8* senderMac, const std::vector<u8>& senderIp,
                                const std::vector<u8>& targetIp) {
  std::vector<u8> frame(42, 0);
  memset(frame.data(), 0xFF, 6);
  memcpy(&frame[6], senderMac, 6);
  frame[12] = 0x08;
  frame[13] = 0x06;
  const u8 fixed[8] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
  memcpy(&frame[14], fixed, 8);
  memcpy(&frame[22], senderMac, 6);
  memcpy(&frame[28], senderIp.data(), 4);
  memcpy(&frame[38], targetIp.data(), 4);
  return frame;
}
