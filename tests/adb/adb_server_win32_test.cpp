// The adb process control against the stand-in adb program (adb_stand_in.exe, copied to a
// temporary folder under the names a test needs). These tests close every adb.exe of the
// Wine prefix, so ctest runs them one at a time under a resource lock.
#include "adb/adb_server.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/fatal.h"
#include "support/thread.h"
#include "tests/common/fatal_capture.h"
#include "tests/support/child_process.h"

namespace {

// Handles of this process: every handle value that names an entry of its own table
// (GetProcessHandleCount reads 0 under Wine). Probed one value at a time rather than read
// from the system-wide handle list: Wine 8's server can crash while it lists the handles
// of all processes as some of them start or end, taking every process of the prefix with
// it. A new handle takes the lowest free entry, so one that leaked lies below the first
// long run of free entries, where the probe finds it.
int OwnHandleCount() {
  int count = 0;
  int missesInARow = 0;
  for (uintptr_t value = 4; missesInARow < 64; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
      missesInARow = 0;
    } else {
      ++missesInARow;
    }
  }
  return count;
}

// Reads until the writer has gone; false when the time ran out first (a writer end that
// stayed open somewhere would hold the read for ever).
bool ReadToEnd(HANDLE pipe, DWORD timeoutMs, std::string* out) {
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, NULL, 0, NULL, &available, NULL)) {
      return GetLastError() == ERROR_BROKEN_PIPE;
    }
    if (available > 0) {
      char buffer[512];
      DWORD got = 0;
      if (!ReadFile(pipe, buffer, sizeof buffer, &got, NULL)) {
        return GetLastError() == ERROR_BROKEN_PIPE;
      }
      out->append(buffer, got);
      continue;
    }
    if (GetTickCount64() >= deadline) return false;
    Sleep(5);
  }
}

bool IsAdbExe(const tagPROCESSENTRY32* entry) {
  return _stricmp(entry->szExeFile, "adb.exe") == 0;
}

int CountAdbExe() {
  int count = 0;
  ForEachProcess(
      [](const tagPROCESSENTRY32* entry, void* context) {
        if (IsAdbExe(entry)) ++*static_cast<int*>(context);
        return true;
      },
      &count);
  return count;
}

// Whether the process behind the handle runs a file named adb.exe. A snapshot's process id
// may belong to another process by the time it is opened: the adb.exe may have ended and
// Wine hands its id out again, to the next process of any test running beside this one.
bool HandleIsAdbExe(HANDLE process) {
  char path[MAX_PATH];
  DWORD size = sizeof path;
  if (!QueryFullProcessImageNameA(process, 0, path, &size)) return false;
  const char* name = strrchr(path, '\\');
  return _stricmp(name != NULL ? name + 1 : path, "adb.exe") == 0;
}

// The tests' own clean-up: ends every adb.exe at once, without the product's waits.
void TerminateEveryAdbExe() {
  ForEachProcess(
      [](const tagPROCESSENTRY32* entry, void*) {
        if (!IsAdbExe(entry)) return false;
        HANDLE process = OpenProcess(
            SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
            entry->th32ProcessID);
        if (process == NULL) return false;
        if (!HandleIsAdbExe(process)) {
          CloseHandle(process);
          return false;
        }
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
        return true;
      },
      NULL);
}

bool TcpConnect(u16 port, SOCKET* out) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return false;
  }
  *out = s;
  return true;
}

bool PortAccepts(u16 port) {
  SOCKET s;
  if (!TcpConnect(port, &s)) return false;
  closesocket(s);
  return true;
}

