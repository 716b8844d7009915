// Plays arbitrary bytes as the adb server's side of one connection (a socket pair whose
// far end has sent the bytes and shut down its sending half) to the client's readers: the
// hex-length payload reader, the status reader with its FAIL text, the version, the device
// list once and the track-devices stream. Every result is held against what the bytes
// allow: the device entries against a separate split of the payload into tokens.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "adb/adb_client.h"

namespace {

const char kSeparators[] = " \f\n\r\t\v";

bool IsSeparator(char c) { return c != '\0' && strchr(kSeparators, c) != nullptr; }

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The far end: the bytes go in, then its sending half shuts, so reads end at the last byte
// while the client's requests still have somewhere to go.
struct Pair {
  int near = -1;
  int far = -1;
  explicit Pair(const u8* data, size_t size) {
    int fds[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    near = fds[0];
    far = fds[1];
    size_t at = 0;
    while (at < size) {
      ssize_t n = send(far, data + at, size - at, MSG_NOSIGNAL);
      Check(n > 0);
      at += static_cast<size_t>(n);
    }
    shutdown(far, SHUT_WR);
  }
  ~Pair() {
    if (near >= 0) close(near);
    close(far);
  }
  // Bytes still unread on the near end.
  size_t Left() {
    u8 scratch[8192];
    size_t total = 0;
    for (;;) {
      ssize_t n = recv(near, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
    }
  }
};

// The tokens of the payload, split at the separators, in order.
std::vector<std::string> Tokens(const char* payload, u32 length) {
  std::vector<std::string> tokens;
  std::string current;
  for (u32 i = 0; i < length; ++i) {
    if (IsSeparator(payload[i])) {
      if (!current.empty()) tokens.push_back(current);
      current.clear();
    } else {
      current.push_back(payload[i]);
    }
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

// The entries pair the tokens in order; a single token, or any odd one out at the end
// when no pair came before it, reads as a failure.
void CheckDevices(const AdbClient* client, bool result, const char* payload, u32 length) {
  std::vector<std::string> tokens = Tokens(payload, length);
  u32 pairs = static_cast<u32>(tokens.size() / 2);
  Check(result == (tokens.empty() || pairs > 0));
  Check(AdbDeviceCount(client) == pairs);
  for (u32 i = 0; i < pairs; ++i) {
    const AdbDevice* d = AdbDeviceAt(client, i);
    Check(d->serial.data >= payload && d->serial.data + d->serial.length <= payload + length);
    Check(d->state.data >= payload && d->state.data + d->state.length <= payload + length);
    Check(std::string(d->serial.data, d->serial.length) == tokens[2 * i]);
    Check(std::string(d->state.data, d->state.length) == tokens[2 * i + 1]);
  }
}

// The four length characters as the wire format reads them.
unsigned long LengthOf(const u8* digits) {
  char text[5];
  memcpy(text, digits, 4);
  text[4] = '\0';
  return strtoul(text, nullptr, 16);
}

void FuzzHexPayload(const u8* data, size_t size) {
  if (size < 1) return;
  u16 capacity = static_cast<u16>(5 + data[0] * 5);  // 5 to 1280
  data += 1;
  size -= 1;
  Pair pair(data, size);
  std::vector<char> destination(capacity);
  int n = AdbReadHexPayload(pair.near, destination.data(), capacity);
  if (size < 4) {
    Check(n == -1);
    return;
  }
  unsigned long length = LengthOf(data);
  if (length > capacity) {
    // Not read further: everything behind the four characters is still there.
    Check(n == (length > 0xFFFF ? INT_MAX : static_cast<int>(length)));
    Check(pair.Left() == size - 4);
    return;
  }
  if (size - 4 < length) {
    Check(n == -1);
    return;
  }
  Check(n == static_cast<int>(length));
  Check(memcmp(destination.data(), data + 4, length) == 0);
  Check(pair.Left() == size - 4 - length);
}

// A payload of at most 1024 bytes whose length characters start at skip + 0 (skip: the
// status before them, which must be OKAY) and whose bytes are all there.
bool Readable(const u8* data, size_t size, size_t skip) {
  if (size < skip + 4) return false;
  if (skip != 0 && memcmp(data, "OKAY", 4) != 0) return false;
  unsigned long length = LengthOf(data + skip);
  return length <= 1024 && size - skip - 4 >= length;
}

// A client whose open connection is the near end.
AdbClient* ClientOn(Pair* pair) {
  AdbClient* client = AdbClientNew(1);  // port 1: a stray connect is refused at once
  client->socket = pair->near;
  pair->near = -1;  // the client closes it
  return client;
}

void FuzzRequests(u8 which, const u8* data, size_t size) {
  Pair pair(data, size);
  AdbClient* client = ClientOn(&pair);
  switch (which % 6) {
    case 0: {
      int version = AdbGetVersion(client);
      Check(version >= -1);
      if (size < 4 || memcmp(data, "OKAY", 4) != 0) Check(version == -1);
      break;
    }
    case 1: {
      bool ok = AdbListDevices(client);
      if (!Readable(data, size, 4)) {
        Check(!ok);
        break;
      }
      // The list is the payload behind OKAY and its four length characters.
      u32 length = static_cast<u32>(LengthOf(data + 4));
      Check(memcmp(client->listBuffer, data + 8, length) == 0);
      CheckDevices(client, ok, client->listBuffer, length);
      break;
    }
    case 2: {
      // The track-devices stream: lists one after another until the stream fails.
      client->tracking = 1;
      size_t at = 0;
      for (int polls = 0; polls < 64; ++polls) {
        bool readable = Readable(data + at, size - at, 0);
        int r = AdbPollDevices(client, nullptr);
        if (!readable) {
          Check(r == -1);
        } else {
          u32 length = static_cast<u32>(LengthOf(data + at));
          Check(memcmp(client->listBuffer, data + at + 4, length) == 0);
          std::vector<std::string> tokens = Tokens(client->listBuffer, length);
          Check((r == 1) == (tokens.empty() || tokens.size() >= 2));
          if (r == 1) CheckDevices(client, true, client->listBuffer, length);
          at += 4 + length;
        }
        if (r != 1) {
          Check(AdbSocket(client) == -1 && client->tracking == 0);
          break;
        }
      }
      break;
    }
    case 3: {
      bool ok = AdbReadStatus(client);
      Check(ok == (size >= 4 && memcmp(data, "OKAY", 4) == 0));
      StrView fail = AdbFailMessage(client);
      if (fail.data != nullptr) {
        Check(size >= 8 && memcmp(data, "FAIL", 4) == 0);
        Check(fail.data == client->failText && fail.length <= kAdbBufferSize);
        Check(fail.length == LengthOf(data + 4) && size - 8 >= fail.length);
        Check(memcmp(fail.data, data + 8, fail.length) == 0);
      }
      break;
    }
    default: {
      // Named and unnamed phones alike.
      StrView serial = {"S1", static_cast<u32>((which / 6) % 2 == 0 ? 2 : 0)};
      bool ok = AdbKeepAlive(client, &serial);
      Check(!ok || (size >= 8 && memcmp(data, "OKAYOKAY", 8) == 0));
      break;
    }
  }
  AdbClientFree(client);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  u8 mode = data[0];
  if (mode % 6 == 5) {
    FuzzHexPayload(data + 1, size - 1);
  } else {
    FuzzRequests(mode, data + 1, size - 1);
  }
  return 0;
}
