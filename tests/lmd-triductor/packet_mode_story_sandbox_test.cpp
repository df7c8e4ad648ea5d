// The data link of the Triductor driver coming up, in the sandbox, against
// the simulated bus, board and chip: module commands 7 (packet mode), 8
// (the connection) and 0 (power up) on the command endpoint; at ShowTime
// the chip is sent the disabled, then the wanted connection record; the
// VLAN and PPP interfaces are registered with "Interface"; the pppd
// stand-in runs; command 6 has ppp0 shaped through ifb0; the monitor finds
// a pppd that was killed; and the link comes back after a line drop and
// after a power cycle in ShowTime.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <msgpack.hpp>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lmd-triductor/packet-mode.h"
#include "power-fixture.h"
#include "support/module-command-client.h"
#include "support/packet-stand-ins.h"
#include "utils/process-utils.h"

namespace {

using namespace kv::lmd::module::triductor;
using kv::utils::eThread::SetClockOffsetMilliSeconds;
using kv_test::WaitUntil;
using kvtest::Output;
using kvtest::ReadFile;
using kvtest::ToHex;
using Elements = std::vector<std::string>;

std::string S(const std::string& text) { return kvtest::MsgpackStrHex(text); }

const char kPppdLine[] = "/sbin/pppd file /tmp/ramdisk/options.ppp0";

// Command 8 for packet index 0: PPPoE on PTM, VLAN 101, PAP.
std::string ConfigurePppoe(int protocol = 1) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pack(buffer);
  pack.pack(8);
  pack.pack(0);
  pack.pack_array(23);
  pack.pack(1);             // connection wanted
  pack.pack(std::string("DSL"));
  pack.pack(0);             // VPI
  pack.pack(0);             // VCI
  pack.pack(101);           // VLAN
  pack.pack(0);             // category
  pack.pack(protocol);
  pack.pack(0);             // encapsulation
  for (int i = 0; i < 4; ++i) pack.pack(0);
  pack.pack(0);             // static addressing
  pack.pack(std::string("192.0.2.2"));
  pack.pack(std::string("255.255.255.0"));
  pack.pack(std::string("192.0.2.1"));
  pack.pack(std::string(""));
  pack.pack(false);
  pack.pack(1492);          // MTU
  pack.pack(1);             // PAP
  pack.pack(std::string("user@isp"));
  pack.pack(std::string("secret"));
  pack.pack(std::string(""));
  return std::string(buffer.data(), buffer.size());
}

// Switches the chip's line on or off (SetVal 29) from a socket of the
// test's own on eth1, as the host's line enable would: the line drops, or
// trains again, under the driver, which hears of it from its poll.
void SwitchChipLine(bool on) {
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(0x8889));
  ASSERT_GE(fd, 0);
  sockaddr_ll to = {};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(0x8889);
  to.sll_ifindex = static_cast<int>(if_nametoindex("eth1"));
  to.sll_halen = 6;
  for (int i = 0; i < 6; ++i) to.sll_addr[i] = TRI_MAC[i];
  // SetVal, 5 bytes, a sequence of the test's own, parameter 29.
  const unsigned char request[] = {7, 0, 5, 0x77, 0x77, 0, 0, 0, 29, static_cast<unsigned char>(on ? 1 : 0)};
  EXPECT_EQ(sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof request));
  close(fd);
}

size_t Count(const std::vector<std::string>& all, const std::string& one) {
  return static_cast<size_t>(std::count(all.begin(), all.end(), one));
}

