// The test side of the TAP stand-in driver: its control device, and TAP devices that a
// test adds for the time of one test.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/tap/driver/tapstub_ioctl.h"

class TapStub {
 public:
  TapStub() {
    control_ = CreateFileA(TAPSTUB_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  }
  ~TapStub() {
    for (unsigned slot : slots_) Remove(slot);
    if (control_ != INVALID_HANDLE_VALUE) CloseHandle(control_);
  }
  TapStub(const TapStub&) = delete;
  TapStub& operator=(const TapStub&) = delete;

  bool Ready() const { return control_ != INVALID_HANDLE_VALUE; }

  // A new TAP device \\.\Global\<instance id>.tap; its slot, or -1.
  int Add(const char* instance_id) {
    TapStubAdd add = {};
    strncpy(add.instance_id, instance_id, sizeof add.instance_id - 1);
    TapStubSlot slot = {};
    if (!Control(TAPSTUB_IOCTL_ADD, &add, sizeof add, &slot, sizeof slot)) return -1;
    slots_.push_back(slot.slot);
    return static_cast<int>(slot.slot);
  }

  bool Remove(unsigned slot) {
    TapStubSlot in = {slot};
    return Control(TAPSTUB_IOCTL_REMOVE, &in, sizeof in, NULL, 0);
  }

  // Hands the frame to the device's pending read, or queues it for the next read.
  bool Inject(unsigned slot, const std::vector<unsigned char>& frame) {
    TapStubFrame f = {};
    f.slot = slot;
    f.length = static_cast<unsigned>(frame.size());
    if (frame.size() > sizeof f.data) return false;
    memcpy(f.data, frame.data(), frame.size());
    return Control(TAPSTUB_IOCTL_INJECT, &f, sizeof f, NULL, 0);
  }

  // The oldest frame the product wrote; false when none is waiting.
  bool Collect(unsigned slot, std::vector<unsigned char>* frame) {
    std::vector<TapStubFrame> f(1);
    TapStubSlot in = {slot};
    if (!Control(TAPSTUB_IOCTL_COLLECT, &in, sizeof in, f.data(), sizeof(TapStubFrame)) ||
        f[0].length == 0) {
      return false;
    }
    frame->assign(f[0].data, f[0].data + f[0].length);
    return true;
  }

  // Every frame the product wrote so far, oldest first.
  std::vector<std::vector<unsigned char>> CollectAll(unsigned slot) {
    std::vector<std::vector<unsigned char>> frames;
    std::vector<unsigned char> frame;
    while (Collect(slot, &frame)) frames.push_back(frame);
    return frames;
  }

  bool SetMode(unsigned slot, unsigned hold_writes, unsigned fail_reads, unsigned media_mode,
               unsigned slow_cancel = 0) {
    TapStubMode m = {slot, hold_writes, fail_reads, media_mode, slow_cancel};
    return Control(TAPSTUB_IOCTL_SET_MODE, &m, sizeof m, NULL, 0);
  }

  bool Release(unsigned slot, unsigned what, bool fail = false) {
    TapStubRelease r = {slot, what, fail ? 1u : 0u};
    return Control(TAPSTUB_IOCTL_RELEASE, &r, sizeof r, NULL, 0);
  }

  // Ends the device's pending read with an error.
  bool FailRead(unsigned slot) {
    TapStubSlot in = {slot};
    return Control(TAPSTUB_IOCTL_FAIL_READ, &in, sizeof in, NULL, 0);
  }

  TapStubStatus Status(unsigned slot) {
    TapStubSlot in = {slot};
    TapStubStatus s = {};
    if (!Control(TAPSTUB_IOCTL_STATUS, &in, sizeof in, &s, sizeof s)) s.exists = 0;
    return s;
  }

  // Polls the status until the predicate holds; false after the time-out.
  template <typename Predicate>
  bool WaitFor(unsigned slot, Predicate predicate, DWORD timeoutMs = 5000) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
      if (predicate(Status(slot))) return true;
      if (GetTickCount64() >= deadline) return false;
      Sleep(5);
    }
  }

 private:
  bool Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) {
    DWORD bytes = 0;
    return DeviceIoControl(control_, code, in, inSize, out, outSize, &bytes, NULL) != FALSE;
  }

  HANDLE control_;
  std::vector<unsigned> slots_;
};
