// The packet-session tracker of the Aztech driver: network-status lines of
// the module become host-side commands (run for real: ip, arp), requests to
// the network-interface manager, resolver files and the data-link state.

#include <algorithm>

#include "aztech-link-fixture.h"

namespace {

using aztech_test::AztechLinkTest;
using aztech_test::FileExists;
using aztech_test::Output;
using aztech_test::ReadFile;
using aztech_test::Shell;
using kv::lmd::PacketParameters;
using kv::lmd::module::aztech::Aztech;

using Lines = std::vector<std::string>;

const char kResolver[] = "/var/run/eth1.resolv";
const std::string kRepair[] = {"ip route del 10.255.255.252/30 dev eth1.191",
                               "arp -i eth1.255 -s 10.255.255.253 02:4b:56:41:5a:02"};
const std::string kPeerArp = "arp -i eth1 -s 10.255.255.240 02:4b:56:41:5a:02";

class AztechSessionTest : public AztechLinkTest {
 protected:
  void Configure(int protocol, int addressMode = 0) {
    PacketParameters p;
    p.connectionType = 1;
    p.protocol = protocol;
    p.vpi = 8;
    p.vci = 35;
    p.ipAddressMode = addressMode;
    p.staticAddress = "192.0.2.10";
    p.staticNetmask = "255.255.255.0";
    p.staticThirdAddress = "192.0.2.1";
    p.dhcpOption = "vendor";
    driverLoop.Run([&] { driver->GetPacketStream().SetParameters(p); });
  }

  // The commands one status line gave.
  Lines Feed(const std::string& line) {
    ClearCommands();
    driverLoop.Run([&] { driver->GetPacketStream().ParseLineStatus(line); });
    return Commands();
  }

  Lines InterfaceRequests() {
    Lines out = Requests("Interface");
    bus.Call(R"({"cmd": "clear"})");
    return out;
  }

  int LinkState() {
    int state = -1;
    driverLoop.Run([&] { state = driver->GetPacketStream().RequestDataLinkLayerStatus(); });
    return state;
  }

  unsigned long long BytesRx() {
    unsigned long long n = 0;
    driverLoop.Run([&] { n = driver->GetPacketStream().BytesRx(); });
    return n;
  }