class PacketStory : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::InstallPppd()) << "needs the sandbox with --overlay /usr/sbin";
    std::system("rm -rf /tmp/fake-pppd; mkdir -p /tmp/fake-pppd");
    // The firmware image the upload opens: its probe then finds the chip's
    // firmware running, and the line is switched on after every power-up.
    std::ofstream("/etc/g2_cpe.bin") << "image";
    f.bus.Call(R"({"cmd": "script", "service": "Interface", "replies": [], "default": [true, "ppp0"]})");
  }

  void TearDown() override { SetClockOffsetMilliSeconds(0); }

  std::string Ask(const std::string& request) { return client.AskFrames({request}); }
  std::string AskHex(const std::string& hex) { return client.Ask(hex); }

  // The conn_cfg records the chip has taken, in order, as hex.
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    for (const auto& frame : f.chip->Frames()) {
      std::string bytes;
      for (size_t i = 0; i + 1 < frame.second.size(); i += 2)
        bytes += static_cast<char>(std::strtoul(frame.second.substr(i, 2).c_str(), nullptr, 16));
      if (frame.first != 0x8889 || bytes.size() < 9 + kConnCfgSize || bytes[0] != 7) continue;
      if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0 || bytes[8] != 1) continue;
      out.push_back(ToHex(bytes.substr(9, kConnCfgSize)));
    }
    return out;
  }

  // The line switches (SetVal 29) the chip has taken from the driver, in
  // order: true for on.
  std::vector<bool> LineSwitches() {
    std::vector<bool> out;
    for (const auto& frame : f.chip->Frames()) {
      const std::string& hex = frame.second;
      if (frame.first != 0x8889 || hex.size() < 20 || hex.compare(0, 6, "070005") != 0) continue;
      if (hex.compare(10, 8, "0000001d") != 0) continue;
      out.push_back(hex.compare(18, 2, "00") != 0);
    }
    return out;
  }

  std::vector<std::string> Expected(Layer2Framing framing, int protocol = 1) {
    kv::lmd::PacketParameters p;
    p.description = "DSL";
    p.vlanId = 101;
    p.protocol = protocol;
    const auto list = ConnectionList(&p, framing, 0);
    return {ToHex(list[0].second), ToHex(list[1].second)};
  }

  std::vector<Elements> InterfaceRequests() {
    std::vector<Elements> out;
    for (const kvtest::BusRecord& r : f.bus.RecordList("Interface")) out.push_back(r.elementsHex);
    return out;
  }

  bool WaitFor(std::function<bool()> condition, int limitMs = 30000) {
    return WaitUntil(condition, std::chrono::milliseconds(limitMs));
  }

  unsigned PacketState() {
    unsigned state = 99;
    f.driverLoop.Run([&] { state = f.driver->GetPacketMode().State(); });
    return state;
  }

  // Commands 7, 8 and 0; then the chip's line reaches ShowTime.
  void PowerUp(int protocol = 1) {
    EXPECT_EQ(AskHex("07 01"), "C3");
    EXPECT_EQ(Ask(ConfigurePppoe(protocol)), "C3");
    EXPECT_EQ(AskHex("00"), "C3");
  }

  bool Connected() {
    bool connected = false;
    f.driverLoop.Run([&] { connected = f.driver->GetControlHandler().Connected(); });
    return connected;
  }

  std::string Diagnosis() {
    std::string out;
    f.driverLoop.Run([&] {
      out = "module " + std::to_string(f.driver->ModuleState()) + ", line up " +
            std::to_string(f.driver->LineUp()) + ", packet " + std::to_string(f.driver->GetPacketMode().State()) +
            ", able " + std::to_string(f.driver->GetPacketMode().AbleToStart());
    });
    const kvtest::Json chip = f.chip->State();
    return out + "; chip " + chip["power"].text + ", line " + std::to_string(chip["line"].Int());
  }

  void MonitorPeriod() {
    offset += PacketMode::kMonitorPeriodMs;
    SetClockOffsetMilliSeconds(offset);
    f.driverLoop.Run([] {});
  }

  void PollsTimeOut();

  kvtest::PowerFixture f;
  kvtest::ModuleCommandClient client{"ipc:///var/run/triductor.ipc", 30000};
  uint32_t offset = 0;
};

// Two line-status cycles on a chip that does not answer: each ends in an
// unexpected timeout, published and printed, while commands are answered
// at once.
void PacketStory::PollsTimeOut() {
  kv_test::CaptureStdout out;
  kvtest::ModuleCommandClient quick{"ipc:///var/run/triductor.ipc", 2000};
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // The next poll, then its reply timeout, a period at a time.
    for (int step = 0; step < 8 && Count(f.Notifications(), "03 00") < static_cast<size_t>(cycle); ++step) {
      offset += GetLineStatusApp::kPeriodMs;
      SetClockOffsetMilliSeconds(offset);
      f.driverLoop.Run([] {});
      WaitFor([&] { return Count(f.Notifications(), "03 00") >= static_cast<size_t>(cycle); }, 300);
    }
    EXPECT_EQ(Count(f.Notifications(), "03 00"), static_cast<size_t>(cycle))
        << testing::PrintToString(f.Notifications());
    EXPECT_EQ(quick.Ask("10").substr(0, 2), "C3") << "answered at once";
  }
  const std::string printed = out.Text();
  EXPECT_NE(printed.find("SocketIO TriControl: unexpected timeout running GetLineStatus\n"), std::string::npos)
      << printed;
}

