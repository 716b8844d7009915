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

// A deadline that never comes: the wait ends only with the event (or the cancel handle).
const u64 kForever = ~static_cast<u64>(0);

// The milliseconds for a poll until the deadline: -1 for none.
int WaitMs(u64 deadline) { return deadline == kForever ? -1 : MsUntil(deadline); }

// A limit that means none.
const u32 kNoLimit = 0xFFFFFFFFu;

u64 DeadlineIn(u32 limitMs) { return limitMs == kNoLimit ? kForever : NowMs() + limitMs; }

enum WaitResult { kWaitReady, kWaitTimedOut, kWaitCancelled, kWaitFailed };

#ifdef _WIN32
const int kErrInterrupted = WSAEINTR;
const int kErrReset = WSAECONNRESET;
const int kErrWouldBlock = WSAEWOULDBLOCK;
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
bool CancelSignalled(AdbCancel cancel) {
  return cancel != NULL && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0;
}
// Winsock cannot wait for a socket and an event in one call without taking the socket
// over (WSAEventSelect), so while a cancel handle is set the waits go in slices of this
// length and look at the handle between them.
const int kCancelSliceMs = 10;
// The milliseconds of one wait: what is left (-1: no deadline), at most a slice when there
// is a cancel handle to look at.
int SliceMs(u64 deadline, AdbCancel cancel) {
  int ms = WaitMs(deadline);
  if (cancel != NULL && (ms < 0 || ms > kCancelSliceMs)) ms = kCancelSliceMs;
  return ms;
}
// Waits until the socket has something to read, or its connection has ended, or the
// deadline has passed, or the cancel handle is signalled. *reset tells whether the wait saw
// the connection reset: after such a wait Wine's recv reports the reset as an end of
// stream.
WaitResult SocketWaitReadableUntil(int s, u64 deadline, AdbCancel cancel, bool* reset) {
  for (;;) {
    if (CancelSignalled(cancel)) return kWaitCancelled;
    WSAPOLLFD p = {static_cast<SOCKET>(s), POLLRDNORM, 0};
    int n = WSAPoll(&p, 1, SliceMs(deadline, cancel));
    if (n > 0) {
      *reset = (p.revents & POLLERR) != 0;
      return kWaitReady;
    }
    if (n == 0) {
      if (deadline != kForever && NowMs() >= deadline) return kWaitTimedOut;
      continue;
    }
    if (WSAGetLastError() != WSAEINTR) return kWaitFailed;
  }
}
// Waits until a connect under way has ended, the deadline has passed or the cancel handle
// is signalled. select, since WSAPoll does not report every failed connect; a connect that
// fails shows in the exception set only.
WaitResult SocketWaitConnectedUntil(int s, u64 deadline, AdbCancel cancel) {
  for (;;) {
    if (CancelSignalled(cancel)) return kWaitCancelled;
    int ms = SliceMs(deadline, cancel);
    timeval wait = {ms / 1000, (ms % 1000) * 1000};
    fd_set done, failed;
    FD_ZERO(&done);
    FD_SET(static_cast<SOCKET>(s), &done);
    FD_ZERO(&failed);
    FD_SET(static_cast<SOCKET>(s), &failed);
    int n = select(0, NULL, &done, &failed, ms < 0 ? NULL : &wait);
    if (n > 0) return kWaitReady;
    if (n == 0) {
      if (deadline != kForever && NowMs() >= deadline) return kWaitTimedOut;
      continue;
    }
    if (WSAGetLastError() != WSAEINTR) return kWaitFailed;
  }
}
bool ConnectSucceeded(int s) {
  int error = 0;
  int size = sizeof error;
  return getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_ERROR,
                    reinterpret_cast<char*>(&error), &size) == 0 &&
         error == 0;
}
// A connect that has not ended within the limit, or before the cancel handle was
// signalled, fails. The socket is blocking again afterwards.
bool SocketConnect(int s, const sockaddr_in* address, u32 limitMs, AdbCancel cancel) {
  if (!SocketSetBlocking(s, false)) return false;
  bool ok = connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(address),
                    sizeof *address) == 0;
  if (!ok && WSAGetLastError() == WSAEWOULDBLOCK) {
    ok = SocketWaitConnectedUntil(s, NowMs() + limitMs, cancel) == kWaitReady &&
         ConnectSucceeded(s);
  }
  return SocketSetBlocking(s, true) && ok;
}
#else
const int kErrInterrupted = EINTR;
const int kErrReset = ECONNRESET;
const int kErrWouldBlock = EWOULDBLOCK;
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
bool CancelSignalled(AdbCancel cancel) {
  if (cancel < 0) return false;
  pollfd p = {cancel, POLLIN, 0};
  // A descriptor that is not open any more (POLLNVAL) counts as signalled too: waits on it
  // would otherwise end at once without end.
  return poll(&p, 1, 0) > 0 && p.revents != 0;
}
// The events on the socket, the deadline, or the cancel descriptor, whichever comes first;
// a signalled cancel wins over events that came at the same time.
WaitResult PollUntil(int s, short events, u64 deadline, AdbCancel cancel, short* revents) {
  for (;;) {
    pollfd p[2] = {{s, events, 0}, {cancel, POLLIN, 0}};
    nfds_t count = cancel >= 0 ? 2 : 1;
    int n = poll(p, count, WaitMs(deadline));
    if (n > 0) {
      if (count == 2 && p[1].revents != 0) return kWaitCancelled;
      *revents = p[0].revents;
      return kWaitReady;
    }
    if (n == 0) {
      if (deadline != kForever && NowMs() >= deadline) return kWaitTimedOut;
      continue;
    }
    if (errno != EINTR) return kWaitFailed;
  }
}
// Waits until the socket has something to read, or its connection has ended, or the
// deadline has passed, or the cancel descriptor turned readable. *reset tells whether the
// wait saw the connection reset. poll rather than select: a descriptor number is not
// bounded by FD_SETSIZE here.
WaitResult SocketWaitReadableUntil(int s, u64 deadline, AdbCancel cancel, bool* reset) {
  short revents = 0;
  WaitResult r = PollUntil(s, POLLIN, deadline, cancel, &revents);
  *reset = r == kWaitReady && (revents & POLLERR) != 0;
  return r;
}
// Waits until a connect under way has ended, the deadline has passed or the cancel
// descriptor turned readable.
WaitResult SocketWaitConnectedUntil(int s, u64 deadline, AdbCancel cancel) {
  short revents = 0;
  return PollUntil(s, POLLOUT, deadline, cancel, &revents);
}
bool ConnectSucceeded(int s) {
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}
// A connect that has not ended within the limit, or before the cancel descriptor turned
// readable, fails. An interrupted connect goes on by itself like one under way. The socket
// is blocking again afterwards.
bool SocketConnect(int s, const sockaddr_in* address, u32 limitMs, AdbCancel cancel) {
  if (!SocketSetBlocking(s, false)) return false;
  bool ok = connect(s, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0;
  if (!ok && (errno == EINPROGRESS || errno == EINTR)) {
    ok = SocketWaitConnectedUntil(s, NowMs() + limitMs, cancel) == kWaitReady &&
         ConnectSucceeded(s);
  }
  return SocketSetBlocking(s, true) && ok;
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

enum RecvResult { kRecvOk, kRecvClosed, kRecvReset, kRecvError, kRecvTimedOut, kRecvCancelled };

// Receives exactly length bytes before the deadline (kForever: none) or the cancel handle;
// an end of stream before that is a failure. Each receive waits for the socket first, so a
// socket left in non-blocking mode is read as well.
RecvResult RecvExact(int s, char* data, u32 length, u64 deadline, AdbCancel cancel) {
  while (length > 0) {
    bool reset = false;
    WaitResult ready = SocketWaitReadableUntil(s, deadline, cancel, &reset);
    if (ready == kWaitTimedOut) return kRecvTimedOut;
    if (ready == kWaitCancelled) return kRecvCancelled;
    if (ready != kWaitReady) return kRecvError;
    int n = SocketRecv(s, data, length);
    if (n < 0) {
      int error = SocketError();
      if (error == kErrInterrupted || error == kErrWouldBlock) continue;
      return error == kErrReset ? kRecvReset : kRecvError;
    }
    if (n == 0) return reset ? kRecvReset : kRecvClosed;
    data += n;
    length -= static_cast<u32>(n);
  }
  return kRecvOk;
}

// Four length characters, then that many bytes, each of the two within the limit
// (kNoLimit: none); see AdbReadHexPayload.
int ReadHexPayload(int socket, char* destination, u16 capacity, u32 limitMs,
                   AdbCancel cancel) {
  CHECK(capacity > 4);
  if (RecvExact(socket, destination, 4, DeadlineIn(limitMs), cancel) != kRecvOk) return -1;
  destination[4] = '\0';
  unsigned long n = strtoul(destination, NULL, 16);
  // Four characters give at most ffff; only a sign ("-001") makes strtoul wrap.
  if (n > capacity) return n > 0xFFFF ? INT_MAX : static_cast<int>(n);
  if (RecvExact(socket, destination, static_cast<u32>(n), DeadlineIn(limitMs), cancel) !=
      kRecvOk) {
    return -1;
  }
  return static_cast<int>(n);
}

// A reply's payload within the client's reply limit.
int ReadReplyPayload(AdbClient* client, char* destination, u16 capacity) {
  return ReadHexPayload(client->socket, destination, capacity, client->replyTimeoutMs,
                        client->cancel);
}

// The status of a request: see AdbReadStatus. A reset while it is read counts as OKAY only
// where the server drops the connection on purpose (host:kill, as it quits).
bool ReadStatus(AdbClient* client, bool resetIsOkay) {
  CHECK(client->socket != -1);
  client->failView.data = NULL;
  client->failView.length = 0;
  RecvResult r = RecvExact(client->socket, client->buffer, 4,
                           DeadlineIn(client->replyTimeoutMs), client->cancel);
  if (r == kRecvReset) return resetIsOkay;
  if (r != kRecvOk) return false;
  if (memcmp(client->buffer, "OKAY", 4) == 0) return true;
  if (memcmp(client->buffer, "FAIL", 4) == 0) {
    int n = ReadReplyPayload(client, client->failText, sizeof client->failText);
    if (n >= 0 && n <= static_cast<int>(sizeof client->failText)) {
      client->failView.data = client->failText;
      client->failView.length = static_cast<u32>(n);
    }
  }
  return false;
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
bool Exchange(AdbClient* client, const char* text, u32 length, bool resetIsOkay = false) {
  return AdbConnect(client) && AdbSendRequest(client, text, length) &&
         ReadStatus(client, resetIsOkay);
}

bool ExchangeText(AdbClient* client, const char* text, bool resetIsOkay = false) {
  return Exchange(client, text, static_cast<u32>(strlen(text)), resetIsOkay);
}

// A whole request that reads only its status and closes its connection.
bool StatusOnlyRequest(AdbClient* client, const char* text, bool resetIsOkay = false) {
  bool ok = ExchangeText(client, text, resetIsOkay);
  AdbClose(client);
  return ok;
}

// The milliseconds of a timeval, rounded up, never below 0.
u32 TimevalMs(const struct timeval* tv) {
  long long us = static_cast<long long>(tv->tv_sec) * 1000000 + tv->tv_usec;
  if (us <= 0) return 0;
  long long ms = (us + 999) / 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<u32>(ms);
}

}  // namespace

#ifdef _WIN32
const AdbCancel kAdbNoCancel = NULL;
#else
const AdbCancel kAdbNoCancel = -1;
#endif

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
  client->cancel = kAdbNoCancel;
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

void AdbSetCancel(AdbClient* client, AdbCancel cancel) { client->cancel = cancel; }

bool AdbCancelSignalled(AdbCancel cancel) { return CancelSignalled(cancel); }

bool AdbCancelled(const AdbClient* client) { return CancelSignalled(client->cancel); }

bool AdbConnect(AdbClient* client) {
  // A signalled cancel handle fails every request before it connects; the caller closes a
  // connection that was open.
  if (CancelSignalled(client->cancel)) return false;
  if (client->socket != -1) return true;
  int s = SocketOpen();
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(client->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!SocketConnect(s, &address, client->connectTimeoutMs, client->cancel)) {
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

bool AdbReadStatus(AdbClient* client) { return ReadStatus(client, false); }

int AdbReadHexPayload(int socket, char* destination, u16 capacity) {
  return ReadHexPayload(socket, destination, capacity, kNoLimit, kAdbNoCancel);
}

int AdbGetVersion(AdbClient* client) {
  int result = -1;
  if (ExchangeText(client, "host:version")) {
    int n = ReadReplyPayload(client, client->buffer, sizeof client->buffer);
    if (n >= 0 && n <= static_cast<int>(sizeof client->buffer) - 1) {
      client->buffer[n] = '\0';
      unsigned long version = strtoul(client->buffer, NULL, 16);
      result = version > static_cast<unsigned long>(INT_MAX) ? -1 : static_cast<int>(version);
    }
  }
  AdbClose(client);
  return result;
}

// The server drops the connection as it quits, at times before its OKAY is read.
bool AdbRequestKill(AdbClient* client) { return StatusOnlyRequest(client, "host:kill", true); }

bool AdbGetSerialNo(AdbClient* client) { return StatusOnlyRequest(client, "host:get-serialno"); }

bool AdbListDevices(AdbClient* client) {
  bool ok = false;
  if (ExchangeText(client, "host:devices")) {
    int n = ReadReplyPayload(client, client->listBuffer, sizeof client->listBuffer);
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
  if (client->socket == -1 || CancelSignalled(client->cancel)) {
    AdbClose(client);
    return -1;
  }
  // The wait for a list to begin: the server sends one only when the list changes.
  bool reset = false;
  u64 begin = timeout != NULL ? DeadlineIn(TimevalMs(timeout)) : kForever;
  WaitResult ready = SocketWaitReadableUntil(client->socket, begin, client->cancel, &reset);
  if (ready == kWaitTimedOut) return 0;  // nothing came: the connection stays as it was
  if (ready != kWaitReady) {
    AdbClose(client);
    return -1;
  }
  // Once it has begun, its length and then its payload come within the reply limit each.
  int n = ReadReplyPayload(client, client->listBuffer, sizeof client->listBuffer);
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
    WaitResult ready = SocketWaitReadableUntil(client->socket, deadline, client->cancel, &reset);
    if (ready != kWaitReady) {
      // The limit or the cancel handle: the output did not end. A failed wait ends it.
      ok = ready == kWaitFailed;
      break;
    }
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
