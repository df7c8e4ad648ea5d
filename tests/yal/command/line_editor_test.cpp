// The line editor: keys and their effect on the line and on the screen,
// history recall by Up and Down and by number, typed-ahead bytes, and
// untrusted input (floods, control bytes, over-long lines).

#include "yal/command/line-editor.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/shared-output.h"
#include "yal/command/shell.h"
#include "yal/command/terminal-in.h"

namespace {

using namespace yal::command;

// What a terminal shows after the output: printing overwrites, backspace
// moves left, newline starts a row; trailing blanks are cut.
std::vector<std::string> screen(const std::string& output) {
  // There is a row from the start, so empty output gives one empty row and a line ended by a
  // newline gives two.
  std::vector<std::string> rows(1);
  std::size_t col = 0;
  for (char c : output) {
    std::string& row = rows.back();
    if (c == '\n') {
      rows.emplace_back();
      col = 0;
    } else if (c == '\b') {
      if (col > 0) --col;
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      // The cursor can stand past the end of a trimmed or short row, so the row is filled with
      // blanks up to the column before the character is stored.
      if (row.size() <= col) row.resize(col + 1, ' ');
      row[col++] = c;
    }
  }
  // For a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, which erases the
  // whole row.
  for (std::string& r : rows) r.erase(r.find_last_not_of(' ') + 1);
  return rows;
}

const std::string up = "\x1b[A", down = "\x1b[B", left = "\x1b[D", right = "\x1b[C";
// The Home sequence ends in a zero byte, which a plain string literal would lose, so that byte is
// appended to a std::string.
const std::string home = std::string("\x1b[") + '\0', end = "\x1b[e", ins = "\x1b[2~", del = "\x1b[3~";

class LineEditorTest : public ::testing::Test {
 protected:
  void type(const std::string& keys) {
    input.write(reinterpret_cast<const unsigned char*>(keys.data()), static_cast<int>(keys.size()));
  }
  // Types the keys and Enter; the line read.
  std::string enter(const std::string& keys) {
    type(keys + "\r");
    char* line = nullptr;
    EXPECT_TRUE(editor.read(out, line));
    return line ? line : "<none>";
  }
  void enter_lines(int n) {
    for (int i = 1; i <= n; ++i) enter("line " + std::to_string(i));
  }
  std::string history() {
    std::ostringstream h;
    editor.show_history(h);
    return h.str();
  }

  // Keys are typed before the read on the same thread, so the pipe must be large enough to hold
  // them without a reader.
  terminal::in input{4096, "test"};
  // With these sizes a line holds at most 255 characters and the last 19 lines can be recalled.
  line_editor editor{input, 256, 20};
  std::ostringstream out;
};

TEST_F(LineEditorTest, Keys) {
  // Insert mode is on at first, so "abc", Left twice and x give "axbc"; after the Insert key the
  // same keys overwrite b and give "axc". A full line of 255 characters ignores inserted keys but
  // can still be overwritten. Some literals are split, as in "\x7f" "c", because the hex escape
  // would otherwise swallow the next letter.
  struct Case {
    std::string keys;
    std::string line;
  } cases[] = {
      {"abc", "abc"},
      {"abc" + left + left + "x", "axbc"},
      {ins + "abc" + left + left + "x", "axc"},
      {"abc" + home + "x", "xabc"},
      {"abc" + home + end + "d", "abcd"},
      {"abc" + home + right + "x", "axbc"},
      {"ab" + right + right + "c", "abc"},
      {left + "ab", "ab"},
      {"abc" + left + left + "\b", "bc"},
      {"\bab\b", "a"},
      {"ab\x7f" "c", "ac"},
      {"abc" + home + del, "bc"},
      {"abc" + left + del, "ab"},
      {"abc" + del, "abc"},
      {"abc\x03" "de", "de"},
      {"abc" + left + left + "\x03" "z", "z"},
      {ins + "ab" + home + "xyz", "xyz"},
      {ins + "abcd" + home + right + ins + "X", "aXbcd"},
      {std::string("a\0b", 3), "ab"},
      {"a\x1b[Xb", "ab"},
      {"a\x1bOPb\x1bO9", "ab"},
      {"a\x1bx", "a"},
      {"\xff" "Zq", "q"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {std::string(255, 'x') + home + "y", std::string(255, 'x')},
      {std::string(255, 'x') + ins + home + "y", "y" + std::string(254, 'x')},
      {std::string(254, 'x') + ins + "yz", std::string(254, 'x') + "y"},
  };
  for (const Case& c : cases) {
    out.str("");
    EXPECT_EQ(enter(c.keys), c.line) << "keys " << c.keys;
    std::vector<std::string> rows = screen(out.str());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], c.line) << "the screen shows the line, keys " << c.keys;
    // The mode outlasts the line, so a case that ends in overwrite mode is switched back before
    // the next one.
    if (!editor.insert_mode()) type(ins);
  }
}

