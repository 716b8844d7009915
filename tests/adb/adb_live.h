// The real adb server (Debian's Linux adb program) and the simulated phone
// (tools/adb_device_sim.py) as children of a test. Natively the test program first moves
// into a network namespace of its own, so its server on port 5037 meets no other; under
// Wine the Linux programs run in the machine's network, ctest runs these tests one at a
// time, and a server that already listens on 5037 makes them skip.
#pragma once

#include "tests/adb/adb_test_net.h"  // winsock2.h before windows.h

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

#ifdef _WIN32
#include <windows.h>

#include "tests/adb/linux_program.h"
#else
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#ifndef TETHER_SOURCE_DIR
#error "TETHER_SOURCE_DIR must name the source tree"
#endif

const u16 kLiveAdbPort = 5037;
const char kLinuxAdb[] = "/usr/bin/adb";
const char kLinuxPython[] = "/usr/bin/python3";
const char kDeviceSim[] = TETHER_SOURCE_DIR "/tools/adb_device_sim.py";

inline void SleepFor(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls until the port accepts (or refuses) connections.
inline bool WaitForPort(u16 port, bool accepting, int timeoutMs) {
  return WaitUntil([&] { return TestPortAccepts(port) == accepting; }, timeoutMs, 50);
}

#ifndef _WIN32
inline bool WriteSmallFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A user and network namespace of this process's own, with the loopback interface up.
inline bool EnterPrivateNetwork() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
    WriteSmallFile("/proc/self/setgroups", "deny");
    if (!WriteSmallFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteSmallFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  } else if (unshare(CLONE_NEWNET) != 0) {
    return false;
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq request;
  memset(&request, 0, sizeof request);
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  close(s);
  return up;
}

// The child's output goes to the log; home, when given, replaces its HOME.
inline pid_t SpawnQuiet(const std::vector<std::string>& argv, const std::string& logPath,
                        const std::string& home = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e != NULL; ++e) {
    if (home.empty() || strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
  }
  if (!home.empty()) env.push_back("HOME=" + home);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(NULL);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(NULL);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDONLY);
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (null >= 0) dup2(null, 0);
  if (log >= 0) {
    dup2(log, 1);
    dup2(log, 2);
  }
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

// Waits for the child; when it has not ended in time it is killed.
inline void ReapChild(pid_t pid, int timeoutMs) {
  if (pid <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, NULL, WNOHANG) == pid) return;
    SleepFor(20);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

inline std::string ScratchDir() {
  std::string dir = "/tmp/tether-adb-live-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  return dir;
}

inline void RemoveTree(const std::string& dir) {
  nftw(dir.c_str(),
       [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 8,
       FTW_DEPTH | FTW_PHYS);
}

#else
// Under Wine a Linux program starts, but its output is lost and Wine sees it end at
// once; the only answers are the sockets it opens.
inline bool SpawnLinux(const char* program, const std::string& arguments) {
  std::string path = std::string("Z:") + program;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  std::string commandLine = arguments;
  return StartLinuxProgram(path.c_str(), &commandLine[0]);
}

inline bool FileExists(const char* unixPath) {
  std::string path = std::string("Z:") + unixPath;
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
#endif

#ifndef _WIN32
// Taken before main, while the process still has a single thread (a condition of
// unshare with a new user namespace).
inline bool g_privateNetwork = EnterPrivateNetwork();
#endif

#ifdef _WIN32
// The first line of a Linux file (Z:\proc\...), or "" when it cannot be read.
inline std::string ReadLinuxLine(const std::string& unixPath) {
  std::string path = "Z:" + unixPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  FILE* file = fopen(path.c_str(), "rb");
  if (file == NULL) return "";
  char line[512] = "";
  if (fgets(line, sizeof line, file) == NULL) line[0] = '\0';
  fclose(file);
  return line;
}

// The state letter of a Linux process (R, S, T, ...), or 0 when it is gone.
inline char LinuxProcessState(long pid) {
  std::string stat = ReadLinuxLine("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}
#endif

// The real adb server on port 5037, started for one test and stopped after it.
class LiveAdbServer {
 public:
  // Empty when started; otherwise why the test cannot run. A pausable server is started
  // in the foreground mode, whose process the test knows, so that Pause can stop it.
  std::string Start(bool pausable = false) {
#ifdef _WIN32
    if (!FileExists(kLinuxAdb)) return std::string("no ") + kLinuxAdb;
    // The test script runs on a machine of the project's own and says so; there a server
    // that a test cut off by its time-out left behind is stopped instead of skipping.
    if (TestPortAccepts(kLiveAdbPort) && getenv("TETHER_ADB_TAKE_OVER_5037") != NULL) {
      std::string status;
      TestAdbRequest(kLiveAdbPort, "host:kill", &status, NULL, false, 5000);
      WaitForPort(kLiveAdbPort, false, 10000);
    }
    if (TestPortAccepts(kLiveAdbPort)) return "an adb server already listens on 5037";
    if (pausable) {
      // The shell leaves the server running and writes its process id.
      pidFile_ = "/tmp/tether-adb-live-" + std::to_string(GetCurrentProcessId()) + ".pid";
      std::string winPid = "Z:" + pidFile_;
      for (char& c : winPid) {
        if (c == '/') c = '\\';
      }
      DeleteFileA(winPid.c_str());
      std::string script = std::string("sh -c \"") + kLinuxAdb +
                           " -L tcp:5037 nodaemon server </dev/null >/dev/null 2>&1 & echo $! > " +
                           pidFile_ + "\"";
      if (!SpawnLinux("/bin/sh", script)) return "sh could not be run";
      if (!WaitUntil([&] { return atol(ReadLinuxLine(pidFile_).c_str()) > 0; }, 10000, 50)) {
        return "the adb server's process id did not come";
      }
      pid_ = atol(ReadLinuxLine(pidFile_).c_str());
      DeleteFileA(winPid.c_str());
    } else if (!SpawnLinux(kLinuxAdb, "adb -P 5037 start-server")) {
      return "adb could not be run";
    }
#else
    (void)pausable;  // the native server is always this process's own child
    if (access(kLinuxAdb, X_OK) != 0) return std::string("no ") + kLinuxAdb;
    if (!g_privateNetwork && TestPortAccepts(kLiveAdbPort)) {
      return "no network namespace, and an adb server already listens on 5037";
    }
    dir_ = ScratchDir();
    // A home of its own, so that the key it makes stays out of the user's ~/.android.
    pid_ = SpawnQuiet({kLinuxAdb, "-L", "tcp:5037", "nodaemon", "server"}, dir_ + "/adb.log",
                      dir_);
#endif
    started_ = true;
    if (!WaitForPort(kLiveAdbPort, true, 20000)) return "the adb server did not start";
    return "";
  }

#ifdef _WIN32
  // SIGSTOP to a pausable server: it still accepts (the system does that), and answers
  // nothing until Resume. False when the signal was not seen to take hold within 10 s.
  bool Pause() { return Signal("STOP", true); }
  bool Resume() { return Signal("CONT", false); }
#endif

  void Stop() {
    if (!started_) return;
    started_ = false;
#ifdef _WIN32
    if (paused_) Resume();
#endif
    std::string status;
    TestAdbRequest(kLiveAdbPort, "host:kill", &status, NULL, false, 5000);
#ifdef _WIN32
    WaitForPort(kLiveAdbPort, false, 10000);
#else
    ReapChild(pid_, 5000);
    pid_ = -1;
    RemoveTree(dir_);
#endif
  }

  ~LiveAdbServer() { Stop(); }

 private:
#ifdef _WIN32
  bool Signal(const char* name, bool stopped) {
    if (pid_ <= 0) return false;
    if (!SpawnLinux("/bin/kill", std::string("kill -") + name + " " + std::to_string(pid_))) {
      return false;
    }
    paused_ = stopped;
    return WaitUntil([&] { return (LinuxProcessState(pid_) == 'T') == stopped; }, 10000, 20);
  }
  long pid_ = -1;
  bool paused_ = false;
  std::string pidFile_;
#endif
  bool started_ = false;
#ifndef _WIN32
  pid_t pid_ = -1;
  std::string dir_;
#endif
};

// The simulated phone and its control connection.
class DeviceSim {
 public:
  // Empty when started; otherwise why not. tcp: streams go to relayPort when it is not 0.
  // The simulator ends by itself after lifetimeSec, so a failed test leaves nothing behind.
  std::string Start(u16 relayPort, int lifetimeSec = 120) {
    u16 controlPort = 0;
    listener_ = TestListen(&controlPort);
    if (listener_ == kNoSocket) return "no control port";
    std::string args = std::string(kDeviceSim) + " --control " + std::to_string(controlPort) +
                       " --lifetime " + std::to_string(lifetimeSec);
    if (relayPort != 0) args += " --relay " + std::to_string(relayPort);
#ifdef _WIN32
    if (!FileExists(kLinuxPython)) return std::string("no ") + kLinuxPython;
    if (!SpawnLinux(kLinuxPython, "python3 " + args)) return "python3 could not be run";
#else
    if (access(kLinuxPython, X_OK) != 0) return std::string("no ") + kLinuxPython;
    std::vector<std::string> argv = {kLinuxPython, kDeviceSim, "--control",
                                     std::to_string(controlPort), "--lifetime",
                                     std::to_string(lifetimeSec)};
    if (relayPort != 0) {
      argv.push_back("--relay");
      argv.push_back(std::to_string(relayPort));
    }
    pid_ = SpawnQuiet(argv, "/dev/null");
#endif
    control_ = TestAccept(listener_, 20000);
    if (control_ == kNoSocket) return "the simulator did not call back";
    std::string line;
    if (!NextLine(&line, 10000) || line.compare(0, 5, "port ") != 0) {
      return "the simulator sent no port";
    }
    port_ = static_cast<u16>(std::stoi(line.substr(5)));
    return "";
  }

  void Stop() {
    if (control_ != kNoSocket) {
      TestSendAll(control_, "quit\n");
      TestClose(control_);
      control_ = kNoSocket;
    }
    TestClose(listener_);
    listener_ = kNoSocket;
#ifndef _WIN32
    ReapChild(pid_, 5000);
    pid_ = -1;
#endif
  }

  ~DeviceSim() { Stop(); }

  u16 port() const { return port_; }
  std::string serial() const { return "127.0.0.1:" + std::to_string(port_); }

  bool Command(const std::string& line) { return TestSendAll(control_, line + "\n"); }

  // The next report line.
  bool NextLine(std::string* line, int timeoutMs) {
    if (!TestRecvLine(control_, line, timeoutMs)) return false;
    lines_.push_back(*line);
    return true;
  }

  // Reads reports until one begins with the prefix, within the time for all of them; the
  // whole line goes to *line.
  bool WaitFor(const std::string& prefix, std::string* line, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    for (;;) {
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
      if (left <= 0 || !NextLine(&got, static_cast<int>(left))) break;
      if (got.compare(0, prefix.size(), prefix) == 0) {
        if (line != NULL) *line = got;
        return true;
      }
    }
    return false;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  TestSocket listener_ = kNoSocket;
  TestSocket control_ = kNoSocket;
  u16 port_ = 0;
  std::vector<std::string> lines_;
#ifndef _WIN32
  pid_t pid_ = -1;
#endif
};
