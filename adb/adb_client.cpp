#include "adb/adb_client.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/fatal.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#endif

// The thin socket layer: Winsock on Windows, BSD sockets elsewhere, so that the protocol
// logic also runs natively under the sanitizers.
namespace {

// Milliseconds of a clock that only goes forward, for the deadlines of the waits.
#ifdef _WIN32
u64 NowMs() { return GetTickCount64(); }
#else
u64 NowMs() {
  timespec now;
  CHECK(clock_gettime(CLOCK_MONOTONIC, &now) == 0);
  return static_cast<u64>(now.tv_sec) * 1000 + static_cast<u64>(now.tv_nsec) / 1000000;
}
#endif

// What is left until the deadline, 0 once it has passed.
int MsUntil(u64 deadline) {
  u64 now = NowMs();
  u64 left = deadline > now ? deadline - now : 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

#ifdef _WIN32
const int kErrInterrupted = WSAEINTR;
const int kErrReset = WSAECONNRESET;
int SocketError() { return WSAGetLastError(); }
void SocketClose(int s) { closesocket(static_cast<SOCKET>(s)); }
int SocketOpen() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  CHECK(s != INVALID_SOCKET);
  return static_cast<int>(s);
}
int SocketSend(int s, const char* data, u32 length) {
  return send(static_cast<SOCKET>(s), data, static_cast<int>(length), 0);
}
int SocketRecv(int s, char* data, u32 length) {
  return recv(static_cast<SOCKET>(s), data, static_cast<int>(length), 0);
}
bool SocketSetBlocking(int s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &nonBlocking) == 0;
}
// Waits until the socket has something to read, or its connection has ended, or the
// deadline has passed: 1 ready, 0 time-out, -1 failure. *reset tells whether the wait saw
// the connection reset: after such a wait Wine's recv reports the reset as an end of
// stream.
int SocketWaitReadableUntil(int s, u64 deadline, bool* reset) {
  for (;;) {
    WSAPOLLFD p = {static_cast<SOCKET>(s), POLLRDNORM, 0};
    int n = WSAPoll(&p, 1, MsUntil(deadline));
    if (n > 0) {
      *reset = (p.revents & POLLERR) != 0;
      return 1;
    }
    if (n == 0) {
      if (NowMs() >= deadline) return 0;
      continue;
    }
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
}
// Waits until a connect under way has ended or the deadline has passed: 1 ended, 0
// time-out, -1 failure. select, since WSAPoll does not report every failed connect; a
// connect that fails shows in the exception set only.
int SocketWaitConnectedUntil(int s, u64 deadline) {
  for (;;) {
    int ms = MsUntil(deadline);
    timeval wait = {ms / 1000, (ms % 1000) * 1000};
    fd_set done, failed;
    FD_ZERO(&done);
    FD_SET(static_cast<SOCKET>(s), &done);
    FD_ZERO(&failed);
    FD_SET(static_cast<SOCKET>(s), &failed);
    int n = select(0, NULL, &done, &failed, &wait);
    if (n > 0) return 1;
    if (n == 0) {
      if (NowMs() >= deadline) return 0;
      continue;
    }
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
}
bool ConnectSucceeded(int s) {
  int error = 0;
  int size = sizeof error;
  return getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR,
                    reinterpret_cast<char*>(&error), &size) == 0 &&
         error == 0;
}
// A connect that has not ended within the limit fails. The socket is blocking again
// afterwards.
bool SocketConnect(int s, const sockaddr_in* address, u32 limitMs) {
  if (!SocketSetBlocking(s, false)) return false;
  bool ok = connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(address),
                    sizeof *address) == 0;
  if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
    ok = SocketWaitConnectedUntil(s, NowMs() + limitMs) == 1 && ConnectSucceeded(s);
  }
  return SocketSetBlocking(s, true) && ok;
}
// 1 readable, 0 time-out, -1 failure.
int SocketWaitReadable(int s, struct timeval* timeout) {
  fd_set readSet;
  FD_ZERO(&readSet);
  FD_SET(static_cast<SOCKET>(s), &readSet);
  int n = select(0, &readSet, NULL, NULL, timeout);
  return n < 0 ? -1 : (n == 0 ? 0 : 1);
}
#else
const int kErrInterrupted = EINTR;
const int kErrReset = ECONNRESET;
int SocketError() { return errno; }
void SocketClose(int s) { close(s); }
int SocketOpen() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  CHECK(s >= 0);
  return s;
}
int SocketSend(int s, const char* data, u32 length) {
  return static_cast<int>(send(s, data, length, MSG_NOSIGNAL));
}
int SocketRecv(int s, char* data, u32 length) {
  return static_cast<int>(recv(s, data, length, 0));
}
bool SocketSetBlocking(int s, bool blocking) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0;
}
// 1 when the events came, 0 when the deadline passed first, -1 on failure.
int PollUntil(int s, short events, u64 deadline, short* revents) {
  for (;;) {
    pollfd p = {s, events, 0};
    int n = poll(&p, 1, MsUntil(deadline));
    if (n > 0) {
      *revents = p.revents;
      return 1;
    }
    if (n == 0) {
      if (NowMs() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}
// Waits until the socket has something to read, or its connection has ended, or the
// deadline has passed: 1 ready, 0 time-out, -1 failure. *reset tells whether the wait saw
// the connection reset. poll rather than select: a descriptor number is not bounded by
// FD_SETSIZE here.
int SocketWaitReadableUntil(int s, u64 deadline, bool* reset) {
  short revents = 0;
  int r = PollUntil(s, POLLIN, deadline, &revents);
  *reset = r == 1 && (revents & POLLERR) != 0;
  return r;
}
// Waits until a connect under way has ended or the deadline has passed.
int SocketWaitConnectedUntil(int s, u64 deadline) {
  short revents = 0;
  return PollUntil(s, POLLOUT, deadline, &revents);
}
bool ConnectSucceeded(int s) {
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}
// A connect that has not ended within the limit fails. An interrupted connect goes on by
// itself like one under way. The socket is blocking again afterwards.
bool SocketConnect(int s, const sockaddr_in* address, u32 limitMs) {
  if (!SocketSetBlocking(s, false)) return false;
  bool ok = connect(s, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0;
  if (!ok && (errno == EINPROGRESS || errno == EINTR)) {
    ok = SocketWaitConnectedUntil(s, NowMs() + limitMs) == 1 && ConnectSucceeded(s);
  }
  return SocketSetBlocking(s, true) && ok;
}
// 1 readable, 0 time-out, -1 failure.
int SocketWaitReadable(int s, struct timeval* timeout) {
  pollfd p = {s, POLLIN, 0};
  int ms = -1;
  if (timeout != NULL) {
    long long total = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    ms = total < 0 ? 0 : (total > INT_MAX ? INT_MAX : static_cast<int>(total));
  }
  int n = poll(&p, 1, ms);
  return n < 0 ? -1 : (n == 0 ? 0 : 1);
}
#endif

// Sends every byte; interrupted sends are repeated.
bool SendAll(int s, const char* data, u32 length) {
  while (length > 0) {
    int n = SocketSend(s, data, length);
    if (n < 0) {
      if (SocketError() == kErrInterrupted) continue;
      return false;
    }
    data += n;
    length -= static_cast<u32>(n);
  }
  return true;
}

enum RecvResult { kRecvOk, kRecvClosed, kRecvReset, kRecvError, kRecvTimedOut };

// A limit that means none: the receive blocks until the bytes come.
const u32 kNoLimit = 0xFFFFFFFFu;

// Receives exactly length bytes within the limit (for all of them together); an end of
// stream before that is a failure.
RecvResult RecvExact(int s, char* data, u32 length, u32 limitMs) {
  u64 deadline = limitMs == kNoLimit ? 0 : NowMs() + limitMs;
  while (length > 0) {
    bool reset = false;
    if (limitMs != kNoLimit) {
      int ready = SocketWaitReadableUntil(s, deadline, &reset);
      if (ready == 0) return kRecvTimedOut;
      if (ready < 0) return kRecvError;
    }
    int n = SocketRecv(s, data, length);
    if (n < 0) {
      int error = SocketError();
      if (error == kErrInterrupted) continue;
      return error == kErrReset ? kRecvReset : kRecvError;
    }
    if (n == 0) return reset ? kRecvReset : kRecvClosed;
    data += n;
    length -= static_cast<u32>(n);
  }
  return kRecvOk;
}

// Four length characters, then that many bytes, each wait within the limit; see
// AdbReadHexPayload.
int ReadHexPayload(int socket, char* destination, u16 capacity, u32 limitMs) {
  CHECK(capacity > 4);
  if (RecvExact(socket, destination, 4, limitMs) != kRecvOk) return -1;
  destination[4] = '\0';
  unsigned long n = strtoul(destination, NULL, 16);
  // Four characters give at most ffff; only a sign ("-001") makes strtoul wrap.
  if (n > capacity) return n > 0xFFFF ? INT_MAX : static_cast<int>(n);
  if (RecvExact(socket, destination, static_cast<u32>(n), limitMs) != kRecvOk) return -1;
  return static_cast<int>(n);
}

// Formats into the client's buffer; false when the text would not fit (1024 characters
// or more).
bool FormatRequest(AdbClient* client, int* length, const char* format, ...)
    STRVIEW_PRINTF_FORMAT(3, 4);
bool FormatRequest(AdbClient* client, int* length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(client->buffer, sizeof client->buffer, format, args);
  va_end(args);
  if (n < 0 || n >= static_cast<int>(sizeof client->buffer)) return false;
  *length = n;
  return true;
}

// Connect, send, status on the client's (possibly reused) connection.
bool Exchange(AdbClient* client, const char* text, u32 length) {
  return AdbConnect(client) && AdbSendRequest(client, text, length) && AdbReadStatus(client);
}

bool ExchangeText(AdbClient* client, const char* text) {
  return Exchange(client, text, static_cast<u32>(strlen(text)));
}

// A whole request that reads only its status and closes its connection.
bool StatusOnlyRequest(AdbClient* client, const char* text) {
  bool ok = ExchangeText(client, text);
  AdbClose(client);
  return ok;
}

}  // namespace

AdbClient* AdbClientNew(u16 port) {
  AdbClient* client = static_cast<AdbClient*>(malloc(sizeof(AdbClient)));
  if (client == NULL) FatalErrorCode(kErrorMalloc);
  memset(client, 0, sizeof *client);
  client->port = port == 0 ? kAdbDefaultPort : port;
  client->socket = -1;
  client->failView.data = NULL;
  client->failView.length = 0;
  client->devices = PtrVectorNew();
  client->connectTimeoutMs = kAdbConnectTimeoutMs;
  client->replyTimeoutMs = kAdbReplyTimeoutMs;
  client->shellOutputTimeoutMs = kAdbShellOutputTimeoutMs;
  return client;
}

void AdbClientFree(AdbClient* client) {
  if (client == NULL) return;
  AdbClose(client);
  // Stale entries beyond the device count are ours too.
  for (u32 i = 0; i < client->devices->count; ++i) free(client->devices->items[i]);
  PtrVectorFree(client->devices);
  free(client);
}

bool AdbConnect(AdbClient* client) {
  if (client->socket != -1) return true;
  int s = SocketOpen();
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(client->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!SocketConnect(s, &address, client->connectTimeoutMs)) {
    SocketClose(s);
    client->socket = -1;
    return false;
  }
  client->socket = s;
  return true;
}

bool AdbSendRequest(AdbClient* client, const char* text, u32 length) {
  CHECK(client->socket != -1);
  char header[5];
  snprintf(header, sizeof header, "%04x", static_cast<unsigned>(length & 0xFFFF));
  return SendAll(client->socket, header, 4) && SendAll(client->socket, text, length);
}

bool AdbReadStatus(AdbClient* client) {
  CHECK(client->socket != -1);
  client->failView.data = NULL;
  client->failView.length = 0;
  RecvResult r = RecvExact(client->socket, client->buffer, 4, client->replyTimeoutMs);
  // A server that quits on host:kill may drop the connection before its OKAY is read.
  if (r == kRecvReset) return true;
  if (r != kRecvOk) return false;
  if (memcmp(client->buffer, "OKAY", 4) == 0) return true;
  if (memcmp(client->buffer, "FAIL", 4) == 0) {
    int n = ReadHexPayload(client->socket, client->failText, sizeof client->failText,
                           client->replyTimeoutMs);
    if (n >= 0 && n <= static_cast<int>(sizeof client->failText)) {
      client->failView.data = client->failText;
      client->failView.length = static_cast<u32>(n);
    }
  }
  return false;
}

int AdbReadHexPayload(int socket, char* destination, u16 capacity) {
  return ReadHexPayload(socket, destination, capacity, kNoLimit);
}

int AdbGetVersion(AdbClient* client) {
  int result = -1;
  if (ExchangeText(client, "host:version")) {
    int n = ReadHexPayload(client->socket, client->buffer, sizeof client->buffer,
                           client->replyTimeoutMs);
    if (n >= 0 && n <= static_cast<int>(sizeof client->buffer) - 1) {
      client->buffer[n] = '\0';
      unsigned long version = strtoul(client->buffer, NULL, 16);
      result = version > static_cast<unsigned long>(INT_MAX) ? -1 : static_cast<int>(version);
    }
  }
  AdbClose(client);
  return result;
}

bool AdbRequestKill(AdbClient* client) { return StatusOnlyRequest(client, "host:kill"); }

bool AdbGetSerialNo(AdbClient* client) { return StatusOnlyRequest(client, "host:get-serialno"); }

bool AdbListDevices(AdbClient* client) {
  bool ok = false;
  if (ExchangeText(client, "host:devices")) {
    int n = ReadHexPayload(client->socket, client->listBuffer, sizeof client->listBuffer,
                           client->replyTimeoutMs);
    if (n >= 0 && n <= static_cast<int>(sizeof client->listBuffer)) {
      ok = AdbParseDevices(client, client->listBuffer, static_cast<u32>(n));
    }
  }
  AdbClose(client);
  return ok;
}

bool AdbTrackDevices(AdbClient* client) {
  if (client->tracking) return true;
  if (!ExchangeText(client, "host:track-devices")) {
    AdbClose(client);
    return false;
  }
  client->tracking = 1;
  return true;
}

int AdbPollDevices(AdbClient* client, struct timeval* timeout) {
  if (client->socket == -1) {
    AdbClose(client);
    return -1;
  }
  if (timeout != NULL) {
    int ready = SocketWaitReadable(client->socket, timeout);
    if (ready < 0) {
      AdbClose(client);
      return -1;
    }
    if (ready == 0) return 0;
  }
  int n = AdbReadHexPayload(client->socket, client->listBuffer, sizeof client->listBuffer);
  if (n < 0 || n > static_cast<int>(sizeof client->listBuffer) ||
      !AdbParseDevices(client, client->listBuffer, static_cast<u32>(n))) {
    AdbClose(client);
    return -1;
  }
  return 1;
}

int AdbSocket(const AdbClient* client) { return client->socket; }

void AdbClose(AdbClient* client) {
  client->tracking = 0;
  if (client->socket != -1) SocketClose(client->socket);
  client->socket = -1;
}

u32 AdbDeviceCount(const AdbClient* client) { return client->deviceCount; }

const AdbDevice* AdbDeviceAt(const AdbClient* client, u32 index) {
  CHECK(index < client->deviceCount);
  return static_cast<const AdbDevice*>(PtrVectorAt(client->devices, index));
}

bool AdbParseDevices(AdbClient* client, const char* payload, u32 length) {
  client->deviceCount = 0;
  CharSet* separators = CharSetNew(" \f\n\r\t\v");
  StrView whole = {payload, length};
  StrView list = StrViewTrimSet(&whole, separators);
  bool result = true;
  u32 cursor = 0;
  while (list.length > 0) {
    StrView serial = StrViewNextToken(&list, separators, &cursor);
    if (serial.length == 0) {
      result = client->deviceCount != 0;
      break;
    }
    cursor = StrViewSkipSet(&list, separators, cursor + 1);
    StrView state = StrViewNextToken(&list, separators, &cursor);
    if (state.length == 0) {
      // A serial without a state is dropped.
      result = client->deviceCount != 0;
      break;
    }
    cursor = StrViewSkipSet(&list, separators, cursor + 1);

    AdbDevice* device;
    if (client->deviceCount < client->devices->count) {
      device = static_cast<AdbDevice*>(PtrVectorAt(client->devices, client->deviceCount));
    } else {
      device = static_cast<AdbDevice*>(malloc(sizeof(AdbDevice)));
      if (device == NULL) FatalErrorCode(kErrorMalloc);
      PtrVectorPush(client->devices, device);
    }
    device->serial = serial;
    device->state = state;
    client->deviceCount++;
    if (cursor >= list.length) break;
  }
  CharSetFree(separators);
  return result;
}

bool AdbKeepAlive(AdbClient* client, const StrView* serial) {
  // transport-any is refused as soon as a second device is listed (an offline leftover
  // included), so the keep-alive names its phone whenever it has a serial. A refused serial
  // is not retried on any phone: that would keep some other phone busy.
  bool ok;
  if (serial != NULL && serial->length != 0) {
    int length;
    ok = FormatRequest(client, &length, "host:transport:%.*s", static_cast<int>(serial->length),
                       serial->data) &&
         Exchange(client, client->buffer, static_cast<u32>(length));
  } else {
    ok = ExchangeText(client, "host:transport-any");
  }
  ok = ok && AdbSendRequest(client, "jdwp", 4) && AdbReadStatus(client);
  AdbClose(client);
  return ok;
}

bool AdbRunShell(AdbClient* client, const StrView* serial, const char* command) {
  int length;
  if (!FormatRequest(client, &length, "host:transport:%.*s", static_cast<int>(serial->length),
                     serial->data != NULL ? serial->data : "")) {
    return false;
  }
  if (!Exchange(client, client->buffer, static_cast<u32>(length))) {
    AdbClose(client);
    if (!ExchangeText(client, "host:transport-any")) {
      AdbClose(client);
      return false;
    }
  }
  if (!FormatRequest(client, &length, "shell:%s", command) ||
      !AdbSendRequest(client, client->buffer, static_cast<u32>(length)) ||
      !AdbReadStatus(client)) {
    AdbClose(client);
    return false;
  }
  // The command's output is not used; it ends when the server closes the stream. An output
  // that has not ended within the limit fails the request.
  bool ok = true;
  u64 deadline = NowMs() + client->shellOutputTimeoutMs;
  for (;;) {
    bool reset = false;
    int ready = SocketWaitReadableUntil(client->socket, deadline, &reset);
    if (ready == 0) ok = false;
    if (ready <= 0) break;
    int n = SocketRecv(client->socket, client->buffer, sizeof client->buffer - 1);
    if (n < 0 && SocketError() == kErrInterrupted) continue;
    if (n <= 0) break;
  }
  AdbClose(client);
  return ok;
}

bool AdbForward(AdbClient* client, const StrView* serial, u16 localPort, u16 remotePort) {
  int length;
  if (!FormatRequest(client, &length, "host-serial:%.*s:forward:tcp:%d;tcp:%d",
                     static_cast<int>(serial->length),
                     serial->data != NULL ? serial->data : "", localPort, remotePort)) {
    return false;
  }
  bool ok = Exchange(client, client->buffer, static_cast<u32>(length));
  AdbClose(client);
  if (ok) return true;
  FormatRequest(client, &length, "host-usb:forward:tcp:%d;tcp:%d", localPort, remotePort);
  ok = Exchange(client, client->buffer, static_cast<u32>(length));
  AdbClose(client);
  return ok;
}

StrView AdbFailMessage(const AdbClient* client) { return client->failView; }
