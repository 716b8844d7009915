// A connection that reaches the virtual adapter: the TAP stand-in driver with its registry
// entries, the simulated phone app answering, and the controller presenting it.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "tap/tap_adapter.h"
#include "tests/client/controller_fixture.h"
#include "tests/client/recording_ui.h"
#include "tests/tap/tap_frames.h"
#include "tests/tap/tap_registry.h"
#include "tests/tap/tapstub_client.h"
#include "tools/phone_app_sim.h"

namespace {

const char kGuid[] = "{7E57AD01-0000-4000-8000-0000000000C1}";
const char kDevice[] = "S1\tdevice\n";

struct PortNames {
  std::mutex mutex;
  std::vector<std::string> connected;
  std::vector<std::string> disconnected;
};

void OnConnected(const char* portName, void* argument) {
  PortNames* names = static_cast<PortNames*>(argument);
  std::lock_guard<std::mutex> lock(names->mutex);
  names->connected.push_back(portName != nullptr ? portName : "(null)");
}

void OnDisconnected(const char* portName, void* argument) {
  PortNames* names = static_cast<PortNames*>(argument);
  std::lock_guard<std::mutex> lock(names->mutex);
  names->disconnected.push_back(portName != nullptr ? portName : "(null)");
}

std::vector<std::string> g_warnings;
void RecordWarning(const char* text) { g_warnings.push_back(text); }

class ClientSessionTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    g_warnings.clear();
    g_tapWarningObserver = RecordWarning;
    ASSERT_TRUE(stub_.Ready()) << "the TAP stand-in driver is not running";
    registry_.AddAdapter(0, "taptovra", kGuid);
    registry_.AddConnection(kGuid, "Tovra");
    slot_ = stub_.Add(kGuid);
    ASSERT_GE(slot_, 0);
  }

  void TearDown() override {
    ControllerTest::TearDown();
    PhoneSimFree(sim_);
    sim_ = nullptr;
    g_tapWarningObserver = NULL;
  }

  // The phone app playing the script, an adb server that lists its device and forwards to
  // it, and a controller that listens on the app's port.
  void StartPhoneAndClient(const PhoneSimScript& script,
                           FakeAdbServer::Beyond beyond = FakeAdbServer::kCloseTheRest) {
    sim_ = PhoneSimNew(&script);
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(PhoneSimStart(sim_, 0));
    u16 port = PhoneSimPort(sim_);
    ServeAdb({VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port)}, beyond);
    NewClient();
    ASSERT_TRUE(ClientSetListenPort(client_, port));
  }

  TapRegistry registry_;
  TapStub stub_;
  int slot_ = -1;
  PhoneSim* sim_ = nullptr;
};

TEST_F(ClientSessionTest, AConnectedSessionIsAnnouncedActiveOnceAndItsEndReturnsToReady) {
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  script.relay = kSimRelayPing;
  ASSERT_NO_FATAL_FAILURE(StartPhoneAndClient(script));
  PortNames names;
  ClientSetConnectedCallback(client_, OnConnected, &names);
  ClientSetDisconnectedCallback(client_, OnDisconnected, &names);
  Run();
  ClientToggleTray(client_);
  ASSERT_EQ(client_->trayMode, 1);

  ClientStart(client_);
  ASSERT_TRUE(WaitLocked([&] { return client_->connected != 0; }))
      << ::testing::PrintToString(g_warnings);
  using namespace texts;
  // The first poll presents the start (its requests are done), then the connection.
  EXPECT_EQ(FireLines(ConnectionPoll),
            (Lines{UiLineStatus("UiSetStatus", kUiStatusStarting),
                   UiLine("UiSetStatusText", kStarting),
                   UiLineStatus("UiSetTrayIcon", kUiStatusStarting),
                   UiLine("UiSetTrayTip", kStarting),
                   UiLineStatus("UiSetStatus", kUiStatusActive),
                   UiLine("UiSetStatusText", ActiveText("S1")),
                   UiLineStatus("UiSetTrayIcon", kUiStatusActive), UiLine("UiSetTrayTip", kTipActive),
                   UiLine("UiShowBalloon", kActiveTitle, kActiveText),
                   "UiSetTimer(500, ConnectionPoll)"}));
  EXPECT_EQ(client_->status, kStatusActive);
  EXPECT_EQ(FireLines(ConnectionPoll), Lines{"UiSetTimer(500, ConnectionPoll)"});

  // Packets flow: an echo request written into the adapter comes back as the reply.
  std::vector<u8> frame = Ipv4Frame(10, 0, 0, 1, 60);
  ASSERT_TRUE(stub_.Inject(static_cast<unsigned>(slot_), frame));
  ASSERT_TRUE(WaitLocked([&] { return PhoneSimGetReport(sim_).framesReceived >= 1; }));

  // The phone app goes away: the session ends without error, nothing is shown.
  PhoneSimStop(sim_);
  ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
  EXPECT_EQ(FireLines(ConnectionPoll),
            (Lines{UiLine("UiCancelTimer"), UiLineBool("UiEnableStop", false),
                   UiLineBool("UiEnableStart", true), UiLine("UiSetDetectedDevice", "S1"),
                   UiLineStatus("UiSetStatus", kUiStatusReady), UiLine("UiSetStatusText", ReadyText("S1")),
                   UiLineStatus("UiSetTrayIcon", kUiStatusReady), UiLine("UiSetTrayTip", kTipReady)}));
  EXPECT_EQ(client_->status, kStatusReady);
  std::lock_guard<std::mutex> lock(names.mutex);
  ASSERT_EQ(names.connected.size(), 1u);
  EXPECT_EQ(names.connected[0], std::string(kGuid) + ".tap");
  EXPECT_EQ(names.disconnected, names.connected);
  EXPECT_TRUE(g_warnings.empty()) << g_warnings[0];
}

