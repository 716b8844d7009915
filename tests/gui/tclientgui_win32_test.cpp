// The whole windowed program, started as a user starts it and driven from this process
// on the Xvfb display: its boxes, main window, Settings and Choose-device dialogs, tray
// icon and settings file. The tests that reach the real adb server hold its port's lock.
#include "tests/adb/adb_live.h"  // winsock2.h before windows.h

#include <gmock/gmock.h>
#include <shellapi.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "gui/resource_ids.h"
#include "tests/adb/fake_adb_server.h"
#include "tests/gui/program_driver.h"
#include "tests/support/long_folder.h"
#include "tests/support/screen_pixels.h"
#include "tests/tap/tap_registry.h"
#include "tests/tap/tapstub_client.h"
#include "tools/phone_app_sim.h"

namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

const char kAdbStandIn[] = "adb_stand_in.exe";

std::string TempDir() {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  std::string path = std::string(dir) + "tclientgui-test-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(path.c_str(), NULL);
  return path;
}

// The adb stand-in (tests/adb) copied as adb.exe into a folder of the test's own, so that
// it can be removed while the program holds its path.
std::string CopyAdbStandIn() {
  std::string from = RoadProgramDir() + "..\\adb\\" + kAdbStandIn;
  std::string to = TempDir() + "\\adb.exe";
  return CopyFileA(from.c_str(), to.c_str(), FALSE) ? to : std::string();
}

std::string MutexName() { return "TovraGuiTest" + std::to_string(GetCurrentProcessId()); }

const char kFileNotReadNotice[] =
    "Settings file could not be read.\n\nThe defaults are used, and the file is left as it is.";

// Presses OK on every warning box of the program that shows up within the time.
int DismissBoxes(const GuiProgram& program, DWORD forMs) {
  int n = 0;
  ULONGLONG end = GetTickCount64() + forMs;
  while (GetTickCount64() < end) {
    HWND box = program.FindDialog("Error!");
    if (box != NULL) {
      try {
        PressButton(box, IDOK);
        ++n;
      } catch (const MissingWindow&) {
        // The program closed it meanwhile (a box that ends with its connection).
      }
      program.WaitForNoDialog("Error!", 5000);
    }
    Sleep(50);
  }
  return n;
}

// Whether the shell holds icon 0 of the window: a change of it is accepted only then.
bool TrayIconPresent(HWND window) {
  NOTIFYICONDATAA data = {};
  data.cbSize = NOTIFYICONDATAA_V2_SIZE;
  data.hWnd = window;
  data.uID = 0;
  data.uFlags = 0;
  return Shell_NotifyIconA(NIM_MODIFY, &data) != FALSE;
}

int VisibleBalloons() { return CountVisibleWindows("tooltips_class32"); }

// Waits until the adb server lists the serial in the "device" state.
bool WaitForDeviceState(const std::string& serial) {
  return WaitUntil([&] {
    std::string status, payload;
    return TestAdbRequest(kLiveAdbPort, "host:devices", &status, &payload, true) &&
           payload.find(serial + "\tdevice") != std::string::npos;
  }, 20000);
}

// Ends the program through File > Exit and waits for its end.
void ExitProgram(GuiProgram* program) {
  HWND main = program->WaitForMain(20000, /*visible=*/false);
  ASSERT_NE(main, nullptr);
  PostTo(main, WM_COMMAND, kCmdExit, 0);
  DWORD code = 99;
  ASSERT_TRUE(program->Wait(30000, &code)) << "the program did not end";
  EXPECT_EQ(0u, code);
}

// A listener on the adb server's port that counts who connects; each connection is closed
// at once, so a client that asks something gets no answer and goes on.
class PortWatch {
 public:
  bool Start() {
    TestNetStartup();
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = TestLoopback(kLiveAdbPort);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_, 8) != 0) {
      return false;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        TestSocket s = TestAccept(socket_, 50);
        if (s == kNoSocket) continue;
        TestClose(s);
        ++count_;
      }
    });
    return true;
  }
  int Connections() const { return count_; }
  ~PortWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    TestClose(socket_);
  }

 private:
  TestSocket socket_ = kNoSocket;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
};

typedef std::vector<std::vector<std::string>> Rows;

std::ostream& operator<<(std::ostream& out, const Rows& rows) {
  out << rows.size() << " rows";
  for (const std::vector<std::string>& row : rows) {
    out << " [";
    for (size_t i = 0; i < row.size(); ++i) out << (i > 0 ? " " : "") << row[i];
    out << "]";
  }
  return out;
}

// The device chooser with an adb server that does not answer (what: how it fails). From
// the main window: Settings, Choose device. The chooser opens at once with the rows the
// program had; the window answers every WM_NULL sample while it is open, and again after
// Refresh, each listing waiting out its limit; the rows stay. File > Exit during a listing
// ends the program with 0 within 10 s, the settings written.
void ExpectTheChooserNeverHoldsTheWindow(const char* what, GuiProgram* program,
                                         SettingsFile* settings, const Rows& rows) {
  HWND main = program->WaitForMain(20000, /*visible=*/false);
  ASSERT_NE(main, nullptr);
  PressButton(program->Panel(), kCtlSettings);
  HWND dialog = program->WaitForDialog("Settings");
  ASSERT_NE(dialog, nullptr) << "no Settings";
  ULONGLONG pressed = GetTickCount64();
  PressButton(dialog, kCtlChooseDevice);
  HWND chooser = program->WaitForDialog("Choose device", 30000);
  ULONGLONG openMs = GetTickCount64() - pressed;
  ASSERT_NE(chooser, nullptr) << "no chooser";
  HWND list = ItemOf(chooser, kCtlDeviceList);
  Rows shown = program->ListRows(list, 2);
  std::cerr << what << ": the chooser opened after " << openMs << " ms with " << shown << "\n";
  EXPECT_LE(openMs, 2000u) << "the chooser waited for the server";
  EXPECT_EQ(rows, shown);
  // A listing's requests wait 10 s for a reply: each sampling outlasts one.
  AnswerSamples opened = SampleAnswers(main, 12000);
  std::cerr << what << ", the chooser open: " << opened << "\n";
  EXPECT_EQ(0, opened.missed) << opened;
  PressButton(chooser, kCtlRefresh);
  AnswerSamples refreshed = SampleAnswers(main, 12000);
  std::cerr << what << ", after Refresh: " << refreshed << "\n";
  EXPECT_EQ(0, refreshed.missed) << refreshed;
  EXPECT_EQ(rows, program->ListRows(list, 2)) << "a failed listing changed the rows";

  // A tracking box that came meanwhile is answered first: without a window manager Wine
  // waits 2 s for each window that the exit hides, and the limit is for the chooser's.
  int boxes = DismissBoxes(*program, 500);
  if (boxes > 0) std::cerr << what << ": " << boxes << " tracking box answered\n";
  PressButton(chooser, kCtlRefresh);
  ASSERT_TRUE(settings->Write("# kept until the program writes the file\n"));
  ULONGLONG exitAt = GetTickCount64();
  PostTo(main, WM_COMMAND, kCmdExit, 0);
  DWORD code = 99;
  bool ended = program->Wait(10000, &code);
  std::cerr << what << ": File > Exit during a listing ended the program after "
            << GetTickCount64() - exitAt << " ms with " << code << "\n";
  ASSERT_TRUE(ended) << "the program did not end within 10 s";
  EXPECT_EQ(0u, code);
  std::string text;
  ASSERT_TRUE(settings->Read(&text));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("# kept"))) << "the settings were not written";
}

}  // namespace

// A second start while the first runs: it says so in a box without owner, opens no window
// and ends with 0 once the box is answered.
void ExpectSecondStartOnlySaysItIsRunning(const std::string& program = TclientguiPath()) {
  GuiProgram second;
  ASSERT_TRUE(second.Start(program));
  HWND running = second.WaitForDialog("Error!");
  ASSERT_NE(running, nullptr);
  EXPECT_EQ("Tovra is already running.", BoxText(running));
  EXPECT_EQ(nullptr, GetWindow(running, GW_OWNER)) << "a box without owner";
  EXPECT_EQ(nullptr, second.Main()) << "a second window";
  PressButton(running, IDOK);
  DWORD code = 99;
  ASSERT_TRUE(second.Wait(20000, &code));
  EXPECT_EQ(0u, code);
}

// Starts the program with settings whose adb path is a copy of the stand-in adb program
// (its path in *adb), set to fail every server start at once, without output.
void StartWithFailingAdb(GuiProgram* program, SettingsFile* settings, bool adbPersists,
                         std::string* adb) {
  *adb = CopyAdbStandIn();
  ASSERT_FALSE(adb->empty());
  ASSERT_TRUE(settings->Write("adb_path = " + *adb + "\nadb_persists = " +
                              (adbPersists ? "1" : "0") + "\nmutex_name = " + MutexName() +
                              "\n"));
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", "exit");
  bool started = program->Start();
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
  ASSERT_TRUE(started);
}