bool ReceiveExactly(SOCKET s, char* data, int length) {
  while (length > 0) {
    int n = recv(s, data, length, 0);
    if (n <= 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

// The server's version through host:version, -1 when it does not answer with OKAY.
long AskServerVersion(u16 port) {
  SOCKET s;
  if (!TcpConnect(port, &s)) return -1;
  const char request[] = "000chost:version";
  char status[5] = {};
  char length[5] = {};
  long version = -1;
  if (send(s, request, sizeof request - 1, 0) == sizeof request - 1 &&
      ReceiveExactly(s, status, 4) && strcmp(status, "OKAY") == 0 &&
      ReceiveExactly(s, length, 4)) {
    unsigned long n = strtoul(length, NULL, 16);
    char payload[64] = {};
    if (n < sizeof payload && ReceiveExactly(s, payload, static_cast<int>(n))) {
      version = strtol(payload, NULL, 16);
    }
  }
  closesocket(s);
  return version;
}

class AdbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, sizeof temp);
    static int serial = 0;
    dir_ = std::string(temp) + "tether-adb-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++serial);
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), NULL)) << dir_;
    // The first pipe and process of the program may leave lasting handles behind (loaded
    // libraries and the like); only what an operation itself leaves counts.
    SetMode("exit");
    std::string warm = Copy("warm.exe");
    HANDLE process = NULL, out = NULL;
    ASSERT_TRUE(SpawnProcess(warm.c_str(), "", false, &process, NULL, &out, NULL));
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    CloseHandle(out);
    log_ = dir_ + "\\events.txt";
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", log_.c_str());
  }

  void TearDown() override {
    TerminateEveryAdbExe();
    for (HANDLE process : others_) {
      TerminateProcess(process, 99);
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
    for (ExePath* path : paths_) ExePathFree(path);
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", NULL);
    for (const std::string& file : files_) DeleteFileA(file.c_str());
    DeleteFileA(log_.c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) RemoveDirectoryA(it->c_str());
    RemoveDirectoryA(dir_.c_str());
  }

  void SetMode(const char* mode) { SetEnvironmentVariableA("TETHER_ADB_STAND_IN", mode); }

  // The stand-in copied under the name into the test's folder (or a subfolder of it).
  std::string Copy(const std::string& name, const std::string& subfolder = "") {
    std::string folder = dir_;
    if (!subfolder.empty()) {
      folder += "\\" + subfolder;
      if (CreateDirectoryA(folder.c_str(), NULL)) dirs_.push_back(folder);
    }
    std::string path = folder + "\\" + name;
    EXPECT_TRUE(CopyFileA(ProgramNextToThisOne("adb_stand_in.exe").c_str(), path.c_str(),
                          FALSE))
        << path;
    files_.push_back(path);
    return path;
  }

  ExePath* Exe(const std::string& path) {
    ExePath* exe = ExePathNew(path.c_str());
    EXPECT_NE(exe, nullptr) << path;
    paths_.push_back(exe);
    return exe;
  }

  // A stand-in in the mode, running until the test ends it; waits for its window when it
  // opens one.
  HANDLE Run(const std::string& path, const char* mode) {
    SetMode(mode);
    HANDLE process = NULL;
    EXPECT_TRUE(SpawnProcess(path.c_str(), "", false, &process, NULL, NULL, NULL));
    if (process == NULL) return NULL;
    others_.push_back(process);
    if (strcmp(mode, "window") == 0 || strcmp(mode, "stubborn") == 0) {
      EXPECT_TRUE(WaitForEvent(GetProcessId(process), "window", 10000));
    }
    return process;
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    HANDLE file = CreateFileA(log_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return lines;
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        lines.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    return lines;
  }

  // Lines that the process logged, without their process id.
  std::vector<std::string> Events(DWORD processId) {
    std::vector<std::string> events;
    std::string prefix = std::to_string(processId) + " ";
    for (const std::string& line : LogLines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) events.push_back(line.substr(prefix.size()));
    }
    return events;
  }

  std::string LastEvent(DWORD processId) {
    std::vector<std::string> events = Events(processId);
    return events.empty() ? "" : events.back();
  }

  bool WaitForEvent(DWORD processId, const std::string& event, DWORD timeoutMs) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
      for (const std::string& e : Events(processId)) {
        if (e == event) return true;
      }
      if (GetTickCount64() >= deadline) return false;
      Sleep(10);
    }
  }

  // Command lines of every stand-in that started since the test began.
  std::vector<std::string> StartedCommandLines() {
    std::vector<std::string> started;
    for (const std::string& line : LogLines()) {
      size_t at = line.find(" start ");
      if (at != std::string::npos) started.push_back(line.substr(at + 7));
    }
    return started;
  }

  std::string dir_;
  std::string log_;
  std::vector<std::string> files_;
  std::vector<std::string> dirs_;
  std::vector<ExePath*> paths_;
  std::vector<HANDLE> others_;
};

