// The device chooser's listing: it runs off the front-end thread through an adb client of
// its own, its list reaches the controller's device list (which the chooser's rows show),
// and every end of it (the chooser closed, Stop, quitting) ends it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/client/controller_fixture.h"
#include "tests/support/wait_until.h"

namespace {

// Whom a listing tells: how often, and on which thread.
struct ReadyProbe {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
};

void ProbeReady(void* argument) {
  ReadyProbe* probe = static_cast<ReadyProbe*>(argument);
  probe->thread = GetCurrentThreadId();
  ++probe->calls;
}

FakeScript HeldDevicesScript(const std::string& list) {
  return {Expect("host:devices"), Hold(), Send("OKAY"), SendPayload(list)};
}

const char kFirstList[] = "emu-b\toffline\nemu-a\tdevice\n";
const Lines kFirstRows = {"emu-b offline", "emu-a device"};

class DeviceListingTest : public ControllerTest {
 protected:
  // The controller's device list as the chooser's rows show it ("serial state"), read
  // under the lock as the chooser reads it.
  Lines Rows() {
    Lines rows;
    ClientLock(client_);
    for (u32 i = 0; i < ClientDeviceCount(client_); ++i) {
      rows.push_back(Text(ClientDeviceSerial(client_, i)) + " " +
                     Text(ClientDeviceState(client_, i)));
    }
    ClientUnlock(client_);
    return rows;
  }

  // Starts a listing; it must return within the time, whatever the server does.
  void Refresh(ReadyProbe* probe, DWORD withinMs = 1000) {
    ULONGLONG start = GetTickCount64();
    ClientRefreshDeviceList(client_, ProbeReady, probe);
    ULONGLONG took = GetTickCount64() - start;
    EXPECT_LE(took, withinMs) << "the front-end thread waited " << took << " ms for the listing";
  }

  bool ListingDone() {
    return WaitLocked([&] { return client_->listingRuns == 0; });
  }
};

TEST_F(DeviceListingTest, TheListRunsOffTheFrontEndAndReachesTheRowsWithoutTouchingTheSelection) {
  ServeAdb({HeldDevicesScript(kFirstList), DevicesScript("emu-c\tdevice\n")});
  NewClient();
  ReadyProbe opened, refreshed, later;
  // The server holds its answer: the call returns all the same.
  Refresh(&opened);
  ASSERT_TRUE(WaitUntil([&] { return fake_->accepted() == 1; })) << "the listing never asked";
  EXPECT_EQ(Rows(), Lines{}) << "rows before the answer";
  // A Refresh while it runs starts no second listing (the server would see a connection
  // it has no script for): the running one tells the new caller instead.
  Refresh(&refreshed);
  fake_->Release();
  ASSERT_TRUE(WaitUntil([&] { return refreshed.calls == 1; })) << "nobody was told";
  EXPECT_EQ(0, opened.calls);
  EXPECT_NE(GetCurrentThreadId(), refreshed.thread.load()) << "told on the front-end thread";
  EXPECT_EQ(Rows(), kFirstRows);
  ClientLock(client_);
  EXPECT_EQ(0, client_->selectionChanged) << "the listing published a selection";
  EXPECT_EQ(-1, client_->selectedIndex);
  ClientUnlock(client_);
  ASSERT_TRUE(ListingDone());

  // The next one is a listing of its own, whose list replaces the rows again.
  Refresh(&later);
  ASSERT_TRUE(WaitUntil([&] { return later.calls == 1; })) << "the second listing told nobody";
  EXPECT_EQ(Rows(), Lines{"emu-c device"});
  EXPECT_EQ(1, refreshed.calls);
}

TEST_F(DeviceListingTest, AFailedListingLeavesTheRowsAndTellsNobody) {
  struct Failure {
    const char* what;
    FakeScript script;
  };
  const std::vector<Failure> failures = {
      {"refused", DevicesRefused()},
      {"closed before the answer", {Expect("host:devices"), Close()}},
      {"a list cut short", {Expect("host:devices"), Send("OKAY"), Send("0040emu-a"), Close()}},
  };
  std::vector<FakeScript> scripts = {DevicesScript(kFirstList)};
  for (const Failure& f : failures) scripts.push_back(f.script);
  ServeAdb(scripts);
  NewClient();
  ReadyProbe first;
  Refresh(&first);
  ASSERT_TRUE(WaitUntil([&] { return first.calls == 1; }));
  ASSERT_EQ(Rows(), kFirstRows);
  int asked = 1;
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    ReadyProbe probe;
    Refresh(&probe);
    ++asked;
    ASSERT_TRUE(WaitUntil([&] { return fake_->accepted() == asked; }));
    ASSERT_TRUE(ListingDone());
    EXPECT_EQ(0, probe.calls);
    EXPECT_EQ(Rows(), kFirstRows);
  }
}

// A server that accepts and never answers: the listing waits on it, the front end does
// not, and each end of the listing closes its connection within a second and tells nobody.
TEST_F(DeviceListingTest, EveryEndOfAListingOnASilentServerEndsItAtOnce) {
  checkAdb_ = false;  // the connections are counted here
  const char* const ends[] = {"the chooser closed", "Stop", "Quit", "Shutdown", "Free"};
  for (const char* end : ends) {
    SCOPED_TRACE(end);
    const std::string way = end;
    ServeAdb({}, FakeAdbServer::kSilentToTheRest);
    NewClient();
    bool running = way == "Stop" || way == "Quit";
    if (running) Run();
    int before = fake_->silentAccepted();
    ReadyProbe probe;
    Refresh(&probe);
    ASSERT_TRUE(WaitUntil([&] { return fake_->silentAccepted() == before + 1; }))
        << "the listing never reached the server";
    ULONGLONG start = GetTickCount64();
    if (way == "the chooser closed") {
      ClientEndDeviceListing(client_);
    } else if (way == "Stop") {
      ClientStop(client_);
    } else if (way == "Quit") {
      ClientQuit(client_);
    } else if (way == "Shutdown") {
      client_->adb->port = deadPort_;  // its kill request gets a refusal at once
      ClientShutdown(client_);
    } else {
      ClientFree(client_);
      client_ = nullptr;
    }
    EXPECT_LE(GetTickCount64() - start, 1000u) << "the end waited";
    EXPECT_TRUE(WaitUntil([&] { return fake_->silentClosedByClient() == before + 1; }, 1000))
        << "the listing's connection stays open";
    std::cerr << end << ": the listing's connection closed "
              << GetTickCount64() - start << " ms after the end\n";
    EXPECT_EQ(0, probe.calls);
    if (client_ != nullptr) {
      EXPECT_EQ(Rows(), Lines{});
      ASSERT_TRUE(ListingDone());
    }
    Finish();
    EXPECT_EQ(before + 1, fake_->silentAccepted()) << "a listing after its end";
  }
}

}  // namespace
