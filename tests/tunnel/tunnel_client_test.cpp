#include "tunnel/tunnel_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <event2/bufferevent.h>
#include <gtest/gtest.h>

#include "tests/tunnel/net_test_util.h"
#include "tests/tunnel/tunnel_session_test.h"
#include "tools/phone_app_sim.h"
#include "tunnel/message_seal.h"
#include "tunnel/tunnel_message.h"

namespace {

#ifdef _WIN32
const int kRefused = 10061;  // WSAECONNREFUSED
#else
const int kRefused = ECONNREFUSED;
#endif

class TunnelSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SessionTestInit(); }

  void SetUp() override { PhoneSimScriptDefaults(&script_); }
  void TearDown() override {
    if (runnerReady_) SessionRunnerFree(&runner_);
    PhoneSimFree(sim_);
  }

  // The next case of a table: the last one's session and simulator go, the script starts
  // from the defaults.
  void NextCase() {
    if (runnerReady_) SessionRunnerFree(&runner_);
    runnerReady_ = false;
    PhoneSimFree(sim_);
    sim_ = nullptr;
    PhoneSimScriptDefaults(&script_);
  }

  // Starts the simulator with the script and a session against it.
  void Begin() {
    sim_ = PhoneSimNew(&script_);
    ASSERT_NE(sim_, nullptr);
    ASSERT_TRUE(PhoneSimStart(sim_, 0));
    BeginAt(PhoneSimPort(sim_));
  }
  void BeginAt(u16 port) {
    SessionRunnerInit(&runner_, port);
    runnerReady_ = true;
    runner_.user = this;
    runner_.port->onSend = OnPortPacket;
    runner_.port->sendUser = this;
    runner_.port->destroyedFlag = &portDestroyed_;
    if (handshakeLimitMs_ != 0) runner_.client->handshakeLimitMs = handshakeLimitMs_;
    SessionRunnerStart(&runner_);
  }
  bool Run(u32 ms = 10000) { return SessionRunnerRun(&runner_, ms); }
  static u64 NowMs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
  }

  static void OnPortPacket(TestPort*, const u8* data, u16 len, void* user) {
    TunnelSessionTest* t = static_cast<TunnelSessionTest*>(user);
    t->packets_.emplace_back(data, data + len);
    if (t->wantPackets_ != 0 && t->packets_.size() >= t->wantPackets_) {
      event_base_loopbreak(t->runner_.base);
    }
  }
  static void InjectOnConnected(SessionRunner* r) {
    TunnelSessionTest* t = static_cast<TunnelSessionTest*>(r->user);
    for (const std::vector<u8>& p : t->inject_) {
      TestPortInject(r->port, p.data(), static_cast<u16>(p.size()));
    }
  }

  static std::vector<u8> Scripted(u32 index, u32 length) {
    std::vector<u8> v(length);
    PhoneSimFramePayload(index, length, v.data());
    return v;
  }

  PhoneSimScript script_;
  PhoneSim* sim_ = nullptr;
  SessionRunner runner_;
  bool runnerReady_ = false;
  u8 portDestroyed_ = 0;
  std::vector<std::vector<u8>> packets_;
  std::vector<std::vector<u8>> inject_;
  size_t wantPackets_ = 0;
  u32 handshakeLimitMs_ = 0;  // 0: the product's limit
};

