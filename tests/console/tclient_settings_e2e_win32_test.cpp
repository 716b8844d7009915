// tclient.exe as a whole program and its settings file, on the road's real adb server
// (road.h), which the program starts through the stand-in adb.exe beside it.
#include "tests/console/road.h"
#include "tests/console/console_lines.h"

#include <gtest/gtest.h>

namespace {

const DWORD kStartMs = 30000;  // the program's start of the adb server and its tracking
const DWORD kStepMs = 15000;

using namespace console_lines;

// Started twice from a folder whose name holds a blank and "#": the first start writes its
// default adb path into the missing settings file; the second reads that path back whole,
// starts the adb server through it and writes it back unchanged when its run ends (here by
// the tracking error that follows the server's end, so with status 1).
TEST(TclientSettingsFile, AnAdbPathWithHashSurvivesARestart) {
  Road road;
  std::string why = road.ClaimAdbPort(getenv("TETHER_ADB_TAKE_OVER_5037") != NULL);
  if (!why.empty()) GTEST_SKIP() << why;
  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
  std::string folder =
      std::string(temp) + "tclient app #1-" + std::to_string(GetCurrentProcessId());
  std::string program = folder + "\\tclient.exe";
  std::string adb = folder + "\\adb.exe";
  CreateDirectoryA(folder.c_str(), NULL);
  ASSERT_TRUE(CopyFileA(TclientPath().c_str(), program.c_str(), FALSE)) << program;
  std::string standIn = RoadProgramPath("..\\..\\console\\adb.exe");
  ASSERT_TRUE(CopyFileA(standIn.c_str(), adb.c_str(), FALSE)) << standIn;
  SettingsFile settings;
  ASSERT_FALSE(settings.path().empty()) << "no local application-data folder";
  ASSERT_TRUE(settings.Remove());
  const std::string line = "adb_path = " + adb + "\n";

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start == 1 ? "first start" : "second start");
    ConsoleProgram tclient;
    ASSERT_TRUE(tclient.Start("", program)) << program;
    ASSERT_TRUE(tclient.Next(kDetecting, kStartMs)) << tclient.Transcript();
    ASSERT_TRUE(tclient.Next(kIdle, kStepMs)) << tclient.Transcript();
    std::string text;
    ASSERT_TRUE(settings.Read(&text));
    EXPECT_NE(text.find(line), std::string::npos) << text;
    Road::KillServer();
    ASSERT_TRUE(tclient.Next(kTrackError, kStepMs)) << tclient.Transcript();
    DWORD code = 99;
    ASSERT_TRUE(tclient.WaitExit(kStepMs, &code)) << tclient.Transcript();
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(tclient.Count(kNoAdbError), 0u) << tclient.Transcript();
    ASSERT_TRUE(settings.Read(&text));
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  DeleteFileA(program.c_str());
  DeleteFileA(adb.c_str());
  RemoveDirectoryA(folder.c_str());
}

}  // namespace
