// Measuring helpers shared by the benchmark programs: a clock, the CPU time of the calling
// thread, the resident size of the process, an allocation counter for one thread, medians,
// a marker that a Wine server trace shows, and the bare loops' read of framed packets. Each program is one source file that
// includes this once; it is linked with --wrap for malloc, calloc and realloc, so that
// every allocation of the code linked into it passes the counter.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

#include <event2/event.h>

#include "support/basic_types.h"
#include "tunnel/net_socket.h"

namespace bench {

#ifdef _WIN32
typedef DWORD ThreadId;
inline ThreadId CurrentThread() { return GetCurrentThreadId(); }
inline bool SameThread(ThreadId a, ThreadId b) { return a == b; }
#else
typedef pthread_t ThreadId;
inline ThreadId CurrentThread() { return pthread_self(); }
inline bool SameThread(ThreadId a, ThreadId b) { return pthread_equal(a, b) != 0; }
#endif

inline volatile bool g_counting = false;
inline ThreadId g_countingThread;
inline unsigned long long g_allocations = 0;

inline void CountAllocation() {
  if (g_counting && SameThread(CurrentThread(), g_countingThread)) ++g_allocations;
}

// Counts the allocations of the calling thread from now until StopCounting.
inline void StartCounting() {
  g_countingThread = CurrentThread();
  g_allocations = 0;
  g_counting = true;
}
inline unsigned long long StopCounting() {
  g_counting = false;
  return g_allocations;
}

#ifndef _WIN32
inline double ClockSeconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
#endif

inline double NowSeconds() {
#ifdef _WIN32
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
#else
  return ClockSeconds(CLOCK_MONOTONIC);
#endif
}

// User and kernel time of the calling thread.
inline double ThreadCpuSeconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto s = [](FILETIME f) {
    return static_cast<double>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) |
                               f.dwLowDateTime) * 1e-7;
  };
  return s(kernel) + s(user);
#else
  return ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
#endif
}

inline long ResidentKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return static_cast<long>(pmc.WorkingSetSize / 1024);
#else
  // Plain reads: this runs while allocations are counted.
  int fd = open("/proc/self/statm", O_RDONLY);
  if (fd < 0) return -1;
  char text[128];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  char* end = nullptr;
  strtol(text, &end, 10);
  long resident = strtol(end, nullptr, 10);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
#endif
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A call that a system-call trace (strace) shows with the name and the calling thread,
// so that scripts/bench can count what the thread asks of the system in between: under
// Wine the creation of a named event (a wineserver request carrying the name), natively
// an access() of a file that does not exist.
inline void TraceMark(const char* name) {
#ifdef _WIN32
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
  if (h != nullptr) CloseHandle(h);
#else
  (void)access(name, F_OK);
#endif
}

// What ReadFrames saw last.
enum FramesRead {
  kFramesDrained,    // the socket has nothing more for now
  kFramesClosed,     // the peer closed, or the socket failed
  kFramesBadLength,  // a frame's length is above the limit
};

// The bare loops' read of framed packets (two length bytes, high byte first, then the
// packet) from a non-blocking socket: one large recv after another into in, which holds
// *end of its capacity bytes; every whole frame goes to onFrame(frame, packet length) where
// it lies, frame at its length bytes, and what is left of a frame moves to the front.
template <typename OnFrame>
inline FramesRead ReadFrames(evutil_socket_t fd, u8* in, u32 capacity, u32* end, u32 maxLength,
                             OnFrame onFrame) {
  for (;;) {
    u32 room = capacity - *end;
    int n = static_cast<int>(recv(fd, reinterpret_cast<char*>(in + *end), static_cast<int>(room), 0));
    if (n < 0 && NetErrorIsWouldBlock(evutil_socket_geterror(fd))) return kFramesDrained;
    if (n <= 0) return kFramesClosed;
    *end += static_cast<u32>(n);
    u32 at = 0;
    while (*end - at >= 2) {
      u32 len = (static_cast<u32>(in[at]) << 8) | in[at + 1];
      if (len > maxLength) return kFramesBadLength;
      if (*end - at - 2 < len) break;
      onFrame(in + at, len);
      at += 2 + len;
    }
    memmove(in, in + at, *end - at);
    *end -= at;
    if (static_cast<u32>(n) < room) return kFramesDrained;
  }
}

inline void* CountedMalloc(size_t n) { return malloc(n); }
inline void* CountedRealloc(void* p, size_t n) { return realloc(p, n); }
inline void CountedFree(void* p) { free(p); }

// The event library's own allocations go to the counted functions too (natively it is a
// shared library that --wrap does not reach).
inline void CountEventLibraryAllocations() {
  event_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree);
}

}  // namespace bench

extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t count, size_t n);
void* __real_realloc(void* p, size_t n);

void* __wrap_malloc(size_t n) {
  bench::CountAllocation();
  return __real_malloc(n);
}
void* __wrap_calloc(size_t count, size_t n) {
  bench::CountAllocation();
  return __real_calloc(count, n);
}
void* __wrap_realloc(void* p, size_t n) {
  bench::CountAllocation();
  return __real_realloc(p, n);
}
}
