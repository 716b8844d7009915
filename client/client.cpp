// The controller: lifecycle, the connection road and device tracking, which share the
// worker state, the lock rules and the pending message. Status presentation is in
// client_present.cpp, the settings operations in client_settings.cpp. See client/client.h
// for the threading rules.
#include "client/client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <event2/event.h>
#include <event2/event_struct.h>

#include "adb/adb_server.h"
#include "client/keep_alive.h"
#include "client/message_table.h"
#include "evloop/event_handle.h"
#include "support/fatal.h"
#include "tap/tap_port.h"
#include "tunnel/hello_token.h"
#include "tunnel/tunnel_client.h"
#include "tunnel/tunnel_profile.h"

const char kPhoneAppStartCommand[] =
    "am start  -a com.morvale.tovra.intent.action.START --activity-no-history "
    "--activity-single-top";
const char kManualForwardDevice[] = "manual_forward is enabled";
const char kMutexNameFormat[] = "Global\\{F58BBF3E-C9Cf-11E0-A8DB-%012X}";

namespace {

char* DupText(const char* text, u32 length) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == NULL) return NULL;
  if (length != 0) memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}


char* DupChecked(const char* text) {
  char* copy = DupText(text, static_cast<u32>(strlen(text)));
  if (copy == NULL) FatalErrorCode(kErrorMalloc);
  return copy;
}

