// The console front end's timers and lines, driven through a clock the test sets.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/console_ui.h"
#include "tests/console/captured_stdout.h"

namespace {

timeval g_now;
int TestClock(timeval* now) {
  *now = g_now;
  return 0;
}

void SetNow(long sec, long usec) {
  g_now.tv_sec = sec;
  g_now.tv_usec = usec;
}

std::vector<std::string> g_fired;
void Record(void* name) { g_fired.push_back(static_cast<const char*>(name)); }

class ConsoleTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_consoleClock;
    g_consoleClock = TestClock;
    g_fired.clear();
    SetNow(10, 750000);
    ui_ = ConsoleUiNew(NULL);
  }
  void TearDown() override {
    UiFree(ui_);
    g_consoleClock = saved_;
  }
  std::vector<std::pair<i32, i32>> DueTimes() const {
    std::vector<std::pair<i32, i32>> due;
    for (ConsoleTimer* t = ui_->timers; t != NULL; t = t->next) due.push_back({t->dueSec, t->dueUsec});
    return due;
  }
  int (*saved_)(timeval*);
  ConsoleUi* ui_;
};

TEST_F(ConsoleTimerTest, DueTimeCarriesMicrosecondsIntoSeconds) {
  struct Case {
    int ms;
    i32 sec, usec;
  } cases[] = {{2000, 12, 750000}, {500, 11, 250000}, {250, 11, 0},
               {0, 10, 750000},    {999, 11, 749000}, {61001, 71, 751000}};
  for (const Case& c : cases) {
    UiCancelTimer(ui_);
    static char name[] = "t";
    UiSetTimer(ui_, c.ms, Record, name);
    ASSERT_EQ(DueTimes().size(), 1u);
    EXPECT_EQ(DueTimes()[0], std::make_pair(c.sec, c.usec)) << c.ms << " ms";
  }
}

TEST_F(ConsoleTimerTest, FiresOnceAtTheFirstPassAtOrAfterItsDueTime) {
  static char name[] = "poll";
  UiSetTimer(ui_, 500, Record, name);
  ConsoleRunTimers(ui_);  // right away
  SetNow(11, 249999);
  ConsoleRunTimers(ui_);
  EXPECT_TRUE(g_fired.empty());
  SetNow(11, 250000);
  ConsoleRunTimers(ui_);
  EXPECT_EQ(g_fired, std::vector<std::string>{"poll"});
  SetNow(20, 0);
  ConsoleRunTimers(ui_);
  EXPECT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(ui_->timers, nullptr);
}

TEST_F(ConsoleTimerTest, SameCallbackAndArgumentKeepOneTimerWithTheEarlierDueTime) {
  static char a[] = "a", b[] = "b";
  UiSetTimer(ui_, 500, Record, a);
  SetNow(11, 0);
  UiSetTimer(ui_, 2000, Record, a);  // not moved
  UiSetTimer(ui_, 2000, Record, b);  // another argument: a timer of its own
  auto due = DueTimes();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0], std::make_pair(11, 250000));
  EXPECT_EQ(due[1], std::make_pair(13, 0));
}

// The controller's polls re-arm themselves from their callback, and stop a worker (which
// cancels) from inside one.
struct Rearm {
  ConsoleUi* ui;
  int runs;
};
void RearmSelf(void* p) {
  Rearm* r = static_cast<Rearm*>(p);
  ++r->runs;
  UiSetTimer(r->ui, 500, RearmSelf, r);
}

TEST_F(ConsoleTimerTest, ACallbackThatRearmsItselfAddsANewTimerForALaterPass) {
  Rearm r{ui_, 0};
  UiSetTimer(ui_, 0, RearmSelf, &r);
  ConsoleRunTimers(ui_);
  EXPECT_EQ(r.runs, 1);
  ASSERT_EQ(DueTimes().size(), 1u);
  EXPECT_EQ(DueTimes()[0], std::make_pair(11, 250000));
  ConsoleRunTimers(ui_);  // same time: the new one is not due yet
  EXPECT_EQ(r.runs, 1);
  SetNow(11, 250000);
  ConsoleRunTimers(ui_);
  EXPECT_EQ(r.runs, 2);
}