// The status bar and the "Detected device" field both say that no device is detected.
bool ShowsNoDevice(const GuiProgram& program) {
  return program.StatusText() == "Device not detected" &&
         DlgItemText(program.Panel(), kCtlDetectedDevice) == "Device not detected";
}

std::string StatusSeen(const GuiProgram& program) {
  return "status bar \"" + program.StatusText() + "\", device field \"" +
         DlgItemText(program.Panel(), kCtlDetectedDevice) + "\"";
}

// Samples the status every 100 ms for the time: true when every sample showed no device.
bool ShowsNoDeviceThroughout(const GuiProgram& program, DWORD forMs, std::string* seen) {
  ULONGLONG end = GetTickCount64() + forMs;
  do {
    if (!ShowsNoDevice(program)) {
      *seen = StatusSeen(program);
      return false;
    }
    Sleep(100);
  } while (GetTickCount64() < end);
  return true;
}

// Presses OK and waits until the box is gone: a pressed box stays listed, without its text,
// for a moment while it closes.
void PressAndAwaitGone(HWND box) {
  PressButton(box, IDOK);
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(box); }, 10000, 20)) << "the box stays";
}

// The driver's waits for the program's windows end with the program: a press or a read
// aimed at the panel or the status bar of a program that ended fails at once, saying so.
TEST(GuiProgramTest, TheDriverNamesTheWindowOfAnEndedProgramAtOnce) {
  std::string adb = CopyAdbStandIn();
  ASSERT_FALSE(adb.empty());
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", "exit");
  GuiProgram ended;
  bool started = ended.Start(adb);  // a program that ends at once, without a window
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
  ASSERT_TRUE(started);
  DWORD code = 0;
  ASSERT_TRUE(ended.Wait(20000, &code));
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(nullptr, ended.WaitForDialog("Settings"));
  EXPECT_EQ(nullptr, ended.WaitForMain());
  for (bool panel : {true, false}) {
    std::string said;
    try {
      if (panel) {
        PressButton(ended.Panel(), kCtlSettings);
      } else {
        ended.StatusText();
      }
    } catch (const MissingWindow& e) {
      said = e.what();
    }
    EXPECT_THAT(said, HasSubstr(panel ? "panel" : "status bar")) << said;
    EXPECT_THAT(said, HasSubstr("the program ended")) << said;
  }
  EXPECT_LT(GetTickCount64() - start, 2000u) << "the waits outlived the program";
  DeleteFileA(adb.c_str());
  RemoveDirectoryA(TempDir().c_str());
}

TEST(GuiProgramTest, ReadyBoxComesOverTheShownWindowAndASecondStartOnlySaysItIsRunning) {
  SettingsFile settings;
  PortWatch adbPort;
  if (!adbPort.Start()) GTEST_SKIP() << "port 5037 is in use";
  ASSERT_TRUE(settings.Write("# kept until the program writes the file\n"
                             "adb_path = C:\\no\\such\\adb.exe\nadb_persists = 0\n"
                             "mutex_name = " + MutexName() + "\n"));
  GuiProgram first;
  ASSERT_TRUE(first.Start());
  // The box of the ready hook comes over the shown main window, which says what is true:
  // without the adb program no device is detected.
  HWND box = first.WaitForDialog("Error!");
  ASSERT_NE(box, nullptr) << "no box from the ready hook";
  EXPECT_EQ("ADB file not executable", BoxText(box));
  HWND main = first.Main();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main, GetWindow(box, GW_OWNER));
  EXPECT_TRUE(IsWindowVisible(main)) << "the window waits for the box";
  EXPECT_EQ("Device not detected", first.StatusText());
  PressAndAwaitGone(box);
  ASSERT_NE(first.WaitForMain(), nullptr);

  ExpectSecondStartOnlySaysItIsRunning();
  std::string text;
  ASSERT_TRUE(settings.Read(&text));
  EXPECT_THAT(text, HasSubstr("# kept")) << "the second start wrote the settings";
  EXPECT_EQ(0, adbPort.Connections()) << "the second start reached the adb server";

  // The first one's end does both, which shows the checks above can see them.
  ExitProgram(&first);
  ASSERT_TRUE(settings.Read(&text));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("# kept")));
  EXPECT_EQ("C:\\no\\such\\adb.exe", SettingValue(text, "adb_path"));
  EXPECT_GE(adbPort.Connections(), 1) << "no stop of the adb server at the end";
}

