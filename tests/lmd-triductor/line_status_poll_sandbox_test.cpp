// The line-status poll against a scripted chip: the application runs on a
// socket handler whose link is a socketpair, the test plays the chip at
// the far end, and a real driver (inside the sandbox) gives the control
// sequence and hears of the line changes. The event threads' clock is
// moved on to reach the poll period and the reply timeout.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "line-status-chip.h"
#include "lmd-triductor/lmd-triductor-line-status.h"
#include "socket/handler-rig.h"
#include "support/monitor-log.h"

namespace {

using namespace kv::lmd::module::triductor;
using kv::utils::eThread::SetClockOffsetMilliSeconds;
using kv_test::CaptureStdout;
using kv_test::EventLog;
using kv_test::FakeMonitor;
using kv_test::FakeOpener;
using kv_test::TestHandler;
using kv_test::WaitUntil;
using kvtest::ChipLine;
using kvtest::ChipRequest;
using kvtest::GetValReply;
using kvtest::kPollParameters;
using kvtest::ReadRequest;

// Bad packets handed to the poll before the awaited reply.
using Mangle = std::string (*)(const std::string& reply);

class LineStatusPoll : public testing::Test {
 protected:
  void SetUp() override {
    rig.driverLoop.Run([&] {
      handler = new TestHandler("H", debug, *rig.driverLoop, monitor, false, false, false, packetiser, opener,
                                nullptr, rig.context);
      app.reset(new GetLineStatusApp(*rig.driver, false));
      handler->ApplicationBind(app.get());
      handler->Start();
    });
    ASSERT_TRUE(events.WaitFor("monitor up H"));
    log.Take();
  }

  void TearDown() override {
    rig.driverLoop.Run([&] {
      for (int step = 0; step < 3 && !handler->Stop(); ++step) handler->uptime += TestHandler::kStopLimitSeconds;
      delete handler;
      app.reset();
    });
  }

  // Moves the event threads' clock on and wakes the driver's thread.
  void Advance(unsigned ms) {
    offset += ms;
    SetClockOffsetMilliSeconds(offset);
    rig.driverLoop.Run([] {});
  }

  // The next request from the poll: a GetVal for `parameter` with the
  // sequence after the last one.
  ChipRequest Expect(unsigned parameter) {
    const std::string bytes = opener.Receive();
    const ChipRequest request = ReadRequest(bytes);
    EXPECT_TRUE(request.ok && bytes.size() == 9) << "no GetVal request for parameter " << parameter;
    EXPECT_EQ(parameter, request.parameter);
    if (request.ok) {
      EXPECT_EQ((lastSequence + 1) & 0xFFFF, request.sequence);
      lastSequence = request.sequence;
    }
    return request;
  }

  // Serves the poll's requests from `step` on with the values of `line`,
  // and waits until the application has taken the last.
  void Serve(const ChipLine& line, size_t step = 0) {
    for (; step < 7; ++step) {
      const unsigned parameter = kPollParameters[step];
      const ChipRequest request = Expect(parameter);
      ASSERT_TRUE(opener.Send(GetValReply(request.sequence, parameter, line.Value(parameter))));
    }
    ASSERT_TRUE(WaitUntil([&] {
      ptm_stats ptm{};
      return Read([&] { return app->GetPTMStats(ptm); }) && ptm.word0 == line.mark;
    }));
  }

  bool Read(std::function<bool()> reader) { return rig.OnDriver<bool>(reader); }

  bool LineUp() {
    return rig.OnDriver<bool>([&] { return rig.driver->LineUp(); });
  }

  LineStatus Status() {
    LineStatus status;
    EXPECT_TRUE(Read([&] { return app->GetLineStatus(status); }));
    return status;
  }

  // Nothing more reaches the chip for a while.
  void ExpectQuiet() { EXPECT_EQ("", opener.Receive(150)); }