DWORD ExitCode(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

// --- SpawnProcess ---

class SpawnProcessTest : public AdbServerTest {};

TEST_F(SpawnProcessTest, CommandLineIsTheFileNameAndTheArguments) {
  std::string adb = Copy("adb.exe");
  std::string forward = adb;
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  char previous[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(sizeof previous, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
  struct Case {
    std::string path;
    const char* arguments;
    bool detached;
    std::string commandLine;
    const char* console;
  } cases[] = {
      {adb, "fork-server server", true, "adb.exe fork-server server", "0"},
      {adb, "kill-server", false, "adb.exe kill-server", "1"},
      {adb, "", false, "adb.exe", "1"},
      // No backslash: the whole path is the first word.
      {forward, "fork-server server", true, forward + " fork-server server", "0"},
      {"adb.exe", "kill-server", false, "adb.exe kill-server", "1"},
  };
  SetMode("echo-stdin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " | " + c.arguments);
    int handlesBefore = OwnHandleCount();
    HANDLE process = NULL, in = NULL, out = NULL, err = NULL;
    ASSERT_TRUE(SpawnProcess(c.path.c_str(), c.arguments, c.detached, &process, &in, &out, &err));
    const char input[] = "standard input";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(in, input, sizeof input - 1, &written, NULL));
    CloseHandle(in);
    // Both reads reach the end of stream only when no copy of the child's ends stayed here.
    std::string output, errors;
    EXPECT_TRUE(ReadToEnd(out, 10000, &output));
    EXPECT_TRUE(ReadToEnd(err, 10000, &errors));
    EXPECT_EQ(output, c.commandLine + "\nconsole " + c.console + "\n");
    EXPECT_EQ(errors, input);
    EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(process), 0u);
    CloseHandle(process);
    CloseHandle(out);
    CloseHandle(err);
    EXPECT_EQ(OwnHandleCount(), handlesBefore);
  }
  SetCurrentDirectoryA(previous);
}

TEST_F(SpawnProcessTest, OnlyTheRequestedPipesAreMadeAndTheRestIsClosed) {
  std::string adb = Copy("adb.exe");
  SetMode("echo");
  // Nothing asked for: the process runs and its handles are closed.
  int handlesBefore = OwnHandleCount();
  ASSERT_TRUE(SpawnProcess(adb.c_str(), "a", false, NULL, NULL, NULL, NULL));
  EXPECT_EQ(OwnHandleCount(), handlesBefore);
  // Standard output alone.
  HANDLE out = NULL;
  ASSERT_TRUE(SpawnProcess(adb.c_str(), "b", false, NULL, NULL, &out, NULL));
  EXPECT_EQ(OwnHandleCount(), handlesBefore + 1);
  std::string output;
  EXPECT_TRUE(ReadToEnd(out, 10000, &output));
  EXPECT_EQ(output, "adb.exe b\nconsole 1\n");
  CloseHandle(out);
  EXPECT_EQ(OwnHandleCount(), handlesBefore);

  std::vector<std::string> started;
  ULONGLONG deadline = GetTickCount64() + 10000;
  while ((started = StartedCommandLines()).size() < 2 && GetTickCount64() < deadline) Sleep(10);
  EXPECT_EQ(started.size(), 2u);
}

TEST_F(SpawnProcessTest, RejectedCommandLinesCreateNoProcessAndLeaveNoHandle) {
  // A real file whose name leaves exactly room for 58 characters of arguments.
  std::string longName = std::string(196, 'a') + ".exe";
  ASSERT_EQ(longName.size(), 200u);
  std::string longPath = Copy(longName);
  std::string fits(58, 'x');
  std::string tooLong(59, 'x');
  struct Case {
    const char* what;
    std::string path;
    std::string arguments;
  } cases[] = {
      {"empty path", "", "fork-server server"},
      {"path ending in a backslash", dir_ + "\\", "fork-server server"},
      {"name of 260 characters", dir_ + "\\" + std::string(256, 'n') + ".exe", ""},
      {"name of 259 characters with arguments", dir_ + "\\" + std::string(255, 'n') + ".exe",
       "x"},
      {"arguments one past the limit", longPath, tooLong},
      {"file that does not exist", dir_ + "\\missing.exe", "fork-server server"},
  };
  SetMode("echo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int handlesBefore = OwnHandleCount();
    HANDLE process = NULL, in = NULL, out = NULL, err = NULL;
    EXPECT_FALSE(
        SpawnProcess(c.path.c_str(), c.arguments.c_str(), false, &process, &in, &out, &err));
    EXPECT_EQ(OwnHandleCount(), handlesBefore);
  }
  int handlesBefore = OwnHandleCount();
  EXPECT_FALSE(SpawnProcess(NULL, "x", false, NULL, NULL, NULL, NULL));
  EXPECT_EQ(OwnHandleCount(), handlesBefore);

  // At the limit it runs, with a command line of exactly 259 characters.
  HANDLE out = NULL;
  ASSERT_TRUE(SpawnProcess(longPath.c_str(), fits.c_str(), false, NULL, NULL, &out, NULL));
  std::string output;
  EXPECT_TRUE(ReadToEnd(out, 10000, &output));
  CloseHandle(out);
  EXPECT_EQ(output, longName + " " + fits + "\nconsole 1\n");
  EXPECT_EQ(longName.size() + 1 + fits.size(), 259u);
  // Only that last one ever started.
  EXPECT_EQ(StartedCommandLines(), std::vector<std::string>{longName + " " + fits});
}

// The limit counts what the system counts, UTF-16 units: a command line of 259 units runs
// and one unit more is refused, with a name of Cyrillic letters (two bytes, one unit each)
// and with one of letters outside the BMP (four bytes, two units each). (The names' bytes
// stay within the most a file name takes on this machine's file system.)
TEST_F(SpawnProcessTest, TheCommandLineLimitCountsUtf16Units) {
  std::string cyrillic, emoji;
  for (int i = 0; i < 125; ++i) cyrillic += "\xD0\x96";     // Ж: 125 units, 250 bytes
  for (int i = 0; i < 62; ++i) emoji += "\xF0\x9F\x98\x80";  // 124 units, 248 bytes
  SetMode("exit");
  struct Case {
    std::string name;
    size_t arguments;
    bool runs;
  } cases[] = {{cyrillic + ".exe", 129, true},
               {cyrillic + ".exe", 130, false},
               {emoji + ".exe", 130, true},
               {emoji + ".exe", 131, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes of name, " +
                 std::to_string(c.arguments) + " of arguments");
    std::string path = Copy(c.name);
    ASSERT_FALSE(path.empty());
    std::string arguments(c.arguments, 'x');
    HANDLE process = NULL;
    ASSERT_EQ(SpawnProcess(path.c_str(), arguments.c_str(), false, &process, NULL, NULL, NULL),
              c.runs);
    if (process != NULL) {
      EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
      CloseHandle(process);
    }
  }
}

// --- StartAdbServer ---

class StartAdbServerTest : public AdbServerTest {};

TEST_F(StartAdbServerTest, ReadyLineDecides) {
  struct Case {
    const char* mode;
    bool started;
    bool stillRunning;
  } cases[] = {
      {"ok", true, true},
      {"ok-no-newline", true, true},
      {"o", true, true},
      {"ox", false, true},
      {"other", false, true},
      {"exit", false, false},
  };
  ExePath* adb = Exe(Copy("adb.exe"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetMode(c.mode);
    int handlesBefore = OwnHandleCount();
    EXPECT_EQ(StartAdbServer(adb), c.started);
    EXPECT_EQ(OwnHandleCount(), handlesBefore);
    // The server goes on by itself: the product keeps nothing of it.
    if (c.stillRunning) {
      EXPECT_EQ(CountAdbExe(), 1);
    }
    TerminateEveryAdbExe();
  }
  EXPECT_EQ(StartedCommandLines(),
            std::vector<std::string>(std::size(cases), "adb.exe fork-server server"));
  // Detached: none of them had a console.
  int detached = 0;
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find(" console 1"), std::string::npos);
    detached += line.find(" console 0") != std::string::npos;
  }
  EXPECT_EQ(detached, static_cast<int>(std::size(cases)));
}