TEST_F(PacketStory, PppoeOnPtmComesUpIsShapedAndGoesWithPppd) {
  const std::string command8 = ConfigurePppoe();
  EXPECT_LT(command8.size(), 255u);
  PowerUp();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; })) << PacketState();
  EXPECT_EQ(Records(), Expected(PTM)) << "disabled, then wanted";

  // After the power-up's own two: the VLAN, its addressing, the PPP link.
  const std::vector<Elements> requests = InterfaceRequests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2], (Elements{S("RegisterVLAN"), "35", S("xDSL VLAN"), "65", "34", "05"}));
  EXPECT_EQ(requests[3], (Elements{S("SetMode"), "35", S("om_static_ip"), "c3", S(""), S(""), S("")}));
  EXPECT_EQ(requests[4], (Elements{S("RegisterBasicInterface"), "36", S("xDSL PPP"), S("ppp0"), "05"}));
  ASSERT_TRUE(WaitFor([] { return ReadFile("/tmp/fake-pppd/runs") == std::string(kPppdLine) + "\n"; }));
  const std::string options = ReadFile("/tmp/fake-pppd/options");
  EXPECT_EQ(options, ReadFile("/tmp/ramdisk/options.ppp0"));
  EXPECT_NE(options.find("\neth1.101\n"), std::string::npos) << options;
  EXPECT_NE(options.find("\nrefuse-chap\nuser \"user@isp\"\npassword \"secret\"\n"), std::string::npos)
      << options;

  // The PPP link is up: ppp0 is shaped.
  f.bus.Clear();
  EXPECT_EQ(AskHex("06 00 C3"), "C3");
  EXPECT_EQ(InterfaceRequests(), (std::vector<Elements>{{S("GetInterfaceName"), "36"}}));
  EXPECT_EQ(PacketState(), PacketMode::kUp);
  const std::string classes = Output("tc class show dev ifb0");
  EXPECT_NE(classes.find("class htb 1:1 root rate 20Mbit ceil 50Mbit burst 12Kb cburst 15Kb"), std::string::npos)
      << classes;
  EXPECT_NE(classes.find("class htb 1:10 parent 1:1 prio 0 rate 20Mbit ceil 50Mbit burst 12Kb cburst 15Kb"),
            std::string::npos)
      << classes;

  // pppd is killed; the monitor finds it gone and takes the link down.
  f.bus.Clear();
  f.chip->Call(R"({"cmd": "clear"})");
  std::system("kill -9 $(cat /tmp/fake-pppd/pid)");
  ASSERT_TRUE(WaitFor([] { return kv::orn::check_process(kPppdLine) == 0; }, 3000));
  MonitorPeriod();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kIdle; }));
  EXPECT_EQ(InterfaceRequests(),
            (std::vector<Elements>{{S("SetMode"), "35", S("om_disabled")}, {S("DeleteInterface"), "35"}}));
  EXPECT_EQ(Records(), std::vector<std::string>{Expected(PTM)[0]}) << "the disabling record";
}

TEST_F(PacketStory, AfterALineDropTheLinkComesBack) {
  PowerUp();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000));

  // The line drops: the link goes; the line trains again: it comes back.
  SwitchChipLine(false);
  ASSERT_TRUE(WaitFor([&] { return PacketState() != PacketMode::kPppStarted; }, 40000))
      << "the line dropped";
  EXPECT_EQ(kv::orn::check_process(kPppdLine), 0) << "pppd stopped with the line";
  SwitchChipLine(true);
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000)) << "and came back";
  EXPECT_TRUE(WaitFor([] { return kv::orn::check_process(kPppdLine) != 0; }, 3000)) << "pppd again";
}

TEST_F(PacketStory, AfterAPowerCycleInShowTimeTheLinkComesBack) {
  PowerUp();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000));
  // The link goes with the power.
  EXPECT_EQ(AskHex("01"), "C3");
  ASSERT_TRUE(f.WaitForState(0));
  EXPECT_EQ(kv::orn::check_process(kPppdLine), 0) << "pppd stopped with the line";
  EXPECT_EQ(LineSwitches(), (std::vector<bool>{true, false})) << "on, then off with the power";
  // The power comes back: the driver switches the line on again by itself
  // (there is no image, so the upload does nothing), and the next ShowTime
  // brings the link back.
  f.chip->Call(R"({"cmd": "clear"})");
  EXPECT_EQ(AskHex("00"), "C3");
  ASSERT_TRUE(f.WaitForState(1));
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000)) << Diagnosis();
  EXPECT_EQ(LineSwitches(), std::vector<bool>{true});
  EXPECT_EQ(Records(), Expected(PTM));
}

