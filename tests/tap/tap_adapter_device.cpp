// The device road of the adapter against the TAP stand-in driver.
#include "tap/tap_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/message_table.h"
#include "tests/tap/tap_adapter_fixture.h"
#include "tests/tap/tapstub_client.h"

namespace {

class TapDeviceTest : public TapAdapterTest {
 protected:
  void SetUp() override {
    TapAdapterTest::SetUp();
    ASSERT_TRUE(stub_.Ready()) << "the TAP stand-in driver is not running";
    InstallAdapter(0, kGuidA, "Tovra");
    slot_ = stub_.Add(kGuidA);
    // A negative slot means the driver refused the device; the assert ends the test before
    // anything runs against it.
    ASSERT_GE(slot_, 0);
  }

  TapStubStatus Status() { return stub_.Status(static_cast<unsigned>(slot_)); }

  TapStub stub_;
  int slot_ = -1;
};

// Byte i is i*7+1 cut to eight bits, so byte 37 is 260, stored as 4; a shifted or cut copy
// therefore differs from the original.
std::vector<u8> TestFrame(size_t length) {
  std::vector<u8> frame(length);
  for (size_t i = 0; i < length; i++) frame[i] = static_cast<u8>(i * 7 + 1);
  return frame;
}

TEST_F(TapDeviceTest, OpensSetsConnectedAndLeavesTheFirstReadPending) {
  TapDevice* device = TapCreate();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(g_warnings.empty());
  EXPECT_EQ(std::string(device->device_name), std::string(kGuidA) + ".tap");
  u8* mac;
  u32 macLength;
  TapGetMac(device, &mac, &macLength);
  EXPECT_EQ(mac, device->mac);
  EXPECT_EQ(macLength, 6u);
  // The stand-in is not in the system's adapter list.
  EXPECT_EQ(std::vector<u8>(mac, mac + 6), std::vector<u8>(6, 0));

  // With nothing queued in the driver, TapCreate leaves one open, one media-status request with
  // value 1 and one pending read.
  TapStubStatus s = Status();
  EXPECT_EQ(s.open_count, 1u);
  EXPECT_EQ(s.media_requests, 1u);
  EXPECT_EQ(s.media_value, 1u);
  EXPECT_EQ(s.reads_pending, 1u);
  EXPECT_EQ(device->read_pending, 1u);
  // A zero timeout only polls, so WAIT_TIMEOUT shows that the read is still pending.
  EXPECT_EQ(WaitForSingleObject(device->read_event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  std::vector<u8> frame = TestFrame(1518);
  ASSERT_TRUE(stub_.Inject(slot_, frame));
  ASSERT_EQ(WaitForSingleObject(device->read_event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD length = 0;
  // read_event is already signalled, so GetOverlappedResult, told not to wait, only fetches the
  // length.
  ASSERT_TRUE(GetOverlappedResult(device->file, &device->read_overlapped, &length, FALSE));
  EXPECT_EQ(length, 1518u);
  EXPECT_EQ(device->read_buffer, device->read_buffer_a);
  EXPECT_EQ(std::vector<u8>(device->read_buffer_a, device->read_buffer_a + 1518), frame);

  TapClose(device);
  EXPECT_EQ(Status().open_count, 0u);
}

TEST_F(TapDeviceTest, FirstReadCompletingAtOnceKeepsItsLength) {
  std::vector<u8> frame = TestFrame(60);
  // Because the frame is injected before TapCreate, the first read completes at once: read_pending
  // stays 0, bytes_read keeps 60, and read_event is still found signalled.
  ASSERT_TRUE(stub_.Inject(slot_, frame));
  TapDevice* device = TapCreate();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->read_pending, 0u);
  EXPECT_EQ(device->bytes_read, 60u);
  EXPECT_EQ(std::vector<u8>(device->read_buffer_a, device->read_buffer_a + 60), frame);
  EXPECT_EQ(WaitForSingleObject(device->read_event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  TapClose(device);
}

TEST_F(TapDeviceTest, TheFirstConnectionsAdapterIsOpened) {
  // B comes first in the class key, A first among the connections.
  registry_.AddAdapter(9, "taptovra", kGuidB);
  registry_.AddConnection(kGuidB, "Tovra 2");
  int slotB = stub_.Add(kGuidB);
  ASSERT_GE(slotB, 0);
  TapDevice* device = TapCreate();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(std::string(device->device_name), std::string(kGuidA) + ".tap");
  EXPECT_EQ(Status().open_count, 1u);
  // B's device exists in the driver too; its zero open count shows that A was picked by the
  // connections order and nothing else was opened.
  EXPECT_EQ(stub_.Status(slotB).open_count, 0u);
  TapClose(device);
}

TEST_F(TapDeviceTest, DeviceIsOpenedWithoutSharing) {
  // Held elsewhere without sharing, as a second copy of the program would hold it.
  HANDLE other = CreateFileA(DevicePath(kGuidA).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  ExpectCreateFails(kMessageTable[kMsgTapOpenProblem]);
  CloseHandle(other);

  // Held by the program, nobody else gets in, not even an opener that would share.
  TapDevice* device = TapCreate();
  ASSERT_NE(device, nullptr);
  // Even an opener that asks to share is refused, which holds only if TapCreate opened the device
  // with a share mode of 0.
  other = CreateFileA(DevicePath(kGuidA).c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED, NULL);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  TapClose(device);
}

TEST_F(TapDeviceTest, MissingDeviceShowsTheDeviceWarning) {
  ASSERT_TRUE(stub_.Remove(slot_));
  ExpectCreateFails(kMessageTable[kMsgTapOpenProblem]);
}

TEST_F(TapDeviceTest, DeviceFailuresShowTheirTextAndCloseTheDevice) {
  struct Case {
    unsigned fail_reads;
    unsigned media_mode;
    const char* warning;
  };
  // A failing media-status control is reported under DeviceIoControl before any read is issued;
  // with the media control completing, one failed read is reported under ReadFile.
  const Case cases[] = {
      {0, kTapStubMediaFail, "TapCreate(): DeviceIoControl()"},
      {1, kTapStubMediaComplete, "TapCreate(): ReadFile()"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(stub_.SetMode(slot_, 0, c.fail_reads, c.media_mode));
    ExpectCreateFails(c.warning);
    // No open is left, which shows TapCreate closed its handle on failure.
    EXPECT_EQ(Status().open_count, 0u) << c.warning;
  }
  ASSERT_TRUE(stub_.SetMode(slot_, 0, 0, kTapStubMediaComplete));
  TapDevice* device = TapCreate();
  EXPECT_NE(device, nullptr);
  TapClose(device);
}

// A driver that finishes the media-status control later is waited for.
TEST_F(TapDeviceTest, MediaStatusLeftPendingIsWaitedFor) {
  for (bool fail : {false, true}) {
    ASSERT_TRUE(stub_.SetMode(slot_, 0, 0, kTapStubMediaHold));
    std::atomic<bool> released(false);
    std::thread releaser([&] {
      // released is set only after WaitFor saw the control pending, so TapCreate had sent it; the
      // pause keeps it pending for 100 ms before the release, which succeeds on the first pass and
      // fails on the second.
      if (stub_.WaitFor(slot_, [](const TapStubStatus& s) { return s.media_pending != 0; })) {
        Sleep(100);
        released = true;
        stub_.Release(slot_, kTapStubReleaseMedia, fail);
      }
    });
    TapDevice* device = TapCreate();
    releaser.join();
    EXPECT_TRUE(released);
    if (fail) {
      EXPECT_EQ(device, nullptr);
      EXPECT_EQ(g_warnings,
                std::vector<std::string>{"TapCreate(): TAP device couldn't be brought online"});
      EXPECT_EQ(Status().open_count, 0u);
    } else {
      EXPECT_NE(device, nullptr);
      EXPECT_TRUE(g_warnings.empty());
      TapClose(device);
    }
    // Both passes run within one test, so the recorded warnings are cleared by hand.
    g_warnings.clear();
  }
}

TEST_F(TapDeviceTest, CloseCancelsThePendingReadAndTheDeviceOpensAgain) {
  TapDevice* device = TapCreate();
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(Status().reads_pending, 1u);
  TapClose(device);
  // Closing cancels the pending read in the driver and frees the device, so a second TapCreate
  // opens it again.
  TapStubStatus s = Status();
  EXPECT_EQ(s.reads_pending, 0u);
  EXPECT_EQ(s.reads_cancelled, 1u);
  EXPECT_EQ(s.open_count, 0u);
  device = TapCreate();
  ASSERT_NE(device, nullptr);
  TapClose(device);
}

// The driver writes into the record until the cancelled read has ended, which here is
// long after CancelIo returned: TapClose must not free the record before.
TEST_F(TapDeviceTest, CloseWaitsUntilTheCancelledReadHasEnded) {
  // The fifth argument is slow_cancel, so the read that TapClose cancels stays held in the driver
  // until it is released.
  ASSERT_TRUE(stub_.SetMode(slot_, 0, 0, kTapStubMediaComplete, 1));
  TapDevice* device = TapCreate();
  ASSERT_NE(device, nullptr);
  std::atomic<bool> released(false);
  std::thread releaser([&] {
    if (stub_.WaitFor(slot_, [](const TapStubStatus& s) { return s.reads_cancelling != 0; })) {
      Sleep(200);
      released = true;
      stub_.Release(slot_, kTapStubReleaseCancelled);
    }
  });
  TapClose(device);
  // This is read before the join: it is true only if TapClose was still waiting when the releaser
  // set it, 200 ms after the cancel reached the driver and just before releasing the held read.
  bool closedAfterRelease = released;
  releaser.join();
  EXPECT_TRUE(closedAfterRelease);
  EXPECT_EQ(Status().reads_cancelling, 0u);
}

TEST_F(TapDeviceTest, WarningBoxReturnsAtOnceWithoutDisplay) {
  // With no observer, nothing records the warning; TapCreate must still return within 3000 ms
  // rather than block on a box.
  g_tapWarningObserver = NULL;
  ASSERT_TRUE(stub_.Remove(slot_));
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(TapCreate(), nullptr);
  EXPECT_LT(GetTickCount64() - start, 3000u);
}

}  // namespace
