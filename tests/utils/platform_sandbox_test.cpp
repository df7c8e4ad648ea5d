// Processes, serial lines, TTYs and files, in the sandbox: its own PID
// namespace (only our children to find), devpts, /tmp and a tmpfs over
// /sys/class/tty.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "stdout-capture.h"
#include "support/emulation.h"
#include "utils/file-utils.h"
#include "utils/modem-lines.h"
#include "utils/process-utils.h"
#include "utils/serial-utils.h"
#include "yal/os/delay.h"

namespace {

// This program re-executes itself as the child processes of the tests,
// under whatever command line a test needs. The child's part runs here,
// before main:
//   wait     - reports ready on stdout, then waits for stdin to close;
//   stubborn - the same, ignoring SIGTERM;
//   exit     - exits at once (and stays a zombie until reaped).
const char kChildMode[] = "KV_UTILS_TEST_CHILD";

// Blocks until read reports the end of stdin; bytes that arrive before that are thrown away.
void WaitForStdinToClose() {
  char byte;
  while (read(0, &byte, 1) > 0 || errno == EINTR) {
  }
}

// The initialiser of a global runs before main, so a child never gets as far as running tests.
// Without the variable in the environment it just returns false; otherwise each way through ends
// in _exit, which skips the exit handlers and destructors of the test program. The mode "wait" has
// no branch of its own and takes the common path.
const bool kChildRan = [] {
  const char* mode = getenv(kChildMode);
  if (mode == nullptr) return false;
  if (strcmp(mode, "exit") == 0) _exit(0);
  if (strcmp(mode, "stubborn") == 0) signal(SIGTERM, SIG_IGN);
  // This byte is what Spawn waits for. It is written after SIGTERM has been set to ignored, so a
  // signal sent once Spawn has returned cannot come too early.
  if (write(1, "r", 1) != 1) _exit(2);
  WaitForStdinToClose();
  _exit(0);
}();

// The fixture keeps a copy of each child and closes input in TearDown, so a test must not close it
// itself. A pid of -1 in that copy means already reaped.
struct Child {
  pid_t pid = -1;
  int input = -1;  // closing it ends a waiting child
};

class Processes : public ::testing::Test {
 protected:
  // SIGKILL also ends the children that ignore SIGTERM, and waitpid removes the zombie, so later
  // tests find no process of this one. Children that Reap has collected are skipped.
  void TearDown() override {
    for (Child& c : children) {
      if (c.input >= 0) close(c.input);
      if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
      }
    }
  }

  // Starts a child whose command line is argv; returns once it runs.
  Child Spawn(const std::vector<std::string>& argv, const char* mode) {
    // One pipe becomes the child's stdin and keeps it waiting; the other becomes its stdout and
    // carries the ready byte.
    int in[2];
    int ready[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(ready[1], 1);
      // The copies at 0 and 1 stay open across the exec. The originals must go, above all in[1]: a
      // child holding the write end of its own stdin would never see it close.
      for (int fd : {in[0], in[1], ready[0], ready[1]}) close(fd);
      // The mode travels in the environment because the command line belongs to the test; execv
      // passes the changed environment on.
      setenv(kChildMode, mode, 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      args.push_back(nullptr);
      // The program to run is named apart from its arguments, so argv[0] can be any name a test
      // wants, such as "pppd".
      execv("/proc/self/exe", args.data());
      // Reached only when the exec failed; without it the forked copy would go on running the
      // tests.
      _exit(127);
    }
    close(in[0]);
    // With this end still open in the parent, the read below would block for ever if the child
    // died before reporting. Closed, the read returns 0 and the expectation fails.
    close(ready[1]);
    Child child;
    child.pid = pid;
    child.input = in[1];
    children.push_back(child);
    // A child in the mode "exit" ends without writing the byte, so there is nothing to wait for.
    if (strcmp(mode, "exit") != 0) {
      char byte = 0;
      EXPECT_EQ(read(ready[0], &byte, 1), 1) << "child did not start";
    }
    close(ready[0]);
    return child;
  }

  // Waits (at most 5 s) until the child is a zombie.
  static bool BecomesZombie(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The command name stands in parentheses and may itself hold blanks or a ")", so the last
      // one is sought. The state letter comes two places later: in "12 (x) Z" the parenthesis is
      // at 5 and the Z at 7.
      std::string::size_type paren = text.rfind(')');
      if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return true;
      yal::os::delay(10000);
    }
    return false;
  }

