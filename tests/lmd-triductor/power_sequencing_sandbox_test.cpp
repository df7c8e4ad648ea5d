// Power sequencing of the Triductor driver against the simulated board:
// one table of scenarios, each read from the board's request log (order
// and counts, delays within wide bounds), the notifications and the
// module state. The waits between steps are shortened; the counts of
// polls are the program's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lmd-triductor/power-fixture.h"
#include "messaging/event-loop-helpers.h"
#include "support/monitor-log.h"

namespace {

using kv_test::CaptureStdout;
using kvtest::PowerFixture;

// The power-up's and power-down's switching requests.
const std::vector<std::string> kPowerUp = {"3V3PowerSetMode 1", "1V2PowerSetMode 1", "12VPowerSetMode 1",
                                           "ResetModule false", "EnableEthernet true"};
const std::vector<std::string> kPowerDown = {"EnableEthernet false", "ResetModule true", "12VPowerSetMode 0",
                                             "1V2PowerSetMode 0", "3V3PowerSetMode 0"};
// POST result 1 with an empty text: notification 6, 1, "".
const char kPostPassed[] = "06 01 A0";

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Scenario {
  const char* name;
  // Rail scripts for the board, sent before anything else.
  std::vector<std::string> rails;
  // What the test does: "start", "stop", "state N" (wait for it), "up"
  // (wait for the end of a power-up: state 1).
  std::vector<std::string> actions;
  std::vector<std::string> switches;
  std::vector<std::string> posts;
  unsigned finalState;
  // Lines expected on standard output.
  std::vector<std::string> lines;
  // Nothing reached the chip.
  bool noFrames = false;
};

class PowerSequencing : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerSequencing, Scenario) {
  const Scenario& s = GetParam();
  CaptureStdout out;
  PowerFixture f;
  for (const std::string& rail : s.rails) ASSERT_NE(std::string::npos, f.bus.Call(rail).find("ok")) << rail;
  for (const std::string& action : s.actions) {
    if (action == "start") {
      f.Start();
    } else if (action == "stop") {
      f.Stop();
    } else if (action.compare(0, 6, "state ") == 0) {
      const unsigned state = static_cast<unsigned>(std::stoul(action.substr(6)));
      ASSERT_TRUE(f.WaitForState(state)) << action << ", state is " << f.State();
    } else if (action.compare(0, 4, "now ") == 0) {
      ASSERT_EQ(std::stoul(action.substr(4)), f.State()) << action;
    }
  }
  EXPECT_EQ(s.finalState, f.State());
  EXPECT_EQ(s.switches, f.Switches());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.posts, f.PostNotifications());
  for (const std::string& line : s.lines) EXPECT_NE(std::string::npos, out.Text().find(line)) << line;
  if (s.noFrames) {
    EXPECT_TRUE(f.chip->Frames().empty());
  }
}

const Scenario kScenarios[] = {
    {"AllOff", {}, {"start", "state 1"}, kPowerUp, {kPostPassed}, 1, {}},
    {"UnknownAtStart",
     {R"({"cmd": "rail", "rail": "1V2", "fault": "unknown", "count": 1})"},
     {"start", "now 5", "state 1"},
     Join({{"EnableEthernet false", "ResetModule true"}, kPowerUp}),
     {kPostPassed},
     1,
     {}},
    {"StopDuringPowerUp",
     {},
     {"start", "stop", "now 7", "state 0"},
     Join({kPowerUp, kPowerDown}),
     {},
     0,
     {},
     true},
    {"StartDuringPowerDown",
     {},
     {"start", "state 1", "stop", "now 4", "start", "now 6", "state 1"},
     Join({kPowerUp, kPowerDown, kPowerUp}),
     {kPostPassed},
     1,
     {}},
    // 12V is asked at the start, three times coming up and once On in
    // the rail pass; it drops out at the second settle check.
    {"DropInSettle",
     {R"({"cmd": "rail", "rail": "12V", "fault": "drop", "after": 6})"},
     {"start", "state 1"},
     Join({{"3V3PowerSetMode 1", "1V2PowerSetMode 1", "12VPowerSetMode 1", "EnableEthernet false",
            "ResetModule true", "1V2PowerSetMode 0", "3V3PowerSetMode 0"},
           kPowerUp}),
     {kPostPassed},
     1,
     {"Module ppp0: cannot start ignition"}},
    {"SecondStart",
     {},
     {"start", "state 1", "start", "now 1", "stop", "state 0", "start", "state 1"},
     Join({kPowerUp, kPowerDown, kPowerUp}),
     {kPostPassed},
     1,
     {}},
    {"StuckPoweringUp",
     {R"({"cmd": "rail", "rail": "1V2", "fault": "stuck", "count": 150})"},
     {"start", "state 1"},
     Join({{"3V3PowerSetMode 1", "1V2PowerSetMode 1", "TurnOffAllPower "}, kPowerUp}),
     {kPostPassed},
     1,
     {"Module ppp0: forcing a power cycle"}},
};