TEST_F(TunnelSessionTest, PacketsFlowBothWaysThroughTheSimulatedPhone) {
  for (int zeroKey = 0; zeroKey < 2; ++zeroKey) {
    SCOPED_TRACE(zeroKey);
    TearDown();
    runnerReady_ = false;
    sim_ = nullptr;
    packets_.clear();
    script_.zeroDataKey = static_cast<u8>(zeroKey);
    script_.gatewayBe = htonl(0xC0A82A01);
    script_.sessionByte = 0xC3;
    inject_ = {Scripted(100, 60), Scripted(101, 1500), Scripted(102, 1)};
    wantPackets_ = 3;
    Begin();
    runner_.onConnected = InjectOnConnected;
    ASSERT_TRUE(Run());
    EXPECT_EQ(runner_.doneCalls, 0);
    EXPECT_EQ(runner_.connected, 1);
    ASSERT_EQ(packets_.size(), 3u);
    EXPECT_EQ(packets_, inject_);  // echoed, in order
    EXPECT_EQ(runner_.port->gateway, htonl(0xC0A82A01));
    EXPECT_STREQ(TunnelClientPortName(runner_.client), "test-port");
    PhoneSimReport r = PhoneSimGetReport(sim_);
    EXPECT_EQ(r.controlChecks, 1u);
    EXPECT_EQ(r.dataChecks, 1u);
    EXPECT_EQ(r.dataSessionByte, 0xC3);
    EXPECT_EQ(r.dataHelloCount, 0u);
    if (zeroKey != 0) {
      EXPECT_EQ(r.sessionKeyFound, 1);
    }
  }
}

// Every done code of the session, each from the fault that produces it.
TEST_F(TunnelSessionTest, DoneCodesOfTheFailures) {
  struct Case {
    const char* name;
    void (*script)(PhoneSimScript*);
    int code;
    int connected;
  } cases[] = {
      {"control reply with a wrong tag", [](PhoneSimScript* s) { s->controlReplyBadTag = 1; },
       kWsaEFault, 0},
      {"data reply with a wrong tag", [](PhoneSimScript* s) { s->dataReplyBadTag = 1; },
       kTunnelEFault, 0},
      {"close before the control reply",
       [](PhoneSimScript* s) { s->closeAt = kSimCloseBeforeControlReply; }, 0, 0},
      {"close after the control reply",
       [](PhoneSimScript* s) { s->closeAt = kSimCloseAfterControlReply; }, 0, 0},
      {"close before the data reply",
       [](PhoneSimScript* s) { s->closeAt = kSimCloseBeforeDataReply; }, 0, 0},
      {"close after the data reply",
       [](PhoneSimScript* s) { s->closeAt = kSimCloseAfterDataReply; }, 0, 1},
      {"frame of 1501 bytes from the socket",
       [](PhoneSimScript* s) {
         s->laterFrameCount = 1;
         s->laterFrames[0] = 1501;
         s->laterFramesDelayMs = 50;
       },
       0, 1},
      {"frame of 1501 bytes with the data reply",
       [](PhoneSimScript* s) {
         s->earlyFrameCount = 1;
         s->earlyFrames[0] = 1501;
       },
       kTunnelEFault, 0},
      {"empty frame from the socket",
       [](PhoneSimScript* s) {
         s->laterFrameCount = 1;
         s->laterFrames[0] = 0;
         s->laterFramesDelayMs = 50;
       },
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    c.script(&script_);
    Begin();
    ASSERT_TRUE(Run());
    EXPECT_EQ(runner_.firstDone, c.code);
    EXPECT_EQ(runner_.connected, c.connected);
    if (c.code == kWsaEFault) {
      EXPECT_EQ(PhoneSimGetReport(sim_).dataConnections, 0u);
    }
  }
}

TEST_F(TunnelSessionTest, DataReplyStatusesMapToTheirErrors) {
  const int expected[10] = {0,     10014, 10013, 10051, 10051,
                            10061, 10060, 10014, 10014, 10014};
  for (u8 status = 0; status < 10; ++status) {
    SCOPED_TRACE(status);
    NextCase();
    script_.dataStatus = status;
    Begin();
    runner_.breakOnConnected = 1;
    ASSERT_TRUE(Run());
    if (status == 0) {
      EXPECT_EQ(runner_.connected, 1);
      EXPECT_EQ(runner_.doneCalls, 0);
    } else {
      EXPECT_EQ(runner_.connected, 0);
      EXPECT_EQ(runner_.firstDone, expected[status]);
    }
  }
}

TEST_F(TunnelSessionTest, RefusedConnectReportsTheSocketError) {
  u16 port = 0;
  evutil_socket_t holder = HoldRefusingLoopbackPort(&port);
  BeginAt(port);
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.firstDone, kRefused);
  EXPECT_EQ(runner_.connected, 0);
  evutil_closesocket(holder);
}