struct CancelFromCallback {
  ConsoleUi* ui;
};
void SetThenCancel(void* p) {
  ConsoleUi* ui = static_cast<CancelFromCallback*>(p)->ui;
  static char late[] = "set-in-pass";
  UiSetTimer(ui, 0, Record, late);
  UiCancelTimer(ui);
}

TEST_F(ConsoleTimerTest, CancelInsideACallbackDropsOnlyWhatThePassDoesNotHold) {
  static char notDue1[] = "later-1", notDue2[] = "later-2";
  CancelFromCallback ctx{ui_};
  UiSetTimer(ui_, 1000, Record, notDue1);
  UiSetTimer(ui_, 0, SetThenCancel, &ctx);
  UiSetTimer(ui_, 2000, Record, notDue2);
  ConsoleRunTimers(ui_);
  // The two set aside come back, last one first; the one set inside the pass is gone.
  std::vector<std::string> names;
  for (ConsoleTimer* t = ui_->timers; t != NULL; t = t->next) {
    names.push_back(static_cast<const char*>(t->ctx));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"later-2", "later-1"}));
  SetNow(30, 0);
  ConsoleRunTimers(ui_);
  EXPECT_EQ(g_fired, (std::vector<std::string>{"later-2", "later-1"}));
}

TEST(ConsoleLinesTest, StatusLinesAndPhasesFollowTheStatusValue) {
  ConsoleUi* ui = ConsoleUiNew(NULL);
  ConsoleUiSetExitOnError(ui, true);
  CapturedStdout out;
  UiSetStatus(ui, kUiStatusReady);
  i32 afterReady = ui->phase;
  UiSetStatus(ui, 4);
  UiSetStatus(ui, -1);
  i32 afterBad = ui->phase;
  UiSetStatus(ui, kUiStatusStarting);
  UiSetStatus(ui, kUiStatusActive);
  UiSetStatus(ui, kUiStatusIdle);
  UiSetDetectedDevice(ui, "emulator-5554");
  UiShowBalloon(ui, "Title", "Text");
  u8 quitBefore = ui->quit;
  UiShowError(ui, "Device connection error: -5");
  // Operations the console leaves silent, also without a front-end object.
  UiSetStatusText(ui, "Listening for device");
  UiSetStatusText(NULL, "Listening for device");
  UiEnableStart(NULL, true);
  std::string text = out.Stop();
  EXPECT_EQ(afterReady, kConsolePhaseReady);
  EXPECT_EQ(afterBad, kConsolePhaseReady);
  EXPECT_EQ(ui->phase, kConsolePhaseIdle);
  EXPECT_EQ(quitBefore, 0);
  EXPECT_EQ(ui->quit, 1);
  EXPECT_EQ(text,
            "INFO: Status: Ready for connection\n"
            "INFO: Status: Starting connection\n"
            "INFO: Status: Connection active\n"
            "INFO: Status: Idle and waiting for device\n"
            "INFO: Detected device: emulator-5554\n"
            "INFO: Title: Text\n"
            "ERROR: Device connection error: -5\n");
  UiFree(ui);
}

TEST(ConsoleLinesTest, ErrorsLeaveTheRunGoingWithoutExitOnErrorAndLongLinesAreCut) {
  ConsoleUi* ui = ConsoleUiNew(NULL);
  std::string longText(3000, 'x');
  CapturedStdout out;
  UiShowError(ui, longText.c_str());
  std::string text = out.Stop();
  EXPECT_EQ(ui->quit, 0);
  EXPECT_EQ(text, "ERROR: " + std::string(1023, 'x') + "\n");
  UiFree(ui);
}

std::string Repeat(const std::string& letter, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += letter;
  return out;
}

