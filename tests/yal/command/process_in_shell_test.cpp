// The pseudo-terminal command runner with real child processes: output
// relayed whole, exit status and failures, the user's typing passed on,
// control-C, and commands stopped when the shell's input ends.

#include "yal/command/process-in-shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>

#include "support/shared-output.h"
#include "yal/command/item.h"
#include "yal/command/shell.h"
#include "yal/command/terminal-in.h"

namespace {

using namespace yal::command;
using yal::os::process_in_shell;

bool no_children_left() {
  int status;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::string run(const char* command) {
  std::ostringstream sink;
  shell sh(0, "/", sink);
  std::ostringstream out;
  EXPECT_TRUE(process_in_shell(out, sh, command, true)) << command;
  EXPECT_EQ(sink.str(), "");
  return out.str();
}

TEST(ProcessInShellTest, RelaysTheOutput) {
  struct Case {
    const char* command;
    std::string out;
  } cases[] = {
      {"echo hello", "hello\r\n"},
      {"echo out; exit 3", "out\r\n"},
      {"printf 'a\\nb'", "a\r\nb"},
      {"echo \"a;b\" '$HOME'", "a;b $HOME\r\n"},
      {"kill -KILL $$", ""},
      {"no-such-command-here 2>/dev/null; echo $?", "127\r\n"},
      {"test -t 0 && test -t 1 && test -t 2 && echo terminal", "terminal\r\n"},
      {"kill -INT $$; echo after", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.command), c.out) << c.command;
  EXPECT_TRUE(no_children_left());
}

// The command's terminal is its controlling terminal, as at a login.
TEST(ProcessInShellTest, ThePtyIsTheControllingTerminal) {
  std::string out = run("tty; echo through /dev/tty >/dev/tty");
  EXPECT_TRUE(testing::internal::RE::FullMatch(out, "/dev/pts/[0-9]+\r\nthrough /dev/tty\r\n")) << out;
  EXPECT_EQ(run("test \"$(readlink /proc/self/fd/0)\" = \"$(tty)\" && echo same"), "same\r\n");
}

TEST(ProcessInShellTest, LeavesTheCallersDescriptorsBehind) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  std::string probe = "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo open || echo closed";
  EXPECT_EQ(run(probe.c_str()), "closed\r\n");
  close(fd);
}

// Compares long outputs by their size and first difference: a diff of two
// texts of 50,000 lines would take gigabytes.
testing::AssertionResult SameText(const std::string& got, const std::string& expected) {
  if (got == expected) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return testing::AssertionFailure() << got.size() << " bytes instead of " << expected.size()
                                     << ", the first difference at byte " << at;
}

TEST(ProcessInShellTest, RelaysALotOfOutputWhole) {
  std::string expected;
  for (int i = 1; i <= 50000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_TRUE(SameText(run("seq 1 50000"), expected));
  EXPECT_TRUE(SameText(run("head -c 200000 /dev/zero | tr '\\0' x"), std::string(200000, 'x')));
  EXPECT_TRUE(no_children_left());
}

void mark(int) {}

TEST(ProcessInShellTest, RestoresTheSignalHandlers) {
  struct sigaction mine = {};
  mine.sa_handler = mark;
  sigemptyset(&mine.sa_mask);
  struct sigaction before[3];
  const int sigs[] = {SIGINT, SIGQUIT, SIGCHLD};
  for (int i = 0; i < 3; ++i) sigaction(sigs[i], &mine, &before[i]);
  run("echo x");
  for (int i = 0; i < 3; ++i) {
    struct sigaction now;
    sigaction(sigs[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, mark) << "signal " << sigs[i];
    sigaction(sigs[i], &before[i], nullptr);
  }
}

TEST(ProcessInShellTest, NullCommandStartsNothing) {
  std::ostringstream sink;
  shell sh(0, "/", sink);
  EXPECT_FALSE(process_in_shell(sink, sh, nullptr, true));
}

// Runs its command line in the runner from the shell's reader, as a
// command of the shell would.
class runner : public item {
 public:
  runner() : item("run") {}
  void invoke(std::ostream& out, shell& sh, int, char**) override {
    started = process_in_shell(out, sh, command.c_str(), interrupt_key);
  }
  std::string command;
  bool interrupt_key = true;
  bool started = false;
};

class ProcessInShellReaderTest : public ::testing::Test {
 protected:
  ProcessInShellReaderTest() : sh(0, "/bin", out) {
    sh.insert(cmd, "/bin");
    EXPECT_TRUE(sh.execute(input, 10, 256 * 1024));
    EXPECT_TRUE(out.wait_for("$ "));
    out.clear();
  }
  ~ProcessInShellReaderTest() override {
    sh.terminate(input);
    sh.erase(cmd, "/bin");
  }
  void type(const std::string& keys) {
    input.write(reinterpret_cast<const unsigned char*>(keys.data()), static_cast<int>(keys.size()));
  }
  // Seconds that terminate() takes once the command has printed "started".
  double terminate_running(const std::string& command) {
    cmd.command = command;
    type("run\r");
    EXPECT_TRUE(out.wait_for("started"));
    auto t0 = std::chrono::steady_clock::now();
    sh.terminate(input);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  kvtest::SharedOutput out;
  terminal::in input{256, "tty"};
  shell sh;
  runner cmd;
};

TEST_F(ProcessInShellReaderTest, ControlCInterruptsTheCommand) {
  // sh itself holds on to SIGINT while it waits for a command it started:
  // the long-running command is sh.
  cmd.command = "echo started; exec sleep 30";
  type("run\r");
  ASSERT_TRUE(out.wait_for("started"));
  auto t0 = std::chrono::steady_clock::now();
  type("\x03");
  ASSERT_TRUE(out.wait_for("Terminated by user\n$ "));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
  EXPECT_TRUE(cmd.started);
  EXPECT_TRUE(no_children_left());
}

// Without the interrupt key a control-C goes to the terminal, whose own
// interrupt character then stops the command, as at any terminal.
TEST_F(ProcessInShellReaderTest, ControlCPassedOnWithoutTheInterruptKey) {
  cmd.command = "echo started; read x; echo got $x";
  cmd.interrupt_key = false;
  type("run\r");
  ASSERT_TRUE(out.wait_for("started"));
  type("\x03");
  ASSERT_TRUE(out.wait_for("$ "));
  type("abc\r");
  EXPECT_EQ(out.text().find("got"), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("Terminated by user"), std::string::npos);
  EXPECT_TRUE(cmd.started);
  EXPECT_TRUE(no_children_left());

  // Taken as a byte by a command that reads its terminal raw.
  cmd.command = "stty raw -echo; echo started; head -c 1 | od -An -tx1; stty sane";
  out.clear();
  type("run\r");
  ASSERT_TRUE(out.wait_for("started"));
  type("\x03");
  ASSERT_TRUE(out.wait_for(" 03"));
}

TEST_F(ProcessInShellReaderTest, TypingReachesTheCommand) {
  cmd.command = "read x; echo got $x";
  type("run\rhello\r");
  ASSERT_TRUE(out.wait_for("got hello\r\n$ ")) << "typed ahead with the line that started it";
  out.clear();
  type("run\r");
  type("again\r");
  ASSERT_TRUE(out.wait_for("got again\r\n$ "));
}

TEST_F(ProcessInShellReaderTest, EndOfInputStopsTheCommand) {
  double seconds = terminate_running("echo started; sleep 30");
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(cmd.started);
  EXPECT_TRUE(no_children_left());
}

TEST_F(ProcessInShellReaderTest, ACommandThatIgnoresSigtermIsKilled) {
  double seconds = terminate_running("trap '' TERM; echo started; sleep 30");
  EXPECT_GE(seconds, 4.0) << "SIGTERM first, for five seconds";
  EXPECT_LT(seconds, 20.0);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
