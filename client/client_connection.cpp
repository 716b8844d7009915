// The connection: the Start command and auto-connect's start, the connection worker with
// the start's adb requests, the tunnel session and the keep-alive on its own event loop,
// the phone-app start, the connection poll that presents it, the restart after the phone
// app was started, Stop, and the way back to tracking. ConnectionThread and the session's
// reports run on the connection worker; everything else runs on the front-end thread.
#include "client/client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <event2/event.h>
#include <event2/event_struct.h>

#include "adb/adb_server.h"
#include "client/keep_alive.h"
#include "client/message_table.h"
#include "evloop/event_handle.h"
#include "support/fatal.h"
#include "tap/tap_port.h"
#include "tunnel/tunnel_client.h"
#include "tunnel/tunnel_profile.h"

namespace {

void StartConnectionWorker(Client* client) {
  GiveWorkerAdbExe(client);
  client->workerKeepAlive = IntSettingGet(client->adbPoll) != 0 ? 1 : 0;
  client->workerState = kWorkerConnecting;
  client->workerStarts += 1;
  ThreadStart(&client->workerThread, ConnectionThread, client);
  UiSetTimer(client->ui, kPollPeriodMs, ConnectionPoll, client);
}

}  // namespace

bool EnsureAdbServer(const ExePath* adbExe, AdbClient* adb, const char** message, bool force,
                     bool mayStop, void* cancel) {
  // Without leave to stop a server there is nothing to force: the one that runs is used.
  if ((!force || !mayStop) && AdbGetVersion(adb) >= kAdbMinServerVersion) return true;
  if (adbExe == NULL) {
    *message = MessageText(kMsgAdbNotExecutable);
    return false;
  }
  // Stopping ends every process named adb.exe on the machine, other programs' ones too.
  if (mayStop && !AdbRequestKill(adb)) StopAdbServer(adbExe, cancel);
  if (!StartAdbServer(adbExe, cancel)) {
    *message = MessageText(kMsgAdbStartFailed);
    return false;
  }
  if (AdbGetVersion(adb) < 0) {
    *message = MessageText(kMsgAdbConnectFailed);
    return false;
  }
  return true;
}

namespace {

// The start's adb requests, on the connection worker: a usable server, the device list, the
// choice of the phone and the forward of the local port. False when one failed; its
// warning is then in pendingMessage, unless the worker was stopped (no message).
bool PrepareConnection(Client* client) {
  AdbClient* adb = client->adb;
  const char* message = NULL;
  // Without a server that lists a phone, no device is detected.
  client->startFoundStatus = kStatusNoDevice;
  if (!EnsureWorkerAdbServer(client, &message)) {
  } else if (!AdbListDevices(adb)) {
    message = MessageText(kMsgDetectDevicesFailed);
  } else if (AdbDeviceCount(adb) == 0) {
    message = MessageText(kMsgNoConnectedDevices);
  } else {
    ClientSelectDevice(client);
    EnterCriticalSection(&client->lock);
    i32 index = client->selectedIndex;
    bool onlyOffline = client->onlyOffline != 0;
    LeaveCriticalSection(&client->lock);
    const AdbDevice* chosen = index >= 0 ? AdbDeviceAt(adb, static_cast<u32>(index)) : NULL;
    free(client->connectionSerial);
    client->connectionSerial = chosen != NULL ? CopyViewChecked(chosen->serial)
                                              : CopyTextChecked("");
    if (chosen == NULL) {
      message = MessageText(onlyOffline ? kMsgAdbOffline : kMsgDeviceNotCommunicating);
      if (onlyOffline) client->startFoundStatus = kStatusDeviceOffline;
    } else if (!AdbForward(adb, &chosen->serial, client->connectionPort, kDevicePort)) {
      message = MessageText(kMsgPortForwardFailed);
      client->startFoundStatus = kStatusReady;  // the phone is there; its port is not
    }
  }
  if (message == NULL) return true;
  if (!AdbCancelled(adb)) SetPendingMessage(client, message);
  return false;
}

// The start is under way: its requests are done, so the front end shows it.
void PresentStart(Client* client) {
  const char* serial = client->connectionSerial != NULL ? client->connectionSerial : "";
  ReplaceActiveSerial(client, CopyTextChecked(serial));
  client->status = kStatusStarting;
  client->startPresented = 1;
  PresentStarting(client);
}

// Back to tracking; presentReady: present the phone as ready (after a connection, not after a
// start whose requests failed, which has presented what it found).
void ResetToListening(Client* client, bool presentReady);

}  // namespace