TEST_F(PacketStory, ALineOnAtmFramingGetsTheAtmRecord) {
  f.chip->Call(R"({"cmd": "script", "values": {"10": "01"}})");
  PowerUp();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000));
  const std::vector<std::string> records = Records();
  ASSERT_GE(records.size(), 2u);
  const std::vector<std::string> last(records.end() - 2, records.end());
  EXPECT_EQ(last, Expected(ATM));
}

// ---- status through the story

// Command 19's reply: true, the status and its text.
struct ModuleStatus {
  int status = -1;
  std::string text = "(no reply)";
  bool operator==(const ModuleStatus& o) const { return status == o.status && text == o.text; }
};

std::ostream& operator<<(std::ostream& out, const ModuleStatus& s) { return out << s.status << " \"" << s.text << "\""; }

class StatusStory : public PacketStory {
 protected:
  ModuleStatus Status() {
    ModuleStatus s;
    const std::string reply = kvtest::Hex(AskHex("13"));
    msgpack::unpacker unpacker;
    unpacker.reserve_buffer(reply.size());
    std::memcpy(unpacker.buffer(), reply.data(), reply.size());
    unpacker.buffer_consumed(reply.size());
    msgpack::object_handle ok, status, text;
    if (!unpacker.next(ok) || !ok.get().as<bool>() || !unpacker.next(status) || !unpacker.next(text)) return s;
    s.status = status.get().as<int>();
    s.text = text.get().as<std::string>();
    return s;
  }