TEST_F(ClientSessionTest, StopOfAnActiveConnectionShowsNothing) {
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  ASSERT_NO_FATAL_FAILURE(StartPhoneAndClient(script));
  PortNames names;
  ClientSetDisconnectedCallback(client_, OnDisconnected, &names);
  Run();
  ClientStart(client_);
  ASSERT_TRUE(WaitLocked([&] { return client_->connected != 0; }));
  Fire(ConnectionPoll);
  ASSERT_EQ(client_->status, kStatusActive);
  size_t mark = ui_->Mark();
  ClientStop(client_);
  EXPECT_EQ(ui_->LinesSince(mark),
            (Lines{UiLineBool("UiSetAutoConnectCheck", false), UiLineBool("UiEnableStart", false),
                   UiLine("UiCancelTimer"), UiLineBool("UiEnableStop", false),
                   UiLineBool("UiEnableStart", true), UiLine("UiSetDetectedDevice", "S1"),
                   UiLineStatus("UiSetStatus", kUiStatusReady),
                   UiLine("UiSetStatusText", ReadyText("S1"))}));
  EXPECT_EQ(WorkerState(), kWorkerNone);
  std::lock_guard<std::mutex> lock(names.mutex);
  EXPECT_EQ(names.disconnected.size(), 1u);
}

// The keep-alive runs on the connection worker's loop without blocking it: with a server
// that accepts it and never answers, the front end's poll returns at once and packets go on
// flowing through the session.
TEST_F(ClientSessionTest, AKeepAliveOnASilentServerHoldsNeitherThePollNorThePackets) {
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  script.relay = kSimRelayPing;
  ASSERT_NO_FATAL_FAILURE(StartPhoneAndClient(script, FakeAdbServer::kSilentToTheRest));
  ASSERT_TRUE(ClientSetAdbPoll(client_, true));
  Run();
  ClientStart(client_);
  ASSERT_TRUE(WaitLocked([&] { return client_->connected != 0; }))
      << ::testing::PrintToString(g_warnings);
  Fire(ConnectionPoll);
  ASSERT_EQ(client_->status, kStatusActive);
  // The first keep-alive is due 5 s into the session; it waits on the server from then on.
  ASSERT_TRUE(WaitLocked([&] { return fake_->silentAccepted() >= 1; }, 15000))
      << "no keep-alive came";
  ULONGLONG end = GetTickCount64() + 1500;
  ULONGLONG slowest = 0;
  while (GetTickCount64() < end) {
    ULONGLONG at = GetTickCount64();
    ASSERT_EQ(FireLines(ConnectionPoll), Lines{"UiSetTimer(500, ConnectionPoll)"});
    slowest = std::max(slowest, GetTickCount64() - at);
    Sleep(20);
  }
  EXPECT_LT(slowest, 100u) << "a poll took " << slowest << " ms";
  u32 frames = PhoneSimGetReport(sim_).framesReceived;
  ASSERT_TRUE(stub_.Inject(static_cast<unsigned>(slot_), Ipv4Frame(10, 0, 0, 1, 60)));
  EXPECT_TRUE(WaitLocked([&] { return PhoneSimGetReport(sim_).framesReceived > frames; }))
      << "no packet went through while the keep-alive waited";
  EXPECT_EQ(WorkerState(), kWorkerConnecting);
  EXPECT_EQ(client_->status, kStatusActive);
  EXPECT_EQ(fake_->silentClosedByClient(), 0) << "the keep-alive gave up before its limit";
  ULONGLONG at = GetTickCount64();
  ClientStop(client_);
  EXPECT_LT(GetTickCount64() - at, 1000u);
  // The keep-alive's connection goes with the worker's loop.
  EXPECT_TRUE(WaitLocked([&] { return fake_->silentClosedByClient() >= 1; }, 5000));
}

}  // namespace
