/*
 * Exercises a recursive mutex that keeps a locked flag and can trace its operations to std::cout.
 * lock() sets the flag and unlock() clears it, but it is no count and trylock() leaves it alone,
 * so ownership is probed by a trylock() from another thread. The trace tests redirect std::cout to
 * a string, strip the prefix from each line and compare the rest in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "yal/os/mutex.h"

// Two cases destroy a locked mutex and unlock one held elsewhere, on purpose.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "report_destroy_locked=0:report_mutex_bugs=0"; }
#endif

namespace {

// The first unlock() clears the flag although one hold remains, which the other thread's failing
// trylock() proves.
TEST(Mutex, RecursiveLockKeepsSingleFlag) {
  yal::os::mutex m(false);
  ASSERT_TRUE(m.lock());
  ASSERT_TRUE(m.lock());
  m.unlock();
  EXPECT_FALSE(m.is_locked());
  bool other = true;
  // The attempt needs its own thread, since the holder's trylock() would succeed on a recursive
  // mutex. Joining at once makes the plain bool readable here.
  std::thread([&] { other = m.trylock(); }).join();
  EXPECT_FALSE(other);
  m.unlock();
  std::thread([&] {
    other = m.trylock();
    if (other) m.unlock();
  }).join();
  EXPECT_TRUE(other);
}

// Whoever holds the mutex sees the flag set, however the other thread's
// unlock and this thread's lock interleave.
TEST(Mutex, FlagIsSetWhileAnotherThreadTakesTurns) {
  yal::os::mutex m(false);
  std::atomic<int> wrong{0};
  auto turns = [&] {
    for (int i = 0; i < 20000; ++i) {
      m.lock();
      // The flag has to be cleared before the mutex is let go. Cleared afterwards, it could wipe
      // out the flag the next holder has just set.
      if (!m.is_locked()) ++wrong;
      m.unlock();
    }
  };
  std::thread other(turns);
  turns();
  other.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(m.is_locked());
}

TEST(Mutex, TrylockDoesNotSetTheFlag) {
  yal::os::mutex m(false);
  ASSERT_TRUE(m.trylock());
  EXPECT_FALSE(m.is_locked());
  m.unlock();
}

TEST(MutexGuard, HoldsTheMutexForItsScope) {
  yal::os::mutex m(false);
  {
    yal::os::mutex_guard guard(m);
    EXPECT_TRUE(m.is_locked());
    bool other = true;
    std::thread([&] { other = m.trylock(); }).join();
    EXPECT_FALSE(other);
  }
  EXPECT_FALSE(m.is_locked());
  bool other = false;
  std::thread([&] {
    other = m.trylock();
    if (other) m.unlock();
  }).join();
  EXPECT_TRUE(other);
}

// Trace lines: a prefix of at most 31 characters ("mutex[<address>]
// <thread>: ", cut to fit its buffer), then "<operation>: <detail>". With
// 64-bit pointers the cut falls inside the thread id; with 32-bit ones the
// whole prefix fits.
class MutexTrace : public ::testing::Test {
 protected:
  void SetUp() override { previous = std::cout.rdbuf(out.rdbuf()); }
  // std::cout must get its own buffer back before out is destroyed, or it would keep pointing to a
  // dead one.
  void TearDown() override { std::cout.rdbuf(previous); }

  static constexpr std::size_t kPrefixMax = 31;

  static std::string Address(const void* m) {
    char address[32];
    snprintf(address, sizeof address, "mutex[%8p]", m);
    return address;
  }
  // The "<operation>: <detail>" part of each line, checking the prefix.
  std::vector<std::string> Lines(const std::string& address) {
    std::vector<std::string> tails;
    std::istringstream text(out.str());
    // Emptying the stream means that a later call sees only new lines.
    out.str("");
    for (std::string line; std::getline(text, line);) {
      EXPECT_EQ(line.compare(0, address.size(), address), 0) << line;
      EXPECT_EQ(line.compare(address.size(), 3, " 0x"), 0) << line;
      // A 12-digit address makes "mutex[0x...]" 21 characters long. With " 0x" that is 24, leaving
      // room for 7 digits of the thread id before the cut at 31, and then no ": " follows.
      std::size_t end = address.size() + 3;
      while (end < kPrefixMax && end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) ++end;
      if (end < kPrefixMax) {
        EXPECT_EQ(line.compare(end, 2, ": "), 0) << line;
        end += 2;
      }
      // substr() throws when its start lies beyond the end, hence the min for short lines.
      tails.push_back(line.substr(std::min(end, line.size())));
    }
    return tails;
  }
  std::ostringstream out;
  std::streambuf* previous = nullptr;
};

// The mutex is on the heap so that its destruction can be traced before the lines are read, and
// its address is turned into text while it still exists. lock() writes two lines, before and after
// taking the mutex; the others write one.
TEST_F(MutexTrace, EveryOperationIsTraced) {
  auto* m = new yal::os::mutex(true);
  const std::string address = Address(m);
  ASSERT_TRUE(m->lock());
  ASSERT_TRUE(m->trylock());
  m->unlock();
  m->unlock();
  delete m;
  EXPECT_EQ(Lines(address), (std::vector<std::string>{"mutex::mutex: create", "lock: locking", "lock: locked", "trylock: locked",
                                                "unlock: unlocked", "unlock: unlocked", "mutex::mutex: destroy"}));
}

TEST_F(MutexTrace, TrylockOnAMutexHeldElsewhereFailsWithBusy) {
  yal::os::mutex m(true);
  ASSERT_TRUE(m.lock());
  bool other = true;
  std::thread([&] { other = m.trylock(); }).join();
  EXPECT_FALSE(other);
  m.unlock();
  auto lines = Lines(Address(&m));
  // Create, two lines for lock(), the failed trylock() and the unlock. The mutex is still alive,
  // so no destroy line is counted.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], std::string("trylock (error): ") + strerror(EBUSY));
}

TEST_F(MutexTrace, DestroyingALockedMutexIsTraced) {
  auto* m = new yal::os::mutex(true);
  const std::string address = Address(m);
  ASSERT_TRUE(m->lock());
  delete m;
  auto lines = Lines(address);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "mutex::mutex: destroy while still locked");
}

// A foreign unlock() is refused with EPERM and must leave the flag set, since the first thread
// still holds the mutex.
TEST_F(MutexTrace, UnlockingAMutexNotHeldIsTracedAndKeepsTheFlag) {
  yal::os::mutex m(true);
  ASSERT_TRUE(m.lock());
  std::thread([&] { m.unlock(); }).join();
  EXPECT_TRUE(m.is_locked());
  m.unlock();
  auto lines = Lines(Address(&m));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], std::string("unlock (error): ") + strerror(EPERM));
}

// The inner block ends the mutex's life before the check, so its destructor is covered as well.
TEST_F(MutexTrace, UntracedMutexPrintsNothing) {
  {
    yal::os::mutex m(false);
    m.lock();
    m.unlock();
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace
