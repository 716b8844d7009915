// Runs the support helper program (support_test_child.exe, built next to the test
// programs) as a child process with its standard output on a pipe. A child that is still
// running when its Child record goes away is killed, so a failing test never leaves one
// behind.
#pragma once

#include <windows.h>

#include <string>

// Path of a program in the folder of the running test program.
inline std::string ProgramNextToThisOne(const char* name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
  if (n == 0 || n >= sizeof path) return name;
  std::string dir(path, n);
  size_t slash = dir.find_last_of('\\');
  if (slash == std::string::npos) return name;
  return dir.substr(0, slash + 1) + name;
}

inline std::string HelperProgram() { return ProgramNextToThisOne("support_test_child.exe"); }

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    Kill();
    if (process_ != NULL) CloseHandle(process_);
    if (out_ != NULL) CloseHandle(out_);
    if (in_ != NULL) CloseHandle(in_);
  }

  // Starts the helper with the arguments; with keepStdin the child's standard input is a
  // pipe that stays open until CloseStdin.
  bool Start(const std::string& args, bool keepStdin = false) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE outWrite = NULL, inRead = NULL;
    if (!CreatePipe(&out_, &outWrite, &sa, 0)) return false;
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    if (keepStdin) {
      if (!CreatePipe(&inRead, &in_, &sa, 0)) return false;
      SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = keepStdin ? inRead : GetStdHandle(STD_INPUT_HANDLE);
    std::string cmd = "\"" + HelperProgram() + "\" " + args;
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessA(NULL, &cmd[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    CloseHandle(outWrite);
    if (inRead != NULL) CloseHandle(inRead);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    return true;
  }

  DWORD pid() const { return pid_; }
  bool Running() const { return process_ != NULL && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

  // Collects output until the text holds `count` newlines or the time is up.
  bool ReadLines(int count, DWORD timeoutMs) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
      int lines = 0;
      for (char c : output_) lines += c == '\n';
      if (lines >= count) return true;
      if (GetTickCount64() >= deadline) return false;
      Pump();
    }
  }

  void CloseStdin() {
    if (in_ != NULL) CloseHandle(in_);
    in_ = NULL;
  }

  // Waits for the end of the child, draining its output; false on time-out (the child is
  // then killed).
  bool Wait(DWORD timeoutMs, DWORD* exitCode) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      if (GetTickCount64() >= deadline) {
        Kill();
        return false;
      }
      Pump();
    }
    while (Pump()) {
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    *exitCode = code;
    return true;
  }

  // The output with carriage returns dropped (standard output is in text mode).
  std::string Output() const {
    std::string s;
    for (char c : output_) {
      if (c != '\r') s += c;
    }
    return s;
  }

  void Kill() {
    if (process_ != NULL && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 255);
      WaitForSingleObject(process_, 5000);
    }
  }

 private:
  // Reads what is waiting in the pipe; true when something was read. Sleeps briefly when
  // nothing is there.
  bool Pump() {
    DWORD avail = 0;
    if (!PeekNamedPipe(out_, NULL, 0, NULL, &avail, NULL) || avail == 0) {
      Sleep(5);
      return false;
    }
    char buf[4096];
    DWORD got = 0;
    if (!ReadFile(out_, buf, avail < sizeof buf ? avail : sizeof buf, &got, NULL) || got == 0) {
      return false;
    }
    output_.append(buf, got);
    return true;
  }

  HANDLE process_ = NULL;
  HANDLE out_ = NULL;
  HANDLE in_ = NULL;
  DWORD pid_ = 0;
  std::string output_;
};

// Starts the helper, waits up to the time for its end and returns whether it ended.
inline bool RunHelper(const std::string& args, DWORD timeoutMs, DWORD* exitCode,
                      std::string* output) {
  Child child;
  if (!child.Start(args)) return false;
  bool ended = child.Wait(timeoutMs, exitCode);
  *output = child.Output();
  return ended;
}