  kvtest::MonitorLog log;
  kvtest::DriverOnThread rig;
  EventLog events;
  FakeMonitor monitor{events};
  FakeOpener opener{SOCK_SEQPACKET, "chip"};
  kv::socket::utils::AllDataPacketiser packetiser;
  bool debug = false;
  TestHandler* handler = nullptr;
  std::unique_ptr<GetLineStatusApp> app;
  uint32_t offset = 0;
  unsigned lastSequence = 0xFFFF;  // the driver's first request carries 0
};

// One poll reads the seven parameters in turn, each with the next control
// sequence; the records are there once read and not before.
TEST_F(LineStatusPoll, SevenParametersReadInTurn) {
  LineStatus status;
  dsl_stats stats{};
  VDSLProfileSettings profile = VDSLProfile8A;
  Layer2Framing framing = ATM;
  EXPECT_FALSE(Read([&] { return app->GetLineStatus(status); }));
  EXPECT_FALSE(Read([&] { return app->GetLayer2Framing(framing); }));

  ChipLine line;
  line.lineState = 2;
  line.mark = 1;
  ChipRequest request = Expect(16);
  ASSERT_TRUE(opener.Send(GetValReply(request.sequence, 16, line.Value(16))));
  request = Expect(10);
  EXPECT_TRUE(Read([&] { return app->GetLineStatus(status); }));
  EXPECT_EQ(LineStateTraining, status.lineState);
  EXPECT_EQ(100000u, status.syncRateDown);
  EXPECT_FALSE(Read([&] { return app->GetDSLStats(stats); })) << "before the first full poll";
  ASSERT_TRUE(opener.Send(GetValReply(request.sequence, 10, line.Value(10))));
  Serve(line, 2);
  EXPECT_EQ(6u, lastSequence);

  EXPECT_TRUE(Read([&] { return app->GetLayer2Framing(framing); }));
  EXPECT_EQ(PTM, framing);
  EXPECT_TRUE(Read([&] { return app->GetVDSLProfile(profile); }));
  EXPECT_EQ(VDSLProfile17A, profile);
  EXPECT_TRUE(Read([&] { return app->GetDSLStats(stats); }));
  EXPECT_EQ(1001u, stats.word[0]);
  EXPECT_EQ(1025u, stats.word[24]);
  dsl_stats_sht sht{};
  EXPECT_TRUE(Read([&] { return app->GetDSLStatsSHT(sht); }));
  EXPECT_EQ(2009u, sht.word[8]);
  atm_stats_total atm{};
  EXPECT_TRUE(Read([&] { return app->GetATMStatsTotal(atm); }));
  EXPECT_EQ(3004u, atm.word[3]);
  ptm_stats ptm{};
  EXPECT_TRUE(Read([&] { return app->GetPTMStats(ptm); }));
  EXPECT_EQ(0x16, ptm.byte16);
  EXPECT_EQ(0x12345678u, ptm.word18);

  // Nothing until the period has passed; then the next poll.
  ExpectQuiet();
  Advance(4000);
  ExpectQuiet();
  Advance(1000);
  line.mark = 2;
  Serve(line);
  EXPECT_EQ("", log.Take());
}

// The lines of the line's own report among `text`.
std::string XdslLines(const std::string& text) {
  std::string lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, 6, "xDSL: ") == 0) lines += text.substr(at, end - at);
    at = end;
  }
  return lines;
}

// The driver hears of each new line state, with the framing held: the line
// is up in ShowTime. Reaching ShowTime prints the line; the profile shown
// is the one of the poll before, and only on a PTM line.
TEST_F(LineStatusPoll, LineChangesReachTheDriver) {
  struct Row {
    const char* what;
    unsigned char lineState, framing, modulation, annex;
    bool up;
    const char* printed;
  };
  const Row rows[] = {
      {"disabled from the start", 6, 2, 6, 0x02, false, ""},
      {"training", 2, 2, 6, 0x02, false, ""},
      {"showtime", 3, 2, 6, 0x02, true,
       "xDSL: Modulation: VDSL 2, Annex: ANNEX B, Profile: PROFILE 17A\nxDSL: sync down: 100000, sync up: 40000\n"},
      {"showtime again", 3, 2, 6, 0x02, true, ""},
      {"framing ATM while up", 3, 1, 6, 0x02, true, ""},
      {"no signal", 4, 1, 5, 0x01, false, ""},
      {"showtime on ATM", 3, 1, 5, 0x01, true,
       "xDSL: Modulation: ADSL 2+, Annex: ANNEX A\nxDSL: sync down: 100000, sync up: 40000\n"},
      {"a line state the chip should not send", 7, 1, 5, 0x01, false, ""},
  };
  uint32_t mark = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (mark != 0) Advance(GetLineStatusApp::kPeriodMs);
    ChipLine line;
    line.lineState = row.lineState;
    line.framing = row.framing;
    line.modulation = row.modulation;
    line.annex = row.annex;
    line.mark = ++mark;
    CaptureStdout out;
    Serve(line);
    EXPECT_EQ(row.up, LineUp());
    EXPECT_EQ(row.printed, XdslLines(out.Text()));
  }
  EXPECT_EQ(LineStateDisabled, Status().lineState);
  EXPECT_EQ("GetLineStatus: err: Problem reading lineState - \x07\n", log.Take());
}