TEST_F(TunnelSessionTest, ConnectThatFailsAtOnceReportsInsideStart) {
  // The limited broadcast address: no TCP connect to it can even begin.
  SessionRunnerInit(&runner_, 9);
  runnerReady_ = true;
  runner_.client->server.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  SessionRunnerStart(&runner_);
  EXPECT_EQ(runner_.startResult, -1);
  EXPECT_EQ(runner_.doneDuringStart, 1);
  EXPECT_NE(runner_.firstDone, 0);
  EXPECT_NE(runner_.firstDone, -1);
}

TEST_F(TunnelSessionTest, PortThatDoesNotStartEndsWithEFaultAndTheLinkStays) {
  Begin();
  runner_.port->failStart = 1;
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.firstDone, kTunnelEFault);
  EXPECT_EQ(runner_.connected, 0);
  ASSERT_NE(runner_.client->data, nullptr);
  EXPECT_NE(runner_.client->data->kindSlot, nullptr);  // freed with the session
  SessionRunnerFree(&runner_);
  runnerReady_ = false;
  EXPECT_EQ(portDestroyed_, 1);
}

TEST_F(TunnelSessionTest, FramesThatCameWithTheDataReplyAreDeliveredFirst) {
  // The early frames share the reply's write; the later ones follow at once, enough of
  // them that part of them is still in the socket when the reply is read.
  script_.earlyFrameCount = 3;
  script_.earlyFrames[0] = 1000;
  script_.earlyFrames[1] = 0;
  script_.earlyFrames[2] = 1000;
  script_.laterFrameCount = 6;
  for (u32 i = 0; i < 6; ++i) script_.laterFrames[i] = 1500;
  wantPackets_ = 9;
  Begin();
  ASSERT_TRUE(Run());
  ASSERT_EQ(packets_.size(), 9u);
  for (u32 i = 0; i < 9; ++i) {
    u32 length = i < 3 ? script_.earlyFrames[i] : 1500;
    EXPECT_EQ(packets_[i], Scripted(i, length)) << "frame " << i;
  }
  EXPECT_EQ(runner_.doneCalls, 0);
}

TEST_F(TunnelSessionTest, EverythingSplitIntoSingleBytes) {
  script_.splitBytes = 1;
  script_.noticeCount = 2;
  script_.notices[0] = {kNoticeStatus, 7};
  script_.notices[1] = {2, 8};
  script_.earlyFrameCount = 1;
  script_.earlyFrames[0] = 5;
  script_.laterFrameCount = 1;
  script_.laterFrames[0] = 40;
  inject_ = {Scripted(200, 30)};
  wantPackets_ = 3;
  Begin();
  runner_.onConnected = InjectOnConnected;
  ASSERT_TRUE(Run(20000));
  EXPECT_EQ(runner_.doneCalls, 0);
  ASSERT_EQ(packets_.size(), 3u);
  EXPECT_EQ(packets_[0], Scripted(0, 5));
  EXPECT_EQ(packets_[1], Scripted(1, 40));
  EXPECT_EQ(packets_[2], Scripted(200, 30));
}

struct StatusLog {
  std::vector<u32> values;
  static void OnStatus(TunnelClient*, u32 value, void* user) {
    static_cast<StatusLog*>(user)->values.push_back(value);
  }
};

TEST_F(TunnelSessionTest, NoticesAreReadWithOrWithoutAStatusCallback) {
  for (int withCallback = 0; withCallback < 2; ++withCallback) {
    SCOPED_TRACE(withCallback);
    NextCase();
    packets_.clear();
    script_.noticeCount = 5;
    script_.notices[0] = {0, 100};
    script_.notices[1] = {kNoticeStatus, 0xDEADBEEF};
    script_.notices[2] = {2, 102};
    script_.notices[3] = {kNoticeStatus, 3};
    script_.notices[4] = {0, 104};
    inject_ = {Scripted(1, 10)};
    wantPackets_ = 1;
    StatusLog log;
    sim_ = PhoneSimNew(&script_);
    ASSERT_TRUE(PhoneSimStart(sim_, 0));
    SessionRunnerInit(&runner_, PhoneSimPort(sim_));
    runnerReady_ = true;
    runner_.user = this;
    runner_.port->onSend = OnPortPacket;
    runner_.port->sendUser = this;
    runner_.onConnected = InjectOnConnected;
    if (withCallback != 0) TunnelClientSetStatusCallback(runner_.client, StatusLog::OnStatus, &log);
    SessionRunnerStart(&runner_);
    ASSERT_TRUE(Run());
    // The control channel went on reading notices and the session on to carry packets.
    EXPECT_EQ(runner_.doneCalls, 0);
    EXPECT_EQ(packets_.size(), 1u);
    if (withCallback != 0) {
      EXPECT_EQ(log.values, std::vector<u32>({0xDEADBEEF, 3}));
    } else {
      EXPECT_TRUE(log.values.empty());
    }
  }
}

TEST_F(TunnelSessionTest, ControlChannelClosedWhilePacketsFlowEndsWithZero) {
  script_.closeControlAfterFrames = 2;
  for (u32 i = 0; i < 4; ++i) inject_.push_back(Scripted(i, 100));
  Begin();
  runner_.onConnected = InjectOnConnected;
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.connected, 1);
  EXPECT_EQ(runner_.firstDone, 0);
  // The data channel still worked: the phone took the frames and echoed them.
  EXPECT_GE(PhoneSimGetReport(sim_).framesReceived, 2u);
}

TEST_F(TunnelSessionTest, StalledRepliesWithinTheHandshakeLimitAreWaitedFor) {
  script_.stallMs = 300;  // before each of the two replies
  handshakeLimitMs_ = 1500;
  Begin();
  runner_.breakOnConnected = 1;
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.connected, 1);
  EXPECT_EQ(runner_.doneCalls, 0);
}

// Within the handshake limit (the product's, far beyond this test's waits).
TEST_F(TunnelSessionTest, ReplyThatNeverComesLeavesTheSessionWaitingUntilThePhoneEnds) {
  script_.stallMs = kSimStallForever;
  Begin();
  EXPECT_FALSE(Run(400));  // only the time limit ended the loop
  EXPECT_EQ(runner_.doneCalls, 0);
  PhoneSimStop(sim_);  // the phone closes its side
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.firstDone, 0);
  EXPECT_EQ(runner_.connected, 0);
}