  // Reaps the child; returns the signal that ended it, or 0.
  int Reap(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Once reaped, the number may be given to another process, so TearDown must no longer signal
    // it. The copy that Spawn returned keeps the old pid.
    for (Child& c : children) {
      if (c.pid == pid) c.pid = -1;
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  std::vector<Child> children;
};

TEST_F(Processes, CheckProcessMatchesTheBeginningOfTheCommandLine) {
  KV_SKIP_WHERE_COMMAND_LINES_ARE_EMULATED();
  Child alone = Spawn({"pppd"}, "wait");
  // The command must be the beginning of the command line and not the other way round: a bare
  // "pppd" does not answer to "pppd call x".
  EXPECT_EQ(kv::orn::check_process("pppd call x"), 0);
  EXPECT_EQ(kv::orn::check_process("pppd"), alone.pid);

  Child called = Spawn({"pppd", "call", "x", "y"}, "wait");
  EXPECT_EQ(kv::orn::check_process("pppd call x"), called.pid);
  EXPECT_EQ(kv::orn::check_process("pppd call x \t\n"), called.pid);
  EXPECT_EQ(kv::orn::check_process("pppd call x y"), called.pid);
  EXPECT_EQ(kv::orn::check_process("pppd call x y z"), 0);
  // The gaps between arguments count: "xy" does not match the separate arguments "x" and "y", nor
  // does "ppp" match the longer word "pppd".
  EXPECT_EQ(kv::orn::check_process("pppd call xy"), 0);
  EXPECT_EQ(kv::orn::check_process("ppp call"), 0);

  // Longer than the 64 bytes read by default.
  std::string longArgument(200, 'a');
  Child longer = Spawn({"kv-long", longArgument, "end"}, "wait");
  EXPECT_EQ(kv::orn::check_process(("kv-long " + longArgument + " end").c_str()), longer.pid);
  // Differs from the real command line in its last character alone, the 212th (8 + 200 + 4), so a
  // comparison that stops early would match.
  EXPECT_EQ(kv::orn::check_process(("kv-long " + longArgument + " enx").c_str()), 0);
}

TEST_F(Processes, CheckProcessWantsACommand) {
  // The cast gives the list the element type const char*, which a bare nullptr next to the
  // literals would not allow to be deduced.
  for (const char* command : {static_cast<const char*>(nullptr), "", "  \t"}) {
    StdoutCapture out;
    EXPECT_EQ(kv::orn::check_process(command), 0);
    EXPECT_EQ(out.Text(), "Util: no command specified\n");
  }
}

TEST_F(Processes, CheckProcessNeverMatchesAZombie) {
  Child zombie = Spawn({"kv-zombie"}, "exit");
  ASSERT_TRUE(BecomesZombie(zombie.pid));
  ASSERT_EQ(kill(zombie.pid, 0), 0);  // it still exists, with an empty command line
  // An empty text is the beginning of any command, so a comparison over the shorter of the two
  // lengths would wrongly match here.
  EXPECT_EQ(kv::orn::check_process("kv-zombie"), 0);
  EXPECT_EQ(kv::orn::check_process("kv-no-such-command"), 0);
}

TEST_F(Processes, KillWithoutWaitSendsSigterm) {
  KV_SKIP_WHERE_COMMAND_LINES_ARE_EMULATED();
  Child target = Spawn({"kv-target", "a"}, "wait");
  StdoutCapture out;
  kv::orn::kill_process("kv-target", false, "Test", true);
  EXPECT_EQ(out.Text(), "Test: sending SIGTERM to kv-target\n");
  // Left alone, the child exits normally when its stdin closes, so SIGTERM as the cause of death
  // proves that the signal reached it.
  EXPECT_EQ(Reap(target.pid), SIGTERM);
}

TEST_F(Processes, KillOfNothingDoesNothing) {
  StdoutCapture out;
  kv::orn::kill_process("kv-nothing-runs", true, "Test", true);
  EXPECT_EQ(out.Text(), "");
}

TEST_F(Processes, KillWithWaitEndsAStubbornProcessWithSigkill) {
  KV_SKIP_WHERE_COMMAND_LINES_ARE_EMULATED();
  Child stubborn = Spawn({"kv-stubborn"}, "stubborn");
  StdoutCapture out;
  auto begin = std::chrono::steady_clock::now();
  // The null name makes the messages start with "Util". This child ignores SIGTERM, so only the
  // SIGKILL that follows the waiting time can end it.
  kv::orn::kill_process("kv-stubborn", true, nullptr, true);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  // The cast cuts fractions off, so 9.9 seconds count as 9 and fail: the process must get its full
  // ten seconds before SIGKILL.
  EXPECT_GE(seconds, 10);
  EXPECT_LE(seconds, 20);
  EXPECT_EQ(out.Text(), "Util: sending SIGTERM to kv-stubborn\nUtil: sending SIGKILL to kv-stubborn\n");
  EXPECT_EQ(Reap(stubborn.pid), SIGKILL);
}

TEST_F(Processes, KillWithWaitCountsAZombieAsGone) {
  KV_SKIP_WHERE_COMMAND_LINES_ARE_EMULATED();
  Child target = Spawn({"kv-target"}, "wait");
  StdoutCapture out;
  auto begin = std::chrono::steady_clock::now();
  // The test is the child's parent and cannot reap it during this call, so the ended child stays a
  // zombie. Waiting for its pid to vanish would use up the whole time and add a SIGKILL message.
  kv::orn::kill_process("kv-target", true, "Test", true);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LE(seconds, 5);
  EXPECT_EQ(out.Text(), "Test: sending SIGTERM to kv-target\n");
  EXPECT_EQ(Reap(target.pid), SIGTERM);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST_F(Processes, PidFiles) {
  Child target = Spawn({"kv-daemon"}, "wait");
  const std::string path = "/tmp/kv-daemon.pid";
  WriteFile(path, std::to_string(target.pid) + "\n");
  EXPECT_EQ(kv::orn::check_process_by_pid_file(path.c_str()), static_cast<unsigned int>(target.pid));
  EXPECT_TRUE(kv::orn::kill_process_by_pid_file(path.c_str(), false));
  EXPECT_EQ(Reap(target.pid), SIGTERM);
  // The file still names the old pid; the answer is 0 because the process has been reaped.
  EXPECT_EQ(kv::orn::check_process_by_pid_file(path.c_str()), 0u);  // gone
  EXPECT_FALSE(kv::orn::kill_process_by_pid_file(path.c_str(), true));

  Child waited = Spawn({"kv-daemon"}, "wait");
  // No newline this time, unlike the first file: both forms must be read.
  WriteFile(path, std::to_string(waited.pid));
  EXPECT_TRUE(kv::orn::kill_process_by_pid_file(path.c_str(), true));
  EXPECT_EQ(Reap(waited.pid), SIGTERM);
}

TEST_F(Processes, PidFilesWithoutAProcess) {
  // "-1" and "0" would signal every process or the whole group.
  const char* texts[] = {"", "0", "-1", "-1\n", "abc", "1234567890", "  -2"};
  const std::string path = "/tmp/kv-bad.pid";
  // 1234567890 is a well-formed number above 4194304, the highest pid limit Linux allows, so no
  // process can have it. The blanks before "-2" check that a sign is noticed behind them too.
  for (const char* text : texts) {
    WriteFile(path, text);
    EXPECT_EQ(kv::orn::check_process_by_pid_file(path.c_str()), 0u) << text;
    EXPECT_FALSE(kv::orn::kill_process_by_pid_file(path.c_str(), false)) << text;
  }
  EXPECT_EQ(kv::orn::check_process_by_pid_file("/tmp/kv-missing.pid"), 0u);
  EXPECT_FALSE(kv::orn::kill_process_by_pid_file("/tmp/kv-missing.pid", false));
  EXPECT_FALSE(kv::orn::kill_process_by_pid_file(nullptr, false));
}

// Modem-control requests, recorded instead of reaching the pty, which
// refuses them.
struct ModemCall {
  int fd;
  unsigned long request;
  int bits;
};
// A global, because the recorder is installed as a plain function and has no object to keep its
// calls in. Serial clears it before each test.
std::vector<ModemCall> modemCalls;

// bits is a reference, but the record holds a copy of its value at the time of the call. Returning
// 0 reports success, which the pty itself would not.
int RecordModemControl(int fd, unsigned long request, int& bits) {
  modemCalls.push_back({fd, request, bits});
  return 0;
}

class Serial : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
    modemCalls.clear();
    // Installed before a test opens the port, so the request made while opening is caught.
    kv::orn::set_modem_control(RecordModemControl);
  }
  void TearDown() override {
    // The replacement holds for the whole program; null brings back the system's own control for
    // the tests that follow.
    kv::orn::set_modem_control(nullptr);
    close(master);
    close(slave);
  }

  int master = -1;
  int slave = -1;
  std::string path;
};

struct LineCase {
  // One of the termios constants such as B9600, not a plain number of bits per second.
  unsigned int speed;
  int dataBits;
  int stopBits;
  yal::serial::async::parity_type parity;
  yal::serial::async::flow_type flow;
};

class SerialLines : public Serial, public ::testing::WithParamInterface<LineCase> {};

// The pty keeps every flag but the character size and PARENB, which it
// forces to CS8 without parity; serial_line_settings shows those below.
TEST_P(SerialLines, OpenSerialSetsTheLineUp) {
  const LineCase& c = GetParam();
  StdoutCapture out;
  int fd = kv::orn::open_serial(path.c_str(), c.speed, c.dataBits, c.stopBits, c.parity, c.flow, true);
  ASSERT_GE(fd, 0) << out.Text();
  EXPECT_EQ(out.Text(), "");
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  const bool xon = c.flow == yal::serial::async::flow_xonxoff || c.flow == yal::serial::async::flow_both;
  const bool rtscts = c.flow == yal::serial::async::flow_rtscts || c.flow == yal::serial::async::flow_both;
  // The input flags are compared as a whole, so a flag left over from the terminal's earlier
  // settings fails the test as well.
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK | (xon ? IXON | IXOFF : 0)));
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_NE(t.c_oflag & ONOCR, 0u);
  EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | IEXTEN), 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopBits == 2);
  // With PARENB dropped by the pty, even parity and no parity look the same here; the ControlFlags
  // table tells them apart.
  EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == yal::serial::async::parity_odd);
  EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, rtscts);
  EXPECT_EQ(cfgetospeed(&t), c.speed);
  EXPECT_EQ(cfgetispeed(&t), c.speed);
  // One byte is enough to complete a read and no timer runs; as the descriptor is also
  // non-blocking, a read without data returns at once.
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(modemCalls.size(), 1u);
  EXPECT_EQ(modemCalls[0].fd, fd);
  // TIOCMBIS sets the named bits and leaves the other modem lines alone, so raising DTR does not
  // disturb them.
  EXPECT_EQ(modemCalls[0].request, static_cast<unsigned long>(TIOCMBIS));
  EXPECT_EQ(modemCalls[0].bits, TIOCM_DTR);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialLines,
    ::testing::Values(LineCase{B19200, 8, 1, yal::serial::async::parity_none, yal::serial::async::flow_none},
                      LineCase{B9600, 7, 2, yal::serial::async::parity_odd, yal::serial::async::flow_both},
                      LineCase{B115200, 8, 1, yal::serial::async::parity_even, yal::serial::async::flow_rtscts},
                      LineCase{B2400, 5, 2, yal::serial::async::parity_none, yal::serial::async::flow_xonxoff}));

