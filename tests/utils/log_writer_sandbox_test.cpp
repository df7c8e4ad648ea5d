// The monitor log: lines written to kv::orn::log::writer, read as datagrams
// by a socket bound at "/tmp/monitor-log".

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>

#include "datagram-sink.h"
#include "utils/log-writer.h"
#include "utils/stand-alone-logger.h"

namespace kv_test {
namespace {

using std::chrono::milliseconds;
namespace log = kv::orn::log;

// Writes to the monitor log and compares the datagrams that reach a socket bound at its path. Most
// tests bind the sink first, write, wait for the expected number and then let the sink settle, so
// that surplus datagrams show as well. The log stream, its source mask and the datagram queue
// length are shared by the tests, which is why the fixture sets the queue length before each one
// and resets the mask after it.
const char kMonitorLog[] = "/tmp/monitor-log";

class MonitorLog : public ::testing::Test {
 protected:
  // Set anew for each test, as one test raises the length to 1000 and the stalled reader test
  // needs a short queue that 300 lines can fill.
  void SetUp() override { SetDatagramQueueLength(10); }
  void TearDown() override { log::set_mask(1); }
};

TEST_F(MonitorLog, LinesBecomeDatagramsOfAtMost126CharactersAndANewline) {
  DatagramSink sink(kMonitorLog);
  const std::string a126(126, 'a');
  const std::string b127(127, 'b');
  // 300 is 126 + 126 + 48, so this line must arrive as three datagrams, each ending in a newline.
  const std::string c300(300, 'c');
  struct Case {
    std::string written;
    std::vector<std::string> datagrams;
  } cases[] = {
      {"hello\n", {"hello\n"}},
      {"\n", {}},
      {"\n\n\n", {}},
      {"a\n\nb\n", {"a\n", "b\n"}},
      // The 126th character sends; the newline then ends an empty line.
      {a126 + "\n", {a126 + "\n"}},
      {b127 + "\n", {std::string(126, 'b') + "\n", "b\n"}},
      {c300 + "\n", {std::string(126, 'c') + "\n", std::string(126, 'c') + "\n", std::string(48, 'c') + "\n"}},
      {"tab\there\n", {"tab\there\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.substr(0, 20));
    // Drops what the case before left in the sink, so one bound socket serves the whole table.
    sink.Clear();
    log::writer << c.written << std::flush;
    EXPECT_EQ(sink.Settle(milliseconds(30)), c.datagrams);
  }
}

TEST_F(MonitorLog, NamedLoggerLinesGoToTheMonitorLog) {
  DatagramSink sink(kMonitorLog);
  kv::utils::logging::StandAloneLogger logger("BoardSupportModuleIsPowered", log::writer, false);
  logger.Debug("hidden");
  logger.Error("IsPowered - BAD MESSAGE RECEIVED");
  ASSERT_TRUE(sink.WaitFor(1));
  // The whole list is compared, so a debug line that got through would fail here as an extra
  // datagram.
  EXPECT_EQ(sink.Settle(milliseconds(30)),
            std::vector<std::string>{"BoardSupportModuleIsPowered: err: IsPowered - BAD MESSAGE RECEIVED\n"});
}

TEST_F(MonitorLog, WithoutAListenerLinesAreLostAndTheNextListenerGetsTheRest) {
  // Without the name there is no socket to send to. Lines written now are dropped and not kept for
  // later: the next listener gets "found" alone.
  unlink(kMonitorLog);
  log::writer << "nobody listens" << std::endl;
  log::writer << "still nobody" << std::endl;
  DatagramSink sink(kMonitorLog);
  log::writer << "found" << std::endl;
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_EQ(sink.Settle(milliseconds(30)), std::vector<std::string>{"found\n"});
}

TEST_F(MonitorLog, BurstReachesALiveReaderWhole) {
  DatagramSink sink(kMonitorLog);
  // A hundred times the queue length. Whenever the reader falls behind, the writer has to give it
  // time instead of dropping the line at once.
  constexpr int kLines = 1000;
  for (int i = 0; i < kLines; ++i) log::writer << "burst " << i << std::endl;
  ASSERT_TRUE(sink.WaitFor(kLines));
  auto got = sink.Settle(milliseconds(30));
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(got[i], "burst " + std::to_string(i) + "\n");
}

TEST_F(MonitorLog, AReaderThatStopsReadingDoesNotHoldUpTheWriters) {
  DatagramSink sink(kMonitorLog, false);
  // Writing runs on its own thread, so a writer that blocks for good fails the limit of 5 seconds
  // instead of hanging the test.
  auto writing = std::async(std::launch::async, [] {
    for (int i = 0; i < 300; ++i) log::writer << "stalled " << i << std::endl;
  });
  bool finished = writing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  sink.StartReading();  // lets a blocked writer go on, so the test ends
  writing.wait();
  EXPECT_TRUE(finished) << "writing to a full monitor log blocked";
  auto queued = sink.Settle(milliseconds(50));
  // At least the 10 lines that the queue holds must arrive, but fewer than 300, as the lines that
  // met a full queue are lost.
  EXPECT_GE(queued.size(), 10u);
  EXPECT_LT(queued.size(), 300u);

  // Once the reader reads again, lines get through again.
  sink.Clear();
  log::writer << "reading again" << std::endl;
  log::writer << "and again" << std::endl;
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_EQ(sink.Settle(milliseconds(30)), (std::vector<std::string>{"reading again\n", "and again\n"}));
}

// Thread ids are reused: a line left unfinished by a thread that ended
// must not be glued onto the next thread's.
TEST_F(MonitorLog, AThreadEndingInTheMiddleOfALineLeavesItWhole) {
  DatagramSink sink(kMonitorLog);
  // The join makes sure that this thread has ended before the next one starts. Its text has no
  // newline, yet it must arrive as a line of its own with one.
  std::thread([] { log::writer << "half" << std::flush; }).join();
  std::thread([] { log::writer << "whole\n" << std::flush; }).join();
  EXPECT_EQ(sink.Settle(milliseconds(30)), (std::vector<std::string>{"half\n", "whole\n"}));
}

TEST_F(MonitorLog, ThreeThreadsWritingAtOnceNeverMixTheirLines) {
  // Room for all 900 lines, so a missing line cannot be blamed on a full queue.
  SetDatagramQueueLength(1000);
  DatagramSink sink(kMonitorLog);
  constexpr int kLines = 300;
  std::vector<std::string> expected;
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < kLines; ++i) expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(i % 90, 'a' + t) + "\n");
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    // The threads share expected without a lock because nothing changes it once they run; t is
    // copied, as the loop goes on to change it.
    writers.emplace_back([t, &expected] {
      for (int i = 0; i < kLines; ++i) log::writer << expected[t * kLines + i] << std::flush;
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(sink.WaitFor(expected.size()));
  auto got = sink.Settle(milliseconds(30));
  // Each thread's lines arrive whole and in order.
  for (int t = 0; t < 3; ++t) {
    std::string prefix = "thread " + std::to_string(t) + " ";
    std::vector<std::string> mine;
    // The order between threads is left open, so each thread's lines are picked out by prefix and
    // compared in their own order.
    for (const auto& d : got)
      if (d.compare(0, prefix.size(), prefix) == 0) mine.push_back(d);
    EXPECT_EQ(mine, std::vector<std::string>(expected.begin() + t * kLines, expected.begin() + (t + 1) * kLines));
  }
  // Catches datagrams that match none of the three prefixes, which the loop above passes over.
  EXPECT_EQ(got.size(), expected.size());
}

TEST(MonitorLogMask, SourceMaskAndStreams) {
  EXPECT_TRUE(log::enabled(log::source_stdout));
  log::set_mask(0);
  EXPECT_FALSE(log::enabled(log::source_stdout));
  // Every source from 32 up tests bit 31.
  log::set_mask(0x80000000UL);
  EXPECT_FALSE(log::enabled(log::source_stdout));
  EXPECT_TRUE(log::enabled(static_cast<log::sources>(31)));
  EXPECT_TRUE(log::enabled(static_cast<log::sources>(32)));
  EXPECT_TRUE(log::enabled(static_cast<log::sources>(200)));
  // Bits 0 to 30 are set and bit 31 is clear. Source 40 is off, so it is tied to bit 31 and does
  // not wrap round to bit 40 - 32 = 8, which is set.
  log::set_mask(0x7FFFFFFFUL);
  EXPECT_FALSE(log::enabled(static_cast<log::sources>(40)));
  // This test does not use the fixture, so it puts the mask back itself.
  log::set_mask(1);
  EXPECT_EQ(&log::get_stream(true), &std::cout);
  EXPECT_EQ(&log::get_stream(false), &log::writer);
}

}  // namespace
}  // namespace kv_test
