// lmd-triductor powers up in the sandbox against the simulated bus, board
// and chip, with the real waits: the firmware upload, the applications on
// both channels and the line in ShowTime; then the line applications
// through module commands, and the power-down from ShowTime.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "messaging/event-loop-helpers.h"
#include "support/child-program.h"
#include "support/fake-bus.h"
#include "support/fake-chip.h"
#include "support/module-command-client.h"
#include "support/temp-dir.h"

namespace {

using kvtest::ChildProgram;
using kvtest::FakeBus;
using kvtest::FakeChip;
using kvtest::Json;
using kvtest::ModuleCommandClient;
using std::chrono::milliseconds;

const char kImage[] = "/etc/vdsl_v120_g2_cpe.bin";
const char kLink[] = "/etc/g2_cpe.bin";
// Command 20 with the driver's defaults: selection 0, ADSL {4, 10}, VDSL
// {0, 1, 2, 10, 12, 13}, capabilities {0, 1}.
const char kDefaultSettings[] = "14 00 92 04 0A 96 00 01 02 0A 0C 0D 92 00 01";

// A frame payload the chip received.
struct Frame {
  int etherType;
  std::string hex;
};

class PoweredProgram : public testing::Test {
 protected:
  void SetUp() override {
    chip.reset(new FakeChip(dir.path()));
    bus.Call(R"({"cmd": "board_chip", "endpoint": ")" + chip->Endpoint() + R"("})");
    std::mt19937 random(5000);
    image.resize(5000);
    for (char& c : image) c = static_cast<char>(random());
    std::ofstream(kImage, std::ios::binary) << image;
    unlink(kLink);
    ASSERT_EQ(0, symlink(kImage, kLink));
    program.reset(new ChildProgram(LMD_TRIDUCTOR_PROGRAM, {"lmd-triductor", "-e", bus.Base(), "-m", "vdsl"}));
  }

  std::vector<Frame> Frames() {
    std::vector<Frame> out;
    for (const auto& f : chip->Frames()) out.push_back({f.first, f.second});
    return out;
  }
  // Control requests of one type (5 GetVal, 7 SetVal) for a parameter,
  // each as its value bytes in hex.
  std::vector<std::string> Requests(int type, unsigned parameter) {
    std::vector<std::string> out;
    char head[16];
    std::snprintf(head, sizeof head, "%02x", type);
    char param[16];
    std::snprintf(param, sizeof param, "%08x", parameter);
    for (const Frame& f : Frames()) {
      if (f.etherType != 0x8889 || f.hex.compare(0, 2, head) != 0 || f.hex.compare(10, 8, param) != 0) continue;
      const unsigned length = static_cast<unsigned>(std::stoul(f.hex.substr(2, 4), nullptr, 16));
      out.push_back(f.hex.substr(18, 2 * (length - 4)));
    }
    return out;
  }
  // Diagnostic packets as "<type code>:<data hex>".
  std::vector<std::string> Diagnostics() {
    std::vector<std::string> out;
    for (const Frame& f : Frames()) {
      if (f.etherType != 0x888A || f.hex.size() < 28) continue;
      const unsigned code = static_cast<unsigned>(std::stoul(f.hex.substr(12, 4), nullptr, 16));
      const unsigned length = static_cast<unsigned>(std::stoul(f.hex.substr(16, 8), nullptr, 16));
      out.push_back(std::to_string(code) + ":" + f.hex.substr(28, 2 * length));
    }
    return out;
  }
  int Line() { return static_cast<int>(chip->State()["line"].Int()); }
  bool WaitForLine(int state, int limitMs) {
    return kv_test::WaitUntil([&] { return Line() == state; }, milliseconds(limitMs));
  }
  bool WaitFor(const std::function<bool()>& condition, int limitMs = 15000) {
    return kv_test::WaitUntil(condition, milliseconds(limitMs));
  }
  size_t Printed(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : program->Lines())
      if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }

  FakeBus bus;
  kvtest::TempDir dir{"kv-powerup"};
  std::unique_ptr<FakeChip> chip;
  std::string image;
  std::unique_ptr<ChildProgram> program;
  // Longer than one relayed request: a silent board holds the driver's
  // thread up to 15 s per request.
  ModuleCommandClient client{"ipc:///var/run/triductor.ipc", 40000};
};

