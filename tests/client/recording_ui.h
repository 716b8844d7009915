// The tests' front end: every operation of client/ui.h is recorded with its arguments, in
// call order, as one readable line ("UiSetStatusText(\"Listening for device\")"). Timers are
// held, not run: the test fires them one at a time, so controller tests need no sleeping.
// The test chooses what UiAddTrayIcon and UiRemoveTrayIcon answer.
//
// Calls whose front-end object is NULL (the setters before ClientRun) go to a detached
// recorder of their own, RecordingUi::Detached().
#pragma once

#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client/ui.h"

struct RecordedTimer {
  int ms;
  UiTimerCallback callback;
  void* argument;
};

// One recorded call: the operation's name, its texts and its numbers, as passed.
struct UiCall {
  std::string name;
  std::vector<std::string> texts;
  std::vector<long long> values;
  std::string line;  // the whole call as one readable line
};

// What a window would show after the recorded calls: the status picture (Starting keeps the
// one before), the detected-device field, the status bar and the tray tip ("" before any).
struct UiShown {
  int picture = -1;  // a UiStatus
  std::string device;
  std::string statusText;
  std::string tip;
  bool operator==(const UiShown& o) const {
    return picture == o.picture && device == o.device && statusText == o.statusText &&
           tip == o.tip;
  }
};
std::ostream& operator<<(std::ostream& out, const UiShown& shown);

class RecordingUi {
 public:
  RecordingUi() = default;
  RecordingUi(const RecordingUi&) = delete;
  RecordingUi& operator=(const RecordingUi&) = delete;

  // The recorder that the calls with a NULL front-end object go to.
  static RecordingUi& Detached();

  // Names a timer callback in the recorded lines ("UiSetTimer(500, TrackerPoll)").
  static void NameCallback(UiTimerCallback callback, const char* name);
  static std::string CallbackName(UiTimerCallback callback);

  // What the tray operations answer.
  bool addTrayIconAnswer = true;
  bool removeTrayIconAnswer = true;
  // UiRun's result; run inside UiRun after the ready hook returned, when set.
  int runResult = 0;
  std::function<void()> whileRunning;
  // Run inside UiShowSettings and UiShowAbout: the dialog's own work, when set.
  std::function<void()> onShowSettings;
  std::function<void()> onShowAbout;
  // Run inside each message operation (after it was recorded), when set.
  std::function<void(const UiCall&)> onMessage;

  // Every call so far.
  const std::vector<UiCall>& calls() const { return calls_; }
  // The recorded lines, optionally only the calls whose names are in the list.
  std::vector<std::string> Lines(const std::vector<std::string>& only = {}) const;
  // The same lines with every call that is in the list left out.
  std::vector<std::string> LinesWithout(const std::vector<std::string>& skip) const;
  // The lines from the call with this index on; Mark() gives the index of the next call.
  size_t Mark() const { return calls_.size(); }
  std::vector<std::string> LinesSince(size_t mark, const std::vector<std::string>& skip = {}) const;
  // How many calls of this operation were recorded (since the mark).
  int Count(const std::string& name, size_t since = 0) const;
  void Clear() { calls_.clear(); }

  // Pending timers, oldest first, and the most that were ever pending at once.
  const std::deque<RecordedTimer>& timers() const { return timers_; }
  size_t maxPendingTimers() const { return maxPending_; }
  bool HasTimer() const { return !timers_.empty(); }
  // Takes the oldest pending timer off the list and runs its callback. False when none
  // was pending; *fired (when given) describes the timer that ran.
  bool FireNextTimer(RecordedTimer* fired = nullptr);

  int runCount() const { return runCount_; }
  // What the window shows now, by every call so far.
  UiShown Shown() const;

  // Used by the operations themselves.
  void Record(const char* name, std::vector<std::string> texts, std::vector<long long> values,
              std::string line);
  void AddTimer(int ms, UiTimerCallback callback, void* argument);
  void DropTimers() { timers_.clear(); }
  void CountRun() { ++runCount_; }

 private:
  std::vector<UiCall> calls_;
  std::deque<RecordedTimer> timers_;
  size_t maxPending_ = 0;
  int runCount_ = 0;
};

// The name of a UiStatus value, as the recorded lines show it.
const char* UiStatusName(int status);

// The lines the recorder writes, for the tests to build the lines they expect.
std::string UiQuote(const std::string& text);  // C-style quotes, \n and \" escaped
std::string UiLine(const char* name);
std::string UiLine(const char* name, const std::string& text);
std::string UiLine(const char* name, const std::string& first, const std::string& second);
std::string UiLineBool(const char* name, bool value);
std::string UiLineBools(const char* name, bool first, bool second);
std::string UiLineNumber(const char* name, long long value);
std::string UiLineStatus(const char* name, int status);