INSTANTIATE_TEST_SUITE_P(Board, PowerSequencing, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// The rails are switched on one per poll tick and the reset is released
// after the five settle waits: the delays, within wide bounds.
TEST(PowerTiming, StepsKeepTheirDelays) {
  PowerFixture f;
  f.Start();
  ASSERT_TRUE(f.WaitForState(1));
  double on3V3 = 0, on12V = 0, lastOn = 0, reset = 0, ethernet = 0;
  for (const kvtest::BoardRequest& r : f.BoardLog()) {
    if (r.request == "3V3PowerSetMode") on3V3 = r.t;
    if (r.request == "12VPowerSetMode") on12V = r.t;
    if (r.request.find("GetState") != std::string::npos && reset == 0) lastOn = r.t;
    if (r.request == "ResetModule") reset = r.t;
    if (r.request == "EnableEthernet") ethernet = r.t;
  }
  const kv::lmd::module::triductor::PowerTiming t = PowerFixture::FastTiming();
  // The board sees each request when it has crossed the relay and the hub,
  // so the gaps it measures may fall a little short of the driver's own:
  // each lower bound leaves a fifth of the delay for that.
  const double slack = 0.8;
  // Two rail ticks at least between the first and the last rail.
  EXPECT_GE(on12V - on3V3, slack * 2 * t.railPollMs / 1000.0);
  // Five settle waits between the last rail poll of the pass and the reset.
  EXPECT_GE(reset - on12V, slack * 5 * t.settleMs / 1000.0);
  EXPECT_LE(reset - lastOn, 1.0);
  EXPECT_GE(ethernet - reset, slack * t.stepMs / 1000.0);
  EXPECT_LE(ethernet - reset, 5.0);
}

// A malformed reply counts as Unknown and reaches the monitor log as the
// request's error line.
TEST(PowerFaults, MalformedReplyIsLogged) {
  kvtest::MonitorLog log;
  PowerFixture f;
  f.bus.Call(R"({"cmd": "rail", "rail": "3V3", "fault": "malformed", "after": 3, "count": 1})");
  f.Start();
  ASSERT_TRUE(f.WaitForState(1));
  EXPECT_NE(std::string::npos, log.Take().find("TarrowGet3V3State: err: Bad Message Received"));
}

// The power-up registers the module's port with the network-interface
// manager: "RegisterEthernet" for "eth1", then the static addressing.
TEST(PowerInterface, EthernetIsRegistered) {
  PowerFixture f;
  f.Start();
  ASSERT_TRUE(f.WaitForState(1));
  const std::vector<kvtest::BusRecord> requests = f.bus.RecordList("Interface");
  ASSERT_EQ(2u, requests.size());
  // "RegisterEthernet", 52, "VDSLBase", "eth1", true (msgpack, hex)
  EXPECT_EQ((std::vector<std::string>{"b0526567697374657245746865726e6574", "34", "a85644534c42617365",
                                      "a465746831", "c3"}),
            requests[0].elementsHex);
}

}  // namespace
