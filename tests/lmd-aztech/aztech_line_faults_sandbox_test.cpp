// The Aztech driver against a simulated module that falls silent, over the
// point-to-point link: silent from the start, or after its hello.

#include <algorithm>

#include "aztech-line-story-fixture.h"

namespace {

using aztech_test::AztechLineStoryTest;
using aztech_test::Packer;
using kv::lmd::module::aztech::Aztech;
using kv_test::CaptureStdout;
using kv_test::WaitUntil;

using Lines = std::vector<std::string>;

class AztechLineFaultTest : public AztechLineStoryTest {
 protected:
  // Skips other notifications until text comes; false when none came
  // within limitMs.
  bool AwaitNotification(const std::string& text, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (Notification(static_cast<int>(std::max<long long>(1, left.count()))) == text) return true;
    }
    return false;
  }

  // The packets the module received after its hello, as hex, in order.
  Lines Received() {
    Lines out;
    for (const std::string& line : ModuleRecords())
      if (line.rfind("rx ", 0) == 0) out.push_back(line.substr(line.find(' ', 3) + 1));
    return out;
  }
};

// A module that never greets nor answers: the channel asks for the version
// every 10 s and sends nothing else.
TEST_F(AztechLineFaultTest, ModuleSilentFromTheStartIsAskedForItsVersionOnly) {
  ASSERT_TRUE(Module(R"({"cmd": "set", "silent": true})")["ok"].boolean);
  PowerUp();
  std::this_thread::sleep_for(std::chrono::milliseconds(25000));
  const Lines received = Received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_LE(received.size(), 3u);
  for (const std::string& packet : received) EXPECT_EQ(packet, "760000");
}

// A module that falls silent after its hello and first answers: each
// missed poll is an unexpected timeout, and the driver's commands are still
// answered meanwhile.
TEST_F(AztechLineFaultTest, ModuleSilentAfterItsHelloGivesATimeoutPerMissedPoll) {
  bool reported = false;
  {
    CaptureStdout out;
    PowerUp();
    reported = WaitUntil([&] { return out.Count("DSL: sync down: 16000, sync up: 1020") == 1; },
                         std::chrono::milliseconds(20000));
  }
  ASSERT_TRUE(reported);
  ASSERT_TRUE(Module(R"({"cmd": "set", "silent": true})")["ok"].boolean);
  ASSERT_TRUE(AwaitNotification("3 0", 45000));
  EXPECT_EQ(Status(), "true 2 \"Mode not configured\"");
  EXPECT_EQ(Ask([](Packer& p) { p.pack_int(17).pack_unsigned_int(0); }), "true 0");
  ASSERT_TRUE(AwaitNotification("3 0", 60000));
  EXPECT_EQ(Status(), "true 2 \"Mode not configured\"");
  // Answering again lets the waiting request end before the driver stops.
  ASSERT_TRUE(Module(R"({"cmd": "set", "silent": false})")["ok"].boolean);
  ASSERT_TRUE(Module(R"({"cmd": "drop"})")["ok"].boolean);
}

}  // namespace
