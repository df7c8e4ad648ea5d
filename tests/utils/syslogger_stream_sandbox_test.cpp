// Standard output through the syslog stream: records read from a datagram
// socket bound at /dev/log, monitor-log copies from "/tmp/monitor-log",
// and the mirror to the previous standard output.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "datagram-sink.h"
#include "utils/log-writer.h"
#include "utils/syslogger-stream.h"

namespace kv_test {
namespace {

using std::chrono::milliseconds;

// A secondary that several threads may write through the stream.
class LockedBuffer : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> guard(m);
    return text;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m);
    text.clear();
  }
  int Syncs() const { return syncs; }

 protected:
  // No put area is set, so characters arrive here or in xsputn at once. Returning 0 means success,
  // as it differs from eof.
  int overflow(int c) override {
    std::lock_guard<std::mutex> guard(m);
    if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
    return 0;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> guard(m);
    text.append(s, static_cast<size_t>(n));
    return n;
  }
  // Counts flushes without taking the mutex, which is why syncs is atomic.
  int sync() override {
    ++syncs;
    return 0;
  }

 private:
  std::mutex m;
  std::string text;
  std::atomic<int> syncs{0};
};

class SyslogStream : public ::testing::Test {
 protected:
  // Both sinks are shared by the suite's tests, so each test has to clear them before it counts
  // anything. The queue length is set before either sink is created.
  static void SetUpTestSuite() {
    SetDatagramQueueLength(1000);
    devlog = new DatagramSink("/dev/log");
    monitor = new DatagramSink("/tmp/monitor-log");
  }
  static void TearDownTestSuite() {
    delete devlog;
    delete monitor;
  }
  void SetUp() override {
    stream.reset(new kv::orn::SysloggerStream("lmd", "LMD"));
    stream->SetSecondaryOutputStream(secondary);
    // Cleared after the new stream is set up, so that records left from an earlier test or sent
    // until now are not counted.
    devlog->Clear();
    monitor->Clear();
  }
  // The mask outlives the stream object, so the test that sets it to 0 would otherwise silence the
  // monitor copies of later tests.
  void TearDown() override { kv::orn::log::set_mask(1); }

  // The text of each syslog record: after "<13>Mmm dd hh:mm:ss lmd: ".
  static std::vector<std::string> Records() {
    std::vector<std::string> texts;
    for (const std::string& record : devlog->Settle(milliseconds(30))) {
      // A syslog priority is facility * 8 + severity: user is 1 and notice is 5, giving 13.
      EXPECT_EQ(record.compare(0, 4, "<13>"), 0) << "user facility, notice: " << record;
      size_t at = record.find(" lmd: ");
      EXPECT_NE(at, std::string::npos) << record;
      // The tag " lmd: " is 6 characters long. A record without it is returned whole, so it also
      // shows up in the caller's comparison.
      texts.push_back(at == std::string::npos ? record : record.substr(at + 6));
    }
    return texts;
  }

  static DatagramSink* devlog;
  static DatagramSink* monitor;
  LockedBuffer secondary;
  std::unique_ptr<kv::orn::SysloggerStream> stream;
};

// Reports only the first difference: the lines are long.
::testing::AssertionResult SameLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // The common part is compared before the sizes, so a line lost in the middle is reported at the
  // index where the two lists part, not just as a wrong count.
  for (size_t i = 0; i < got.size() && i < want.size(); ++i)
    if (got[i] != want[i])
      return ::testing::AssertionFailure() << "line " << i << " is \"" << got[i] << "\", expected \"" << want[i] << "\"";
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " lines, expected " << want.size();
  return ::testing::AssertionSuccess();
}

DatagramSink* SyslogStream::devlog;
DatagramSink* SyslogStream::monitor;