// A line cut to fit its buffer ends between letters. The programs' texts are UTF-8 (this
// test program has their manifest), where a letter takes two to four bytes; each text
// here has 1023 bytes (the longest line) end inside one, or inside an escape.
TEST(ConsoleLinesTest, ALongLineIsCutBetweenLetters) {
  ASSERT_EQ(GetACP(), 65001u) << "the test program runs without the UTF-8 manifest";
  const std::string cyrillic = "\xD0\xB4", cjk = "\xE7\x94\xB0", emoji = "\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    bool withUi;
    void (*print)(ConsoleUi* ui, const char* text);
    std::string text;
    std::string line;
  } cases[] = {
      {"an error", true, [](ConsoleUi* ui, const char* t) { UiShowError(ui, t); },
       Repeat(cyrillic, 600), "ERROR: " + Repeat(cyrillic, 511) + "\n"},
      {"an error before the front end is there", false,
       [](ConsoleUi* ui, const char* t) { UiShowError(ui, t); }, Repeat(cyrillic, 600),
       "ERROR: " + Repeat(cyrillic, 511) + "\n"},
      {"a detected device with a long serial", true,
       [](ConsoleUi* ui, const char* t) { UiSetDetectedDevice(ui, t); },
       "1" + Repeat(cyrillic, 600), "INFO: Detected device: 1" + Repeat(cyrillic, 502) + "\n"},
      // The controller hands over a serial with its control characters escaped: the cut
      // keeps each escape whole, never a piece of one.
      {"a detected device whose escapes reach the cut", true,
       [](ConsoleUi* ui, const char* t) { UiSetDetectedDevice(ui, t); },
       "1" + Repeat("\\x1b", 300), "INFO: Detected device: 1" + Repeat("\\x1b", 251) + "\n"},
      {"a setting's notice", true,
       [](ConsoleUi* ui, const char* t) { UiShowAdbPathWarning(ui, t); },
       "x" + Repeat(cjk, 400), "ERROR: x" + Repeat(cjk, 340) + "\n"},
      {"a balloon", true, [](ConsoleUi* ui, const char* t) { UiShowBalloon(ui, "T", t); },
       "x" + Repeat(emoji, 300), "INFO: T: x" + Repeat(emoji, 254) + "\n"},
      {"a plain line", false, [](ConsoleUi*, const char* t) { ConsolePrintLine("INFO", t); },
       "xy" + Repeat(emoji, 300), "INFO: xy" + Repeat(emoji, 255) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleUi* ui = c.withUi ? ConsoleUiNew(NULL) : NULL;
    CapturedStdout out;
    c.print(ui, c.text.c_str());
    std::string line = out.Stop();
    // Thousand-byte lines: the end tells where the cut fell.
    std::string end = line.substr(line.size() > 6 ? line.size() - 6 : 0);
    EXPECT_TRUE(line == c.line) << line.size() << " bytes, not " << c.line.size()
                                << ", ending in " << testing::PrintToString(end);
    if (ui != NULL) UiFree(ui);
  }
}

const char kForwardFailed[] =
    "Local port forwarding failed.\n\nWindows users should try enabling Old HTC Sync "
    "Support\nwithin the Settings for Tovra for Windows.";

bool RetryPending(const ConsoleUi* ui) {
  for (ConsoleTimer* t = ui->timers; t != NULL; t = t->next) {
    if (t->fn == ConsoleRetryTracking && t->ctx == ui) return true;
  }
  return false;
}

