// A rail stuck in Powering up, with the real waits: after 120 polls of
// 250 ms (30 s) the power-up forces a power cycle and starts over.

#include <gtest/gtest.h>

#include "lmd-triductor/power-fixture.h"

namespace {

using kv_test::CaptureStdout;

TEST(PowerStuckRail, ForcesAPowerCycleAfterThirtySeconds) {
  CaptureStdout out;
  kvtest::PowerFixture f(true, kv::lmd::module::triductor::PowerTiming());
  f.bus.Call(R"({"cmd": "rail", "rail": "1V2", "fault": "stuck", "count": 130})");
  f.Start();
  ASSERT_TRUE(f.WaitForState(1, 90000));
  const std::vector<kvtest::BoardRequest> log = f.BoardLog();
  double on1V2 = 0, forced = 0;
  for (const kvtest::BoardRequest& r : log) {
    if (r.request == "1V2PowerSetMode" && on1V2 == 0) on1V2 = r.t;
    if (r.request == "TurnOffAllPower") forced = r.t;
  }
  ASSERT_NE(0, forced);
  EXPECT_GE(forced - on1V2, 25.0);
  EXPECT_LE(forced - on1V2, 45.0);
  EXPECT_NE(std::string::npos, out.Text().find("Module ppp0: forcing a power cycle"));
}

}  // namespace
