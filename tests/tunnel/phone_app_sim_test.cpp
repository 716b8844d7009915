// The simulated phone app's own checks: a hello that does not check out is rejected by
// closing the connection.
#include "tools/phone_app_sim.h"

#include <vector>

#include <gtest/gtest.h>

#include "tests/tunnel/net_test_util.h"
#include "tests/tunnel/tunnel_session_test.h"
#include "tools/phone_sim_crypto.h"
#include "tunnel/hello_token.h"
#include "tunnel/tunnel_message.h"

namespace {

class PhoneAppSimTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before the first SetUp.
  static void SetUpTestSuite() { SessionTestInit(); }
  void SetUp() override {
    PhoneSimScript script;
    PhoneSimScriptDefaults(&script);
    sim_ = PhoneSimNew(&script);
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(PhoneSimStart(sim_, 0));
  }
  void TearDown() override {
    // Puts the real clock back, since the skewed-time test replaces the global g_tunnelClock and a
    // later test would otherwise run on the shifted time.
    g_tunnelClock = TunnelSystemTimeMs;
    PhoneSimFree(sim_);
  }
  PhoneSim* sim_ = nullptr;
};

// A blocking connect, so on success the connection is already established when the socket is
// returned.
evutil_socket_t ConnectTo(u16 port) {
  evutil_socket_t s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kNetNoSocket;
  return s;
}

TEST_F(PhoneAppSimTest, HelloThatDoesNotOpenIsRejectedByClosing) {
  evutil_socket_t s = ConnectTo(PhoneSimPort(sim_));
  ASSERT_NE(s, kNetNoSocket);
  // Exactly a hello's size, so the sim reads a whole hello and judges it instead of waiting for
  // more bytes.
  std::vector<u8> garbage(kHelloMessageSize);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<u8>(i * 13 + 1);
  ASSERT_TRUE(SendAll(s, garbage.data(), garbage.size()));
  u8 byte;
  // A blocking recv that returns 0 is an orderly end of stream: the sim closed without sending a
  // byte.
  EXPECT_EQ(recv(s, reinterpret_cast<char*>(&byte), 1, 0), 0);  // closed, no reply
  evutil_closesocket(s);
  ASSERT_TRUE(PhoneSimWaitSessionsEnded(sim_, 1, 5000));
  PhoneSimReport r = PhoneSimGetReport(sim_);
  EXPECT_EQ(r.lastControlCheck, static_cast<u32>(kPhoneHelloBadTag));
  EXPECT_EQ(r.controlChecks, 0u);
}

TEST_F(PhoneAppSimTest, ConnectionThatEndsInsideTheHelloEndsTheSession) {
  evutil_socket_t s = ConnectTo(PhoneSimPort(sim_));
  ASSERT_NE(s, kNetNoSocket);
  u8 part[100] = {0};
  ASSERT_TRUE(SendAll(s, part, sizeof part));
  evutil_closesocket(s);
  EXPECT_TRUE(PhoneSimWaitSessionsEnded(sim_, 1, 5000));
}

u64 g_offsetMs = 0;
bool g_ahead = false;
// Shifts the real time by g_offsetMs in the direction g_ahead picks; for the first case 259200000
// ms, three days, are subtracted.
u64 SkewedClock() {
  u64 now = TunnelSystemTimeMs();
  return g_ahead ? now + g_offsetMs : now - g_offsetMs;
}

TEST_F(PhoneAppSimTest, TokenWithAnImplausibleTimeIsRejected) {
  // The PC's clock three days behind, then an hour ahead: the next hello's token carries
  // that time (the seed goes stale, so the draw makes a new token).
  struct Case {
    u64 offsetMs;
    bool ahead;
  } cases[] = {{3ull * 86400000ull, false}, {3600000ull, true}};
  // Counts the sessions ended so far, because PhoneSimWaitSessionsEnded waits for a total across
  // both cases, not for one more.
  u32 sessions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead);
    g_offsetMs = c.offsetMs;
    g_ahead = c.ahead;
    g_tunnelClock = SkewedClock;
    SessionRunner runner;
    SessionRunnerInit(&runner, PhoneSimPort(sim_));
    SessionRunnerStart(&runner);
    ASSERT_TRUE(SessionRunnerRun(&runner, 10000));
    // The runner saw neither a first reply nor a connection, so the phone rejected the hello
    // before answering.
    EXPECT_EQ(runner.firstDone, 0);  // the phone closed before any reply
    EXPECT_EQ(runner.connected, 0);
    SessionRunnerFree(&runner);
    ASSERT_TRUE(PhoneSimWaitSessionsEnded(sim_, ++sessions, 5000));
    PhoneSimReport r = PhoneSimGetReport(sim_);
    EXPECT_EQ(r.lastControlCheck, static_cast<u32>(kPhoneHelloBadTime));
    EXPECT_EQ(r.controlChecks, 0u);
  }
}

}  // namespace