TEST_F(StartAdbServerTest, ServerThatNeverWritesIsGivenUp) {
  ExePath* adb = Exe(Copy("adb.exe"));
  SetMode("mute");
  u32 saved = g_adbServerReadyTimeoutMs;
  g_adbServerReadyTimeoutMs = 500;
  int handlesBefore = OwnHandleCount();
  ULONGLONG start = GetTickCount64();
  bool started = StartAdbServer(adb);
  ULONGLONG elapsed = GetTickCount64() - start;
  g_adbServerReadyTimeoutMs = saved;
  EXPECT_FALSE(started);
  EXPECT_GE(elapsed, 500u);
  EXPECT_LT(elapsed, 5000u);
  EXPECT_EQ(OwnHandleCount(), handlesBefore);
  EXPECT_EQ(CountAdbExe(), 1);
}

// Signals the event from another thread once inItsWait says that the operation has come
// to the wait the cancel is to end (before, it would end an earlier step), and gives the
// milliseconds from the signal to the operation's return; -1 when the operation was not
// seen in its wait within 10 s, or returned before the signal. A thread of the program's
// own kind, not a std::thread: the C++ runtime's threads share locks that, once two
// threads met on one, keep an event handle for good, which the handle counts around the
// operation would take for its own.
struct Signaller {
  HANDLE cancel;
  std::function<bool()> inItsWait;
  volatile LONG done;
  bool reached;
  ULONGLONG signalled;
};

