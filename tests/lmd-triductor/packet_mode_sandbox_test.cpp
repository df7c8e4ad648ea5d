// Packet mode through its life, in the sandbox: bound to a socket handler
// whose link is a socketpair, with the test playing the chip's side of the
// "EnableConnection" requests, the simulated bus's "Interface" answering
// the interface requests, the pppd stand-in on /usr/sbin and the real ip
// and tc shaping the stand-in's ppp0 through the ifb0 of the modprobe
// stand-in. A real driver gives the control sequence and the VLAN device
// names. The event threads' clock is moved on to reach the 20 s monitor.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "line-status-chip.h"
#include "lmd-triductor/lmd-triductor.h"
#include "lmd-triductor/packet-mode.h"
#include "socket/handler-rig.h"
#include "support/fake-bus.h"
#include "support/hex-bytes.h"
#include "support/packet-stand-ins.h"
#include "support/temp-dir.h"
#include "utils/process-utils.h"

namespace {

using namespace kv::lmd::module::triductor;
using kv::lmd::PacketParameters;
using kv::utils::eThread::SetClockOffsetMilliSeconds;
using kv_test::CaptureStdout;
using kv_test::EventLog;
using kv_test::FakeMonitor;
using kv_test::FakeOpener;
using kv_test::TestHandler;
using kv_test::WaitUntil;
using kvtest::BusHandler;
using kvtest::Output;
using kvtest::ReadFile;
using kvtest::ToHex;

const char kRuns[] = "/tmp/fake-pppd/runs";
const char kPppdLine[] = "/sbin/pppd file /tmp/ramdisk/options.ppp0";

// msgpack of the request elements as the simulated bus records them.
std::string S(const std::string& text) { return kvtest::MsgpackStrHex(text); }
using Elements = std::vector<std::string>;
// Small integers are one byte in msgpack: 35 is 0x35 = 53, the VLAN interface's key, 65 is 0x65 =
// 101, the VLAN id, and c3 is true.
const Elements kRegisterVlan101 = {S("RegisterVLAN"), "35", S("xDSL VLAN"), "65", "34", "05"};
const Elements kStaticNoAddress = {S("SetMode"), "35", S("om_static_ip"), "c3", S(""), S(""), S("")};
// 36 is 0x36 = 54, the key RequestDataLinkLayerKey gives while PPP is in use.
const Elements kRegisterPpp = {S("RegisterBasicInterface"), "36", S("xDSL PPP"), S("ppp0"), "05"};
const Elements kGetPppName = {S("GetInterfaceName"), "36"};
const Elements kDisableVlan = {S("SetMode"), "35", S("om_disabled")};
const Elements kDeleteVlan = {S("DeleteInterface"), "35"};

// Reads n bytes, highest first: 01 2C gives 1, then 1 << 8 | 0x2C = 300. The cast keeps bytes from
// 80 up from being sign-extended over the higher bits. The caller must make sure that offset + n
// lies within the string and that n is at most 4.
unsigned BE(const std::string& bytes, size_t offset, size_t n) {
  unsigned value = 0;
  for (size_t i = 0; i < n; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// The PPPoE settings most tests start from. The values come back in the expectations: vlanId 101
// in the device name eth1.101, PAP as the option refuse-chap, and the user name and password in
// their option lines.
PacketParameters Pppoe() {
  PacketParameters p;
  p.protocol = 1;
  p.vlanId = 101;
  p.pppMtu = 1492;
  p.pppAuthentication = kv::lmd::PacketModeAuthenticationPAP;
  p.pppUserName = "user";
  p.pppPassword = "pass";
  return p;
}

// Holds packet mode between a played chip and the simulated bus. The relay lives on busLoop; the
// driver, packet mode and the handler live on driverLoop, and the tests reach them through
// OnDriver or State so that they are touched on that loop alone. The chip side is played from the
// test's own thread through Record and EnableConnection, which block the test but not the loop.
class PacketModeLife : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::InstallPppd()) << "needs the sandbox with --overlay /usr/sbin";
    std::system("rm -rf /tmp/fake-pppd /tmp/fake-modprobe.log; mkdir -p /tmp/fake-pppd");
    // With no scripted replies, Interface requests get the default answer. A test that needs a
    // refusal or another name scripts again before it begins.
    ScriptInterface("[]");
    busLoop.Run([&] {
      relay = new BusHandler(*busLoop, context, bus.Base());
      relay->Bind("lmd-triductor");
    });
    // The driver and packet mode hold on to the relay, so this has to follow the step on busLoop
    // that makes it.
    driverLoop.Run([&] {
      driver = new Triductor("DSL", "DSL", "ppp0", *driverLoop, *relay);
      packetMode = new PacketMode(*driver, context, *driverLoop, "ppp0", 0, *relay);
      handler = new TestHandler("TriControl", debug, *driverLoop, monitor, false, false, false, packetiser, opener,
                                nullptr, context);
      handler->ApplicationBind(packetMode);
      handler->Start();
    });
    ASSERT_TRUE(events.WaitFor("monitor up TriControl"));
  }

