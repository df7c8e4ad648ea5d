// Sleeping, uptime and uptime deadlines compared in 32 bits.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "yal/os/delay.h"
#include "yal/os/error.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<int> interruptions{0};
void CountSignal(int) { ++interruptions; }

TEST(Delay, ZeroReturnsAtOnce) {
  auto start = Clock::now();
  yal::os::delay(0);
  // Far below any real sleep: only a delay(0) that sleeps would reach it.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 500);
}

TEST(Delay, SleepsTheWholeTimeAlthoughSignalsArrive) {
  struct sigaction action = {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: each signal interrupts the sleep
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done) {
      std::this_thread::sleep_for(milliseconds(100));
      if (!done) pthread_kill(sleeper, SIGUSR1);
    }
  });
  auto start = Clock::now();
  yal::os::delay(1500000);
  auto slept = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  done = true;
  signaller.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GE(interruptions.load(), 5);
  EXPECT_GE(slept, 1499);
  EXPECT_LT(slept, 1900);
}

TEST(Uptime, DeadlinesAndDistances) {
  yal::os::uptime_init();
  unsigned long now = yal::os::uptime();
  ASSERT_GT(now, 0u);
  EXPECT_TRUE(yal::os::expired(now));
  EXPECT_TRUE(yal::os::expired(now - 1));
  EXPECT_FALSE(yal::os::expired(now + 5));
  // The same in either direction; retried if the second ticks meanwhile.
  for (int attempt = 0; attempt < 5; ++attempt) {
    now = yal::os::uptime();
    unsigned long past = yal::os::elapsed(now - 3);
    unsigned long future = yal::os::elapsed(now + 3);
    if (yal::os::uptime() != now) continue;
    EXPECT_EQ(past, 3u);
    EXPECT_EQ(future, 3u);
    break;
  }
}

// Deadlines are compared as 32-bit differences, as on the 32-bit target,
// also where unsigned long has 64 bits.
TEST(Uptime, DeadlinesCompareModulo32Bits) {
  const unsigned long wrap = 1UL << 31 << 1;  // 2^32 (0 on a 32-bit host)
  unsigned long now = yal::os::uptime();
  EXPECT_TRUE(yal::os::expired(now - 10 + wrap));
  EXPECT_FALSE(yal::os::expired(now + 10 + wrap));
  EXPECT_FALSE(yal::os::expired(now + 10 - wrap));
  // A deadline 2^31 - 1 seconds ahead is still ahead; 2^31 reads as past.
  EXPECT_FALSE(yal::os::expired(now + 0x7FFFFFFFUL));
  EXPECT_TRUE(yal::os::expired(now + 0x80000000UL));
}

TEST(OsError, CarriesTheOperationAndTheReason) {
  try {
    throw yal::os::error("os::delay", "Invalid argument");
  } catch (const yal::os::error& e) {
    EXPECT_EQ(e.operation, "os::delay");
    EXPECT_EQ(e.reason, "Invalid argument");
  }
}

}  // namespace