TEST_F(SyslogStream, LinesAreCutAt127CharactersAndEmptyLinesSkipped) {
  const std::string x127(127, 'x');
  const std::string y200(200, 'y');
  const std::string z254(254, 'z');
  // The copy of a record is "LMD: " plus its text, sent in datagrams of up to 126 characters plus
  // a newline. For 127 characters that makes 5 + 121 in the first and 6 in the second. A line of
  // 200 splits into records of 127 and 73, and the second one's copy of 78 characters fits one
  // datagram.
  struct Case {
    std::string written;
    std::vector<std::string> records;
    std::vector<std::string> copies;
  } cases[] = {
      {"hello\n", {"hello"}, {"LMD: hello\n"}},
      {"\n", {}, {}},
      {"\n\n", {}, {}},
      {"a\n\nb\n", {"a", "b"}, {"LMD: a\n", "LMD: b\n"}},
      // Exactly 127: one record; the newline then ends an empty line. The
      // 132-character copy is two datagrams.
      {x127 + "\n", {x127}, {"LMD: " + std::string(121, 'x') + "\n", std::string(6, 'x') + "\n"}},
      {y200 + "\n",
       {std::string(127, 'y'), std::string(73, 'y')},
       {"LMD: " + std::string(121, 'y') + "\n", std::string(6, 'y') + "\n", "LMD: " + std::string(73, 'y') + "\n"}},
      {z254 + "\n",
       {std::string(127, 'z'), std::string(127, 'z')},
       {"LMD: " + std::string(121, 'z') + "\n", std::string(6, 'z') + "\n", "LMD: " + std::string(121, 'z') + "\n",
        std::string(6, 'z') + "\n"}},
      {"100%s %d\n", {"100%s %d"}, {"LMD: 100%s %d\n"}},
  };
  std::ostream out(stream.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.substr(0, 20));
    devlog->Clear();
    monitor->Clear();
    secondary.Clear();
    out << c.written << std::flush;
    EXPECT_EQ(Records(), c.records);
    EXPECT_EQ(monitor->Settle(milliseconds(30)), c.copies);
    EXPECT_EQ(secondary.Text(), c.written) << "every character is mirrored once, in order";
  }
}

TEST_F(SyslogStream, APartLineIsMirroredOnFlushAndLoggedAtItsNewline) {
  std::ostream out(stream.get());
  // Taken as a baseline, since only a flush caused by the next write should count.
  int syncs = secondary.Syncs();
  out << "prompt> " << std::flush;
  EXPECT_EQ(secondary.Text(), "prompt> ");
  EXPECT_GT(secondary.Syncs(), syncs);
  EXPECT_TRUE(Records().empty());
  out << "done\n" << std::flush;
  EXPECT_EQ(Records(), std::vector<std::string>{"prompt> done"});
  // The part already mirrored by the first flush must not be written again when the newline
  // completes the record.
  EXPECT_EQ(secondary.Text(), "prompt> done\n");
}

// Thread ids are reused: a line left unfinished by a thread that ended
// must not be glued onto the next thread's.
TEST_F(SyslogStream, AThreadEndingInTheMiddleOfALineLeavesItWhole) {
  std::ostream out(stream.get());
  // Joined before the next thread is created, so that its id is free for reuse and "half" is known
  // to come first.
  std::thread([&] { out << "half" << std::flush; }).join();
  std::thread([&] { out << "whole\n" << std::flush; }).join();
  EXPECT_EQ(Records(), (std::vector<std::string>{"half", "whole"}));
  // The newline after "half" was written by neither thread: the stream ends the abandoned line
  // itself, in the mirror too.
  EXPECT_EQ(secondary.Text(), "half\nwhole\n");
}

TEST_F(SyslogStream, MaskZeroStopsTheMonitorCopy) {
  std::ostream out(stream.get());
  // Affects the monitor copy alone; the syslog record is still expected below.
  kv::orn::log::set_mask(0);
  out << "quiet" << std::endl;
  EXPECT_EQ(Records(), std::vector<std::string>{"quiet"});
  EXPECT_TRUE(monitor->Settle(milliseconds(30)).empty());
}