  // Takes things down in the reverse order of their making: the handler that packet mode is bound
  // to, packet mode, the driver, and last the relay that both were given. Each object is deleted
  // on the loop it was made on.
  void TearDown() override {
    driverLoop.Run([&] {
      if (!handler) return;
      // Stop may need several calls before it reports true; moving uptime on by the stop limit
      // between them spares the test the real wait.
      for (int step = 0; step < 3 && !handler->Stop(); ++step) handler->uptime += TestHandler::kStopLimitSeconds;
      delete handler;
      delete packetMode;
      delete driver;
    });
    busLoop.Run([&] { delete relay; });
    // The offset is not part of the fixture object, so without this the next test would start with
    // a clock already moved on.
    SetClockOffsetMilliSeconds(0);
  }

  // "Interface" answers with `replies` in order, then [true, "ppp0"].
  void ScriptInterface(const std::string& replies) {
    bus.Call(R"({"cmd": "script", "service": "Interface", "replies": )" + replies +
             R"(, "default": [true, "ppp0"]})");
  }

  // Run has to return after the action is done, as callers capture locals by reference and read
  // the results straight afterwards.
  void OnDriver(std::function<void()> action) { driverLoop.Run(action); }

  unsigned State() {
    unsigned state = 99;
    driverLoop.Run([&] { state = packetMode->State(); });
    return state;
  }

  // State changes follow the chip's replies on the loop's thread, so a single look right after a
  // reply could come too early.
  bool WaitForState(unsigned state) {
    return WaitUntil([&] { return State() == state; }, std::chrono::milliseconds(5000));
  }

  // The next request at the chip: a SetVal of parameter 1 whose record is
  // returned; acknowledged with `ack` unless that is negative.
  std::string Record(int ack = 0) {
    // A SetVal is the byte 7, a two-byte length, a two-byte sequence number, a four-byte parameter
    // and then the record, which therefore starts at byte 9.
    const std::string bytes = opener.Receive();
    if (bytes.size() < 9 + kConnCfgSize || bytes[0] != 7) {
      ADD_FAILURE() << "no SetVal request: " << ToHex(bytes);
      return std::string();
    }
    // The length covers the four parameter bytes and the record, but not the five bytes before
    // them.
    EXPECT_EQ(BE(bytes, 1, 2), 4 + kConnCfgSize);
    EXPECT_EQ(BE(bytes, 5, 4), 1u) << "conn_cfg of packet index 0";
    if (ack >= 0) {
      // The reply echoes the request's sequence number, by which it is matched, and ends with the
      // status: 0 accepts the record and another value refuses it.
      std::string reply = {8, 0, 1, bytes[3], bytes[4], static_cast<char>(ack)};
      EXPECT_TRUE(opener.Send(reply));
    }
    return bytes.substr(9, kConnCfgSize);
  }

