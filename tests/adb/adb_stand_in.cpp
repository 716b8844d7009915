// A Windows program that stands in for adb.exe. The environment variable
// TETHER_ADB_STAND_IN picks what it does, since the product passes fixed arguments:
//   ok             writes "OK\n" and stays, like a started server
//   ok-no-newline  writes "OK" and stays
//   exit           writes nothing and exits at once
//   other          writes a first line that does not begin with O and stays
//   mute           writes nothing and stays
//   echo           writes its command line and a newline, then "console 1" when it has a
//                  console (not started detached) or "console 0", and exits
//   echo-stdin     as echo, then copies its standard input to its standard error until
//                  end of stream
//   window         opens a top-level window that closes on WM_CLOSE (exit code 10)
//   stubborn       opens a top-level window that ignores WM_CLOSE
//   real (or unset) drives the real adb server through the Linux adb program: any
//                  command line with kill-server runs "adb -P 5037 kill-server" and waits
//                  until 127.0.0.1:5037 refuses; every other one runs "adb -P 5037
//                  start-server" and writes "OK\n" once the port accepts. Under Wine a
//                  Linux program's output and exit code are lost, so the port is the
//                  only answer. TETHER_LINUX_ADB overrides the program (Z:\usr\bin\adb).
// With TETHER_ADB_STAND_IN_FILE naming a file, the first word of that file is the mode
// instead, read at every start: a test can change what the adb program of a running
// program does (fail, then work again).
// Whatever stays ends by itself after 30 s (exit code 11), so a failed test leaves nothing
// behind for long. With TETHER_ADB_STAND_IN_LOG set, lines "<pid> <event>" are appended
// to that file: "start <command line>", "console 1" or "console 0" as for echo, "window"
// once the window exists, "close" for each WM_CLOSE.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tests/adb/linux_program.h"

namespace {

const DWORD kLingerMs = 30000;
const int kExitClosed = 10;
const int kExitLingered = 11;
const int kExitFailed = 12;
const u_short kAdbPort = 5037;

char g_logPath[MAX_PATH];

void Log(const char* event) {
  if (g_logPath[0] == '\0') return;
  HANDLE file = CreateFileA(g_logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  char line[1024];
  int n = snprintf(line, sizeof line, "%lu %s\n", GetCurrentProcessId(), event);
  if (n > 0) {
    DWORD written = 0;
    WriteFile(file, line, n < static_cast<int>(sizeof line) ? n : sizeof line - 1, &written,
              NULL);
  }
  CloseHandle(file);
}

// Raw bytes: the C runtime's text mode would turn "\n" into "\r\n".
void Write(DWORD which, const char* data, DWORD length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), data, length, &written, NULL);
}

void WriteText(const char* text) { Write(STD_OUTPUT_HANDLE, text, strlen(text)); }

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  bool stubborn = GetWindowLongPtrA(window, GWLP_USERDATA) != 0;
  switch (message) {
    case WM_CLOSE:
      Log("close");
      if (!stubborn) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(kExitClosed);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

int RunWindow(bool stubborn) {
  WNDCLASSA windowClass;
  memset(&windowClass, 0, sizeof windowClass);
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = GetModuleHandleA(NULL);
  windowClass.lpszClassName = "AdbStandInWindow";
  if (RegisterClassA(&windowClass) == 0) return kExitFailed;
  HWND window = CreateWindowExA(0, windowClass.lpszClassName, "adb stand-in",
                                WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, NULL, NULL,
                                windowClass.hInstance, NULL);
  if (window == NULL) return kExitFailed;
  SetWindowLongPtrA(window, GWLP_USERDATA, stubborn ? 1 : 0);
  SetTimer(NULL, 0, kLingerMs, NULL);
  Log("window");
  MSG message;
  while (GetMessageA(&message, NULL, 0, 0) > 0) {
    if (message.message == WM_TIMER && message.hwnd == NULL) return kExitLingered;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return static_cast<int>(message.wParam);
}

// A process started with DETACHED_PROCESS has no console at all; CREATE_NO_WINDOW alone
// gives it one without a window.
const char* ConsoleText() {
  DWORD ids[4];
  return GetConsoleProcessList(ids, 4) > 0 ? "console 1" : "console 0";
}

int RunEcho(bool copyInput) {
  const char* commandLine = GetCommandLineA();
  Write(STD_OUTPUT_HANDLE, commandLine, strlen(commandLine));
  Write(STD_OUTPUT_HANDLE, "\n", 1);
  WriteText(ConsoleText());
  Write(STD_OUTPUT_HANDLE, "\n", 1);
  if (!copyInput) return 0;
  char buffer[512];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, NULL) &&
         got > 0) {
    Write(STD_ERROR_HANDLE, buffer, got);
  }
  return 0;
}

