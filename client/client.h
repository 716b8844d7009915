// The controller: one per process. It owns the front-end object (from ClientRun on), the
// adb client, the ten settings, the single worker thread (device tracker or connection
// worker) with its stop signal, the lock and the device list, and drives the front end
// through the operations of client/ui.h. Everything here runs on the front-end thread
// except the worker threads' bodies and the session's reports.
//
// Its files: client.cpp the object and its lifecycle, the worker's stop and what the
// others share; client_connection.cpp the connection; client_tracking.cpp device tracking,
// the choice of the device and the device list; client_present.cpp status presentation and
// the tray; client_settings.cpp the settings operations.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "adb/adb_client.h"
#include "client/setting_value.h"
#include "client/settings_store.h"
#include "client/client_present.h"
#include "client/client_settings.h"
#include "client/ui.h"
#include "support/basic_types.h"
#include "support/platform.h"
#include "support/ptr_vector.h"
#include "support/strview.h"
#include "support/thread.h"

struct event_base;
struct TunnelClient;

enum WorkerState {
  kWorkerNone = 0,             // no worker thread
  kWorkerConnecting = 1,       // connection worker running
  kWorkerConnectionEnded = 2,  // connection worker ended by itself, not yet joined
  kWorkerTracking = 3,         // tracker running
  kWorkerTrackingEnded = 4,    // tracker ended by itself, not yet joined
};

// Called on the connection worker with the adapter's device name.
typedef void (*ClientConnectedCallback)(const char* portName, void* argument);
typedef void (*ClientDisconnectedCallback)(const char* portName, void* argument);
typedef void (*ClientQuitCallback)(void* argument);
// Called on the device listing's thread, under the controller lock, once its list has
// replaced the device list: it may only post (a window message, an event), never wait.
typedef void (*DeviceListReady)(void* argument);

const u16 kDevicePort = 4081;
const int kAdbMinServerVersion = 31;
const int kKeepAliveTicks = 10;
const int kRestartDelayMs = 2000;
const int kPollPeriodMs = 500;
const int kAutoConnectTicks = 3;
const u32 kPendingMessageSize = 1024;
const u32 kSelectedSerialSize = 256;
// The longest adb path the setter takes, in UTF-16 units (the system's path limit), and
// the bytes its holder starts with; a path of more bytes enlarges the holder.
const u32 kAdbPathCapacity = 259;
const u32 kMutexNameCapacity = 64;
const u32 kDeviceNameCapacity = 256;
// How long the kill at the end waits for the adb server's answer.
const u32 kShutdownKillReplyMs = 3000;

extern const char kPhoneAppStartCommand[];
extern const char kManualForwardDevice[];
// The single-instance mutex's name, with 12 hexadecimal digits to fill in.
extern const char kMutexNameFormat[];

// One entry of the controller's own copy of the device list: NUL-terminated heap copies
// (either may be NULL when the copy could not be allocated).
struct DeviceEntry {
  char* serial;
  char* state;
};