  // The chip takes a disabled record, then the wanted one, which is returned.
  std::string EnableConnection(const PacketParameters& p, Layer2Framing framing) {
    // The expected bytes come from ConnectionList itself, so this checks which records are sent,
    // in what order and with which framing, not how a record is encoded.
    EXPECT_EQ(ToHex(Record()), ToHex(ConnectionList(nullptr, framing, 0)[0].second)) << "disabled first";
    const std::string wanted = Record();
    EXPECT_EQ(ToHex(wanted), ToHex(ConnectionList(&p, framing, 0)[1].second));
    return wanted;
  }

  // Gives the requests recorded since the last bus.Clear(), in order; tests clear the bus first to
  // look at one step alone.
  std::vector<Elements> InterfaceRequests() {
    std::vector<Elements> out;
    for (const kvtest::BusRecord& r : bus.RecordList("Interface")) out.push_back(r.elementsHex);
    return out;
  }

  // Configured with `p`, packet mode started, the line up on PTM.
  void Begin(const PacketParameters& p) {
    // All three are needed before a connection is set up, and one action keeps the loop from
    // handling anything between them.
    OnDriver([&] {
      packetMode->Configure(&debug, p);
      packetMode->StartPacketMode();
      packetMode->NotifyLineStatus(true, PTM);
    });
  }

  // Up to state 2 with `p` on a PTM line, pppd running.
  void UpToPppd(const PacketParameters& p) {
    Begin(p);
    EnableConnection(p, PTM);
    ASSERT_TRUE(WaitForState(PacketMode::kPppStarted));
    ASSERT_TRUE(WaitUntil([&] { return access("/tmp/fake-pppd/ip-up", F_OK) == 0; },
                          std::chrono::milliseconds(5000)))
        << "the stand-in ran ip-up";
  }

  // Moves the event threads' clock on by one monitor period.
  void MonitorPeriod() {
    // The offset is set, not added to, so it is summed up here: with a period of 20 s the second
    // call must set 40000, as 20000 again would move nothing.
    offset += PacketMode::kMonitorPeriodMs;
    SetClockOffsetMilliSeconds(offset);
    OnDriver([] {});
  }

  void KillPppd() {
    std::system("kill -9 $(cat /tmp/fake-pppd/pid)");
    ASSERT_TRUE(WaitUntil([] { return kv::orn::check_process(kPppdLine) == 0; }));
  }

  kvtest::FakeBus bus;
  zmq::context_t context;
  kv_test::Loop busLoop;
  kv_test::Loop driverLoop;
  // Plain pointers, because these objects must be made and deleted on their loops and not by the
  // fixture's constructor and destructor.
  BusHandler* relay = nullptr;
  Triductor* driver = nullptr;
  PacketMode* packetMode = nullptr;
  // Must stay before monitor, which is built with a reference to it.
  EventLog events;
  FakeMonitor monitor{events};
  // SOCK_SEQPACKET keeps message boundaries, so one Receive yields one whole request.
  FakeOpener opener{SOCK_SEQPACKET, "chip"};
  kv::socket::utils::AllDataPacketiser packetiser;
  // Configure is given the address of this flag, so it has to outlive packet mode.
  bool debug = false;
  TestHandler* handler = nullptr;
  uint32_t offset = 0;
};