TEST_F(Serial, OpenSerialRaisesDtrThroughTheSystemByDefault) {
  // Takes out the recorder that SetUp installed, so the request goes to the pty itself.
  kv::orn::set_modem_control(nullptr);
  int fd = kv::orn::open_serial(path.c_str(), B9600, 8, 1, yal::serial::async::parity_none,
                                yal::serial::async::flow_none, false);
  ASSERT_GE(fd, 0);
  int bits = 0;
  // The pty refuses the request; open_serial does not depend on it.
  EXPECT_EQ(kv::orn::modem_control(fd, TIOCMGET, bits), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fd);
}

TEST_F(Serial, OpenSerialFailures) {
  // The rows fail at different steps: the first and last cannot be opened, while /dev/null opens
  // but is not a terminal, so reading its attributes gives ENOTTY. A null device name is printed
  // as an empty one.
  struct Case {
    const char* device;
    unsigned int speed;
    const char* line;
    int error;
  } cases[] = {
      {"/dev/kv-no-such-port", B9600, "Util: failed to open port /dev/kv-no-such-port, No such file or directory\n",
       ENOENT},
      {"/dev/null", B9600, "Util: failed to get attributes on port /dev/null, Inappropriate ioctl for device\n",
       ENOTTY},
      {nullptr, B9600, "Util: failed to open port , No such file or directory\n", ENOENT},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    // Cleared so that a value left by an earlier row cannot pass for this row's error.
    errno = 0;
    EXPECT_EQ(kv::orn::open_serial(c.device, c.speed, 8, 1, yal::serial::async::parity_none,
                                   yal::serial::async::flow_none, true),
              -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(out.Text(), c.line);
  }
  StdoutCapture out;
  // The speed is not one of the termios constants. The port opens and its attributes can be read,
  // so the refusal comes at the third step, with a message of its own.
  EXPECT_EQ(kv::orn::open_serial(path.c_str(), 0x12345, 8, 1, yal::serial::async::parity_none,
                                 yal::serial::async::flow_none, true),
            -1);
  EXPECT_EQ(out.Text(), "Util: failed to set attributes on port " + path + ", Invalid argument\n");
  // No row got as far as a working line, so DTR must not have been touched.
  EXPECT_TRUE(modemCalls.empty());
  EXPECT_EQ(kv::orn::open_serial("/dev/null", B9600, 8, 1, yal::serial::async::parity_none,
                                 yal::serial::async::flow_none, false),
            -1);
  // The same text as before: with false as the last argument, the failure on /dev/null adds no
  // message.
  EXPECT_EQ(out.Text(), "Util: failed to set attributes on port " + path + ", Invalid argument\n");
}

TEST(SerialLineSettings, ControlFlags) {
  // Plain int fields let the table go beyond the enumerators. Data bits other than 5 to 7 give 8,
  // stop bits count only when they are 2, parity 1 is odd and 2 or 7 even, and the unknown flow 4
  // gives no flow control.
  struct Case {
    int dataBits;
    int stopBits;
    int parity;
    int flow;
    tcflag_t control;
    tcflag_t input;
  } cases[] = {
      {8, 1, 0, 0, CS8, 0},
      {5, 1, 0, 0, CS5, 0},
      {6, 1, 0, 0, CS6, 0},
      {7, 2, 0, 0, CS7 | CSTOPB, 0},
      {9, 3, 0, 0, CS8, 0},
      {0, 0, 0, 0, CS8, 0},
      {8, 1, 1, 0, CS8 | PARENB | PARODD, 0},
      {8, 1, 2, 0, CS8 | PARENB, 0},
      {8, 1, 7, 0, CS8 | PARENB, 0},
      {8, 1, 0, 1, CS8 | CRTSCTS, 0},
      {8, 1, 0, 2, CS8, IXON | IXOFF},
      {8, 1, 0, 3, CS8 | CRTSCTS, IXON | IXOFF},
      {8, 1, 0, 4, CS8, 0},
  };
  for (const Case& c : cases) {
    struct termios t;
    // Every flag starts out set, so one that the function forgets to clear shows up in the
    // comparisons below.
    memset(&t, 0xff, sizeof t);
    ASSERT_TRUE(kv::orn::serial_line_settings(t, B38400, c.dataBits, c.stopBits,
                                              static_cast<yal::serial::async::parity_type>(c.parity),
                                              static_cast<yal::serial::async::flow_type>(c.flow)));
    // The speed is kept in bits of the same field; they are masked out here and checked by
    // cfgetospeed.
    EXPECT_EQ(t.c_cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD), c.control | CREAD | CLOCAL)
        << c.dataBits << " " << c.stopBits << " " << c.parity << " " << c.flow;
    EXPECT_EQ(t.c_iflag, IGNBRK | c.input);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  }
}

