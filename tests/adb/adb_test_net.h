// Blocking loopback sockets for the ADB client tests, on Winsock and on BSD sockets, and a
// raw smart-socket request for the exchanges the client itself does not make.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/basic_types.h"

#ifdef _WIN32
typedef SOCKET TestSocket;
const TestSocket kNoSocket = INVALID_SOCKET;
#else
typedef int TestSocket;
const TestSocket kNoSocket = -1;
#endif

inline void TestNetStartup() {
#ifdef _WIN32
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

inline void TestClose(TestSocket s) {
  if (s == kNoSocket) return;
#ifdef _WIN32
  closesocket(s);
#else
  close(s);
#endif
}

// Closes with a reset (RST) in place of the orderly end of stream.
inline void TestReset(TestSocket s) {
  linger option;
  option.l_onoff = 1;
  option.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
  TestClose(s);
}

inline sockaddr_in TestLoopback(u16 port) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener on 127.0.0.1; port 0 picks a free one, which *port receives.
inline TestSocket TestListen(u16* port) {
  TestNetStartup();
  TestSocket s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in address = TestLoopback(*port);
  socklen_t length = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    TestClose(s);
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return s;
}

// A loopback port that refuses every connect for as long as the socket stays open: bound,
// never listening. Unlike a port that was free a moment ago, no other test's listener can
// take it, and no connect can get it as its own local port.
inline TestSocket TestHoldRefusingPort(u16* port) {
  TestNetStartup();
  TestSocket s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in address = TestLoopback(0);
  socklen_t length = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    TestClose(s);
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return s;
}

// 1 ready (readable, or with forWrite writable), 0 time-out, -1 failure.
inline int TestWaitReady(TestSocket s, bool forWrite, int timeoutMs) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int n = select(0, forWrite ? NULL : &set, forWrite ? &set : NULL, NULL, &tv);
#else
  pollfd p = {s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int n = poll(&p, 1, timeoutMs);
#endif
  return n < 0 ? -1 : (n == 0 ? 0 : 1);
}
inline int TestWaitReadable(TestSocket s, int timeoutMs) {
  return TestWaitReady(s, false, timeoutMs);
}

inline TestSocket TestAccept(TestSocket listener, int timeoutMs) {
  if (TestWaitReadable(listener, timeoutMs) != 1) return kNoSocket;
  return accept(listener, NULL, NULL);
}

inline TestSocket TestConnect(u16 port) {
  TestNetStartup();
  TestSocket s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in address = TestLoopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    TestClose(s);
    return kNoSocket;
  }
  return s;
}

inline bool TestPortAccepts(u16 port) {
  TestSocket s = TestConnect(port);
  TestClose(s);
  return s != kNoSocket;
}

// The lowest port of the system's range for ports that bind(0) and connect pick; 32768
// (Linux's default) when it cannot be read.
inline u32 TestEphemeralLow() {
#ifdef _WIN32
  FILE* file = fopen("Z:\\proc\\sys\\net\\ipv4\\ip_local_port_range", "r");
#else
  FILE* file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
#endif
  unsigned low = 0;
  if (file != NULL) {
    if (fscanf(file, "%u", &low) != 1) low = 0;
    fclose(file);
  }
  return low >= 4096 && low <= 65535 ? low : 32768;
}

// Holds a claim on the port for as long as this process runs: a lock on a file of its
// own in the shared temporary folder, which the system drops when the process ends.
// Every test program of the machine (both Wine prefixes and native ones) takes its ports
// through these locks, so no two hold one port at once.
inline bool TestClaimPortFile(u16 port) {
#ifdef _WIN32
  CreateDirectoryA("Z:\\tmp\\tether-test-ports", NULL);
  std::string path = "Z:\\tmp\\tether-test-ports\\" + std::to_string(port);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at = {};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(file);
    return false;
  }
  return true;  // the handle stays open: the claim lasts as long as the process
#else
  mkdir("/tmp/tether-test-ports", 01777);
  std::string path = "/tmp/tether-test-ports/" + std::to_string(port);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  if (fcntl(fd, F_SETLK, &lock) != 0) {
    close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts as long as the process
#endif
}