  // Command 19 every few milliseconds until `done`: each new answer once.
  std::vector<ModuleStatus> StatusesUntil(std::function<bool()> done, int limitMs = 40000) {
    std::vector<ModuleStatus> seen;
    const auto end = kv_test::Clock::now() + std::chrono::milliseconds(limitMs);
    while (kv_test::Clock::now() < end) {
      const ModuleStatus s = Status();
      if (seen.empty() || !(seen.back() == s)) seen.push_back(s);
      if (done()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }
};

std::string Seen(const std::vector<ModuleStatus>& seen) {
  std::ostringstream out;
  for (const ModuleStatus& s : seen) out << "[" << s << "] ";
  return out.str();
}

TEST_F(StatusStory, ThroughPowerUpTheDataLinkAndPowerDown) {
  EXPECT_EQ(Status(), (ModuleStatus{0, ""}));
  EXPECT_EQ(AskHex("10"), "C3 00");
  EXPECT_EQ(AskHex("11 00"), "C3 00") << "no module mode: not runnable";
  EXPECT_EQ(AskHex("12 00"), "C3 32");

  PowerUp();
  EXPECT_EQ(AskHex("10"), "C3 02");
  const std::vector<ModuleStatus> up =
      StatusesUntil([&] { return PacketState() == PacketMode::kPppStarted; });
  ASSERT_GE(up.size(), 2u) << Seen(up);
  EXPECT_EQ(up.front(), (ModuleStatus{1, "Powering up"})) << Seen(up);
  // On the way: the line's titles while it trains, then a line up whose
  // data link is not yet.
  const std::set<std::string> lineTitles = {"Unknown", "Initialising", "Idle", "Handshake", "Training"};
  bool linkDown = false;
  for (size_t i = 1; i < up.size(); ++i) {
    EXPECT_EQ(up[i].status, 1) << Seen(up);
    if (up[i].text == "Packet mode is down") {
      linkDown = true;
    } else {
      EXPECT_FALSE(linkDown) << "a line title after the line came up: " << Seen(up);
      EXPECT_EQ(lineTitles.count(up[i].text), 1u) << Seen(up);
    }
  }
  EXPECT_TRUE(linkDown) << Seen(up);
  EXPECT_EQ(AskHex("10"), "C3 01") << "the line is up";
  EXPECT_EQ(AskHex("11 00"), "C3 02");
  EXPECT_EQ(AskHex("11 01"), "C2 02");
  EXPECT_EQ(AskHex("12 01"), "C2 32");

  // The PPP link is up: so is the module.
  EXPECT_EQ(AskHex("06 00 C3"), "C3");
  EXPECT_EQ(Status(), (ModuleStatus{3, ""}));
  EXPECT_EQ(AskHex("11 00"), "C3 01");
  const std::string key = AskHex("12 00");
  EXPECT_NE(key, "C3 32") << "the data link's interface, not the preset";
  EXPECT_EQ(key.substr(0, 2), "C3");

  // The other module modes, on a module that is on.
  const struct {
    const char* mode;
    ModuleStatus status;
    const char* dataLink;
  } modes[] = {
      {"07 00", {1, "Mode not configured"}, "C3 00"},
      {"07 02", {4, "CSD is not supported"}, "C3 02"},
      {"07 03", {4, "Passthrough is not supported"}, "C3 02"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    EXPECT_EQ(AskHex(m.mode), "C3");
    EXPECT_EQ(Status(), m.status);
    EXPECT_EQ(AskHex("11 00"), m.dataLink);
    EXPECT_EQ(AskHex("12 00"), "C3 32");
  }
  EXPECT_EQ(AskHex("10"), "C3 01") << "passthrough counts as a physical layer up";

  EXPECT_EQ(AskHex("01"), "C3");
  const std::vector<ModuleStatus> down = StatusesUntil([&] { return f.State() == 0; });
  EXPECT_EQ(down.front(), (ModuleStatus{1, "Powering down"})) << Seen(down);
  EXPECT_EQ(Status(), (ModuleStatus{0, ""}));
  EXPECT_EQ(AskHex("10"), "C3 00");
}

// ---- fault and recovery

// A channel's state change as the driver publishes it.
std::string ChannelChange(int index, const std::string& name, bool connected) {
  return ToHex(std::string(1, '\x02') + static_cast<char>(index) + static_cast<char>(0xA0 + name.size()) + name +
               (connected ? '\xC3' : '\xC2') + '\xC3');
}

// eth1 goes down under a running data link: each channel reports its loss
// once and is not reopened in a loop; the link goes. eth1 comes back: the
// channels reconnect at their next retry, the probe finds the firmware
// running, and the line and the data link return.
TEST_F(PacketStory, Eth1DownAndUpAgain) {
  PowerUp();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000)) << Diagnosis();
  f.Notifications();
  f.received.clear();
  f.bus.Clear();

  ASSERT_EQ(std::system("ip link set eth1 down"), 0);
  ASSERT_TRUE(WaitFor([&] { return !Connected(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::vector<std::string> lost = f.Notifications();
  EXPECT_EQ(Count(lost, ChannelChange(0, "TriControl", false)), 1u) << testing::PrintToString(lost);
  EXPECT_EQ(Count(lost, ChannelChange(1, "TriDiag", false)), 1u) << testing::PrintToString(lost);
  EXPECT_EQ(Count(lost, ChannelChange(0, "TriControl", true)), 0u) << "no reopen at once";
  EXPECT_TRUE(WaitFor([] { return kv::orn::check_process(kPppdLine) == 0; }, 5000)) << "pppd stopped";
  bool deleted = false;
  for (const Elements& r : InterfaceRequests())
    if (!r.empty() && r[0] == S("DeleteInterface")) deleted = true;
  EXPECT_TRUE(deleted) << "the VLAN interface deleted";
  EXPECT_EQ(AskHex("10").substr(0, 2), "C3") << "commands are answered";

  f.received.clear();
  ASSERT_EQ(std::system("ip link set eth1 up"), 0);
  // The channels' next retry.
  offset += 10000;
  SetClockOffsetMilliSeconds(offset);
  f.driverLoop.Run([] {});
  ASSERT_TRUE(WaitFor([&] { return Connected(); }, 15000)) << Diagnosis();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000)) << Diagnosis();
  const std::vector<std::string> back = f.Notifications();
  EXPECT_EQ(Count(back, ChannelChange(0, "TriControl", true)), 1u) << testing::PrintToString(back);
  EXPECT_EQ(Count(back, ChannelChange(1, "TriDiag", true)), 1u) << testing::PrintToString(back);
}

// The chip falls silent under a running data link: every poll of the line
// ends in an unexpected timeout, published and printed, while commands are
// answered. Once it speaks again the poll goes on, without an upload.
TEST_F(PacketStory, TheChipFallsSilentAndSpeaksAgain) {
  PowerUp();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000)) << Diagnosis();
  f.Notifications();
  f.received.clear();
  f.chip->Call(R"({"cmd": "fault", "channel": "control", "kind": "silence"})");
  PollsTimeOut();

  f.chip->Call(R"({"cmd": "clear_faults"})");
  f.chip->Call(R"({"cmd": "clear"})");
  offset += GetLineStatusApp::kPeriodMs;
  SetClockOffsetMilliSeconds(offset);
  f.driverLoop.Run([] {});
  // A whole poll again: the PTM statistics, its last step, asked for.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& frame : f.chip->Frames())
      if (frame.first == 0x8889 && frame.second.compare(0, 2, "05") == 0 && frame.second.substr(10, 8) == "00000029")
        return true;
    return false;
  }, 10000));
  for (const auto& frame : f.chip->Frames()) EXPECT_NE(frame.second.compare(0, 2, "01"), 0) << "no upload request";
  EXPECT_EQ(PacketState(), PacketMode::kPppStarted);
}

