// The process-starter client against the fake starter of tests/fakes, in
// the sandbox's private /tmp. Which side ran a command shows in the parent
// pid its shell writes: this program's pid for a direct start, the fake's
// for one the starter ran.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>

#include "fake-proc-starter.h"
#include "stdout-capture.h"
#include "utils/file-checksum.h"
#include "utils/process-starter.h"

namespace {

using Clock = std::chrono::steady_clock;

// Written by the shell in RecordingCommand and read back by RanBy, so both sides must keep using
// this one path.
const char kRanBy[] = "/tmp/ran-by";

// A command that records its shell's parent and exits with code.
std::string RecordingCommand(int code) {
  // RecordingCommand(3) gives "echo $PPID > /tmp/ran-by; exit 3". The echo comes first because
  // nothing after exit would run.
  return "echo $PPID > " + std::string(kRanBy) + "; exit " + std::to_string(code);
}

// Returns 0 when the file is missing or holds no number, because pid then keeps its initial value.
// Tests read 0 as "the command did not run", which holds only if the file was removed beforehand.
int RanBy() {
  std::ifstream in(kRanBy);
  int pid = 0;
  in >> pid;
  return pid;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A start that never returns must fail the test, not hang the suite.
void Bounded(const std::function<void()>& work, int seconds) {
  // The future returned by std::async blocks in its destructor until work ends. Leaving this
  // function by return or exception after a timeout would therefore hang just like the start
  // itself, which is why the timeout branch ends the whole process with _Exit.
  auto done = std::async(std::launch::async, work);
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::cerr << "process start did not return within " << seconds << " seconds" << std::endl;
    std::_Exit(1);
  }
  // Rethrows in the test's thread whatever exception work threw.
  done.get();
}

class ProcessStarter : public ::testing::Test {
 protected:
  // A file left by an earlier test would make RanBy report a command that this test did not run.
  void SetUp() override { unlink(kRanBy); }

