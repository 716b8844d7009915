#include "support/platform.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "tests/common/fatal_capture.h"
#include "tests/support/child_process.h"

namespace {

StrView View(const char* s) { return StrView{s, static_cast<u32>(strlen(s))}; }

std::string Str(const StrView& v) { return v.data == NULL ? "<null>" : std::string(v.data, v.length); }

// A name no other test process uses at the same time.
std::string UniqueName(const char* what) {
  return std::string("tether-test-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(GetTickCount64());
}

}  // namespace

TEST(PathTest, SplitCutsAtTheLastBackslashOnly) {
  struct Case {
    const char* path;
    const char* directory;  // NULL: the view {NULL, 0}
    const char* name;
  };
  const Case cases[] = {
      {"C:\\dir\\adb.exe", "C:\\dir", "adb.exe"},
      {"adb.exe", "adb.exe", "adb.exe"},
      {"C:\\dir\\", "C:\\dir", NULL},
      {"", NULL, NULL},
      {"C:\\a\\b\\c.exe", "C:\\a\\b", "c.exe"},
      {"\\adb.exe", NULL, "adb.exe"},
      {"\\", NULL, NULL},
      {"C:/dir/adb.exe", "C:/dir/adb.exe", "C:/dir/adb.exe"},  // the slash is no separator
  };
  for (const Case& c : cases) {
    StrView path = View(c.path);
    StrView dir = {"junk", 4}, name = {"junk", 4};
    PathSplit(&path, &dir, &name);
    if (c.directory == NULL) {
      EXPECT_TRUE(dir.data == NULL && dir.length == 0) << c.path << " dir " << Str(dir);
    } else {
      EXPECT_EQ(c.directory, Str(dir)) << c.path;
      EXPECT_EQ(dir.data, path.data) << c.path << ": the directory is a view into the path";
    }
    if (c.name == NULL) {
      EXPECT_TRUE(name.data == NULL && name.length == 0) << c.path << " name " << Str(name);
    } else {
      EXPECT_EQ(c.name, Str(name)) << c.path;
    }
    // Either out argument may be left out.
    StrView onlyName = {NULL, 0}, onlyDir = {NULL, 0};
    PathSplit(&path, NULL, &onlyName);
    PathSplit(&path, &onlyDir, NULL);
    EXPECT_EQ(Str(name), Str(onlyName)) << c.path;
    EXPECT_EQ(Str(dir), Str(onlyDir)) << c.path;
  }
}

TEST(PathTest, JoinWritesBackslashAndNameOnlyWhenTheyFit) {
  struct Case {
    u32 capacity;
    u32 result;
    bool written;
  };
  // "C:\tool" is 7 bytes; with "\adb.exe" the join needs 15.
  const Case cases[] = {{15, 15, true}, {16, 15, true}, {14, 15, false}, {0, 15, false}};
  for (const Case& c : cases) {
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    memcpy(buffer, "C:\\tool", 7);
    StrView dir = {buffer, 7};
    StrView name = View("adb.exe");
    EXPECT_EQ(c.result, PathJoin(buffer, c.capacity, &dir, &name)) << c.capacity;
    if (c.written) {
      EXPECT_EQ("C:\\tool\\adb.exe", std::string(buffer, 15)) << c.capacity;
    } else {
      EXPECT_EQ("C:\\tool########", std::string(buffer, 15)) << c.capacity;
    }
    EXPECT_EQ('#', buffer[15]) << "no NUL is written";
    if (c.result < c.capacity) buffer[c.result] = 0;
    if (c.capacity == 16) {
      EXPECT_STREQ("C:\\tool\\adb.exe", buffer);
    }
  }
}

TEST(PathTest, JoinUsesOnlyTheDirectoryLengthAndIgnoresAnEmptyName) {
  char buffer[32];
  memset(buffer, '#', sizeof buffer);
  memcpy(buffer, "C:\\new", 6);
  StrView olderCopy = {"C:\\old", 6};  // the view may still point elsewhere
  StrView name = View("x.ini");
  EXPECT_EQ(12u, PathJoin(buffer, sizeof buffer, &olderCopy, &name));
  EXPECT_EQ("C:\\new\\x.ini#", std::string(buffer, 13));

  memset(buffer, '#', sizeof buffer);
  StrView empty = {NULL, 0};
  EXPECT_EQ(6u, PathJoin(buffer, sizeof buffer, &olderCopy, &empty));
  EXPECT_EQ(std::string(sizeof buffer, '#'), std::string(buffer, sizeof buffer));
}

TEST(PlatformTest, ModulePathIsThisProgramAndACutPathIsRefused) {
  char buffer[1024];
  StrView path = {NULL, 0};
  ASSERT_TRUE(GetModulePath(buffer, sizeof buffer, &path));
  EXPECT_EQ(path.data, buffer);
  ASSERT_EQ(path.length, strlen(buffer));
  const std::string suffix = "\\platform_win32_test.exe";
  ASSERT_GT(path.length, suffix.size());
  EXPECT_EQ(suffix, std::string(path.data + path.length - suffix.size()));

  u32 full = path.length;
  char small[1024];
  StrView cut = {NULL, 0};
  EXPECT_FALSE(GetModulePath(small, full, &cut)) << "room for the path but not its NUL";
  EXPECT_EQ(cut.data, nullptr);
  EXPECT_FALSE(GetModulePath(small, 5, &cut));
  EXPECT_TRUE(GetModulePath(small, full + 1, &cut));
  EXPECT_EQ(full, cut.length);
}

class ExecutableFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmp[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof tmp, tmp), 0u);
    dir_ = std::string(tmp) + UniqueName("exe");
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), NULL));
    for (const char* f : {"adb.exe", "adb.txt", "tool.bat", "tool.cmd", "tool.com", "TOOL2.EXE",
                          "noext"}) {
      FILE* fp = fopen(Path(f).c_str(), "wb");
      ASSERT_NE(fp, nullptr) << f;
      fputs("x", fp);
      fclose(fp);
      files_.push_back(Path(f));
    }
    ASSERT_TRUE(CreateDirectoryA(Path("folder.exe").c_str(), NULL));
  }
  void TearDown() override {
    for (const std::string& f : files_) DeleteFileA(f.c_str());
    RemoveDirectoryA(Path("folder.exe").c_str());
    RemoveDirectoryA(dir_.c_str());
  }
  std::string Path(const char* name) const { return dir_ + "\\" + name; }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ExecutableFileTest, OnlyRegularFilesWithAnExecutableExtension) {
  struct Case {
    const char* name;
    bool executable;
  };
  const Case cases[] = {
      {"adb.exe", true},     {"tool.bat", true},  {"tool.cmd", true},
      {"tool.com", true},    {"TOOL2.EXE", true}, {"adb.txt", false},
      {"noext", false},      {"missing.exe", false},
      {"folder.exe", false},  // a directory, even with an executable name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.executable, IsExecutableFile(Path(c.name).c_str())) << c.name;
  }
  EXPECT_FALSE(IsExecutableFile(dir_.c_str()));
  EXPECT_FALSE(IsExecutableFile(""));
}

