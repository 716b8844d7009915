// The client object and its lifecycle: creation, running, quitting, shutdown and freeing;
// the one worker's stop and the stop signal; and what the connection and tracking files
// share: the pending message a worker leaves, the worker's copy of the adb program and its
// server start, the worker-state reads and the text copies. Everything here runs on the
// front-end thread, except EnsureWorkerAdbServer and SetPendingMessage, which the workers
// call. The connection is in client_connection.cpp, device tracking in
// client_tracking.cpp, status presentation in client_present.cpp and the settings
// operations in client_settings.cpp; client/client.h has the threading rules.
#include "client/client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adb/adb_server.h"
#include "client/message_table.h"
#include "support/fatal.h"
#include "tunnel/hello_token.h"

const char kPhoneAppStartCommand[] =
    "am start  -a com.morvale.tovra.intent.action.START --activity-no-history "
    "--activity-single-top";
const char kManualForwardDevice[] = "manual_forward is enabled";
const char kMutexNameFormat[] = "Global\\{F58BBF3E-C9Cf-11E0-A8DB-%012X}";

namespace {

// Takes back a release of the stop signal that no worker consumed, and its flag, so the
// next worker starts with a cleared signal. Only when no worker exists.
void DrainStopSignal(Client* client) {
  WaitForSingleObject(static_cast<HANDLE>(client->stopSignal->semaphore), 0);
  SignalReset(client->stopSignal);
}

}  // namespace

char* ClientCopyView(const StrView& view) {
  char* copy = static_cast<char*>(malloc(view.length + 1));
  if (copy == NULL) return NULL;
  if (view.length != 0) memcpy(copy, view.data, view.length);
  copy[view.length] = '\0';
  return copy;
}

char* CopyViewChecked(const StrView& view) {
  char* copy = ClientCopyView(view);
  if (copy == NULL) FatalErrorCode(kErrorMalloc);
  return copy;
}

char* CopyTextChecked(const char* text) {
  return CopyViewChecked(StrView{text, static_cast<u32>(strlen(text))});
}

void ReplaceActiveSerial(Client* client, char* serial) {
  free(client->activeSerial);
  client->activeSerial = serial;
}

i32 ClientWorkerState(Client* client) {
  EnterCriticalSection(&client->lock);
  i32 state = client->workerState;
  LeaveCriticalSection(&client->lock);
  return state;
}

bool IsConnectionState(i32 state) {
  return state == kWorkerConnecting || state == kWorkerConnectionEnded;
}

void SetPendingMessage(Client* client, const char* text) {
  u32 length = static_cast<u32>(strlen(text));
  if (length > kPendingMessageSize) length = kPendingMessageSize;
  memcpy(client->pendingMessageBuf, text, length);
  client->pendingMessage.data = length != 0 ? client->pendingMessageBuf : NULL;
  client->pendingMessage.length = length;
}

void ClearPendingMessage(Client* client) { client->pendingMessage = StrView{NULL, 0}; }

char* TakePendingMessage(Client* client) {
  char* text = client->pendingMessage.length != 0 ? ClientCopyView(client->pendingMessage)
                                                  : NULL;
  ClearPendingMessage(client);
  return text;
}

void GiveWorkerAdbExe(Client* client) {
  ExePathFree(client->workerAdbExe);
  client->workerAdbExe = client->adbExe != NULL ? ExePathNew(client->adbExe->path) : NULL;
  client->workerForceRestart = IntSettingGet(client->htcEnabled) != 0 ? 1 : 0;
}

bool EnsureWorkerAdbServer(Client* client, const char** message) {
  return EnsureAdbServer(client->workerAdbExe, client->adb, message,
                         client->workerForceRestart != 0, client->workerMayStopServer != 0,
                         client->cancelEvent);
}

void ClientRebuildAdbExe(Client* client) {
  ExePathFree(client->adbExe);
  char* path = ClientCopyView(StringSettingGet(client->adbPath));
  client->adbExe = path != NULL ? ExePathNew(path) : NULL;
  free(path);
}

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

  // Seconds since 1970.
  srand(static_cast<unsigned>((SystemTimeTicks() - 116444736000000000ULL) / 10000000ULL));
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