// The chip reboots into its boot loader under a running data link: every
// poll of the line ends in an unexpected timeout, as when it falls silent,
// while commands are answered. Commands 1 and 0 bring it back: the probe
// finds only the boot loader, the image is uploaded again, and the line and
// the data link return.
TEST_F(PacketStory, TheChipRebootsIntoItsBootLoader) {
  std::string image(3000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream("/etc/g2_cpe.bin", std::ios::binary) << image;
  PowerUp();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000)) << Diagnosis();
  EXPECT_EQ(f.chip->State()["image_size"].Int(), 0) << "the firmware ran at once: no upload";
  f.Notifications();
  f.received.clear();
  f.chip->Call(R"({"cmd": "fault", "channel": "control", "kind": "reboot", "count": 1})");
  // From now on a reset starts the boot loader, as on the real board.
  f.chip->Call(R"({"cmd": "script", "boot": "bootloader"})");
  PollsTimeOut();
  EXPECT_EQ(f.chip->State()["power"].text, "bootloader");

  EXPECT_EQ(AskHex("01"), "C3");
  ASSERT_TRUE(f.WaitForState(0, 60000)) << Diagnosis();
  f.chip->Call(R"({"cmd": "clear"})");
  EXPECT_EQ(AskHex("00"), "C3");
  ASSERT_TRUE(f.WaitForState(1)) << Diagnosis();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 60000)) << Diagnosis();
  std::string imageHex;
  char digits[3];
  for (unsigned char c : image) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    imageHex += digits;
  }
  EXPECT_EQ(f.chip->Call(R"({"cmd": "image"})")["hex"].text, imageHex) << "the whole image, again";
  bool requested = false;
  for (const auto& frame : f.chip->Frames())
    if (frame.first == 0x8889 && frame.second.compare(0, 12, "010000000bb8") == 0)
      requested = true;
  EXPECT_TRUE(requested) << "an upload request of 3000 bytes";
  EXPECT_EQ(LineSwitches(), std::vector<bool>{true});
}

// The board falls silent as the module powers down under a running data
// link: command 0 then asks for a power-up after the power-down (state 6),
// and each step waits for the board's unanswered request, with commands
// answered between steps. Once the board answers again the power-down ends,
// and the power-up, the line and the data link follow.
TEST_F(StatusStory, TheBoardFallsSilentDuringThePowerDown) {
  PowerUp();
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000)) << Diagnosis();
  for (const char* rail : {"3V3", "1V2", "12V"})
    f.bus.Call(std::string(R"({"cmd": "rail", "rail": ")") + rail + R"(", "fault": "silent"})");

  EXPECT_EQ(AskHex("01"), "C3");
  EXPECT_EQ(AskHex("00"), "C3");
  EXPECT_EQ(f.State(), 6u);
  EXPECT_EQ(Status(), (ModuleStatus{1, "Powering up"}));
  // Another unanswered request, and commands between the steps.
  std::this_thread::sleep_for(std::chrono::milliseconds(16000));
  EXPECT_EQ(f.State(), 6u);
  EXPECT_EQ(Status(), (ModuleStatus{1, "Powering up"}));

  for (const char* rail : {"3V3", "1V2", "12V"})
    f.bus.Call(std::string(R"({"cmd": "rail", "rail": ")") + rail + R"(", "fault": "none"})");
  ASSERT_TRUE(f.WaitForState(1, 120000)) << Diagnosis();
  ASSERT_TRUE(WaitFor([&] { return Connected(); })) << Diagnosis();
  // The driver switches the line on again; the next ShowTime brings the
  // link back.
  ASSERT_TRUE(WaitFor([&] { return PacketState() == PacketMode::kPppStarted; }, 40000)) << Diagnosis();
}

}  // namespace