TEST_F(Serial, RawMode) {
  ASSERT_TRUE(kv::orn::serial_raw_mode(slave));
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNBRK));
  EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  // Raw mode takes no speed, and none may be left from the earlier settings: the field reads B0.
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B0));
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_NE(t.c_oflag & ONOCR, 0u);
  EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | IEXTEN), 0u);
  // Unlike open_serial, which asks for one byte, raw mode lets a read return at once with whatever
  // is there, even nothing.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  int fds[2];
  // A pipe is a valid descriptor but not a terminal, so the attributes cannot be read.
  ASSERT_EQ(pipe(fds), 0);
  StdoutCapture out;
  EXPECT_FALSE(kv::orn::serial_raw_mode(fds[0]));
  EXPECT_EQ(out.Text(),
            "Util: failed to get attributes on fd " + std::to_string(fds[0]) + ", Inappropriate ioctl for device\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(DescriptorNonblocking, SetsAndClears) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(kv::orn::descriptor_nonblocking(fds[0], true), 0);
  EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(kv::orn::descriptor_nonblocking(fds[0], false), 0);
  EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  close(fds[0]);
  close(fds[1]);
  // The descriptor is closed by now, so its flags can be neither read nor set.
  EXPECT_EQ(kv::orn::descriptor_nonblocking(fds[0], true), -1);
}

