// A scripted smart-socket server on a loopback port (a free one unless one is named). Each
// accepted connection plays the next script: it reads the requests it expects (recording
// what came), sends bytes, closes or resets, or goes silent. A connection whose script ends
// without a close waits for the client to close, which the results record. Connections
// beyond the scripts are recorded as unexpected and closed at once, or, for a silent
// server, accepted and never answered.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/adb/adb_test_net.h"

struct FakeStep {
  enum Kind { kExpect, kSend, kClose, kReset, kHold, kTrickle, kSilence };
  Kind kind;
  std::string data;
  int everyMs = 0;
};

inline FakeStep Expect(const std::string& request) { return {FakeStep::kExpect, request}; }
inline FakeStep Send(const std::string& bytes) { return {FakeStep::kSend, bytes}; }
// A hex-length payload.
inline FakeStep SendPayload(const std::string& bytes) {
  return {FakeStep::kSend, HexLength(bytes.size()) + bytes};
}
inline FakeStep Close() { return {FakeStep::kClose, ""}; }
inline FakeStep Reset() { return {FakeStep::kReset, ""}; }
// Waits until the test calls FakeAdbServer::Release.
inline FakeStep Hold() { return {FakeStep::kHold, ""}; }
// Sends the bytes one at a time, everyMs apart: a server that answers slowly.
inline FakeStep Trickle(const std::string& bytes, int everyMs) {
  return {FakeStep::kTrickle, bytes, everyMs};
}
// Answers nothing more: what the client sends is read and dropped until it closes (which
// the results record) or the server stops. After kSilenceCapMs the server closes, so that
// a client that would wait for ever fails its test instead of hanging it.
inline FakeStep Silence() { return {FakeStep::kSilence, ""}; }
const int kSilenceCapMs = 20000;

typedef std::vector<FakeStep> FakeScript;

struct FakeConnectionResult {
  std::vector<std::string> headers;   // the four length characters of each request
  std::vector<std::string> requests;  // the request texts, in order
  bool clientClosed = false;          // the client closed after the script had ended
  std::string error;                  // a request that differed from the script
};

class FakeAdbServer {
 public:
  // What becomes of the connections beyond the scripts.
  enum Beyond {
    kCloseTheRest,  // closed at once, counted as unexpected
    kSilentToTheRest,  // accepted and never answered: what comes is read and dropped, and
                       // each stays open until its client closes it or the server stops
  };

  explicit FakeAdbServer(std::vector<FakeScript> scripts, Beyond beyond = kCloseTheRest,
                         u16 port = 0)
      : scripts_(std::move(scripts)), beyond_(beyond), port_(port) {
    listener_ = TestListen(&port_);
    if (listener_ != kNoSocket) thread_ = std::thread([this] { Run(); });
  }
  FakeAdbServer(const FakeAdbServer&) = delete;
  FakeAdbServer& operator=(const FakeAdbServer&) = delete;
  ~FakeAdbServer() { Stop(); }