// Every warning and error prints each of its lines as an ERROR line. Those after which the
// program cannot go on by itself end the run, or with -r are retried (tracking by the
// console, a start by the controller's auto-connect); the notices about a setting do
// neither.
TEST(ConsoleLinesTest, WarningsPrintLineByLineAndOnlyFailuresEndOrRetryTheRun) {
  struct Case {
    const char* name;
    void (*show)(void*, const char*);
    const char* text;
    const char* printed;
    bool failure;
    bool retried;  // the console tries tracking again after kRestartDelayMs
  } cases[] = {
      {"error", UiShowError,
       "Device negotiation error.\nEnsure that Tovra has been started on the device.",
       "ERROR: Device negotiation error.\n"
       "ERROR: Ensure that Tovra has been started on the device.\n",
       true, false},
      {"tracking", UiShowTrackingWarning, "ADB start failed", "ERROR: ADB start failed\n", true,
       true},
      {"start", UiShowStartWarning, kForwardFailed,
       "ERROR: Local port forwarding failed.\n"
       "ERROR: Windows users should try enabling Old HTC Sync Support\n"
       "ERROR: within the Settings for Tovra for Windows.\n",
       true, false},
      {"adb path", UiShowAdbPathWarning, "path too long", "ERROR: path too long\n", false, false},
      {"device name", UiShowDeviceNameWarning, "device name too long\n",
       "ERROR: device name too long\n", false, false},
      {"spare 1", UiShowSpareWarning1, "\nthe settings file could not be read\n\n",
       "ERROR: the settings file could not be read\n", false, false},
      {"spare 2", UiShowSpareWarning2, "listen port refused", "ERROR: listen port refused\n",
       false, false},
  };
  for (const Case& c : cases) {
    for (bool exitOnError : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (exitOnError ? "" : " with -r"));
      ConsoleUi* ui = ConsoleUiNew(NULL);
      ConsoleUiSetExitOnError(ui, exitOnError);
      CapturedStdout out;
      c.show(ui, c.text);
      EXPECT_EQ(out.Stop(), c.printed);
      EXPECT_EQ(ui->quit, c.failure && exitOnError);
      EXPECT_EQ(ui->failed, c.failure);
      EXPECT_EQ(RetryPending(ui), c.retried && !exitOnError);
      UiFree(ui);
    }
  }
  // A tracker that ended with an error closes the front end: with -r that is a retry.
  for (bool exitOnError : {true, false}) {
    ConsoleUi* ui = ConsoleUiNew(NULL);
    ConsoleUiSetExitOnError(ui, exitOnError);
    UiCloseWindow(ui);
    EXPECT_EQ(RetryPending(ui), !exitOnError);
    if (!exitOnError && ui->timers != NULL) {
      timeval now;
      gettimeofday(&now, NULL);
      ConsoleTimer* retry = ui->timers;
      double in = (retry->dueSec - now.tv_sec) + (retry->dueUsec - now.tv_usec) / 1e6;
      EXPECT_GT(in, 1.9);
      EXPECT_LE(in, 2.0);
    }
    UiFree(ui);
  }
}

// With -r the same failure again prints nothing, whichever operation shows it, until a
// different failure or an active connection: every attempt passes through "Starting
// connection", which therefore makes a failure no news.
TEST(ConsoleLinesTest, ARepeatedFailureIsPrintedOnceUntilAnotherOneOrAnActiveConnection) {
  ConsoleUi* ui = ConsoleUiNew(NULL);
  CapturedStdout out;
  UiShowTrackingWarning(ui, "ADB start failed");
  UiShowTrackingWarning(ui, "ADB start failed");
  UiShowStartWarning(ui, "ADB start failed");
  UiShowTrackingWarning(ui, "ADB track devices failed");
  UiShowTrackingWarning(ui, "ADB track devices failed");
  UiShowStartWarning(ui, kForwardFailed);
  UiShowStartWarning(ui, kForwardFailed);
  UiSetStatus(ui, kUiStatusReady);
  UiShowStartWarning(ui, kForwardFailed);
  UiSetStatus(ui, kUiStatusStarting);
  UiShowStartWarning(ui, kForwardFailed);
  UiShowError(ui, "Device connection error: 10061");
  UiShowError(ui, "Device connection error: 10061");
  UiShowTrackingWarning(ui, "Device connection error: 10061");
  UiSetStatus(ui, kUiStatusActive);  // the connection got through
  UiShowError(ui, "Device connection error: 10061");
  std::string text = out.Stop();
  EXPECT_EQ(text,
            "ERROR: ADB start failed\n"
            "ERROR: ADB track devices failed\n"
            "ERROR: Local port forwarding failed.\n"
            "ERROR: Windows users should try enabling Old HTC Sync Support\n"
            "ERROR: within the Settings for Tovra for Windows.\n"
            "INFO: Status: Ready for connection\n"
            "INFO: Status: Starting connection\n"
            "ERROR: Device connection error: 10061\n"
            "INFO: Status: Connection active\n"
            "ERROR: Device connection error: 10061\n");
  EXPECT_EQ(ui->quit, 0);
  EXPECT_EQ(ui->failed, 1);
  UiFree(ui);
}

