/*
 * Unit tests of the adapter's frame logic: sorting frames by length and EtherType, the IPv4
 * destination filter, the ARP answer for the gateway and the Ethernet header fill. The
 * table-driven cases tag each failure with their inputs. The ARP tests fill the output with a
 * marker byte first, so any byte written where none is due, or left unwritten, stands out against
 * the expected buffer.
 */
#include "tap/tap_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/tap/tap_frames.h"

namespace {

using Bytes = std::vector<u8>;

TEST(TapFrame, ClassifiedByLengthAndEtherType) {
  struct Case {
    u32 length;
    u8 type0, type1;
    TapFrameKind kind;
  };
  const Case cases[] = {
      {60, 0x08, 0x06, kTapFrameArp},  {60, 0x08, 0x00, kTapFrameIpv4},
      {14, 0x08, 0x00, kTapFrameIpv4}, {13, 0x08, 0x00, kTapFrameDrop},
      {60, 0x86, 0xDD, kTapFrameDrop}, {60, 0x08, 0x01, kTapFrameDrop},
      {60, 0x09, 0x00, kTapFrameDrop}, {60, 0x81, 0x00, kTapFrameDrop},
  };
  for (const Case& c : cases) {
    // The buffer is at least 14 bytes so that bytes 12 and 13 can be set, but the length passed
    // decides the result: at 14 bytes the frame is IPv4, at 13 it is dropped even though the type
    // is the same.
    Bytes frame(c.length < 14 ? 14 : c.length, 0);
    frame[12] = c.type0;
    frame[13] = c.type1;
    EXPECT_EQ(TapClassifyFrame(frame.data(), c.length), c.kind)
        << c.length << " bytes, type " << int(c.type0) << "," << int(c.type1);
  }
}

TEST(TapFrame, Ipv4FilterDropsMulticastAndReservedOnly) {
  struct Case {
    u8 a, b, c, d;
    bool passes;
  };
  const Case cases[] = {
      {224, 0, 0, 251, false},   {239, 255, 255, 250, false}, {224, 0, 0, 0, false},
      {240, 0, 0, 1, false},     {255, 255, 255, 254, false}, {255, 255, 255, 255, true},
      {192, 168, 1, 255, true},  {223, 255, 255, 255, true},  {10, 0, 0, 1, true},
  };
  for (const Case& c : cases) {
    Bytes frame = Ipv4Frame(c.a, c.b, c.c, c.d, 60);
    EXPECT_EQ(TapIpv4Passes(frame.data(), static_cast<u32>(frame.size()), true), c.passes)
        << int(c.a) << "." << int(c.b) << "." << int(c.c) << "." << int(c.d);
  }
  // Without the switch multicast goes on too.
  Bytes mdns = Ipv4Frame(224, 0, 0, 251, 60);
  EXPECT_TRUE(TapIpv4Passes(mdns.data(), static_cast<u32>(mdns.size()), false));
}

TEST(TapFrame, Ipv4FilterNeedsTwentyBytesOfVersionFour) {
  Bytes frame = Ipv4Frame(10, 0, 0, 1, 34);
  EXPECT_TRUE(TapIpv4Passes(frame.data(), 34, true));
  // 34 bytes leave exactly 20 behind the 14-byte Ethernet header, the fewest the filter accepts.
  EXPECT_FALSE(TapIpv4Passes(frame.data(), 33, true));  // payload of 19
  frame[14] = 0x65;                                     // version 6 behind EtherType 08 00
  EXPECT_FALSE(TapIpv4Passes(frame.data(), 34, true));
}

TEST(TapFrame, ArpRequestForTheGatewayGetsTheReply) {
  const u8 requester[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  Bytes request = ArpFrame(requester, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  Bytes reply(kTapSendFrameSize, 0xAA);
  // TapArpBuildReply leaves the first 12 bytes as TapFrameFillHeader wrote them and writes from
  // the EtherType on.
  TapFrameFillHeader(reply.data(), requester, 6, kTapGatewayMac);
  ASSERT_TRUE(TapArpBuildReply(request.data(), static_cast<u32>(request.size()),
                               NetOrder(10, 0, 0, 1), kTapGatewayMac, reply.data()));
  const Bytes expected = {
      0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE, 0x08, 0x06,
      0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02, 0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE,
      0x0A, 0x00, 0x00, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0A, 0x00, 0x00, 0x02};
  // kTapArpReplyLength has to be 42 for this comparison to hold, the size of the expected table.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + kTapArpReplyLength), expected);
  EXPECT_EQ(reply[kTapArpReplyLength], 0xAA);  // no padding written
}

TEST(TapFrame, WithoutGatewayEveryRequestIsAnswered) {
  const u8 requester[6] = {0x02, 0, 0, 0, 0, 9};
  Bytes request = ArpFrame(requester, IpBytes(192, 168, 5, 7), IpBytes(192, 168, 5, 200));
  Bytes reply(kTapSendFrameSize, 0);
  ASSERT_TRUE(TapArpBuildReply(request.data(), static_cast<u32>(request.size()), 0,
                               kTapGatewayMac, reply.data()));
  EXPECT_EQ(Bytes(reply.begin() + 22, reply.begin() + 28), Bytes(kTapGatewayMac, kTapGatewayMac + 6));
  EXPECT_EQ(Bytes(reply.begin() + 28, reply.begin() + 32), IpBytes(192, 168, 5, 200));
  EXPECT_EQ(Bytes(reply.begin() + 32, reply.begin() + 38), Bytes(requester, requester + 6));
  EXPECT_EQ(Bytes(reply.begin() + 38, reply.begin() + 42), IpBytes(192, 168, 5, 7));
}

TEST(TapFrame, ArpFramesThatGetNoAnswer) {
  const u8 requester[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Case {
    const char* what;
    Bytes frame;
  };
  // Each case breaks one thing a request needs to be answered: opcode 1 in bytes 20-21, hardware
  // type 1 in bytes 14-15, protocol 0x0800 in bytes 16-17, at least 28 payload bytes, or a target
  // address equal to the gateway.
  Bytes reply = ArpFrame(requester, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  reply[21] = 2;
  Bytes otherHardware = ArpFrame(requester, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  otherHardware[15] = 6;
  Bytes otherProtocol = ArpFrame(requester, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  otherProtocol[16] = 0x86;
  otherProtocol[17] = 0xDD;
  Bytes shortFrame = ArpFrame(requester, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  shortFrame.resize(kTapEthHeader + 27);
  Bytes tiny = ArpFrame(requester, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  tiny.resize(kTapEthHeader + 7);
  const Case cases[] = {
      {"another address", ArpFrame(requester, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 9))},
      {"a reply", reply},
      {"another hardware type", otherHardware},
      {"another protocol type", otherProtocol},
      {"27 payload bytes", shortFrame},
      {"7 payload bytes", tiny},
  };
  for (const Case& c : cases) {
    Bytes out(kTapSendFrameSize, 0xAA);
    EXPECT_FALSE(TapArpBuildReply(c.frame.data(), static_cast<u32>(c.frame.size()),
                                  NetOrder(10, 0, 0, 1), kTapGatewayMac, out.data()))
        << c.what;
    // A refused frame leaves the output untouched, not even partly written.
    EXPECT_EQ(out, Bytes(kTapSendFrameSize, 0xAA)) << c.what;
  }
}

TEST(TapFrame, HeaderTakesAtMostSixAddressBytes) {
  const u8 mac[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes frame(kTapSendFrameSize, 0xEE);
  // An 8-byte address is cut to its first 6 bytes, the gateway MAC fills bytes 6-11, and byte 12
  // is not touched.
  TapFrameFillHeader(frame.data(), mac, 8, kTapGatewayMac);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 12),
            (Bytes{1, 2, 3, 4, 5, 6, 0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE}));
  EXPECT_EQ(frame[12], 0xEE);

  Bytes partial(kTapSendFrameSize, 0);
  // A 4-byte address fills only bytes 0-3, and the other two bytes come out zero.
  TapFrameFillHeader(partial.data(), mac, 4, kTapGatewayMac);
  EXPECT_EQ(Bytes(partial.begin(), partial.begin() + 6), (Bytes{1, 2, 3, 4, 0, 0}));
}

}  // namespace
