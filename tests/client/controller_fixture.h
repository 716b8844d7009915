// The controller under test with the recording front end, a scripted adb server on a port
// of its own, the stand-in adb program and the simulated phone app; the settings file of
// the prefix is saved before each test and put back after it.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/adb/adb_test_net.h"
#include "tests/adb/fake_adb_server.h"
#include "tests/client/recording_ui.h"

// The texts as the user sees them.
namespace texts {
const char kAdbConnectFailed[] = "ADB connect failed";
const char kAdbStartFailed[] = "ADB start failed";
const char kAdbNotExecutable[] = "ADB file not executable";
const char kNegotiationError[] =
    "Device negotiation error.\nEnsure that Tovra has been started on the device.";
const char kTrackFailed[] = "ADB track devices failed";
const char kForwardFailed[] =
    "Local port forwarding failed.\n\nWindows users should try enabling Old HTC Sync "
    "Support\nwithin the Settings for Tovra for Windows.";
const char kListFailed[] = "Failed to detect connected devices";
const char kNoDevices[] = "no connected devices";
const char kOnlyOffline[] =
    "Adb component on device is offline!\n\nOn Android 4.2.2+ devices, please allow USB "
    "debugging when\nprompted on your device.\n\nOtherwise, if offline for more than a few "
    "seconds, this can usually\nbe fixed as follows:\n - Turn off USB debugging:\n   * Go to "
    "Settings on your Android device.\n   * (Android 3.0+) Choose Developer options.\n   * "
    "(Android 1.x,2.x) Choose Applications > Development.\n   * Turn off USB debugging.\n - "
    "Restart your device.\n - Turn on USB debugging.\n\nIf the above steps do not help, "
    "examine your USB cable connection,\nor try another USB port or cable.";
const char kNotDetected[] = "Device not detected";
const char kOffline[] = "Device is offline.  Click Start for info.";
const char kListening[] = "Listening for device";
const char kStarting[] = "Starting connection";
const char kTipActive[] = "The connection is active.\nRight-click for menu.";
const char kTipReady[] =
    "A device was found, but the connection is inactive.\nRight-click for menu.\nChoose "
    "\"Start\" when ready.";
const char kTipNoDevice[] = "No devices were found.  Connect one via USB.\nRight-click for menu.";
const char kTipOffline[] =
    "A device was found, but it is offline.\nRight-click for menu.\nChoose \"Start\" for more "
    "info.";
const char kActiveTitle[] = "Negotiating with Tovra";
const char kActiveText[] = "Your computer should be connected in a few seconds.";
const char kReadyTitle[] = "Device connected!";
const char kReadyText[] = "Choose \"Start\" when ready.\nRight-click to show the command menu.";
const char kNoDeviceTitle[] = "Device disconnected!";
const char kNoDeviceText[] = "Please connect a device via USB.\nRight-click to show the command menu.";
const char kOfflineTitle[] = "Device is offline!";
const char kOfflineText[] =
    "Choose \"Start\" for more info.\nRight-click to show the command menu.";
const char kTrayTitle[] = "Minimized to tray.";
const char kTrayText[] = "Right-click to show the command menu.";
const char kDeviceNameTooLong[] = "device name too long";
const char kPathTooLong[] = "path too long";
const char kPhoneAppStart[] =
    "am start  -a com.morvale.tovra.intent.action.START --activity-no-history "
    "--activity-single-top";
const char kManualForward[] = "manual_forward is enabled";
const char kFileNotRead[] =
    "Settings file could not be read.\n\nThe defaults are used, and the file is left as it is.";
const char kFileKept[] =
    "Settings file could not be read.\n\nThe defaults are used, and the old file is kept as "
    "tclientgui.ini.bad.";
const char kFilePortRange[] =
    "Settings file: listen port out of range (1 to 65535).\n\nThe default port 4081 is used.";
const char kListenPortRange[] = "listen port out of range (1 to 65535)";
}  // namespace texts

inline std::string ReadyText(const std::string& serial) {
  return "Ready to start (via " + serial + ")";
}
inline std::string ActiveText(const std::string& serial) {
  return "Connection active (via " + serial + ")";
}
inline std::string ConnectionError(int error) {
  return "Device connection error: " + std::to_string(error);
}

using Lines = std::vector<std::string>;

inline std::string Text(StrView view) {
  return view.data == NULL ? std::string() : std::string(view.data, view.length);
}

inline StrView View(const std::string& text) {
  return StrView{text.data(), static_cast<u32>(text.size())};
}

// The folder of this test program, with a trailing backslash.
inline std::string ProgramFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\') + 1);
}

