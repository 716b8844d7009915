// The controller's settings: the setters and their warnings, the Settings dialog's
// filling and Defaults, the settings file at creation and at shutdown.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/client/controller_fixture.h"
#include "tests/client/recording_ui.h"

namespace {

// The file's lines without their line ends.
Lines FileLines(const std::string& path) {
  Lines out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string DefaultAdbPathText() { return ProgramFolder() + "adb.exe"; }

// The file as it is written from the defaults, with the mutex name the client made.
Lines DefaultFileLines(Client* client) {
  return {"adb_path = " + DefaultAdbPathText(),
          "adb_persists = 0",
          "adb_poll = 0",
          "auto_connect = 0",
          "autostart_activity = 1",
          "device = ",
          "htc_enabled = 0",
          "listen_port = 4081",
          "manual_forward = 0",
          "mutex_name = " + Text(ClientMutexName(client))};
}

class ClientSettingsTest : public ControllerTest {
 protected:
  Lines During(const std::function<void()>& action) {
    size_t mark = ui_->Mark();
    action();
    return ui_->LinesSince(mark);
  }
};

TEST_F(ClientSettingsTest, ADeviceNameOf256BytesIsTakenAnd257AreNot) {
  NewClient();
  Run();
  std::string longest(256, 'd');
  std::string tooLong(257, 'e');
  EXPECT_EQ(During([&] {
              StrView v = View(longest);
              EXPECT_TRUE(ClientSetDeviceName(client_, &v));
            }),
            Lines{UiLine("UiSetDeviceNameField", longest)});
  EXPECT_EQ(During([&] {
              StrView v = View(tooLong);
              EXPECT_FALSE(ClientSetDeviceName(client_, &v));
            }),
            Lines{UiLine("UiShowDeviceNameWarning", texts::kDeviceNameTooLong)});
  EXPECT_EQ(Text(ClientDeviceName(client_)), "");  // pending until applied
  ClientApplySettings(client_);
  EXPECT_EQ(Text(ClientDeviceName(client_)), longest);
}

TEST_F(ClientSettingsTest, AnAdbPathMustNameAnExecutableFile) {
  ServeAdb({VersionScript(0x29), {Expect("host:track-devices"), Send("FAIL"), SendPayload("no")}});
  NewClient();
  Run();
  standIn_.reset(new AdbStandIn);
  ASSERT_TRUE(standIn_->ready());
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  std::string notes = std::string(temp) + "tether-notes-" + std::to_string(GetCurrentProcessId()) +
                      ".txt";
  WriteFile(notes, "not a program\n");
  std::string missing = std::string(temp) + "tether-missing\\adb.exe";
  std::string tooLong = "C:\\" + std::string(257, 'p');  // 260 bytes
  std::string longest = "C:\\" + std::string(256, 'n');  // 259 bytes: the warning is cut
  std::string longestWarning = ("adb file not executable: " + longest).substr(0, 258);

  struct Case {
    std::string path;
    bool accepted;
    Lines lines;
  } cases[] = {
      {notes, false, {UiLine("UiShowAdbPathWarning", "adb file not executable: " + notes)}},
      {missing, false, {UiLine("UiShowAdbPathWarning", "adb file not executable: " + missing)}},
      {tooLong, false, {UiLine("UiShowAdbPathWarning", texts::kPathTooLong)}},
      {longest, false, {UiLine("UiShowAdbPathWarning", longestWarning)}},
      {standIn_->path(), true, {UiLine("UiSetAdbPathField", standIn_->path())}},
      {notes, false, {UiLine("UiShowAdbPathWarning", "adb file not executable: " + notes)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(During([&] {
                StrView v = View(c.path);
                EXPECT_EQ(ClientSetAdbPath(client_, &v), c.accepted);
              }),
              c.lines);
  }
  DeleteFileA(notes.c_str());
  EXPECT_EQ(Text(ClientAdbPath(client_)), DefaultAdbPathText());
  // The accepted path is the one applied: no error about the path, tracking is tried.
  EXPECT_EQ(During([&] { ClientApplySettings(client_); }),
            Lines{UiLine("UiShowTrackingWarning", texts::kTrackFailed)});
  EXPECT_EQ(Text(ClientAdbPath(client_)), standIn_->path());
}

TEST_F(ClientSettingsTest, TheDialogIsFilledFromTheCurrentValues) {
  NewClient();
  Run();
  StrView device = View("abc");
  ASSERT_TRUE(ClientSetDeviceName(client_, &device));
  ASSERT_TRUE(ClientSetListenPort(client_, 0x10000 + 5000));  // the low 16 bits are kept
  ASSERT_TRUE(ClientSetAdbPoll(client_, true));
  ASSERT_TRUE(ClientSetHtcEnabled(client_, true));
  ASSERT_TRUE(ClientSetAutostartActivity(client_, false));
  ClientApplySettings(client_);
  EXPECT_EQ(ClientListenPort(client_), 5000);
  ASSERT_TRUE(ClientSetAdbPersists(client_, true));  // pending: the dialog shows current ones

  EXPECT_EQ(During([&] { ClientLoadSettingsDialog(client_); }),
            (Lines{UiLine("UiSetDefaultPortText", "(Default: 4081)"),
                   UiLineNumber("UiSetListenPortField", 5000),
                   UiLine("UiSetAdbPathField", DefaultAdbPathText()),
                   UiLineBool("UiSetAdbPersistsCheck", false),
                   UiLineBool("UiSetAdbPollCheck", true),
                   UiLineBool("UiSetAutoConnectCheck", false),
                   UiLineBool("UiEnableStart", true),
                   UiLineBool("UiSetAutostartCheck", false),
                   UiLineBool("UiSetHtcCheck", true),
                   UiLine("UiSetDeviceNameField", "abc")}));
}

TEST_F(ClientSettingsTest, DefaultsThenCancelStayPendingUntilTheNextApply) {
  NewClient();
  Run();
  StrView device = View("abc");
  ASSERT_TRUE(ClientSetDeviceName(client_, &device));
  ASSERT_TRUE(ClientSetListenPort(client_, 5000));
  ASSERT_TRUE(ClientSetAdbPoll(client_, true));
  ASSERT_TRUE(ClientSetAutostartActivity(client_, false));
  ClientApplySettings(client_);

  Lines defaults;
  ui_->onShowSettings = [&] {
    ClientLoadSettingsDialog(client_);
    size_t mark = ui_->Mark();
    ClientRestoreDefaults(client_);
    defaults = ui_->LinesSince(mark);
    // Cancel: the dialog closes without applying.
  };
  ClientShowSettings(client_);
  EXPECT_EQ(defaults,
            (Lines{UiLine("UiShowAdbPathWarning", "adb file not executable: " + DefaultAdbPathText()),
                   UiLineBool("UiSetAdbPersistsCheck", false),
                   UiLineBool("UiSetAdbPollCheck", false),
                   UiLineBool("UiSetAutoConnectCheck", false),
                   UiLineBool("UiEnableStart", true),
                   UiLineBool("UiSetAutostartCheck", true),
                   UiLineNumber("UiSetListenPortField", 4081),
                   UiLineBool("UiSetHtcCheck", false),
                   UiLine("UiSetDeviceNameField", "")}));
  EXPECT_EQ(ClientListenPort(client_), 5000);
  EXPECT_EQ(Text(ClientDeviceName(client_)), "abc");
  EXPECT_TRUE(ClientAdbPoll(client_));
  EXPECT_FALSE(ClientAutostartActivity(client_));

  // The auto-connect toggle applies everything that was pending.
  ASSERT_TRUE(ClientSetAutoConnect(client_, true));
  ClientApplySettings(client_);
  EXPECT_EQ(ClientListenPort(client_), 4081);
  EXPECT_EQ(Text(ClientDeviceName(client_)), "");
  EXPECT_FALSE(ClientAdbPoll(client_));
  EXPECT_TRUE(ClientAutostartActivity(client_));
  EXPECT_TRUE(ClientAutoConnect(client_));
}

TEST_F(ClientSettingsTest, AFileThatCannotBeParsedIsReplacedByTheDefaultsAtCreation) {
  const char* files[] = {
      "listen_port = 5000\nadb_poll = 1\ndevice = keep\nthis line has no equals sign\n",
      "# mine\nlisten_port = 5000\ndevice = keep\nadb_poll = 99999999999\n",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    WriteFile(settingsFile_.path(), file);
    NewClient();
    EXPECT_EQ(ClientListenPort(client_), 4081);
    EXPECT_FALSE(ClientAdbPoll(client_));
    EXPECT_EQ(Text(ClientDeviceName(client_)), "");
    EXPECT_EQ(FileLines(settingsFile_.path()), DefaultFileLines(client_));
    Finish();
  }
}

TEST_F(ClientSettingsTest, AFileReadWholeIsCommittedAndNotWrittenAtCreation) {
  const std::string file = "# mine\n  listen_port=5000 # the phone's\ndevice = keep\nadb_poll = 1\n";
  WriteFile(settingsFile_.path(), file);
  NewClient();
  EXPECT_EQ(ClientListenPort(client_), 5000);
  EXPECT_TRUE(ClientAdbPoll(client_));
  EXPECT_EQ(Text(ClientDeviceName(client_)), "keep");
  EXPECT_EQ(ReadFile(settingsFile_.path()), file);
}

TEST_F(ClientSettingsTest, AMissingFileIsWrittenFromTheDefaultsAtCreation) {
  NewClient();
  EXPECT_EQ(FileLines(settingsFile_.path()), DefaultFileLines(client_));
  const std::string prefix = "Global\\{F58BBF3E-C9Cf-11E0-A8DB-000000";
  std::string name = Text(ClientMutexName(client_));
  EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  ASSERT_EQ(name.size(), 32u + 12u + 1u) << name;
  EXPECT_EQ(name.back(), '}');
  for (size_t i = prefix.size(); i + 1 < name.size(); ++i) {
    EXPECT_NE(strchr("0123456789ABCDEF", name[i]), nullptr) << name;
  }
}

TEST_F(ClientSettingsTest, ShutdownStopsTheAdbServerUnlessItPersistsAndWritesTheFileEitherWay) {
  for (bool persists : {true, false}) {
    SCOPED_TRACE(persists ? "adb_persists" : "no adb_persists");
    WriteFile(settingsFile_.path(),
              std::string("# mine\nadb_persists = ") + (persists ? "1" : "0") + "\n");
    if (persists) {
      ServeAdb({});
    } else {
      ServeAdb({KillScript(true)});
    }
    NewClient();
    shutdownScripted_ = true;
    EXPECT_EQ(ClientAdbPersists(client_), persists);
    ASSERT_TRUE(ClientSetListenPort(client_, 4999));
    Run();
    Finish();
    fake_->Stop();
    EXPECT_EQ(fake_->results().size(), persists ? 0u : 1u) << Describe(*fake_);
    EXPECT_EQ(fake_->unexpectedConnections(), 0);
    Lines lines = FileLines(settingsFile_.path());
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0].compare(0, 11, "adb_path = "), 0);
    EXPECT_EQ(lines[1], std::string("adb_persists = ") + (persists ? "1" : "0"));
    EXPECT_EQ(lines[7], "listen_port = 4999");
    if (!persists) break;
    fake_.reset();
  }
}

TEST_F(ClientSettingsTest, ARefusedKillAtShutdownRunsTheAdbProgramsKillServer) {
  ServeAdb({VersionScript(0x29), TrackScript(""), KillScript(false)});
  NewClient();
  shutdownScripted_ = true;
  UseStandIn();
  Run();
  ASSERT_EQ(WorkerState(), kWorkerTracking);
  Finish();
  std::vector<std::string> starts = standIn_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("kill-server"), std::string::npos) << starts[0];
}

}  // namespace
