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
  UiShowStartWarning(ui, "no connected devices");
  UiShowTrackingWarning(NULL, "ADB start failed");
  UiSetStatusText(ui, "Listening for device");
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
