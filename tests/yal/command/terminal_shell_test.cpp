// The shell driven through its terminal input as a user would: the reader
// thread "ship" on a line editor, the history command, and the prompts
// with which commands ask the user for values.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/shared-output.h"
#include "yal/command/item.h"
#include "yal/command/shell.h"
#include "yal/command/terminal-in.h"
#include "yal/command/user-input.h"
#include "yal/os/delay.h"

namespace {

using namespace yal::command;

const int priority = 10;
const int stack = 256 * 1024;

// Adapts a callable to an item, so that a test can run its own code on the reader thread. It
// passes on only the stream and the shell; the argument count and words are dropped.
class command : public item {
 public:
  command(const std::string& label, std::function<void(std::ostream&, shell&)> f) : item(label), f_(std::move(f)) {}
  void invoke(std::ostream& out, shell& sh, int, char**) override { f_(out, sh); }

 private:
  std::function<void(std::ostream&, shell&)> f_;
};

class TerminalShellTest : public ::testing::Test {
 protected:
  TerminalShellTest() : sh(0, "/bin", out) {}
  // The reader has to end before the commands are erased and deleted, since it may still be
  // running one. A test may have terminated the shell already, so this can be the second call.
  ~TerminalShellTest() override {
    sh.terminate(input);
    for (command* c : commands) {
      sh.erase(*c, "/bin");
      delete c;
    }
  }

  // Starts the reader and waits for its first prompt.
  void start() {
    ASSERT_TRUE(sh.execute(input, priority, stack));
    ASSERT_TRUE(out.wait_for("$ "));
  }
  void type(const std::string& keys) {
    input.write(reinterpret_cast<const unsigned char*>(keys.data()), static_cast<int>(keys.size()));
  }
  // Types a line and waits for the prompt after it; what was printed from
  // the echo of the line on.
  std::string run(const std::string& line) {
    // Clearing first keeps an older prompt from satisfying the wait. The check is an EXPECT
    // because ASSERT macros cannot be used in a function that returns a value.
    out.clear();
    type(line + "\r");
    EXPECT_TRUE(out.wait_for("\n$ ")) << line;
    return out.text();
  }
  void add(const std::string& label, std::function<void(std::ostream&, shell&)> f) {
    commands.push_back(new command(label, std::move(f)));
    ASSERT_TRUE(sh.insert(*commands.back(), "/bin"));
  }
  // Polls at most 500 times and returns the final state, so a reader that never ends fails the
  // test instead of hanging it.
  bool wait_terminated() {
    for (int i = 0; i < 500 && !sh.terminated(); ++i) yal::os::delay(10000);
    return sh.terminated();
  }

