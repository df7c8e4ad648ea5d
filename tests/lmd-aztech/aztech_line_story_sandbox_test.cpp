// The Aztech driver against the simulated module over the point-to-point
// link: after the power-up the module's MAC address and version are read
// and its line report polled; the module commands 7, 20 and 8 lead to a
// configuration document the module stores before it restarts, the next
// run finds the documents equal and checks the line options, and the
// session the document names comes up on the host.

#include <algorithm>
#include <fstream>

#include "aztech-link-fixture.h"
#include "lmd-aztech/lmd-aztech-configure-text.h"
#include "tests/lmd-aztech/aztech-driver-on-channel.h"

namespace {

using aztech_test::AztechLinkTest;
using aztech_test::FileExists;
using aztech_test::Output;
using aztech_test::Packer;
using aztech_test::ReadFile;
using kv::lmd::module::aztech::Aztech;
using kv_test::CaptureStdout;
using kv_test::WaitUntil;

using Lines = std::vector<std::string>;

const char kResolver[] = "/var/run/eth1.resolv";
const char kBase[] = "<psitree>\n";

// The hex of a packet the module received on some connection.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string CommandPacket(const std::string& command) {
  std::string packet;
  kv::lmd::module::aztech::BuildExecuteCommandPacket(command, packet);
  return packet;
}

class AztechLineStoryTest : public AztechLinkTest {
 protected:
  void SetUp() override {
    mkdir("/sys/kernel/kvfc", 0755);
    std::ofstream("/sys/kernel/kvfc/mac_address") << "02:00:00:00:00:01\n";
    std::ofstream("/etc/dsl-base") << kBase;
    unlink(kv::lmd::module::aztech::CONFIG_FILE);
    AztechLinkTest::SetUp();
  }

  void TearDown() override {
    AztechLinkTest::TearDown();
    unlink("/sys/kernel/kvfc/mac_address");
    unlink(kResolver);
  }

  void PowerUp() {
    ASSERT_EQ(Command(0), "true");
    ASSERT_TRUE(WaitForState(Aztech::ModuleStateRunning)) << State();
  }

  // How many packets the module received that were exactly this one.
  size_t Received(const std::string& packet) {
    size_t n = 0;
    const std::string hex = Hex(packet);
    for (const std::string& line : ModuleRecords()) {
      if (line.rfind("rx ", 0) != 0) continue;
      const size_t blank = line.find(' ', 3);
      n += blank != std::string::npos && line.compare(blank + 1, std::string::npos, hex) == 0;
    }
    return n;
  }

  bool WaitForReceived(const std::string& packet, size_t n = 1, int limitMs = 20000) {
    return WaitUntil([&] { return Received(packet) >= n; }, std::chrono::milliseconds(limitMs));
  }

  void PacketMode() { ASSERT_EQ(Ask([](Packer& p) { p.pack_int(7).pack_int(1); }), "true"); }

  void LineSettings() {
    ASSERT_EQ(Ask([](Packer& p) {
                p.pack_int(20).pack_int(0);
                p.pack_array(1).pack_int(5);
                p.pack_array(1).pack_int(2);
                p.pack_array(0);
              }),
              "true");
  }

  // Command 8: PPPoE (protocol 1) on vpi/vci.
  void Pppoe(int vci) {
    ASSERT_EQ(Ask([vci](Packer& p) {
                p.pack_int(8).pack_unsigned_int(0);
                p.pack_array(7).pack_int(1);
                kv::utils::msgpack::PackString(p, std::string(""));
                p.pack_int(8).pack_int(vci).pack_int(0).pack_int(0).pack_int(1);
              }),
              "true");
  }

  size_t Written() { return ModuleCount("written"); }
};