TEST_F(ExecutableFileTest, ExePathKeepsItsOwnCopyOfAnExecutablePath) {
  std::string exe = Path("adb.exe");
  ExePath* record = ExePathNew(exe.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record->path, exe.c_str());
  exe[0] = '?';
  EXPECT_EQ(Path("adb.exe"), record->path);
  ExePathFree(record);

  EXPECT_EQ(nullptr, ExePathNew(Path("adb.txt").c_str()));
  EXPECT_EQ(nullptr, ExePathNew(Path("missing.exe").c_str()));
  ExePathFree(NULL);

  ExePath* checked = ExePathNewChecked(Path("tool.bat").c_str());
  ASSERT_NE(checked, nullptr);
  EXPECT_EQ(Path("tool.bat"), checked->path);
  ExePathFree(checked);
}

TEST_F(ExecutableFileTest, CheckedExePathOfANonExecutableIsAFailedCheck) {
  std::string txt = Path("adb.txt");
  EXPECT_CHECK_FAILS(ExePathNewChecked(txt.c_str()));
}

TEST(PlatformTest, LocalAppDataNeedsAFullPathBuffer) {
  char buffer[MAX_PATH];
  memset(buffer, '#', sizeof buffer);
  EXPECT_FALSE(GetLocalAppDataDir(buffer, MAX_PATH - 1));
  EXPECT_EQ(std::string(sizeof buffer, '#'), std::string(buffer, sizeof buffer))
      << "the system was asked";

  ASSERT_TRUE(GetLocalAppDataDir(buffer, MAX_PATH));
  size_t n = strnlen(buffer, sizeof buffer);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, sizeof buffer);
  DWORD attrs = GetFileAttributesA(buffer);
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES) << buffer;
  EXPECT_NE(attrs & FILE_ATTRIBUTE_DIRECTORY, 0u) << buffer;
}