// A port for a program that the test starts to listen on, or one that must find nobody
// there. A port that was merely free a moment ago can be taken meanwhile by another
// test's listener or connection; this one lies below the range that bind(0) and connect
// pick from, and is claimed for this process (TestClaimPortFile), so only this test
// program uses it. 0 when no port could be had.
inline u16 TestFreePort() {
  static std::vector<u16> mine;  // claimed already: a process's own locks never conflict
  const u32 span = 8192;
  u32 low = TestEphemeralLow();
  u32 base = low > span + 1024 ? low - span : 1024;
#ifdef _WIN32
  u32 seed = static_cast<u32>(GetCurrentProcessId());
#else
  u32 seed = static_cast<u32>(getpid());
#endif
  u32 start = (seed * 2654435761u) % span;
  for (u32 i = 0; i < span; ++i) {
    u16 port = static_cast<u16>(base + (start + i) % span);
    if (std::find(mine.begin(), mine.end(), port) != mine.end()) continue;
    // Claimed first: a probe of a port that another test claimed could meet that test's
    // own program binding it.
    if (!TestClaimPortFile(port)) continue;
    mine.push_back(port);
    u16 probe = port;
    TestSocket s = TestListen(&probe);  // something outside the claims may still hold it
    if (s == kNoSocket) continue;
    TestClose(s);
    return port;
  }
  return 0;
}

inline bool TestSendAll(TestSocket s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
#ifdef _WIN32
    int n = send(s, data.data() + done, static_cast<int>(data.size() - done), 0);
#else
    int n = static_cast<int>(send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL));
#endif
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One receive of whatever is there: >0 bytes, 0 end of stream, -1 failure or time-out.
inline int TestRecvSome(TestSocket s, char* buffer, int capacity, int timeoutMs) {
  if (TestWaitReadable(s, timeoutMs) != 1) return -1;
#ifdef _WIN32
  return recv(s, buffer, capacity, 0);
#else
  return static_cast<int>(recv(s, buffer, static_cast<size_t>(capacity), 0));
#endif
}

// Exactly n bytes within the time; false on an end of stream, a failure or the time-out.
inline bool TestRecvExact(TestSocket s, std::string* out, size_t n, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  out->clear();
  char buffer[4096];
  while (out->size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    size_t want = n - out->size();
    int got = TestRecvSome(s, buffer, static_cast<int>(want < sizeof buffer ? want : sizeof buffer),
                           static_cast<int>(left));
    if (got <= 0) return false;
    out->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// Reads up to a newline (not included); false at the end of stream or on the time-out.
inline bool TestRecvLine(TestSocket s, std::string* line, int timeoutMs) {
  line->clear();
  std::string byte;
  for (;;) {
    if (!TestRecvExact(s, &byte, 1, timeoutMs)) return false;
    if (byte[0] == '\n') return true;
    *line += byte[0];
  }
}

inline std::string HexLength(size_t n) {
  char header[16];
  snprintf(header, sizeof header, "%04x", static_cast<unsigned>(n & 0xFFFF));
  return header;
}

// One request on a connection of its own: the status (4 bytes, empty when none came) and,
// when withPayload, the hex-length payload that follows it.
inline bool TestAdbRequest(u16 port, const std::string& text, std::string* status,
                           std::string* payload, bool withPayload, int timeoutMs = 10000) {
  status->clear();
  if (payload != NULL) payload->clear();
  TestSocket s = TestConnect(port);
  if (s == kNoSocket) return false;
  bool ok = TestSendAll(s, HexLength(text.size()) + text) && TestRecvExact(s, status, 4, timeoutMs);
  if (ok && (withPayload || *status == "FAIL")) {
    std::string header;
    ok = TestRecvExact(s, &header, 4, timeoutMs);
    if (ok) {
      std::string body;
      ok = TestRecvExact(s, &body, strtoul(header.c_str(), NULL, 16), timeoutMs);
      if (payload != NULL) *payload = body;
    }
  }
  TestClose(s);
  return ok;
}
