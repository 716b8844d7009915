// The controller when a warning or error box is open across a command: the window front
// end runs its timers and the tray menu's commands inside the box's own loop, so a quit,
// a Start or a Stop can happen before the box returns. The recording front end stands for
// the window: its message hook runs the command while the box is "open".
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/client/controller_fixture.h"
#include "tests/client/recording_ui.h"

namespace {

const char kDevice[] = "S1\tdevice\n";
const size_t kNone = SIZE_MAX;

void CountQuit(void* argument) { ++*static_cast<int*>(argument); }

FakeScript FailingTrack() {
  // A list longer than any buffer: the tracker gives up.
  return {Expect("host:track-devices"), Send("OKAY"), SendPayload(""), Send("0fff")};
}

enum Box { kStartWarning, kConnectionError, kTrackingError };

const char* BoxOperation(Box box) {
  return box == kStartWarning ? "UiShowStartWarning" : "UiShowError";
}

class QuitInBoxTest : public ControllerTest {
 protected:
  void Begin(std::vector<FakeScript> scripts, u16 listenPort) {
    ServeAdb(std::move(scripts));
    NewClient();
    ASSERT_TRUE(ClientSetListenPort(client_, listenPort));
    UseStandIn();  // so that a reset would start a tracker again
  }

  // Runs the command that opens the box: a Start and the poll that takes its failed
  // requests, or the poll that shows the error.
  void OpenBox(Box box) {
    switch (box) {
      case kStartWarning:
        ClientStart(client_);
        ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
        Fire(ConnectionPoll);
        break;
      case kConnectionError: Fire(ConnectionPoll); break;
      case kTrackingError: Fire(TrackerPoll); break;
    }
  }
};

// Quitting inside each box, with the box over the main window, over Settings and over
// Choose device (the recording front end has no windows: a box "over" a dialog is one
// that opens while the dialog's modal loop runs, inside UiShowSettings): after ClientQuit
// nothing more reaches the front end, no worker or timer is left, and the program's
// shutdown runs as after any quit.
TEST_F(QuitInBoxTest, AQuitInsideABoxEndsEverythingAndTheShutdownStillRuns) {
  enum Owner { kMainWindow, kSettings, kChooseDevice };
  struct Row {
    const char* what;
    Box box;
    Owner owner;
  };
  const Row rows[] = {
      {"start warning over the main window", kStartWarning, kMainWindow},
      {"start warning over Settings", kStartWarning, kSettings},
      {"start warning over Choose device", kStartWarning, kChooseDevice},
      {"connection error over the main window", kConnectionError, kMainWindow},
      {"connection error over Settings", kConnectionError, kSettings},
      {"connection error over Choose device", kConnectionError, kChooseDevice},
      {"tracking error over the main window", kTrackingError, kMainWindow},
      {"tracking error over Settings", kTrackingError, kSettings},
      {"tracking error over Choose device", kTrackingError, kChooseDevice},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    u16 refused = TestFreePort();  // the connection error's session is refused
    std::vector<FakeScript> scripts = {VersionScript(0x1f)};
    switch (row.box) {
      case kStartWarning:
        scripts.insert(scripts.end(), {TrackScript(""), VersionScript(0x1f), DevicesScript("")});
        break;
      case kConnectionError:
        scripts.insert(scripts.end(), {TrackScript(kDevice), VersionScript(0x1f),
                                       DevicesScript(kDevice), ForwardScript("S1", refused)});
        break;
      case kTrackingError:
        scripts.push_back(FailingTrack());
        break;
    }
    scripts.push_back(KillScript(true));  // the shutdown's stop of the adb server, and no more
    Begin(scripts, refused);
    int quits = 0;
    Run(CountQuit, &quits);
    ASSERT_TRUE(WaitTrackerStart(false));  // the tracker's start has made its requests
    if (row.box == kConnectionError) {
      ClientStart(client_);
      ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
    } else if (row.box == kTrackingError) {
      ASSERT_TRUE(WaitWorker(kWorkerTrackingEnded));
    }

    size_t afterQuit = kNone;
    ui_->onMessage = [&](const UiCall& call) {
      if (call.name != BoxOperation(row.box) || afterQuit != kNone) return;
      ClientQuit(client_);  // what the main window's WM_CLOSE does
      afterQuit = ui_->Mark();
    };
    switch (row.owner) {
      case kMainWindow:
        OpenBox(row.box);
        break;
      case kSettings:
        ui_->onShowSettings = [&] { OpenBox(row.box); };
        ClientShowSettings(client_);
        break;
      case kChooseDevice:
        ui_->onShowSettings = [&] {
          // Choose device fills its rows under the lock, then the box comes over it.
          ClientLock(client_);
          for (u32 i = 0; i < ClientDeviceCount(client_); ++i) ClientDeviceSerial(client_, i);
          ClientUnlock(client_);
          OpenBox(row.box);
        };
        ClientShowSettings(client_);
        break;
    }
    ASSERT_NE(afterQuit, kNone) << "the box was not shown";
    EXPECT_EQ(ui_->LinesSince(afterQuit), Lines{});
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(WorkerState(), kWorkerNone);
    EXPECT_FALSE(ui_->HasTimer());
    EXPECT_LE(ui_->maxPendingTimers(), 1u);

    // The program's entry goes on to the shutdown: the file is written and the adb server
    // asked to stop (the teardown checks that the kill came).
    DeleteFileA(settingsFile_.path().c_str());
    shutdownScripted_ = true;
    ClientShutdown(client_);
    bool written = false;
    ReadFile(settingsFile_.path(), &written);
    EXPECT_TRUE(written) << "no settings file after the shutdown";
    EXPECT_EQ(ui_->LinesSince(afterQuit), Lines{});
    ClientFree(client_);
    client_ = nullptr;
    ui_ = nullptr;
    TearDown();
    SetUp();
  }
}

// Defaults in Settings warns that the default adb path is not executable and then goes on
// with the other fields; a quit inside that warning has destroyed the dialog and the window.
TEST_F(QuitInBoxTest, AQuitInsideTheDefaultsWarningEndsTheDefaults) {
  NewClient();
  int quits = 0;
  Run(CountQuit, &quits);
  size_t afterQuit = kNone;
  ui_->onMessage = [&](const UiCall& call) {
    if (call.name != "UiShowAdbPathWarning" || afterQuit != kNone) return;
    ClientQuit(client_);
    afterQuit = ui_->Mark();
  };
  ui_->onShowSettings = [&] { ClientRestoreDefaults(client_); };
  ClientShowSettings(client_);
  ASSERT_NE(afterQuit, kNone) << "the default adb path was not refused";
  EXPECT_EQ(ui_->LinesSince(afterQuit), Lines{});
  EXPECT_EQ(quits, 1);
  ClientShutdown(client_);
  EXPECT_EQ(ui_->LinesSince(afterQuit), Lines{});
  ClientFree(client_);
  client_ = nullptr;
  ui_ = nullptr;
}

// A command chosen inside a box started or reset something of its own: the code that
// opened the box leaves that alone once the box returns, and makes no front-end call.
TEST_F(QuitInBoxTest, WhatACommandInsideABoxStartedIsLeftAlone) {
  struct Row {
    const char* what;
    Box box;
    bool secondStart;  // inside the box: Start, after a Stop for the connection error
    bool settingsOk;   // inside the box: Settings OK
    bool stop;         // inside the box: Stop
    int state;         // the worker afterwards
    UiTimerCallback timer;
    int status;
    Lines after = {};  // what the code that opened the box does once it returns
  };
  const Row rows[] = {
      {"a second Start inside the start warning", kStartWarning, true, false, false,
       kWorkerConnecting, ConnectionPoll, kStatusStarting},
      // The failed start's worker is still there: the apply leaves tracking to the way
      // back after the box.
      {"Settings OK inside the start warning", kStartWarning, false, true, false, kWorkerTracking,
       TrackerPoll, kStatusNoDevice,
       {UiLine("UiCancelTimer"), UiLineBool("UiEnableStop", false),
        UiLineBool("UiEnableStart", true), "UiSetTimer(500, TrackerPoll)"}},
      {"Stop inside the connection error", kConnectionError, false, false, true, kWorkerTracking,
       TrackerPoll, kStatusReady},
      {"Stop and Start inside the connection error", kConnectionError, true, false, true,
       kWorkerConnecting, ConnectionPoll, kStatusStarting},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The session of a Start inside the box waits on a listener that never answers; the
    // connection error's session finds nobody there yet.
    u16 port = TestFreePort();
    TestSocket listener = kNoSocket;
    std::vector<FakeScript> scripts = {VersionScript(0x1f)};
    if (row.box == kStartWarning) {
      scripts.insert(scripts.end(), {TrackScript(""), VersionScript(0x1f), DevicesScript("")});
    } else {
      scripts.insert(scripts.end(), {TrackScript(kDevice), VersionScript(0x1f),
                                     DevicesScript(kDevice), ForwardScript("S1", port)});
    }
    if (row.stop) scripts.insert(scripts.end(), {VersionScript(0x1f), TrackScript(kDevice)});
    if (row.settingsOk) scripts.insert(scripts.end(), {VersionScript(0x1f), TrackScript("")});
    if (row.secondStart) {
      scripts.insert(scripts.end(),
                     {VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port)});
    }
    Begin(scripts, port);
    Run();
    ASSERT_TRUE(WaitTrackerStart());
    if (row.box == kConnectionError) {
      ClientStart(client_);
      ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
    }

    size_t afterInner = kNone;
    ui_->onMessage = [&](const UiCall& call) {
      if (call.name != BoxOperation(row.box) || afterInner != kNone) return;
      if (row.stop) ClientStop(client_);
      // The tracking that Stop started reaches the server before a Start stops it.
      if (row.stop && row.secondStart) {
        ASSERT_TRUE(WaitTrackerStart(false));
      }
      if (row.settingsOk) {
        ui_->onShowSettings = [&] { ClientApplySettings(client_); };
        ClientShowSettings(client_);
      }
      if (row.secondStart) {
        listener = TestListen(&port);
        ASSERT_NE(listener, kNoSocket);
        ClientStart(client_);
      }
      afterInner = ui_->Mark();
    };
    OpenBox(row.box);
    ASSERT_NE(afterInner, kNone) << "the box was not shown";
    EXPECT_EQ(ui_->LinesSince(afterInner), row.after);
    EXPECT_EQ(WorkerState(), row.state);
    EXPECT_EQ(client_->status, row.status);
    ASSERT_TRUE(ui_->HasTimer());
    EXPECT_EQ(RecordingUi::CallbackName(ui_->timers().front().callback),
              RecordingUi::CallbackName(row.timer));
    // The worker's adb requests are played before the quit of the teardown stops it.
    if (row.state == kWorkerConnecting) {
      ASSERT_TRUE(WaitStartRequests());
    } else {
      ASSERT_TRUE(WaitTrackerStart(false));
    }
    Finish();
    TestClose(listener);
    TearDown();
    SetUp();
  }
}

