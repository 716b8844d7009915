// A stand-in for the controller entry points that the window front end calls, for tests
// that drive the real windows in process. Every call is logged as one line ("Start",
// "SetListenPort 5037", ...); the setters answer as configured and, like the controller,
// show the value back through the front-end operations, or warn when they refuse it.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"

struct StandInDevice {
  std::string serial;
  std::string state;
};

struct ClientStandIn {
  std::mutex mutex;  // guards log
  std::vector<std::string> log;
  void* ui = nullptr;  // the front end the calls are shown on

  // Answers and values.
  bool adbPathAccepted = true;
  bool deviceNameAccepted = true;
  bool canStart = true;
  bool autoConnect = false;
  bool openDialogs = true;  // ShowSettings/ShowAbout open the real dialogs
  unsigned listenPort = 4081;
  std::string adbPath = "C:\\tools\\adb.exe";
  std::string deviceName = "";
  bool checks[4] = {false, true, false, true};  // persists, poll, autostart, htc
  std::vector<StandInDevice> devices;
  std::vector<StandInDevice> devicesAfterRefresh;  // taken on the next refresh when set
  bool refreshReplaces = false;
  // With refreshHolds a refresh keeps whom its listing tells, as the controller does while
  // the adb server is asked, until DeliverListing; an end of the listing drops it.
  bool refreshHolds = false;
  DeviceListReady heldReady = nullptr;
  void* heldArgument = nullptr;
  // What the controller's load kept for the user; shown (once) when the front end asks.
  std::string settingsNotice;
  bool noticeAfterShow = false;
  int lockDepth = 0;
  bool readOutsideLock = false;
  // What a retry of tracking meets: empty, tracking starts; otherwise it fails with this
  // warning, which it shows as the controller does.
  std::string retryWarning;
  // What ClientStartUnderWay answers: a start whose adb requests are under way.
  bool startUnderWay = false;

  // Back to the values above and an empty log.
  void Reset();
  void Record(const std::string& line);
  std::vector<std::string> Log();
  void ClearLog();
  // The held listing's list comes (devicesAfterRefresh); on the UI thread, as the lock
  // would keep the controller's list from changing under a fill. False when no listing
  // was held.
  bool DeliverListing();
};

extern ClientStandIn g_standIn;
// Any non-null pointer: the front end only hands it back.
Client* StandInClient();
