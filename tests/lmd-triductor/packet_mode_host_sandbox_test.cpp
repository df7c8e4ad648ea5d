// The host side of packet mode without a chip, in the sandbox: the ip-up
// script packet mode writes, run by the pppd stand-in with two, one or no
// name servers, and the shaping commands run by the real ip and tc on the
// stand-in's ppp0 and the ifb0 that the modprobe stand-in makes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "lmd-triductor/packet-mode.h"
#include "support/packet-stand-ins.h"
#include "support/temp-dir.h"

namespace {

namespace tri = kv::lmd::module::triductor;
using kvtest::Output;
using kvtest::ReadFile;

const char kPppdDir[] = "/tmp/fake-pppd";

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class PacketHost : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::InstallPppd()) << "needs the sandbox with --overlay /usr/sbin";
    std::system("rm -rf /tmp/fake-pppd /var/run/ppp0.resolv /tmp/ifev.ppp0");
    ASSERT_EQ(std::system("mkdir -p /tmp/fake-pppd"), 0);
    ASSERT_TRUE(tri::WriteIpUpScript(tri::kIpUpDirectory, tri::kIpUpScript, "ppp0"));
  }

  void TearDown() override { std::system("kill $(cat /tmp/fake-pppd/pid) 2>/dev/null; sleep 0.2"); }

  // Starts the stand-in as packet mode does and waits until its ip-up ran.
  void StartPppd(const std::string& servers) {
    std::ofstream(std::string(kPppdDir) + "/dns") << servers;
    std::ofstream("/tmp/ramdisk/options.ppp0") << "#\n";
    ASSERT_EQ(std::system("/sbin/pppd file /tmp/ramdisk/options.ppp0 &"), 0);
    ASSERT_TRUE(WaitForFile(std::string(kPppdDir) + "/ip-up"));
  }
};

TEST_F(PacketHost, TheResolverFileHoldsTheServersGiven) {
  struct Case {
    const char* servers;
    const char* resolver;
  };
  for (const Case& c : {Case{"192.0.2.1 192.0.2.2", "\nnameserver 192.0.2.1\nnameserver 192.0.2.2\n"},
                        Case{"192.0.2.1", "\nnameserver 192.0.2.1\n"}, Case{"", "\n"}}) {
    SCOPED_TRACE(c.servers);
    StartPppd(c.servers);
    EXPECT_EQ(ReadFile("/var/run/ppp0.resolv"), c.resolver);
    EXPECT_EQ(ReadFile("/tmp/ifev.ppp0"), "1\n");
    EXPECT_NE(Output("ip link show dev ppp0").find("qlen 25"), std::string::npos) << "txqueuelen";
    TearDown();
    std::system("rm -f /tmp/fake-pppd/ip-up /var/run/ppp0.resolv /tmp/ifev.ppp0");
  }
}

TEST_F(PacketHost, TheShapingCommandsBuildTheClassesOnIfb0) {
  ASSERT_EQ(std::system("modprobe ifb numifbs=1"), 0);
  EXPECT_EQ(ReadFile("/tmp/fake-modprobe.log"), "ifb numifbs=1\n");
  StartPppd("");
  for (const std::string& command : tri::ShapingCommands("ppp0")) {
    SCOPED_TRACE(command);
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  const std::string classes = Output("tc class show dev ifb0");
  EXPECT_NE(classes.find("class htb 1:1 root rate 20Mbit ceil 50Mbit burst 12Kb cburst 15Kb"), std::string::npos)
      << classes;
  EXPECT_NE(classes.find("class htb 1:10 parent 1:1 prio 0 rate 20Mbit ceil 50Mbit burst 12Kb cburst 15Kb"),
            std::string::npos)
      << classes;
  EXPECT_NE(Output("tc filter show dev ppp0 parent ffff:").find("mirred"), std::string::npos);
}

}  // namespace
