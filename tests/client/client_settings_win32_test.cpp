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
#include "tests/support/long_folder.h"
#include "tests/support/wait_until.h"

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

// The code points of a UTF-8 text.
size_t Utf8Letters(const std::string& text) {
  size_t letters = 0;
  for (char byte : text) letters += (byte & 0xC0) != 0x80;
  return letters;
}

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

using ClientSettingsTest = ControllerTest;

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
  // A path, from the settings file say, with control characters: the warning shows them as
  // escapes, and its cut at 258 letters keeps each escape whole (25 + 3 + 57 x 4 letters).
  std::string controls = std::string(temp) + "tether-\x1b[31m\x7f\xC2\x9b\\adb.exe";
  std::string shownControls = std::string(temp) + "tether-\\x1b[31m\\x7f\\x9b\\adb.exe";
  std::string dels = "C:\\" + std::string(60, '\x7f');
  std::string shownDels = "C:\\";
  for (int i = 0; i < 57; ++i) shownDels += "\\x7f";

  struct Case {
    std::string path;
    bool accepted;
    Lines lines;
  } cases[] = {
      {notes, false, {UiLine("UiShowAdbPathWarning", "adb file not executable: " + notes)}},
      {missing, false, {UiLine("UiShowAdbPathWarning", "adb file not executable: " + missing)}},
      {tooLong, false, {UiLine("UiShowAdbPathWarning", texts::kPathTooLong)}},
      {longest, false, {UiLine("UiShowAdbPathWarning", longestWarning)}},
      {controls, false,
       {UiLine("UiShowAdbPathWarning", "adb file not executable: " + shownControls)}},
      {dels, false, {UiLine("UiShowAdbPathWarning", "adb file not executable: " + shownDels)}},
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
  EXPECT_EQ(During([&] { ClientApplySettings(client_); }), Lines{"UiSetTimer(500, TrackerPoll)"});
  EXPECT_EQ(PollTrackerStart(),
            (Lines{UiLine("UiCancelTimer"), UiLine("UiShowTrackingWarning", texts::kTrackFailed)}));
  EXPECT_EQ(Text(ClientAdbPath(client_)), standIn_->path());
}