TEST_F(SyslogStream, ThreeThreadsWritingStandardOutputNeverTearALine) {
  constexpr int kThreads = 3;
  constexpr int kLines = 150;
  // Thread t writes "T<t>:<i>:" and then its own fill letter, so that every
  // piece of its lines can be told apart from the others'.
  std::vector<std::vector<std::string>> lines(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) {
      std::string head = "T" + std::to_string(t) + ":" + std::to_string(i) + ":";
      // The fill is 10 to at most 309 characters, so lines need one to three records. For i = 7 it
      // is 10 + 259 = 269, and with the head "T0:7:" the line has 274 characters, cut into 127,
      // 127 and 20.
      lines[t].push_back(head + std::string(10 + (i * 37) % 300, static_cast<char>('a' + t)));
    }

  std::streambuf* previous = std::cout.rdbuf(stream.get());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t, &lines] {
      // The text and the newline are separate operations on std::cout, so another thread can write
      // between them. Lines stay whole only if the stream keeps each thread's unfinished line
      // apart.
      for (const std::string& line : lines[t]) std::cout << line << std::endl;
    });
  for (auto& w : writers) w.join();
  // Done after the joins, so no writer still uses the stream, and before the assertions, which may
  // leave the test early while std::cout would still point at a stream about to be destroyed.
  std::cout.rdbuf(previous);

  // Finds the thread behind a piece: "T2:7:ccc" gives 2 from its digit, and a continuation "ccc"
  // gives 'c' - 'a' = 2. The head is at most 7 characters, so later pieces consist of fill letters
  // alone. Empty text gives -1, which the callers reject.
  auto owner = [](const std::string& text) {
    if (text.size() > 1 && text[0] == 'T') return text[1] - '0';
    return text.empty() ? -1 : text[0] - 'a';
  };
  size_t expected_records = 0;
  size_t expected_copies = 0;
  std::vector<std::vector<std::string>> pieces(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (const std::string& line : lines[t])
      for (size_t at = 0; at < line.size(); at += 127) {
        pieces[t].push_back(line.substr(at, 127));
        ++expected_records;
        // Rounds (5 + length) / 126 up, 5 being the length of "LMD: ". A piece of 121 characters
        // gives 251 / 126 = 1 datagram, one of 122 gives 252 / 126 = 2.
        expected_copies += (5 + pieces[t].back().size() + 125) / 126;
      }

  ASSERT_TRUE(devlog->WaitFor(expected_records));
  std::vector<std::vector<std::string>> records(kThreads);
  for (const std::string& r : Records()) {
    int t = owner(r);
    ASSERT_TRUE(t >= 0 && t < kThreads) << r;
    records[t].push_back(r);
  }
  // Order is compared within each thread, because the order between threads varies from run to
  // run.
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(SameLines(records[t], pieces[t])) << "records of thread " << t;

  std::vector<std::vector<std::string>> mirrored(kThreads);
  std::istringstream text(secondary.Text());
  // The mirror is not cut at 127 characters, so whole lines are expected here instead of pieces.
  for (std::string line; std::getline(text, line);) {
    int t = owner(line);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    mirrored[t].push_back(line);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(SameLines(mirrored[t], lines[t])) << "standard output of thread " << t;

  ASSERT_TRUE(monitor->WaitFor(expected_copies));
  auto copies = monitor->Settle(milliseconds(30));
  // Settling after the wait lets surplus datagrams show up as a wrong count.
  EXPECT_EQ(copies.size(), expected_copies);
  for (const std::string& d : copies) {
    // 126 characters of text plus the newline that ends each datagram.
    EXPECT_LE(d.size(), 127u);
    EXPECT_EQ(d.back(), '\n');
  }
}

}  // namespace
}  // namespace kv_test
