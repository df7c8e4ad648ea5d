/*
 * Checks a section that blocks signals in the calling thread and keeps other threads out.
 * Disabling returns the mask that was in force, and that value must be given back on enabling,
 * innermost section first. The tests read the thread's real mask before, inside and after the
 * section and compare the sets signal by signal.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "yal/os/delay.h"
#include "yal/os/interrupts.h"

namespace {

// With a null new set the call changes nothing and only reports the current mask.
sigset_t current_mask() {
  sigset_t m;
  pthread_sigmask(SIG_SETMASK, nullptr, &m);
  return m;
}

bool same(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

TEST(Interrupts, BlocksAllButTheFaultSignals) {
  sigset_t before = current_mask();
  sigset_t saved = yal::os::os_interrupt_disable();
  sigset_t inside = current_mask();
  yal::os::os_interrupt_enable(saved);
  EXPECT_TRUE(same(saved, before));
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD, SIGPIPE, SIGALRM, SIGHUP, SIGRTMIN})
    EXPECT_TRUE(sigismember(&inside, sig)) << sig;
  for (int sig : {SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGCONT}) EXPECT_FALSE(sigismember(&inside, sig)) << sig;
  EXPECT_TRUE(same(current_mask(), before));
}

// SIGUSR2 is blocked beforehand, so the outer section must restore this mask and not merely an
// empty one.
TEST(Interrupts, NestingRestoresTheFirstMask) {
  sigset_t start;
  sigemptyset(&start);
  sigaddset(&start, SIGUSR2);
  sigset_t old;
  pthread_sigmask(SIG_SETMASK, &start, &old);
  sigset_t outer = yal::os::os_interrupt_disable();
  sigset_t inner = yal::os::os_interrupt_disable();
  yal::os::os_interrupt_enable(inner);
  sigset_t between = current_mask();
  EXPECT_TRUE(sigismember(&between, SIGUSR1)) << "still inside the outer section";
  yal::os::os_interrupt_enable(outer);
  EXPECT_TRUE(same(current_mask(), start));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Interrupts, OtherThreadsWaitForTheSection) {
  std::atomic<bool> entered{false};
  std::thread other;
  {
    yal::os::interrupts_guard guard;
    // The thread object lives outside the block because it must be joined after guard is released;
    // joining inside would wait for a thread that is itself waiting for guard.
    other = std::thread([&] {
      yal::os::interrupts_guard inner;
      entered = true;
    });
    yal::os::delay(50000);
    EXPECT_FALSE(entered);
  }
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
