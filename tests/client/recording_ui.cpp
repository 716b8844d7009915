/*
 * Implements the UI operations as a recorder for tests. Each Ui* function finds the RecordingUi
 * behind its opaque ui pointer, or one shared detached instance when that pointer is null. It then
 * appends a UiCall holding the operation name, its text and numeric arguments, and a printable
 * line built by the UiLine helpers. Timers are only queued; a test fires them one by one, in
 * arming order, with FireNextTimer. Tests read the record back as filtered lines, call counts or a
 * UiShown summary. The hooks onMessage, whileRunning, onShowSettings and onShowAbout let a test
 * act while the controller is inside a call.
 */
#include "tests/client/recording_ui.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// Function-local static, so the map is built on first use. Names are keyed by callback pointer and
// shared by every RecordingUi.
std::map<UiTimerCallback, std::string>& CallbackNames() {
  static std::map<UiTimerCallback, std::string> names;
  return names;
}

// A null ui pointer maps to the single static Detached instance. Calls made without a UI are still
// recorded there, and that record lasts for the whole process.
RecordingUi& Of(void* ui) {
  return ui != nullptr ? *static_cast<RecordingUi*>(ui) : RecordingUi::Detached();
}

// A null view and a view with null data both give an empty string, the same as a zero-length view.
std::string ViewText(const StrView* view) {
  if (view == nullptr || view->data == nullptr) return std::string();
  return std::string(view->data, view->length);
}

// Null texts are recorded as the word (null), which keeps them apart from an empty string in lines
// and in Shown.
std::string Text(const char* text) { return text != nullptr ? std::string(text) : "(null)"; }

bool Listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void RecordText(void* ui, const char* name, const std::string& text) {
  Of(ui).Record(name, {text}, {}, UiLine(name, text));
}

// Booleans are stored as 1 or 0 in values, so Count and Shown read them like any other number.
void RecordBool(void* ui, const char* name, bool value) {
  Of(ui).Record(name, {}, {value ? 1 : 0}, UiLineBool(name, value));
}

void RecordStatus(void* ui, const char* name, int status) {
  Of(ui).Record(name, {}, {status}, UiLineStatus(name, status));
}

void RecordPlain(void* ui, const char* name) { Of(ui).Record(name, {}, {}, UiLine(name)); }

// Records first and then hands the call just added to onMessage, so the hook sees this message as
// calls().back().
void RecordMessage(void* ui, const char* name, const char* text) {
  RecordingUi& r = Of(ui);
  RecordText(ui, name, Text(text));
  if (r.onMessage) r.onMessage(r.calls().back());
}

}  // namespace

// Replays calls in order, so each field ends with the last value set. A UiSetStatus with
// kUiStatusStarting leaves the picture as it was, and fields never set keep UiShown's defaults.
UiShown RecordingUi::Shown() const {
  UiShown shown;
  for (const UiCall& call : calls_) {
    if (call.name == "UiSetStatus" && call.values[0] != kUiStatusStarting) {
      shown.picture = static_cast<int>(call.values[0]);
    } else if (call.name == "UiSetDetectedDevice") {
      shown.device = call.texts[0];
    } else if (call.name == "UiSetStatusText") {
      shown.statusText = call.texts[0];
    } else if (call.name == "UiSetTrayTip") {
      shown.tip = call.texts[0];
    }
  }
  return shown;
}

std::ostream& operator<<(std::ostream& out, const UiShown& shown) {
  // A negative picture prints as none instead of a status name.
  return out << "{picture " << (shown.picture < 0 ? "none" : UiStatusName(shown.picture))
             << ", device " << UiQuote(shown.device) << ", status bar " << UiQuote(shown.statusText)
             << ", tip " << UiQuote(shown.tip) << "}";
}

RecordingUi& RecordingUi::Detached() {
  static RecordingUi detached;
  return detached;
}

// Naming the same callback again replaces the earlier name.
void RecordingUi::NameCallback(UiTimerCallback callback, const char* name) {
  CallbackNames()[callback] = name;
}

std::string RecordingUi::CallbackName(UiTimerCallback callback) {
  auto it = CallbackNames().find(callback);
  // Unnamed callbacks print as the generic word callback.
  return it != CallbackNames().end() ? it->second : std::string("callback");
}

void RecordingUi::Record(const char* name, std::vector<std::string> texts,
                         std::vector<long long> values, std::string line) {
  calls_.push_back(UiCall{name, std::move(texts), std::move(values), std::move(line)});
}

void RecordingUi::AddTimer(int ms, UiTimerCallback callback, void* argument) {
  timers_.push_back(RecordedTimer{ms, callback, argument});
  // maxPending_ keeps the most timers ever queued at once, so a test can tell whether timers piled
  // up even after they have fired.
  maxPending_ = std::max(maxPending_, timers_.size());
}