void ClientStart(Client* client) { StartConnection(client, true); }

bool ClientStartUnderWay(Client* client) {
  return IsConnectionState(ClientWorkerState(client)) && !client->startPresented;
}

void StartConnection(Client* client, bool mayStopServer) {
  i32 state = ClientWorkerState(client);
  // A start under way, or a connection: a second Start changes nothing.
  if (state == kWorkerConnecting) return;
  if (state != kWorkerNone) ClientStopWorker(client);
  bool manual = IntSettingGet(client->manualForward) != 0;
  CHECK(ClientWorkerState(client) == kWorkerNone);
  // The adb program may have come back since the settings were applied.
  if (!manual && client->adbExe == NULL) ClientRebuildAdbExe(client);

  EnterCriticalSection(&client->lock);
  client->connected = 0;
  client->restartAllowance = 0;
  client->connectionPrepared = manual ? 1 : 0;
  LeaveCriticalSection(&client->lock);
  client->restartCount = 0;
  client->connectionPort = ClientListenPort(client);
  client->workerMayStopServer = mayStopServer ? 1 : 0;
  client->workerPrepares = manual ? 0 : 1;
  client->startPresented = 0;
  client->statusBeforeStart = client->status;

  if (manual) {
    free(client->connectionSerial);
    client->connectionSerial = CopyTextChecked(kManualForwardDevice);
    PresentStart(client);
  } else {
    // The adb requests run on the worker; the poll presents the start again once they are
    // done (the console prints it then), or shows their warning. Meanwhile the window says
    // that the connection starts, Start is off and Stop ends them.
    client->status = kStatusStarting;
  }
  StartConnectionWorker(client);
  if (!manual) PresentStarting(client);
  UiEnableStart(client->ui, false);
  UiEnableStop(client->ui, true);
}

namespace {

// The keep-alive of a running connection (adb_poll): every kKeepAliveTicks poll periods, on
// the worker's own loop, one exchange at a time.
struct KeepAliveTimer {
  Client* client;
  event_base* base;
  KeepAlive* request;
};

void OnKeepAliveDue(evutil_socket_t, short, void* argument) {
  KeepAliveTimer* timer = static_cast<KeepAliveTimer*>(argument);
  if (!KeepAliveDone(timer->request)) return;  // the last one is still under way
  KeepAliveFree(timer->request);
  // To the phone this session runs on; with manual forwarding there is no serial.
  const char* serial = timer->client->connectionSerial;
  if (serial == NULL || strcmp(serial, kManualForwardDevice) == 0) serial = "";
  timer->request = KeepAliveStart(timer->base, timer->client->adb->port, serial,
                                  kKeepAliveLimitMs);
}

void MarkConnectionEnded(Client* client) {
  EnterCriticalSection(&client->lock);
  client->workerState = kWorkerConnectionEnded;
  LeaveCriticalSection(&client->lock);
}

}  // namespace

