// Module commands 0 and 1 of the Aztech driver against the simulated
// module: power through "BSP", the host side of the point-to-point link,
// the wait for the control port, the self-test, and the state table of
// overlapping starts and stops.

#include "aztech-link-fixture.h"

namespace {

using aztech_test::AztechLinkTest;
using aztech_test::Output;
using aztech_test::Packer;
using kv::lmd::module::aztech::Aztech;

const char kUnknown[] = "true 1 \"Unknown state\"";
const char kOff[] = "true 0 \"\"";
const char kRunning[] = "true 2 \"Mode not configured\"";

// The host-link set-up as the driver runs it, byte for byte.
const std::vector<std::string> kLinkCommands = {
    "ifconfig eth1 down",
    "ip link set eth1 address 02:4b:56:41:5a:01",
    "ifconfig eth1 0.0.0.0 up",
    "ethtool -s eth1 autoneg off speed 100 duplex full",
    "ip link add link eth1 name eth1.191 type vlan id 191",
    "ip link set eth1.191 up",
    "ip addr add 10.255.255.254/30  dev eth1.191",
    "ip route del 10.255.255.252/30  dev eth1.191",
    "ip link add link eth1 name eth1.255 type vlan id 255",
    "ip link set eth1.255 up",
    "ip addr add 10.255.255.254/30  dev eth1.255",
    "arp -s 10.255.255.253 02:4b:56:41:5a:02",
};

TEST_F(AztechLinkTest, PowerUpSetsUpTheLinkAndOpensTheChannel) {
  EXPECT_EQ(Status(), kUnknown);
  EXPECT_EQ(Command(0), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning)) << State();
  EXPECT_EQ(Notification(), "6 1 \"\"");
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");
  EXPECT_EQ(Status(), kRunning);

  EXPECT_EQ(Commands(), kLinkCommands);
  EXPECT_NE(Output("ip link show dev eth1").find("link/ether 02:4b:56:41:5a:01"), std::string::npos);
  for (const char* vlan : {"eth1.191", "eth1.255"})
    EXPECT_NE(Output(std::string("ip -4 addr show dev ") + vlan).find("inet 10.255.255.254/30"), std::string::npos)
        << vlan;
  EXPECT_EQ(Output("ip route show dev eth1.191"), "");
  const std::string neighbour = Output("ip neigh show 10.255.255.253");
  EXPECT_NE(neighbour.find("dev eth1.255 lladdr 02:4b:56:41:5a:02 PERMANENT"), std::string::npos) << neighbour;
  EXPECT_EQ(Requests("Interface"),
            (std::vector<std::string>{"[\"RegisterEthernet\" 52 \"VDSLBase\" \"eth1\" true \"02:4b:56:41:5a:01\"]",
                                      "[\"SetMode\" 52 \"om_static_ip\" true \"0.0.0.0\" \"0.0.0.0\" \"0.0.0.0\"]"}));
  // The probe, the self-test and the channel: three connections; the
  // channel got its hello and stays.
  EXPECT_TRUE(WaitForModule("connect 3"));
  EXPECT_EQ(ModuleCount("close 1"), 1u);
  // From an unknown state the module is first powered off.
  std::vector<std::string> bsp;
  for (const std::string& line : ModuleRecords())
    if (line.rfind("bsp Power", 0) == 0) bsp.push_back(line);
  EXPECT_EQ(bsp, (std::vector<std::string>{"bsp PowerOff", "bsp PowerOn"}));

  EXPECT_EQ(Command(1), "true");
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" false true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateOff));
  EXPECT_EQ(Status(), kOff);
  EXPECT_EQ(Module(R"({"cmd": "state"})")["powered"].boolean, false);
  // A second power-up publishes no second self-test result.
  EXPECT_EQ(Command(0), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");
  EXPECT_EQ(Notification(500), "none");
}

// Commands 0 and 1 while the sequencers run; the module status follows.
TEST_F(AztechLinkTest, OverlappingStartsAndStops) {
  // Start twice: one power-on request.
  EXPECT_EQ(Command(0), "true");
  EXPECT_EQ(Command(0), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
  EXPECT_EQ(ModuleCount("bsp PowerOn"), 1u);
  EXPECT_EQ(Notification(), "6 1 \"\"");
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");

  // A start while powering down powers up again once the power-down ends.
  EXPECT_EQ(Command(1), "true");
  EXPECT_EQ(Status(), "true 1 \"Powering down\"");
  EXPECT_EQ(Command(0), "true");
  EXPECT_EQ(State(), Aztech::ModuleStatePoweringDownThenUp);
  EXPECT_EQ(Status(), "true 1 \"Powering up\"");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
  EXPECT_EQ(ModuleCount("bsp PowerOn"), 2u);
  EXPECT_EQ(ModuleCount("bsp PowerOff"), 2u);

  // A stop while powering up lets the starter finish, then powers down
  // without starting the channel.
  EXPECT_EQ(Command(1), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateOff));
  while (Notification(300) != "none") {
  }
  EXPECT_EQ(Command(0), "true");
  EXPECT_EQ(State(), Aztech::ModuleStatePoweringUp);
  EXPECT_EQ(Command(1), "true");
  EXPECT_EQ(State(), Aztech::ModuleStatePoweringUpThenDown);
  EXPECT_EQ(Status(), "true 1 \"Powering down\"");
  // A second command of the other kind cancels the pending one.
  EXPECT_EQ(Command(0), "true");
  EXPECT_EQ(State(), Aztech::ModuleStatePoweringUp);
  EXPECT_EQ(Command(1), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateOff));
  EXPECT_EQ(Notification(500), "none");
  EXPECT_EQ(ModuleCount("bsp PowerOn"), 3u);
  EXPECT_EQ(Status(), kOff);
}