TEST_F(LineEditorTest, EndAfterHomeReprintsTheLine) {
  type("abc" + home);
  type(end + "\r");
  char* line;
  ASSERT_TRUE(editor.read(out, line));
  // Home moves the cursor with three backspaces, and End moves it right again by printing the
  // three characters anew.
  EXPECT_EQ(out.str(), "abc\b\b\babc\n");
}

TEST_F(LineEditorTest, EmptyLinesAreNotRemembered) {
  enter("one");
  EXPECT_EQ(enter(""), "");
  EXPECT_EQ(editor.count(), 1);
  EXPECT_EQ(history(), "1 one\n");
}

TEST_F(LineEditorTest, UpAndDown) {
  enter("one");
  enter("two");
  enter("three");
  EXPECT_EQ(enter(up), "three");
  // The recalled line was itself remembered, so the history is one, two, three, three, and the
  // third Up reaches "two".
  EXPECT_EQ(enter(up + up + up), "two") << "three is now line 4";
  EXPECT_EQ(enter("new" + up + down), "new") << "Down comes back to the line being typed";
  EXPECT_EQ(enter(up + up + up + up + up + up + up + up + up + up), "one") << "not past the first line";

  out.str("");
  EXPECT_EQ(enter(up + "\b" + "X"), "onX");
  std::vector<std::string> rows = screen(out.str());
  EXPECT_EQ(rows[0], "onX");
  EXPECT_NE(history().find("7 one\n"), std::string::npos) << "the recalled line is unchanged:\n" << history();
}

TEST_F(LineEditorTest, ControlCOnARecalledLineKeepsIt) {
  enter("keep");
  // Control-C empties only the line being edited. The empty line is then not remembered, so the
  // history still has one entry.
  EXPECT_EQ(enter(up + "\x03"), "");
  EXPECT_EQ(history(), "1 keep\n");
  EXPECT_EQ(enter(up), "keep");
}

TEST_F(LineEditorTest, UpStopsAtTheOldestOfNineteen) {
  enter_lines(30);
  std::string keys;
  for (int i = 0; i < 25; ++i) keys += up;
  EXPECT_EQ(enter(keys), "line 12");
  keys.clear();
  for (int i = 0; i < 25; ++i) keys += up;
  for (int i = 0; i < 25; ++i) keys += down;
  // Surplus Downs stop at the empty line being typed, so only z is entered.
  EXPECT_EQ(enter(keys + "z"), "z");
}

TEST_F(LineEditorTest, HistoryListing) {
  EXPECT_EQ(history(), "");
  enter("one");
  enter("two");
  enter("three");
  EXPECT_EQ(history(), "1 one\n2 two\n3 three\n");
  enter_lines(27);
  std::string all = history();
  std::string expected;
  for (int n = 12; n <= 30; ++n) expected += std::to_string(n) + " line " + std::to_string(n - 3) + "\n";
  EXPECT_EQ(all, expected);
}