// Follows one PPPoE link through its life: pppd started, session reported, traffic shaped, pppd
// killed, everything taken down.
TEST_F(PacketModeLife, PppoeComesUpIsShapedAndTheMonitorFindsPppdGone) {
  EXPECT_EQ(ReadFile("/tmp/fake-modprobe.log"), "ifb numifbs=1\nifb numifbs=1\n") << "driver and packet mode";
  UpToPppd(Pppoe());
  EXPECT_EQ(InterfaceRequests(), (std::vector<Elements>{kRegisterVlan101, kStaticNoAddress, kRegisterPpp}));
  EXPECT_EQ(ReadFile(kRuns), std::string(kPppdLine) + "\n");
  const std::string options = ReadFile("/tmp/fake-pppd/options");
  EXPECT_EQ(options, ReadFile("/tmp/ramdisk/options.ppp0"));
  EXPECT_NE(options.find("\neth1.101\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\nrefuse-chap\nuser \"user\"\npassword \"pass\"\n"), std::string::npos) << options;
  OnDriver([&] {
    // A running pppd does not yet count as a service; that takes the session report below,
    // although the key is already that of the PPP interface.
    EXPECT_EQ(packetMode->RequestDataLinkLayerStatus(), kv::orn::service_not_up);
    EXPECT_EQ(packetMode->RequestDataLinkLayerKey(), 54);
  });

  bus.Clear();
  OnDriver([&] { packetMode->NotifyPacketSessionState(true); });
  EXPECT_EQ(State(), PacketMode::kUp);
  EXPECT_EQ(InterfaceRequests(), (std::vector<Elements>{kGetPppName}));
  const std::string classes = Output("tc class show dev ifb0");
  EXPECT_NE(classes.find("class htb 1:1 root rate 20Mbit ceil 50Mbit"), std::string::npos) << classes;
  EXPECT_NE(classes.find("class htb 1:10 parent 1:1 prio 0 rate 20Mbit ceil 50Mbit"), std::string::npos) << classes;
  OnDriver([&] { EXPECT_EQ(packetMode->RequestDataLinkLayerStatus(), kv::orn::service_up); });

  // The monitor sees pppd running, then gone.
  bus.Clear();
  // The first period runs with pppd alive and must leave the link up; the second, after the kill,
  // must take it down.
  MonitorPeriod();
  EXPECT_EQ(State(), PacketMode::kUp);
  KillPppd();
  MonitorPeriod();
  // Record also acknowledges the request, and the state goes to idle once that reply is in.
  EXPECT_EQ(ToHex(Record()), ToHex(ConnectionList(nullptr, PTM, 0)[0].second)) << "the disabling record";
  EXPECT_TRUE(WaitForState(PacketMode::kIdle));
  EXPECT_EQ(InterfaceRequests(), (std::vector<Elements>{kDisableVlan, kDeleteVlan}));
  OnDriver([&] { EXPECT_EQ(packetMode->RequestDataLinkLayerKey(), 50); });

  // A late session report shapes and asks nothing.
  bus.Clear();
  OnDriver([&] { packetMode->NotifyPacketSessionState(true); });
  EXPECT_EQ(State(), PacketMode::kIdle);
  EXPECT_TRUE(InterfaceRequests().empty());
}

TEST_F(PacketModeLife, AfterALineDropTheNextShowTimeBringsTheLinkBack) {
  UpToPppd(Pppoe());
  OnDriver([&] { packetMode->NotifyLineStatus(false, PTM); });
  // Checked without waiting: pppd has to be gone by the time NotifyLineStatus returns.
  EXPECT_EQ(kv::orn::check_process(kPppdLine), 0) << "pppd stopped";
  Record();
  EXPECT_TRUE(WaitForState(PacketMode::kIdle));
  std::system("rm -f /tmp/fake-pppd/ip-up");
  OnDriver([&] { packetMode->NotifyLineStatus(true, PTM); });
  EnableConnection(Pppoe(), PTM);
  ASSERT_TRUE(WaitForState(PacketMode::kPppStarted));
  // The second start uses the same command line, so two equal lines prove that pppd was run again.
  const std::string twice = std::string(kPppdLine) + "\n" + kPppdLine + "\n";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(kRuns) == twice; })) << ReadFile(kRuns);
}

