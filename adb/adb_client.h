// Client of the local adb server (the ADB smart-socket protocol on 127.0.0.1). Every call
// blocks until the server has answered or a wait has reached its limit; one client serves
// one thread at a time.
#pragma once

#include "support/basic_types.h"
#include "support/ptr_vector.h"
#include "support/strview.h"

struct timeval;

const u16 kAdbDefaultPort = 5037;
const u32 kAdbBufferSize = 1024;

// Limits of the waits of a request, so that a server that accepts and never answers fails
// the request rather than holding its caller for ever. Generous: a working local server
// answers within milliseconds. On a limit the request fails as it does when the server
// closes the connection. The tracking connection's wait for the next list has no limit:
// the server sends a list only when it changes.
const u32 kAdbConnectTimeoutMs = 5000;        // the connect to the server
const u32 kAdbReplyTimeoutMs = 10000;         // each reply: a status, a length, a payload
const u32 kAdbShellOutputTimeoutMs = 30000;   // the whole output of a shell command

// A handle that ends the waits of a client's requests at once, so that a caller that must
// not wait on the server can give a request up from another thread.
#ifdef _WIN32
typedef void* AdbCancel;  // a waitable handle (a manual-reset event); NULL: none
#else
typedef int AdbCancel;    // a descriptor that turns readable; -1: none
#endif
extern const AdbCancel kAdbNoCancel;
// The cancel handle is signalled now (kAdbNoCancel never is); the adb server's process
// control looks at its cancel event the same way.
bool AdbCancelSignalled(AdbCancel cancel);

struct AdbClient {
  u16 port;
  int socket;                     // the open connection, -1 when none
  char buffer[kAdbBufferSize];    // request text, then status bytes, then version payload
  char failText[kAdbBufferSize];  // text of the last FAIL reply
  StrView failView;               // {failText, length} after a FAIL whose text was read
  char listBuffer[kAdbBufferSize];  // last device-list payload, not NUL-terminated
  u32 deviceCount;                // live entries of the last parsed list
  PtrVector* devices;             // of AdbDevice; grows only, entries are reused
  u8 tracking;                    // 1 while the connection is in track-devices mode
  // The limits above, set by AdbClientNew; only tests choose shorter ones.
  u32 connectTimeoutMs;
  u32 replyTimeoutMs;
  u32 shellOutputTimeoutMs;
  AdbCancel cancel;               // kAdbNoCancel unless AdbSetCancel gave one
};

// Both views point into the client's list buffer: valid until the next list is read.
struct AdbDevice {
  StrView serial;
  StrView state;
};

// port 0 means kAdbDefaultPort.
AdbClient* AdbClientNew(u16 port);
// Closes an open connection and frees every device entry. NULL is allowed.
void AdbClientFree(AdbClient* client);

// The server's version number; -1 on any failure.
int AdbGetVersion(AdbClient* client);
// Every wait of the client's requests (connect, status, length, payload, shell output, the
// tracking connection's time-out wait and its list reads) ends as soon as the handle is
// signalled; the request then fails as on a time-out and closes its connection. The
// handle is never consumed (level-triggered): once signalled, every later request of the
// client fails at once without connecting, until the owner resets it. The client does not
// own the handle. On Windows the waits look at the handle every 10 ms.
void AdbSetCancel(AdbClient* client, AdbCancel cancel);
bool AdbCancelled(const AdbClient* client);   // the handle is signalled now

// Asks the server to quit; a reset while its status is read counts as success (the server
// drops the connection as it quits). For every other request a reset is a failure.
bool AdbRequestKill(AdbClient* client);
// Reads and parses the device list once.
bool AdbListDevices(AdbClient* client);
// Switches a connection to track-devices mode and keeps it open; true at once when the
// client is already tracking.
bool AdbTrackDevices(AdbClient* client);
// Reads the next list on the tracking connection: 1 when a list was read and parsed, 0
// when the time-out (NULL for none) passed with nothing to read, -1 on failure (the
// connection is then closed and tracking cleared). The wait for a list to begin is bounded
// only by the time-out; once a byte of it has come, its length and then its payload must
// each come within the reply limit, else the result is -1. After 0 the connection is untouched:
// still open and tracking, the next call waits again, and a caller that gives up closes
// it with AdbClose. A signalled cancel handle gives -1 (closed), never 0. The socket may
// be blocking or not.
int AdbPollDevices(AdbClient* client, struct timeval* timeout);
// The open connection's socket or -1.
int AdbSocket(const AdbClient* client);
// Ends tracking and closes an open connection.
void AdbClose(AdbClient* client);

u32 AdbDeviceCount(const AdbClient* client);
// An index not below the device count is a failed check.
const AdbDevice* AdbDeviceAt(const AdbClient* client, u32 index);

// Runs the command on the phone with the serial (on any phone when the serial is refused)
// and waits for its output to end; the output is dropped.
bool AdbRunShell(AdbClient* client, const StrView* serial, const char* command);
// Forwards the local TCP port to the remote port on the phone with the serial; when the
// server refuses that, on the USB phone.
bool AdbForward(AdbClient* client, const StrView* serial, u16 localPort, u16 remotePort);
// The periodic request that keeps the connection to the phone with the serial busy; with
// no serial (NULL or empty), to the only phone the server has.
bool AdbKeepAlive(AdbClient* client, const StrView* serial);
// The text of the last FAIL reply, {NULL, 0} when the last status read had none.
StrView AdbFailMessage(const AdbClient* client);
bool AdbGetSerialNo(AdbClient* client);

// The steps every request is built from; exposed for the tests. The connect and the status
// wait within the client's limits and end on its cancel handle; AdbReadHexPayload waits
// without limit. AdbReadStatus takes a reset for a failure.
bool AdbConnect(AdbClient* client);
bool AdbSendRequest(AdbClient* client, const char* text, u32 length);
bool AdbReadStatus(AdbClient* client);
int AdbReadHexPayload(int socket, char* destination, u16 capacity);
bool AdbParseDevices(AdbClient* client, const char* payload, u32 length);