TEST_F(AztechLineStoryTest, InformationAfterThePowerUp) {
  ASSERT_TRUE(Module(R"({"cmd": "set", "mac": "02 00 00 00 00 09"})")["ok"].boolean);
  CaptureStdout out;
  PowerUp();
  // The module's MAC differs from the factory one: it is given it, then
  // asked for its version, and keeps the given MAC on the next read.
  const std::string echo = CommandPacket("sh -c \"echo '02 00 00 00 00 01' > /proc/nvram/BaseMacAddr\"");
  std::string version;
  kv::lmd::module::aztech::BuildGetSoftwareVersionPacket(version);
  ASSERT_TRUE(WaitForReceived(version));
  EXPECT_EQ(Received(CommandPacket("cat /proc/nvram/BaseMacAddr")), 1u);
  EXPECT_EQ(Received(echo), 1u);
  // Version 770 is the wanted one: no upgrade.
  EXPECT_EQ(out.Count("Firmware upgrade required"), 0u);

  // One report: the line came up, its rates are printed once.
  ASSERT_TRUE(WaitUntil([&] { return out.Count("DSL: sync down: 16000, sync up: 1020") == 1; },
                        std::chrono::milliseconds(20000)));
  EXPECT_EQ(out.Count("DSL: Gained line sync"), 1u);
  // Without a module mode the module is not yet in service.
  EXPECT_EQ(Status(), "true 2 \"Mode not configured\"");

  // The line drops: the next poll prints the loss.
  ASSERT_TRUE(Module(R"({"cmd": "set", "report": "adsl: ADSL driver and PHY status\nStatus: Training\n"})")["ok"]
                  .boolean);
  ASSERT_TRUE(WaitUntil([&] { return out.Count("DSL: Lost line sync") == 1; }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(out.Count("DSL: Gained line sync"), 1u);
}

// Commands 7, 20 and 8 write the document; the module restarts; the next
// run finds it equal and checks the options; the session the document
// names comes up; a new command 8 takes it down before the new one comes.
TEST_F(AztechLineStoryTest, ConfigurationBringsTheSessionUp) {
  CaptureStdout out;
  PowerUp();
  PacketMode();
  LineSettings();
  Pppoe(35);
  ASSERT_TRUE(WaitUntil([&] { return Written() == 1; }, std::chrono::milliseconds(20000)));
  ASSERT_TRUE(WaitForModule("restart"));
  EXPECT_EQ(out.Count("DSL: applying module configuration"), 1u);
  // The document the module took is the driver's file.
  EXPECT_EQ(ReadFile(kv::lmd::module::aztech::CONFIG_FILE).rfind(kBase, 0), 0u);

  // After the restart: documents equal, the options checked (PhyR off and
  // margin 100 are what the settings want: nothing to set).
  ASSERT_TRUE(WaitForReceived(CommandPacket("adsl info --cfg"), 1, 30000));
  EXPECT_EQ(Written(), 1u);

  // The session comes up on the host.
  ASSERT_TRUE(WaitUntil([&] { return FileExists(kResolver); }, std::chrono::milliseconds(30000)));
  const Lines requests = Requests("Interface");
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      "[\"SetMode\" 52 \"om_static_ip\" true \"10.1.2.3\" \"255.255.255.255\" \"10.255.255.240\" true]"),
            requests.end());
  EXPECT_NE(Output("ip neigh show 10.255.255.240 dev eth1").find("PERMANENT"), std::string::npos);
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(17).pack_unsigned_int(0); }), "true 1");
  EXPECT_EQ(Status().rfind("true 3", 0), 0u) << Status();

  // A new command 8: the old session goes down at once, the new document
  // is written and the new session comes up.
  ClearCommands();
  Pppoe(36);
  const Lines down = Commands();
  EXPECT_NE(std::find(down.begin(), down.end(), "arp -i eth1 -d 10.255.255.240"), down.end());
  EXPECT_NE(std::find(down.begin(), down.end(), "ip addr del 10.1.2.3/32 peer 10.255.255.240/32 dev eth1"),
            down.end());
  EXPECT_FALSE(FileExists(kResolver));
  ASSERT_TRUE(WaitUntil([&] { return Written() == 2; }, std::chrono::milliseconds(20000)));
  ASSERT_TRUE(WaitUntil([&] { return FileExists(kResolver); }, std::chrono::milliseconds(30000)));
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(17).pack_unsigned_int(0); }), "true 1");
  EXPECT_EQ(Written(), 2u);
}

// Options the module never takes: every recheck that still differs queues
// a new check, no document is written again.
TEST_F(AztechLineStoryTest, OptionsThatNeverTake) {
  ASSERT_TRUE(Module(R"({"cmd": "set", "options": "ignore", "margin": 150})")["ok"].boolean);
  PowerUp();
  PacketMode();
  LineSettings();
  ASSERT_TRUE(WaitForReceived(CommandPacket("adsl configure --mod p --bitswap off --sra off --snr 100"), 2, 40000));
  EXPECT_EQ(Written(), 1u);
}

}  // namespace

// A module that keeps an accepted document in its own form (here as its XML
// parser writes it back) is not given the same document again after its
// restart: the run goes on to the line-option check. A new document is
// written as usual.
TEST_F(AztechLineStoryTest, ModuleThatReserialisesTheDocumentIsWrittenOnce) {
  ASSERT_TRUE(Module(R"({"cmd": "set", "reserialise": true})")["ok"].boolean);
  CaptureStdout out;
  PowerUp();
  PacketMode();
  LineSettings();
  Pppoe(35);
  ASSERT_TRUE(WaitUntil([&] { return Written() == 1; }, std::chrono::milliseconds(20000)));
  ASSERT_TRUE(WaitForReceived(CommandPacket("adsl info --cfg"), 1, 30000));
  EXPECT_EQ(out.Count("DSL: the module keeps the written configuration in a form of its own"), 1u);
  // Another connect: the same read-back, still no write.
  ASSERT_EQ(Module(R"({"cmd": "drop"})")["ok"].boolean, true);
  ASSERT_TRUE(WaitForReceived(CommandPacket("adsl info --cfg"), 2, 30000));
  EXPECT_EQ(Written(), 1u);

  Pppoe(36);
  ASSERT_TRUE(WaitUntil([&] { return Written() == 2; }, std::chrono::milliseconds(20000)));
}