// A phone app that accepts and then never answers one of the hellos: the session ends as
// a failed one with WSAETIMEDOUT once the handshake limit has passed since the start, and
// a start of the same session arms the limit again.
TEST_F(TunnelSessionTest, AHelloThatIsNeverAnsweredEndsWithTimedOutAtTheLimit) {
  const u32 kLimitMs = 600;
  struct Case {
    const char* name;
    u32 stallMs;
    u32 dataStallMs;
    u32 dataConnections;
  } cases[] = {
      {"no control reply", kSimStallForever, 0, 0},
      {"a control reply, no data reply", 0, kSimStallForever, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    script_.stallMs = c.stallMs;
    script_.dataStallMs = c.dataStallMs;
    handshakeLimitMs_ = kLimitMs;
    for (u32 start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      u64 startedMs = NowMs();
      if (start == 1) {
        Begin();
      } else {
        SessionRunnerStart(&runner_);
      }
      ASSERT_EQ(runner_.startResult, 0);
      ASSERT_TRUE(Run(kLimitMs + 5000));
      u64 elapsedMs = NowMs() - startedMs;
      EXPECT_EQ(runner_.doneCalls, static_cast<int>(start));
      EXPECT_EQ(runner_.firstDone, kWsaETimedOut);
      EXPECT_EQ(runner_.connected, 0);
      EXPECT_GE(elapsedMs, kLimitMs - 50);  // the clocks' grain
      EXPECT_LT(elapsedMs, kLimitMs + 2000);
      if (start == 1) {
        // The hellos were sent and checked; the stalled phone serves no second session.
        PhoneSimReport r = PhoneSimGetReport(sim_);
        EXPECT_EQ(r.controlChecks, 1u);
        EXPECT_EQ(r.dataConnections, c.dataConnections);
        EXPECT_EQ(r.dataChecks, c.dataConnections);
        EXPECT_EQ(r.dataRepliesSent, 0u);
      }
    }
    // Ended, the session reports nothing more while the loop runs on.
    EXPECT_FALSE(Run(2 * kLimitMs));
    EXPECT_EQ(runner_.doneCalls, 2);
  }
}

// An active session has no time limit: idle for several limits, it still carries packets.
// Started again, its handshake is bounded once more.
TEST_F(TunnelSessionTest, AnActiveSessionThatStaysIdleIsNotEnded) {
  const u32 kLimitMs = 300;
  handshakeLimitMs_ = kLimitMs;
  Begin();
  runner_.breakOnConnected = 1;
  ASSERT_TRUE(Run());
  ASSERT_EQ(runner_.connected, 1);
  EXPECT_FALSE(Run(4 * kLimitMs));  // only the test's own time limit ended the loop
  EXPECT_EQ(runner_.doneCalls, 0);
  std::vector<u8> packet = Scripted(7, 100);
  wantPackets_ = 1;
  TestPortInject(runner_.port, packet.data(), static_cast<u16>(packet.size()));
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.doneCalls, 0);
  ASSERT_EQ(packets_.size(), 1u);
  EXPECT_EQ(packets_[0], packet);

  // The second start finds a phone that no longer answers the control hello.
  PhoneSimFree(sim_);
  sim_ = nullptr;
  PhoneSimScriptDefaults(&script_);
  script_.stallMs = kSimStallForever;
  sim_ = PhoneSimNew(&script_);
  ASSERT_NE(sim_, nullptr);
  ASSERT_TRUE(PhoneSimStart(sim_, 0));
  runner_.client->server.sin_port = htons(PhoneSimPort(sim_));
  SessionRunnerStart(&runner_);
  ASSERT_TRUE(Run(kLimitMs + 5000));
  EXPECT_EQ(runner_.firstDone, kWsaETimedOut);
  EXPECT_EQ(runner_.connected, 1);
}

TEST_F(TunnelSessionTest, StartedAgainTheSessionCountsItsDataHellos) {
  Begin();
  runner_.breakOnConnected = 1;
  ASSERT_TRUE(Run());
  ASSERT_EQ(runner_.connected, 1);
  EXPECT_EQ(PhoneSimGetReport(sim_).dataHelloCount, 0u);
  // The second start discards the channels (the phone sees the first session end).
  SessionRunnerStart(&runner_);
  EXPECT_EQ(runner_.startResult, 0);
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.connected, 2);
  EXPECT_EQ(runner_.doneCalls, 0);
  EXPECT_TRUE(PhoneSimWaitSessionsEnded(sim_, 1, 5000));
  PhoneSimReport r = PhoneSimGetReport(sim_);
  EXPECT_EQ(r.controlChecks, 2u);
  EXPECT_EQ(r.dataHelloCount, 1u);
}

TEST_F(TunnelSessionTest, StartAgainFromInsideTheDoneReportOfAChannel) {
  // The bad reply's report comes from inside the control channel's read callback; the
  // restart frees that channel, which must wait until the callback has returned.
  script_.controlReplyBadTag = 1;
  Begin();
  runner_.onDone = [](SessionRunner* r, int) {
    if (r->doneCalls == 1) SessionRunnerStart(r);
  };
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.firstDone, kWsaEFault);
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.doneCalls, 2);
  EXPECT_EQ(PhoneSimGetReport(sim_).controlConnections, 2u);
}

