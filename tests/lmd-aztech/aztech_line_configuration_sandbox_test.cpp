// Configuration runs against a simulated module over the point-to-point
// link whose line options never take, or that keeps the written document
// in a form of its own.

#include <algorithm>

#include "aztech-line-story-fixture.h"

namespace {

using aztech_test::AztechLineStoryTest;
using aztech_test::CommandPacket;
using kv_test::CaptureStdout;
using kv_test::WaitUntil;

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


// A module that keeps an accepted document in its own form (here as its XML
// parser writes it back) is not given the same document again after its
// restart: the run goes on to the line-option check. A new document is
// written as usual.
TEST_F(AztechLineStoryTest, ModuleThatReserialisesTheDocumentIsWrittenOnce) {
  ASSERT_TRUE(Module(R"({"cmd": "set", "reserialise": true})")["ok"].boolean);
  CaptureStdout out;
  ASSERT_NO_FATAL_FAILURE(ConfigurePppoeSession());
  ASSERT_TRUE(WaitForReceived(CommandPacket("adsl info --cfg"), 1, 30000));
  EXPECT_EQ(out.Count("DSL: the module keeps the written configuration in a form of its own"), 1u);
  // Another connect: the same read-back, still no write.
  ASSERT_EQ(Module(R"({"cmd": "drop"})")["ok"].boolean, true);
  ASSERT_TRUE(WaitForReceived(CommandPacket("adsl info --cfg"), 2, 30000));
  EXPECT_EQ(Written(), 1u);

  Pppoe(36);
  ASSERT_TRUE(WaitUntil([&] { return Written() == 2; }, std::chrono::milliseconds(20000)));
}
}  // namespace