inline std::string ReadFile(const std::string& path, bool* exists = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (exists != nullptr) *exists = in.good();
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string SettingsFile() {
  char folder[MAX_PATH];
  if (SHGetFolderPathA(NULL, CSIDL_LOCAL_APPDATA, NULL, 0, folder) != S_OK) return std::string();
  return std::string(folder) + "\\tclientgui.ini";
}

// Keeps whatever file the prefix had at the path and removes it for the test; puts it back
// (or removes the test's one) afterwards.
class FileGuard {
 public:
  explicit FileGuard(const std::string& path) : path_(path) {
    saved_ = ReadFile(path_, &existed_);
    DeleteFileA(path_.c_str());
  }
  ~FileGuard() {
    if (existed_) {
      WriteFile(path_, saved_);
    } else {
      DeleteFileA(path_.c_str());
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string saved_;
  bool existed_ = false;
};

// The settings file, and the copy that the controller keeps of a rejected one.
class SettingsFileGuard : public FileGuard {
 public:
  SettingsFileGuard() : FileGuard(SettingsFile()), kept_(SettingsFile() + ".bad") {}
  const std::string& keptPath() const { return kept_.path(); }

 private:
  FileGuard kept_;
};

// A copy of the stand-in adb program (tests/adb) in a folder of the test's own, under a
// name that the product's "close every adb.exe" does not reach. What it does is chosen by
// TETHER_ADB_STAND_IN; it logs each start with its process id, so that the test can end
// whatever stayed behind.
class AdbStandIn {
 public:
  AdbStandIn() {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    // Unique per use: Wine reuses process ids, and a stand-in left running by an earlier
    // program would hold a file of the same name.
    static unsigned uses = 0;
    folder_ = std::string(temp) + "tether-client-test-" + std::to_string(GetCurrentProcessId()) +
              "-" + std::to_string(GetTickCount64()) + "-" + std::to_string(++uses);
    CreateDirectoryA(folder_.c_str(), NULL);
    path_ = folder_ + "\\adb_standin.exe";
    log_ = folder_ + "\\standin.log";
    std::string source = ProgramFolder() + "..\\adb\\adb_stand_in.exe";
    copied_ = CopyFileA(source.c_str(), path_.c_str(), FALSE) != 0;
    DeleteFileA(log_.c_str());
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", log_.c_str());
  }
  ~AdbStandIn() {
    EndLeftovers();
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", NULL);
    SetMode("exit");
    DeleteFileA(log_.c_str());
    DeleteFileA(path_.c_str());
    RemoveDirectoryA(folder_.c_str());
  }
  bool ready() const { return copied_; }
  const std::string& path() const { return path_; }
  static void SetMode(const char* mode) { SetEnvironmentVariableA("TETHER_ADB_STAND_IN", mode); }

  bool IsThisCopy(HANDLE process) const {
    char image[MAX_PATH];
    DWORD size = sizeof image;
    if (!QueryFullProcessImageNameA(process, 0, image, &size)) return false;
    return _stricmp(image, path_.c_str()) == 0;
  }

  // The command lines the stand-in was started with, in order.
  std::vector<std::string> Starts() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(log_));
    std::string line;
    while (std::getline(in, line)) {
      size_t space = line.find(' ');
      if (space != std::string::npos && line.compare(space + 1, 6, "start ") == 0) {
        out.push_back(line.substr(space + 7));
      }
    }
    return out;
  }

  // Ends the stand-ins that still run, by the process ids of the log. Wine hands an ended
  // process's id to the next new process at once, so a process is ended only when it is
  // this stand-in copy: otherwise a test program running beside this one could be ended.
  void EndLeftovers() const {
    std::istringstream in(ReadFile(log_));
    std::string line;
    while (std::getline(in, line)) {
      DWORD pid = strtoul(line.c_str(), NULL, 10);
      if (pid == 0 || line.find(" start ") == std::string::npos) continue;
      HANDLE process = OpenProcess(
          PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
      if (process == NULL) continue;
      if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT && IsThisCopy(process)) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
      }
      CloseHandle(process);
    }
  }

 private:
  std::string folder_;
  std::string path_;
  std::string log_;
  bool copied_ = false;
};

// Scripts of the adb server's side, one connection each.
inline std::string Hex4(unsigned value) {
  char text[8];
  snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}
