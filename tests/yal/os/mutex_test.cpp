#include <gtest/gtest.h>

#include <thread>

#include "yal/os/mutex.h"

namespace {

TEST(Mutex, RecursiveLockKeepsSingleFlag) {
  yal::os::mutex m(false);
  ASSERT_TRUE(m.lock());
  ASSERT_TRUE(m.lock());
  m.unlock();
  EXPECT_FALSE(m.is_locked());
  bool other = true;
  std::thread([&] { other = m.trylock(); }).join();
  EXPECT_FALSE(other);
  m.unlock();
  std::thread([&] {
    other = m.trylock();
    if (other) m.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