// A line already in ShowTime at the first poll: the profile is not known
// yet and is not shown.
TEST_F(LineStatusPoll, ShowTimeAtTheFirstPoll) {
  ChipLine line;
  line.mark = 1;
  line.lineState = 3;
  line.syncDown = 7;
  line.syncUp = 0xFFFFFFFF;
  CaptureStdout out;
  Serve(line);
  EXPECT_TRUE(LineUp());
  EXPECT_EQ("xDSL: Modulation: VDSL 2, Annex: ANNEX B\nxDSL: sync down: 7, sync up: 4294967295\n",
            XdslLines(out.Text()));
}

std::string TooShort(const std::string& reply) { return reply.substr(0, 20); }
std::string WrongLength(const std::string& reply) {
  std::string bad = reply;
  bad[2] = static_cast<char>(bad[2] - 1);
  return bad;
}
std::string WrongSequence(const std::string& reply) {
  std::string bad = reply;
  bad[4] = static_cast<char>(bad[4] + 5);
  return bad;
}
std::string WrongParameter(const std::string& reply) {
  std::string bad = reply;
  bad[8] = static_cast<char>(bad[8] + 1);
  return bad;
}
std::string Stray(const std::string&) { return "xyz"; }

// A reply that is not the awaited one is logged and waited past, at any
// step; the awaited reply after it goes on as usual. Trailing bytes behind
// a reply are no fault.
TEST_F(LineStatusPoll, RepliesThatAreNotAwaitedAreWaitedPast) {
  struct Row {
    const char* what;
    size_t step;
    Mangle mangle;
    const char* logged;
  };
  const Row rows[] = {
      {"line status cut short", 0, TooShort,
       "GetLineStatus: err: Get reply too small, length is 20 but expecting 248\n"},
      {"line status with a wrong length", 0, WrongLength,
       "GetLineStatus: err: Get reply's TLV length too small for parameter 16, length is 242 but expecting 239 + 4\n"},
      {"framing of another request", 1, WrongSequence, nullptr},
      {"profile of another parameter", 2, WrongParameter,
       "GetLineStatus: err: Unexpected reply parameter, expecting 12, received 13\n"},
      {"statistics cut short", 3, TooShort,
       "GetLineStatus: err: Get reply too small, length is 20 but expecting 109\n"},
      {"stray bytes before the PTM statistics", 6, Stray,
       "GetLineStatus: err: Get reply too small, length is 3 but expecting 47\n"},
  };
  uint32_t mark = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (mark != 0) Advance(GetLineStatusApp::kPeriodMs);
    ChipLine line;
    line.mark = ++mark;
    line.syncDown = 1000 * mark;
    std::string logged = row.logged ? row.logged : "";
    for (size_t step = 0; step < 7; ++step) {
      const unsigned parameter = kPollParameters[step];
      const ChipRequest request = Expect(parameter);
      const std::string reply = GetValReply(request.sequence, parameter, line.Value(parameter));
      if (step == row.step) {
        if (!row.logged)
          logged = "GetLineStatus: err: Reply with wrong sequence number, sent " + std::to_string(request.sequence) +
                   ", received " + std::to_string(request.sequence + 5) + "\n";
        ASSERT_TRUE(opener.Send(row.mangle(reply)));
        ExpectQuiet();
      }
      ASSERT_TRUE(opener.Send(step == 6 ? reply + std::string(10, '\0') : reply));
    }
    ASSERT_TRUE(WaitUntil([&] {
      ptm_stats ptm{};
      return Read([&] { return app->GetPTMStats(ptm); }) && ptm.word0 == line.mark;
    }));
    EXPECT_EQ(1000 * mark, Status().syncRateDown);
    EXPECT_EQ(logged, log.Take());
  }
  EXPECT_EQ(0u, events.Count("monitor timeout H"));
}

// A packet of another type ends the poll where it is; the records read
// before it are kept, those after it keep their last values, and the next
// poll starts from the line status again.
TEST_F(LineStatusPoll, PacketOfAnotherTypeEndsThePoll) {
  ChipLine first;
  first.mark = 1;
  first.profile = 4;  // 12A
  Serve(first);

  Advance(GetLineStatusApp::kPeriodMs);
  ChipLine second;
  second.mark = 2;
  second.lineState = 2;
  second.profile = 7;  // 30A
  ChipRequest request = Expect(16);
  ASSERT_TRUE(opener.Send(GetValReply(request.sequence, 16, second.Value(16))));
  request = Expect(10);
  ASSERT_TRUE(opener.Send(GetValReply(request.sequence, 10, second.Value(10))));
  request = Expect(12);
  // A SetVal reply laid out like the awaited GetVal reply.
  ASSERT_TRUE(opener.Send(GetValReply(request.sequence, 12, second.Value(12), 8)));
  ExpectQuiet();
  EXPECT_EQ("GetLineStatus: err: Unexected reply type, received 8\n", log.Take());

  EXPECT_EQ(LineStateTraining, Status().lineState);
  VDSLProfileSettings profile = VDSLProfile8A;
  EXPECT_TRUE(Read([&] { return app->GetVDSLProfile(profile); }));
  EXPECT_EQ(VDSLProfile12A, profile);
  ptm_stats ptm{};
  EXPECT_TRUE(Read([&] { return app->GetPTMStats(ptm); }));
  EXPECT_EQ(1u, ptm.word0);

  Advance(GetLineStatusApp::kPeriodMs);
  Serve(second);
  EXPECT_TRUE(Read([&] { return app->GetVDSLProfile(profile); }));
  EXPECT_EQ(VDSLProfile30A, profile);
}

// Values the chip should not send change nothing they name: another
// framing code and a profile out of range keep the last ones.
TEST_F(LineStatusPoll, FramingAndProfileOutOfRangeKeepTheLastValues) {
  ChipLine line;
  line.mark = 1;
  line.framing = 1;
  line.profile = 5;  // 12B
  Serve(line);
  Advance(GetLineStatusApp::kPeriodMs);
  line.mark = 2;
  line.framing = 3;
  line.profile = 8;
  rig.driverLoop.Run([&] { app->SetConvoDebug(true); });
  Serve(line);
  Layer2Framing framing = PTM;
  VDSLProfileSettings profile = VDSLProfile8A;
  EXPECT_TRUE(Read([&] { return app->GetLayer2Framing(framing); }));
  EXPECT_EQ(ATM, framing);
  EXPECT_TRUE(Read([&] { return app->GetVDSLProfile(profile); }));
  EXPECT_EQ(VDSLProfile12B, profile);
  const std::string logged = log.Take();
  EXPECT_NE(std::string::npos, logged.find("GetLineStatus: debug: framing 3 ignored\n")) << logged;
  EXPECT_NE(std::string::npos, logged.find("GetLineStatus: debug: VDSL profile 8 ignored\n")) << logged;
}

// A chip that does not answer: after 10 s the engine reports an unexpected
// timeout, which the monitor hears of; the records stay, and the next poll
// starts over.
TEST_F(LineStatusPoll, MissingReplyIsAnUnexpectedTimeout) {
  ChipLine line;
  line.mark = 1;
  line.lineState = 3;
  Serve(line);
  ASSERT_TRUE(LineUp());

  CaptureStdout out;
  Advance(GetLineStatusApp::kPeriodMs);
  Expect(16);
  Advance(GetLineStatusConversation::kReplyTimeoutMs - 1000);
  EXPECT_EQ(0u, events.Count("monitor timeout H"));
  Advance(1000);
  EXPECT_TRUE(events.WaitFor("monitor timeout H"));
  EXPECT_EQ(1u, out.Count("SocketIO H: unexpected timeout running GetLineStatus\n"));
  EXPECT_EQ(LineStateShowTime, Status().lineState);
  EXPECT_TRUE(LineUp());

  Advance(GetLineStatusApp::kPeriodMs);
  line.mark = 2;
  line.lineState = 4;
  Serve(line);
  EXPECT_FALSE(LineUp());
  EXPECT_EQ(1u, events.Count("monitor timeout H"));
}

// StartMonitoring polls at once, but never queues a second poll beside one
// that is queued or running.
TEST_F(LineStatusPoll, StartMonitoringPollsNowUnlessAPollRuns) {
  ChipLine line;
  line.mark = 1;
  Serve(line);
  rig.driverLoop.Run([&] { app->StartMonitoring(); });
  const ChipRequest request = Expect(16);
  rig.driverLoop.Run([&] {
    app->StartMonitoring();
    app->StartMonitoring();
  });
  ASSERT_TRUE(opener.Send(GetValReply(request.sequence, 16, line.Value(16))));
  line.mark = 2;
  Serve(line, 1);
  ExpectQuiet();
}

// With debug on, each line status read is logged.
TEST_F(LineStatusPoll, DebugLogsTheLineStatusRead) {
  rig.driverLoop.Run([&] { app->SetConvoDebug(true); });
  ChipLine line;
  line.mark = 1;
  line.lineState = 3;
  line.syncDown = 51200;
  line.syncUp = 1024;
  CaptureStdout out;
  Serve(line);
  EXPECT_EQ("GetLineStatus: debug: line state ShowTime, sync down 51200, sync up 1024\n", log.Take());
  rig.driverLoop.Run([&] { app->SetConvoDebug(false); });
  Advance(GetLineStatusApp::kPeriodMs);
  line.mark = 2;
  Serve(line);
  EXPECT_EQ("", log.Take());
}

}  // namespace