TEST_F(LineEditorTest, RecallByNumber) {
  enter("one");
  enter("two");
  enter("three");
  EXPECT_EQ(enter("!2"), "two");
  // What is remembered is the recalled text "two", not the "!2" that was typed.
  EXPECT_EQ(history(), "1 one\n2 two\n3 three\n4 two\n");

  struct Case {
    const char* typed;
    const char* line;
  } cases[] = {
      {"!0", "!0"}, {"!99", "!99"}, {"!", "!"}, {"!x", "!x"}, {"!99999999999999999999999", "!99999999999999999999999"},
      {"!-1", "one"},  // the number starts at the first digit
  };
  for (const Case& c : cases) EXPECT_EQ(enter(c.typed), c.line) << c.typed;
}

TEST_F(LineEditorTest, RecallOnlyTheLastNineteen) {
  enter_lines(30);
  EXPECT_EQ(enter("!12"), "line 12");
  EXPECT_EQ(enter("!11"), "!11");
  EXPECT_EQ(enter("!31"), "line 12") << "line 31 was the recalled line 12";
}

TEST_F(LineEditorTest, TypedAheadLinesAndKeysAreKept) {
  type("one\rtwo\rxy");
  char* line;
  ASSERT_TRUE(editor.read(out, line));
  EXPECT_STREQ(line, "one");
  ASSERT_TRUE(editor.read(out, line));
  EXPECT_STREQ(line, "two");
  // Reading stops at Enter, so the keys after the second line are still there for the
  // single-character calls.
  EXPECT_EQ(editor.check_char(), 'x');
  EXPECT_EQ(editor.get_char(1000), 'y');
  EXPECT_EQ(editor.check_char(), -1);
  type("abc");
  editor.flush();
  EXPECT_EQ(editor.get_char(1000), -1) << "flush drops what was typed ahead";
}

TEST_F(LineEditorTest, ControlDEndsTheInput) {
  type("ab\x04" "cd\r");
  char* line;
  // Control-D makes the read fail even though characters were typed before it and an Enter
  // follows.
  EXPECT_FALSE(editor.read(out, line));
}

TEST_F(LineEditorTest, TerminateWakesAWaitingRead) {
  // Starts as true so that only the read itself can turn it to false. The thread may reach the
  // read before or after terminate; the result must be the same.
  bool result = true;
  std::thread reader([&] {
    char* line;
    result = editor.read(out, line);
  });
  editor.terminate();
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(editor.terminated());
  EXPECT_THROW(type("x"), yal::os::pipe::errors);
  EXPECT_EQ(editor.get_char(0), -1);
}

TEST(LineEditorInterruptTest, InterruptEmptiesTheLine) {
  terminal::in input(64, "test");
  line_editor editor(input, 256, 20);
  // The reader thread writes here while the test looks at the text, so a plain string stream would
  // be a data race.
  kvtest::SharedOutput out;
  std::string got;
  std::thread reader([&] {
    char* line = nullptr;
    if (editor.read(out, line)) got = line;
  });
  const unsigned char abc[] = {'a', 'b', 'c'};
  input.write(abc, 3);
  ASSERT_TRUE(out.wait_for("abc"));
  // The reader flushes its echo before it waits for more; give it the time
  // to get there.
  for (int i = 0; i < 50 && out.text().find("\b \b") == std::string::npos; ++i) {
    input.interrupt();
    out.wait_for("\b \b", 100);
  }
  const unsigned char x[] = {'x', '\r'};
  input.write(x, 2);
  reader.join();
  // Had the interrupt not emptied the line, this would be "abcx".
  EXPECT_EQ(got, "x");
}