TEST(InstanceMutexTest, SecondProcessSeesTheMutexUntilItIsReplaced) {
  std::string name = UniqueName("mutex");
  CreateInstanceMutex(name.c_str());
  EXPECT_FALSE(InstanceAlreadyRunning());
  EXPECT_NE(g_instanceMutex.handle, nullptr);

  DWORD code = 99;
  std::string out;
  ASSERT_TRUE(RunHelper("mutex " + name, 20000, &code, &out));
  EXPECT_EQ(0u, code);
  EXPECT_EQ("running\n", out);

  // A new name closes the old mutex first, so the old name is free again.
  CreateInstanceMutex(UniqueName("other").c_str());
  ASSERT_TRUE(RunHelper("mutex " + name, 20000, &code, &out));
  EXPECT_EQ("free\n", out);
}

TEST(InstanceMutexTest, MutexOfARunningProcessIsReportedUntilThatProcessEnds) {
  std::string name = UniqueName("held");
  Child holder;
  ASSERT_TRUE(holder.Start("mutex-hold " + name, true));
  ASSERT_TRUE(holder.ReadLines(1, 20000));
  ASSERT_EQ("held\n", holder.Output());

  CreateInstanceMutex(name.c_str());
  EXPECT_TRUE(InstanceAlreadyRunning());
  EXPECT_EQ(static_cast<u32>(ERROR_ALREADY_EXISTS), g_instanceMutex.lastError);
  EXPECT_NE(g_instanceMutex.handle, nullptr);

  holder.CloseStdin();
  DWORD code = 99;
  ASSERT_TRUE(holder.Wait(20000, &code));
  EXPECT_EQ(0u, code);
  // Creating it again closes our handle first; with no holder left it is new.
  CreateInstanceMutex(name.c_str());
  EXPECT_FALSE(InstanceAlreadyRunning());
}

TEST(InstanceMutexTest, FailedCreationIsNotAnotherInstance) {
  // The name belongs to an event, so the mutex cannot be created.
  std::string name = UniqueName("event");
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  CreateInstanceMutex(name.c_str());
  EXPECT_EQ(g_instanceMutex.handle, nullptr);
  EXPECT_NE(static_cast<u32>(ERROR_ALREADY_EXISTS), g_instanceMutex.lastError);
  EXPECT_NE(0u, g_instanceMutex.lastError);
  EXPECT_FALSE(InstanceAlreadyRunning());
  CloseHandle(event);
}

TEST(InstanceMutexDeathTest, AskingBeforeCreationIsAFailedCheck) {
  EXPECT_CHECK_FAILS(InstanceAlreadyRunning());
}