bool PortAccepts() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(kAdbPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  closesocket(s);
  return accepted;
}

bool WaitForPort(bool accepting, DWORD milliseconds) {
  ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    if (PortAccepts() == accepting) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(100);
  }
}

bool RunLinuxAdb(const char* arguments) {
  char program[MAX_PATH] = "Z:\\usr\\bin\\adb";
  DWORD n = GetEnvironmentVariableA("TETHER_LINUX_ADB", program, sizeof program);
  if (n >= sizeof program) return false;
  if (n == 0) strcpy(program, "Z:\\usr\\bin\\adb");
  char commandLine[512];
  snprintf(commandLine, sizeof commandLine, "adb %s", arguments);
  return StartLinuxProgram(program, commandLine);
}

int RunReal() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return kExitFailed;
  if (strstr(GetCommandLineA(), "kill-server") != NULL) {
    if (!RunLinuxAdb("-P 5037 kill-server")) return kExitFailed;
    return WaitForPort(false, 10000) ? 0 : kExitFailed;
  }
  if (!RunLinuxAdb("-P 5037 start-server")) return kExitFailed;
  if (!WaitForPort(true, 20000)) return kExitFailed;
  WriteText("OK\n");
  return 0;
}

int Linger() {
  Sleep(kLingerMs);
  return kExitLingered;
}

}  // namespace

int main() {
  DWORD n = GetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", g_logPath, sizeof g_logPath);
  if (n == 0 || n >= sizeof g_logPath) g_logPath[0] = '\0';
  char started[700];
  snprintf(started, sizeof started, "start %.600s", GetCommandLineA());
  Log(started);
  Log(ConsoleText());

  char mode[32] = "";
  n = GetEnvironmentVariableA("TETHER_ADB_STAND_IN", mode, sizeof mode);
  if (n >= sizeof mode) mode[0] = '\0';
  char modeFile[MAX_PATH];
  n = GetEnvironmentVariableA("TETHER_ADB_STAND_IN_FILE", modeFile, sizeof modeFile);
  if (n > 0 && n < sizeof modeFile) {
    mode[0] = '\0';
    FILE* file = fopen(modeFile, "rb");
    if (file != NULL) {
      if (fscanf(file, "%31s", mode) != 1) mode[0] = '\0';
      fclose(file);
    }
  }

  if (strcmp(mode, "ok") == 0) {
    WriteText("OK\n");
    return Linger();
  }
  if (strcmp(mode, "ok-no-newline") == 0) {
    WriteText("OK");
    return Linger();
  }
  if (strcmp(mode, "exit") == 0) return 0;
  // Only the bytes that came are compared with the ready line's start.
  if (strcmp(mode, "o") == 0) {
    WriteText("O");
    return Linger();
  }
  if (strcmp(mode, "ox") == 0) {
    WriteText("OX\n");
    return Linger();
  }
  if (strcmp(mode, "other") == 0) {
    WriteText("* cannot start server\n");
    return Linger();
  }
  if (strcmp(mode, "mute") == 0) return Linger();
  if (strcmp(mode, "echo") == 0) return RunEcho(false);
  if (strcmp(mode, "echo-stdin") == 0) return RunEcho(true);
  if (strcmp(mode, "window") == 0) return RunWindow(false);
  if (strcmp(mode, "stubborn") == 0) return RunWindow(true);
  if (mode[0] == '\0' || strcmp(mode, "real") == 0) return RunReal();
  return kExitFailed;
}
