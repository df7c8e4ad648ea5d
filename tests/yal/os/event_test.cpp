// Conditions: untimed and timed waits, lost and remembered signals.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "yal/os/event.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The cast drops fractions of a millisecond, so the lower bounds in the tests below allow one
// millisecond less than the nominal time.
long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

// Signals until the waiter has returned (a signal while nobody waits is
// lost), for at most a few seconds.
template <class C>
void SignalUntilDone(C& c, std::future<bool>& done) {
  // 300 rounds of 10 ms bound the loop to about three seconds, so a wait that cannot be woken
  // fails the test's later checks instead of looping here for good.
  for (int i = 0; i < 300 && done.wait_for(milliseconds(10)) != std::future_status::ready; ++i) c.signal();
}

// A timeout of 0 means no time limit, so the waiter must still be blocked after 100 ms without a
// signal.
TEST(Condition, UntimedWaitReturnsOnlyAfterASignal) {
  yal::os::event::condition c;
  auto done = std::async(std::launch::async, [&] { return c.wait(0, nullptr); });
  EXPECT_EQ(done.wait_for(milliseconds(100)), std::future_status::timeout);
  SignalUntilDone(c, done);
  ASSERT_EQ(done.wait_for(milliseconds(0)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// 1500000 microseconds is a whole second plus a remainder, so the deadline has to account for
// both.
TEST(Condition, TimedWaitWithoutSignalTimesOut) {
  for (unsigned long usec : {200000UL, 1500000UL}) {
    SCOPED_TRACE(usec);
    yal::os::event::condition c;
    auto start = Clock::now();
    EXPECT_FALSE(c.wait(usec, nullptr));
    long waited = MillisecondsSince(start);
    EXPECT_GE(waited, static_cast<long>(usec / 1000) - 1);
    EXPECT_LT(waited, static_cast<long>(usec / 1000) + 300);
  }
}

TEST(Condition, TimedWaitReturnsTrueWhenSignalled) {
  yal::os::event::condition c;
  auto start = Clock::now();
  auto done = std::async(std::launch::async, [&] { return c.wait(5000000, nullptr); });
  SignalUntilDone(c, done);
  EXPECT_TRUE(done.get());
  // Well below the 5 second timeout, so the return must come from the signal.
  EXPECT_LT(MillisecondsSince(start), 3000);
}

// wait() has to give up the mutex while it blocks and take it back before it returns.
TEST(Condition, WaitReleasesTheCallersMutexWhileBlocked) {
  yal::os::event::condition c;
  yal::os::mutex m(false);
  std::atomic<bool> entered{false};
  auto done = std::async(std::launch::async, [&] {
    m.lock();
    entered = true;
    bool woken = c.wait(5000000, &m);
    // trylock() adds a second hold on top of the one wait() restored, hence the two unlocks.
    bool holds = m.trylock();  // recursive: succeeds only for the holder
    if (holds) m.unlock();
    m.unlock();
    return woken && holds;
  });
  while (!entered) std::this_thread::sleep_for(milliseconds(1));
  // The waiter holds m except while it waits.
  for (int i = 0; i < 300 && done.wait_for(milliseconds(10)) != std::future_status::ready; ++i) {
    // This lock is granted only once the waiter is blocked in wait() or has finished. If wait()
    // kept the mutex, this thread would be stuck here and the waiter would time out with false.
    m.lock();
    c.signal();
    m.unlock();
  }
  EXPECT_TRUE(done.get());
}

// The second waiter's 200 ms begin only when the first has timed out, so together they take about
// 400 ms. Waiting side by side would end after 200.
TEST(Condition, ConcurrentWaitersAreServedOneAtATime) {
  yal::os::event::condition c;
  auto start = Clock::now();
  auto first = std::async(std::launch::async, [&] { return c.wait(200000, nullptr); });
  auto second = std::async(std::launch::async, [&] { return c.wait(200000, nullptr); });
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_GE(MillisecondsSince(start), 399);
}

TEST(Condition, SignalBeforeTheWaitIsLost) {
  yal::os::event::condition c;
  c.signal();
  EXPECT_FALSE(c.wait(100000, nullptr));
}

// The two early signals set one latch. The first wait consumes it and returns at once, and the
// second finds nothing and runs its full 100 ms.
TEST(LoggedCondition, RemembersOneSignalGivenBeforeTheWait) {
  yal::os::event::logged_condition c;
  EXPECT_FALSE(c.signal_logged());
  c.signal();
  c.signal();
  EXPECT_TRUE(c.signal_logged());
  auto start = Clock::now();
  EXPECT_TRUE(c.wait(2000000, nullptr));
  EXPECT_LT(MillisecondsSince(start), 1000) << "a remembered signal returns at once";
  EXPECT_FALSE(c.signal_logged());
  start = Clock::now();
  EXPECT_FALSE(c.wait(100000, nullptr)) << "one signal is remembered, not two";
  EXPECT_GE(MillisecondsSince(start), 99);
}

TEST(LoggedCondition, TimeoutClearsTheLatchAndASignalDuringTheWaitWakes) {
  yal::os::event::logged_condition c;
  auto done = std::async(std::launch::async, [&] { return c.wait(5000000, nullptr); });
  SignalUntilDone(c, done);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(c.signal_logged());
}

// The latch is written by signal() without the condition's lock, while
// another thread reads and clears it.
TEST(LoggedCondition, LatchReadWhileAnotherThreadSignals) {
  yal::os::event::logged_condition c;
  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    while (!stop) c.signal();
  });
  bool seen = false;
  const auto limit = Clock::now() + std::chrono::seconds(5);
  while (!seen && Clock::now() < limit) seen = c.signal_logged();
  // These short waits consume the latch again and again while the other thread keeps setting it.
  for (int i = 0; i < 200; ++i) c.wait(1000, nullptr);
  stop = true;
  signaller.join();
  EXPECT_TRUE(seen);
  // With the signaller joined, this is the last signal. Nothing can set the latch again after the
  // wait has cleared it.
  c.signal();
  EXPECT_TRUE(c.wait(1000, nullptr)) << "a signal is remembered";
  EXPECT_FALSE(c.signal_logged());
}

}  // namespace