TEST(NetTest, StartupEnablesSocketsAndCleanupEndsThemAndClosesTheMutex) {
  NetStartup();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  closesocket(s);

  std::string name = UniqueName("net");
  CreateInstanceMutex(name.c_str());
  NetCleanup();
  EXPECT_EQ(g_instanceMutex.handle, nullptr);
  // The next handle takes over the closed mutex's value (Windows reuses values at once);
  // a later creation must not close it as if it were still the mutex.
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(event, nullptr);
  CreateInstanceMutex(UniqueName("after").c_str());
  // SetEvent fails on a closed handle, and also on the new mutex should that have taken
  // the value.
  EXPECT_TRUE(SetEvent(event));
  CloseHandle(event);

  EXPECT_EQ(INVALID_SOCKET, socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
  DWORD code = 99;
  std::string out;
  ASSERT_TRUE(RunHelper("mutex " + name, 20000, &code, &out));
  EXPECT_EQ("free\n", out) << "the mutex was not closed";
}

TEST(NetDeathTest, CleanupWithoutStartupIsAFailedCheck) {
  EXPECT_CHECK_FAILS(NetCleanup());
}

TEST(PlatformTest, SleepsLastAtLeastTheirTime) {
  ULONGLONG start = GetTickCount64();
  SleepMs(60);
  EXPECT_GE(GetTickCount64() - start, 45u);
  start = GetTickCount64();
  SleepSeconds(1);
  EXPECT_GE(GetTickCount64() - start, 950u);
}

// Letters of the code pages the programs meet: UTF-8 under their manifest, the legacy ones
// elsewhere, among them double-byte ones (932: 0x93 0x63 is one letter, 0xB1 a half-width
// one of a byte).
TEST(LetterTest, CountsAndCutsFollowTheCodePagesLetters) {
  const u32 kAny = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    u32 codePage;
    std::string bytes;
    u32 maxBytes, maxLetters;
    u32 cut, letters;
  } cases[] = {
      {"UTF-8, limit inside a letter", 65001, "\xD0\xB4\xD0\xB4", 3, kAny, 2, 2},
      {"UTF-8, letter limit", 65001, "\xE7\x94\xB0\xE4\xB8\xAD", kAny, 1, 3, 2},
      {"932, limit inside a letter", 932, "\x93\x63\x92\x86", 3, kAny, 2, 2},
      {"932, single-byte letters first", 932, "a\xB1\x93\x63", 3, kAny, 2, 3},
      {"932, letter limit", 932, "\x93\x63\x92\x86", kAny, 1, 2, 2},
      {"932, a lead byte an earlier cut left", 932, "ab\x93", kAny, kAny, 2, 3},
      {"1252, every byte a letter", 1252, "J\xFCrgens", 2, kAny, 2, 7},
      {"1252, bytes that are lead bytes elsewhere", 1252, "\x93\x63", 1, kAny, 1, 2},
  };
  for (const Case& c : cases) {
    StrView text = {c.bytes.data(), static_cast<u32>(c.bytes.size())};
    EXPECT_EQ(c.cut, CodePageCutLength(c.codePage, &text, c.maxBytes, c.maxLetters)) << c.what;
    EXPECT_EQ(c.letters, CodePageLetterCount(c.codePage, &text)) << c.what;
  }
}

// A path's length as Windows counts it: the units of the text's wide conversion, in UTF-8
// (a four-byte letter is a surrogate pair) and in the legacy code pages (a double-byte
// letter is one unit); a cut by units keeps a pair whole.
TEST(LetterTest, Utf16UnitsAreThoseOfTheWideConversion) {
  const u32 kAny = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    u32 codePage;
    std::string bytes;
    u32 maxUnits;
    u32 cut;
  } cases[] = {
      {"UTF-8, Cyrillic", 65001, "\xD0\xB4\xD0\xB4\xD0\xB4", 2, 4},
      {"UTF-8, CJK", 65001, "\xE7\x94\xB0\xE4\xB8\xAD", 1, 3},
      {"UTF-8, a pair that would pass the limit", 65001, "a\xF0\x9F\x98\x80", 2, 1},
      {"UTF-8, a pair at the limit", 65001, "a\xF0\x9F\x98\x80" "b", 3, 5},
      {"932, double-byte letters", 932, "\x93\x63\x92\x86" "a", 2, 4},
      {"936, double-byte letters", 936, "\xCC\xEF\xD6\xD0", 1, 2},
      {"1251, every byte a letter", 1251, "\xE4\xE4\xE4", 2, 2},
  };
  for (const Case& c : cases) {
    StrView text = {c.bytes.data(), static_cast<u32>(c.bytes.size())};
    int wide = MultiByteToWideChar(c.codePage, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                   static_cast<int>(c.bytes.size()), NULL, 0);
    ASSERT_GT(wide, 0) << c.what;
    EXPECT_EQ(static_cast<u32>(wide), CodePageUtf16Units(c.codePage, &text)) << c.what;
    EXPECT_EQ(c.cut, CodePageCutUtf16Units(c.codePage, &text, kAny, c.maxUnits)) << c.what;
  }
}

// This test program runs without the programs' UTF-8 manifest, as the programs do on
// Windows before version 1903: its ANSI code page is the legacy one, so a legacy settings
// value is taken as it is; the legacy code page is the system's, not UTF-8.
TEST(LegacyAnsiTest, WithoutTheManifestNothingIsConverted) {
  ASSERT_NE(GetACP(), 65001u);
  EXPECT_EQ(LegacyAnsiCodePage(), GetACP());
  const char legacy[] = "C:\\J\xFCrgens";
  StrView text = {legacy, sizeof legacy - 1};
  char out[64];
  u32 length = 99;
  EXPECT_FALSE(LegacyAnsiToProcessAnsi(&text, out, sizeof out, &length));
  EXPECT_EQ(length, 99u);
}