// A made-up /sys/class/tty: <name>/device/interface for each entry.
class TtyLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mount("kv-tty", "/sys/class/tty", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    // Set only once the mount has succeeded, so TearDown does not try to unmount something this
    // test did not put there.
    mounted = true;
  }
  void TearDown() override {
    if (mounted) umount("/sys/class/tty");
  }
  // A fatal check in here ends this function alone and the test goes on. A null interface makes an
  // entry without a device directory.
  static void AddTty(const std::string& name, const char* interface) {
    const std::string dir = "/sys/class/tty/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (interface == nullptr) return;
    ASSERT_EQ(mkdir((dir + "/device").c_str(), 0755), 0);
    WriteFile(dir + "/device/interface", interface);
  }
  bool mounted = false;
};

TEST_F(TtyLookup, FindsTheFirstMatchingInterface) {
  // The search has to go on past ttyUSB0, which has no interface file, and past the gap at
  // ttyUSB2. Of the two network entries the lower one, 3, must win.
  AddTty("ttyUSB0", nullptr);
  AddTty("ttyUSB1", "Modem Control\n");
  AddTty("ttyUSB3", "Network Interface\n");
  AddTty("ttyUSB4", "Network Interface\n");
  AddTty("ttyUSB99", "GPS Port\n");
  // One past the last offset looked at: 99 is found below, 100 is not.
  AddTty("ttyUSB100", "Diagnostics\n");
  // 63 letters fill what is read of the file, so "Late" begins just after the part that is
  // searched.
  AddTty("ttyACM7", (std::string(63, 'x') + "Late").c_str());

  unsigned int offset = 1234;
  EXPECT_TRUE(kv::orn::FindBaseTTYOffsetByInterfaceString("ttyUSB", "Network", offset));
  EXPECT_EQ(offset, 3u);
  EXPECT_TRUE(kv::orn::FindBaseTTYOffsetByInterfaceString("ttyUSB", "Modem", offset));
  EXPECT_EQ(offset, 1u);
  EXPECT_TRUE(kv::orn::FindBaseTTYOffsetByInterfaceString("ttyUSB", "GPS", offset));
  EXPECT_EQ(offset, 99u);
  // A fresh marker: lookups that fail must leave the caller's offset as it was.
  offset = 1234;
  EXPECT_FALSE(kv::orn::FindBaseTTYOffsetByInterfaceString("ttyUSB", "Diagnostics", offset));
  EXPECT_FALSE(kv::orn::FindBaseTTYOffsetByInterfaceString("ttyS", "Modem", offset));
  EXPECT_EQ(offset, 1234u);

  EXPECT_TRUE(kv::orn::SearchTTYInterfaceForSubstring("ttyUSB3", "Interface"));
  // An empty text is contained in any other, so false here can come only from an interface that
  // could not be read.
  EXPECT_FALSE(kv::orn::SearchTTYInterfaceForSubstring("ttyUSB0", ""));  // no interface file
  EXPECT_FALSE(kv::orn::SearchTTYInterfaceForSubstring("ttyUSB2", ""));  // no tty
  EXPECT_FALSE(kv::orn::SearchTTYInterfaceForSubstring("ttyACM7", "Late"));  // beyond the 63 bytes read
  EXPECT_TRUE(kv::orn::SearchTTYInterfaceForSubstring("ttyACM7", "xxx"));
  EXPECT_FALSE(kv::orn::SearchTTYInterfaceForSubstring(std::string(100, 'y'), ""));
}

