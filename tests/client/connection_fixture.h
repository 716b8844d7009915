// What the controller's connection and tracking tests share: the lines that a start, a
// tracker's start and the statuses they reach give, and the fixture with the simulated phone
// app. A program that includes this links connection_fixture.cpp, which defines the connect
// wrap and the globals declared here, with -Wl,--wrap=__imp_connect (tests/client/CMakeLists.txt).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "tap/tap_adapter.h"
#include "tests/client/controller_fixture.h"
#include "tests/client/recording_ui.h"
#include "tools/phone_app_sim.h"

// Connects to this port fail at once, as a connect to an unreachable network does on
// Windows. Under Wine every loopback connect is under way first, so this is the only way
// to have the session report its end inside its own start.
extern std::atomic<u16> g_failConnectPort;

// The adapter's warnings as the session gives them, and a hook that runs on each.
extern std::mutex g_tapMutex;
extern std::vector<std::string> g_tapWarnings;
extern std::function<void()> g_onTapWarning;
void RecordTapWarning(const char* text);

const char kDevice[] = "S1\tdevice\n";

inline Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the window shows of a start: at once, and again once its adb requests are done.
inline Lines PresentedLines(bool tray = false) {
  Lines lines = {UiLineStatus("UiSetStatus", kUiStatusStarting),
                 UiLine("UiSetStatusText", texts::kStarting)};
  if (tray) {
    lines.push_back(UiLineStatus("UiSetTrayIcon", kUiStatusStarting));
    lines.push_back(UiLine("UiSetTrayTip", texts::kStarting));
  }
  return lines;
}

// The connection poll armed, Start off and Stop on.
inline Lines WorkerStartedLines() {
  return {"UiSetTimer(500, ConnectionPoll)", UiLineBool("UiEnableStart", false),
          UiLineBool("UiEnableStop", true)};
}

// What a Start does at once: the running tracker stopped (tracker), the connection poll
// armed, the start shown, Start off and Stop on. Its adb requests run on the worker.
inline Lines StartLines(bool tracker = false, bool tray = false) {
  Lines lines = tracker ? Lines{UiLine("UiCancelTimer")} : Lines{};
  Lines started = WorkerStartedLines();
  lines.push_back(started[0]);
  lines = Concat(lines, PresentedLines(tray));
  return Concat(lines, {started[1], started[2]});
}

inline Lines NoDeviceLines() {
  return {UiLineStatus("UiSetStatus", kUiStatusIdle),
          UiLine("UiSetDetectedDevice", texts::kNotDetected),
          UiLine("UiSetStatusText", texts::kNotDetected)};
}

// The poll that takes a tracker start that reached the server: "Listening for device",
// then the publication of its first list.
inline Lines Listening(const Lines& published) {
  return Concat(Concat({UiLine("UiSetStatusText", texts::kListening)}, published),
                {"UiSetTimer(500, TrackerPoll)"});
}

// The poll that takes a tracker start that failed: the tracker joined, its warning.
inline Lines TrackingNotStarted(const char* warning, const Lines& status = {}) {
  return Concat({UiLine("UiCancelTimer"), UiLine("UiShowTrackingWarning", warning)}, status);
}

// The status text is cut at 255 characters, the device field has the whole serial.
inline Lines ReadyLines(const std::string& serial) {
  return {UiLine("UiSetDetectedDevice", serial), UiLineStatus("UiSetStatus", kUiStatusReady),
          UiLine("UiSetStatusText", ReadyText(serial).substr(0, 255))};
}

class ClientStartTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    g_tapWarnings.clear();
    g_onTapWarning = nullptr;
    g_tapWarningObserver = RecordTapWarning;
    g_failConnectPort = 0;
  }

  void TearDown() override {
    ControllerTest::TearDown();
    PhoneSimFree(sim_);
    sim_ = nullptr;
    g_tapWarningObserver = NULL;
    g_onTapWarning = nullptr;
    g_failConnectPort = 0;
  }

  // The simulated phone app on a port of its own (or the one given).
  u16 StartSim(void (*edit)(PhoneSimScript*), u16 port = 0) {
    PhoneSimScript script;
    PhoneSimScriptDefaults(&script);
    if (edit != nullptr) edit(&script);
    PhoneSimFree(sim_);
    sim_ = PhoneSimNew(&script);
    EXPECT_NE(sim_, nullptr);
    if (sim_ == nullptr) return 0;
    EXPECT_TRUE(PhoneSimStart(sim_, port));
    return PhoneSimPort(sim_);
  }

  // A controller on the scripted adb server, with the session going to the port.
  void Begin(std::vector<FakeScript> scripts, u16 listenPort, bool standIn = false) {
    ServeAdb(std::move(scripts));
    NewClient();
    ASSERT_TRUE(ClientSetListenPort(client_, listenPort));
    if (standIn) UseStandIn();
  }

  // Ends a connection that still runs, as the Stop command does; the tracking it starts
  // again reaches the server before the test ends.
  void StopConnection() {
    if (client_ != nullptr && WorkerState() == kWorkerConnecting) ClientStop(client_);
    if (client_ != nullptr && ClientTrackingStartPending(client_)) {
      EXPECT_TRUE(WaitTrackerStart(false));
    }
  }

  PhoneSim* sim_ = nullptr;
};

inline void StallForever(PhoneSimScript* s) { s->stallMs = kSimStallForever; }

// Tracking: announcements, auto-connect and manual forwarding.
class ClientTrackingTest : public ClientStartTest {
 protected:
  // Waits for the tracker's next publication and runs the poll.
  Lines PollPublished() {
    EXPECT_TRUE(WaitPublished());
    return FireLines(TrackerPoll, 500);
  }
};