// A settings file that cannot be read (a folder in its place) gives no mutex name, and
// the file is left as it is: a second start still finds the first one running.
TEST(GuiProgramTest, WithAnUnreadableSettingsFileASecondStartStillSaysItIsRunning) {
  SettingsFile settings;
  PortWatch adbPort;  // the first one's end stops the adb server here
  if (!adbPort.Start()) GTEST_SKIP() << "port 5037 is in use";
  DeleteFileA(settings.path().c_str());
  ASSERT_TRUE(CreateDirectoryA(settings.path().c_str(), NULL));
  struct FolderGone {  // also when the test stops early
    const std::string& path;
    ~FolderGone() { RemoveDirectoryA(path.c_str()); }
  } folderGone{settings.path()};
  GuiProgram first;
  ASSERT_TRUE(first.Start());
  // No adb path was read, and none is beside the program: the ready hook says so.
  HWND box = first.WaitForDialog("Error!");
  ASSERT_NE(box, nullptr) << "no box from the ready hook";
  EXPECT_EQ("ADB file not executable", BoxText(box));
  PressAndAwaitGone(box);
  ASSERT_NE(first.WaitForMain(), nullptr);
  HWND notice = first.WaitForDialog("Error!");
  ASSERT_NE(notice, nullptr) << "no notice of the unreadable file";
  EXPECT_EQ(kFileNotReadNotice, BoxText(notice));
  PressButton(notice, IDOK);
  ASSERT_TRUE(first.WaitForNoDialog("Error!", 5000));

  ExpectSecondStartOnlySaysItIsRunning();
  ExitProgram(&first);
  DWORD attributes = GetFileAttributesA(settings.path().c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      << "the folder was replaced";
}

// Two starts of which only one can read the settings file (the test holds it open without
// sharing for the other): the one that read it has the file's mutex_name, the other the
// name made from the file's path. Whichever comes first, the second finds it running.
TEST(GuiProgramTest, ASecondStartFindsTheFirstWhenOnlyOneOfThemCouldReadTheFile) {
  SettingsFile settings;
  PortWatch adbPort;
  if (!adbPort.Start()) GTEST_SKIP() << "port 5037 is in use";
  for (bool firstReads : {true, false}) {
    SCOPED_TRACE(firstReads ? "the first start reads the file" : "the second start reads it");
    ASSERT_TRUE(settings.Write("adb_path = C:\\no\\such\\adb.exe\nadb_persists = 1\n"
                               "mutex_name = " + MutexName() + "\n"));
    HANDLE held = INVALID_HANDLE_VALUE;
    auto hold = [&] {
      held = CreateFileA(settings.path().c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
      return held != INVALID_HANDLE_VALUE;
    };
    auto release = [&] {
      if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
      held = INVALID_HANDLE_VALUE;
    };
    struct Released {  // also when the case stops early
      std::function<void()> release;
      ~Released() { release(); }
    } released{release};
    if (!firstReads) {
      ASSERT_TRUE(hold());
    }
    GuiProgram first;
    ASSERT_TRUE(first.Start());
    HWND box = first.WaitForDialog("Error!");
    ASSERT_NE(box, nullptr) << "no box from the ready hook";
    EXPECT_EQ("ADB file not executable", BoxText(box));
    PressAndAwaitGone(box);
    ASSERT_NE(first.WaitForMain(), nullptr);
    if (!firstReads) {
      HWND notice = first.WaitForDialog("Error!");
      ASSERT_NE(notice, nullptr) << "no notice of the unreadable file";
      EXPECT_EQ(kFileNotReadNotice, BoxText(notice));
      PressButton(notice, IDOK);
      ASSERT_TRUE(first.WaitForNoDialog("Error!", 5000));
      release();
    } else {
      ASSERT_TRUE(hold());
    }

    ExpectSecondStartOnlySaysItIsRunning();
    release();
    ExitProgram(&first);
  }
}

// A rejected settings file is kept as tclientgui.ini.bad, and the program says so once,
// in a box over its main window after that is first shown (the ready hook's own box comes
// first, over the shown window too).
TEST(GuiProgramTest, TheSettingsNoticeComesOnceOverTheShownWindow) {
  SettingsFile settings;
  PortWatch adbPort;
  if (!adbPort.Start()) GTEST_SKIP() << "port 5037 is in use";
  const std::string kept = settings.path() + ".bad";
  std::string older;
  bool hadKept = RoadReadFile(kept, &older);
  const std::string rejected = "adb_persists = 1\nno equals sign\n";
  ASSERT_TRUE(settings.Write(rejected));
  GuiProgram program;
  ASSERT_TRUE(program.Start());
  HWND box = program.WaitForDialog("Error!");
  ASSERT_NE(box, nullptr) << "no box from the ready hook";
  EXPECT_EQ("ADB file not executable", BoxText(box));
  EXPECT_TRUE(IsWindowVisible(program.Main()));
  PressAndAwaitGone(box);
  HWND main = program.WaitForMain();
  ASSERT_NE(main, nullptr);
  HWND notice = program.WaitForDialog("Error!");
  ASSERT_NE(notice, nullptr) << "no notice of the rejected file";
  EXPECT_EQ("Settings file could not be read.\n\nThe defaults are used, and the old file is "
            "kept as tclientgui.ini.bad.",
            BoxText(notice));
  EXPECT_EQ(main, GetWindow(notice, GW_OWNER));
  EXPECT_TRUE(IsWindowVisible(main));
  PressButton(notice, IDOK);
  ASSERT_TRUE(program.WaitForNoDialog("Error!", 5000));
  EXPECT_EQ(0, DismissBoxes(program, 1000)) << "the notice came more than once";
  std::string text;
  ASSERT_TRUE(RoadReadFile(kept, &text));
  EXPECT_EQ(rejected, text);
  ExitProgram(&program);
  if (hadKept) {
    RoadWriteFile(kept, older);
  } else {
    DeleteFileA(kept.c_str());
  }
}

// An adb server that accepts on 5037 and never answers: the tracker's requests end at their
// limits on its own thread while the window answers; the tracking warning comes over the
// window, the retries after it leave no connection open, and the exit, whose kill request
// waits too, still ends.
TEST(GuiProgramTest, TheWindowAnswersAgainWhenTheAdbServerNeverAnswers) {
  if (TestPortAccepts(kLiveAdbPort)) GTEST_SKIP() << "port 5037 is in use";
  FakeAdbServer silent({}, FakeAdbServer::kSilentToTheRest, kLiveAdbPort);
  ASSERT_TRUE(silent.listening()) << "cannot listen on 5037";
  SettingsFile settings;
  GuiProgram program;
  std::string adb;
  ASSERT_NO_FATAL_FAILURE(StartWithFailingAdb(&program, &settings, false, &adb));
  ULONGLONG startMs = GetTickCount64();
  HWND main = program.WaitForMain(20000, /*visible=*/false);
  ASSERT_NE(main, nullptr);
  // The version and the kill request each wait 10 s for a reply.
  auto answers = [&] {
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(main, WM_NULL, 0, 0, SMTO_NORMAL, 500, &result) != 0;
  };
  EXPECT_TRUE(WaitUntil(answers, 40000, 100)) << "the window does not answer";
  std::cerr << "the window answers after " << GetTickCount64() - startMs << " ms\n";
  // While the server cannot be reached no device is detected: from the first show, behind
  // the box and after it.
  EXPECT_TRUE(ShowsNoDevice(program)) << StatusSeen(program);
  // The tracker's requests wait out their limits on its own thread meanwhile.
  HWND box = program.WaitForDialog("Error!", 45000);
  ASSERT_NE(box, nullptr) << "no tracking warning";
  EXPECT_EQ("ADB start failed", BoxText(box));
  EXPECT_EQ(main, GetWindow(box, GW_OWNER));
  EXPECT_TRUE(ShowsNoDevice(program)) << "behind the box: " << StatusSeen(program);
  // Asked only once the box is gone: the display has no window manager, so Wine's X11
  // driver waits 2 s for one to acknowledge each window it hides, the box's among them.
  PressAndAwaitGone(box);
  ASSERT_NE(program.WaitForMain(), nullptr);
  EXPECT_TRUE(answers());
  // The retries go on. Every request that reached its limit closed its connection: what
  // stays open is the one request in flight (one worker at a time), and the adb programs
  // here make none of their own.
  int asked = silent.silentAccepted();
  EXPECT_TRUE(WaitUntil([&] { return silent.silentAccepted() >= asked + 2; }, 40000, 100))
      << "the retries stopped";
  EXPECT_TRUE(ShowsNoDevice(program)) << "during the retries: " << StatusSeen(program);
  int open = silent.silentAccepted() - silent.silentClosedByClient();
  std::cerr << silent.silentAccepted() << " connections to the silent server, " << open
            << " open\n";
  EXPECT_LE(open, 2) << "connections left open to a server that never answers";
  ULONGLONG exitMs = GetTickCount64();
  ExitProgram(&program);
  std::cerr << "the program ended " << GetTickCount64() - exitMs << " ms after File > Exit\n";
  DeleteFileA(adb.c_str());
  RemoveDirectoryA(TempDir().c_str());
}

// An adb program that cannot start a server and nothing on the server's port: from the
// first show, behind the tracking box and during the retries after it, the status bar and
// the "Detected device" field say that no device is detected.
TEST(GuiProgramTest, WhileTheAdbServerCannotBeReachedTheWindowSaysNoDeviceIsDetected) {
  if (TestPortAccepts(kLiveAdbPort)) GTEST_SKIP() << "port 5037 is in use";
  SettingsFile settings;
  GuiProgram program;
  std::string adb;
  ASSERT_NO_FATAL_FAILURE(StartWithFailingAdb(&program, &settings, true, &adb));
  ASSERT_NE(program.WaitForMain(), nullptr);
  HWND box = NULL;
  ULONGLONG end = GetTickCount64() + 30000;
  while (box == NULL && GetTickCount64() < end) {
    ASSERT_TRUE(ShowsNoDevice(program)) << "before the box: " << StatusSeen(program);
    Sleep(100);
    box = program.FindDialog("Error!");
  }
  ASSERT_NE(box, nullptr) << "no tracking warning";
  EXPECT_EQ("ADB start failed", BoxText(box));
  EXPECT_TRUE(ShowsNoDevice(program)) << "behind the box: " << StatusSeen(program);
  PressAndAwaitGone(box);
  std::string seen;
  EXPECT_TRUE(ShowsNoDeviceThroughout(program, 6000, &seen)) << "during the retries: " << seen;
  EXPECT_EQ(0, DismissBoxes(program, 300)) << "a box for a failure that was shown";
  ExitProgram(&program);
  DeleteFileA(adb.c_str());
  RemoveDirectoryA(TempDir().c_str());
}

// The window never waits on the adb server: with one that accepts and never answers there
// before the start, the program answers WM_NULL within 1 s at every sample over 60 s, shows
// its main window behind its box, and File > Exit ends it with 0 within 10 s, the settings
// written.
TEST(GuiProgramTest, WithAWedgedAdbServerBeforeTheStartTheWindowAlwaysAnswers) {
  if (TestPortAccepts(kLiveAdbPort)) GTEST_SKIP() << "port 5037 is in use";
  FakeAdbServer silent({}, FakeAdbServer::kSilentToTheRest, kLiveAdbPort);
  ASSERT_TRUE(silent.listening()) << "cannot listen on 5037";
  SettingsFile settings;
  std::string adb = CopyAdbStandIn();
  ASSERT_FALSE(adb.empty());
  ASSERT_TRUE(settings.Write("adb_path = " + adb + "\nadb_persists = 1\nmutex_name = " +
                             MutexName() + "\n"));
  GuiProgram program;
  ASSERT_TRUE(program.Start());
  HWND main = program.WaitForMain(20000, /*visible=*/false);
  ASSERT_NE(main, nullptr);
  AnswerSamples answers = SampleAnswers(main, 60000);
  std::cerr << "a wedged server before the start: " << answers << "\n";
  EXPECT_EQ(0, answers.missed) << answers;
  EXPECT_TRUE(IsWindowVisible(main)) << "the main window is not shown behind the box";
  ASSERT_TRUE(settings.Write("# kept until the program writes the file\n"));
  PostTo(main, WM_COMMAND, kCmdExit, 0);
  DWORD code = 99;
  ASSERT_TRUE(program.Wait(10000, &code)) << "the program did not end within 10 s";
  EXPECT_EQ(0u, code);
  std::string text;
  ASSERT_TRUE(settings.Read(&text));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("# kept"))) << "the settings were not written";
  DeleteFileA(adb.c_str());
  RemoveDirectoryA(TempDir().c_str());
}

// The chooser with a server that accepts on 5037 and never answers: the program has no
// device list, and the tracker's own requests wait on the server meanwhile (its box may
// come while the chooser is open).
TEST(GuiProgramTest, WithASilentAdbServerTheChooserNeverHoldsTheWindow) {
  if (TestPortAccepts(kLiveAdbPort)) GTEST_SKIP() << "port 5037 is in use";
  FakeAdbServer silent({}, FakeAdbServer::kSilentToTheRest, kLiveAdbPort);
  ASSERT_TRUE(silent.listening()) << "cannot listen on 5037";
  SettingsFile settings;
  GuiProgram program;
  std::string adb;
  ASSERT_NO_FATAL_FAILURE(StartWithFailingAdb(&program, &settings, true, &adb));
  ASSERT_NE(program.WaitForMain(20000, /*visible=*/false), nullptr);
  ExpectTheChooserNeverHoldsTheWindow("a silent server", &program, &settings, Rows{});
  DeleteFileA(adb.c_str());
  RemoveDirectoryA(TempDir().c_str());
}