TEST(Files, ExistsDirectoriesAndSysfsWrites) {
  WriteFile("/tmp/kv-file", "x");
  ASSERT_EQ(mkfifo("/tmp/kv-fifo", 0600), 0);
  EXPECT_TRUE(kv::orn::FileExists("/tmp/kv-file"));
  EXPECT_TRUE(kv::orn::FileExists("/tmp"));
  EXPECT_TRUE(kv::orn::FileExists("/tmp/kv-fifo"));  // without blocking for a writer
  EXPECT_FALSE(kv::orn::FileExists("/tmp/kv-missing"));
  EXPECT_FALSE(kv::orn::FileExists(""));
  EXPECT_FALSE(kv::orn::FileExists(nullptr));

  EXPECT_TRUE(kv::orn::DirectoryExists("/tmp"));
  EXPECT_FALSE(kv::orn::DirectoryExists("/tmp/kv-file"));
  EXPECT_FALSE(kv::orn::DirectoryExists("/tmp/kv-dir"));
  EXPECT_TRUE(kv::orn::CreateDirectory("/tmp/kv-dir"));
  EXPECT_TRUE(kv::orn::DirectoryExists("/tmp/kv-dir"));
  struct stat st;
  ASSERT_EQ(stat("/tmp/kv-dir", &st), 0);
  // umask returns the mask that was in force and leaves 022 in its place. The right side comes to
  // 0755, that is 0775 without write for group and others.
  EXPECT_EQ(st.st_mode & 0777 & ~umask(022), 0775u & ~022u);
  // A directory that is already there counts as success. A missing parent is not made, and a plain
  // file of that name is a failure.
  EXPECT_TRUE(kv::orn::CreateDirectory("/tmp/kv-dir"));
  EXPECT_FALSE(kv::orn::CreateDirectory("/tmp/kv-none/deeper"));
  EXPECT_FALSE(kv::orn::CreateDirectory("/tmp/kv-file"));

  EXPECT_TRUE(kv::orn::WriteStringToSysFSHandle("/tmp/kv-file", "1"));
  std::ifstream in("/tmp/kv-file");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "1");
  {
    StdoutCapture out;
    EXPECT_FALSE(kv::orn::WriteStringToSysFSHandle("/tmp/kv-none/value", "1"));
    EXPECT_EQ(out.Text(), "Unable to open device path: /tmp/kv-none/value\n");
  }
  {
    StdoutCapture out;
    // /dev/full can be opened but not written, which separates this message from the one about
    // opening.
    EXPECT_FALSE(kv::orn::WriteStringToSysFSHandle("/dev/full", "1"));
    EXPECT_EQ(out.Text(), "Unsuccessful write to /dev/full\n");
  }
}