struct BoardCase {
  const char* what;
  const char* bsp;
  const char* logLine;
  const char* selfTest;
};

// A board that misbehaves: the state still moves on, with an error line.
TEST_F(AztechLinkTest, BoardThatDoesNotFollow) {
  const BoardCase cases[] = {
      {"never powers on", "never_on", "AZTechStarter: err: Unable to power up module",
       "6 0 \"Unable to connect to the application port\""},
      {"answers IsPowered empty", "empty", "BoardSupportModuleIsPowered: err: IsPowered - BAD MESSAGE RECEIVED",
       "6 0 \"Unable to connect to the application port\""},
  };
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(c.what);
    monitor.Take();
    ASSERT_TRUE(Module(std::string(R"({"cmd": "set", "bsp": ")") + c.bsp + "\"}")["ok"].boolean);
    EXPECT_EQ(Command(0), "true");
    ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
    EXPECT_NE(monitor.Take().find(c.logLine), std::string::npos);
    // The self-test of the first power-up only.
    if (&c == &cases[0]) {
      EXPECT_EQ(Notification(), c.selfTest);
    }
    EXPECT_EQ(Command(1), "true");
    ASSERT_TRUE(WaitForState(Aztech::ModuleStateOff));
    ASSERT_TRUE(Module(R"({"cmd": "set", "bsp": "normal"})")["ok"].boolean);
  }

  // A module that stays powered: the error line after the polls, and off.
  EXPECT_EQ(Command(0), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
  ASSERT_TRUE(Module(R"({"cmd": "set", "bsp": "never_off"})")["ok"].boolean);
  monitor.Take();
  EXPECT_EQ(Command(1), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateOff));
  EXPECT_NE(monitor.Take().find("AZTechStarter: err: Unable to power down module"), std::string::npos);
  EXPECT_EQ(Module(R"({"cmd": "state"})")["powered"].boolean, true);
}

TEST_F(AztechLinkTest, PassThroughModePowersUpWithoutTheChannel) {
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(7).pack_int(3); }), "true");
  EXPECT_EQ(Command(0), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
  EXPECT_EQ(Notification(), "6 1 \"\"");
  EXPECT_EQ(Notification(1000), "none");
  EXPECT_EQ(Status(), "true 4 \"Unknown passthrough status\"");
  // Leaving pass-through starts it.
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(7).pack_int(0); }), "true");
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");
}

TEST_F(AztechLinkTest, SessionStateCommandRepairsTheLinkRouting) {
  const std::vector<std::string> repair = {"ip route del 10.255.255.252/30 dev eth1.191",
                                           "arp -i eth1.255 -s 10.255.255.253 02:4b:56:41:5a:02"};
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(6).pack_unsigned_int(0).pack_true(); }), "true");
  EXPECT_EQ(Commands(), repair);
  ClearCommands();
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(6).pack_unsigned_int(1).pack_false(); }), "false");
  EXPECT_EQ(Commands(), repair);
}

// ---- faults of the control port

TEST_F(AztechLinkTest, ClosedPortFailsTheSelfTestThenTheChannelOpensWithIt) {
  ASSERT_TRUE(Module(R"({"cmd": "set", "port": "refuse"})")["ok"].boolean);
  monitor.Take();
  EXPECT_EQ(Command(0), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
  EXPECT_EQ(Notification(), "6 0 \"Unable to connect to the application port\"");
  EXPECT_EQ(Status(), kRunning);
  EXPECT_EQ(ModuleCount("listen"), 0u);
  ASSERT_TRUE(Module(R"({"cmd": "set", "port": "open"})")["ok"].boolean);
  // The channel's next attempt, up to 10 s later.
  EXPECT_EQ(Notification(15000), "2 0 \"AztechApp\" true true");
  EXPECT_TRUE(WaitForModule("connect 1"));
}

TEST_F(AztechLinkTest, PortThatAnswersNoSynKeepsTheCommandEndpointServing) {
  ASSERT_TRUE(Module(R"({"cmd": "set", "syn": "drop"})")["ok"].boolean);
  EXPECT_EQ(Command(0), "true");
  // Each probe gives up after a second; the endpoint answers between them.
  for (int i = 0; i < 6; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string status = Status();
    EXPECT_NE(status, "no reply");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
  EXPECT_EQ(Notification(), "6 0 \"Unable to connect to the application port\"");
}

TEST_F(AztechLinkTest, DroppedConnectionIsReopenedAndGreetedAgain) {
  EXPECT_EQ(Command(0), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
  EXPECT_EQ(Notification(), "6 1 \"\"");
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");
  ASSERT_TRUE(WaitForModule("connect 3"));
  ASSERT_TRUE(Module(R"({"cmd": "drop"})")["ok"].boolean);
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" false true");
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");
  EXPECT_TRUE(WaitForModule("connect 4"));
}

}  // namespace