namespace {

// What stands on port 5037 for a case of the box table.
enum class AdbSide {
  kRefusing,   // a listener that closes every connection
  kTrackFails, // answers the version, then refuses tracking; closes the rest
  kNoDevices,  // answers the version and tracking, then an empty device list
};

// A box the program shows while a retry or a worker runs, and how a start gets there.
struct BoxCase {
  const char* name;
  const char* settings;  // the file at the start; "@adb" stands for the stand-in's path
  const char* standIn;   // TETHER_ADB_STAND_IN for the program and its adb programs
  AdbSide adb;
  bool pressStart;       // the box is the start's warning
  const char* firstBox;  // pressed before the box of the case ("" for none)
  const char* box;       // the text of the box of the case, or its start
};

const char kRejectedSettings[] = "adb_persists = 1\nno equals sign\n";

const BoxCase kBoxCases[] = {
    {"NoAdbProgram", "adb_path = C:\\no\\such\\adb.exe\nadb_persists = 0\n", "", AdbSide::kRefusing,
     false, "", "ADB file not executable"},
    {"StartFailed", "adb_path = @adb\nadb_persists = 0\n", "exit", AdbSide::kRefusing, false, "",
     "ADB start failed"},
    {"ConnectFailed", "adb_path = @adb\nadb_persists = 0\n", "ok", AdbSide::kRefusing, false, "",
     "ADB connect failed"},
    {"TrackFailed", "adb_path = @adb\nadb_persists = 1\n", "exit", AdbSide::kTrackFails, false, "",
     "ADB track devices failed"},
    {"NoConnectedDevices", "adb_path = @adb\nadb_persists = 1\n", "exit", AdbSide::kNoDevices,
     true, "", "no connected devices"},
    {"SettingsNotice", kRejectedSettings, "exit", AdbSide::kRefusing, false,
     "ADB file not executable", "Settings file could not be read."},
};

void PrintTo(const BoxCase& c, std::ostream* out) { *out << c.name; }

const char* const kQuitWays[] = {"File > Exit", "the close box", "tray Exit", "Stop"};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

FakeScript VersionScript() {
  return {Expect("host:version"), Send("OKAY"), SendPayload("0029"), Close()};
}

// A scripted adb server lists one device, whose serial is terminal sequences or 200
// Cyrillic letters (400 bytes): the "Detected device" field shows the whole serial and the
// status bar its ready text, the control characters in each as escapes, and a cut of the
// status text at 255 bytes between two letters.
TEST(GuiProgramTest, AnOutsideSerialShowsEscapedAndCutBetweenLetters) {
  if (TestPortAccepts(kLiveAdbPort)) GTEST_SKIP() << "port 5037 is in use";
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "\xD0\x96";
  struct Case {
    const char* what;
    std::string serial, field, status;
  } cases[] = {
      {"terminal sequences", "\x1b]0;PWNED-TITLE\x07\x1b[31mR3D\x08\x7f\xC2\x9b\xC2\x85",
       "\\x1b]0;PWNED-TITLE\\x07\\x1b[31mR3D\\x08\\x7f\\x9b\\x85",
       "Ready to start (via \\x1b]0;PWNED-TITLE\\x07\\x1b[31mR3D\\x08\\x7f\\x9b\\x85)"},
      // "Ready to start (via " takes 20 bytes: 117 letters follow.
      {"200 Cyrillic letters", cyrillic, cyrillic,
       "Ready to start (via " + cyrillic.substr(0, 234)},
  };
  std::string adb = CopyAdbStandIn();
  ASSERT_FALSE(adb.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAdbServer server({VersionScript(),
                          {Expect("host:track-devices"), Send("OKAY"),
                           SendPayload(c.serial + "\tdevice\n")}},
                         FakeAdbServer::kCloseTheRest, kLiveAdbPort);
    ASSERT_TRUE(server.listening()) << "cannot listen on 5037";
    SettingsFile settings;
    ASSERT_TRUE(settings.Write("adb_path = " + adb + "\nadb_persists = 1\nmutex_name = " +
                               MutexName() + "\n"));
    GuiProgram program;
    ASSERT_TRUE(program.Start());
    ASSERT_NE(program.WaitForMain(), nullptr);
    EXPECT_TRUE(program.WaitForStatusText(c.status, 20000)) << StatusSeen(program);
    HWND panel = program.Panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(c.field, DlgItemText(panel, kCtlDetectedDevice));
    ExitProgram(&program);
  }
  DeleteFileA(adb.c_str());
  RemoveDirectoryA(TempDir().c_str());
}

class GuiBoxQuitTest : public ::testing::TestWithParam<BoxCase> {
 protected:
  void SetUp() override {
    if (TestPortAccepts(kLiveAdbPort)) GTEST_SKIP() << "port 5037 is in use";
    adb_ = CopyAdbStandIn();
    ASSERT_FALSE(adb_.empty());
    const std::string kept = settings_.path() + ".bad";
    hadKept_ = RoadReadFile(kept, &keptBefore_);
  }
  void TearDown() override {
    program_.Kill();
    const std::string kept = settings_.path() + ".bad";
    if (hadKept_) {
      RoadWriteFile(kept, keptBefore_);
    } else {
      DeleteFileA(kept.c_str());
    }
    DeleteFileA(adb_.c_str());
    RemoveDirectoryA(TempDir().c_str());
  }

  // Starts the program of the case and waits for the case's box; the box in *box. The
  // scripted server (NULL for none) serves its scripts in the order of the connections.
  void StartToTheBox(const BoxCase& c, const FakeAdbServer* fake, HWND* box) {
    std::string text = Replace(c.settings, "@adb", adb_);
    if (text != kRejectedSettings) text += "mutex_name = " + MutexName() + "\n";
    ASSERT_TRUE(settings_.Write(text));
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN", c.standIn[0] != '\0' ? c.standIn : NULL);
    bool started = program_.Start();
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
    ASSERT_TRUE(started);
    if (c.firstBox[0] != '\0') {
      HWND first = program_.WaitForDialog("Error!");
      ASSERT_NE(first, nullptr) << "no first box";
      ASSERT_EQ(c.firstBox, BoxText(first));
      PressButton(first, IDOK);
      ASSERT_TRUE(WaitUntil([&] { return !IsWindow(first); }, 5000));
    }
    if (c.pressStart) {
      ASSERT_NE(program_.WaitForMain(), nullptr);
      ASSERT_TRUE(program_.WaitForStatusText("Device not detected", 10000))
          << program_.StatusText();
      // The window shows no device from its start on: what Start needs is the tracker at
      // the server, its version and tracking connections served. A Start before that
      // takes their scripts.
      ASSERT_NE(fake, nullptr);
      ASSERT_TRUE(WaitUntil([&] { return fake->accepted() >= 2; }, 20000))
          << "the tracker did not reach the server: " << fake->accepted() << " connections";
      PressButton(program_.Panel(), kCtlStart);
    }
    *box = program_.WaitForDialog("Error!");
    ASSERT_NE(*box, nullptr) << "no box";
    ASSERT_THAT(BoxText(*box), ::testing::StartsWith(c.box));
    // From here on only the program's end writes the file.
    ASSERT_TRUE(settings_.Write("# kept until the program writes the file\n"));
  }

  // The program ends with 0 within 10 s and has written the settings.
  void ExpectEndedAndWritten() {
    DWORD code = 99;
    ASSERT_TRUE(program_.Wait(10000, &code)) << "the program did not end within 10 s";
    EXPECT_EQ(0u, code);
    std::string text;
    ASSERT_TRUE(settings_.Read(&text));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("# kept"))) << "the settings were not written";
    EXPECT_NE("", SettingValue(text, "mutex_name"));
  }

  SettingsFile settings_;
  std::string adb_;
  bool hadKept_ = false;
  std::string keptBefore_;
  GuiProgram program_;
};

