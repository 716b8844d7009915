// Feeds arbitrary frames, as the adapter would deliver them, to the port's frame logic: the
// classifier, the IPv4 filter and the ARP answer for the gateway. Every outcome is held
// against the rules written out again here, byte for byte for the answer, and the frame
// lies in a buffer of exactly its length, so that any read beyond it is caught.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tap/tap_frame.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

u32 Be16(const u8* p) { return static_cast<u32>(p[0]) << 8 | p[1]; }
u32 Be32(const u8* p) { return Be16(p) << 16 | Be16(p + 2); }

const u8 kAdapterMac[6] = {0x02, 0x5E, 0x10, 0x20, 0x30, 0x40};
const u8 kFill = 0xA5;

TapFrameKind ExpectedKind(const u8* f, u32 n) {
  if (n <= 13 || f[12] != 0x08) return kTapFrameDrop;
  if (f[13] == 0x06) return kTapFrameArp;
  if (f[13] == 0x00) return kTapFrameIpv4;
  return kTapFrameDrop;
}

bool ExpectedIpv4Passes(const u8* f, u32 n, bool dropMulticast) {
  if (n - 14 <= 19) return false;
  if ((f[14] >> 4) != 4) return false;
  u32 d = Be32(f + 30);
  return !(dropMulticast && d > 0xDFFFFFFFu && d != 0xFFFFFFFFu);
}

bool ExpectedArpAnswered(const u8* f, u32 n, u32 gatewayBe) {
  u32 l = n - 14;
  if (l <= 7) return false;
  if (Be16(f + 14) != 1 || Be16(f + 16) != 0x0800 || Be16(f + 20) != 1) return false;
  if (l <= 27) return false;
  return gatewayBe == 0 || memcmp(f + 38, &gatewayBe, 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 5 || size - 5 > 2 * kTapFrameMax) return 0;
  u8 flags = data[0];
  bool dropMulticast = (flags & 1) != 0;
  u32 n = static_cast<u32>(size - 5);
  // The frame on the heap, exactly as long as it is.
  u8* frame = static_cast<u8*>(malloc(n > 0 ? n : 1));
  memcpy(frame, data + 5, n);
  u32 gatewayBe = 0;
  switch ((flags >> 1) & 3) {
    case 0:
      break;  // no gateway yet: every request is answered
    case 1:
      memcpy(&gatewayBe, data + 1, 4);
      break;
    default:
      // The address the request asks for, so that the answer's path is taken often.
      if (n >= 42) memcpy(&gatewayBe, frame + 38, 4);
      break;
  }

  TapFrameKind kind = TapClassifyFrame(frame, n);
  Check(kind == ExpectedKind(frame, n));
  if (kind == kTapFrameIpv4) {
    Check(TapIpv4Passes(frame, n, dropMulticast) == ExpectedIpv4Passes(frame, n, dropMulticast));
  }
  if (kind == kTapFrameArp) {
    std::vector<u8> reply(kTapSendFrameSize, kFill);
    TapFrameFillHeader(reply.data(), kAdapterMac, sizeof kAdapterMac, kTapGatewayMac);
    std::vector<u8> before = reply;
    bool answered = TapArpBuildReply(frame, n, gatewayBe, kTapGatewayMac, reply.data());
    Check(answered == ExpectedArpAnswered(frame, n, gatewayBe));
    if (!answered) {
      Check(reply == before);
    } else {
      std::vector<u8> expected = before;
      u8* e = expected.data();
      e[12] = 0x08;
      e[13] = 0x06;
      memcpy(e + 14, frame + 14, 6);
      e[20] = 0x00;
      e[21] = 0x02;
      memcpy(e + 22, kTapGatewayMac, 6);
      memcpy(e + 28, frame + 38, 4);
      memcpy(e + 32, frame + 22, 6);
      memcpy(e + 38, frame + 28, 4);
      Check(reply == expected);
      Check(memcmp(reply.data(), kAdapterMac, 6) == 0);
    }
  }
  free(frame);
  return 0;
}