inline FakeScript VersionScript(unsigned version) {
  return {Expect("host:version"), Send("OKAY"), SendPayload(Hex4(version))};
}
inline FakeScript VersionRefused() {
  return {Expect("host:version"), Send("FAIL"), SendPayload("no")};
}
inline FakeScript KillScript(bool accepted) {
  if (accepted) return {Expect("host:kill"), Send("OKAY")};
  return {Expect("host:kill"), Send("FAIL"), SendPayload("no")};
}
inline FakeScript DevicesScript(const std::string& list) {
  return {Expect("host:devices"), Send("OKAY"), SendPayload(list)};
}
inline FakeScript DevicesRefused() {
  return {Expect("host:devices"), Send("FAIL"), SendPayload("no")};
}
inline std::string ForwardRequest(const std::string& serial, u16 port) {
  return "host-serial:" + serial + ":forward:tcp:" + std::to_string(port) + ";tcp:4081";
}
inline FakeScript ForwardScript(const std::string& serial, u16 port) {
  return {Expect(ForwardRequest(serial, port)), Send("OKAY")};
}
inline FakeScript TrackScript(const std::string& list) {
  return {Expect("host:track-devices"), Send("OKAY"), SendPayload(list)};
}
inline FakeScript ShellScript(const std::string& serial) {
  return {Expect("host:transport:" + serial), Send("OKAY"),
          Expect(std::string("shell:") + texts::kPhoneAppStart), Send("OKAY"), Close()};
}

// The whole of what one connection of the fake server saw and whether it went as scripted.
inline std::string Describe(const FakeAdbServer& fake) {
  std::string out;
  for (const FakeConnectionResult& r : fake.results()) {
    out += "[";
    for (const std::string& q : r.requests) out += UiQuote(q) + " ";
    if (!r.error.empty()) out += "error: " + r.error;
    out += "] ";
  }
  return out + "unexpected: " + std::to_string(fake.unexpectedConnections());
}

class ControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestNetStartup();
    RecordingUi::NameCallback(TrackerPoll, "TrackerPoll");
    RecordingUi::NameCallback(ConnectionPoll, "ConnectionPoll");
    RecordingUi::NameCallback(ConnectionRestart, "ConnectionRestart");
  }

  void SetUp() override {
    // Nothing here may reach the machine's adb server: a stand-in that runs does nothing.
    AdbStandIn::SetMode("exit");
    RecordingUi::Detached().Clear();
    deadHolder_ = TestHoldRefusingPort(&deadPort_);  // refuses every connect
    ASSERT_NE(deadHolder_, kNoSocket);
    // Each controller starts without a settings file (the guard keeps the prefix's own).
    DeleteFileA(settingsFile_.path().c_str());
    DeleteFileA(settingsFile_.keptPath().c_str());
  }

  void TearDown() override {
    Finish();
    TestClose(deadHolder_);
    if (fake_ != nullptr) {
      fake_->Stop();
      if (checkAdb_) {
        for (const FakeConnectionResult& r : fake_->results()) {
          EXPECT_EQ(r.error, "") << Describe(*fake_);
        }
        EXPECT_EQ(fake_->results().size(), scripts_.size()) << Describe(*fake_);
        EXPECT_EQ(fake_->unexpectedConnections(), 0) << Describe(*fake_);
      }
    }
    fake_.reset();
    scripts_.clear();
    standIn_.reset();
    shutdownScripted_ = false;
    checkAdb_ = true;
  }

  // The adb server's side: one script per connection, in order. Every script must be
  // played and nothing else asked, unless the test says otherwise (checkAdb_). A silent
  // server accepts what comes after the scripts and never answers it.
  void ServeAdb(std::vector<FakeScript> scripts,
                FakeAdbServer::Beyond beyond = FakeAdbServer::kCloseTheRest) {
    scripts_ = scripts;
    fake_.reset(new FakeAdbServer(std::move(scripts), beyond));
    ASSERT_TRUE(fake_->listening());
  }

  void NewClient() {
    client_ = ClientNew();
    ASSERT_NE(client_, nullptr);
    client_->adb->port = fake_ != nullptr ? fake_->port() : deadPort_;
  }

  // ClientRun with the recorder; the ready hook runs inside, then UiRun returns and the
  // test goes on as the front end.
  void Run(ClientQuitCallback quit = nullptr, void* quitArg = nullptr) {
    ui_ = new RecordingUi;
    detachedMark_ = RecordingUi::Detached().Mark();
    ClientRun(client_, ui_, quit, quitArg);
  }

  // Quits, shuts down and frees the controller. Unless the test scripted the kill, the
  // shutdown's kill goes to a port that refuses it.
  void Finish() {
    if (client_ == nullptr) return;
    if (ui_ != nullptr) {
      ClientQuit(client_);
      EXPECT_LE(ui_->maxPendingTimers(), 1u) << "more than one timer was pending at once";
      EXPECT_EQ(RecordingUi::Detached().LinesSince(detachedMark_), std::vector<std::string>{})
          << "operations without the front-end object after ClientRun";
    }
    if (!shutdownScripted_) client_->adb->port = deadPort_;
    ClientShutdown(client_);
    ClientFree(client_);
    client_ = nullptr;
    ui_ = nullptr;
  }

  // The adb path of the stand-in, pending until the ready hook applies it.
  void UseStandIn() {
    standIn_.reset(new AdbStandIn);
    ASSERT_TRUE(standIn_->ready()) << "the stand-in adb program was not found";
    StrView path = {standIn_->path().c_str(), static_cast<u32>(standIn_->path().size())};
    ASSERT_TRUE(ClientSetAdbPath(client_, &path));
  }

  int WorkerState() {
    ClientLock(client_);
    int state = client_->workerState;
    ClientUnlock(client_);
    return state;
  }

  // Waits (up to ten seconds) until the condition, read under the controller lock, holds.
  bool WaitLocked(const std::function<bool()>& condition, DWORD ms = 10000) {
    ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
      ClientLock(client_);
      bool done = condition();
      ClientUnlock(client_);
      if (done) return true;
      if (GetTickCount64() >= end) return false;
      Sleep(5);
    }
  }

  bool WaitWorker(int state, DWORD ms = 10000) {
    return WaitLocked([&] { return client_->workerState == state; }, ms);
  }

  bool WaitPublished() {
    return WaitLocked([&] { return client_->selectionChanged != 0; });
  }

  // The calls one action made.
  Lines During(const std::function<void()>& action) {
    size_t mark = ui_->Mark();
    action();
    return ui_->LinesSince(mark);
  }

  Lines FireLines(UiTimerCallback expected, int ms = -1) {
    size_t mark = ui_->Mark();
    Fire(expected, ms);
    return ui_->LinesSince(mark);
  }

  // The tracker makes its start's adb requests on its own thread. Waits until that start
  // has an outcome: it tracks (with firstList: and has published its first list), or it
  // has ended.
  bool WaitTrackerStart(bool firstList = true, DWORD ms = 10000) {
    return WaitLocked(
        [&] {
          if (client_->workerState == kWorkerTrackingEnded) return true;
          return client_->workerState == kWorkerTracking && client_->trackerListening != 0 &&
                 (!firstList || client_->selectionChanged != 0);
        },
        ms);
  }

  // The TrackerPoll that takes the outcome of a tracker's start, once there is one: its
  // lines.
  Lines PollTrackerStart(bool firstList = true) {
    EXPECT_TRUE(ClientTrackingStartPending(client_)) << "no tracker start is pending";
    EXPECT_TRUE(WaitTrackerStart(firstList)) << "the tracker's start has no outcome";
    return FireLines(TrackerPoll, 500);
  }

  // The connection worker makes a start's adb requests first. Waits until they are done:
  // the session starts, or the worker has ended (their failure, or a session over).
  bool WaitStartRequests(DWORD ms = 10000) {
    return WaitLocked(
        [&] {
          return client_->workerState == kWorkerConnectionEnded ||
                 (client_->workerState == kWorkerConnecting && client_->connectionPrepared != 0);
        },
        ms);
  }

  // The ConnectionPoll after a start's adb requests are done: its lines.
  Lines PollStartRequests() {
    EXPECT_TRUE(WaitStartRequests()) << "the start's adb requests are not done";
    return FireLines(ConnectionPoll, 500);
  }

  // Fires the next timer, which must be the given callback.
  void Fire(UiTimerCallback expected, int ms = -1) {
    RecordedTimer t = {0, nullptr, nullptr};
    ASSERT_TRUE(ui_->HasTimer()) << "no timer pending; expected "
                                 << RecordingUi::CallbackName(expected);
    ASSERT_EQ(RecordingUi::CallbackName(ui_->timers().front().callback),
              RecordingUi::CallbackName(expected));
    if (ms >= 0) {
      ASSERT_EQ(ui_->timers().front().ms, ms);
    }
    ASSERT_EQ(ui_->timers().front().argument, client_);
    ui_->FireNextTimer(&t);
  }

  Client* client_ = nullptr;
  RecordingUi* ui_ = nullptr;  // owned by the controller from ClientRun on
  std::unique_ptr<FakeAdbServer> fake_;
  std::vector<FakeScript> scripts_;
  std::unique_ptr<AdbStandIn> standIn_;
  bool checkAdb_ = true;
  bool shutdownScripted_ = false;
  u16 deadPort_ = 0;
  TestSocket deadHolder_ = kNoSocket;
  size_t detachedMark_ = 0;
  SettingsFileGuard settingsFile_;
};

// The lines of the ready hook when the adb path is not an executable file.
inline std::vector<std::string> ReadyLinesWithoutAdb() {
  return {UiLine("UiRun"),
          UiLine("UiShowError", texts::kAdbNotExecutable),
          UiLineBool("UiEnableStart", true),
          UiLineBool("UiEnableStop", false),
          UiLineBool("UiSetAutoConnectCheck", false),
          UiLineBool("UiEnableStart", true)};
}