void SignalInTheWait(void* context) {
  Signaller* signaller = static_cast<Signaller*>(context);
  ULONGLONG deadline = GetTickCount64() + 10000;
  while (!(signaller->reached = signaller->inItsWait()) && signaller->done == 0 &&
         GetTickCount64() < deadline) {
    Sleep(5);
  }
  signaller->signalled = GetTickCount64();
  SetEvent(signaller->cancel);
}

template <typename Operation>
long long MsFromCancelToReturn(HANDLE cancel, std::function<bool()> inItsWait,
                               Operation operation) {
  Signaller signaller = {cancel, std::move(inItsWait), 0, false, 0};
  ThreadHandle thread = NULL;
  ThreadStart(&thread, SignalInTheWait, &signaller);
  operation();
  InterlockedExchange(&signaller.done, 1);
  ULONGLONG returned = GetTickCount64();
  ThreadJoin(thread);
  if (!signaller.reached || returned < signaller.signalled) return -1;
  return static_cast<long long>(returned - signaller.signalled);
}

TEST_F(StartAdbServerTest, CancelEndsTheWaitForTheReadyLine) {
  ExePath* adb = Exe(Copy("adb.exe"));
  SetMode("mute");
  HANDLE cancel = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(cancel, nullptr);
  // The program's first threads may leave lasting handles: the signaller runs once first.
  MsFromCancelToReturn(cancel, [] { return CountAdbExe() >= 0; }, [] {});
  ResetEvent(cancel);
  int handlesBefore = OwnHandleCount();
  bool started = true;
  // In its wait once the server it started runs.
  long long ms = MsFromCancelToReturn(
      cancel, [] { return CountAdbExe() == 1; }, [&] { started = StartAdbServer(adb, cancel); });
  EXPECT_FALSE(started);
  EXPECT_GE(ms, 0) << "the server was not seen running while StartAdbServer waited";
  EXPECT_LT(ms, 1000);
  printf("  StartAdbServer returned %lld ms after the cancel\n", ms);
  EXPECT_EQ(OwnHandleCount(), handlesBefore);
  EXPECT_EQ(CountAdbExe(), 1);  // the server itself is left to run
  // Still signalled: no further server is started.
  EXPECT_FALSE(StartAdbServer(adb, cancel));
  EXPECT_EQ(CountAdbExe(), 1);
  CloseHandle(cancel);
}

TEST_F(StartAdbServerTest, ProgramThatCannotRunFails) {
  std::string path = dir_ + "\\adb.exe";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, "not a program", 13, &written, NULL);
  CloseHandle(file);
  files_.push_back(path);
  ExePath* adb = Exe(path);
  int handlesBefore = OwnHandleCount();
  EXPECT_FALSE(StartAdbServer(adb));
  EXPECT_FALSE(StopAdbServer(adb));
  EXPECT_EQ(OwnHandleCount(), handlesBefore);
}

// --- CloseProcess, KillAdbProcess and StopAdbServer (these need windows) ---

class CloseProcessTest : public AdbServerTest {};