void ConnectionThread(void* argument) {
  Client* client = static_cast<Client*>(argument);
  client->sessionEnded = 0;
  client->phoneAppStartWanted = 0;
  client->phoneAppStarted = 0;
  if (client->workerPrepares && !PrepareConnection(client)) {
    MarkConnectionEnded(client);
    return;
  }
  EnterCriticalSection(&client->lock);
  client->connectionPrepared = 1;
  LeaveCriticalSection(&client->lock);

  event_base* base = event_base_new();
  CHECK(base != NULL);
  client->eventBase = base;

  TapPort* tap = TapPortNew(base);
  sockaddr_in server;
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(client->connectionPort);
  TunnelClient* session =
      TunnelClientNew(base, &server, kProfileSealIvLow, kProfileSealIvHigh, kProfileSealKey,
                      sizeof kProfileSealKey, kProfileSealTag, &tap->port);
  TunnelClientStart(session, OnSessionClosed, client, OnSessionConnected, client);

  event stopEvent;
  CHECK(event_assign(&stopEvent, base,
                     reinterpret_cast<evutil_socket_t>(client->stopSignal->semaphore),
                     EV_READ | EV_HANDLE, OnStopSignalled, client) == 0);
  CHECK(event_add(&stopEvent, NULL) == 0);
  KeepAliveTimer keepAlive = {client, base, NULL};
  event keepAliveEvent;
  if (client->workerKeepAlive) {
    CHECK(event_assign(&keepAliveEvent, base, -1, EV_PERSIST, OnKeepAliveDue, &keepAlive) == 0);
    const int periodMs = kKeepAliveTicks * kPollPeriodMs;
    timeval period = {periodMs / 1000, (periodMs % 1000) * 1000};
    CHECK(event_add(&keepAliveEvent, &period) == 0);
  }
  // A session that ended inside TunnelClientStart asked for a break before the loop ran,
  // which the loop would forget at its start.
  if (!client->sessionEnded) event_base_dispatch(base);
  event_del(&stopEvent);
  if (client->workerKeepAlive) event_del(&keepAliveEvent);
  KeepAliveFree(keepAlive.request);

  EnterCriticalSection(&client->lock);
  bool wasConnected = client->connected != 0;
  LeaveCriticalSection(&client->lock);
  if (wasConnected && client->disconnectedCallback != NULL) {
    client->disconnectedCallback(TunnelClientPortName(session), client->disconnectedArg);
  }
  TunnelClientFree(session);
  event_base_free(base);
  client->eventBase = NULL;

  // The session closed before it connected and the phone app may be started: the worker
  // sends the start command; the poll then restarts the connection, or says it failed.
  if (client->phoneAppStartWanted && !AdbCancelled(client->adb)) {
    const char* serialText = client->connectionSerial != NULL ? client->connectionSerial : "";
    StrView serial{serialText, static_cast<u32>(strlen(serialText))};
    client->phoneAppStarted = AdbRunShell(client->adb, &serial, kPhoneAppStartCommand) ? 1 : 0;
  }
  MarkConnectionEnded(client);
}

void OnSessionConnected(TunnelClient* session, void* argument) {
  Client* client = static_cast<Client*>(argument);
  EnterCriticalSection(&client->lock);
  client->connected = 1;
  LeaveCriticalSection(&client->lock);
  if (client->connectedCallback != NULL) {
    client->connectedCallback(TunnelClientPortName(session), client->connectedArg);
  }
}

void OnSessionClosed(TunnelClient* session, int error, void* argument) {
  (void)session;
  Client* client = static_cast<Client*>(argument);
  // The session may report its end more than once; the worker ends at the first.
  if (client->sessionEnded) return;
  client->sessionEnded = 1;
  if (error != 0) {
    char text[kPendingMessageSize];
    int n = snprintf(text, sizeof text, MessageText(kMsgDeviceConnectionError), error);
    CHECK(n > 0);
    SetPendingMessage(client, text);
  } else {
    EnterCriticalSection(&client->lock);
    bool wasConnected = client->connected != 0;
    bool allowRestart = false;
    if (!wasConnected && IntSettingGet(client->autostartActivity) != 0 &&
        client->restartAllowance == 0) {
      client->restartAllowance = 1;
      allowRestart = true;
    }
    LeaveCriticalSection(&client->lock);
    if (!wasConnected && !allowRestart) {
      SetPendingMessage(client, MessageText(kMsgDeviceNegotiationError));
    }
    if (allowRestart) client->phoneAppStartWanted = 1;
  }
  event_base_loopbreak(client->eventBase);
}

void OnStopSignalled(intptr_t descriptor, short events, void* argument) {
  (void)descriptor;
  (void)events;
  Client* client = static_cast<Client*>(argument);
  SignalReset(client->stopSignal);
  event_base_loopbreak(client->eventBase);
}

