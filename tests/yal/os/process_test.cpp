/*
 * Runs shell commands through processes created with false, whose start returns after the shell
 * has ended, and checks return value, state and pid. To see what a child inherits, child_view
 * starts this same program again with KV_CHILD_REPORT set: the global report_at_start then writes
 * a report and exits, and child_view parses it into a map. The remaining tests cover the signal
 * actions, which belong to the whole program, so a test that changes them takes a snapshot first
 * and puts it back at the end.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "yal/os/delay.h"
#include "yal/os/process.h"

namespace {

// Started as a child with KV_CHILD_REPORT set, this program writes what
// it sees to that file and exits before any test runs:
//   fd <n> <target>      each open descriptor
//   blocked <n> ...      the blocked signals
//   SIGINT|SIGQUIT|SIGCHLD default|ignore|handler
//   group leader|member
//   parent-SigIgn <hex>, parent-SigCgt <hex>   the starting parent's sets
std::string disposition(int sig) {
  struct sigaction sa;
  // With a null new action the call only reads the current one.
  sigaction(sig, nullptr, &sa);
  if (sa.sa_handler == SIG_DFL) return "default";
  if (sa.sa_handler == SIG_IGN) return "ignore";
  return "handler";
}

// All the work is in the constructor, which the global object below runs before main. In a normal
// test run the variable is not set and it returns at once.
struct child_report {
  child_report() {
    const char* path = getenv("KV_CHILD_REPORT");
    if (!path) return;
    std::ostringstream out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir) {
      std::map<int, std::string> fds;
      while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        // The listing shows the descriptor opendir itself uses; counting it would make the child
        // seem to have one too many.
        if (fd == dirfd(dir)) continue;
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminating zero, so the string is built from the returned length. A
        // failed read is reported as "?".
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
      }
      closedir(dir);
      for (auto& fd : fds) out << "fd " << fd.first << " " << fd.second << "\n";
    }
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    out << "blocked";
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&mask, sig) == 1) out << " " << sig;
    out << "\n";
    out << "SIGINT " << disposition(SIGINT) << "\n";
    out << "SIGQUIT " << disposition(SIGQUIT) << "\n";
    out << "SIGCHLD " << disposition(SIGCHLD) << "\n";
    // A process leads its group exactly when the group id equals its own pid.
    out << "group " << (getpgrp() == getpid() ? "leader" : "member") << "\n";
    std::ifstream status("/proc/" + std::to_string(getppid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // Drops the colon and the blanks after it: "SigIgn:", a tab and "0000000000000006" become
      // "parent-SigIgn 0000000000000006".
      if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigCgt:", 0) == 0)
        out << "parent-" << line.substr(0, 6) << " " << line.substr(line.find_first_not_of(" \t", 7)) << "\n";
    }
    // The temporary stream is closed at the end of this statement. That matters because _exit runs
    // no destructors and flushes no stream buffers.
    std::ofstream(path) << out.str();
    _exit(0);
  }
} report_at_start;

std::string self_path() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/kv-process-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // The report goes first, since rmdir removes only an empty directory.
    unlink(report_path().c_str());
    rmdir(dir_.c_str());
  }
  std::string report_path() const { return dir_ + "/report"; }

  // Runs this program as the child and reads its report.
  std::map<std::string, std::string> child_view(bool new_group) {
    // exec replaces the shell with this program. Otherwise the shell could be the parent whose
    // signal sets the report shows, and the group check would look at the wrong process.
    std::string cmd = "export KV_CHILD_REPORT='" + report_path() + "'; exec '" + self_path() + "'";
    yal::os::process proc(false);
    EXPECT_TRUE(proc.start(cmd.c_str(), new_group));
    EXPECT_EQ(proc.get_retval(), 0);
    std::map<std::string, std::string> view;
    std::ifstream in(report_path());
    std::string line;
    while (std::getline(in, line)) {
      // The value is what follows the last space: "fd 0 /dev/null" gives the key "fd 0". The
      // "blocked" line may hold several numbers, so it is cut after the word, and a bare "blocked"
      // gives an empty value.
      size_t cut = line.rfind(' ');
      if (line.rfind("blocked", 0) == 0) cut = 7;
      view[line.substr(0, cut)] = cut < line.size() ? line.substr(cut + 1) : "";
    }
    return view;
  }

  std::string dir_;
};

TEST(Process, CommandLines) {
  struct row {
    const char* cmd;
    int retval;
  };
  // Only the low 8 bits of an exit status survive, so 300 becomes 300 - 256 = 44. Death by a
  // signal gives -1 whichever signal it was.
  const row rows[] = {
      {"exit 3", 3},
      {"true", 0},
      {"exit 300", 44},
      {"kill -9 $$", -1},
      {"kill -TERM $$", -1},
      {"no-such-command-here", 127},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cmd);
    yal::os::process proc(false);
    EXPECT_TRUE(proc.start(r.cmd, false));
    EXPECT_EQ(proc.get_retval(), r.retval);
    // The child is already collected when start returns, so the object is idle again.
    EXPECT_EQ(proc.get_state(), 0u);
    EXPECT_EQ(proc.get_pid(), 0);
  }
}

TEST(Process, BackgroundCommandReturnsAtOnce) {
  yal::os::process proc(false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(proc.start("sleep 5 &", false));
  // start waits for the shell, which exits after putting the sleep in the background, and not for
  // the 5 seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(proc.get_retval(), 0);
  EXPECT_EQ(proc.get_state(), 0u);
}

TEST(Process, StartedAgainAndAgain) {
  yal::os::process proc(false);
  EXPECT_TRUE(proc.start("exit 4", false));
  EXPECT_EQ(proc.get_retval(), 4);
  EXPECT_TRUE(proc.start("exit 0", false));
  EXPECT_EQ(proc.get_retval(), 0);
  proc.stop(true);  // idle: nothing to signal
  EXPECT_EQ(proc.get_state(), 0u);
}

TEST_F(ProcessTest, WhatTheChildSees) {
  // Things the parent has that the child must not inherit.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  for (bool new_group : {false, true}) {
    SCOPED_TRACE(new_group ? "new group" : "same group");
    auto view = child_view(new_group);
    ASSERT_FALSE(view.empty());
    EXPECT_EQ(view["fd 0"], "/dev/null");
    EXPECT_EQ(view["fd 1"], "/dev/null");
    EXPECT_EQ(view["fd 2"], "/dev/null");
    int open_fds = 0;
    for (auto& kv : view)
      if (kv.first.rfind("fd ", 0) == 0) ++open_fds;
    // Only 0, 1 and 2 may be open; the two pipe ends made above would raise the count if they were
    // inherited.
    EXPECT_EQ(open_fds, 3);
    // SIGUSR1 and SIGTERM are blocked in the starting thread, so an empty list shows that the mask
    // was cleared for the child.
    EXPECT_EQ(view["blocked"], "");
    EXPECT_EQ(view["SIGINT"], "default");
    EXPECT_EQ(view["SIGQUIT"], "default");
    EXPECT_EQ(view["SIGCHLD"], "default");
    EXPECT_EQ(view["group"], new_group ? "leader" : "member");

    // While the child runs, the parent ignores SIGINT and SIGQUIT and
    // leaves SIGCHLD to its default action.
    unsigned long long ignored = std::stoull(view["parent-SigIgn"], nullptr, 16);
    unsigned long long caught = std::stoull(view["parent-SigCgt"], nullptr, 16);
    // In these masks signal n is bit n - 1: SIGINT, number 2, is 0x2 and SIGQUIT, number 3, is
    // 0x4.
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    EXPECT_TRUE(ignored & bit(SIGINT));
    EXPECT_TRUE(ignored & bit(SIGQUIT));
    EXPECT_FALSE(ignored & bit(SIGCHLD));
    EXPECT_FALSE(caught & bit(SIGCHLD));
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(fds[0]);
  close(fds[1]);
}

int handled = 0;
void on_int(int) { ++handled; }

// Takes its snapshot when built. Nothing is put back on destruction, so a snapshot can also serve
// just for comparison; a test that changes actions must call restore() itself.
struct saved_actions {
  struct sigaction intr, quit, chld;
  saved_actions() {
    sigaction(SIGINT, nullptr, &intr);
    sigaction(SIGQUIT, nullptr, &quit);
    sigaction(SIGCHLD, nullptr, &chld);
  }
  void restore() const {
    sigaction(SIGINT, &intr, nullptr);
    sigaction(SIGQUIT, &quit, nullptr);
    sigaction(SIGCHLD, &chld, nullptr);
  }
};

// Compares the handler and the flags, not the signal mask of the action.
void expect_same(const struct sigaction& a, const struct sigaction& b, const char* what) {
  EXPECT_EQ(a.sa_handler, b.sa_handler) << what;
  EXPECT_EQ(a.sa_flags, b.sa_flags) << what;
}

TEST(ProcessDispositions, RestoredAfterTheStart) {
  saved_actions original;
  struct row {
    const char* what;
    void (*chld)(int);
  };
  const row rows[] = {{"SIGCHLD default", SIG_DFL}, {"SIGCHLD ignored", SIG_IGN}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    struct sigaction intr {}, quit {}, chld {};
    // A handler with a flag of its own, so that both have to come back after the start, not just
    // one of the standard actions.
    intr.sa_handler = on_int;
    intr.sa_flags = SA_RESTART;
    quit.sa_handler = SIG_IGN;
    chld.sa_handler = r.chld;
    sigaction(SIGINT, &intr, nullptr);
    sigaction(SIGQUIT, &quit, nullptr);
    sigaction(SIGCHLD, &chld, nullptr);
    // Read back from the system instead of using the structs above, since the system may add flags
    // of its own.
    saved_actions before;

    yal::os::process proc(false);
    EXPECT_TRUE(proc.start("exit 3", false));
    // With SIGCHLD ignored the status would be thrown away; the start
    // still sees it.
    EXPECT_EQ(proc.get_retval(), 3);

    saved_actions after;
    expect_same(after.intr, before.intr, "SIGINT");
    expect_same(after.quit, before.quit, "SIGQUIT");
    expect_same(after.chld, before.chld, "SIGCHLD");
  }
  original.restore();
}

// Starts on several threads overlap; the dispositions in force before the
// first of them are in force after the last.
TEST(ProcessDispositions, OverlappingStartsOnSeveralThreads) {
  saved_actions original;
  struct sigaction chld {};
  chld.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &chld, nullptr);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 10; ++i) {
        yal::os::process proc(false);
        // Each start has its own status, from 0 to 39, so a result handed to the wrong thread is
        // noticed.
        std::string cmd = "exit " + std::to_string(t * 10 + i);
        if (!proc.start(cmd.c_str(), false) || proc.get_retval() != t * 10 + i) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  saved_actions after;
  // If one start saved the actions while another had them changed, it would later put back the
  // changed ones, and SIGCHLD would end as default instead of ignored.
  EXPECT_EQ(after.chld.sa_handler, SIG_IGN);
  EXPECT_EQ(after.intr.sa_handler, original.intr.sa_handler);
  EXPECT_EQ(after.quit.sa_handler, original.quit.sa_handler);
  original.restore();
}

// Another waiter in the program can collect the child first. The start
// then has no result to give, and says so with -1 instead of 0.
TEST(ProcessLostWait, NeverReportedAsSuccess) {
  std::atomic<bool> stop{false};
  std::atomic<int> stolen{0};
  std::thread thief([&] {
    while (!stop) {
      int status;
      // Asks for any child of the program, so it races with the wait inside start. With no child
      // to wait for, it fails at once and the delay keeps the loop from spinning.
      if (waitpid(-1, &status, 0) > 0)
        ++stolen;
      else
        yal::os::delay(200);
    }
  });
  int lost = 0;
  for (int i = 0; i < 30; ++i) {
    yal::os::process proc(false);
    EXPECT_TRUE(proc.start("exit 3", false));
    int r = proc.get_retval();
    EXPECT_TRUE(r == 3 || r == -1) << r;
    if (r == -1) ++lost;
    EXPECT_EQ(proc.get_state(), 0u);
    EXPECT_EQ(proc.get_pid(), 0);
  }
  stop = true;
  // A last child of its own wakes the thief if it is waiting.
  pid_t extra = fork();
  if (extra == 0) _exit(0);
  thief.join();
  int status;
  // Collects the extra child if the thief left before taking it. WNOHANG keeps the call from
  // waiting.
  waitpid(extra, &status, WNOHANG);
  // Not an equality: the thief may also have counted the extra child, which no start was waiting
  // for.
  EXPECT_LE(lost, stolen);
}

}  // namespace