struct Client {
  event_base* eventBase;  // the connection worker's, while it runs
  void* ui;
  ClientConnectedCallback connectedCallback;
  void* connectedArg;
  ClientDisconnectedCallback disconnectedCallback;
  void* disconnectedArg;
  ClientQuitCallback quitCallback;
  void* quitArg;
  AdbClient* adb;
  ExePath* adbExe;  // NULL when adb_path is not an executable file
  i32 status;       // ClientStatus; front-end thread only
  i32 announcedStatus;
  u8 trayMode;
  u8 trayBalloonShown;
  Signal* stopSignal;
  i32 workerState;  // WorkerState; under the lock while a worker exists
  ThreadHandle workerThread;
  CRITICAL_SECTION lock;
  // A worker writes it before it marks itself ended; read after that state was seen.
  char pendingMessageBuf[kPendingMessageSize];
  StrView pendingMessage;
  u8 connected;  // under the lock
  StringSetting* adbPath;
  IntSetting* adbPersists;
  IntSetting* adbPoll;
  IntSetting* autoConnect;
  IntSetting* autostartActivity;
  IntSetting* listenPort;
  IntSetting* htcEnabled;
  IntSetting* manualForward;
  StringSetting* mutexName;
  StringSetting* device;
  PtrVector* devices;  // of DeviceEntry; under the lock
  u8 selectionChanged;  // under the lock
  i32 selectedIndex;    // under the lock; -1 for none
  char selectedSerialBuf[kSelectedSerialSize];
  StrView selectedSerial;  // under the lock; {NULL, 0} for none
  char* activeSerial;      // front-end thread only
  u8 onlyOffline;          // under the lock
  i32 autoConnectTicks;
  i32 restartCount;
  i32 restartAllowance;  // under the lock
  // The local port that ClientStart forwarded; restarts of that connection keep it, whatever
  // listen_port became since.
  u16 connectionPort;
  // Connection worker only: the session reported its first end (later reports are
  // ignored, and an end reported inside TunnelClientStart skips the loop).
  u8 sessionEnded;
  // Front-end thread only. ClientQuit ran: a box may have been open across it, so the
  // code after a box returns makes no front-end call and starts nothing.
  u8 quitting;
  // Front-end thread only: counts worker starts, so code that comes back from a box can
  // tell whether the worker it saw is still the current one.
  u32 workerStarts;
  // A manual-reset event, set with every stop of a worker and reset after its join: it ends
  // the adb requests the worker waits in (the adb client's cancel handle).
  void* cancelEvent;
  // Written by the front end before it starts a worker, read by that worker: whether its
  // adb requests may stop a running server (a start the user asked for), and whether a
  // connection worker first makes the start's adb requests (not for manual forwarding or a
  // restart).
  u8 workerMayStopServer;
  u8 workerPrepares;
  // The worker's own copy of the adb program (an apply may replace adbExe meanwhile).
  ExePath* workerAdbExe;
  u8 workerForceRestart;  // htc_enabled as the worker started
  // Front-end thread only: the status before a start's adb requests, back after a Stop
  // ended them.
  i32 statusBeforeStart;
  // Connection worker: what a start whose adb requests failed found (a ClientStatus; the
  // phone in connectionSerial for kStatusReady), written before it marks itself ended.
  i32 startFoundStatus;
  // Front-end thread only: the status bar says "Listening for device" (tracking runs and
  // has no list yet), which no status presentation has replaced since.
  u8 listeningShown;
  // Under the lock. The tracker's start: it reached the server and tracks (the poll then
  // says "Listening for device"), or it could not, with the warning in pendingMessage.
  u8 trackerListening;
  u8 trackerStartFailed;
  // Front-end thread only: a tracker start whose outcome the poll has not yet taken.
  u8 trackingStartPending;
  // Under the lock. The connection worker's start: its adb requests are done and the
  // session starts (connectionSerial holds the chosen phone). A worker that ends without it
  // failed them, with the start warning in pendingMessage.
  u8 connectionPrepared;
  // Front-end thread only: the poll has presented the start ("Starting connection").
  u8 startPresented;
  // The serial of the connection's phone: chosen by the worker's start (or set by the front
  // end for manual forwarding), used for the phone-app start. Written only while no other
  // thread reads it: by the front end when no worker exists, by the worker before it
  // publishes connectionPrepared.
  char* connectionSerial;
  // Connection worker: the session closed before it connected and may start the phone app;
  // phoneAppStarted is the outcome of that start, written before the worker marks itself
  // ended.
  u8 phoneAppStartWanted;
  u8 phoneAppStarted;
  // adb_poll as the connection worker started: it sends the keep-alive itself.
  u8 workerKeepAlive;
  // Front-end thread only. What the load at creation has to tell the user, kept until the
  // front end is up (a text of message_table.h; NULL for nothing).
  const char* settingsNotice;
  // The settings file exists but was not read: this run leaves it as it is.
  u8 settingsFileHeld;
  // The front end shows settingsNotice itself once its window is first shown, so the
  // ready hook leaves it.
  u8 noticeAfterShow;
  // Front-end thread only. The ready hook has run; before that, with noticeAfterShow, the
  // box about a missing adb program waits for ClientShowSettingsNotice.
  u8 readyHookDone;
  u8 adbMissingAfterShow;
  // The device chooser's listing, on a thread of its own with an adb client and a cancel
  // event of its own, so that the front end never waits on the server. listingAdb is the
  // thread's while it runs. Under the lock: listingRuns until its work is done, and whom
  // it tells when its list has come (listingReady NULL once the listing was ended: it then
  // replaces nothing).
  ThreadHandle listingThread;  // front-end thread only; NULL once joined
  void* listingCancel;         // a manual-reset event, set to end the listing
  AdbClient* listingAdb;
  u8 listingRuns;
  DeviceListReady listingReady;
  void* listingReadyArgument;
};

// Lifecycle (client.cpp).
Client* ClientNew();
int ClientRun(Client* client, void* ui, ClientQuitCallback quit, void* quitArg);
void OnUiReady(void* ui, void* client);
void ClientQuit(Client* client);
void ClientShutdown(Client* client);
void ClientFree(Client* client);
void ClientStopWorker(Client* client);
void ClientLock(Client* client);
void ClientUnlock(Client* client);
void ClientSetConnectedCallback(Client* client, ClientConnectedCallback callback,
                                void* argument);
void ClientSetDisconnectedCallback(Client* client, ClientDisconnectedCallback callback,
                                   void* argument);
bool ClientAutoConnect(const Client* client);
StrView ClientMutexName(const Client* client);
bool ClientHtcEnabled(const Client* client);
u16 ClientListenPort(const Client* client);
bool ClientAutostartActivity(const Client* client);
bool ClientAdbPoll(const Client* client);
bool ClientAdbPersists(const Client* client);
StrView ClientDeviceName(const Client* client);
StrView ClientAdbPath(const Client* client);

