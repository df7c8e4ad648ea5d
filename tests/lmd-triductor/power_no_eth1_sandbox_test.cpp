// Without "eth1" the power-up completes, but the self test of the channels
// fails: the POST result is published as failed.

#include <gtest/gtest.h>

#include "lmd-triductor/power-fixture.h"

namespace {

TEST(PowerWithoutEthernet, PostFailsOnTheControlPort) {
  kvtest::PowerFixture f(false);
  f.Start();
  ASSERT_TRUE(f.WaitForState(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 6, 0, "Unable to connect to the control port"
  EXPECT_EQ(std::vector<std::string>{"06 00 DA 00 25 " + kvtest::ToHex("Unable to connect to the control port")},
            f.PostNotifications());
}

}  // namespace