TEST_F(CloseProcessTest, WindowsAreAskedFirstThenTheProcessIsTerminated) {
  std::string path = Copy("adb.exe");
  HANDLE polite = Run(path, "window");
  HANDLE stubborn = Run(path, "stubborn");
  HANDLE windowless = Run(path, "mute");
  ASSERT_NE(polite, nullptr);
  ASSERT_NE(stubborn, nullptr);
  ASSERT_NE(windowless, nullptr);

  ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(CloseProcess(GetProcessId(polite), 3000));
  EXPECT_LT(GetTickCount64() - start, 2500u);
  EXPECT_EQ(WaitForSingleObject(polite, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(polite), 10u);  // it closed itself
  EXPECT_EQ(LastEvent(GetProcessId(polite)), "close");

  start = GetTickCount64();
  EXPECT_TRUE(CloseProcess(GetProcessId(stubborn), 400));
  EXPECT_GE(GetTickCount64() - start, 400u);
  EXPECT_EQ(WaitForSingleObject(stubborn, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(stubborn), 0u);  // terminated
  EXPECT_EQ(LastEvent(GetProcessId(stubborn)), "close");

  EXPECT_TRUE(CloseProcess(GetProcessId(windowless), 100));
  EXPECT_EQ(WaitForSingleObject(windowless, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(windowless), 0u);

  EXPECT_FALSE(CloseProcess(0, 100));  // cannot be opened
}

TEST_F(CloseProcessTest, KillAdbProcessMatchesTheNameInAnyCase) {
  std::string path = Copy("adb.exe");
  struct Case {
    const char* name;
    bool closed;
  } cases[] = {
      {"adb.exe", true}, {"ADB.EXE", true}, {"Adb.Exe", true},
      {"adb", false},    {"adbd.exe", false}, {"xadb.exe", false},
      {"adb.exe.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE process = Run(path, "window");
    ASSERT_NE(process, nullptr);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    entry.th32ProcessID = GetProcessId(process);
    strcpy(entry.szExeFile, c.name);
    EXPECT_EQ(KillAdbProcess(&entry, NULL), c.closed);
    EXPECT_EQ(WaitForSingleObject(process, c.closed ? 5000 : 200),
              c.closed ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateEveryAdbExe();
  }
  // Never this process itself, whatever its name.
  PROCESSENTRY32 self = {};
  self.dwSize = sizeof self;
  self.th32ProcessID = GetCurrentProcessId();
  strcpy(self.szExeFile, "adb.exe");
  EXPECT_FALSE(KillAdbProcess(&self, NULL));
}

// A snapshot's adb.exe may have ended and its id gone to another program before the stop
// opens it: the walk callback is given the entry as the snapshot had it, and closes only
// a process that still is that adb.exe.
TEST_F(CloseProcessTest, KillAdbProcessLeavesAProcessThatTookAnEndedAdbExesId) {
  struct Case {
    const char* what;
    const char* image;
    bool startedAfterTheSnapshot;
    bool closed;
  } cases[] = {
      {"another program under the id", "other.exe", false, false},
      {"an adb.exe started after the snapshot", "adb.exe", true, false},
      {"the snapshot's own adb.exe", "adb.exe", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Copy(c.image);
    u64 snapshotTime = 0;
    if (c.startedAfterTheSnapshot) snapshotTime = ProcessTimeNow();
    HANDLE process = Run(path, "window");
    ASSERT_NE(process, nullptr);
    if (!c.startedAfterTheSnapshot) snapshotTime = ProcessTimeNow();
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    entry.th32ProcessID = GetProcessId(process);
    strcpy(entry.szExeFile, "adb.exe");  // what the snapshot said of that id
    AdbProcessWalk walk = {NULL, snapshotTime};
    EXPECT_EQ(KillAdbProcess(&entry, &walk), c.closed);
    if (c.closed) {
      EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
      EXPECT_EQ(ExitCode(process), 10u);
    } else {
      // Neither asked to close nor terminated.
      EXPECT_EQ(WaitForSingleObject(process, 300), static_cast<DWORD>(WAIT_TIMEOUT));
      EXPECT_EQ(LastEvent(GetProcessId(process)), "window");
      TerminateProcess(process, 99);
    }
  }
  // CloseProcess itself ends a process of another image only when asked for no identity.
  HANDLE other = Run(Copy("other.exe", "again"), "mute");
  ASSERT_NE(other, nullptr);
  ProcessIdentity adb = {"adb.exe", ProcessTimeNow()};
  EXPECT_FALSE(CloseProcess(GetProcessId(other), 100, NULL, &adb));
  EXPECT_EQ(WaitForSingleObject(other, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  ProcessIdentity self = {"other.exe", ProcessTimeNow()};
  EXPECT_TRUE(CloseProcess(GetProcessId(other), 100, NULL, &self));
  EXPECT_EQ(WaitForSingleObject(other, 5000), WAIT_OBJECT_0);
}

class StopAdbServerTest : public AdbServerTest {};

TEST_F(StopAdbServerTest, EveryAdbExeIsClosedAndOthersAreLeftAlone) {
  std::string adb = Copy("adb.exe");
  HANDLE first = Run(Copy("adb.exe", "one"), "stubborn");
  HANDLE second = Run(Copy("ADB.EXE", "two"), "stubborn");
  HANDLE polite = Run(Copy("adb.exe", "three"), "window");
  HANDLE other = Run(Copy("adbd.exe"), "stubborn");
  ASSERT_TRUE(first && second && polite && other);
  ExePath* exe = Exe(adb);

  SetMode("exit");  // kill-server itself ends at once
  ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(StopAdbServer(exe));
  ULONGLONG elapsed = GetTickCount64() - start;

  // 1000 ms for each stubborn one; kill-server had ended by itself.
  EXPECT_GE(elapsed, 2000u);
  EXPECT_LT(elapsed, 5000u);
  for (HANDLE process : {first, second}) {
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(process), 0u);  // terminated
    EXPECT_EQ(LastEvent(GetProcessId(process)), "close");
  }
  EXPECT_EQ(WaitForSingleObject(polite, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(polite), 10u);
  EXPECT_EQ(WaitForSingleObject(other, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(Events(GetProcessId(other)),
            (std::vector<std::string>{"start adbd.exe", "console 1", "window"}));
  EXPECT_EQ(CountAdbExe(), 0);

  std::vector<std::string> started = StartedCommandLines();
  EXPECT_EQ(started.back(), "adb.exe kill-server");
}

TEST_F(StopAdbServerTest, KillServerThatHangsIsClosedToo) {
  ExePath* adb = Exe(Copy("adb.exe"));
  SetMode("stubborn");
  // The first window call of the program opens the desktop's handles for good.
  EnumWindows([](HWND, LPARAM) { return FALSE; }, 0);
  int handlesBefore = OwnHandleCount();
  ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(StopAdbServer(adb));
  ULONGLONG elapsed = GetTickCount64() - start;
  EXPECT_GE(elapsed, 3000u);  // 2000 ms for kill-server, then 1000 ms after WM_CLOSE
  EXPECT_LT(elapsed, 5000u);
  EXPECT_EQ(OwnHandleCount(), handlesBefore);
  EXPECT_EQ(CountAdbExe(), 0);
  // The kill-server process itself, not detached, was asked to close.
  std::vector<std::string> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  DWORD killServer = strtoul(lines[0].c_str(), NULL, 10);
  EXPECT_EQ(Events(killServer), (std::vector<std::string>{"start adb.exe kill-server",
                                                          "console 1", "window", "close"}));
}

// A cancel during the wait for kill-server ends the stop: nothing is closed, the hanging
// kill-server and another adb.exe go on running.
TEST_F(StopAdbServerTest, CancelEndsTheStopAndClosesNothing) {
  HANDLE running = Run(Copy("adb.exe", "running"), "stubborn");
  ASSERT_NE(running, nullptr);
  ExePath* adb = Exe(Copy("adb.exe"));
  SetMode("stubborn");
  HANDLE cancel = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(cancel, nullptr);
  bool stopped = true;
  // In the wait for kill-server once that runs beside the other one.
  long long ms = MsFromCancelToReturn(
      cancel, [] { return CountAdbExe() == 2; }, [&] { stopped = StopAdbServer(adb, cancel); });
  EXPECT_FALSE(stopped);
  EXPECT_GE(ms, 0) << "kill-server was not seen running while StopAdbServer waited";
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(LastEvent(GetProcessId(running)), "window");
  EXPECT_EQ(CountAdbExe(), 2);
  // The per-process wait ends on it too: the stubborn one is asked to close, not ended.
  ResetEvent(cancel);
  bool closed = true;
  // In the wait for its end once it was asked.
  DWORD runningId = GetProcessId(running);
  ms = MsFromCancelToReturn(
      cancel,
      [&] {
        std::vector<std::string> events = Events(runningId);
        return std::find(events.begin(), events.end(), "close") != events.end();
      },
      [&] { closed = CloseProcess(runningId, 5000, cancel); });
  EXPECT_FALSE(closed);
  EXPECT_GE(ms, 0) << "the process was not seen asked to close while CloseProcess waited";
  EXPECT_LT(ms, 1000);
  EXPECT_TRUE(WaitForEvent(GetProcessId(running), "close", 10000));
  EXPECT_EQ(WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(cancel);
}

TEST_F(StopAdbServerTest, NothingIsClosedWhenKillServerCannotRun) {
  std::string path = Copy("adb.exe");
  HANDLE running = Run(Copy("adb.exe", "running"), "window");
  ASSERT_NE(running, nullptr);
  ExePath* adb = Exe(path);
  ASSERT_TRUE(DeleteFileA(path.c_str()));
  EXPECT_FALSE(StopAdbServer(adb));
  Sleep(200);
  EXPECT_EQ(WaitForSingleObject(running, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(LastEvent(GetProcessId(running)), "window");
}

// --- The process walk (no windows needed) ---

TEST(ProcessWalkTest, VisitsThisProcess) {
  struct Seen {
    DWORD self;
    int entries;
    bool found;
    char name[MAX_PATH];
  } seen = {GetCurrentProcessId(), 0, false, ""};
  EXPECT_TRUE(ForEachProcess(
      [](const tagPROCESSENTRY32* entry, void* context) {
        Seen* s = static_cast<Seen*>(context);
        ++s->entries;
        if (entry->th32ProcessID == s->self) {
          s->found = true;
          strcpy(s->name, entry->szExeFile);
        }
        return false;  // ignored: the walk goes on
      },
      &seen));
  EXPECT_TRUE(seen.found);
  EXPECT_GT(seen.entries, 1);
  EXPECT_STREQ(seen.name, "adb_server_win32_test.exe");
}

TEST(ProcessWalkTest, NullCallbackIsAFailedCheck) {
  EXPECT_CHECK_FAILS(ForEachProcess(NULL, NULL));
}

// --- The real adb server, started through the stand-in's real mode ---

class RealAdbServerTest : public AdbServerTest {
 protected:
  void SetUp() override {
    AdbServerTest::SetUp();
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    char program[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("TETHER_LINUX_ADB", program, sizeof program);
    if (n == 0 || n >= sizeof program) strcpy(program, "Z:\\usr\\bin\\adb");
    if (GetFileAttributesA(program) == INVALID_FILE_ATTRIBUTES) {
      GTEST_SKIP() << "no Linux adb program at " << program;
    }
    // Someone else's server must not be stopped by this test. The test script runs on a
    // machine of the project's own and says so; there a server that a test cut off by its
    // time-out left behind is stopped instead.
    if (PortAccepts(5037) && getenv("TETHER_ADB_TAKE_OVER_5037") != NULL) StopServer();
    if (PortAccepts(5037)) GTEST_SKIP() << "an adb server already listens on 5037";
    ownsServer_ = true;
  }

  void TearDown() override {
    if (ownsServer_ && PortAccepts(5037)) StopServer();
    WSACleanup();
    AdbServerTest::TearDown();
  }

  // kill-server through the stand-in's real mode, which runs the Linux adb.
  void StopServer() {
    SetMode("real");
    HANDLE process = NULL;
    std::string adb = Copy("adb.exe", "cleanup");
    if (SpawnProcess(adb.c_str(), "kill-server", false, &process, NULL, NULL, NULL)) {
      WaitForSingleObject(process, 15000);
      CloseHandle(process);
    }
  }

  bool ownsServer_ = false;
};

TEST_F(RealAdbServerTest, StartsAndStopsTheRealServer) {
  ExePath* adb = Exe(Copy("adb.exe"));
  SetMode("real");
  ASSERT_TRUE(StartAdbServer(adb));
  long version = AskServerVersion(5037);
  EXPECT_GE(version, 31);  // new enough for the product
  EXPECT_TRUE(StopAdbServer(adb));
  EXPECT_FALSE(PortAccepts(5037));
  EXPECT_EQ(CountAdbExe(), 0);
}

}  // namespace