TEST_F(PoweredProgram, UploadApplicationsLineAndCommands) {
  ASSERT_EQ("C3", client.Ask("07 01"));
  ASSERT_EQ("C3", client.Ask("00"));
  // The power-up, the probe's 10 s, the upload, the line's training.
  ASSERT_TRUE(WaitForLine(3, 60000)) << "line " << Line();
  {
    std::string uploaded;
    const std::string hex = chip->Call(R"({"cmd": "image"})")["hex"].text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      uploaded.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    EXPECT_TRUE(uploaded == image) << "the image differs from the file";
  }
  // "TriDiag": debug messages on (which then listens 10 s), then the
  // line settings from the start values, then the resync.
  ASSERT_TRUE(WaitFor([&] { return Diagnostics().size() >= 5; }, 30000));
  const std::vector<std::string> diag = Diagnostics();
  ASSERT_GE(diag.size(), 5u);
  EXPECT_EQ((std::vector<std::string>{"2:01", "43:0000000200000002", "46:d0", "50:0193", "17:000000000000000000"}),
            std::vector<std::string>(diag.begin(), diag.begin() + 5));
  // "TriControl": the version, the chip's debug level, one forced line
  // enable.
  EXPECT_EQ(1u, Requests(5, 32).size());
  EXPECT_EQ(std::vector<std::string>{"04"}, Requests(7, 63).size() > 1 ? std::vector<std::string>{Requests(7, 63)[1]}
                                                                       : Requests(7, 63));
  EXPECT_EQ(std::vector<std::string>{"01"}, Requests(7, 29));
  EXPECT_TRUE(WaitFor([&] { return Printed("xDSL: Modulation: ") >= 1 && Printed("xDSL: sync down: ") >= 1; }));

  // The line applications through commands.
  // 7 with 1 again: asked for already, nothing sent; 0: "DisableLine".
  EXPECT_EQ("C3", client.Ask("07 01"));
  EXPECT_EQ("C3", client.Ask("07 00"));
  ASSERT_TRUE(WaitForLine(6, 15000));
  EXPECT_EQ((std::vector<std::string>{"01", "00"}), Requests(7, 29));
  // 20 with the defaults (firmware mode 0 keeps them): the sequence again
  // with the new masks; the same again sends nothing. A run still settling
  // after its resync ends as an unexpected timeout, and the new settings
  // go out with the next period (30 s).
  EXPECT_EQ("C3", client.Ask(kDefaultSettings));
  ASSERT_TRUE(WaitFor([&] { return Diagnostics().size() >= 9; }, 45000));
  const std::vector<std::string> after = Diagnostics();
  EXPECT_EQ("43:0000040000010007", after[5]);
  EXPECT_EQ("46:d0", after[6]);
  EXPECT_EQ("50:0193", after[7]);
  EXPECT_EQ("C3", client.Ask(kDefaultSettings));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(9u, Diagnostics().size());
  // 24 "abc": SetVal 62 = 61 62 63.
  EXPECT_EQ("C3", client.Ask("18 A3 61 62 63"));
  EXPECT_TRUE(WaitFor([&] { return Requests(7, 62).size() >= 2 && Requests(7, 62).back() == "616263"; }));
  // 3 true: the chip's handshake texts are printed while the line trains.
  EXPECT_EQ("C3", client.Ask("03 C3"));
  EXPECT_EQ("C3", client.Ask("07 01"));
  ASSERT_TRUE(WaitForLine(3, 15000));
  EXPECT_TRUE(WaitFor([&] { return Printed("DSL: Handshaking: <HS> send") >= 1; }));
  EXPECT_EQ(0u, Printed("DSL: Handshaking: <HS> idle"));
  const size_t shown = Printed("DSL: Handshaking: ");
  // 3 false: no more.
  EXPECT_EQ("C3", client.Ask("03 C2"));
  EXPECT_EQ("C3", client.Ask("07 00"));
  EXPECT_EQ("C3", client.Ask("07 01"));
  ASSERT_TRUE(WaitForLine(6, 15000) || Line() != 6);
  ASSERT_TRUE(WaitForLine(3, 15000));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(shown, Printed("DSL: Handshaking: "));

  // Stop in ShowTime: "DisableLine" reaches the chip before its port
  // closes.
  const size_t disables = Requests(7, 29).size();
  EXPECT_EQ("C3", client.Ask("01"));
  EXPECT_TRUE(WaitFor([&] { return !chip->State()["port"].boolean; }, 30000));
  const std::vector<std::string> lineRequests = Requests(7, 29);
  ASSERT_EQ(disables + 1, lineRequests.size());
  EXPECT_EQ("00", lineRequests.back());
}

}  // namespace