// The adb path's limit counts letters of the Basic Multilingual Plane one UTF-16 unit each,
// whatever bytes they take: this test program has the programs' UTF-8 manifest, where a
// Cyrillic letter takes two bytes and a CJK one three.
// The warning that names a path holds 258 letters of it, cut between two.
TEST_F(ClientSettingsTest, AnAdbPathIsMeasuredInLettersInAnyScript) {
  ASSERT_EQ(GetACP(), 65001u) << "the test program runs without the UTF-8 manifest";
  NewClient();
  Run();
  const std::wstring base = WideTempDir() + L"tether-letters-" +
                            std::to_wstring(GetCurrentProcessId());
  // adb.exe in folders of 250 and 251 letters: paths of 258 and 259 letters.
  LongFolder shorter(base + L"-a", L"\u0434", 250), longest(base + L"-b", L"\u0436", 251);
  ASSERT_TRUE(shorter.made() && longest.made());
  const std::string exe258 = AnsiText(shorter.Put(L"adb.exe"));
  const std::string exe259 = AnsiText(longest.Put(L"adb.exe"));
  ASSERT_EQ(WideText(exe258).size(), 258u);
  ASSERT_EQ(WideText(exe259).size(), 259u);
  ASSERT_GT(exe258.size(), 400u) << "mostly letters of two bytes";
  const std::wstring missing = L"C:\\" + std::wstring(256, L'\u7530');  // 259 letters
  const std::string missing259 = AnsiText(missing);
  const std::string tooLong = AnsiText(missing + L"x");
  const std::string warning =
      AnsiText((L"adb file not executable: " + missing).substr(0, 258));

  struct Case {
    const char* what;
    std::string path;
    bool accepted;
    Lines lines;
  } cases[] = {
      {"258 letters", exe258, true, {UiLine("UiSetAdbPathField", exe258)}},
      {"259 letters", exe259, true, {UiLine("UiSetAdbPathField", exe259)}},
      {"260 letters", tooLong, false, {UiLine("UiShowAdbPathWarning", texts::kPathTooLong)}},
      {"259 letters, no such file", missing259, false,
       {UiLine("UiShowAdbPathWarning", warning)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(During([&] {
                StrView v = View(c.path);
                EXPECT_EQ(ClientSetAdbPath(client_, &v), c.accepted);
              }),
              c.lines);
  }
  ClientApplySettings(client_);
  EXPECT_EQ(Text(ClientAdbPath(client_)), exe259);
}

// The system counts a path in UTF-16 units, where a letter outside the Basic Multilingual
// Plane (four bytes in UTF-8) takes two: adb.exe at 259 units is taken in every script, at
// 260 it is too long, also when it has far fewer letters, and also after a path of more
// bytes enlarged the holder. The warning that names a path ends between two letters.
TEST_F(ClientSettingsTest, AnAdbPathIsMeasuredInUtf16UnitsWhateverCameBefore) {
  ASSERT_EQ(GetACP(), 65001u) << "the test program runs without the UTF-8 manifest";
  NewClient();
  Run();
  const std::wstring base = WideTempDir() + L"tether-units-" +
                            std::to_wstring(GetCurrentProcessId());
  auto set = [&](const std::string& path, bool accepted) {
    return During([&] {
      StrView v = View(path);
      EXPECT_EQ(ClientSetAdbPath(client_, &v), accepted);
    });
  };
  const Lines tooLong = {UiLine("UiShowAdbPathWarning", texts::kPathTooLong)};
  struct Script {
    const char* what;
    const wchar_t* letter;
  } scripts[] = {{"Cyrillic", L"\u0436"}, {"CJK", L"\u7530"}, {"four-byte", L"\U0001F600"}};
  for (const Script& c : scripts) {
    SCOPED_TRACE(c.what);
    // adb.exe in folders of 251 and 252 units: paths of 259 and 260.
    LongFolder atLimit(base + L"-a", c.letter, 251), past(base + L"-b", c.letter, 252);
    ASSERT_TRUE(atLimit.made() && past.made());
    const std::string exe259 = AnsiText(atLimit.Put(L"adb.exe"));
    const std::string exe260 = AnsiText(past.Put(L"adb.exe"));
    ASSERT_EQ(WideText(exe259).size(), 259u);
    ASSERT_EQ(WideText(exe260).size(), 260u);
    EXPECT_EQ(set(exe259, true), Lines{UiLine("UiSetAdbPathField", exe259)});
    EXPECT_EQ(set(exe260, false), tooLong);
  }

  // 281 units in some 165 letters, most of them of four bytes, to an adb.exe that is there.
  LongFolder emoji(base + L"-c", L"\U0001F600", 273);
  ASSERT_TRUE(emoji.made());
  const std::string exe281 = AnsiText(emoji.Put(L"adb.exe"));
  ASSERT_EQ(WideText(exe281).size(), 281u);
  ASSERT_LT(Utf8Letters(exe281), 259u);
  EXPECT_EQ(set(exe281, false), tooLong);

  // A path of 258 Cyrillic letters enlarges the holder to its bytes; 300 ASCII letters,
  // fewer bytes than those, are still too long.
  LongFolder cyrillic(base + L"-d", L"\u0434", 250);
  ASSERT_TRUE(cyrillic.made());
  const std::string exe258 = AnsiText(cyrillic.Put(L"adb.exe"));
  ASSERT_EQ(WideText(exe258).size(), 258u);
  ASSERT_GT(exe258.size(), 400u);
  EXPECT_EQ(set(exe258, true), Lines{UiLine("UiSetAdbPathField", exe258)});
  const std::string ascii300 = "C:\\" + std::string(297, 'q');
  ASSERT_LT(ascii300.size(), exe258.size());
  EXPECT_EQ(set(ascii300, false), tooLong);

  // A missing file of 259 units: the warning holds 258 units of its text, and the pair that
  // the 258th unit would split is left out whole.
  const std::wstring prefix = L"adb file not executable: ";
  std::wstring missing = L"C:\\y";
  while (prefix.size() + missing.size() < 257) missing += L"\U0001F600";
  ASSERT_EQ(prefix.size() + missing.size(), 257u);
  const std::wstring cut = prefix + missing;
  missing += L"\U0001F600";
  missing += std::wstring(259 - missing.size(), L'z');
  EXPECT_EQ(set(AnsiText(missing), false), Lines{UiLine("UiShowAdbPathWarning", AnsiText(cut))});

  ClientApplySettings(client_);
  EXPECT_EQ(Text(ClientAdbPath(client_)), exe258);
}

TEST_F(ClientSettingsTest, TheDialogIsFilledFromTheCurrentValues) {
  NewClient();
  Run();
  StrView device = View("abc");
  ASSERT_TRUE(ClientSetDeviceName(client_, &device));
  ASSERT_TRUE(ClientSetListenPort(client_, 5000));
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

// A number that is no port is refused with a warning and leaves the pending port as it was;
// the ends of the range are taken.
TEST_F(ClientSettingsTest, AListenPortOutsideOneTo65535IsRefused) {
  NewClient();
  Run();
  struct Case {
    unsigned port;
    bool taken;
  } cases[] = {{0, false}, {65536, false}, {99999, false}, {0x10000 + 5000, false},
               {1, true},  {65535, true},  {4082, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    ASSERT_TRUE(ClientSetListenPort(client_, 5000));
    EXPECT_EQ(During([&] { EXPECT_EQ(ClientSetListenPort(client_, c.port), c.taken); }),
              c.taken ? Lines{UiLineNumber("UiSetListenPortField", c.port)}
                      : Lines{UiLine("UiShowSpareWarning2", texts::kListenPortRange)});
    ClientApplySettings(client_);
    EXPECT_EQ(static_cast<unsigned>(ClientListenPort(client_)), c.taken ? c.port : 5000u);
  }
}

// A file that is there but cannot be opened (held open without sharing, or a folder in its
// place) keeps the user's values: nothing is read, the file is not written at creation nor
// at shutdown, and the user hears of it once, when the front end is up.
TEST_F(ClientSettingsTest, AFileThatCannotBeOpenedIsLeftAsItIsForTheWholeRun) {
  const std::string mine = "# mine\nlisten_port = 5000\ndevice = keep\n";
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "held open without sharing");
    HANDLE held = INVALID_HANDLE_VALUE;
    if (folder) {
      ASSERT_TRUE(CreateDirectoryA(settingsFile_.path().c_str(), NULL));
    } else {
      WriteFile(settingsFile_.path(), mine);
      held = CreateFileA(settingsFile_.path().c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    NewClient();
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);  // free again for the shutdown
    EXPECT_EQ(ClientListenPort(client_), 4081);
    EXPECT_EQ(Text(ClientDeviceName(client_)), "");
    Run();
    Lines ready = ReadyLinesWithoutAdb();
    ready.push_back(UiLine("UiShowSpareWarning1", texts::kFileNotRead));
    EXPECT_EQ(ui_->Lines(), ready);
    ASSERT_TRUE(ClientSetListenPort(client_, 4999));
    ClientApplySettings(client_);
    EXPECT_EQ(ui_->Count("UiShowSpareWarning1"), 1);
    Finish();
    if (folder) {
      DWORD attributes = GetFileAttributesA(settingsFile_.path().c_str());
      EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
      EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
      RemoveDirectoryA(settingsFile_.path().c_str());
    } else {
      EXPECT_EQ(ReadFile(settingsFile_.path()), mine);
      DeleteFileA(settingsFile_.path().c_str());
    }
    bool kept = true;
    ReadFile(settingsFile_.keptPath(), &kept);
    EXPECT_FALSE(kept);
  }
}

namespace {

u64 SecondsNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return ((static_cast<u64>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000000ULL;
}

}  // namespace

// With no mutex_name from the file and no file written at creation, a second start could
// not learn the first one's name: the name is then the same at every start for that file,
// also for a start a second later, which would seed another random name. The first start
// stays as it is (no shutdown), as a program that still runs.
TEST_F(ClientSettingsTest, WithoutAMutexNameFromTheFileEveryStartMakesTheSameName) {
  const std::string prefix = "Global\\{F58BBF3E-C9Cf-11E0-A8DB-";
  const char* kinds[] = {"held open without sharing", "a folder in its place",
                         "a rejected file that cannot be kept aside", "a file without the key"};
  for (const std::string kind : kinds) {
    SCOPED_TRACE(kind);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (kind == "held open without sharing") {
      WriteFile(settingsFile_.path(), "mutex_name = mine\n");
      held = CreateFileA(settingsFile_.path().c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    } else if (kind == "a folder in its place") {
      ASSERT_TRUE(CreateDirectoryA(settingsFile_.path().c_str(), NULL));
    } else if (kind == "a rejected file that cannot be kept aside") {
      WriteFile(settingsFile_.path(), "mutex_name = mine\nno equals sign\n");
      ASSERT_TRUE(CreateDirectoryA(settingsFile_.keptPath().c_str(), NULL));
    } else {
      WriteFile(settingsFile_.path(), "listen_port = 5000\n");
    }
    std::vector<std::string> names;
    for (int start = 0; start < 2; ++start) {
      if (start == 1) {
        u64 first = SecondsNow();
        ASSERT_TRUE(WaitUntil([&] { return SecondsNow() != first; }, 3000));
      }
      NewClient();
      names.push_back(Text(ClientMutexName(client_)));
      ClientFree(client_);
      client_ = nullptr;
    }
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(names[0], names[1]);
    EXPECT_EQ(names[0].size(), prefix.size() + 13) << names[0];
    EXPECT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
    EXPECT_EQ(names[0].back(), '}');
    RemoveDirectoryA(settingsFile_.path().c_str());
    RemoveDirectoryA(settingsFile_.keptPath().c_str());
    DeleteFileA(settingsFile_.path().c_str());
  }
  // A file written at creation holds the random name, which the next start reads.
  NewClient();
  std::string made = Text(ClientMutexName(client_));
  ClientFree(client_);
  client_ = nullptr;
  EXPECT_EQ(FileLines(settingsFile_.path()).back(), "mutex_name = " + made);
}

// A rejected file is copied aside, replacing an older copy, before the defaults replace
// it, and the user hears of it once. When no copy can be made, the file is left alone.
TEST_F(ClientSettingsTest, ARejectedFileIsKeptAsBadBesideTheNewOne) {
  const std::string rejected = "# mine\nlisten_port = 5000\ndevice = keep#1\nno equals sign\n";
  WriteFile(settingsFile_.path(), rejected);
  WriteFile(settingsFile_.keptPath(), "an older copy\n");
  NewClient();
  EXPECT_EQ(ClientListenPort(client_), 4081);
  EXPECT_EQ(FileLines(settingsFile_.path()), DefaultFileLines(client_));
  EXPECT_EQ(ReadFile(settingsFile_.keptPath()), rejected);
  Run();
  Lines ready = ReadyLinesWithoutAdb();
  ready.push_back(UiLine("UiShowSpareWarning1", texts::kFileKept));
  EXPECT_EQ(ui_->Lines(), ready);
  ClientApplySettings(client_);
  EXPECT_EQ(ui_->Count("UiShowSpareWarning1"), 1);
  Finish();
  EXPECT_EQ(ReadFile(settingsFile_.keptPath()), rejected);

  // A folder where the copy goes: no copy, so the rejected file stays as it is.
  DeleteFileA(settingsFile_.keptPath().c_str());
  ASSERT_TRUE(CreateDirectoryA(settingsFile_.keptPath().c_str(), NULL));
  WriteFile(settingsFile_.path(), rejected);
  NewClient();
  EXPECT_EQ(ClientListenPort(client_), 4081);
  Run();
  EXPECT_EQ(ui_->Count("UiShowSpareWarning1"), 1);
  EXPECT_EQ(ui_->Lines({"UiShowSpareWarning1"}),
            Lines{UiLine("UiShowSpareWarning1", texts::kFileNotRead)});
  Finish();
  RemoveDirectoryA(settingsFile_.keptPath().c_str());
  EXPECT_EQ(ReadFile(settingsFile_.path()), rejected);
}

// A listen_port that is no port is not used: the default stands for it, the file's other
// values are taken, and the user hears of it once.
TEST_F(ClientSettingsTest, AListenPortFromTheFileOutsideOneTo65535IsNotUsed) {
  struct Case {
    const char* value;
    i32 port;
  } cases[] = {{"0", 4081}, {"65536", 4081}, {"-1", 4081}, {"99999", 4081},
               {"1", 1},    {"65535", 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string file = std::string("adb_poll = 1\nlisten_port = ") + c.value +
                             "\ndevice = keep\n";
    WriteFile(settingsFile_.path(), file);
    NewClient();
    EXPECT_EQ(ClientListenPort(client_), c.port);
    EXPECT_TRUE(ClientAdbPoll(client_));
    EXPECT_EQ(Text(ClientDeviceName(client_)), "keep");
    EXPECT_EQ(ReadFile(settingsFile_.path()), file);
    Run();
    Lines ready = ReadyLinesWithoutAdb();
    if (c.port == 4081) ready.push_back(UiLine("UiShowSpareWarning1", texts::kFilePortRange));
    EXPECT_EQ(ui_->Lines(), ready);
    Finish();
    // The user's values go back with a port that works.
    Lines lines = FileLines(settingsFile_.path());
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[2], "adb_poll = 1");
    EXPECT_EQ(lines[5], "device = keep");
    EXPECT_EQ(lines[7], "listen_port = " + std::to_string(c.port));
  }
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
  ASSERT_TRUE(WaitTrackerStart());
  Finish();
  std::vector<std::string> starts = standIn_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("kill-server"), std::string::npos) << starts[0];
}

}  // namespace