void ConnectionPoll(void* argument) {
  Client* client = static_cast<Client*>(argument);
  EnterCriticalSection(&client->lock);
  bool connected = client->connected != 0;
  i32 state = client->workerState;
  i32 allowance = client->restartAllowance;
  bool prepared = client->connectionPrepared != 0;
  LeaveCriticalSection(&client->lock);

  if (prepared && !client->startPresented) PresentStart(client);
  if (state != kWorkerConnectionEnded) {
    if (client->status == kStatusStarting && connected) {
      client->status = kStatusActive;
      ShowActiveStatus(client, true);
    }
    UiSetTimer(client->ui, kPollPeriodMs, ConnectionPoll, client);
    return;
  }
  u32 starts = client->workerStarts;
  if (!client->startPresented) {
    // The start's adb requests failed: the status they found stands behind their warning,
    // then back to tracking.
    client->status = client->startFoundStatus;
    if (client->status == kStatusReady) {
      ReplaceActiveSerial(client, CopyTextChecked(client->connectionSerial != NULL
                                                      ? client->connectionSerial
                                                      : ""));
    }
    PresentCurrentStatus(client);
    char* text = TakePendingMessage(client);
    if (text != NULL) UiShowStartWarning(client->ui, text);
    free(text);
    // A command chosen inside the box may have quit, or started a worker of its own (a
    // second Start, tracking by Settings OK): that one is left alone.
    if (client->quitting || client->workerStarts != starts) return;
    ResetToListening(client, false);
    return;
  }
  if (allowance > client->restartCount) {
    if (client->phoneAppStarted) {
      UiSetTimer(client->ui, kRestartDelayMs, ConnectionRestart, client);
      return;
    }
    SetPendingMessage(client, MessageText(kMsgDeviceNegotiationError));
  }
  char* text = TakePendingMessage(client);
  if (text != NULL) UiShowError(client->ui, text);
  free(text);
  // Inside the box the user may have quit, or stopped this worker (and started another).
  if (client->quitting || client->workerStarts != starts ||
      ClientWorkerState(client) != kWorkerConnectionEnded) {
    return;
  }
  ClientResetToListening(client);
}

void ConnectionRestart(void* argument) {
  Client* client = static_cast<Client*>(argument);
  ClientStopWorker(client);
  // The forward stands: the new worker only runs the session.
  client->workerPrepares = 0;
  StartConnectionWorker(client);
  client->restartCount += 1;
}

void ClientStop(Client* client) {
  ClientEndDeviceListing(client);
  IntSettingSet(client->autoConnect, 0);
  UiSetAutoConnectCheck(client->ui, false);
  UiEnableStart(client->ui, ClientStartRule(client, false));
  IntSettingCommit(client->autoConnect);
  ClientResetToListening(client);
}

void ClientResetToListening(Client* client) { ResetToListening(client, true); }

namespace {

void ResetToListening(Client* client, bool presentReady) {
  i32 state = ClientWorkerState(client);
  bool connection = IsConnectionState(state);
  ClientStopWorker(client);
  // A start that never got through its adb requests: a failed one has presented what it
  // found; one stopped meanwhile goes back to the status from before it.
  bool restored = false;
  if (connection && !client->startPresented) {
    if (client->status == kStatusStarting) {
      client->status = client->statusBeforeStart;
      restored = true;
    }
    presentReady = false;
  }
  UiEnableStop(client->ui, false);
  if (IntSettingGet(client->autoConnect) == 0) UiEnableStart(client->ui, true);
  if (restored) PresentCurrentStatus(client);
  // Back to tracking by itself: the server was reached moments ago (by the connection, or
  // by the Start that just failed), so another program's adb server is left alone. The
  // tracker reaches the server on its own thread; a failure comes as its warning.
  StartTracking(client, false);
  if (presentReady && connection) {
    client->status = kStatusReady;
    ShowReadyStatus(client, false);
  }
}

}  // namespace