TEST_F(PacketModeLife, AFramingThatChangesAtShowTimeReachesTheChip) {
  PacketParameters p = Pppoe();
  p.vlanId = 0;
  Begin(p);
  // Leaving the request unanswered keeps it running while the framing changes.
  EXPECT_EQ(ToHex(Record(-1)), ToHex(ConnectionList(nullptr, PTM, 0)[0].second));
  // The framing read after the line state: the request that runs ends at
  // its reply and sends nothing more; the next is on ATM.
  OnDriver([&] { packetMode->NotifyLineStatus(true, ATM); });
  // A hand-made acknowledgement with sequence number 0, that of the first request sent on this
  // link.
  EXPECT_TRUE(opener.Send(std::string{8, 0, 1, 0, 0, 0}));
  const std::string wanted = EnableConnection(p, ATM);
  EXPECT_EQ(static_cast<unsigned char>(wanted[1]), 1) << "ATM";
  // No VLAN id is configured, so the number is made from the index: 0 + 1 = 1, which is also the
  // suffix of the device eth1.1 below.
  EXPECT_EQ(BE(wanted, 25, 2), 1u) << "VLAN index + 1";
  ASSERT_TRUE(WaitForState(PacketMode::kPppStarted));
  EXPECT_NE(ReadFile("/tmp/ramdisk/options.ppp0").find("\neth1.1\n"), std::string::npos);
}

TEST_F(PacketModeLife, BridgeWithTheVlanRefusedJoinsTheBaseInterface) {
  // The first Interface request is RegisterVLAN, so this one reply refuses the VLAN and the
  // requests after it get the default answer.
  ScriptInterface("[[false]]");
  PacketParameters p;
  p.protocol = 4;
  p.vlanId = 101;
  Begin(p);
  EnableConnection(p, PTM);
  ASSERT_TRUE(WaitForState(PacketMode::kUp));
  // 34 is 52, the base interface that RegisterVLAN named as well. ccc8 is 200: values above 127 do
  // not fit msgpack's one-byte form and take the prefix cc.
  const Elements add = {S("AddInterfaceToBridge"), "34", "ccc8"};
  EXPECT_EQ(InterfaceRequests(), (std::vector<Elements>{kRegisterVlan101, add}));
  OnDriver([&] { EXPECT_EQ(packetMode->RequestDataLinkLayerKey(), 200); });
  EXPECT_EQ(access(kRuns, F_OK), -1) << "no pppd for a bridge";

  bus.Clear();
  OnDriver([&] { packetMode->StopPacketMode(); });
  const Elements remove = {S("RemoveInterfaceFromBridge"), "34", "ccc8"};
  // No VLAN was registered, so there is none to disable or delete; leaving the bridge is the whole
  // of the interface work.
  EXPECT_EQ(InterfaceRequests(), (std::vector<Elements>{remove}));
  Record();
  EXPECT_TRUE(WaitForState(PacketMode::kIdle));
}

TEST_F(PacketModeLife, StaticIpAddressesTheVlanInterface) {
  PacketParameters p;
  p.protocol = 2;
  p.vlanId = 101;
  p.staticAddress = "192.0.2.2";
  p.staticNetmask = "255.255.255.0";
  p.staticThirdAddress = "192.0.2.1";
  Begin(p);
  EnableConnection(p, PTM);
  ASSERT_TRUE(WaitForState(PacketMode::kUp));
  // The same SetMode as in kStaticNoAddress, with the three addresses filled in. There is no PPP
  // interface, so the link is up without a session report and its key stays 53, the VLAN's.
  const Elements addressed = {S("SetMode"), "35", S("om_static_ip"), "c3", S("192.0.2.2"), S("255.255.255.0"),
                              S("192.0.2.1")};
  EXPECT_EQ(InterfaceRequests(), (std::vector<Elements>{kRegisterVlan101, addressed}));
  OnDriver([&] {
    EXPECT_EQ(packetMode->RequestDataLinkLayerKey(), 53);
    EXPECT_EQ(packetMode->RequestDataLinkLayerStatus(), kv::orn::service_up);
  });
}