// Every way of quitting, with the box open: the program ends with 0 and keeps its
// settings. Stop with the box open leaves a program that answers and ends the same way.
TEST_P(GuiBoxQuitTest, EveryWayOfQuittingWithTheBoxOpenEndsWithZeroAndWritesTheSettings) {
  const BoxCase& c = GetParam();
  for (const char* way : kQuitWays) {
    SCOPED_TRACE(way);
    const std::string name = way;
    std::unique_ptr<PortWatch> watch;
    std::unique_ptr<FakeAdbServer> fake;
    if (c.adb == AdbSide::kRefusing) {
      watch.reset(new PortWatch);
      ASSERT_TRUE(watch->Start()) << "cannot listen on 5037";
    } else {
      std::vector<FakeScript> scripts = {VersionScript()};
      if (c.adb == AdbSide::kTrackFails) {
        scripts.push_back({Expect("host:track-devices"), Send("FAIL"), SendPayload("no"), Close()});
      } else {
        scripts.push_back({Expect("host:track-devices"), Send("OKAY"), SendPayload(""), Silence()});
        scripts.push_back(VersionScript());
        scripts.push_back({Expect("host:devices"), Send("OKAY"), SendPayload(""), Close()});
      }
      fake.reset(new FakeAdbServer(scripts, FakeAdbServer::kCloseTheRest, kLiveAdbPort));
      ASSERT_TRUE(fake->listening()) << "cannot listen on 5037";
    }
    HWND box = NULL;
    ASSERT_NO_FATAL_FAILURE(StartToTheBox(c, fake.get(), &box));
    HWND main = program_.Main();
    ASSERT_NE(main, nullptr);
    if (name == "File > Exit") {
      PostTo(main, WM_COMMAND, kCmdExit, 0);
    } else if (name == "the close box") {
      // A box over the main window disables it, and a disabled window's close box does
      // nothing; the close request it would send (the one the system sends too) comes
      // anyway.
      if (IsWindowEnabled(main)) {
        PostTo(main, WM_SYSCOMMAND, SC_CLOSE, 0);
      } else {
        PostTo(main, WM_CLOSE, 0, 0);
      }
    } else if (name == "tray Exit") {
      ASSERT_TRUE(program_.ChooseTrayExit()) << "no tray menu";
    } else {
      PressButton(program_.Panel(), kCtlStop);
      // What Stop brings may show boxes of its own; each is answered.
      ASSERT_TRUE(WaitUntil([&] {
        DismissBoxes(program_, 300);
        return !IsWindow(box) && program_.FindDialog("Error!") == NULL;
      }, 20000)) << "the boxes keep coming";
      DismissBoxes(program_, 2500);  // a retry's box
      ASSERT_NE(program_.WaitForMain(10000), nullptr) << "no main window after Stop";
      DWORD_PTR result = 0;
      ASSERT_NE(0, SendMessageTimeoutA(main, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result))
          << "the window does not answer";
      PostTo(main, WM_COMMAND, kCmdExit, 0);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectEndedAndWritten());
  }
}

INSTANTIATE_TEST_SUITE_P(Boxes, GuiBoxQuitTest, ::testing::ValuesIn(kBoxCases),
                         [](const ::testing::TestParamInfo<BoxCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// The program on the real adb server, which this fixture starts; the program's adb path
// names a copy of the stand-in that it never needs to run.
class GuiRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = server_.Start(pausable_);
    if (!why.empty()) GTEST_SKIP() << why;
    adbPath_ = CopyAdbStandIn();
    ASSERT_FALSE(adbPath_.empty());
  }
  void TearDown() override {
    program_.Kill();
    PhoneSimFree(phone_);
    for (DeviceSim& d : devices_) d.Stop();
    server_.Stop();
    DeleteFileA(adbPath_.c_str());
    RemoveDirectoryA(TempDir().c_str());
  }

  void StartProgram(const std::string& extra = "") {
    ASSERT_TRUE(settings_.Write("adb_path = " + adbPath_ + "\nadb_persists = 1\nmutex_name = " +
                                MutexName() + "\n" + extra));
    ASSERT_TRUE(program_.Start());
    ASSERT_NE(program_.WaitForMain(), nullptr);
    EXPECT_EQ(0, DismissBoxes(program_, 300)) << "the road shows no warning";
  }

  HWND OpenSettings() {
    PressButton(program_.Panel(), kCtlSettings);
    return program_.WaitForDialog("Settings");
  }

  // A simulated phone attached to the server, its port 4081 leading to phonePort (0: to
  // nothing); its serial in *serial when asked for.
  void AttachDevice(u16 phonePort = 0, std::string* serial = nullptr) {
    devices_.emplace_back();
    DeviceSim& sim = devices_.back();
    std::string why = sim.Start(phonePort);
    ASSERT_EQ("", why);
    std::string status, payload;
    ASSERT_TRUE(TestAdbRequest(kLiveAdbPort, "host:connect:" + sim.serial(), &status, &payload,
                               true));
    ASSERT_EQ("OKAY", status);
    ASSERT_TRUE(WaitForDeviceState(sim.serial())) << sim.serial();
    if (serial != nullptr) *serial = sim.serial();
  }

  // The program ends by itself with 0 within the time, having written the settings over
  // the start's "# kept" file; their text in *text.
  void ExpectEndedAndWritten(DWORD timeoutMs, std::string* text) {
    DWORD code = 99;
    ASSERT_TRUE(program_.Wait(timeoutMs, &code)) << "the program did not end";
    EXPECT_EQ(0u, code);
    ASSERT_TRUE(settings_.Read(text));
    EXPECT_THAT(*text, ::testing::Not(HasSubstr("# kept"))) << "the settings were not written";
  }

  // The simulated phone app on a port of its own, and a phone attached to the server whose
  // port 4081 leads to it; the app lasts until the test ends.
  void AttachPhoneApp(const PhoneSimScript& script, std::string* serial) {
    phone_ = PhoneSimNew(&script);
    ASSERT_NE(phone_, nullptr);
    u16 phonePort = TestFreePort();
    ASSERT_TRUE(PhoneSimStart(phone_, phonePort));
    ASSERT_NO_FATAL_FAILURE(AttachDevice(phonePort, serial));
  }

  bool pausable_ = false;  // the server can be wedged (LiveAdbServer::Pause)
  SettingsFile settings_;
  LiveAdbServer server_;
  std::list<DeviceSim> devices_;
  PhoneSim* phone_ = nullptr;
  std::string adbPath_;
  GuiProgram program_;
};

TEST_F(GuiRoadTest, SettingsShowTheValuesAndWhatOkAppliedIsInTheFileAfterExit) {
  StartProgram();
  ASSERT_TRUE(program_.WaitForStatusText("Device not detected", 10000)) << program_.StatusText();
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(adbPath_, DlgItemText(settings, kCtlAdbPath));
  EXPECT_EQ("4081", DlgItemText(settings, kCtlListenPort));
  EXPECT_EQ("(Default: 4081)", DlgItemText(settings, kCtlDefaultPort));
  EXPECT_TRUE(ItemChecked(settings, kCtlAdbPersists));
  // A number that is no port is refused over Settings, which keeps what was typed.
  SetDlgItemTextRemote(settings, kCtlListenPort, "99999");
  SetDlgItemTextRemote(settings, kCtlDeviceName, "R58M123");
  PressButton(settings, IDOK);
  HWND box = program_.WaitForDialog("Error!");
  ASSERT_NE(box, nullptr) << "no warning for port 99999";
  EXPECT_EQ("listen port out of range (1 to 65535)", BoxText(box));
  EXPECT_EQ(settings, GetWindow(box, GW_OWNER));
  PressButton(box, IDOK);
  ASSERT_TRUE(program_.WaitForNoDialog("Error!"));
  EXPECT_TRUE(IsWindowVisible(settings));
  EXPECT_EQ("99999", DlgItemText(settings, kCtlListenPort));
  SetDlgItemTextRemote(settings, kCtlListenPort, "65535");
  PressButton(settings, IDOK);
  ASSERT_TRUE(program_.WaitForNoDialog("Settings"));

  settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ("65535", DlgItemText(settings, kCtlListenPort));
  EXPECT_EQ("R58M123", DlgItemText(settings, kCtlDeviceName));
  PressButton(settings, IDCANCEL);
  ASSERT_TRUE(program_.WaitForNoDialog("Settings"));
  ExitProgram(&program_);
  std::string text;
  ASSERT_TRUE(settings_.Read(&text));
  EXPECT_EQ("65535", SettingValue(text, "listen_port"));
  EXPECT_EQ("R58M123", SettingValue(text, "device"));
}

TEST_F(GuiRoadTest, DefaultsThenCancelStayPendingUntilTheNextApply) {
  StartProgram("listen_port = 5000\n");
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ("5000", DlgItemText(settings, kCtlListenPort));
  PressButton(settings, kCtlDefaults);
  // The default adb path (adb.exe beside the program) is not there: the setter says so over
  // Settings and keeps the path it has; the other defaults follow.
  HWND box = program_.WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  EXPECT_THAT(BoxText(box), ::testing::StartsWith("adb file not executable: "));
  EXPECT_THAT(BoxText(box), ::testing::EndsWith("\\gui\\adb.exe"));
  EXPECT_EQ(settings, GetWindow(box, GW_OWNER));
  PressButton(box, IDOK);
  ASSERT_TRUE(WaitUntil([&] { return DlgItemText(settings, kCtlListenPort) == "4081"; }, 5000));
  EXPECT_FALSE(ItemChecked(settings, kCtlAdbPersists));
  PressButton(settings, IDCANCEL);
  ASSERT_TRUE(program_.WaitForNoDialog("Settings"));
  // Cancel applied nothing: the dialog shows the current port again.
  settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ("5000", DlgItemText(settings, kCtlListenPort));
  PressButton(settings, IDCANCEL);
  ASSERT_TRUE(program_.WaitForNoDialog("Settings"));
  // The auto-connect box applies the settings, and with them the pending defaults.
  SendTo(ItemOf(program_.Panel(), kCtlStartAutomatically), BM_CLICK, 0, 0);
  ASSERT_TRUE(
      WaitUntil([&] { return ItemChecked(program_.Panel(), kCtlStartAutomatically); }, 5000));
  ExitProgram(&program_);
  std::string text;
  ASSERT_TRUE(settings_.Read(&text));
  EXPECT_EQ("4081", SettingValue(text, "listen_port"));
  EXPECT_EQ("1", SettingValue(text, "auto_connect"));
}

