/*
 * Checks processes created with true, whose children are collected by a background thread named
 * "pmon". A test starts a shell command, polls the state through reaped until the end is recorded,
 * and then reads the return value and pid. The first test expects that thread not to exist yet, so
 * it has to run before anything else in the program creates such a process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "yal/os/delay.h"
#include "yal/os/process.h"
#include "yal/os/thread.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Waits until the reaper has recorded the end of the child.
bool reaped(const yal::os::process& proc, std::chrono::seconds limit) {
  auto deadline = clock_type::now() + limit;
  // The state is looked at before the clock, so an end that is already recorded counts even when
  // the limit has passed.
  while (proc.get_state() != 0) {
    if (clock_type::now() > deadline) return false;
    yal::os::delay(10000);
  }
  return true;
}

yal::os::thread_os_iface* find_thread(const std::string& name) {
  // The lock covers the whole walk, because threads may join or leave the list meanwhile. It is
  // released on return, so the pointer is good only while that thread object lives.
  yal::os::mutex_guard guard(yal::os::thread_list);
  for (yal::os::thread_os_iface* t : yal::os::threads)
    if (t->get_name() == name) return t;
  return nullptr;
}

TEST(Reaper, CreatedWithTheFirstManagedProcess) {
  EXPECT_EQ(yal::os::p, nullptr);
  yal::os::process unmanaged(false);
  EXPECT_EQ(yal::os::p, nullptr);
  EXPECT_EQ(find_thread("pmon"), nullptr);

  yal::os::process managed(true);
  ASSERT_NE(yal::os::p, nullptr);
  yal::os::thread_os_iface* pmon = find_thread("pmon");
  ASSERT_EQ(pmon, yal::os::p);
  EXPECT_EQ(pmon->get_priority(), 100);
  EXPECT_EQ(pmon->get_stack_size(), 4096);
  EXPECT_TRUE(yal::os::thread_started(*pmon, 1000, 5000));

  struct sigaction chld;
  sigaction(SIGCHLD, nullptr, &chld);
  // Creating the reaper also installs the SIGCHLD handler; the call above passes no new action and
  // only reads the current one.
  EXPECT_EQ(chld.sa_handler, &yal::os::child_handler);

  yal::os::process second(true);
  EXPECT_EQ(find_thread("pmon"), pmon);
}

TEST(Reaper, RecordsTheEndOfAManagedChild) {
  struct row {
    const char* cmd;
    int retval;
  };
  // An exit status comes through unchanged, a death by signal gives -1, and 127 is the shell's
  // status for a command it cannot find.
  const row rows[] = {{"exit 5", 5}, {"sleep 0.2; exit 7", 7}, {"kill -9 $$", -1}, {"no-such-command-here", 127}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmd);
    yal::os::process proc(true);
    ASSERT_TRUE(proc.start(r.cmd, false));
    // Longer than the reaper's 10-second round, so a missed signal delays the result but does not
    // fail the row.
    EXPECT_TRUE(reaped(proc, std::chrono::seconds(12)));
    EXPECT_EQ(proc.get_retval(), r.retval);
    EXPECT_EQ(proc.get_pid(), 0);
  }
}

TEST(Reaper, RunningProcessRefusesAStartAndCanBeStopped) {
  yal::os::process proc(true);
  ASSERT_TRUE(proc.start("sleep 30", true));
  EXPECT_EQ(proc.get_state(), 1u);
  EXPECT_GT(proc.get_pid(), 0);
  int pid = proc.get_pid();
  EXPECT_FALSE(proc.start("exit 1", false));
  // A refused start must leave the running child and its pid as they were.
  EXPECT_EQ(proc.get_pid(), pid);

  proc.stop(true);
  EXPECT_TRUE(reaped(proc, std::chrono::seconds(12)));
  EXPECT_EQ(proc.get_retval(), -1);

  ASSERT_TRUE(proc.start("sleep 30", false));
  proc.stop(false);
  EXPECT_TRUE(reaped(proc, std::chrono::seconds(12)));
  EXPECT_EQ(proc.get_retval(), -1);

  // Idle: nothing is sent.
  proc.stop(true);
  proc.stop(false);
  EXPECT_EQ(proc.get_state(), 0u);
}

TEST(Reaper, DestroyedProcessLeavesTheList) {
  {
    yal::os::process gone(true);
    ASSERT_TRUE(gone.start("sleep 0.2", false));
  }
  // The reaper collects the child and finds nobody to tell.
  yal::os::process proc(true);
  // Sleeps longer than the first child, so the reaper normally meets the one without an owner
  // while this one still runs.
  ASSERT_TRUE(proc.start("sleep 0.3; exit 9", false));
  EXPECT_TRUE(reaped(proc, std::chrono::seconds(12)));
  EXPECT_EQ(proc.get_retval(), 9);
}

// Without SIGCHLD the reaper still looks every 10 seconds.
TEST(Reaper, RecordsWithinTenSecondsWhenSIGCHLDIsLost) {
  yal::os::process proc(true);
  struct sigaction handler;
  sigaction(SIGCHLD, nullptr, &handler);
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &deflt, nullptr);
  ASSERT_TRUE(proc.start("exit 6", false));
  // The child has to end before the handler is put back; otherwise its SIGCHLD would reach the
  // handler and the periodic look would not be tested.
  yal::os::delay(300000);
  sigaction(SIGCHLD, &handler, nullptr);
  EXPECT_TRUE(reaped(proc, std::chrono::seconds(11)));
  EXPECT_EQ(proc.get_retval(), 6);
}

// Beside the reaper an unmanaged start still returns, but the reaper may
// collect its child first: the status is then unknown, and never reported
// as a success (0).
TEST(Reaper, UnmanagedStartBesideTheReaperNeverTakesALostStatusForSuccess) {
  yal::os::process managed(true);
  yal::os::process proc(false);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(proc.start("exit 3", false));
    int r = proc.get_retval();
    EXPECT_TRUE(r == 3 || r == -1) << r;
  }
}

}  // namespace