// An empty only list keeps every line; otherwise only calls whose name is in the list are kept.
std::vector<std::string> RecordingUi::Lines(const std::vector<std::string>& only) const {
  std::vector<std::string> out;
  for (const UiCall& c : calls_) {
    if (only.empty() || Listed(only, c.name)) out.push_back(c.line);
  }
  return out;
}

std::vector<std::string> RecordingUi::LinesWithout(const std::vector<std::string>& skip) const {
  return LinesSince(0, skip);
}

// mark is an index into calls_, so a test can save the call count and later read only what came
// after it. A mark at or past the end gives an empty list.
std::vector<std::string> RecordingUi::LinesSince(size_t mark,
                                                 const std::vector<std::string>& skip) const {
  std::vector<std::string> out;
  for (size_t i = mark; i < calls_.size(); ++i) {
    if (!Listed(skip, calls_[i].name)) out.push_back(calls_[i].line);
  }
  return out;
}

// since works like the mark of LinesSince; names must match exactly.
int RecordingUi::Count(const std::string& name, size_t since) const {
  int n = 0;
  for (size_t i = since; i < calls_.size(); ++i) n += calls_[i].name == name ? 1 : 0;
  return n;
}

// Timers fire first in, first out, whatever their ms. fired receives a copy, so the caller can
// check the delay and argument.
bool RecordingUi::FireNextTimer(RecordedTimer* fired) {
  if (timers_.empty()) return false;
  // Off the list before the callback runs, so that the callback may arm the next one.
  RecordedTimer t = timers_.front();
  timers_.pop_front();
  if (fired != nullptr) *fired = t;
  t.callback(t.argument);
  return true;
}

// Codes outside the four known statuses print as unknown.
const char* UiStatusName(int status) {
  switch (status) {
    case kUiStatusActive:
      return "kUiStatusActive";
    case kUiStatusIdle:
      return "kUiStatusIdle";
    case kUiStatusReady:
      return "kUiStatusReady";
    case kUiStatusStarting:
      return "kUiStatusStarting";
    default:
      return "unknown";
  }
}

// Escapes only newline, double quote and backslash, so a two-line text stays on one printed line
// as a\nb. Other control bytes pass through as they are.
std::string UiQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// These builders make the line format that tests compare against; for example
// UiLine("UiSetTrayTip", "Hi") gives UiSetTrayTip("Hi").
std::string UiLine(const char* name) { return std::string(name) + "()"; }

std::string UiLine(const char* name, const std::string& text) {
  return std::string(name) + "(" + UiQuote(text) + ")";
}

std::string UiLine(const char* name, const std::string& first, const std::string& second) {
  return std::string(name) + "(" + UiQuote(first) + ", " + UiQuote(second) + ")";
}

std::string UiLineBool(const char* name, bool value) {
  return std::string(name) + (value ? "(true)" : "(false)");
}

std::string UiLineBools(const char* name, bool first, bool second) {
  return std::string(name) + "(" + (first ? "true" : "false") + ", " +
         (second ? "true" : "false") + ")";
}

std::string UiLineNumber(const char* name, long long value) {
  return std::string(name) + "(" + std::to_string(value) + ")";
}

std::string UiLineStatus(const char* name, int status) {
  return std::string(name) + "(" + UiStatusName(status) + ")";
}

// The operations themselves.

int UiRun(void* ui, UiReadyHook hook, void* argument) {
  // Records the run, calls the ready hook synchronously, then whileRunning, and returns the
  // test-set runResult without looping.
  RecordingUi& r = Of(ui);
  RecordPlain(ui, "UiRun");
  r.CountRun();
  hook(ui, argument);
  if (r.whileRunning) r.whileRunning();
  return r.runResult;
}

// Only a heap RecordingUi may be passed here. Null is ignored, so the detached instance is never
// deleted.
void UiFree(void* ui) {
  if (ui == nullptr) return;
  delete static_cast<RecordingUi*>(ui);
}

void UiSetTimer(void* ui, int ms, UiTimerCallback callback, void* argument) {
  RecordingUi& r = Of(ui);
  // The line carries the delay and the callback's registered name rather than its address, so
  // expected lines stay the same between runs.
  r.Record("UiSetTimer", {RecordingUi::CallbackName(callback)}, {ms},
           "UiSetTimer(" + std::to_string(ms) + ", " + RecordingUi::CallbackName(callback) +
               ")");
  r.AddTimer(ms, callback, argument);
}

void UiCancelTimer(void* ui) {
  RecordPlain(ui, "UiCancelTimer");
  // The call is recorded before the queue is dropped, so it appears in the lines even when no
  // timer was pending.
  Of(ui).DropTimers();
}

void UiSetStatus(void* ui, int status) { RecordStatus(ui, "UiSetStatus", status); }
void UiSetDetectedDevice(void* ui, const char* text) {
  RecordText(ui, "UiSetDetectedDevice", Text(text));
}
void UiSetStatusText(void* ui, const char* text) { RecordText(ui, "UiSetStatusText", Text(text)); }
void UiSetTrayIcon(void* ui, int status) { RecordStatus(ui, "UiSetTrayIcon", status); }
void UiSetTrayTip(void* ui, const char* text) { RecordText(ui, "UiSetTrayTip", Text(text)); }

void UiShowBalloon(void* ui, const char* title, const char* text) {
  Of(ui).Record("UiShowBalloon", {Text(title), Text(text)}, {},
                UiLine("UiShowBalloon", Text(title), Text(text)));
}

bool UiAddTrayIcon(void* ui) {
  RecordPlain(ui, "UiAddTrayIcon");
  // Returns the answer the test set, so a failed tray add can be simulated.
  return Of(ui).addTrayIconAnswer;
}

bool UiRemoveTrayIcon(void* ui) {
  RecordPlain(ui, "UiRemoveTrayIcon");
  return Of(ui).removeTrayIconAnswer;
}

void UiHideWindow(void* ui) { RecordPlain(ui, "UiHideWindow"); }
void UiShowWindow(void* ui) { RecordPlain(ui, "UiShowWindow"); }

void UiShowTrayMenu(void* ui, bool canStart, bool autoConnect) {
  Of(ui).Record("UiShowTrayMenu", {}, {canStart ? 1 : 0, autoConnect ? 1 : 0},
                UiLineBools("UiShowTrayMenu", canStart, autoConnect));
}

void UiCloseWindow(void* ui) { RecordPlain(ui, "UiCloseWindow"); }

void UiEnableStart(void* ui, bool enable) { RecordBool(ui, "UiEnableStart", enable); }
void UiEnableStop(void* ui, bool enable) { RecordBool(ui, "UiEnableStop", enable); }
void UiSetAutoConnectCheck(void* ui, bool checked) {
  RecordBool(ui, "UiSetAutoConnectCheck", checked);
}

void UiShowError(void* ui, const char* text) { RecordMessage(ui, "UiShowError", text); }
void UiShowTrackingWarning(void* ui, const char* text) {
  RecordMessage(ui, "UiShowTrackingWarning", text);
}
void UiShowStartWarning(void* ui, const char* text) {
  RecordMessage(ui, "UiShowStartWarning", text);
}
void UiShowAdbPathWarning(void* ui, const char* text) {
  RecordMessage(ui, "UiShowAdbPathWarning", text);
}
void UiShowDeviceNameWarning(void* ui, const char* text) {
  RecordMessage(ui, "UiShowDeviceNameWarning", text);
}
void UiShowSpareWarning1(void* ui, const char* text) {
  RecordMessage(ui, "UiShowSpareWarning1", text);
}
void UiShowSpareWarning2(void* ui, const char* text) {
  RecordMessage(ui, "UiShowSpareWarning2", text);
}

void UiShowSettings(void* ui) {
  RecordPlain(ui, "UiShowSettings");
  // The hook runs after recording, so it can inspect or extend the record from inside the call.
  if (Of(ui).onShowSettings) Of(ui).onShowSettings();
}

void UiShowAbout(void* ui) {
  RecordPlain(ui, "UiShowAbout");
  if (Of(ui).onShowAbout) Of(ui).onShowAbout();
}

void UiSetDefaultPortText(void* ui, const StrView* text) {
  RecordText(ui, "UiSetDefaultPortText", ViewText(text));
}
void UiSetListenPortField(void* ui, unsigned port) {
  // The unsigned port is widened into the long long values and printed as a plain decimal.
  Of(ui).Record("UiSetListenPortField", {}, {port}, UiLineNumber("UiSetListenPortField", port));
}
void UiSetAdbPathField(void* ui, const StrView* path) {
  RecordText(ui, "UiSetAdbPathField", ViewText(path));
}
void UiSetAdbPersistsCheck(void* ui, bool checked) {
  RecordBool(ui, "UiSetAdbPersistsCheck", checked);
}
void UiSetAdbPollCheck(void* ui, bool checked) { RecordBool(ui, "UiSetAdbPollCheck", checked); }
void UiSetAutostartCheck(void* ui, bool checked) {
  RecordBool(ui, "UiSetAutostartCheck", checked);
}
void UiSetHtcCheck(void* ui, bool checked) { RecordBool(ui, "UiSetHtcCheck", checked); }
void UiSetDeviceNameField(void* ui, const StrView* name) {
  RecordText(ui, "UiSetDeviceNameField", ViewText(name));
}