  // Members are destroyed in reverse order, so proc goes away while the fake it may be connected
  // to still exists.
  FakeProcStarter fake;
  kv::orn::process proc;
};

TEST_F(ProcessStarter, WithoutStarterRunsDirectly) {
  // Leaves no socket path to connect to, so both starts below have to run the command in this
  // program.
  unlink("/tmp/proc-skt");
  auto before = ProcessStats();
  for (int code : {0, 3}) {
    // The first round's file holds the same pid the second round expects, so a second command that
    // did not run would go unnoticed without this.
    unlink(kRanBy);
    EXPECT_TRUE(proc.start(RecordingCommand(code).c_str(), 0, false));
    EXPECT_EQ(proc.get_retval(), code);
    EXPECT_EQ(RanBy(), getpid());
  }
  // Counters are compared with a snapshot, so starts made before it do not disturb the expected
  // numbers.
  auto delta = StatsDelta(before, ProcessStats());
  EXPECT_EQ(delta["Starts"], 2u);
  EXPECT_EQ(delta["Directs"], 2u);
  EXPECT_EQ(delta["Acks"], 0u);
}

TEST_F(ProcessStarter, AcknowledgedStartGetsTheStartersResult) {
  // Records of unknown kinds and ids, and an acknowledgement that arrives
  // in two pieces, come before every answer.
  ASSERT_TRUE(fake.StartConnected({"--mode", "run", "--noise"}));
  auto before = ProcessStats();
  auto started = Clock::now();
  EXPECT_TRUE(proc.start(RecordingCommand(5).c_str(), 0, false));
  // A start that gets no acknowledgement takes at least 2.5 seconds (see the silent mode test), so
  // a shorter time shows that the answer itself ended the wait.
  EXPECT_LT(Seconds(started), 2.5);
  EXPECT_EQ(proc.get_retval(), 5);
  EXPECT_EQ(RanBy(), fake.Pid());
  auto children = fake.EventsStartingWith("child ");
  ASSERT_EQ(children.size(), 1u);
  // The pid reported by the client must be that of the child the fake says it created, not the pid
  // of the fake.
  EXPECT_EQ(children[0], "child " + std::to_string(proc.get_pid()));

  EXPECT_TRUE(proc.start("exit 0", 0, false));
  EXPECT_EQ(proc.get_retval(), 0);

  auto delta = StatsDelta(before, ProcessStats());
  EXPECT_EQ(delta["Starts"], 2u);
  EXPECT_EQ(delta["Acks"], 2u);
  EXPECT_EQ(delta["Stops"], 2u);
  EXPECT_EQ(delta["Errors"], 0u);
  EXPECT_EQ(delta["Nacks"], 0u);
  EXPECT_EQ(delta["Directs"], 0u);

  // Request ids follow each other.
  auto requests = fake.EventsStartingWith("s ");
  ASSERT_EQ(requests.size(), 2u);
  // A request event reads "s <id> <command>". Skipping two characters leaves the id in front, and
  // stoul stops at the space after it.
  unsigned long first = std::stoul(requests[0].substr(2));
  unsigned long second = std::stoul(requests[1].substr(2));
  EXPECT_NE(first, 0u);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(requests[1], "s " + std::to_string(second) + " exit 0");
}

TEST_F(ProcessStarter, CommandTooLongForARecordRunsDirectly) {
  ASSERT_TRUE(fake.StartConnected({"--mode", "run"}));
  // The shell's ":" does nothing with its argument, so the padding adds length without changing
  // the result. The command comes to 2 + 260 + 2 + 32 = 296 characters.
  std::string command = ": " + std::string(260, 'x') + "; " + RecordingCommand(6);
  EXPECT_TRUE(proc.start(command.c_str(), 0, false));
  EXPECT_EQ(proc.get_retval(), 6);
  EXPECT_EQ(RanBy(), getpid());
  EXPECT_TRUE(fake.EventsStartingWith("s ").empty());
}

TEST_F(ProcessStarter, AcknowledgedWithoutResultEndsAtTheLimit) {
  ASSERT_TRUE(fake.StartConnected({"--mode", "ack"}));
  auto before = ProcessStats();
  auto started = Clock::now();
  // The first limited wait is the one running when the acknowledgement
  // came (3 seconds), then one of 1 second.
  EXPECT_TRUE(proc.start("exit 0", 2, false));
  double took = Seconds(started);
  // The two waits add up to 3 + 1 = 4 seconds. The lower bound leaves half a second of slack, the
  // upper one allows for a slow machine.
  EXPECT_GE(took, 3.5);
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(proc.get_retval(), -1);
  EXPECT_EQ(proc.get_pid(), 4242);
  auto requests = fake.EventsStartingWith("s ");
  ASSERT_EQ(requests.size(), 1u);
  // Cuts out the id between "s " and the next space: for "s 17 exit 0" the space is at 4, so 4 - 2
  // = 2 characters are taken, "17".
  std::string id = requests[0].substr(2, requests[0].find(' ', 2) - 2);
  EXPECT_TRUE(fake.WaitFor("d " + id, 1));
  EXPECT_EQ(fake.EventsStartingWith("d ").size(), 1u);
  auto delta = StatsDelta(before, ProcessStats());
  EXPECT_EQ(delta["Acks"], 1u);
  // One start can count in both: it was acknowledged, then given up with a "d" record carrying its
  // id.
  EXPECT_EQ(delta["Nacks"], 1u);
  EXPECT_EQ(delta["Stops"], 0u);
}

TEST_F(ProcessStarter, WithoutAcknowledgementCancelsAndRunsDirectly) {
  ASSERT_TRUE(fake.StartConnected({"--mode", "silent"}));
  auto before = ProcessStats();
  auto started = Clock::now();
  EXPECT_TRUE(proc.start(RecordingCommand(4).c_str(), 0, false));
  double took = Seconds(started);
  EXPECT_GE(took, 2.5);
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(proc.get_retval(), 4);
  EXPECT_EQ(RanBy(), getpid());
  auto requests = fake.EventsStartingWith("s ");
  ASSERT_EQ(requests.size(), 1u);
  std::string id = requests[0].substr(2, requests[0].find(' ', 2) - 2);
  EXPECT_TRUE(fake.WaitFor("d " + id, 1));
  auto delta = StatsDelta(before, ProcessStats());
  EXPECT_EQ(delta["Nacks"], 1u);
  // The command did run as this program's child, but a fallback after an unanswered request counts
  // under Nacks, not Directs.
  EXPECT_EQ(delta["Directs"], 0u);
}

TEST_F(ProcessStarter, FailureCodeIsTheResult) {
  ASSERT_TRUE(fake.StartConnected({"--mode", "fail:2"}));
  auto before = ProcessStats();
  // Run for real, this command would return 0 and write the file. A result of 2 with RanBy at 0
  // shows that it ran on neither side.
  EXPECT_TRUE(proc.start(RecordingCommand(0).c_str(), 0, false));
  EXPECT_EQ(proc.get_retval(), 2);
  EXPECT_EQ(RanBy(), 0);
  auto delta = StatsDelta(before, ProcessStats());
  EXPECT_EQ(delta["Errors"], 1u);
  EXPECT_EQ(delta["Stops"], 0u);
  EXPECT_EQ(delta["Acks"], 1u);
}

TEST_F(ProcessStarter, StarterOfAnotherUserIsRefused) {
  // Must be in place before the fake starts, since the refusal is printed as soon as the client
  // meets it.
  StdoutCapture out;
  // Uses Start instead of StartConnected because the client does not keep this connection.
  ASSERT_TRUE(fake.Start({"--mode", "run", "--uid", "65534"}));
  // The client closes each connection at once; it says so only once.
  ASSERT_TRUE(fake.WaitFor("closed", 2));
  auto before = ProcessStats();
  EXPECT_TRUE(proc.start(RecordingCommand(7).c_str(), 0, false));
  EXPECT_EQ(proc.get_retval(), 7);
  EXPECT_EQ(RanBy(), getpid());
  EXPECT_TRUE(fake.EventsStartingWith("s ").empty());
  auto delta = StatsDelta(before, ProcessStats());
  EXPECT_EQ(delta["Directs"], 1u);
  fake.Stop();
  std::string text = out.Text();
  const std::string refusal = "process_manager: refusing proc_starter of uid 65534";
  EXPECT_NE(text.find(refusal), std::string::npos) << text;
  // The first and last occurrence are at the same position only if the text appears exactly once.
  EXPECT_EQ(text.find(refusal), text.rfind(refusal)) << text;
}

TEST_F(ProcessStarter, ConnectionLostAfterAcknowledgementEndsTheStart) {
  ASSERT_TRUE(fake.StartConnected({"--mode", "drop"}));
  auto started = Clock::now();
  // The start is given 0 as its second argument and its answer can no longer arrive, so a client
  // that missed the lost connection might wait forever.
  Bounded([this] { EXPECT_TRUE(proc.start("exit 0", 0, false)); }, 20);
  EXPECT_LT(Seconds(started), 2.5);
  EXPECT_EQ(proc.get_retval(), -1);
  EXPECT_EQ(proc.get_pid(), 4242);

  // The client connects again and sends the next start on the new
  // connection, which the fake drops again.
  ASSERT_TRUE(fake.WaitFor("connected", 2));
  // The event comes from the fake's side. The pause gives the client time to take up the new
  // connection; without one the command would run directly and return 0 instead of -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(proc.start("exit 0", 0, false));
  EXPECT_EQ(proc.get_retval(), -1);
  EXPECT_EQ(fake.EventsStartingWith("s ").size(), 2u);
}

TEST_F(ProcessStarter, FileCheckThroughTheStarter) {
  ASSERT_TRUE(fake.StartConnected({"--mode", "run"}));
  // The space in the name checks that the path reaches sha1sum as one shell word.
  const char path[] = "/tmp/ramdisk/checked image";
  {
    // The inner scope closes the file, so its content is written out before sha1sum reads it.
    std::ofstream file(path);
    file << "abc";
  }
  // This is the SHA-1 digest of the three bytes "abc", without a newline.
  kv::orn::utils::File right(path, "a9993e364706816aba3e25717850c26c9cd0d89d");
  kv::orn::utils::File wrong(path, "0000000000000000000000000000000000000000");
  EXPECT_TRUE(right.ValidateFile());
  EXPECT_FALSE(wrong.ValidateFile());
  std::string digest;
  EXPECT_TRUE(right.ChecksumExistingFile(digest));
  EXPECT_EQ(digest, "a9993e364706816aba3e25717850c26c9cd0d89d");

  // Each command went to the starter as one output line.
  auto requests = fake.EventsStartingWith("s ");
  ASSERT_EQ(requests.size(), 3u);
  // Compares with two characters, a backslash and an n, not with a newline byte.
  for (const std::string& request : requests) EXPECT_EQ(request.substr(request.size() - 2), "\\n") << request;
  // Requests follow the order of the calls above: two validations using "sha1sum -c", then the
  // checksum, whose output is redirected into a file under /tmp/ramdisk.
  EXPECT_NE(requests[0].find(" sha1sum -c '/tmp/ramdisk/"), std::string::npos) << requests[0];
  EXPECT_NE(requests[2].find(" sha1sum '/tmp/ramdisk/checked image' > '/tmp/ramdisk/"), std::string::npos)
      << requests[2];
  unlink(path);
}

}  // namespace