TEST(LineEditorFloodTest, RandomBytesNeverOverrunTheLine) {
  terminal::in input(64, "flood");
  line_editor editor(input, 256, 20);
  std::ostringstream out;
  // The pipe is far smaller than the input, so the writing needs its own thread while this one
  // reads.
  std::thread writer([&] {
    std::mt19937 rng(12345);
    std::vector<unsigned char> keys;
    const unsigned char common[] = {27, '[', 'O', 'A', 'B', 'C', 'D', '2', '3', '~', 'e', 0, 8, 127, 3, 255, '!', '1'};
    for (int i = 0; i < 200000; ++i) {
      unsigned r = rng();
      // Three bytes in four come from the editing keys, so that escape sequences form often; the
      // rest are arbitrary.
      unsigned char c = (r & 3) ? common[(r >> 2) % sizeof common] : static_cast<unsigned char>(r >> 8);
      // A Control-D would end the reading early, and Enter should come only from the push below,
      // so these bytes are replaced.
      if (c == 4) c = 'd';
      if (c == '\r' || c == '\n') c = 'n';
      keys.push_back(c);
      // About one byte in 400 is followed by Enter, which makes roughly 500 lines out of 200000
      // bytes, well over the 100 required at the end. The fixed seed keeps the input the same on
      // each run.
      if (rng() % 400 == 0) keys.push_back('\r');
    }
    input.write(keys.data(), static_cast<int>(keys.size()));
    input.terminate();
  });
  int lines = 0;
  char* line;
  while (editor.read(out, line)) {
    ASSERT_LT(std::string(line).size(), 256u);
    ASSERT_LE(editor.length(), 255);
    ASSERT_LE(editor.cursor(), editor.length());
    ++lines;
    out.str("");
  }
  writer.join();
  EXPECT_GT(lines, 100);
}

TEST(LineEditorBareTest, WithoutInput) {
  line_editor editor(256, 20);
  std::ostringstream out;
  char* line = nullptr;
  // Without an input the read fails at once instead of waiting, and terminate has nothing to mark.
  EXPECT_FALSE(editor.read(out, line));
  EXPECT_EQ(editor.get_char(0), -1);
  EXPECT_EQ(editor.check_char(), -1);
  EXPECT_FALSE(editor.terminated());
  editor.terminate();
  editor.flush();
}

TEST(LineEditorBareTest, TinySizesAreRaised) {
  terminal::in input(16, "tiny");
  // The sizes are raised to the least that works: one character for a line, so "ab" is cut to "a",
  // and one line of history, so only "2 c" is listed.
  line_editor editor(input, 0, -3);
  std::ostringstream out;
  const unsigned char keys[] = {'a', 'b', '\r', 'c', '\r'};
  input.write(keys, sizeof keys);
  char* line;
  ASSERT_TRUE(editor.read(out, line));
  EXPECT_STREQ(line, "a");
  ASSERT_TRUE(editor.read(out, line));
  EXPECT_STREQ(line, "c");
  std::ostringstream h;
  editor.show_history(h);
  EXPECT_EQ(h.str(), "2 c\n");
}

TEST(HistoryCommandTest, PlacedOnceAndTakenOutWithTheEditor) {
  std::ostringstream out;
  shell sh(0, "/bin", out);
  sh.environ_unset("PS1");
  {
    terminal::in input(16, "h");
    line_editor editor(input, 256, 20);
    EXPECT_TRUE(editor.insert_history_cmd(sh, "/bin"));
    EXPECT_FALSE(editor.insert_history_cmd(sh, "/bin"));
    line_editor other(input, 256, 20);
    EXPECT_FALSE(other.insert_history_cmd(sh, "/bin")) << "the name is taken";
    EXPECT_FALSE(other.insert_history_cmd(sh, "/nowhere"));
    sh.execute("ls", false);
    // The history command h is the ninth entry in /bin; the count drops to 8 once the inner block
    // has destroyed the editor that placed it.
    EXPECT_NE(out.str().find("total 9\n"), std::string::npos);
    EXPECT_NE(out.str().find("c h\n"), std::string::npos);
    out.str("");
    EXPECT_TRUE(sh.execute("h", false)) << "without a reader it prints nothing";
  }
  out.str("");
  sh.execute("ls", false);
  EXPECT_EQ(out.str().substr(0, 8), "total 8\n");
}

}  // namespace
