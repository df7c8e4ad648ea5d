#pragma once
// The Aztech driver and the simulated module over the point-to-point link,
// as the line story tests use them: a factory MAC address of
// 02:00:00:00:00:01, a base document, and the module commands 0, 7, 20
// and 8 with the settings of the story.

#include <algorithm>
#include <fstream>

#include "aztech-link-fixture.h"
#include "lmd-aztech/lmd-aztech-configure-text.h"
#include "tests/lmd-aztech/aztech-driver-on-channel.h"

namespace aztech_test {

using kv_test::WaitUntil;

constexpr const char kResolver[] = "/var/run/eth1.resolv";
constexpr const char kBase[] = "<psitree>\n";

// The hex of a packet the module received on some connection.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string CommandPacket(const std::string& command) {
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

  // Power-up, commands 7, 20 and 8 (PPPoE on 8/35), and the first write.
  void ConfigurePppoeSession() {
    PowerUp();
    PacketMode();
    LineSettings();
    Pppoe(35);
    ASSERT_TRUE(WaitUntil([&] { return Written() == 1; }, std::chrono::milliseconds(20000)));
  }
};

}  // namespace aztech_test