// A connection ended (an error, or Stop while it started) and tracking could not start
// again: inside the tracking warning the user chose Stop or Start Automatically from the
// tray menu, which started a tracker, and its poll may already have shown that the phone
// is gone. When the warning returns, the old phone is not presented as Ready: the status
// is the new tracker's once it has reported, or else no device.
TEST_F(QuitInBoxTest, AfterTheTrackingWarningTheStatusOfATrackerStartedInsideIsKept) {
  enum Origin { kFromConnectionError, kFromStopWhileStarting };
  enum Inside { kNothing, kStop, kStartAutomatically };
  struct Row {
    const char* what;
    Origin origin;
    Inside inside;
    bool pollInside;  // the new tracker's poll runs before the warning returns
  };
  const Row rows[] = {
      {"connection error, Stop inside", kFromConnectionError, kStop, true},
      {"connection error, Stop inside, no poll yet", kFromConnectionError, kStop, false},
      {"connection error, Start Automatically inside", kFromConnectionError, kStartAutomatically,
       true},
      {"Stop while starting, Stop again inside", kFromStopWhileStarting, kStop, true},
      {"connection error, nothing inside", kFromConnectionError, kNothing, false},
      {"Stop while starting, nothing inside", kFromStopWhileStarting, kNothing, false},
  };
  const FakeScript trackRefused = {Expect("host:track-devices"), Send("FAIL"), SendPayload("no")};
  // The new tracker's first poll: it tracks, and the phone is gone.
  const Lines noDevice = {UiLine("UiSetStatusText", texts::kListening),
                          UiLineStatus("UiSetStatus", kUiStatusIdle),
                          UiLine("UiSetDetectedDevice", texts::kNotDetected),
                          UiLine("UiSetStatusText", texts::kNotDetected),
                          "UiSetTimer(500, TrackerPoll)"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The connection error's session finds nobody at its port; the other one waits on a
    // listener that never answers.
    u16 port = TestFreePort();
    TestSocket listener = kNoSocket;
    if (row.origin == kFromStopWhileStarting) {
      listener = TestListen(&port);
      ASSERT_NE(listener, kNoSocket);
    }
    std::vector<FakeScript> scripts = {VersionScript(0x1f), TrackScript(kDevice),
                                       VersionScript(0x1f), DevicesScript(kDevice),
                                       ForwardScript("S1", port), VersionScript(0x1f),
                                       trackRefused};
    if (row.inside != kNothing) scripts.insert(scripts.end(), {VersionScript(0x1f), TrackScript("")});
    Begin(scripts, port);
    Run();
    ASSERT_TRUE(WaitTrackerStart());
    ClientStart(client_);
    if (row.origin == kFromConnectionError) {
      ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
    } else {
      // The start's requests are done and presented: it waits on the phone app.
      ASSERT_TRUE(WaitStartRequests());
      Fire(ConnectionPoll);
      ASSERT_EQ(client_->status, kStatusStarting);
    }

    size_t afterInner = kNone;
    ui_->onMessage = [&](const UiCall& call) {
      if (call.name != "UiShowTrackingWarning" || afterInner != kNone) return;
      if (row.inside == kStop) ClientStop(client_);
      if (row.inside == kStartAutomatically) {
        // What the tray menu's Start Automatically does.
        ClientSetAutoConnect(client_, true);
        ClientApplySettings(client_);
      }
      if (row.pollInside) {
        // The start's own selection may still be unread: wait for the new tracker's.
        ASSERT_TRUE(WaitLocked(
            [&] { return client_->selectionChanged != 0 && client_->selectedIndex == -1; }));
        size_t mark = ui_->Mark();
        Fire(TrackerPoll);
        EXPECT_EQ(ui_->LinesSince(mark), noDevice);
      }
      afterInner = ui_->Mark();
    };
    // The connection's end presents the phone as ready and starts tracking again, whose
    // refusal comes as the warning of the next poll.
    if (row.origin == kFromConnectionError) {
      Fire(ConnectionPoll);
    } else {
      ClientStop(client_);
    }
    EXPECT_EQ(client_->status, kStatusReady);
    ASSERT_TRUE(WaitTrackerStart(false));
    Fire(TrackerPoll);
    ASSERT_NE(afterInner, kNone) << "the tracking warning was not shown";

    if (row.inside == kNothing) {
      // No tracker runs: the status says that no device is tracked, not that the phone of
      // the connection is ready.
      EXPECT_EQ(ui_->LinesSince(afterInner),
                (Lines{UiLineStatus("UiSetStatus", kUiStatusIdle),
                       UiLine("UiSetDetectedDevice", texts::kNotDetected),
                       UiLine("UiSetStatusText", texts::kNotDetected)}));
      EXPECT_EQ(client_->status, kStatusNoDevice);
      EXPECT_EQ(WorkerState(), kWorkerNone);
      EXPECT_FALSE(ui_->HasTimer());
    } else {
      // A tracker whose poll ran inside the warning has presented its own status; one whose
      // start is still under way has not, and until it reports nothing tracks: no device,
      // not the phone the way back presented before the warning.
      Lines expected = row.pollInside ? Lines{}
                                      : Lines{UiLineStatus("UiSetStatus", kUiStatusIdle),
                                              UiLine("UiSetDetectedDevice", texts::kNotDetected),
                                              UiLine("UiSetStatusText", texts::kNotDetected)};
      EXPECT_EQ(ui_->LinesSince(afterInner), expected);
      EXPECT_EQ(WorkerState(), kWorkerTracking);
      if (!row.pollInside) {
        EXPECT_EQ(client_->status, kStatusNoDevice);
        ASSERT_TRUE(WaitLocked(
            [&] { return client_->selectionChanged != 0 && client_->selectedIndex == -1; }));
        size_t mark = ui_->Mark();
        Fire(TrackerPoll);
        EXPECT_EQ(ui_->LinesSince(mark), noDevice);
      }
      EXPECT_EQ(client_->status, kStatusNoDevice);
      // With auto-connect on, quiet ticks in Ready would start a connection to a phone
      // that is not there.
      for (int tick = 0; tick < 3; ++tick) {
        size_t mark = ui_->Mark();
        Fire(TrackerPoll);
        EXPECT_EQ(ui_->LinesSince(mark), Lines{"UiSetTimer(500, TrackerPoll)"});
      }
      EXPECT_EQ(client_->status, kStatusNoDevice);
    }
    Finish();  // the teardown checks that the adb server was asked nothing more
    TestClose(listener);
    TearDown();
    SetUp();
  }
}

}  // namespace
