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
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

// The thin socket layer: Winsock on Windows, BSD sockets elsewhere, so that the protocol
// logic also runs natively under the sanitizers.
namespace {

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
bool SocketConnect(int s, const sockaddr_in* address) {
  return connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(address),
                 sizeof *address) == 0;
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
bool SocketConnect(int s, const sockaddr_in* address) {
  if (connect(s, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0) return true;
  if (errno != EINTR) return false;
  // An interrupted connect goes on by itself; calling connect again would only report it
  // as under way. Wait for its end and take its result.
  pollfd p = {s, POLLOUT, 0};
  int r;
  do {
    r = poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  int error = 0;
  socklen_t size = sizeof error;
  return r == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}
// poll rather than select: a descriptor number is not bounded by FD_SETSIZE here.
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

enum RecvResult { kRecvOk, kRecvClosed, kRecvReset, kRecvError };

// Receives exactly length bytes; an end of stream before that is a failure.
RecvResult RecvExact(int s, char* data, u32 length) {
  while (length > 0) {
    int n = SocketRecv(s, data, length);
    if (n < 0) {
      int error = SocketError();
      if (error == kErrInterrupted) continue;
      return error == kErrReset ? kRecvReset : kRecvError;
    }
    if (n == 0) return kRecvClosed;
    data += n;
    length -= static_cast<u32>(n);
  }
  return kRecvOk;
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
  if (!SocketConnect(s, &address)) {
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
  RecvResult r = RecvExact(client->socket, client->buffer, 4);
  // A server that quits on host:kill may drop the connection before its OKAY is read.
  if (r == kRecvReset) return true;
  if (r != kRecvOk) return false;
  if (memcmp(client->buffer, "OKAY", 4) == 0) return true;
  if (memcmp(client->buffer, "FAIL", 4) == 0) {
    int n = AdbReadHexPayload(client->socket, client->failText, sizeof client->failText);
    if (n >= 0 && n <= static_cast<int>(sizeof client->failText)) {
      client->failView.data = client->failText;
      client->failView.length = static_cast<u32>(n);
    }
  }
  return false;
}

int AdbReadHexPayload(int socket, char* destination, u16 capacity) {
  CHECK(capacity > 4);
  if (RecvExact(socket, destination, 4) != kRecvOk) return -1;
  destination[4] = '\0';
  unsigned long n = strtoul(destination, NULL, 16);
  // Four characters give at most ffff; only a sign ("-001") makes strtoul wrap.
  if (n > capacity) return n > 0xFFFF ? INT_MAX : static_cast<int>(n);
  if (RecvExact(socket, destination, static_cast<u32>(n)) != kRecvOk) return -1;
  return static_cast<int>(n);
}

int AdbGetVersion(AdbClient* client) {
  int result = -1;
  if (ExchangeText(client, "host:version")) {
    int n = AdbReadHexPayload(client->socket, client->buffer, sizeof client->buffer);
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
    int n = AdbReadHexPayload(client->socket, client->listBuffer, sizeof client->listBuffer);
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
  // The command's output is not used; it ends when the server closes the stream.
  for (;;) {
    int n = SocketRecv(client->socket, client->buffer, sizeof client->buffer - 1);
    if (n < 0 && SocketError() == kErrInterrupted) continue;
    if (n <= 0) break;
  }
  AdbClose(client);
  return true;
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