TEST_F(PacketModeLife, AnInterfaceNameThatIsNotPlainIsNotShaped) {
  // The replies go in order to RegisterVLAN, SetMode, RegisterBasicInterface and GetInterfaceName,
  // so the odd name is the answer to the fourth.
  ScriptInterface(R"([[true], [true], [true], [true, "ppp0;touch /tmp/reboot"]])");
  UpToPppd(Pppoe());
  CaptureStdout out;
  OnDriver([&] { packetMode->NotifyPacketSessionState(true); });
  EXPECT_NE(out.Text().find("Could not get name so could not shape\n"), std::string::npos);
  EXPECT_EQ(Output("tc qdisc show dev ppp0").find("ingress"), std::string::npos);
  // This file would exist if the name had been put into a shell command, since the part after the
  // semicolon would have run.
  EXPECT_EQ(access("/tmp/reboot", F_OK), -1);
}

TEST_F(PacketModeLife, AnOptionsFileThatCannotBeWrittenStartsNoPppd) {
  PacketParameters p = Pppoe();
  // The line break would turn one option into two lines of the options file, and packet mode then
  // writes no file at all.
  p.pppoeServiceName = "isp\nplugin /tmp/e.so";
  CaptureStdout out;
  Begin(p);
  EnableConnection(p, PTM);
  ASSERT_TRUE(WaitUntil([&] { return out.Text().find("options file not written") != std::string::npos; }));
  // The chip has taken both records, but without an options file the state stops short of
  // kPppStarted.
  EXPECT_EQ(State(), PacketMode::kConfiguring);
  EXPECT_EQ(access(kRuns, F_OK), -1) << "no pppd";
  // The session report of state 1 does nothing.
  bus.Clear();
  OnDriver([&] { packetMode->NotifyPacketSessionState(true); });
  EXPECT_EQ(State(), PacketMode::kConfiguring);
}

TEST_F(PacketModeLife, ConfigurationsReplacingARunningRequestAreFreed) {
  PacketParameters p = Pppoe();
  Begin(p);
  Record(-1);
  // Each replaces the request before; the first runs, the others only wait.
  for (unsigned mtu = 1400; mtu < 1410; ++mtu) {
    p.pppMtu = mtu;
    OnDriver([&] { packetMode->Configure(&debug, p); });
  }
  // Ends the held request; what follows must be the newest configuration, the one with MTU 1409,
  // and none of the nine before it.
  EXPECT_TRUE(opener.Send(std::string{8, 0, 1, 0, 0, 0}));
  EnableConnection(p, PTM);
  ASSERT_TRUE(WaitForState(PacketMode::kPppStarted));
  EXPECT_NE(ReadFile("/tmp/ramdisk/options.ppp0").find("\nmtu 1409\n"), std::string::npos);
  // A request refused by the chip stays with packet mode until it is
  // replaced; LeakSanitizer sees the rest.
  p.pppMtu = 1300;
  OnDriver([&] { packetMode->Configure(&debug, p); });
  Record(1);
}

// Defaults given through Configure must count as a configuration, even though they equal the
// parameters packet mode could be holding already.
TEST_F(PacketModeLife, AFirstConfigurationEqualToTheDefaultsStarts) {
  OnDriver([&] {
    packetMode->StartPacketMode();
    packetMode->NotifyLineStatus(true, PTM);
    EXPECT_FALSE(packetMode->AbleToStart()) << "not configured";
    packetMode->Configure(&debug, PacketParameters());
    EXPECT_TRUE(packetMode->AbleToStart());
  });
  // The disabled record and then the wanted one, both acknowledged.
  Record();
  Record();
  ASSERT_TRUE(WaitForState(PacketMode::kPppStarted));
  // A configuration without a connection stops it, with the disable
  // request.
  PacketParameters off;
  off.connectionType = kv::lmd::PacketLinkConnectionNone;
  OnDriver([&] { packetMode->Configure(&debug, off); });
  // The state is kStopped while the disable request waits for the chip, and kIdle after its
  // acknowledgement.
  EXPECT_EQ(State(), PacketMode::kStopped);
  Record();
  EXPECT_TRUE(WaitForState(PacketMode::kIdle));
}

}  // namespace