TEST_F(GuiRoadTest, OkWithAnAdbPathThatIsNoLongerExecutableWarnsOverSettings) {
  StartProgram();
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(DeleteFileA(adbPath_.c_str()));
  PressButton(settings, IDOK);
  HWND box = program_.WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ("adb file not executable: " + adbPath_, BoxText(box));
  EXPECT_EQ(settings, GetWindow(box, GW_OWNER));
  PressButton(box, IDOK);
  ASSERT_TRUE(program_.WaitForNoDialog("Error!"));
  Sleep(300);
  EXPECT_TRUE(IsWindowVisible(settings)) << "Settings stays open";
  PressButton(settings, IDCANCEL);
  ASSERT_TRUE(program_.WaitForNoDialog("Settings"));
}

// The program in a Cyrillic folder of more than 259 UTF-8 bytes, with a local
// application-data folder of as many: the adb.exe beside it is its adb path, which Settings
// hands back whole; a second start finds the first by the mutex named after the settings
// file; the file's values are read, and it is written at the exit and read back at the next
// start. This test program has the programs' UTF-8 manifest, so its texts are theirs.
TEST_F(GuiRoadTest, InFoldersOfManyBytesTheAdbBesideItAndTheSettingsFileWork) {
  ASSERT_EQ(GetACP(), 65001u) << "the test program runs without the UTF-8 manifest";
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  LongFolder local(WideTempDir() + L"tclientgui-appdata-" + pid, L"\u042E", 165);
  LongFolder folder(WideTempDir() + L"tclientgui-long-" + pid, L"\u0434", 177);
  ASSERT_TRUE(local.made() && folder.made());
  const std::string program = AnsiText(folder.Put(L"tclientgui.exe", WideText(TclientguiPath())));
  const std::string adb = AnsiText(folder.Put(L"adb.exe", WideText(adbPath_)));
  ASSERT_FALSE(program.empty() || adb.empty());
  ASSERT_GT(AnsiText(folder.path()).size(), 259u);
  ASSERT_GT(AnsiText(local.path()).size(), 259u);
  LocalAppDataAt redirect(AnsiText(local.path()));
  ASSERT_TRUE(redirect.set());
  SettingsFile settings;
  ASSERT_EQ(settings.path(), AnsiText(local.path()) + "\\tclientgui.ini");
  ASSERT_TRUE(settings.Write("adb_persists = 1\nlisten_port = 5126\n"));

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    GuiProgram first;
    ASSERT_TRUE(first.Start(program));
    ASSERT_NE(first.WaitForMain(), nullptr) << "no window";
    EXPECT_EQ(0, DismissBoxes(first, 300)) << "the adb.exe beside the program was not taken";
    ASSERT_TRUE(first.WaitForStatusText("Device not detected", 10000)) << first.StatusText();
    if (start == 1) ExpectSecondStartOnlySaysItIsRunning(program);
    PressButton(first.Panel(), kCtlSettings);
    HWND dialog = first.WaitForDialog("Settings");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(adb, DlgItemText(dialog, kCtlAdbPath));
    EXPECT_EQ("5126", DlgItemText(dialog, kCtlListenPort));
    PressButton(dialog, IDOK);
    ASSERT_TRUE(first.WaitForNoDialog("Settings")) << "OK did not take the path";
    EXPECT_EQ(0, DismissBoxes(first, 300));
    ExitProgram(&first);
    std::string text;
    ASSERT_TRUE(settings.Read(&text));
    EXPECT_EQ(adb, SettingValue(text, "adb_path"));
    EXPECT_EQ("5126", SettingValue(text, "listen_port"));
  }
}

TEST_F(GuiRoadTest, ChooserListsTheAttachedDevicesAndKeepsThemWhenTheServerIsGone) {
  AttachDevice();
  AttachDevice();
  StartProgram();
  const std::string a = devices_.front().serial(), b = devices_.back().serial();
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  auto openChooser = [&] {
    PressButton(settings, kCtlChooseDevice);
    return program_.WaitForDialog("Choose device");
  };
  HWND chooser = openChooser();
  ASSERT_NE(chooser, nullptr);
  HWND list = ItemOf(chooser, kCtlDeviceList);
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(WaitUntil([&] {
    rows = program_.ListRows(list, 2);
    return rows.size() == 2;
  }, 5000)) << rows.size() << " rows";
  EXPECT_THAT(rows, UnorderedElementsAre(std::vector<std::string>{a, "device"},
                                         std::vector<std::string>{b, "device"}));

  PressButton(chooser, IDOK);
  HWND none = program_.WaitForDialog("Error!");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ("No device selected", BoxText(none));
  EXPECT_EQ(chooser, GetWindow(none, GW_OWNER));
  PressButton(none, IDOK);
  ASSERT_TRUE(program_.WaitForNoDialog("Error!"));
  ASSERT_TRUE(program_.SelectListRow(list, 1));
  PressButton(chooser, IDOK);
  ASSERT_TRUE(program_.WaitForNoDialog("Choose device"));
  EXPECT_EQ(rows[1][0], DlgItemText(settings, kCtlDeviceName));

  // Refresh with the server gone keeps the list the controller had.
  chooser = openChooser();
  ASSERT_NE(chooser, nullptr);
  list = ItemOf(chooser, kCtlDeviceList);
  ASSERT_TRUE(WaitUntil([&] { return program_.ListRows(list, 2).size() == 2; }, 5000));
  server_.Stop();
  PressButton(chooser, kCtlRefresh);
  Sleep(1500);
  EXPECT_EQ(rows, program_.ListRows(list, 2));
  // The tracker has lost the server too: its error, then the program ends.
  HWND lost = program_.WaitForDialog("Error!");
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ("ADB track devices failed", BoxText(lost));
  PressButton(lost, IDOK);
  DWORD code = 99;
  EXPECT_TRUE(program_.Wait(20000, &code));
  EXPECT_EQ(0u, code);
}

TEST_F(GuiRoadTest, ExitFromTheTrayMenuWhileAStartWarningIsOpenEndsLikeAnyExit) {
  StartProgram("# kept until the program writes the file\n");
  ASSERT_TRUE(program_.WaitForStatusText("Device not detected", 10000)) << program_.StatusText();
  // Start without a device: the start warning over the main window.
  PressButton(program_.Panel(), kCtlStart);
  HWND box = program_.WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ("no connected devices", BoxText(box));
  HWND main = program_.Main();
  EXPECT_EQ(main, GetWindow(box, GW_OWNER));
  // The tray menu opens over the box; its Exit closes the window that owns the box.
  ASSERT_TRUE(program_.ChooseTrayExit()) << "no tray menu";
  std::string text;
  ASSERT_NO_FATAL_FAILURE(ExpectEndedAndWritten(30000, &text));
  EXPECT_EQ(adbPath_, SettingValue(text, "adb_path"));
}

TEST_F(GuiRoadTest, HideWindowMovesToTheTrayWithOneBalloonAndARefusedIconKeepsTheWindow) {
  StartProgram();
  HWND main = program_.Main();
  int before = VisibleBalloons();
  PressButton(program_.Panel(), kCtlHideWindow);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(main); }, 10000));
  EXPECT_TRUE(TrayIconPresent(main));
  EXPECT_TRUE(WaitUntil([&] { return VisibleBalloons() > before; }, 5000)) << "no balloon";

  // A double click on the icon brings the window back and takes the icon away.
  PostTo(main, WM_USER, 0, WM_LBUTTONDBLCLK);
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(main) != FALSE; }, 10000));
  EXPECT_FALSE(TrayIconPresent(main));
  ASSERT_TRUE(WaitUntil([&] { return VisibleBalloons() <= before; }, 15000));

  // The second entry shows no balloon.
  PostTo(main, WM_COMMAND, kCmdShowHide, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(main); }, 10000));
  Sleep(1500);
  EXPECT_EQ(before, VisibleBalloons()) << "a second balloon";
  PostTo(main, WM_COMMAND, kCmdShowHide, 0);
  ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(main) != FALSE; }, 10000));

  // A shell that refuses the icon: the window stays and nothing is shown.
  NOTIFYICONDATAA taken = {};
  taken.cbSize = NOTIFYICONDATAA_V2_SIZE;
  taken.hWnd = main;
  taken.uID = 0;
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &taken));
  PressButton(program_.Panel(), kCtlHideWindow);
  Sleep(1500);
  EXPECT_TRUE(IsWindowVisible(main));
  EXPECT_EQ(nullptr, program_.FindDialog("Error!"));
  Shell_NotifyIconA(NIM_DELETE, &taken);
  ExitProgram(&program_);
}