bool EqualNoCase(const StrView& a, const char* b, u32 bLength) {
  if (a.length != bLength) return false;
  for (u32 i = 0; i < bLength; ++i) {
    char x = a.data[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsState(const AdbDevice* device, const char* state) {
  return EqualNoCase(device->state, state, static_cast<u32>(strlen(state)));
}

void SetPendingMessage(Client* client, const char* text) {
  u32 length = static_cast<u32>(strlen(text));
  if (length > kPendingMessageSize) length = kPendingMessageSize;
  memcpy(client->pendingMessageBuf, text, length);
  client->pendingMessage.data = length != 0 ? client->pendingMessageBuf : NULL;
  client->pendingMessage.length = length;
}

void ClearPendingMessage(Client* client) { client->pendingMessage = StrView{NULL, 0}; }

// Waits for a listing's thread that has done its work or was ended, and frees its client.
void JoinDeviceListing(Client* client);

void ReplaceActiveSerial(Client* client, char* serial) {
  free(client->activeSerial);
  client->activeSerial = serial;
}

void FreeDeviceEntries(Client* client) {
  for (u32 i = 0; i < client->devices->count; ++i) {
    DeviceEntry* entry = static_cast<DeviceEntry*>(PtrVectorAt(client->devices, i));
    free(entry->serial);
    free(entry->state);
    free(entry);
  }
  PtrVectorClear(client->devices);
}

// The selected serial lives in the fixed field when it fits and in a heap copy of its own
// otherwise, so a long serial is neither cut nor read past the field. Lock held.
void StoreSelectedSerial(Client* client, char* copy, u32 length) {
  if (client->selectedSerial.data != NULL &&
      client->selectedSerial.data != client->selectedSerialBuf) {
    free(const_cast<char*>(client->selectedSerial.data));
  }
  client->selectedSerial = StrView{NULL, 0};
  if (copy == NULL) return;
  if (length <= kSelectedSerialSize) {
    memcpy(client->selectedSerialBuf, copy, length);
    client->selectedSerial = StrView{client->selectedSerialBuf, length};
    free(copy);
  } else {
    client->selectedSerial = StrView{copy, length};
  }
}

// Takes back a release of the stop signal that no worker consumed, and its flag, so the
// next worker starts with a cleared signal. Only when no worker exists.
void DrainStopSignal(Client* client) {
  WaitForSingleObject(static_cast<HANDLE>(client->stopSignal->semaphore), 0);
  SignalReset(client->stopSignal);
}

// What the worker's adb requests go by, copied before it starts (an apply may change the
// settings meanwhile): the adb program and whether every start restarts the server.
void GiveWorkerAdbExe(Client* client) {
  ExePathFree(client->workerAdbExe);
  client->workerAdbExe = client->adbExe != NULL ? ExePathNew(client->adbExe->path) : NULL;
  client->workerForceRestart = IntSettingGet(client->htcEnabled) != 0 ? 1 : 0;
}

void StartConnectionWorker(Client* client) {
  GiveWorkerAdbExe(client);
  client->workerKeepAlive = IntSettingGet(client->adbPoll) != 0 ? 1 : 0;
  client->workerState = kWorkerConnecting;
  client->workerStarts += 1;
  ThreadStart(&client->workerThread, ConnectionThread, client);
  UiSetTimer(client->ui, kPollPeriodMs, ConnectionPoll, client);
}

}  // namespace

char* ClientCopyView(const StrView& view) { return DupText(view.data, view.length); }

i32 ClientWorkerState(Client* client) {
  EnterCriticalSection(&client->lock);
  i32 state = client->workerState;
  LeaveCriticalSection(&client->lock);
  return state;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

Client* ClientNew() {
  Client* client = static_cast<Client*>(calloc(1, sizeof(Client)));
  if (client == NULL) FatalErrorCode(kErrorMalloc);
  client->status = kStatusNoDevice;
  client->announcedStatus = kStatusNoDevice;
  client->adb = AdbClientNew(0);
  client->stopSignal = SignalNew();
  client->workerState = kWorkerNone;
  InitializeCriticalSection(&client->lock);
  client->pendingMessage = StrView{NULL, 0};
  client->cancelEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  CHECK(client->cancelEvent != NULL);
  AdbSetCancel(client->adb, client->cancelEvent);
  client->listingCancel = CreateEventA(NULL, TRUE, FALSE, NULL);
  CHECK(client->listingCancel != NULL);

  char* adbPath = DefaultAdbPathCopy();
  CHECK(adbPath != NULL);
  u32 adbPathLength = static_cast<u32>(strlen(adbPath));
  u32 adbPathCapacity = adbPathLength > kAdbPathCapacity ? adbPathLength : kAdbPathCapacity;
  client->adbPath = StringSettingNew(adbPathCapacity, adbPath);
  free(adbPath);

  client->adbPersists = IntSettingNew(0);
  client->adbPoll = IntSettingNew(0);
  client->autoConnect = IntSettingNew(0);
  client->autostartActivity = IntSettingNew(1);
  client->listenPort = IntSettingNew(kDevicePort);
  client->htcEnabled = IntSettingNew(0);
  client->manualForward = IntSettingNew(0);

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  u64 ticks = (static_cast<u64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  srand(static_cast<unsigned>((ticks - 116444736000000000ULL) / 10000000ULL));
  char mutexName[kMutexNameCapacity];
  snprintf(mutexName, sizeof mutexName, kMutexNameFormat,
           static_cast<unsigned>(rand()) & 0xFFFFFFu);
  client->mutexName = StringSettingNew(kMutexNameCapacity, mutexName);
  client->device = StringSettingNew(kDeviceNameCapacity, "");

  client->devices = PtrVectorNew();
  client->selectedIndex = -1;
  client->selectedSerial = StrView{NULL, 0};

  TunnelInit();
  LoadSettingsFile(client);
  return client;
}

int ClientRun(Client* client, void* ui, ClientQuitCallback quit, void* quitArg) {
  client->ui = ui;
  client->quitCallback = quit;
  client->quitArg = quitArg;
  return UiRun(ui, OnUiReady, client);
}

void OnUiReady(void* ui, void* argument) {
  (void)ui;
  Client* client = static_cast<Client*>(argument);
  ClientApplySettings(client);
  client->readyHookDone = 1;
  if (client->quitting) return;  // its box was open across a quit
  UiEnableStart(client->ui, true);
  UiEnableStop(client->ui, false);
  UiSetAutoConnectCheck(client->ui, IntSettingGet(client->autoConnect) != 0);
  UiEnableStart(client->ui, ClientCanStart(client));
  if (!client->noticeAfterShow) ClientShowSettingsNotice(client);
}

void ClientQuit(Client* client) {
  client->quitting = 1;
  ClientEndDeviceListing(client);
  ClientStopWorker(client);
  if (client->trayMode) UiRemoveTrayIcon(client->ui);
  if (client->quitCallback != NULL) client->quitCallback(client->quitArg);
}

void ClientShutdown(Client* client) {
  ClientEndDeviceListing(client);
  JoinDeviceListing(client);
  ClientStopWorker(client);
  // The settings first: an adb server that does not answer may hold the kill for its whole
  // limit, and a user who ends the program meanwhile must not lose them.
  SaveSettingsFile(client);
  if (IntSettingGet(client->adbPersists) == 0) {
    // A server that quits answers at once; one that does not answer within a few seconds is
    // stopped by force, so the program ends soon after its window.
    u32 replyLimit = client->adb->replyTimeoutMs;
    if (client->adb->replyTimeoutMs > kShutdownKillReplyMs) {
      client->adb->replyTimeoutMs = kShutdownKillReplyMs;
    }
    bool killed = AdbRequestKill(client->adb);
    client->adb->replyTimeoutMs = replyLimit;
    if (!killed && client->adbExe != NULL) StopAdbServer(client->adbExe);
  }
}

void ClientFree(Client* client) {
  if (client == NULL) return;
  ClientEndDeviceListing(client);
  JoinDeviceListing(client);
  CloseHandle(static_cast<HANDLE>(client->listingCancel));
  ClientStopWorker(client);
  if (client->ui != NULL) UiFree(client->ui);
  AdbClientFree(client->adb);
  ExePathFree(client->adbExe);
  SignalFree(client->stopSignal);
  StringSettingFree(client->adbPath);
  IntSettingFree(client->adbPersists);
  IntSettingFree(client->adbPoll);
  IntSettingFree(client->autoConnect);
  IntSettingFree(client->autostartActivity);
  IntSettingFree(client->listenPort);
  IntSettingFree(client->htcEnabled);
  IntSettingFree(client->manualForward);
  StringSettingFree(client->mutexName);
  StringSettingFree(client->device);
  FreeDeviceEntries(client);
  PtrVectorFree(client->devices);
  StoreSelectedSerial(client, NULL, 0);
  free(client->activeSerial);
  free(client->connectionSerial);
  ExePathFree(client->workerAdbExe);
  CloseHandle(static_cast<HANDLE>(client->cancelEvent));
  DeleteCriticalSection(&client->lock);
  free(client);
  TunnelShutdown();
}

void ClientStopWorker(Client* client) {
  if (ClientWorkerState(client) == kWorkerNone) return;
  EnterCriticalSection(&client->lock);
  if (client->workerState == kWorkerConnecting || client->workerState == kWorkerTracking) {
    // The event ends an adb request the worker waits in; the signal ends its own wait.
    SetEvent(static_cast<HANDLE>(client->cancelEvent));
    SignalSet(client->stopSignal);
  }
  LeaveCriticalSection(&client->lock);
  // A box the worker shows (the adapter's warning) goes with it: a stop or a quit never
  // waits for a user to find and dismiss it.
  ThreadJoinClosingBoxes(client->workerThread);
  client->workerThread = NULL;
  client->workerState = kWorkerNone;
  ResetEvent(static_cast<HANDLE>(client->cancelEvent));
  DrainStopSignal(client);
  client->trackingStartPending = 0;
  // A message of a worker that ended less than a poll period ago is dropped with it: no
  // later poll may take it for its own worker's.
  ClearPendingMessage(client);
  UiCancelTimer(client->ui);
}

void ClientLock(Client* client) { EnterCriticalSection(&client->lock); }
void ClientUnlock(Client* client) { LeaveCriticalSection(&client->lock); }

void ClientSetConnectedCallback(Client* client, ClientConnectedCallback callback,
                                void* argument) {
  client->connectedCallback = callback;
  client->connectedArg = argument;
}

void ClientSetDisconnectedCallback(Client* client, ClientDisconnectedCallback callback,
                                   void* argument) {
  client->disconnectedCallback = callback;
  client->disconnectedArg = argument;
}

bool ClientAutoConnect(const Client* client) { return IntSettingGet(client->autoConnect) != 0; }
StrView ClientMutexName(const Client* client) { return StringSettingGet(client->mutexName); }
bool ClientHtcEnabled(const Client* client) { return IntSettingGet(client->htcEnabled) != 0; }
u16 ClientListenPort(const Client* client) {
  return static_cast<u16>(IntSettingGet(client->listenPort) & 0xFFFF);
}
bool ClientAutostartActivity(const Client* client) {
  return IntSettingGet(client->autostartActivity) != 0;
}
bool ClientAdbPoll(const Client* client) { return IntSettingGet(client->adbPoll) != 0; }
bool ClientAdbPersists(const Client* client) { return IntSettingGet(client->adbPersists) != 0; }
StrView ClientDeviceName(const Client* client) { return StringSettingGet(client->device); }
StrView ClientAdbPath(const Client* client) { return StringSettingGet(client->adbPath); }

// ---------------------------------------------------------------------------------------
// The connection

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
  if (!EnsureAdbServer(client->workerAdbExe, adb, &message, client->workerForceRestart != 0,
                       client->workerMayStopServer != 0, client->cancelEvent)) {
  } else if (!AdbListDevices(adb)) {
    message = MessageText(kMsgDetectDevicesFailed);
  } else if (AdbDeviceCount(adb) == 0) {
    message = MessageText(kMsgNoConnectedDevices);
  } else {
    ClientSelectDevice(client);
    EnterCriticalSection(&client->lock);
    i32 index = client->selectedIndex;
    LeaveCriticalSection(&client->lock);
    const AdbDevice* chosen = index >= 0 ? AdbDeviceAt(adb, static_cast<u32>(index)) : NULL;
    char* serial = chosen != NULL ? ClientCopyView(chosen->serial) : DupText("", 0);
    if (serial == NULL) FatalErrorCode(kErrorMalloc);
    free(client->connectionSerial);
    client->connectionSerial = serial;
    if (chosen == NULL) {
      bool anyOffline = false;
      for (u32 i = 0; i < AdbDeviceCount(adb); ++i) {
        if (IsState(AdbDeviceAt(adb, i), "offline")) anyOffline = true;
      }
      message = MessageText(anyOffline ? kMsgAdbOffline : kMsgDeviceNotCommunicating);
      if (anyOffline) client->startFoundStatus = kStatusDeviceOffline;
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
  ReplaceActiveSerial(client, DupChecked(serial));
  client->status = kStatusStarting;
  client->startPresented = 1;
  PresentStarting(client);
}

// Back to tracking; presentReady: present the phone as ready (after a connection, not after a
// start whose requests failed, which never left the status it found).
void ResetToListening(Client* client, bool presentReady);

}  // namespace

void ClientStart(Client* client) { StartConnection(client, true); }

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
    client->connectionSerial = DupChecked(kManualForwardDevice);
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

void ClientRebuildAdbExe(Client* client) {
  ExePathFree(client->adbExe);
  char* path = ClientCopyView(StringSettingGet(client->adbPath));
  client->adbExe = path != NULL ? ExePathNew(path) : NULL;
  free(path);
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
      ReplaceActiveSerial(client,
                          DupChecked(client->connectionSerial != NULL ? client->connectionSerial
                                                                      : ""));
    }
    PresentCurrentStatus(client);
    char* text = client->pendingMessage.length != 0 ? ClientCopyView(client->pendingMessage)
                                                      : NULL;
    ClearPendingMessage(client);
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
  if (client->pendingMessage.length != 0) {
    char* text = ClientCopyView(client->pendingMessage);
    ClearPendingMessage(client);
    if (text != NULL) UiShowError(client->ui, text);
    free(text);
  }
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
  bool connection = state == kWorkerConnecting || state == kWorkerConnectionEnded;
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

// ---------------------------------------------------------------------------------------
// Device tracking

namespace {

// Nothing tracks devices, so no device is detected. A command inside the warning may have
// quit, or started a worker: a connection start, or a tracker that reported already, has
// presented its own status; a tracker whose start is still under way has not.
void TrackingNotStarted(Client* client, u32 starts) {
  if (client->quitting) return;
  if (client->workerStarts != starts &&
      !(client->trackingStartPending && ClientWorkerState(client) == kWorkerTracking)) {
    return;
  }
  if (client->status == kStatusNoDevice && !client->listeningShown) return;
  client->status = kStatusNoDevice;
  ShowNoDeviceStatus(client, false);
}

}  // namespace

bool StartTracking(Client* client, bool mayStopServer) {
  CHECK(ClientWorkerState(client) == kWorkerNone);
  // Without an adb program tracking never runs; the user was told when it was applied.
  if (client->adbExe == NULL) return false;
  EnterCriticalSection(&client->lock);
  client->trackerListening = 0;
  client->trackerStartFailed = 0;
  LeaveCriticalSection(&client->lock);
  client->workerMayStopServer = mayStopServer ? 1 : 0;
  GiveWorkerAdbExe(client);
  client->trackingStartPending = 1;
  client->workerState = kWorkerTracking;
  client->workerStarts += 1;
  ThreadStart(&client->workerThread, TrackerThread, client);
  UiSetTimer(client->ui, kPollPeriodMs, TrackerPoll, client);
  return true;
}

bool ClientStartTracking(Client* client) { return StartTracking(client, true); }

bool ClientStartUnderWay(Client* client) {
  i32 state = ClientWorkerState(client);
  return (state == kWorkerConnecting || state == kWorkerConnectionEnded) &&
         !client->startPresented;
}

bool ClientTrackingStartPending(const Client* client) {
  return client->trackingStartPending != 0;
}

bool ClientRetryTracking(Client* client) {
  if (client->quitting) return false;
  i32 state = ClientWorkerState(client);
  if (state == kWorkerConnecting || state == kWorkerConnectionEnded) return true;
  // A tracker whose start is under way: its outcome is still to come.
  if (state == kWorkerTracking) return !client->trackingStartPending;
  // An ended tracker's message was shown already; joining it drops what is left.
  if (state == kWorkerTrackingEnded) ClientStopWorker(client);
  // A retry only reaches or starts the server: it stops no other program's one.
  StartTracking(client, false);
  return false;
}

namespace {

// Waits for the socket to turn readable, or the stop signal, up to ms (INFINITE for no
// limit): 0 stop, 1 readable, 2 time-out, 3 a failed wait.
int TrackerWait(Client* client, WSAEVENT readable, DWORD ms) {
  HANDLE handles[2] = {static_cast<HANDLE>(client->stopSignal->semaphore), readable};
  DWORD result = WaitForMultipleObjects(2, handles, FALSE, ms);
  if (result == WAIT_OBJECT_0) return 0;
  if (result == WAIT_OBJECT_0 + 1) return 1;
  return result == WAIT_TIMEOUT ? 2 : 3;
}

}  // namespace

void TrackerThread(void* argument) {
  Client* client = static_cast<Client*>(argument);
  AdbClient* adb = client->adb;
  // First the tracking connection: a usable server, then track-devices.
  const char* message = NULL;
  if (!EnsureAdbServer(client->workerAdbExe, adb, &message, client->workerForceRestart != 0,
                       client->workerMayStopServer != 0, client->cancelEvent)) {
  } else if (!AdbTrackDevices(adb)) {
    message = MessageText(kMsgAdbTrackFailed);
  }
  if (message != NULL) {
    AdbClose(adb);
    bool stopped = AdbCancelled(adb);
    if (!stopped) SetPendingMessage(client, message);
    EnterCriticalSection(&client->lock);
    client->trackerStartFailed = stopped ? 0 : 1;
    client->workerState = kWorkerTrackingEnded;
    LeaveCriticalSection(&client->lock);
    return;
  }
  EnterCriticalSection(&client->lock);
  client->trackerListening = 1;
  LeaveCriticalSection(&client->lock);

  SOCKET socket = static_cast<SOCKET>(AdbSocket(adb));
  // A close without data behind it signals FD_CLOSE alone; the poll then reads the end.
  WSAEVENT readable = WSACreateEvent();
  CHECK(readable != WSA_INVALID_EVENT);
  CHECK(WSAEventSelect(socket, readable, FD_READ | FD_CLOSE) == 0);
  // The server sends the whole list at once after OKAY: the first one comes within the
  // reply limit. Later lists come only on a change, so that wait has none.
  DWORD limit = adb->replyTimeoutMs;
  for (;;) {
    int woke = TrackerWait(client, readable, limit);
    if (woke == 0) {
      SignalReset(client->stopSignal);
      break;
    }
    if (woke == 2) {
      SetPendingMessage(client, MessageText(kMsgAdbTrackFailed));
      break;
    }
    if (woke != 1) {
      SetPendingMessage(client, MessageText(kMsgSelectFailed));
      break;
    }
    CHECK(WSAEventSelect(socket, NULL, 0) == 0);
    u_long blocking = 0;
    CHECK(ioctlsocket(socket, FIONBIO, &blocking) == 0);
    // The rest of a list that has begun comes within the reply limit, or a stop ends it.
    if (AdbPollDevices(adb, NULL) < 0) {
      if (!AdbCancelled(adb)) SetPendingMessage(client, MessageText(kMsgAdbTrackFailed));
      break;
    }
    CHECK(WSAResetEvent(readable));
    CHECK(WSAEventSelect(socket, readable, FD_READ | FD_CLOSE) == 0);
    ClientSelectDevice(client);
    limit = INFINITE;
  }
  AdbClose(adb);
  EnterCriticalSection(&client->lock);
  client->workerState = kWorkerTrackingEnded;
  LeaveCriticalSection(&client->lock);
  CHECK(WSACloseEvent(readable));
}

void ClientSelectDevice(Client* client) {
  // The tracker reads the device setting while the front end may commit it: both sides
  // touch it under the lock, so the tracker sees the old or the new value whole.
  // The file can enlarge the setting beyond its usual capacity; such a name is compared
  // whole, from a copy of its own.
  char wantedBuf[kDeviceNameCapacity];
  char* wanted = wantedBuf;
  EnterCriticalSection(&client->lock);
  StrView setting = StringSettingGet(client->device);
  u32 wantedLength = setting.length;
  if (wantedLength > sizeof wantedBuf) {
    wanted = static_cast<char*>(malloc(wantedLength));
    if (wanted == NULL) FatalErrorCode(kErrorMalloc);
  }
  if (wantedLength != 0) memcpy(wanted, setting.data, wantedLength);
  LeaveCriticalSection(&client->lock);

  AdbClient* adb = client->adb;
  u32 count = AdbDeviceCount(adb);
  i32 chosen = -1;
  if (wantedLength != 0) {
    for (u32 i = 0; i < count && chosen < 0; ++i) {
      const AdbDevice* device = AdbDeviceAt(adb, i);
      if (EqualNoCase(device->serial, wanted, wantedLength) && !IsState(device, "offline")) {
        chosen = static_cast<i32>(i);
      }
    }
  }
  // Without a usable preferred device: the first ready one, else any that is not offline.
  for (u32 i = 0; i < count && chosen < 0; ++i) {
    if (IsState(AdbDeviceAt(adb, i), "device")) chosen = static_cast<i32>(i);
  }
  for (u32 i = 0; i < count && chosen < 0; ++i) {
    if (!IsState(AdbDeviceAt(adb, i), "offline")) chosen = static_cast<i32>(i);
  }
  if (wanted != wantedBuf) free(wanted);
  bool offline = false;
  if (chosen < 0) {
    for (u32 i = 0; i < count; ++i) {
      if (IsState(AdbDeviceAt(adb, i), "offline")) offline = true;
    }
  }
  char* serial = NULL;
  u32 serialLength = 0;
  if (chosen >= 0) {
    const AdbDevice* device = AdbDeviceAt(adb, static_cast<u32>(chosen));
    serial = ClientCopyView(device->serial);
    if (serial == NULL) FatalErrorCode(kErrorMalloc);
    serialLength = device->serial.length;
  }
  EnterCriticalSection(&client->lock);
  ClientCopyDeviceList(client, adb);
  client->selectionChanged = 1;
  client->selectedIndex = chosen;
  client->onlyOffline = offline ? 1 : 0;
  StoreSelectedSerial(client, serial, serialLength);  // takes the copy over
  LeaveCriticalSection(&client->lock);
}

void ClientCopyDeviceList(Client* client, const AdbClient* adb) {
  FreeDeviceEntries(client);
  for (u32 i = 0; i < AdbDeviceCount(adb); ++i) {
    const AdbDevice* device = AdbDeviceAt(adb, i);
    DeviceEntry* entry = static_cast<DeviceEntry*>(calloc(1, sizeof(DeviceEntry)));
    if (entry == NULL) FatalErrorCode(kErrorMalloc);
    entry->serial = ClientCopyView(device->serial);
    entry->state = ClientCopyView(device->state);
    PtrVectorPush(client->devices, entry);
  }
}

namespace {

void DeviceListingThread(void* argument) {
  Client* client = static_cast<Client*>(argument);
  bool listed = AdbListDevices(client->listingAdb);
  EnterCriticalSection(&client->lock);
  // An ended listing's list is nobody's: whoever ended it no longer waits for it.
  if (listed && client->listingReady != NULL) {
    ClientCopyDeviceList(client, client->listingAdb);
    client->listingReady(client->listingReadyArgument);
  }
  client->listingReady = NULL;
  client->listingReadyArgument = NULL;
  client->listingRuns = 0;
  LeaveCriticalSection(&client->lock);
}

// The thread has done its work, or was ended and leaves its request within one look at
// the cancel event: the join does not wait on the server.
void JoinDeviceListing(Client* client) {
  if (client->listingThread == NULL) return;
  ThreadJoin(client->listingThread);
  client->listingThread = NULL;
  AdbClientFree(client->listingAdb);
  client->listingAdb = NULL;
}

}  // namespace

void ClientRefreshDeviceList(Client* client, DeviceListReady ready, void* argument) {
  // A listing that tells nobody would look ended, and the next call would join it.
  CHECK(ready != NULL);
  EnterCriticalSection(&client->lock);
  bool running = client->listingRuns != 0 && client->listingReady != NULL;
  if (running) {
    // One listing at a time: the one under way brings the fresh list.
    client->listingReady = ready;
    client->listingReadyArgument = argument;
  }
  LeaveCriticalSection(&client->lock);
  if (running) return;
  JoinDeviceListing(client);
  CHECK(ResetEvent(static_cast<HANDLE>(client->listingCancel)));
  AdbClient* adb = AdbClientNew(client->adb->port);
  adb->connectTimeoutMs = client->adb->connectTimeoutMs;
  adb->replyTimeoutMs = client->adb->replyTimeoutMs;
  adb->shellOutputTimeoutMs = client->adb->shellOutputTimeoutMs;
  AdbSetCancel(adb, client->listingCancel);
  client->listingAdb = adb;
  EnterCriticalSection(&client->lock);
  client->listingRuns = 1;
  client->listingReady = ready;
  client->listingReadyArgument = argument;
  LeaveCriticalSection(&client->lock);
  ThreadStart(&client->listingThread, DeviceListingThread, client);
}

void ClientEndDeviceListing(Client* client) {
  EnterCriticalSection(&client->lock);
  if (client->listingRuns != 0) CHECK(SetEvent(static_cast<HANDLE>(client->listingCancel)));
  client->listingReady = NULL;
  client->listingReadyArgument = NULL;
  LeaveCriticalSection(&client->lock);
}

u32 ClientDeviceCount(const Client* client) { return client->devices->count; }

static StrView EntryText(const char* text) {
  if (text == NULL) return StrView{NULL, 0};
  return StrView{text, static_cast<u32>(strlen(text))};
}

StrView ClientDeviceSerial(const Client* client, u32 index) {
  CHECK(index < client->devices->count);
  return EntryText(static_cast<DeviceEntry*>(PtrVectorAt(client->devices, index))->serial);
}

StrView ClientDeviceState(const Client* client, u32 index) {
  CHECK(index < client->devices->count);
  return EntryText(static_cast<DeviceEntry*>(PtrVectorAt(client->devices, index))->state);
}

void TrackerPoll(void* argument) {
  Client* client = static_cast<Client*>(argument);
  bool published = false, selected = false, offline = false;
  char* oldSerial = NULL;
  char* message = NULL;
  EnterCriticalSection(&client->lock);
  if (client->selectionChanged) {
    client->selectionChanged = 0;
    published = true;
    selected = client->selectedIndex != -1;
    if (selected) {
      char* copy = ClientCopyView(client->selectedSerial);
      if (copy == NULL) FatalErrorCode(kErrorMalloc);
      oldSerial = client->activeSerial;
      client->activeSerial = copy;
    }
    offline = client->onlyOffline != 0;
  }
  // The tracker writes its message without the lock before it marks itself ended, so the
  // message is whole only once that state is seen.
  bool ended = client->workerState == kWorkerTrackingEnded;
  bool startFailed = ended && client->trackerStartFailed != 0;
  bool nowListening = client->trackingStartPending && client->trackerListening != 0;
  if (ended && client->pendingMessage.length != 0) {
    message = ClientCopyView(client->pendingMessage);
    ClearPendingMessage(client);
  }
  LeaveCriticalSection(&client->lock);
  free(oldSerial);

  if (client->trackingStartPending && (startFailed || (ended && !nowListening))) {
    // Tracking could not start: its warning, and nothing tracks (the front end may try
    // again). The ended tracker is joined first; that drops this poll's timer.
    ClientStopWorker(client);
    u32 starts = client->workerStarts;
    if (message != NULL) UiShowTrackingWarning(client->ui, message);
    free(message);
    TrackingNotStarted(client, starts);
    return;
  }
  if (nowListening) {
    client->trackingStartPending = 0;
    UiSetStatusText(client->ui, MessageText(kMsgListeningForDevice));
    client->listeningShown = 1;
  }
  if (message != NULL) {
    UiShowError(client->ui, message);
    free(message);
    // A quit inside the box has closed the window already.
    if (!client->quitting) UiCloseWindow(client->ui);
    return;
  }
  bool autoConnect = IntSettingGet(client->autoConnect) != 0;
  if (published) {
    i32 status = selected ? kStatusReady : offline ? kStatusDeviceOffline : kStatusNoDevice;
    client->status = status;
    bool announce = status != client->announcedStatus;
    if (announce) client->announcedStatus = status;
    if (status == kStatusReady) {
      if (autoConnect) {
        client->autoConnectTicks = 0;
        announce = false;
      }
      ShowReadyStatus(client, announce);
    } else if (status == kStatusDeviceOffline) {
      ShowOfflineStatus(client, announce);
    } else {
      ShowNoDeviceStatus(client, announce);
    }
  } else if (client->status == kStatusReady && autoConnect && !client->trackingStartPending) {
    // Quiet ticks count once tracking runs: the tracker's first list comes before them.
    client->autoConnectTicks += 1;
    if (client->autoConnectTicks > kAutoConnectTicks - 1) {
      client->autoConnectTicks = 0;
      // Nobody asked for this start: it stops no adb server.
      StartConnection(client, false);
      return;
    }
  }
  if (IntSettingGet(client->manualForward) != 0) {
    ReplaceActiveSerial(client, DupChecked(kManualForwardDevice));
    client->status = kStatusReady;
    ShowReadyStatus(client, true);
  }
  UiSetTimer(client->ui, kPollPeriodMs, TrackerPoll, client);
}
