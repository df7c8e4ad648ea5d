// Ten power cycles in a row, each up to the line in ShowTime and down
// again, with the firmware running at once: under the sanitiser build this
// shows every conversation and timer freed (LeakSanitizer runs at exit,
// after the driver is gone), each Stop forgets the line, and after the
// last cycle nothing is left running: no board request, no frame at the
// chip.

#include <gtest/gtest.h>

#include <fstream>

#include "lmd-triductor/power-fixture.h"

namespace {

using kvtest::PowerFixture;

TEST(PowerCycles, TenInARowLeaveNothingBehind) {
  std::ofstream("/etc/g2_cpe.bin") << "image";
  PowerFixture f;
  f.driverLoop.Run([&] { f.driver->SetModuleMode(kv::lmd::ModuleModePacket); });
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    f.Start();
    ASSERT_TRUE(f.WaitForState(1));
    ASSERT_TRUE(kv_test::WaitUntil([&] { return f.chip->State()["line"].Int() == 3; }, std::chrono::seconds(10)));
    // Wait for the poll to have seen ShowTime.
    ASSERT_TRUE(kv_test::WaitUntil(
        [&] {
          bool up = false;
          f.driverLoop.Run([&] { up = f.driver->LineUp(); });
          return up;
        },
        std::chrono::seconds(10)));
    f.Stop();
    // The line is forgotten with the power: nothing shows the old ShowTime.
    bool up = true, cached = true;
    kv::lmd::module::triductor::LineStatus status;
    f.driverLoop.Run([&] {
      up = f.driver->LineUp();
      cached = f.driver->LineStatusApplication().GetLineStatus(status);
    });
    EXPECT_FALSE(up);
    EXPECT_FALSE(cached);
    ASSERT_TRUE(f.WaitForState(0, 60000));
    EXPECT_EQ("off", f.chip->State()["power"].text);
  }
  EXPECT_EQ(1u, f.PostNotifications().size());
  // The last request, "DisableLine", was acknowledged: nothing is held.
  size_t held = 1;
  f.driverLoop.Run([&] { held = f.driver->GetLineEnableApp().Size(); });
  EXPECT_EQ(0u, held);
  const size_t requests = f.BoardLog().size();
  f.chip->Call(R"({"cmd": "clear"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(requests, f.BoardLog().size());
  EXPECT_TRUE(f.chip->Frames().empty());
}

}  // namespace