// The name of a fresh temporary file, taken in a child process.
std::string TempNameOfAChild() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string name = kv::orn::short_lived_unique_temp_file();
    ssize_t n = write(fds[1], name.data(), name.size());
    // The status tells the parent whether the whole name was sent. _exit keeps the forked copy
    // from running the test program's exit handlers.
    _exit(n == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  // The loop below ends when no write end is left; with the parent's own still open it would wait
  // for ever.
  close(fds[1]);
  std::string name;
  char buffer[128];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) name.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return name;
}

// Each name is a file of its own, made for the caller alone, also when
// two processes that start alike ask one after the other.
TEST(Files, ShortLivedUniqueTempFileIsMadeAfreshInEachProcess) {
  const std::string prefix = "/tmp/ramdisk/kvorn.unique.";
  // Both children are copies of the same parent and start with the same random state, so a name
  // drawn from an unseeded generator would be the same in both.
  const std::string first = TempNameOfAChild();
  const std::string second = TempNameOfAChild();
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    struct stat st;
    // lstat looks at the name itself, so a symbolic link fails the check for a regular file even
    // when it leads to one.
    ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    unlink(name.c_str());
  }
}

// A dangling link planted where the old unseeded draw would put the first
// name: the name handed out is never one that leads elsewhere.
TEST(Files, ShortLivedUniqueTempFileNeverFollowsAPlantedLink) {
  const std::string target = "/tmp/ramdisk/planted-target";
  // The same seed is set again before the call, so a name drawn as rand() % 100000 would be
  // exactly the planted one.
  srand(7);
  const std::string planted = "/tmp/ramdisk/kvorn.unique." + std::to_string(rand() % 100000);
  ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
  srand(7);
  const std::string name = kv::orn::short_lived_unique_temp_file();
  // Without O_CREAT the file must already exist, and with O_NOFOLLOW a name that is a link fails
  // with ELOOP.
  int fd = open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
  if (fd >= 0) close(fd);
  // The target was never made, so it can exist only if something was created through the link.
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "the planted link was followed";
  unlink(name.c_str());
  unlink(planted.c_str());
  unlink(target.c_str());
}

}  // namespace
