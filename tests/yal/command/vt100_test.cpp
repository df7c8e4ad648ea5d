// The VT100 key filter: escape sequences become 0xFF and a key code, split
// sequences are joined, unknown ones are dropped, DEL becomes backspace and
// control-D ends the input.

#include <gtest/gtest.h>

#include <string>

#include "yal/command/terminal-filter.h"

namespace {

using yal::command::terminal::VT100;

// Takes a list of ints so that NUL and values above 0x7F can be written directly; a string literal
// would end at the first NUL.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// Filters each piece in turn through one filter; the bytes produced.
std::string filter(VT100& f, std::initializer_list<std::string> pieces, bool* more = nullptr) {
  std::string all;
  for (const std::string& p : pieces) {
    unsigned char out[64];
    // Both lengths work in two directions. They go in as the bytes available and the room in out,
    // and come back as the input left over and the bytes produced.
    int in_length = static_cast<int>(p.size());
    int out_length = sizeof out;
    bool ok = f.Filter(reinterpret_cast<const unsigned char*>(p.data()), in_length, out, out_length);
    if (more) *more = ok;
    if (ok) {
      EXPECT_EQ(in_length, 0) << "all input consumed";
    }
    // The explicit length keeps NUL bytes that are part of the output.
    all.append(reinterpret_cast<char*>(out), static_cast<std::size_t>(out_length));
    if (!ok) break;
  }
  return all;
}

const int ESC = 27;
const int K = 0xFF;

TEST(VT100Test, KeySequences) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x1b[2~", bytes({K, 'R'})},       {"\x1b[3~", bytes({K, 'S'})},  {"\x1b[A", bytes({K, 'H'})},
      {"\x1b[B", bytes({K, 'P'})},        {"\x1b[D", bytes({K, 'K'})},   {"\x1b[C", bytes({K, 'M'})},
      {"\x1b[e", bytes({K, 'O'})},        {bytes({ESC, '[', 0}), bytes({K, 'G'})},
      {"\x1bOA", bytes({K, 'H'})},        {"\x1bOB", bytes({K, 'P'})},   {"\x1bOD", bytes({K, 'K'})},
      {"\x1bOC", bytes({K, 'M'})},        {"\x1bO1", bytes({K, 0x3B})},  {"\x1bO9", bytes({K, 0x43})},
      {"\x1bO:", bytes({K, 0x44})},       {"\x1bO;", bytes({K, 0x68})},  {"\x1bO<", bytes({K, 0x5E})},
      {"\x1bOP", bytes({K, 0x3B})},       {"\x1bOY", bytes({K, 0x44})},  {"\x1bOZ", bytes({K, 0x68})},
      {"\x1bO-", bytes({K, 0x5E})},
      // Unknown or broken sequences leave nothing; what follows is plain.
      {"\x1b[Xab", "ab"},                 {"\x1bXa", "a"},               {"\x1b[2Xb", "b"},
      {bytes({ESC, 'O', 0}) + "c", "c"},  {"\x1b[\x1b[A", bytes({K, 'H'})},
      {"a\x7f", "a\b"},                   {"\r\n\t", "\r\n\t"},          {bytes({0, 1, 0xFE}), bytes({0, 1, 0xFE})},
  };
  // A fresh filter for each case keeps a half-read sequence from leaking into the next one.
  // substr(1) leaves out the first byte, which is ESC for the sequences, and needs every input to
  // be non-empty.
  for (const Case& c : cases) {
    VT100 f;
    EXPECT_EQ(filter(f, {c.in}), c.out) << "input of " << c.in.size() << " bytes: " << c.in.substr(1);
  }
}

TEST(VT100Test, SequenceSplitOverReads) {
  VT100 f;
  // The state lives in the filter between calls: the first two pieces produce nothing and the
  // third completes the key. The next check reuses the same filter, so it also shows that a
  // finished key returns it to plain input.
  EXPECT_EQ(filter(f, {"\x1b", "[", "A"}), bytes({K, 'H'}));
  EXPECT_EQ(filter(f, {"x\x1b[", "3", "~y"}), "x" + bytes({K, 'S'}) + "y");
}

TEST(VT100Test, ControlDEndsTheInput) {
  VT100 f;
  bool more = true;
  // The a and b before control-D are lost too: a call that meets it reports no output at all.
  EXPECT_EQ(filter(f, {"ab\x04" "cd"}, &more), "");
  EXPECT_FALSE(more);
  // Inside a sequence it is just a byte that no sequence has.
  VT100 g;
  EXPECT_EQ(filter(g, {"\x1b[\x04" "z"}, &more), "z");
  EXPECT_TRUE(more);
}

TEST(VT100Test, KeyWaitsForRoomInsteadOfBeingLost) {
  VT100 f;
  const unsigned char in[] = {'a', ESC, '[', 'A', 'b'};
  unsigned char out[2];
  int in_length = sizeof in;
  int out_length = 2;
  // a takes one of the two places. ESC and [ are consumed into the filter's state, but the key
  // needs two bytes and one is free, so A stays unread.
  ASSERT_TRUE(f.Filter(in, in_length, out, out_length));
  EXPECT_EQ(out_length, 1) << "a, then the key does not fit";
  EXPECT_EQ(in_length, 2) << "A and b are left";
  in_length = 2;
  out_length = 2;
  // The caller must offer the unread input again, here from index 5 - 2 = 3. The key then fills
  // out, and b has to wait in its turn.
  ASSERT_TRUE(f.Filter(in + 3, in_length, out, out_length));
  EXPECT_EQ(out_length, 2);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 'H');
  EXPECT_EQ(in_length, 1);
}

TEST(VT100Test, NoRoomOrNoInput) {
  VT100 f;
  const unsigned char in[] = {'a'};
  unsigned char out[4];
  int in_length = 1;
  int out_length = 0;
  // With no room the input is left untouched, to be offered again.
  EXPECT_TRUE(f.Filter(in, in_length, out, out_length));
  EXPECT_EQ(in_length, 1);
  EXPECT_EQ(out_length, 0);
  // A negative length counts as no input and comes back as 0, and the null pointer is not read.
  in_length = -5;
  out_length = 4;
  EXPECT_TRUE(f.Filter(nullptr, in_length, out, out_length));
  EXPECT_EQ(in_length, 0);
  EXPECT_EQ(out_length, 0);
}

}  // namespace