TEST_F(TunnelSessionTest, StartAgainFromTheReportOfAReadWithNothingToRead) {
  // A read readiness that finds no byte ends the control channel's reader, and its report
  // comes from inside the channel's read callback: a restart from it frees that channel,
  // which the callback must not touch afterwards.
  Begin();
  runner_.breakOnConnected = 1;
  ASSERT_TRUE(Run());
  ASSERT_EQ(runner_.connected, 1);
  runner_.onDone = [](SessionRunner* r, int) {
    if (r->doneCalls == 1) SessionRunnerStart(r);
  };
  TunnelChannel* first = runner_.client->control;
  ASSERT_NE(first->reader, nullptr);
  bufferevent_trigger(first->bev, EV_READ, BEV_TRIG_IGNORE_WATERMARKS);
  EXPECT_EQ(runner_.doneCalls, 1);
  EXPECT_EQ(runner_.firstDone, kWsaEFault);
  EXPECT_EQ(runner_.startResult, 0);
  // The restarted session connects on channels of its own.
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.connected, 2);
  EXPECT_EQ(runner_.doneCalls, 1);
  EXPECT_EQ(PhoneSimGetReport(sim_).controlChecks, 2u);
  // The first session's sockets were closed by the restart.
  EXPECT_TRUE(PhoneSimWaitSessionsEnded(sim_, 1, 5000));
}

TEST_F(TunnelSessionTest, StartAgainFromTheReportOfAConnectThatFailsAtOnce) {
  // The first connect cannot even begin; its report, inside TunnelClientStart, starts the
  // session again towards the phone. The channel of that second start must be the one the
  // session keeps, so that freeing the session closes it.
  sim_ = PhoneSimNew(&script_);
  ASSERT_NE(sim_, nullptr);
  ASSERT_TRUE(PhoneSimStart(sim_, 0));
  SessionRunnerInit(&runner_, PhoneSimPort(sim_));
  runnerReady_ = true;
  runner_.client->server.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  runner_.breakOnConnected = 1;
  runner_.onDone = [](SessionRunner* r, int) {
    if (r->doneCalls != 1) return;
    r->client->server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r->inStart = 0;  // the second start is not the first one's report
    SessionRunnerStart(r);
    r->inStart = 1;
  };
  SessionRunnerStart(&runner_);
  EXPECT_EQ(runner_.startResult, -1);
  EXPECT_EQ(runner_.doneDuringStart, 1);
  ASSERT_TRUE(Run());
  EXPECT_EQ(runner_.connected, 1);
  EXPECT_EQ(runner_.doneCalls, 1);
  EXPECT_EQ(runner_.client->control->kindSlot, nullptr);  // its notice buffer went to the reader
  SessionRunnerFree(&runner_);
  runnerReady_ = false;
  EXPECT_TRUE(PhoneSimWaitSessionsEnded(sim_, 1, 5000));
}

std::vector<u8> EchoRequest(u16 sequence) {
  std::vector<u8> p(28 + 8, 0);
  p[0] = 0x45;
  WireStoreU16Be(p.data() + 2, static_cast<u16>(p.size()));
  p[8] = 64;
  p[9] = 1;  // ICMP
  const u8 src[4] = {10, 0, 0, 2}, dst[4] = {8, 8, 8, 8};
  memcpy(p.data() + 12, src, 4);
  memcpy(p.data() + 16, dst, 4);
  p[20] = 8;  // echo request
  WireStoreU16Be(p.data() + 26, sequence);
  return p;
}

TEST_F(TunnelSessionTest, PhoneAnswersEchoRequestsAndDropsOtherPackets) {
  script_.relay = kSimRelayPing;
  std::vector<u8> other = EchoRequest(1);
  other[9] = 17;  // UDP: no answer
  inject_ = {other, EchoRequest(2)};
  wantPackets_ = 1;
  Begin();
  runner_.onConnected = InjectOnConnected;
  ASSERT_TRUE(Run());
  ASSERT_EQ(packets_.size(), 1u);
  const std::vector<u8>& reply = packets_[0];
  ASSERT_EQ(reply.size(), 36u);
  EXPECT_EQ(reply[20], 0);  // echo reply
  EXPECT_EQ(WireLoadU16Be(reply.data() + 26), 2);
  EXPECT_EQ(std::vector<u8>(reply.begin() + 12, reply.begin() + 16),
            std::vector<u8>({8, 8, 8, 8}));
  EXPECT_EQ(std::vector<u8>(reply.begin() + 16, reply.begin() + 20),
            std::vector<u8>({10, 0, 0, 2}));
}

}  // namespace
