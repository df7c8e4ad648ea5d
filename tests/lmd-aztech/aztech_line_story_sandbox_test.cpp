// The Aztech driver against the simulated module over the point-to-point
// link: after the power-up the module's MAC address and version are read
// and its line report polled; the module commands 7, 20 and 8 lead to a
// configuration document the module stores before it restarts, the next
// run finds the documents equal and checks the line options, and the
// session the document names comes up on the host.

#include <algorithm>

#include "aztech-line-story-fixture.h"

namespace {

using aztech_test::AztechLineStoryTest;
using aztech_test::kBase;
using aztech_test::CommandPacket;
using aztech_test::FileExists;
using aztech_test::kResolver;
using aztech_test::Output;
using aztech_test::Packer;
using aztech_test::ReadFile;
using kv::lmd::module::aztech::Aztech;
using kv_test::CaptureStdout;
using kv_test::WaitUntil;

using Lines = std::vector<std::string>;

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
  ASSERT_NO_FATAL_FAILURE(ConfigurePppoeSession());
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

}  // namespace
