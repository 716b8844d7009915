// Device tracking and selection: the tracker's start, the tracker thread with its waits on
// the track-devices connection, the tracking poll with auto-connect and the retry, the
// choice of the device, the controller's device list and the device chooser's listing.
// TrackerThread and the ClientSelectDevice it calls run on the tracker, the listing on a
// thread of its own; everything else runs on the front-end thread.
#include "client/client.h"

#include <cstdlib>
#include <cstring>

#include "client/message_table.h"
#include "support/fatal.h"

namespace {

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

}  // namespace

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
// otherwise, so a long serial is neither cut nor read past the field.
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

bool ClientTrackingStartPending(const Client* client) {
  return client->trackingStartPending != 0;
}

bool ClientRetryTracking(Client* client) {
  if (client->quitting) return false;
  i32 state = ClientWorkerState(client);
  if (IsConnectionState(state)) return true;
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
  if (!EnsureWorkerAdbServer(client, &message)) {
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
    serial = CopyViewChecked(device->serial);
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

}  // namespace

// The thread has done its work, or was ended and leaves its request within one look at
// the cancel event: the join does not wait on the server.
void JoinDeviceListing(Client* client) {
  if (client->listingThread == NULL) return;
  ThreadJoin(client->listingThread);
  client->listingThread = NULL;
  AdbClientFree(client->listingAdb);
  client->listingAdb = NULL;
}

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
      char* copy = CopyViewChecked(client->selectedSerial);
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
  if (ended) message = TakePendingMessage(client);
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
    ReplaceActiveSerial(client, CopyTextChecked(kManualForwardDevice));
    client->status = kStatusReady;
    ShowReadyStatus(client, true);
  }
  UiSetTimer(client->ui, kPollPeriodMs, TrackerPoll, client);
}