// A Start with no adapter (its registry keys are there, without ours): the session gets as
// far as the adapter, whose warning box shows on the connection's thread, owned by nothing.
// Stop and every way of quitting close that box with the connection: a quit ends the
// program with 0 within seconds and writes the settings; Stop leaves a window that answers
// and shows the device ready again.
TEST_F(GuiRoadTest, StopOrQuitWhileTheAdaptersBoxIsOpenEndsTheConnectionWithItsBox) {
  TapRegistry registry;
  registry.CreateKeys();
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  std::string serial;
  ASSERT_NO_FATAL_FAILURE(AttachPhoneApp(script, &serial));
  const std::string listenPort = std::to_string(TestFreePort());
  const std::string ready = "Ready to start (via " + serial + ")";
  const char* ways[] = {"File > Exit", "the close box", "tray Exit", "Stop"};
  for (const char* way : ways) {
    SCOPED_TRACE(way);
    const std::string name = way;
    StartProgram("# kept until the program writes the file\nlisten_port = " + listenPort + "\n");
    ASSERT_TRUE(program_.WaitForStatusText(ready, 20000)) << program_.StatusText();
    HWND main = program_.Main(), panel = program_.Panel();
    PressButton(panel, kCtlStart);
    HWND box = program_.WaitForDialog("Error!");
    ASSERT_NE(box, nullptr) << "no box from the adapter";
    EXPECT_THAT(BoxText(box), ::testing::StartsWith("Problem opening virtual network device!"));
    EXPECT_EQ(nullptr, GetWindow(box, GW_OWNER));
    EXPECT_NE(GetWindowThreadProcessId(box, NULL), GetWindowThreadProcessId(main, NULL));
    if (name == "File > Exit") {
      PostTo(main, WM_COMMAND, kCmdExit, 0);
    } else if (name == "the close box") {
      PostTo(main, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else if (name == "tray Exit") {
      ASSERT_TRUE(program_.ChooseTrayExit()) << "no tray menu";
    } else {
      PressButton(panel, kCtlStop);
    }
    if (name != "Stop") {
      std::string text;
      ASSERT_NO_FATAL_FAILURE(ExpectEndedAndWritten(10000, &text));
      EXPECT_EQ(listenPort, SettingValue(text, "listen_port"));
      continue;
    }
    EXPECT_TRUE(program_.WaitForNoDialog("Error!", 10000)) << "the box stays";
    DWORD_PTR result = 0;
    // The status bar is read through messages to the window: only one that answers.
    ASSERT_NE(0, SendMessageTimeoutA(main, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &result))
        << "the window does not answer";
    EXPECT_TRUE(program_.WaitForStatusText(ready, 10000)) << program_.StatusText();
    EXPECT_TRUE(IsWindowEnabled(ItemOf(panel, kCtlStart)));
    EXPECT_FALSE(IsWindowEnabled(ItemOf(panel, kCtlStop)));
    EXPECT_EQ(0, DismissBoxes(program_, 1500)) << "a box after Stop";
    ExitProgram(&program_);
  }
  EXPECT_EQ(4u, PhoneSimGetReport(phone_).dataChecks) << "a session that never reached the adapter";
}

namespace {

// The program's own status icon drawn 32 x 32 over a background colour.
std::vector<u32> RenderProgramIcon(int id, u32 background) {
  HMODULE program = LoadLibraryExA(TclientguiPath().c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
  HICON icon = program != NULL ? static_cast<HICON>(LoadImageA(program, MAKEINTRESOURCEA(id),
                                                                IMAGE_ICON, 32, 32, 0))
                               : NULL;
  std::vector<u32> pixels = RenderIcon(icon, 32, 32, background);
  if (icon != NULL) DestroyIcon(icon);
  if (program != NULL) FreeLibrary(program);
  return pixels;
}

// Which of the status icons the panel shows, by its pixels on the screen; 0 for none. It
// waits for a while for the expected one, which the panel may still be painting.
int ShownStatusIcon(HWND panel, int expected) {
  HWND control = ItemOf(panel, kCtlStatusIcon);
  RECT r;
  GetWindowRect(control, &r);
  int x = r.left + (r.right - r.left - 32) / 2, y = r.top + (r.bottom - r.top - 32) / 2;
  SetWindowPos(GetAncestor(panel, GA_ROOT), HWND_TOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  int found = 0;
  WaitUntil([&] {
    std::vector<u32> shown = CaptureScreen({x, y, x + 32, y + 32});
    found = 0;
    for (int id : {kIconActive, kIconReady, kIconIdle}) {
      if (CountDifferent(shown, RenderProgramIcon(id, shown[0])) < shown.size() / 50) {
        found = id;
        break;
      }
    }
    return found == expected;
  }, 10000, 100);
  return found;
}

}  // namespace

// Start through the window on the simulated road: the real adb server and phone, the
// phone app and the TAP stand-in driver (installed into the windowed prefix).
TEST_F(GuiRoadTest, StartThroughTheWindowReachesAnActiveConnection) {
  TapStub stub;
  if (!stub.Ready()) GTEST_SKIP() << "the TAP stand-in driver is not running";
  TapRegistry registry;
  const char guid[] = "{7E57AD01-0000-4000-8000-0000000000C1}";
  registry.AddAdapter(0, "taptovra", guid);
  registry.AddConnection(guid, "Tovra");
  ASSERT_GE(stub.Add(guid), 0);
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  script.relay = kSimRelayPing;
  std::string serial;
  ASSERT_NO_FATAL_FAILURE(AttachPhoneApp(script, &serial));
  u16 listenPort = TestFreePort();

  StartProgram("listen_port = " + std::to_string(listenPort) + "\n");
  ASSERT_TRUE(program_.WaitForStatusText("Ready to start (via " + serial + ")", 20000))
      << program_.StatusText();
  HWND panel = program_.Panel();
  EXPECT_EQ(kIconReady, ShownStatusIcon(panel, kIconReady));
  EXPECT_EQ(serial, DlgItemText(panel, kCtlDetectedDevice));
  PressButton(panel, kCtlStart);
  ASSERT_TRUE(program_.WaitForStatusText("Connection active (via " + serial + ")", 30000))
      << program_.StatusText();
  EXPECT_EQ(kIconActive, ShownStatusIcon(panel, kIconActive));
  EXPECT_FALSE(IsWindowEnabled(ItemOf(panel, kCtlStart)));
  EXPECT_TRUE(IsWindowEnabled(ItemOf(panel, kCtlStop)));
  EXPECT_EQ(1u, PhoneSimGetReport(phone_).dataRepliesSent);

  // Exit while the connection runs: the session ends, then the file is written.
  ExitProgram(&program_);
  EXPECT_TRUE(PhoneSimWaitSessionsEnded(phone_, 1, 10000));
  std::string text;
  ASSERT_TRUE(settings_.Read(&text));
  EXPECT_EQ(std::to_string(listenPort), SettingValue(text, "listen_port"));
}

// The program on the simulated road whose adb server is then wedged: stopped with SIGSTOP,
// it still accepts connections (the system does that) and answers nothing. The window
// answers WM_NULL within 1 s at every sample over 60 s, and File > Exit ends the program
// with 0 within 10 s, the settings written.
class GuiWedgedRoadTest : public GuiRoadTest {
 protected:
  GuiWedgedRoadTest() { pausable_ = true; }

  // A connection on the road through the TAP stand-in: the status "Connection active".
  void StartConnected(const std::string& extra) {
    if (!stub_.Ready()) GTEST_SKIP() << "the TAP stand-in driver is not running";
    const char guid[] = "{7E57AD01-0000-4000-8000-0000000000C2}";
    registry_.AddAdapter(0, "taptovra", guid);
    registry_.AddConnection(guid, "Tovra");
    ASSERT_GE(stub_.Add(guid), 0);
    PhoneSimScript script;
    PhoneSimScriptDefaults(&script);
    ASSERT_NO_FATAL_FAILURE(AttachPhoneApp(script, &serial_));
    ASSERT_NO_FATAL_FAILURE(
        StartProgram("listen_port = " + std::to_string(TestFreePort()) + "\n" + extra));
    ASSERT_TRUE(program_.WaitForStatusText("Ready to start (via " + serial_ + ")", 20000))
        << program_.StatusText();
    PressButton(program_.Panel(), kCtlStart);
    ASSERT_TRUE(program_.WaitForStatusText(Active(), 30000)) << program_.StatusText();
  }

  std::string Active() const { return "Connection active (via " + serial_ + ")"; }

  void Wedge() { ASSERT_TRUE(server_.Pause()) << "the adb server did not stop"; }

  // A phone attached, the program showing it ready to start, then the server wedged; the
  // phone's serial in *serial.
  void ReadyThenWedged(std::string* serial) {
    ASSERT_NO_FATAL_FAILURE(AttachDevice(0, serial));
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    ASSERT_TRUE(program_.WaitForStatusText("Ready to start (via " + *serial + ")", 20000))
        << program_.StatusText();
    ASSERT_NO_FATAL_FAILURE(Wedge());
  }

  void ExpectAnswersFor60s(const char* what) {
    AnswerSamples answers = SampleAnswers(program_.Main(), 60000);
    std::cerr << what << ": " << answers << "\n";
    EXPECT_EQ(0, answers.missed) << answers;
  }

  // File > Exit with the server still wedged.
  void ExpectExitWithin10s() {
    ASSERT_TRUE(settings_.Write("# kept until the program writes the file\n"));
    PostTo(program_.Main(), WM_COMMAND, kCmdExit, 0);
    std::string text;
    ASSERT_NO_FATAL_FAILURE(ExpectEndedAndWritten(10000, &text));
  }

  TapStub stub_;
  TapRegistry registry_;
  std::string serial_;
};

// (c) The keep-alive asks the wedged server every few polls: it holds nothing.
TEST_F(GuiWedgedRoadTest, TheKeepAliveWithAWedgedServerNeverHoldsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(StartConnected("adb_poll = 1\n"));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Wedge());
  ExpectAnswersFor60s("keep-alive, the server wedged");
  ExpectExitWithin10s();
}

// (d) Stop during a session with the server wedged: the status says the truth at once.
TEST_F(GuiWedgedRoadTest, StopDuringASessionWithAWedgedServerAnswersAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartConnected(""));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(Wedge());
  ULONGLONG pressed = GetTickCount64();
  PressButton(program_.Panel(), kCtlStop);
  // Reading the status bar waits for the window: the time tells how long it took.
  bool changed = WaitUntil([&] { return program_.StatusText() != Active(); }, 1000, 20);
  ULONGLONG tookMs = GetTickCount64() - pressed;
  std::cerr << "the status after Stop: \"" << program_.StatusText() << "\" after " << tookMs
            << " ms\n";
  EXPECT_TRUE(changed && tookMs <= 1000) << "still \"" << program_.StatusText() << "\" after "
                                         << tookMs << " ms";
  ExpectAnswersFor60s("Stop, the server wedged");
  ExpectExitWithin10s();
}

// A Start with the server wedged: the start's requests wait on it, the window does not.
TEST_F(GuiWedgedRoadTest, StartWithAWedgedServerNeverHoldsTheWindow) {
  std::string serial;
  ASSERT_NO_FATAL_FAILURE(ReadyThenWedged(&serial));
  PressButton(program_.Panel(), kCtlStart);
  ExpectAnswersFor60s("Start, the server wedged");
  ExpectExitWithin10s();
}

// Start with the adb server wedged: "Starting connection" while the start's requests wait
// on it, Start off and Stop on; behind the start's warning and after it no device is
// detected, also while tracking tries again. Stop during such a start goes back to the
// phone that was ready.
TEST_F(GuiWedgedRoadTest, StartAndStopWithAWedgedServerSayWhatIsTrue) {
  std::string serial;
  ASSERT_NO_FATAL_FAILURE(ReadyThenWedged(&serial));
  const std::string ready = "Ready to start (via " + serial + ")";
  HWND panel = program_.Panel();

  // Stop while the start's requests wait.
  PressButton(panel, kCtlStart);
  EXPECT_TRUE(program_.WaitForStatusText("Starting connection", 1000)) << StatusSeen(program_);
  EXPECT_FALSE(IsWindowEnabled(ItemOf(panel, kCtlStart)));
  EXPECT_TRUE(IsWindowEnabled(ItemOf(panel, kCtlStop)));
  Sleep(2000);
  EXPECT_EQ("Starting connection", program_.StatusText()) << "while the requests wait";
  PressButton(panel, kCtlStop);
  EXPECT_TRUE(program_.WaitForStatusText(ready, 1000)) << StatusSeen(program_);
  EXPECT_EQ(serial, DlgItemText(panel, kCtlDetectedDevice));
  // The tracking that Stop started waits on the server too; its failure says no device.
  HWND box = program_.WaitForDialog("Error!", 60000);
  ASSERT_NE(box, nullptr) << "no tracking warning";
  std::cerr << "after Stop, the tracking warning: \"" << BoxText(box) << "\"\n";
  PressAndAwaitGone(box);
  EXPECT_TRUE(WaitUntil([&] { return ShowsNoDevice(program_); }, 1000, 50))
      << "after the tracking warning: " << StatusSeen(program_);

  // Start again: the start's own failure.
  PressButton(panel, kCtlStart);
  EXPECT_TRUE(program_.WaitForStatusText("Starting connection", 1000)) << StatusSeen(program_);
  box = program_.WaitForDialog("Error!", 60000);
  ASSERT_NE(box, nullptr) << "no start warning";
  std::cerr << "the start's warning: \"" << BoxText(box) << "\"\n";
  EXPECT_TRUE(ShowsNoDevice(program_)) << "behind the start's warning: " << StatusSeen(program_);
  PressAndAwaitGone(box);
  std::string seen;
  EXPECT_TRUE(ShowsNoDeviceThroughout(program_, 30000, &seen)) << "after the warning: " << seen;
  DismissBoxes(program_, 300);
  ExpectExitWithin10s();
}

// The chooser with the server stopped after the program saw the phone: the rows the
// program had, while every listing waits on the stopped server.
TEST_F(GuiWedgedRoadTest, WithAStoppedServerTheChooserNeverHoldsTheWindow) {
  std::string serial;
  ASSERT_NO_FATAL_FAILURE(ReadyThenWedged(&serial));
  ExpectTheChooserNeverHoldsTheWindow("a stopped server", &program_, &settings_,
                                      Rows{{serial, "device"}});
}

// A connection is starting when the adb server goes away, and the adb program now fails to
// start one: after the session's error, tracking cannot start, its box comes once, and the
// window says what is true (no device is tracked) instead of "Ready". The program tries
// again every two seconds without a box, and once the adb program works again it tracks
// by itself: the phone attached again is ready to start.
TEST_F(GuiRoadTest, AfterATrackingFailureTheWindowTellsTheTruthAndComesBackWhenAdbWorks) {
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  script.stallMs = kSimStallForever;
  std::string serial;
  ASSERT_NO_FATAL_FAILURE(AttachPhoneApp(script, &serial));
  const std::string modeFile = TempDir() + "\\adb-mode.txt";
  RoadWriteFile(modeFile, "exit");
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN_FILE", modeFile.c_str());
  StartProgram("listen_port = " + std::to_string(TestFreePort()) + "\n");
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN_FILE", NULL);
  const std::string ready = "Ready to start (via " + serial + ")";
  ASSERT_TRUE(program_.WaitForStatusText(ready, 20000)) << program_.StatusText();
  HWND panel = program_.Panel();
  PressButton(panel, kCtlStart);
  ASSERT_TRUE(program_.WaitForStatusText("Starting connection", 20000)) << program_.StatusText();

  server_.Stop();  // the session's forwarded connection ends with it
  HWND box = program_.WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  std::string first = BoxText(box);
  PressButton(box, IDOK);
  ASSERT_TRUE(program_.WaitForNoDialog("Error!", 5000));
  if (first != "ADB start failed") {  // the session's own error came first
    box = program_.WaitForDialog("Error!");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ("ADB start failed", BoxText(box));
    PressButton(box, IDOK);
    ASSERT_TRUE(program_.WaitForNoDialog("Error!", 5000));
  }
  EXPECT_TRUE(program_.WaitForStatusText("Device not detected", 5000)) << program_.StatusText();
  EXPECT_EQ("Device not detected", DlgItemText(panel, kCtlDetectedDevice));
  EXPECT_EQ(kIconIdle, ShownStatusIcon(panel, kIconIdle));
  EXPECT_TRUE(IsWindowEnabled(ItemOf(panel, kCtlStart)));
  // The tries go on in silence: about three in six seconds, no box.
  EXPECT_EQ(0, DismissBoxes(program_, 6000)) << "a box for a failure that was shown";
  EXPECT_FALSE(TestPortAccepts(kLiveAdbPort));

  RoadWriteFile(modeFile, "real");  // the adb program starts the server again
  std::string status, payload;
  ASSERT_TRUE(WaitUntil([] { return TestPortAccepts(kLiveAdbPort); }, 30000))
      << "the program did not start the adb server again";
  ASSERT_TRUE(TestAdbRequest(kLiveAdbPort, "host:connect:" + serial, &status, &payload, true));
  EXPECT_TRUE(program_.WaitForStatusText(ready, 30000)) << program_.StatusText();
  EXPECT_EQ(0, DismissBoxes(program_, 300));
  ExitProgram(&program_);
  // The server the program started: the fixture's own one was stopped above.
  TestAdbRequest(kLiveAdbPort, "host:kill", &status, NULL, false, 5000);
  WaitUntil([] { return !TestPortAccepts(kLiveAdbPort); }, 10000);
  DeleteFileA(modeFile.c_str());
}
