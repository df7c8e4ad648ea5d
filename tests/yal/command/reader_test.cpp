// The reader thread "ship": lines from a line source run one after the
// other with a prompt, until the input ends, is terminated, or a command
// throws.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>

#include "yal/command/item.h"
#include "yal/command/line-source.h"
#include "yal/command/shell.h"
#include "yal/os/delay.h"

namespace {

using namespace yal::command;

// Hands out its lines; then either reports the end of input or, when
// blocking, waits for more lines or terminate().
class script : public line_source {
 public:
  script(std::deque<std::string> lines, bool blocking) : lines_(std::move(lines)), blocking_(blocking) {}

  bool read(std::ostream&, char*& line) override {
    std::unique_lock<std::mutex> lock(m_);
    // A non-blocking script passes this wait at once, even when it has no lines left, and then
    // reports the end of input.
    cv_.wait(lock, [&] { return !lines_.empty() || terminated_ || !blocking_; });
    // Termination wins over waiting lines: once the flag is set, lines still queued are not handed
    // out.
    if (terminated_ || lines_.empty()) return false;
    current_ = lines_.front();
    lines_.pop_front();
    // The caller gets a writable pointer into current_, not into the queue, whose front is gone by
    // now. It stays valid until the next read() replaces current_.
    line = &current_[0];
    return true;
  }
  bool terminated() override {
    std::lock_guard<std::mutex> lock(m_);
    return terminated_;
  }
  void terminate() override {
    std::lock_guard<std::mutex> lock(m_);
    terminated_ = true;
    // Counted under the same lock as the flag, so a thread that has seen terminated() return true
    // also sees this call in the count.
    ++terminations;
    cv_.notify_all();
  }
  int get_char(unsigned long) override { return 'g'; }
  int check_char() override { return 'c'; }
  void flush() override { ++flushes; }
  void show_history(std::ostream& out) override { out << "history" << std::endl; }

  int terminations = 0;
  int flushes = 0;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::string current_;
  bool blocking_;
  bool terminated_ = false;
};

template <class F>
class action : public item {
 public:
  action(const std::string& label, F f) : item(label), f_(f) {}
  void invoke(std::ostream& out, shell& sh, int, char**) override { f_(out, sh); }

 private:
  F f_;
};
// Deduces the type of a lambda, which cannot be written out as a template argument. The caller
// owns the result and deletes it after erasing it from the shell.
template <class F>
action<F>* make_action(const std::string& label, F f) {
  return new action<F>(label, f);
}

const int priority = 10;
const int stack = 256 * 1024;

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : sh(0, "/bin", out) {}

  // Runs the reader over the lines until it ends.
  std::string run(std::deque<std::string> lines) {
    // The script is handed to the shell and not deleted here. It is still in use after the reader
    // has ended, as when show_history() is called on a terminated shell.
    auto* s = new script(std::move(lines), false);
    EXPECT_TRUE(sh.start_reader(s, priority, stack));
    wait_for_reader();
    return out.str();
  }

  void wait_for_reader() {
    // The reader terminates its source as the last thing it does.
    for (int i = 0; i < 500 && !sh.terminated(); ++i) yal::os::delay(10000);
    // Reached after the source has ended or after 500 polls, so a stuck reader does not keep the
    // loop going. The reader's thread writes to the output stream, which is why the text is read
    // only after this call.
    sh.terminate();
  }

  // Declared before sh, so the stream exists when the constructor passes it on and is destroyed
  // after the shell that writes to it.
  std::ostringstream out;
  shell sh;
};

TEST_F(ReaderTest, RunsLinesWithPrompts) {
  // Three lines give four prompts, the last one printed before read() reports the end. cd prints
  // nothing, so two prompts meet there. The unknown command is not counted, which leaves 2.
  EXPECT_EQ(run({"pwd", "nothing", "cd /"}), "$ /bin\n$ esh: nothing: No such command\n$ $ ");
  EXPECT_EQ(sh.command_count(), 2);
}

TEST_F(ReaderTest, EndLines) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    std::string last;
  } cases[] = {
      {"exit 0", [] { throw shell_exit{0}; }, "$ "},
      {"exit 3", [] { throw shell_exit{3}; }, "$ esh: terminating: code: 3\n"},
      {"text", [] { throw "broken"; }, "$ esh: terminating: broken\n"},
      {"string", [] { throw std::string("gone"); }, "$ esh: terminating: gone\n"},
      {"other", [] { throw 42; }, "$ esh: terminating, error code is 'UHE'.\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream o;
    shell s(0, "/bin", o);
    std::function<void()> thrower = c.thrower;
    auto* cmd = make_action("boom", [thrower](std::ostream&, shell&) { thrower(); });
    s.insert(*cmd, "/bin");
    auto* src = new script({"boom", "pwd"}, false);
    ASSERT_TRUE(s.start_reader(src, priority, stack));
    for (int i = 0; i < 500 && !s.terminated(); ++i) yal::os::delay(10000);
    EXPECT_EQ(src->terminations, 1) << c.what << ": the reader terminates its input";
    s.terminate();
    // If the reader went on after the exception, pwd would add /bin to the text. Exit code 0 ends
    // without a message, code 3 is reported, and thrown text is printed as it is.
    EXPECT_EQ(o.str(), c.last) << c.what << ": the line after it is not run";
    s.erase(*cmd, "/bin");
    delete cmd;
  }
}

TEST_F(ReaderTest, TerminateEndsAWaitingReader) {
  // The blocking script hands out pwd and then waits inside read(), so terminate() has to wake it
  // for the reader to end.
  auto* s = new script({"pwd"}, true);
  ASSERT_TRUE(sh.start_reader(s, priority, stack));
  EXPECT_FALSE(sh.start_reader(s, priority, stack)) << "one reader per shell";
  sh.terminate();
  EXPECT_TRUE(sh.terminated()) << "terminate() returns once the reader has ended";
}

TEST_F(ReaderTest, ForwardsToTheLineSource) {
  std::ostringstream o;
  shell bare(0, "/", o);
  EXPECT_EQ(bare.get_char(0), -1);
  EXPECT_EQ(bare.check_char(), -1);
  EXPECT_FALSE(bare.terminated());
  bare.terminate();

  // With no lines and blocking set, the reader stays inside read() while the calls below go
  // through the shell to the script. The differing results 'g' and 'c' tell which method was
  // reached.
  auto* s = new script({}, true);
  ASSERT_TRUE(sh.start_reader(s, priority, stack));
  EXPECT_EQ(sh.get_char(5), 'g');
  EXPECT_EQ(sh.check_char(), 'c');
  sh.flush();
  EXPECT_EQ(s->flushes, 1);
  sh.terminate();
  // Drops the prompt the reader printed. This comes after terminate(), when the reader no longer
  // writes to the stream.
  out.str("");
  sh.show_history();
  EXPECT_EQ(out.str(), "history\n");
  out.str("");
  EXPECT_FALSE(sh.execute("nothing", false)) << "after the end, no message and no prompt";
  EXPECT_EQ(out.str(), "");
}

TEST_F(ReaderTest, ExitCommandEndsTheReader) {
  auto* cmd = make_action("after", [](std::ostream& o, shell&) { o << "not reached" << std::endl; });
  sh.insert(*cmd, "/bin");
  EXPECT_EQ(run({"exit", "after"}), "$ ");
  sh.erase(*cmd, "/bin");
  delete cmd;
}

}  // namespace