// What the controller presents with -a -r while the phone app does not run: each attempt
// starts, fails, presents Ready on the way back to tracking and again at the tracker's
// first list. No status or device line is printed twice in a row, and the failure once.
// A line of another kind in between (an error, a notice) lets the same status through.
TEST(ConsoleLinesTest, NoStatusOrDeviceLineTwiceInARow) {
  const char kNegotiation[] =
      "Device negotiation error.\nEnsure that Tovra has been started on the device.";
  ConsoleUi* ui = ConsoleUiNew(NULL);
  CapturedStdout out;
  UiSetDetectedDevice(ui, "S1");
  UiSetStatus(ui, kUiStatusReady);
  for (int attempt = 0; attempt < 3; ++attempt) {
    UiSetStatus(ui, kUiStatusStarting);
    UiShowError(ui, kNegotiation);
    for (int presented = 0; presented < 2; ++presented) {
      UiSetDetectedDevice(ui, "S1");
      UiSetStatus(ui, kUiStatusReady);
    }
  }
  i32 phase = ui->phase;
  UiShowSpareWarning1(ui, "a notice");
  UiSetDetectedDevice(ui, "S1");
  UiSetStatus(ui, kUiStatusReady);
  UiSetStatus(ui, kUiStatusIdle);
  UiSetDetectedDevice(ui, "Device not detected");
  UiSetDetectedDevice(ui, "Device not detected");
  UiSetStatus(ui, kUiStatusIdle);
  std::string text = out.Stop();
  EXPECT_EQ(phase, kConsolePhaseReady);
  EXPECT_EQ(text,
            "INFO: Detected device: S1\n"
            "INFO: Status: Ready for connection\n"
            "INFO: Status: Starting connection\n"
            "ERROR: Device negotiation error.\n"
            "ERROR: Ensure that Tovra has been started on the device.\n"
            "INFO: Detected device: S1\n"
            "INFO: Status: Ready for connection\n"
            "INFO: Status: Starting connection\n"
            "INFO: Status: Ready for connection\n"
            "INFO: Status: Starting connection\n"
            "INFO: Status: Ready for connection\n"
            "ERROR: a notice\n"
            "INFO: Detected device: S1\n"
            "INFO: Status: Ready for connection\n"
            "INFO: Status: Idle and waiting for device\n"
            "INFO: Detected device: Device not detected\n");
  UiFree(ui);
}

TEST(ConsoleConnectedTest, KeepsACopyOfTheLatestPortName) {
  InitializeCriticalSection(&g_connectedNameLock);
  char name[] = "{11111111-2222-3333-4444-555555555555}";
  ConsoleOnConnected(name, NULL);
  name[1] = '9';  // the caller's text may change right after the call
  ASSERT_NE(g_connectedName, nullptr);
  EXPECT_STREQ(g_connectedName, "{11111111-2222-3333-4444-555555555555}");
  ConsoleOnConnected("second", NULL);
  EXPECT_STREQ(g_connectedName, "second");
  free(g_connectedName);
  g_connectedName = NULL;
  DeleteCriticalSection(&g_connectedNameLock);
}

}  // namespace