  u16 port() const { return port_; }
  bool listening() const { return listener_ != kNoSocket; }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
    released_.notify_all();
  }

  // Ends the server; the results are complete afterwards.
  void Stop() {
    stop_ = true;
    Release();
    if (thread_.joinable()) thread_.join();
    TestClose(listener_);
    listener_ = kNoSocket;
  }

  const std::vector<FakeConnectionResult>& results() const { return results_; }
  int unexpectedConnections() const { return unexpected_; }
  // Scripted connections accepted so far; safe to read while the server runs. A request
  // of the client that has returned was accepted before it returned.
  int accepted() const { return accepted_; }
  // Connections of a silent server: accepted so far, and of those closed by their client.
  int silentAccepted() const { return silentAccepted_; }
  int silentClosedByClient() const { return silentClosed_; }
  // Scripted connections that reached a Silence step: all the server sends on them has
  // been sent, and only the client's wait for more is left.
  int silenced() const { return silenced_; }

 private:
  // Accepts while polling the stop flag.
  TestSocket AcceptOne() {
    while (!stop_) {
      TestSocket s = TestAccept(listener_, 50);
      if (s != kNoSocket) return s;
    }
    return kNoSocket;
  }

  bool WaitRelease() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return releases_ > 0 || stop_; });
    if (releases_ == 0) return false;
    --releases_;
    return true;
  }

  void Play(TestSocket s, const FakeScript& script, FakeConnectionResult* result) {
    for (const FakeStep& step : script) {
      switch (step.kind) {
        case FakeStep::kExpect: {
          std::string header, text;
          if (!TestRecvExact(s, &header, 4, 10000) ||
              !TestRecvExact(s, &text, strtoul(header.c_str(), NULL, 16), 10000)) {
            result->error = "no request where \"" + step.data + "\" was expected";
            TestClose(s);
            return;
          }
          result->headers.push_back(header);
          result->requests.push_back(text);
          if (text != step.data) {
            result->error = "\"" + text + "\" where \"" + step.data + "\" was expected";
            TestClose(s);
            return;
          }
          break;
        }
        case FakeStep::kSend:
          TestSendAll(s, step.data);
          break;
        case FakeStep::kClose:
          TestClose(s);
          return;
        case FakeStep::kReset:
          TestReset(s);
          return;
        case FakeStep::kHold:
          if (!WaitRelease()) {
            TestClose(s);
            return;
          }
          break;
        case FakeStep::kTrickle:
          for (char c : step.data) {
            if (stop_ || !TestSendAll(s, std::string(1, c))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(step.everyMs));
          }
          break;
        case FakeStep::kSilence: {
          ++silenced_;
          auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSilenceCapMs);
          bool stopping = false;
          char dropped[2048];
          while (std::chrono::steady_clock::now() < end) {
            if (stop_ && !stopping) {
              // The server stops once the client has returned: its close may still be on
              // the way.
              stopping = true;
              end = std::min(end, std::chrono::steady_clock::now() + std::chrono::seconds(2));
            }
            int ready = TestWaitReadable(s, 50);
            if (ready == 0) continue;
            if (ready < 0 || TestRecvSome(s, dropped, sizeof dropped, 0) <= 0) {
              result->clientClosed = true;
              break;
            }
          }
          TestClose(s);
          return;
        }
      }
    }
    // The client must close (an end of stream or a reset); data it still sends is kept
    // as a request text for the test to see.
    char buffer[2048];
    while (TestWaitReadable(s, 10000) == 1) {
      int n = TestRecvSome(s, buffer, sizeof buffer, 0);
      if (n <= 0) {
        result->clientClosed = true;
        break;
      }
      result->requests.push_back(std::string(buffer, static_cast<size_t>(n)));
    }
    TestClose(s);
  }

  void Run() {
    for (const FakeScript& script : scripts_) {
      TestSocket s = AcceptOne();
      if (s == kNoSocket) return;
      results_.emplace_back();
      ++accepted_;
      Play(s, script, &results_.back());
    }
    if (beyond_ == kSilentToTheRest) {
      HoldSilently();
      return;
    }
    while (!stop_) {
      TestSocket s = AcceptOne();
      if (s == kNoSocket) return;
      ++unexpected_;
      TestClose(s);
    }
  }

  // Accepts while it looks after the connections it holds; closes them when it stops.
  void HoldSilently() {
    std::vector<TestSocket> held;
    char dropped[2048];
    while (!stop_) {
      TestSocket s = TestAccept(listener_, 20);
      if (s != kNoSocket) {
        held.push_back(s);
        ++silentAccepted_;
      }
      for (size_t i = 0; i < held.size();) {
        if (TestWaitReadable(held[i], 0) == 1 &&
            TestRecvSome(held[i], dropped, sizeof dropped, 0) <= 0) {
          TestClose(held[i]);
          held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
          ++silentClosed_;
        } else {
          ++i;
        }
      }
    }
    for (TestSocket s : held) TestClose(s);
  }

  std::vector<FakeScript> scripts_;
  Beyond beyond_;
  std::vector<FakeConnectionResult> results_;
  TestSocket listener_ = kNoSocket;
  u16 port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable released_;
  int releases_ = 0;
  int unexpected_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> silentAccepted_{0};
  std::atomic<int> silentClosed_{0};
  std::atomic<int> silenced_{0};
};