// The connection (client_connection.cpp).
// The Start command: a start the user asked for, which may stop a running adb server.
void ClientStart(Client* client);
// The same for the starts the program makes by itself (auto-connect): they stop no server.
void StartConnection(Client* client, bool mayStopServer);
void ClientStop(Client* client);
// A connection start whose adb requests are under way or whose outcome the front end has
// not yet been shown.
bool ClientStartUnderWay(Client* client);
// mayStop: a start that the user asked for, which may stop a running server ("host:kill",
// then the adb program's kill-server and an end of every adb.exe). Without it the server
// is only reached or started, and force (restart even a usable server) does nothing.
// cancel: the manual-reset event that ends its waits (NULL for none).
bool EnsureAdbServer(const ExePath* adbExe, AdbClient* adb, const char** message, bool force,
                     bool mayStop = true, void* cancel = NULL);
void ClientResetToListening(Client* client);
void ConnectionThread(void* client);
void OnSessionConnected(TunnelClient* session, void* client);
void OnSessionClosed(TunnelClient* session, int error, void* client);
void OnStopSignalled(intptr_t descriptor, short events, void* client);
void ConnectionPoll(void* client);
void ConnectionRestart(void* client);

// Device tracking and the device list (client_tracking.cpp).
// A tracker start is under way whose outcome the front end has not yet been shown.
bool ClientTrackingStartPending(const Client* client);
// True when it started the tracker; false when it did not (without an adb program nothing
// is shown; after a warning the status says that no device is tracked). A start the user asked for (the
// ready hook, an apply of the settings): it may stop a running adb server.
bool ClientStartTracking(Client* client);
// The same; mayStopServer false for the starts the program makes by itself, which stop no
// adb server.
bool StartTracking(Client* client, bool mayStopServer);
// Tracking again after it could not start or the tracker ended by itself: only when no
// worker runs or the tracker has ended; a running worker is left alone. It stops no adb
// server. True when a worker runs afterwards (the failure is over), false when tracking
// did not start.
bool ClientRetryTracking(Client* client);
void TrackerThread(void* client);
void TrackerPoll(void* client);
void ClientSelectDevice(Client* client);
void ClientCopyDeviceList(Client* client, const AdbClient* adb);  // lock held
// Lists the devices off the front-end thread, through an adb client of its own with the
// controller's server and limits, and returns at once. When the listing succeeds its list
// replaces the device list under the lock (the selection is left alone) and ready (not
// NULL) is called with argument on the listing's thread; a failed listing leaves the list
// as it was and calls nothing. While a listing runs another call starts none: the running
// one tells the new ready instead.
void ClientRefreshDeviceList(Client* client, DeviceListReady ready, void* argument);
// Ends a running listing at once: it replaces nothing and tells nobody. It does not wait
// for the listing's thread (the next listing or the shutdown joins it).
void ClientEndDeviceListing(Client* client);
// The caller holds the lock for the whole walk.
u32 ClientDeviceCount(const Client* client);
StrView ClientDeviceSerial(const Client* client, u32 index);
StrView ClientDeviceState(const Client* client, u32 index);

// Shared by the controller's own files (client.cpp unless said).
// A NUL-terminated heap copy of the view; NULL when it cannot be allocated.
char* ClientCopyView(const StrView& view);
// The same, and a copy of a NUL-terminated text; a copy that cannot be made is fatal.
char* CopyViewChecked(const StrView& view);
char* CopyTextChecked(const char* text);
// activeSerial := serial, a heap copy it takes over; the old one is freed.
void ReplaceActiveSerial(Client* client, char* serial);
// adbExe anew from the current adb_path (NULL when it is not an executable file).
void ClientRebuildAdbExe(Client* client);
// workerState, read under the lock.
i32 ClientWorkerState(Client* client);
// A connection worker exists in this state: its start is under way, or it runs, or it
// ended by itself and is not yet joined.
bool IsConnectionState(i32 state);
// The worker's message for the user (a worker writes it before it marks itself ended).
void SetPendingMessage(Client* client, const char* text);
void ClearPendingMessage(Client* client);
// A NUL-terminated copy of the message, which is cleared; NULL when there is none.
char* TakePendingMessage(Client* client);
// Before a worker starts: its own copy of the adb program and of htc_enabled, which its
// adb requests go by (an apply may change the settings meanwhile).
void GiveWorkerAdbExe(Client* client);
// On a worker: a usable adb server, by the worker's adb program, its leave to stop a
// running server and the cancel event; false with the warning's text in *message.
bool EnsureWorkerAdbServer(Client* client, const char** message);
// client_tracking.cpp: the device entries freed; the selected serial stored (lock held;
// it takes the heap copy over, NULL for none); a device listing's thread joined.
void FreeDeviceEntries(Client* client);
void StoreSelectedSerial(Client* client, char* copy, u32 length);
void JoinDeviceListing(Client* client);