  // The order matters: out and input are constructed before sh and destroyed after it, so the
  // shell never outlives the stream it was given.
  kvtest::SharedOutput out;
  terminal::in input{256, "tty"};
  shell sh;
  std::vector<command*> commands;
};

TEST_F(TerminalShellTest, ListsTheHistoryCommandOnceTheReaderRuns) {
  start();
  EXPECT_FALSE(sh.execute(input, priority, stack)) << "one reader per shell";
  EXPECT_EQ(run("ls"), "ls\ntotal 9\nc cd\nc exit\nc export\nc groups\nc h\nc ls\nc pwd\nc unset\nc whoami\n$ ");
}

TEST_F(TerminalShellTest, HistoryAndRecall) {
  start();
  run("pwd");
  run("whoami");
  run("cd /");
  EXPECT_EQ(run("h"), "h\n1 pwd\n2 whoami\n3 cd /\n4 h\n$ ");
  // History keeps the command that was recalled, not the text typed: after !1 the Up key brings
  // back pwd. In !2x the letter after the number is ignored.
  EXPECT_EQ(run("!1"), "!1\n/\n$ ") << "line 1 again, in the new CWD";
  EXPECT_EQ(run("\x1b[A"), "pwd\n/\n$ ") << "Up recalls the line just run";
  EXPECT_EQ(run("!2x"), "!2x\n\n$ ") << "whoami: the user has no name yet";
  EXPECT_EQ(run("!9"), "!9\nesh: !9: No such command\n$ ");
}

TEST_F(TerminalShellTest, EditedLineRuns) {
  start();
  // Two Lefts put the cursor on d, Delete removes it and redraws the tail as "w", a blank and two
  // backspaces. End steps over w, dd makes pwdd, and the backspace leaves pwd.
  EXPECT_EQ(run("pdw\x1b[D\x1b[D\x1b[3~\x1b[edd\b"), "pdw\b\bw \b\bwdd\b \b\n/bin\n$ ");
  // The Home sequence ends in a NUL, so its length must be given; a plain literal would stop after
  // two characters.
  const std::string home("\x1b[\0", 3), ins("\x1b[2~");
  // The first ins makes p replace x; the second switches back, so that the next line inserts p
  // before wd.
  EXPECT_EQ(run("xwd" + home + ins + "p" + ins), "xwd\b\b\bp\n/bin\n$ ") << "overwrite";
  EXPECT_EQ(run("wd" + home + "p"), "wd\b\bwwd\b\b\bp\n/bin\n$ ") << "insert again";
}

TEST_F(TerminalShellTest, OverlongAndControlBytes) {
  start();
  std::string typed = run(std::string(400, 'x'));
  EXPECT_NE(typed.find("esh: " + std::string(255, 'x') + ": No such command\n$ "), std::string::npos);
  // The literal is split because \x01d would be read as the single byte 0x1D.
  EXPECT_NE(run("pw\x01" "d").find("esh: refusing a command with control characters\n$ "), std::string::npos);
  EXPECT_EQ(run(std::string("p\0wd", 4)), "pwd\n/bin\n$ ");
}

TEST_F(TerminalShellTest, TypedAheadLinesRunInTurn) {
  start();
  out.clear();
  type("pwd\rcd /\rpwd\r");
  // This text can only come from the third line: the first pwd prints /bin, so the wait cannot end
  // early.
  ASSERT_TRUE(out.wait_for("pwd\n/\n$ "));
  EXPECT_EQ(out.text(), "pwd\n/bin\n$ cd /\n$ pwd\n/\n$ ");
}

TEST_F(TerminalShellTest, EndsOnControlD) {
  start();
  run("pwd");
  // Control-D works with an unfinished line pending. No prompt follows, hence type and not run.
  type("pw\x04");
  EXPECT_TRUE(wait_terminated());
}

TEST_F(TerminalShellTest, EndsOnExit) {
  start();
  type("exit\r");
  EXPECT_TRUE(wait_terminated());
}

TEST_F(TerminalShellTest, TerminateEndsAWaitingReader) {
  start();
  sh.terminate(input);
  EXPECT_TRUE(sh.terminated());
  EXPECT_TRUE(input.terminated());
  EXPECT_THROW(type("pwd\r"), yal::os::pipe::errors);
}

TEST_F(TerminalShellTest, ANewShellWithoutReaderLeavesTheInputAlone) {
  terminal::in other(16, "other");
  std::ostringstream o;
  shell idle(0, "/", o);
  idle.terminate(other);
  EXPECT_FALSE(other.terminated());
}

TEST_F(TerminalShellTest, FloodOfKeys) {
  start();
  std::string keys;
  // Each round is 24 bytes, 48000 in all, sent through an input created with 256.
  for (int i = 0; i < 2000; ++i) keys += "\x1b[A\x1b[B\x1b[D\x1b[C\x1b[2~\x1bOP\b\x7fzz\x03";
  type(keys);
  std::string last = run("pwd");
  // Guards the subtraction below, which would wrap around for a shorter string. Only the last 11
  // characters are compared because echo of the flood may precede them.
  ASSERT_GE(last.size(), 11u);
  EXPECT_EQ(last.substr(last.size() - 11), "pwd\n/bin\n$ ");
}

// The initial values differ from the first answers expected, so a prompt that stores nothing is
// noticed.
struct Prompted {
  bool ok = false;
  int number = 0;
  bool yes = true;
  std::string text;
};

TEST_F(TerminalShellTest, UserNumber) {
  Prompted p;
  add("ask", [&](std::ostream& o, shell& s) { p.ok = user_number(o, s, 2000000, p.number, 1, 99); });
  start();
  run("ask\r123\x1bz\b4");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.number, 14);
  // The 0 is erased for 1, then 12 is drawn. 123 exceeds 99 and only beeps, ESC and z beep with
  // their hex codes, backspace returns to 1, and 4 makes 14.
  EXPECT_EQ(out.text(), "ask\n0\b \b1\b \b12\a\a[1b]\a[7a]\b \b\b \b1\b \b14\n$ ");
}

TEST_F(TerminalShellTest, UserYesNo) {
  Prompted p;
  add("ask", [&](std::ostream& o, shell& s) { p.ok = user_yes_no(o, s, 2000000, p.yes); });
  start();
  run("ask\rxn");
  EXPECT_TRUE(p.ok);
  EXPECT_FALSE(p.yes);
  EXPECT_EQ(out.text(), "ask\ny\a\bn\n$ ");
  // The variable is false from the first answer, so the capital Y has to change it.
  run("ask\rY");
  EXPECT_TRUE(p.yes);
}

TEST_F(TerminalShellTest, UserString) {
  Prompted p;
  bool echo = true;
  // echo is captured by reference, so the same command follows the later changes to it.
  add("ask", [&](std::ostream& o, shell& s) {
    p.text.clear();
    p.ok = user_string(o, s, 2000000, p.text, echo, 5);
  });
  start();
  run("ask\rab\x01" "c\bd");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.text, "abd");
  EXPECT_EQ(out.text(), "ask\nabc\b \bd\n$ ");
  echo = false;
  run("ask\rse\bcr");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.text, "secr") << "without echo backspace is ignored";
  EXPECT_EQ(out.text(), "ask\n\n$ ");
  echo = true;
  out.clear();
  type("ask\rtoolong");
  // The limit is 5: n, the sixth character, is echoed and ends the prompt without success, and g
  // goes to the shell. No Return is typed, so run would not fit here.
  ASSERT_TRUE(out.wait_for("$ g"));
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(out.text(), "ask\ntoolon\n$ g") << "the rest of the line is typed at the shell";
}

TEST_F(TerminalShellTest, PromptsGiveUpWithoutKeys) {
  Prompted p;
  p.ok = true;
  add("ask", [&](std::ostream& o, shell& s) { p.ok = user_number(o, s, 100000, p.number, 0, 9); });
  start();
  EXPECT_EQ(run("ask"), "ask\n0\n$ ");
  EXPECT_FALSE(p.ok);

  std::ostringstream o;
  // No reader was started on this shell, so each prompt has no keys to wait for and must return
  // false.
  shell bare(0, "/", o);
  int n = 0;
  bool b = false;
  std::string s;
  EXPECT_FALSE(user_number(o, bare, 0, n, 0, 9));
  EXPECT_FALSE(user_yes_no(o, bare, 0, b));
  EXPECT_FALSE(user_string(o, bare, 0, s, true, 3));
}

}  // namespace