  bool Queued() {
    bool queued = false;
    driverLoop.Run([&] { queued = driver->ApplicationSet().Conversation(&driver->GetPacketStream()) != nullptr; });
    return queued;
  }
};

Lines Join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Lines kRepairLines(std::begin(kRepair), std::end(kRepair));

TEST_F(AztechSessionTest, PppoeSessionUpChangeAndDown) {
  Configure(1);
  EXPECT_EQ(LinkState(), 2);
  bus.Call(R"({"cmd": "clear"})");
  EXPECT_EQ(Feed("ppp_0_8_35_1 1 10.1.2.3 100 10 200 20"), Join({{kPeerArp, "wake-ifaces"}, kRepairLines}));
  EXPECT_EQ(InterfaceRequests(),
            Lines{"[\"SetMode\" 52 \"om_static_ip\" true \"10.1.2.3\" \"255.255.255.255\" \"10.255.255.240\" true]"});
  EXPECT_EQ(LinkState(), 1);
  EXPECT_EQ(BytesRx(), 100u);
  // Statistics 18 to 21 are the session's counters.
  const char* counters[][2] = {{"18", "true 100"}, {"19", "true 10"}, {"20", "true 200"}, {"21", "true 20"}};
  for (const auto& c : counters)
    EXPECT_EQ(Ask([&](aztech_test::Packer& p) { p.pack_int(13).pack_int(std::atoi(c[0])); }), c[1]) << c[0];
  EXPECT_TRUE(Queued());
  EXPECT_NE(Output("ip neigh show 10.255.255.240 dev eth1").find("02:4b:56:41:5a:02 PERMANENT"), std::string::npos);

  // The same report: only the counters move.
  EXPECT_EQ(Feed("ppp_0_8_35_1\t1\t10.1.2.3\t150 10 200 20"), Lines{});
  EXPECT_EQ(BytesRx(), 150u);

  // Another address replaces the host address, and a new DNS retrieval
  // replaces the queued one.
  Shell("ip addr add 10.1.2.3/32 peer 10.255.255.240/32 dev eth1");
  EXPECT_EQ(Feed("ppp_0_8_35_1 1 10.1.2.4 150 10 200 20"),
            (Lines{"ip addr del 10.1.2.3/32 peer 10.255.255.240/32 dev eth1",
                   "ip addr add 10.1.2.4/32 peer 10.255.255.240/32 dev eth1", "wake-ifaces"}));
  const std::string addresses = Output("ip -4 addr show dev eth1");
  EXPECT_NE(addresses.find("inet 10.1.2.4 peer 10.255.255.240/32"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.1.2.3"), std::string::npos) << addresses;
  EXPECT_EQ(InterfaceRequests(), Lines{});

  // Down: the ARP entry and the host address go, the counters are zeroed.
  Shell(std::string("echo nameserver 1.1.1.1 > ") + kResolver);
  EXPECT_EQ(Feed("ppp_0_8_35_1 0 0.0.0.0 150 10 200 20"),
            (Lines{"arp -i eth1 -d 10.255.255.240", "ip addr del 10.1.2.4/32 peer 10.255.255.240/32 dev eth1",
                   "wake-ifaces"}));
  EXPECT_EQ(LinkState(), 2);
  EXPECT_EQ(BytesRx(), 0u);
  EXPECT_FALSE(Queued());
  EXPECT_FALSE(FileExists(kResolver));
  EXPECT_EQ(Output("ip -4 addr show dev eth1").find("10.1.2.4"), std::string::npos);
  EXPECT_EQ(Output("ip neigh show 10.255.255.240 dev eth1").find("PERMANENT"), std::string::npos);
}

// Lines that change nothing, before and while a session is up.
TEST_F(AztechSessionTest, IgnoresLinesOfOtherInterfacesShortOnesAndBadAddresses) {
  Configure(1);
  const char* ignored[] = {
      "ppp_0_8_35 1 10.1.2.3 1 2 3 4",           // without the trailing _1
      "ppp_0_8_35_10 1 10.1.2.3 1 2 3 4",        // only starts like the session
      "ppp_0_8_35_1 1 10.1.2.3 1 2 3",           // six words
      "ppp_0_8_35_1 1 1.2.3.4;touch${IFS}/tmp/x 1 2 3 4",
      "ppp_0_8_35_1 1 $(reboot) 1 2 3 4",
      "ppp_0_8_35_1 1 localhost 1 2 3 4",
      "ppp_0_8_35_1 1 module.invalid 1 2 3 4",
      "ppp_0_8_35_1 1 10.1.2 1 2 3 4",
      "",
  };
  bus.Call(R"({"cmd": "clear"})");
  for (const char* line : ignored) {
    EXPECT_EQ(Feed(line), Lines{}) << line;
    EXPECT_EQ(LinkState(), 2) << line;
  }
  EXPECT_EQ(InterfaceRequests(), Lines{});
  EXPECT_FALSE(FileExists("/tmp/x"));

  ASSERT_EQ(Feed("ppp_0_8_35_1 1 10.1.2.3 1 2 3 4").size(), 4u);
  InterfaceRequests();
  for (const char* line : {"ppp_0_8_35_1 1 $(reboot) 5 6 7 8", "ppp_0_8_35_1 0 evil;reboot 0 0 0 0"}) {
    EXPECT_EQ(Feed(line), Lines{}) << line;
    EXPECT_EQ(LinkState(), 1) << line;
    EXPECT_EQ(BytesRx(), 1u) << line;
  }
  EXPECT_EQ(InterfaceRequests(), Lines{});
}

struct RoutedCase {
  const char* what;
  int addressMode;
  const char* interfaceReply;  // the manager's answer, JSON
  Lines request;
  Lines commands;
};

TEST_F(AztechSessionTest, RoutedSessionAsksTheInterfaceManager) {
  const RoutedCase cases[] = {
      {"DHCP", 1, "[true]", {"[\"SetMode\" 52 \"om_dhcp\" \"vendor\"]"},
       Join({{kPeerArp, "wake-ifaces"}, kRepairLines})},
      {"static", 0, "[true]",
       {"[\"SetMode\" 52 \"om_static_ip\" true \"192.0.2.10\" \"255.255.255.0\" \"192.0.2.1\"]"},
       Join({{kPeerArp, "wake-ifaces"}, kRepairLines})},
      {"refused", 0, "[false]",
       {"[\"SetMode\" 52 \"om_static_ip\" true \"192.0.2.10\" \"255.255.255.0\" \"192.0.2.1\"]"}, kRepairLines},
  };
  for (const RoutedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Configure(2, c.addressMode);
    bus.Call(std::string(R"({"cmd": "script", "service": "Interface", "replies": [)") + c.interfaceReply + "]}");
    bus.Call(R"({"cmd": "clear"})");
    EXPECT_EQ(Feed("nas_0_8_35 1 192.0.2.10 4294967000 1 2 3"), c.commands);
    EXPECT_EQ(InterfaceRequests(), c.request);
    EXPECT_EQ(LinkState(), 1);
    // The 32-bit counter wraps; the 64-bit total goes on.
    EXPECT_EQ(Feed("nas_0_8_35 1 192.0.2.10 200 1 2 3"), Lines{});
    EXPECT_EQ(BytesRx(), 4294967296ull + 200);
    EXPECT_EQ(Feed("nas_0_8_35 0 192.0.2.10 200 1 2 3"), Lines{});
    EXPECT_EQ(LinkState(), 2);
    EXPECT_EQ(BytesRx(), 0u);
    EXPECT_EQ(InterfaceRequests(), Lines{});
  }
}

TEST_F(AztechSessionTest, BridgeSessionOnlyRepairsTheLinkAndFetchesDns) {
  Configure(4);
  bus.Call(R"({"cmd": "clear"})");
  EXPECT_EQ(Feed("nas_0_8_35 1 0.0.0.0 0 0 0 0"), kRepairLines);
  EXPECT_TRUE(Queued());
  Shell(std::string("echo nameserver 1.1.1.1 > ") + kResolver);
  EXPECT_EQ(Feed("nas_0_8_35 0 0.0.0.0 0 0 0 0"), Lines{});
  EXPECT_FALSE(Queued());
  // Its down deletes the resolver file its up had the DNS retrieval write.
  EXPECT_FALSE(FileExists(kResolver));
  EXPECT_EQ(InterfaceRequests(), Lines{});
}

TEST_F(AztechSessionTest, DataLinkStateNeedsAConfiguredSession) {
  PacketParameters p;
  p.SetToDisabled();
  p.protocol = 1;
  p.vpi = 8;
  p.vci = 35;
  driverLoop.Run([&] { driver->GetPacketStream().SetParameters(p); });
  Feed("ppp_0_8_35_1 1 10.1.2.3 1 2 3 4");
  EXPECT_EQ(LinkState(), 0);
}

TEST_F(AztechSessionTest, ResetTakesAnUpSessionDown) {
  Configure(1);
  Feed("ppp_0_8_35_1 1 10.1.2.3 1 2 3 4");
  ClearCommands();
  driverLoop.Run([&] { driver->GetPacketStream().ResetConnectedStatus(); });
  EXPECT_EQ(Commands(), (Lines{"arp -i eth1 -d 10.255.255.240",
                               "ip addr del 10.1.2.3/32 peer 10.255.255.240/32 dev eth1", "wake-ifaces"}));
  EXPECT_EQ(LinkState(), 2);
  EXPECT_EQ(BytesRx(), 0u);
  EXPECT_FALSE(Queued());
  // The next report of the same session brings it up again in full.
  EXPECT_EQ(Feed("ppp_0_8_35_1 1 10.1.2.3 1 2 3 4").size(), 4u);
}

// With the module powered and the channel up: the DNS retrieval runs over
// it, a power-down ends the session, and a datagram from the session's
// address reaches the module side and is answered from 10.255.255.240.
TEST_F(AztechSessionTest, LiveSessionOverThePoweredModule) {
  ASSERT_TRUE(Module(R"({"cmd": "set", "dns": {"ppp_0_8_35_1": "nameserver 192.0.2.53"}})")["ok"].boolean);
  EXPECT_EQ(Command(0), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning));
  EXPECT_EQ(Notification(), "6 1 \"\"");
  EXPECT_EQ(Notification(), "2 0 \"AztechApp\" true true");
  Configure(1);
  // Two quick address changes: each replaces the DNS retrieval queued
  // before it.
  driverLoop.Run([&] {
    auto& stream = driver->GetPacketStream();
    stream.ParseLineStatus("ppp_0_8_35_1 1 10.1.2.3 1 2 3 4");
    stream.ParseLineStatus("ppp_0_8_35_1 1 10.1.2.4 1 2 3 4");
    stream.ParseLineStatus("ppp_0_8_35_1 1 10.1.2.5 1 2 3 4");
  });
  ASSERT_TRUE(kv_test::WaitUntil([&] { return FileExists(kResolver); }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(ReadFile(kResolver), "nameserver 192.0.2.53\n");
  EXPECT_EQ(ReadFile("/tmp/ifev.eth1"), "1\n");
  EXPECT_TRUE(kv_test::WaitUntil([&] { return !Queued(); }));
  EXPECT_NE(ReadFile(wakeLog).find("wake-ifaces"), std::string::npos);

  // The address changes put the session's address on eth1; the module
  // side holds the peer address and a route back.
  ASSERT_NE(Output("ip -4 addr show dev eth1").find("inet 10.1.2.5 peer 10.255.255.240/32"), std::string::npos);
  const std::string ns = std::string("ip -n ") + kNamespace + " ";
  ASSERT_TRUE(Shell(ns + "addr add 10.255.255.240/32 dev eth1-peer") &&
              Shell(ns + "route add 10.1.2.5/32 dev eth1-peer"));
  const std::string answer = Output(
      std::string("ip netns exec ") + kNamespace + " " + KV_PYTHON +
      " -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind((\"10.255.255.240\",5300));"
      "s.settimeout(5);d,a=s.recvfrom(99);s.sendto(d,a);print(\"seen \"+a[0]+\"\\n\",end=\"\",flush=True)' & sleep 0.5; " +
      KV_PYTHON +
      " -c 'import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind((\"10.1.2.5\",0));s.settimeout(5);"
      "s.sendto(b\"q\",(\"10.255.255.240\",5300));d,a=s.recvfrom(99);print(\"reply \"+a[0]+\"\\n\",end=\"\",flush=True)'; wait");
  // The two sides print in either order.
  EXPECT_NE(answer.find("seen 10.1.2.5\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("reply 10.255.255.240\n"), std::string::npos) << answer;

  // Powering down ends the session for the router.
  ClearCommands();
  EXPECT_EQ(Command(1), "true");
  ASSERT_TRUE(WaitForState(Aztech::ModuleStateOff));
  const Lines down = Commands();
  EXPECT_NE(std::find(down.begin(), down.end(), "ip addr del 10.1.2.5/32 peer 10.255.255.240/32 dev eth1"),
            down.end());
  EXPECT_EQ(LinkState(), 2);
  EXPECT_FALSE(FileExists(kResolver));
  Shell(ns + "addr flush dev eth1-peer");
}

}  // namespace

